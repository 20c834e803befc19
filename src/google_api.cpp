/*
 * Builds the Drive client settings from built-in endpoint defaults overlaid with a JSON file, and
 * shares one copy of them across the process. A missing or malformed file is no exception: the
 * problem is logged and added to str_load_error, and the fields concerned keep their defaults, so
 * a caller has to look at that text to notice. The first Google_Api() call loads the file under
 * the mutex; later calls return the cached settings until Set_Google_Api_Config() replaces them.
 */
#include "google_api.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "tools/log.h"

namespace {

std::mutex g_mutex;
std::unique_ptr<GoogleApiConfig> g_config;

struct JsonPut {
  void operator()(json_object* p) const { json_object_put(p); }
};

// Joins problems with "; ", so that two members of the wrong type are both reported by one load.
void Note_Error(GoogleApiConfig& config, const std::string& str_error) {
  if (!config.str_load_error.empty()) config.str_load_error += "; ";
  config.str_load_error += str_error;
  LOG("google_api.json: %s\n", str_error.c_str());
}

}  // namespace

GoogleApiConfig Google_Api_Defaults() {
  GoogleApiConfig config;
  config.str_scope = "https://www.googleapis.com/auth/drive";
  config.str_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  config.str_token_url = "https://accounts.google.com/o/oauth2/token";
  config.str_drive_url = "https://www.googleapis.com/drive/v3/";
  config.str_upload_url = "https://www.googleapis.com/upload/drive/v3/files";
  config.str_drive_web_url = "https://drive.google.com/";
  config.str_docs_url = "https://docs.google.com";
  return config;
}

GoogleApiConfig Load_Google_Api_Config(const std::string& str_path) {
  GoogleApiConfig config = Google_Api_Defaults();

  // The "e" mode keeps the descriptor from passing to programs started by another thread during
  // the read.
  std::unique_ptr<FILE, int (*)(FILE*)> upFile(fopen(str_path.c_str(), "re"), fclose);
  if (!upFile) {
    Note_Error(config, "cannot open " + str_path + ": " + strerror(errno));
    return config;
  }
  std::string str_text;
  char szBuf[4096];
  size_t iRead;
  while ((iRead = fread(szBuf, 1, sizeof(szBuf), upFile.get())) > 0) str_text.append(szBuf, iRead);
  // fread ends with 0 on an error as on the end of the file, so a partly read text is dropped
  // here.
  if (ferror(upFile.get())) {
    Note_Error(config, "cannot read " + str_path);
    return config;
  }

  // Parsed with json-c directly: the JSON wrapper logs the text of what fails to parse, and this
  // text holds the client secret.
  json_tokener_error eError = json_tokener_success;
  std::unique_ptr<json_object, JsonPut> upRoot(json_tokener_parse_verbose(str_text.c_str(), &eError));
  if (eError != json_tokener_success || !json_object_is_type(upRoot.get(), json_type_object)) {
    Note_Error(config, str_path + " is not a JSON object");
    return config;
  }

  const struct {
    const char* pszKey;
    std::string GoogleApiConfig::*pField;
  } kKeys[] = {
      {"client_id", &GoogleApiConfig::str_client_id},
      {"client_secret", &GoogleApiConfig::str_client_secret},
      {"scope", &GoogleApiConfig::str_scope},
      {"redirect_uri", &GoogleApiConfig::str_redirect_uri},
      {"auth_url", &GoogleApiConfig::str_auth_url},
      {"token_url", &GoogleApiConfig::str_token_url},
      {"drive_url", &GoogleApiConfig::str_drive_url},
      {"upload_url", &GoogleApiConfig::str_upload_url},
      {"drive_web_url", &GoogleApiConfig::str_drive_web_url},
      {"docs_url", &GoogleApiConfig::str_docs_url},
      {"ca_file", &GoogleApiConfig::str_ca_file},
  };
  for (const auto& key : kKeys) {
    json_object* pValue = nullptr;
    // The value is borrowed from upRoot, which has to outlive this loop. An absent key keeps its
    // default.
    if (!json_object_object_get_ex(upRoot.get(), key.pszKey, &pValue)) continue;
    if (!json_object_is_type(pValue, json_type_string)) {
      Note_Error(config, std::string("\"") + key.pszKey + "\" is not a string");
      continue;
    }
    config.*key.pField = std::string(json_object_get_string(pValue),
                                     static_cast<size_t>(json_object_get_string_len(pValue)));
  }
  return config;
}

std::string Google_Api_Config_Path() { return TARNWELL_ETC_DIR "/google_api.json"; }

// Returns a copy, which a later replacement of the settings cannot change under the caller.
GoogleApiConfig Google_Api() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_config) {
    g_config = std::make_unique<GoogleApiConfig>(Load_Google_Api_Config(Google_Api_Config_Path()));
  }
  return *g_config;
}

// Set before the first Google_Api() call, this keeps the file from being read at all.
void Set_Google_Api_Config(const GoogleApiConfig& config) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_config = std::make_unique<GoogleApiConfig>(config);
}

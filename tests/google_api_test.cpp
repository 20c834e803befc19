/*
 * Checks how the Google settings are formed from built-in defaults and a JSON file, and how the
 * process-wide settings are swapped. The loading tests work in a temporary directory and compare
 * the loaded settings with literals or with Google_Api_Defaults(). A failed load still returns
 * usable settings; it shows in str_load_error and in a line on stderr. The last test changes state
 * shared by the whole process, so it saves the settings first and puts them back.
 */
#include "google_api.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "support/test_env.h"

namespace {

using testenv::StderrCapture;
using testenv::TempDir;
using testenv::WriteFile;

// Spelled out as literals because the tests below compare with Google_Api_Defaults() and would
// follow a changed default without failing.
TEST(GoogleApiConfig, DefaultsAreGooglesAddressesWithoutClientCredentials) {
  GoogleApiConfig config = Google_Api_Defaults();
  EXPECT_EQ(config.str_auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(config.str_token_url, "https://accounts.google.com/o/oauth2/token");
  EXPECT_EQ(config.str_scope, "https://www.googleapis.com/auth/drive");
  EXPECT_EQ(config.str_drive_url, "https://www.googleapis.com/drive/v3/");
  EXPECT_EQ(config.str_upload_url, "https://www.googleapis.com/upload/drive/v3/files");
  EXPECT_EQ(config.str_drive_web_url, "https://drive.google.com/");
  EXPECT_EQ(config.str_docs_url, "https://docs.google.com");
  EXPECT_EQ(config.str_client_id, "");
  EXPECT_EQ(config.str_client_secret, "");
  EXPECT_EQ(config.str_redirect_uri, "");
  EXPECT_EQ(config.str_ca_file, "");
}

TEST(GoogleApiConfig, CompleteFileSetsEveryValue) {
  TempDir dir;
  // Each value differs from its default and from the other values, so a key that is skipped or
  // stored in the wrong field fails a comparison.
  WriteFile(dir / "google_api.json", R"({
    "client_id": "id-1", "client_secret": "s3cr3t", "scope": "scope-x",
    "redirect_uri": "http://127.0.0.1:9/relay", "auth_url": "http://127.0.0.1:9/auth",
    "token_url": "http://127.0.0.1:9/token", "drive_url": "http://127.0.0.1:9/drive/v3/",
    "upload_url": "http://127.0.0.1:9/upload/drive/v3/files", "drive_web_url": "http://127.0.0.1:9/web/",
    "docs_url": "http://127.0.0.1:9", "ca_file": "/etc/ca.pem" })");
  GoogleApiConfig config = Load_Google_Api_Config(dir / "google_api.json");
  EXPECT_EQ(config.str_load_error, "");
  EXPECT_EQ(config.str_client_id, "id-1");
  EXPECT_EQ(config.str_client_secret, "s3cr3t");
  EXPECT_EQ(config.str_scope, "scope-x");
  EXPECT_EQ(config.str_redirect_uri, "http://127.0.0.1:9/relay");
  EXPECT_EQ(config.str_auth_url, "http://127.0.0.1:9/auth");
  EXPECT_EQ(config.str_token_url, "http://127.0.0.1:9/token");
  EXPECT_EQ(config.str_drive_url, "http://127.0.0.1:9/drive/v3/");
  EXPECT_EQ(config.str_upload_url, "http://127.0.0.1:9/upload/drive/v3/files");
  EXPECT_EQ(config.str_drive_web_url, "http://127.0.0.1:9/web/");
  EXPECT_EQ(config.str_docs_url, "http://127.0.0.1:9");
  EXPECT_EQ(config.str_ca_file, "/etc/ca.pem");
}

TEST(GoogleApiConfig, PartialFileKeepsDefaultsForMissingKeys) {
  TempDir dir;
  WriteFile(dir / "google_api.json", R"({"client_id": "id-2", "drive_url": "http://127.0.0.1:1/d/"})");
  GoogleApiConfig config = Load_Google_Api_Config(dir / "google_api.json");
  GoogleApiConfig defaults = Google_Api_Defaults();
  // Missing keys are no load error; the message stays empty although only two keys are given.
  EXPECT_EQ(config.str_load_error, "");
  EXPECT_EQ(config.str_client_id, "id-2");
  EXPECT_EQ(config.str_drive_url, "http://127.0.0.1:1/d/");
  EXPECT_EQ(config.str_client_secret, "");
  EXPECT_EQ(config.str_token_url, defaults.str_token_url);
  EXPECT_EQ(config.str_upload_url, defaults.str_upload_url);
}

// Files that cannot be taken as a whole: the defaults stand in, the reason is noted and logged, and
// the secret never reaches the log.
TEST(GoogleApiConfig, MissingOrMalformedFileFallsBackToDefaultsWithoutLoggingTheSecret) {
  TempDir dir;
  // A file that yields no JSON object leaves the defaults in full. In an object, keys are judged
  // one by one: the "wrong type" row keeps "id-3", while the array given as secret and the number
  // given as token address fall back to their defaults.
  const struct {
    const char* pszName;
    const char* pszContent;  // null: no file at all
    const char* pszClientId;  // what survives
  } kCases[] = {
      {"missing", nullptr, ""},
      {"not json", "{\"client_secret\": \"TOPSECRET\", ", ""},
      {"not an object", "[\"TOPSECRET\"]", ""},
      {"empty", "", ""},
      {"wrong type", R"({"client_id": "id-3", "client_secret": ["TOPSECRET"], "token_url": 5})", "id-3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The case name doubles as the file name, so the cases can share one directory and "missing"
    // finds nothing there.
    std::string str_path = dir / (std::string(c.pszName) + ".json");
    if (c.pszContent != nullptr) WriteFile(str_path, c.pszContent);
    // Must exist before the load, or the logged reason would escape the capture.
    StderrCapture capture;
    GoogleApiConfig config = Load_Google_Api_Config(str_path);
    std::string str_log = capture.Take();
    EXPECT_NE(config.str_load_error, "");
    // The files here have names such as "not json.json", so this text is a prefix of the log line
    // and not the path that was loaded.
    EXPECT_NE(str_log.find("google_api.json: "), std::string::npos) << str_log;
    EXPECT_EQ(str_log.find("TOPSECRET"), std::string::npos) << str_log;
    EXPECT_EQ(config.str_client_id, c.pszClientId);
    EXPECT_EQ(config.str_client_secret, "");
    EXPECT_EQ(config.str_token_url, Google_Api_Defaults().str_token_url);
  }
}

TEST(GoogleApiConfig, ProcessSettingsCanBeReplaced) {
  // A copy, so the replacement below does not change it. The EXPECT between the two Set calls does
  // not end the test when it fails, so the settings are still restored for later tests in this
  // process.
  GoogleApiConfig saved = Google_Api();
  GoogleApiConfig config = Google_Api_Defaults();
  config.str_client_id = "replaced";
  Set_Google_Api_Config(config);
  EXPECT_EQ(Google_Api().str_client_id, "replaced");
  Set_Google_Api_Config(saved);
  EXPECT_EQ(Google_Api_Config_Path(), TARNWELL_ETC_DIR "/google_api.json");
}

}  // namespace

#include "oauth.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>

#include "google_api.h"
#include "http.h"
#include "identity.h"
#include "platform.h"
#include "tools/c_owners.h"
#include "tools/file_replace.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

struct JsonCPut {
  void operator()(json_object* p) const { json_object_put(p); }
};

// The credentials file, its lock and its temporary file are private to the user, and none of them
// may be reached through a symbolic link planted in the settings folder.
constexpr mode_t kPrivateMode = 0600;

std::atomic<long> g_iTokenTimeOut{120};
std::atomic<long> g_iTokenConnectTimeOut{30};
// A refused refresh (a revoked sign-in) stays refused until the user signs in again: asking on
// every Drive request would only hammer the token endpoint.
std::atomic<long long> g_msFirstRefusalPause{30 * 1000};
std::atomic<long long> g_msLastRefusalPause{30 * 60 * 1000};

// Largest credentials file taken in; anything larger is not ours.
constexpr size_t kMaxAuthFile = 64 * 1024;

// The lock file beside the credentials file, opened and locked (LOCK_SH or LOCK_EX) within
// kUserLockWaitMs: the user can hold it for ever, and root must go on to other users. Closing the
// descriptor releases the lock. Nothing owned, and iCode set to a positive errno (ETIMEDOUT when
// the lock stayed held), on failure.
ScopedFd Open_Lock_File(const std::string& str_path, int iOperation, int& iCode) {
  int iFd = -1;
  int iRet = Get_File_Lock_At(AT_FDCWD, (str_path + ".lock").c_str(), iOperation, kUserLockWaitMs, &iFd);
  if (iRet == kLockTimeout) LOG("Lock of %s.lock not obtained in %d ms\n", str_path.c_str(), kUserLockWaitMs);
  iCode = iRet == kLockTimeout ? ETIMEDOUT : -iRet;
  return ScopedFd(iRet == 0 ? iFd : -1);
}

// A string member of a token reply or the credentials file. Unlike Json::Get and Json::ToString,
// the failures name the key only: the object and the value may be secrets.
std::string Secret_String(Json& json, const char* pszKey) {
  if (!json.Has(pszKey)) THROW("Key not exist '" << pszKey << "'.");
  Json jsonValue = json[pszKey];
  if (jsonValue.GetType() != Json::Type_String) THROW("ToString Type error. " << pszKey);
  return jsonValue.ToString();
}

// Parses without the wrapper's "Parse error" log line, which would write the text (tokens) out.
Json Parse_Quietly(const std::string& str_text, bool& bParsed) {
  json_tokener_error eError = json_tokener_success;
  json_object* pRoot = json_tokener_parse_verbose(str_text.c_str(), &eError);
  bParsed = eError == json_tokener_success;
  if (!bParsed) {
    json_object_put(pRoot);
    return Json(nullptr);
  }
  return Json(pRoot);
}

// Runs fnWork as the user, holding the credentials lock (LOCK_SH to read, LOCK_EX to write), so
// that the files it makes belong to the user and no other process writes meanwhile. fnWork's
// result, or the errno of the identity switch or the lock; 0 is success.
int As_User_Under_Lock(const UserIdentity& identity, const std::string& str_path, int iOperation,
                       const std::function<int()>& fnWork) {
  EffectiveIdentity asUser(identity);
  if (asUser.Code() != 0) return -asUser.Code();
  int iCode = 0;
  ScopedFd fdLock = Open_Lock_File(str_path, iOperation, iCode);
  return fdLock ? fnWork() : iCode;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GoogleOAuth::GoogleOAuth(std::string str_user, std::string str_path)
    : strFilePath(std::move(str_path)), str_user_name(std::move(str_user)) {
  int iRet = Lookup_User_Identity(str_user_name.c_str(), &identity);
  if (iRet != 0) THROW("getpwnam error. :" << strerror(-iRet));
  try {
    load_auth_file();
  } catch (const std::exception&) {
    // A user who never signed in has no file: the object starts without tokens.
  }
}

std::string GoogleOAuth::Get_Login_Url() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  GoogleApiConfig api = Google_Api();
  return api.str_auth_url + "?prompt=consent&access_type=offline" + "&response_type=code" +
         "&client_id=" + HttpClient::Encode(api.str_client_id) + "&scope=" + HttpClient::Encode(api.str_scope) +
         "&redirect_uri=" + HttpClient::Encode(api.str_redirect_uri);
}

void GoogleOAuth::SetTokenTimeOuts(long iTimeOut, long iConnectTimeOut) {
  g_iTokenTimeOut = iTimeOut;
  g_iTokenConnectTimeOut = iConnectTimeOut;
}

void GoogleOAuth::SetRefusalPause(std::chrono::milliseconds msFirst, std::chrono::milliseconds msLast) {
  g_msFirstRefusalPause = msFirst.count();
  g_msLastRefusalPause = msLast.count();
}

void GoogleOAuth::SetRefusalObserver(std::function<void(const std::string&)> fnObserver) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  fnRefusalObserver = std::move(fnObserver);
}

std::string GoogleOAuth::Post_Token_Request(const std::string& str_body) {
  HttpClient client(Google_Api().str_token_url);
  std::string str_data = str_body;
  client.SetPostData(str_data);
  client.SetResponseLimit(kTokenReplyLimit);
  // Bounded: the credentials mutex is held meanwhile and every Drive thread waits on it.
  client.SetTimeOut(g_iTokenTimeOut.load());
  client.SetConnectTimeOut(g_iTokenConnectTimeOut.load());
  client.Perform();
  return client.GetStringResponse();
}

std::string GoogleOAuth::auth_grant(std::string strCode) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (strFilePath.empty()) THROW("Auth file path is not settle.");
  GoogleApiConfig api = Google_Api();
  if (api.str_client_id.empty() || api.str_client_secret.empty() || api.str_redirect_uri.empty()) {
    LOG("Google sign-in is not configured: client_id, client_secret and redirect_uri must be set in %s\n",
        Google_Api_Config_Path().c_str());
    THROW("Google API client is not configured.");
  }
  // Every value encoded: the code comes from a web request or the command line and must not be
  // able to add parameters of its own.
  return Post_Token_Request("&grant_type=authorization_code" + std::string("&client_id=") +
                            HttpClient::Encode(api.str_client_id) + "&client_secret=" +
                            HttpClient::Encode(api.str_client_secret) + "&redirect_uri=" +
                            HttpClient::Encode(api.str_redirect_uri) + "&code=" + HttpClient::Encode(strCode));
}

void GoogleOAuth::Login(std::string strCode) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  std::string str_reply = auth_grant(strCode);
  bool bParsed = false;
  Json jsonReply = Parse_Quietly(str_reply, bParsed);
  if (!bParsed) THROW("json_tokener_parse_verbose error.");
  parse_json(jsonReply);
  save_auth_file();
}

void GoogleOAuth::parse_json(Json jsonAuth) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (jsonAuth.Has("error")) {
    std::string str_msg = "error: " + jsonAuth["error"].ToString();
    if (jsonAuth.Has("error_description")) {
      str_msg += "\nerror_description: " + jsonAuth["error_description"].ToString();
    }
    THROW(str_msg);
  }
  std::string str_access = Secret_String(jsonAuth, "access_token");
  std::string str_refresh = str_refresh_token;
  if (jsonAuth.Has("refresh_token")) str_refresh = Secret_String(jsonAuth, "refresh_token");
  str_access_token = str_access;
  str_refresh_token = str_refresh;
  if (jsonAuth.Has("expires_in")) tExpireTime = static_cast<int64_t>(time(nullptr)) + jsonAuth["expires_in"].ToInt64();
  if (jsonAuth.Has("expires_at")) tExpireTime = jsonAuth["expires_at"].ToInt64();
}

bool GoogleOAuth::Token_Due() {
  int64_t tNow = static_cast<int64_t>(time(nullptr));
  return str_access_token.empty() || (tExpireTime != 0 && tNow + 299 >= tExpireTime) ||
         str_access_token == str_refused_access;
}

std::string GoogleOAuth::Get_AccessToken() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (!Token_Due()) return str_access_token;
  if (iRefusals > 0) {
    if (std::chrono::steady_clock::now() < tNextRefresh) THROW(str_refusal);
    // A sign-in since the refusal, or another process's refresh, may have written credentials
    // that work.
    try {
      load_auth_file();
    } catch (const std::exception& e) {
      LOG("Credentials not read again: %s\n", e.what());
    }
    if (!Token_Due()) {
      Clear_Refusal();
      return str_access_token;
    }
  }
  Refresh_Token();
  return str_access_token;
}

void GoogleOAuth::Refresh_Refused_Token(const std::string& str_refused) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // Several requests may have carried the token: the first to get here replaces it.
  if (str_refused.empty() || str_refused != str_access_token) return;
  LOG("The Drive refused the access token; refreshing it\n");
  str_refused_access = str_refused;
  Get_AccessToken();
}

void GoogleOAuth::Note_Refusal(const std::string& str_thrown, const std::string& str_reason) {
  ++iRefusals;
  str_refusal = str_thrown;
  long long msPause = g_msFirstRefusalPause.load();
  for (int i = 1; i < iRefusals && msPause < g_msLastRefusalPause.load(); ++i) msPause *= 2;
  msPause = std::min(msPause, g_msLastRefusalPause.load());
  tNextRefresh = std::chrono::steady_clock::now() + std::chrono::milliseconds(msPause);
  LOG("%s; next attempt in %lld ms\n", str_reason.c_str(), msPause);
  if (fnRefusalObserver) fnRefusalObserver(str_reason);
}

void GoogleOAuth::Clear_Refusal() {
  if (iRefusals == 0) return;
  iRefusals = 0;
  str_refusal.clear();
  LOG("Access token renewed after refusals\n");
  if (fnRefusalObserver) fnRefusalObserver("");
}

std::string GoogleOAuth::refresh_token() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (strFilePath.empty()) THROW("Auth file path is not settle.");
  if (str_refresh_token.empty()) load_auth_file();
  GoogleApiConfig api = Google_Api();
  if (api.str_client_id.empty() || api.str_client_secret.empty()) {
    LOG("Google sign-in is not configured: client_id and client_secret must be set in %s\n",
        Google_Api_Config_Path().c_str());
    THROW("Google API client is not configured.");
  }
  return Post_Token_Request("&grant_type=refresh_token" + std::string("&client_id=") +
                            HttpClient::Encode(api.str_client_id) + "&client_secret=" +
                            HttpClient::Encode(api.str_client_secret) + "&refresh_token=" +
                            HttpClient::Encode(str_refresh_token));
}

void GoogleOAuth::Refresh_Token() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  try {
    std::string str_reply = refresh_token();
    std::unique_ptr<json_object, JsonCPut> upReply(json_tokener_parse(str_reply.c_str()));
    json_object* pMember = nullptr;
    if (json_object_object_get_ex(upReply.get(), "error", &pMember)) {
      // Google's error code and description carry no secret.
      std::string str_thrown = json_object_to_json_string(pMember);
      std::string str_reason = std::string("Google refused to renew the sign-in: ") +
                               json_object_get_string(pMember);
      json_object* pDescription = nullptr;
      if (json_object_object_get_ex(upReply.get(), "error_description", &pDescription)) {
        str_reason += std::string(" (") + json_object_get_string(pDescription) + ")";
      }
      Note_Refusal(str_thrown, str_reason);
      THROW(str_thrown);
    }
    if (json_object_object_get_ex(upReply.get(), "access_token", &pMember) &&
        json_object_is_type(pMember, json_type_string)) {
      str_access_token = json_object_get_string(pMember);
      str_refused_access.clear();
      // A new refresh token in the reply is not taken: the stored one stays valid at Google.
      if (json_object_object_get_ex(upReply.get(), "expires_in", &pMember)) {
        tExpireTime = static_cast<int64_t>(time(nullptr)) + json_object_get_int(pMember);
      }
      Clear_Refusal();
      save_auth_file();
      return;
    }
    THROW("miss access_token.");
  } catch (const std::exception&) {
    // While refusals stand, no other failure (an unreachable endpoint) lets every request ask.
    auto tNow = std::chrono::steady_clock::now();
    if (iRefusals > 0 && tNextRefresh <= tNow) {
      tNextRefresh = tNow + std::chrono::milliseconds(g_msFirstRefusalPause.load());
    }
    throw;
  }
}

void GoogleOAuth::save_auth_file() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (strFilePath.empty()) THROW("Auth file path is not settle.");
  Json jsonAuth;
  jsonAuth.AddObject("access_token", Json(str_access_token));
  jsonAuth.AddObject("refresh_token", Json(str_refresh_token));
  jsonAuth.AddObject("expires_at", Json(tExpireTime));
  const std::string str_text = jsonAuth.ToJsonString();
  const std::string str_temp = strFilePath + std::to_string(getpid()) + ".tmp";

  int iCode = As_User_Under_Lock(identity, strFilePath, LOCK_EX, [&]() {
    // Under the lock no other writer uses the temporary name: what lies there is left by a
    // crashed save of a process that had our pid.
    ReplaceOptions options;
    options.str_temp = str_temp;
    options.mode = kPrivateMode;
    options.bSync = true;
    return -Replace_File(strFilePath, str_text, options);
  });
  if (iCode != 0) THROW_SYSTEM_MSG(iCode, "Save " << strFilePath << " failed: " << strerror(iCode));
}

void GoogleOAuth::load_auth_file() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // Without a path there is nothing to read; a lock file "/.lock" or "./.lock" is not ours to make.
  if (strFilePath.empty()) THROW("Auth file path is not settle.");
  int iCode = As_User_Under_Lock(identity, strFilePath, LOCK_SH, [&]() {
    // A FIFO or a device in its place is refused, not waited on.
    char* pszText = nullptr;
    int iRet = Cache_Regular_File_At(AT_FDCWD, strFilePath.c_str(), kMaxAuthFile, &pszText);
    CText upText(pszText);
    if (iRet != 0) return -iRet;
    std::string str_text = pszText;
    bool bParsed = false;
    Json jsonAuth = Parse_Quietly(str_text, bParsed);
    if (!bParsed) {
      LOG("Parse error %s\n", strFilePath.c_str());
      return EPERM;
    }
    try {
      parse_json(jsonAuth);
    } catch (const std::system_error& e) {
      return e.code().value();
    } catch (const std::exception&) {
      return EPERM;
    }
    return 0;
  });
  if (iCode != 0) THROW_SYSTEM_MSG(iCode, "Load " << strFilePath << " failed: " << strerror(iCode));
}

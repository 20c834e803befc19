// One NAS user's Google OAuth 2.0 credentials, kept in the credentials file "auth.json" (with its
// ".lock") in the user's settings folder: consent URL, code exchange, token refresh. Used by the Drive
// back-end for every request, by the control library to sign in and check a sign-in, by the web CGI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "identity.h"
#include "json_object.h"

class GoogleOAuth {
 public:
  // Resolves the user (throws "getpwnam error. :" + strerror text when unknown), then loads the
  // credentials file at str_path; a file that cannot be loaded leaves the object without tokens.
  GoogleOAuth(std::string str_user, std::string str_path);
  GoogleOAuth(const GoogleOAuth&) = delete;
  GoogleOAuth& operator=(const GoogleOAuth&) = delete;

  // The consent URL: the installation's consent page with prompt, access type, response type, client
  // id, scope and redirect URI, each value percent-encoded. The web CGI appends "&state=...".
  std::string Get_Login_Url();

  // Exchanges an authorization code for tokens and saves them. Throws std::runtime_error with the
  // token endpoint's "error: ..." text, a transport failure, or a file failure; nothing is saved then.
  void Login(std::string strCode);

  // The access token, refreshed and saved first when it is empty, expires within 300 s or is the
  // one the Drive refused (Refresh_Refused_Token). Throws when a needed refresh fails (no
  // credentials file: std::system_error ENOENT). After a refresh that the token endpoint refused,
  // the endpoint is not asked again until the refusal pause is over: meanwhile a needed refresh
  // throws the refusal again. Before the next attempt the credentials file is read again, so that
  // a new sign-in (or another process's refresh) is taken up without a refresh.
  std::string Get_AccessToken();

  // The Drive answered str_refused with 401: refreshes at once, whatever the recorded expiry says,
  // unless another thread has already replaced that token (the refusal pause above applies).
  // Throws as Get_AccessToken.
  void Refresh_Refused_Token(const std::string& str_refused);

  // Refreshes the access token and saves the credentials. Throws the JSON text of the reply's
  // "error" member, "miss access_token.", a transport failure or a file failure. A reply with an
  // "error" member is a refusal: it starts (or lengthens) the refusal pause and is told to the
  // refusal observer; a successful refresh ends the pause. Neither touches the credentials file.
  void Refresh_Token();

  // Told, under the object's mutex, each time the token endpoint refuses a refresh (the reason:
  // Google's error code and description) and once, with "", when a refresh succeeds or the
  // credentials file yields a usable token after refusals. Must not call back into this object.
  void SetRefusalObserver(std::function<void(const std::string& str_reason)> fnObserver);

  // Sends the code exchange; returns the reply body.
  std::string auth_grant(std::string strCode);
  // Sends the refresh request; returns the reply body.
  std::string refresh_token();
  // Takes tokens and expiry from a token reply or the credentials file ("expires_at" wins over
  // "expires_in"); an "error" member throws "error: E" [+ "\nerror_description: D"].
  void parse_json(Json jsonAuth);
  // Writes the credentials file atomically (temporary file and rename) under the exclusive lock.
  void save_auth_file();
  // Reads the credentials file under the shared lock.
  void load_auth_file();

  // Limits of the token requests in seconds, for the whole process: the whole request (default
  // 120) and its connection set-up (default 30). Lets tests observe a stalled endpoint quickly.
  static void SetTokenTimeOuts(long iTimeOut, long iConnectTimeOut);
  // The pause after a refused refresh, for the whole process: the first (default 30 s), doubled
  // after each further refusal up to msLast (default 30 minutes).
  static void SetRefusalPause(std::chrono::milliseconds msFirst, std::chrono::milliseconds msLast);
  // Largest token endpoint answer taken in.
  static constexpr size_t kTokenReplyLimit = 64 * 1024;

 private:
  std::string Post_Token_Request(const std::string& str_body);

  // Records a refused refresh: the pause grows and the observer is told. Caller holds mMutex.
  void Note_Refusal(const std::string& str_thrown, const std::string& str_reason);
  // Ends the refusals and tells the observer. Caller holds mMutex.
  void Clear_Refusal();
  // True when the access token must be replaced before use. Caller holds mMutex.
  bool Token_Due();

  // Every operation runs under it; they call each other, hence recursive.
  std::recursive_mutex mMutex;
  // The access token the Drive refused, until it is replaced; "" when none.
  std::string str_refused_access;
  // Refusals in a row (0: the last refresh was not refused), what they throw, and when the token
  // endpoint may be asked again.
  int iRefusals = 0;
  std::string str_refusal;
  std::chrono::steady_clock::time_point tNextRefresh;
  std::function<void(const std::string&)> fnRefusalObserver;
  int64_t tExpireTime = 0;
  std::string strFilePath;
  std::string str_access_token;
  std::string str_refresh_token;
  std::string str_user_name;
  // The user's ids, for the identity switch around the file work.
  UserIdentity identity;
};

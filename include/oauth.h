// One NAS user's Google OAuth 2.0 credentials, kept in the credentials file "auth.json" (with its
// ".lock") in the user's settings folder: consent URL, code exchange, token refresh. Used by the Drive
// back-end for every request, by the control library to sign in and check a sign-in, by the web CGI.
#pragma once

#include <cstdint>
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

  // The access token, refreshed and saved first when it is empty or expires within 300 s.
  // Throws when a needed refresh fails (no credentials file: std::system_error ENOENT).
  std::string Get_AccessToken();

  // Refreshes the access token and saves the credentials. Throws the JSON text of the reply's
  // "error" member, "miss access_token.", a transport failure or a file failure.
  void Refresh_Token();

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

 private:
  std::string Post_Token_Request(const std::string& str_body);

  // Every operation runs under it; they call each other, hence recursive.
  std::recursive_mutex mMutex;
  int64_t tExpireTime = 0;
  std::string strFilePath;
  std::string str_access_token;
  std::string str_refresh_token;
  std::string str_user_name;
  // The user's ids, for the identity switch around the file work.
  UserIdentity identity;
};

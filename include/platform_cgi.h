// Our stand-in for the NAS maker's CGI platform: the request of one CGI run (parameters, cookies),
// the web server's session log and the session calls the web CGI makes before it acts for a user.
// Used by the web CGI only.
//
// The request is the CGI environment of this process: parameters from QUERY_STRING and, for a
// POST with the type "application/x-www-form-urlencoded", from the body on stdin (CONTENT_LENGTH
// bytes, read once per process, at most kMaxPostBody). Names and values are percent-decoded and
// "+" is a blank; the first of several equal names wins. Cookies come from HTTP_COOKIE.
//
// The web session log (TARNWELL_LOGIN_LOG; "/var/run/login.log" on the NAS) is written by the web
// server. One live web session per line, fields separated by blanks or tabs:
//     <session id> <user> <auth type> <expires> [<apps>]
// - session id: 1 to 63 bytes of [A-Za-z0-9_.-].
// - user: the NAS user name.
// - auth type: 0 local user, 1 LDAP user, 2 domain (AD) user.
// - expires: seconds since the epoch after which the session is dead; 0 = no expiry.
// - apps: optional comma-separated list of the app ids the session may use, "*" for all; a
//   missing field allows all apps.
// Empty lines and lines beginning with "#" are skipped; a line with missing or malformed fields
// matches no session. A request names its session by the parameter "sid" or, failing that, the
// cookie "sid".
//
// Platform state files read here, in TARNWELL_PLATFORM_DIR:
// - "home_service_disabled": present means the Home service is off for every user.
#pragma once

#include <map>
#include <string>
#include <vector>

// Largest url-encoded POST body read; a larger one is not read at all (no parameters from it).
constexpr size_t kMaxPostBody = 4 * 1024 * 1024;

// Longest session id and user name the session log may hold (without the NUL).
constexpr size_t kMaxSessionIdLength = 63;
constexpr size_t kMaxUserNameLength = 255;

// ---- Session calls of the process's request ----------------------------------------------------

// Revives the request's web session: 0 when the session log holds a live record for the session
// id of the request (parameter "sid", else cookie "sid"); -ENOENT when there is none or it has
// expired, -EINVAL when the request names no well-formed session, -errno when the log cannot be
// read. iFlags is ignored. Remembers the session for the two calls below.
int Plinth_Cgi_Revive_Session(int iFlags);

// The revived session's authentication type (0 local, 1 LDAP, 2 AD); -1 before a revival.
int Plinth_Cgi_Get_User_Auth_Type();

// The revived session's user name; null before a revival. Valid until the process ends.
const char* Plinth_Cgi_Get_User();

// 0 when the user's Home share can be used: a local user (type 0) whose home folder exists, while
// the Home service is on. -EPERM for a directory-service user or while the service is off,
// -ENOENT for an unknown user or a missing home folder, -EINVAL for a null user.
int Plinth_Is_Home_Share_Available_For_User(int iFlags, int iAuthType, const char* pszUser);

// ---- CGI agent classes ----------------------------------------------------------------------------

// The lines of a small text file, read whole on Attach.
class P_TEXT_FILE {
 public:
  P_TEXT_FILE() = default;
  virtual ~P_TEXT_FILE() = default;
  P_TEXT_FILE(const P_TEXT_FILE&) = delete;
  P_TEXT_FILE& operator=(const P_TEXT_FILE&) = delete;

  // Reads the file's lines (without their line ends), at most iMaxLines of them (0 or less: all)
  // and each cut to 4095 bytes. iFlags is ignored. 0, or -errno with no lines kept.
  int Attach(const char* pszPath, int iFlags, int iMaxLines);

  const std::vector<std::string>& Lines() const { return m_vLines; }

 protected:
  std::vector<std::string> m_vLines;
};

// The web server's session log.
class P_LOGIN_LOG : public P_TEXT_FILE {
 public:
  P_LOGIN_LOG();

  // Finds the live record of the session among the attached lines. 0 with m_szUser and
  // m_iAuthType filled; -ENOENT when no live record matches (m_szUser then empty), -EINVAL for a
  // null or malformed session id.
  int Check_Record(const char* pszSessionId);

  // Apps the found record allows ("*" for all).
  const std::vector<std::string>& Apps() const { return m_vApps; }

  char m_szUser[kMaxUserNameLength + 1];
  int m_iAuthType = -1;

 private:
  std::vector<std::string> m_vApps;
};

// The request of this CGI run.
class P_CGI_AGENT {
 public:
  // Parses the request of the process (once per process). iFlags is ignored.
  explicit P_CGI_AGENT(int iFlags);
  virtual ~P_CGI_AGENT() = default;
  P_CGI_AGENT(const P_CGI_AGENT&) = delete;
  P_CGI_AGENT& operator=(const P_CGI_AGENT&) = delete;

  // The parameter's decoded value; null when the request has no such parameter.
  const char* Get_Param(const char* pszName) const;

  // The cookie's value; null when the request carries no such cookie.
  const char* Get_Cookie(const char* pszName) const;

  // Prints the header block of a JSON answer ("Content-Type: application/json; charset=UTF-8"
  // and an empty line) on stdout.
  void Print_Content_Type_Header() const;
};

// The request of this CGI run for one app, with the app's session.
class P_APP_CGI_AGENT : public P_CGI_AGENT {
 public:
  explicit P_APP_CGI_AGENT(int iFlags);

  // Revives the request's web session for the app: 0 when the session log holds a live record
  // for the request's session that allows the app, filling m_LoginLog (m_szUser); -ENOENT (no live
  // session), -EACCES (the app is not allowed), -EINVAL, or -errno of reading the log.
  int Revive_Session(int iFlags, const char* pszAppId);

  P_LOGIN_LOG m_LoginLog;
};

// ---- Helpers of the layer, for the web CGI and the tests -----------------------------------------

// Parses url-encoded "name=value&..." text into pmapOut (first occurrence wins).
void Cgi_Parse_Url_Encoded(const std::string& str_text, std::map<std::string, std::string>* pmapOut);

// The session id the request names (parameter "sid", else cookie "sid"); "" when none.
std::string Cgi_Request_Session_Id();

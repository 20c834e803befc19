// The CGI request, the web server's session log and the session calls of the web CGI.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "platform_cgi.h"
#include "platform_internal.h"

namespace {

// Attach cuts a longer line to this many characters and keeps the rest of it out of the record.
constexpr size_t kMaxLogLine = 4095;

// Returns -1 for anything that is not a hex digit, so a caller has to test the result before
// combining digits.
int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass only, so decoded text is not decoded again: "a%2Bb+c" becomes "a+b c", and "%2541"
// becomes "%41".
std::string Url_Decode(const std::string& str_in) {
  std::string str_out;
  str_out.reserve(str_in.size());
  for (size_t i = 0; i < str_in.size(); ++i) {
    char c = str_in[i];
    if (c == '+') {
      str_out += ' ';
    } else if (c == '%' && i + 2 < str_in.size() && Hex_Value(str_in[i + 1]) >= 0 &&
               Hex_Value(str_in[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the character "/".
      str_out += static_cast<char>(Hex_Value(str_in[i + 1]) * 16 + Hex_Value(str_in[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits stands for itself.
      str_out += c;
    }
  }
  return str_out;
}

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* pszName) {
  const char* psz = getenv(pszName);
  return psz == nullptr ? std::string() : std::string(psz);
}

// The request of this process, parsed on first use: stdin can be read only once.
struct Request {
  std::map<std::string, std::string> mapParams;
  std::map<std::string, std::string> mapCookies;

  Request() {
    Cgi_Parse_Url_Encoded(Env("QUERY_STRING"), &mapParams);
    std::string str_type = Env("CONTENT_TYPE");
    std::string str_method = Env("REQUEST_METHOD");
    // Only the first 33 characters, the length of the media type, are compared, so a suffix such
    // as "; charset=UTF-8" is accepted. A shorter type simply compares unequal.
    if (str_method == "POST" && str_type.compare(0, 33, "application/x-www-form-urlencoded") == 0) {
      Read_Body();
    }
    Parse_Cookies(Env("HTTP_COOKIE"));
  }

  // Reads the number of bytes that CONTENT_LENGTH announces. A missing, malformed or too large
  // length leaves the body unread, and the request goes on with its query parameters alone.
  void Read_Body() {
    std::string str_len = Env("CONTENT_LENGTH");
    char* pszEnd = nullptr;
    // strtoull reports overflow through errno and does not reset it on success, so an older error
    // would look like a bad length.
    errno = 0;
    unsigned long long llLen = strtoull(str_len.c_str(), &pszEnd, 10);
    if (str_len.empty() || *pszEnd != '\0' || errno != 0 || llLen > kMaxPostBody) return;
    std::string str_body(static_cast<size_t>(llLen), '\0');
    size_t iGot = 0;
    // A pipe or socket may deliver less than was asked for, so reading goes on until the announced
    // length, end of input or an error.
    while (iGot < str_body.size()) {
      ssize_t n = read(STDIN_FILENO, &str_body[iGot], str_body.size() - iGot);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      iGot += static_cast<size_t>(n);
    }
    // After a short read the rest of the buffer is still NUL bytes, which would otherwise become
    // part of the last value.
    str_body.resize(iGot);
    // Body parameters come after the query's: on a clash the query's value stands.
    Cgi_Parse_Url_Encoded(str_body, &mapParams);
  }

  // Splits "a=1; sid=x" at the semicolons and trims blanks. Unlike parameters, cookie names and
  // values are stored as sent, without URL decoding.
  void Parse_Cookies(const std::string& str_header) {
    size_t iPos = 0;
    while (iPos < str_header.size()) {
      size_t iEnd = str_header.find(';', iPos);
      if (iEnd == std::string::npos) iEnd = str_header.size();
      std::string str_pair = str_header.substr(iPos, iEnd - iPos);
      size_t iFirst = str_pair.find_first_not_of(" \t");
      if (iFirst != std::string::npos) {
        str_pair = str_pair.substr(iFirst);
        size_t iEq = str_pair.find('=');
        // Drops a cookie without "=" or without a name. Only the first "=" separates, so "t=a=b"
        // gives t the value "a=b".
        if (iEq != std::string::npos && iEq > 0) {
          std::string str_name = str_pair.substr(0, iEq);
          std::string str_value = str_pair.substr(iEq + 1);
          while (!str_value.empty() && (str_value.back() == ' ' || str_value.back() == '\t')) {
            str_value.pop_back();
          }
          // emplace does not overwrite: the first of several cookies with one name stands.
          mapCookies.emplace(str_name, str_value);
        }
      }
      iPos = iEnd + 1;
    }
  }
};

Request& The_Request() {
  static Request request;
  return request;
}

bool Valid_Session_Id(const std::string& str_id) {
  if (str_id.empty() || str_id.size() > kMaxSessionIdLength) return false;
  for (char c : str_id) {
    bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    if (!bOk) return false;
  }
  return true;
}

// Runs of blanks count as one separator, so no field is ever empty. Treating "\r" as a blank keeps
// a CRLF line ending out of the last field.
std::vector<std::string> Split_Fields(const std::string& str_line) {
  std::vector<std::string> vFields;
  size_t iPos = 0;
  while (true) {
    iPos = str_line.find_first_not_of(" \t\r", iPos);
    if (iPos == std::string::npos) break;
    size_t iEnd = str_line.find_first_of(" \t\r", iPos);
    if (iEnd == std::string::npos) iEnd = str_line.size();
    vFields.push_back(str_line.substr(iPos, iEnd - iPos));
    iPos = iEnd;
  }
  return vFields;
}

// The whole text must be a number in range: "12x" and an overflowing value are refused, and
// *pllOut is then left untouched.
bool Parse_Int(const std::string& str_text, long long* pllOut) {
  if (str_text.empty()) return false;
  char* pszEnd = nullptr;
  errno = 0;
  long long ll = strtoll(str_text.c_str(), &pszEnd, 10);
  if (*pszEnd != '\0' || errno != 0) return false;
  *pllOut = ll;
  return true;
}

// The session revived by Plinth_Cgi_Revive_Session.
struct RevivedSession {
  bool bLive = false;
  std::string strUser;
  int iAuthType = -1;
};

RevivedSession& The_Session() {
  static RevivedSession session;
  return session;
}

}  // namespace

// Adds to the map without overwriting, so for "a=1&a=2" the value 1 stands. "flag" gets an empty
// value, and "=x" is dropped for want of a name.
void Cgi_Parse_Url_Encoded(const std::string& str_text, std::map<std::string, std::string>* pmapOut) {
  size_t iPos = 0;
  while (iPos <= str_text.size()) {
    size_t iEnd = str_text.find('&', iPos);
    if (iEnd == std::string::npos) iEnd = str_text.size();
    std::string str_pair = str_text.substr(iPos, iEnd - iPos);
    if (!str_pair.empty()) {
      // The pair is split before decoding, so an encoded "%26" or "%3D" stays part of a name or
      // value instead of acting as a separator.
      size_t iEq = str_pair.find('=');
      std::string str_name = Url_Decode(str_pair.substr(0, iEq));
      std::string str_value = iEq == std::string::npos ? "" : Url_Decode(str_pair.substr(iEq + 1));
      if (!str_name.empty()) pmapOut->emplace(str_name, str_value);
    }
    iPos = iEnd + 1;
  }
}

// The parameter goes before the cookie even when it is empty: "?sid=" hides a cookie and yields an
// id that Valid_Session_Id refuses.
std::string Cgi_Request_Session_Id() {
  Request& request = The_Request();
  auto it = request.mapParams.find("sid");
  if (it != request.mapParams.end()) return it->second;
  it = request.mapCookies.find("sid");
  return it == request.mapCookies.end() ? std::string() : it->second;
}

// ---- P_TEXT_FILE, P_LOGIN_LOG ---------------------------------------------------------------------

int P_TEXT_FILE::Attach(const char* pszPath, int /*iFlags*/, int iMaxLines) {
  m_vLines.clear();
  if (pszPath == nullptr) return -EINVAL;
  std::ifstream in(pszPath);
  if (!in) return errno != 0 ? -errno : -ENOENT;
  std::string str_line;
  while (std::getline(in, str_line)) {
    // Zero or a negative limit means the whole file is read.
    if (iMaxLines > 0 && m_vLines.size() >= static_cast<size_t>(iMaxLines)) break;
    if (str_line.size() > kMaxLogLine) str_line.resize(kMaxLogLine);
    m_vLines.push_back(str_line);
  }
  // Running into end of file is normal, but after a read error a partial log must not pass for the
  // complete one.
  if (in.bad()) {
    m_vLines.clear();
    return -EIO;
  }
  return 0;
}

P_LOGIN_LOG::P_LOGIN_LOG() { memset(m_szUser, 0, sizeof(m_szUser)); }

// Fields are session id, user, auth type, expiry and an optional comma-separated app list, as in
// "s1 bob 0 0 app1,app2". Unusable or expired lines are skipped, so a later line with the same id
// can still match; the first usable one decides.
int P_LOGIN_LOG::Check_Record(const char* pszSessionId) {
  memset(m_szUser, 0, sizeof(m_szUser));
  m_iAuthType = -1;
  m_vApps.clear();
  if (pszSessionId == nullptr || !Valid_Session_Id(pszSessionId)) return -EINVAL;
  long long llNow = static_cast<long long>(time(nullptr));
  for (const std::string& str_line : m_vLines) {
    if (str_line.empty() || str_line[0] == '#') continue;
    std::vector<std::string> vFields = Split_Fields(str_line);
    if (vFields.size() < 4 || vFields[0] != pszSessionId) continue;
    long long llType = 0;
    long long llExpires = 0;
    if (!Parse_Int(vFields[2], &llType) || llType < 0 || llType > 2) continue;
    if (!Parse_Int(vFields[3], &llExpires) || llExpires < 0) continue;
    // Expiry 0 means the record does not expire; one that expires exactly now is already over.
    if (llExpires != 0 && llExpires <= llNow) continue;
    // This check bounds the memcpy into m_szUser below, which also copies the terminating NUL.
    if (vFields[1].size() > kMaxUserNameLength) continue;
    if (vFields.size() >= 5) {
      size_t iPos = 0;
      const std::string& str_apps = vFields[4];
      while (iPos <= str_apps.size()) {
        size_t iEnd = str_apps.find(',', iPos);
        if (iEnd == std::string::npos) iEnd = str_apps.size();
        // Empty entries are skipped: "a,,b" gives two apps, and a lone "," gives none, so
        // Revive_Session then refuses every app.
        if (iEnd > iPos) m_vApps.push_back(str_apps.substr(iPos, iEnd - iPos));
        iPos = iEnd + 1;
      }
    } else {
      // A record without a fifth field is valid for every app; Revive_Session looks for this "*".
      m_vApps.push_back("*");
    }
    memcpy(m_szUser, vFields[1].c_str(), vFields[1].size() + 1);
    m_iAuthType = static_cast<int>(llType);
    return 0;
  }
  return -ENOENT;
}

// ---- Session calls ---------------------------------------------------------------------------------

int Plinth_Cgi_Revive_Session(int /*iFlags*/) {
  RevivedSession& session = The_Session();
  // The old session is dropped before any check, so a failed call leaves no live user behind.
  session = RevivedSession();
  std::string str_sid = Cgi_Request_Session_Id();
  if (!Valid_Session_Id(str_sid)) return -EINVAL;
  P_LOGIN_LOG log;
  int iRet = log.Attach(TARNWELL_LOGIN_LOG, 0, 0);
  if (iRet != 0) return iRet;
  iRet = log.Check_Record(str_sid.c_str());
  if (iRet != 0) return iRet;
  // Reached only once the record is accepted. The name is copied because log ends with this
  // function.
  session.bLive = true;
  session.strUser = log.m_szUser;
  session.iAuthType = log.m_iAuthType;
  return 0;
}

int Plinth_Cgi_Get_User_Auth_Type() {
  const RevivedSession& session = The_Session();
  return session.bLive ? session.iAuthType : -1;
}

// The pointer refers to the process-wide session and must not be kept across another
// Plinth_Cgi_Revive_Session call.
const char* Plinth_Cgi_Get_User() {
  const RevivedSession& session = The_Session();
  return session.bLive ? session.strUser.c_str() : nullptr;
}

int Plinth_Is_Home_Share_Available_For_User(int /*iFlags*/, int iAuthType, const char* pszUser) {
  if (pszUser == nullptr) return -EINVAL;
  // Directory-service users have no Home share on this platform.
  if (iAuthType != 0) return -EPERM;
  // The mere presence of this file turns Home shares off for everyone; its contents are not read.
  if (access(platform_detail::Platform_File("home_service_disabled").c_str(), F_OK) == 0) {
    return -EPERM;
  }
  std::string str_home;
  int iRet = platform_detail::Home_Of_User(pszUser, &str_home);
  // Callers see -EINVAL only for a null name; the same code from the lookup is reported as
  // -ENOENT.
  if (iRet < 0) return iRet == -EINVAL ? -ENOENT : iRet;
  struct stat st;
  if (stat(str_home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -ENOENT;
  return 0;
}

// ---- Agents ----------------------------------------------------------------------------------------

P_CGI_AGENT::P_CGI_AGENT(int /*iFlags*/) { The_Request(); }

// Null means the parameter is absent, while "name=" gives an empty string. The pointer stays valid
// because the request lives as long as the process and its maps are filled only during
// construction.
const char* P_CGI_AGENT::Get_Param(const char* pszName) const {
  if (pszName == nullptr) return nullptr;
  const auto& mapParams = The_Request().mapParams;
  auto it = mapParams.find(pszName);
  return it == mapParams.end() ? nullptr : it->second.c_str();
}

const char* P_CGI_AGENT::Get_Cookie(const char* pszName) const {
  if (pszName == nullptr) return nullptr;
  const auto& mapCookies = The_Request().mapCookies;
  auto it = mapCookies.find(pszName);
  return it == mapCookies.end() ? nullptr : it->second.c_str();
}

// The blank line ends the CGI headers, so this has to come before any body output.
void P_CGI_AGENT::Print_Content_Type_Header() const {
  fputs("Content-Type: application/json; charset=UTF-8\n\n", stdout);
}

P_APP_CGI_AGENT::P_APP_CGI_AGENT(int iFlags) : P_CGI_AGENT(iFlags) {}

// Keeps its result in m_LoginLog and leaves the session behind Plinth_Cgi_Get_User alone. Besides
// a valid record it requires that the record's app list names pszAppId or holds "*".
int P_APP_CGI_AGENT::Revive_Session(int /*iFlags*/, const char* pszAppId) {
  memset(m_LoginLog.m_szUser, 0, sizeof(m_LoginLog.m_szUser));
  if (pszAppId == nullptr) return -EINVAL;
  std::string str_sid = Cgi_Request_Session_Id();
  if (!Valid_Session_Id(str_sid)) return -EINVAL;
  int iRet = m_LoginLog.Attach(TARNWELL_LOGIN_LOG, 0, 0);
  if (iRet != 0) return iRet;
  iRet = m_LoginLog.Check_Record(str_sid.c_str());
  if (iRet != 0) return iRet;
  for (const std::string& str_app : m_LoginLog.Apps()) {
    if (str_app == "*" || str_app == pszAppId) return 0;
  }
  // Check_Record has already filled in the user, so the name is wiped before the refusal is
  // returned.
  memset(m_LoginLog.m_szUser, 0, sizeof(m_LoginLog.m_szUser));
  return -EACCES;
}

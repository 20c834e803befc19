// The sign-in return from Google's consent page and the sign-in states that "check_login" hands
// out. A state is a fresh random value recorded for one user and one web session; the return
// accepts it once, before it expires, and only while that web session is still alive.
//
// The record is TARNWELL_ETC_DIR "/login_state.json" (mode 0600, replaced through a temporary file
// and a rename under the NamedLock of its path, so with Set_Named_Lock_Timeout's wait): a JSON
// array of objects
//     {"state": 64 hex digits, "user": name, "session": SHA-256 hex of the session id,
//      "expires": seconds since the epoch}
// Expired entries are dropped at every rewrite.
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "build_config.h"
#include "cgi.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/c_owners.h"
#include "tools/file_replace.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

constexpr size_t kStateBytes = 32;

const char kPageClose[] =
    "<html><head><script language=\"JavaScript\" type=\"text/javascript\">window.close();</script>"
    "</head></html>";
const char kPageSuccess[] =
    "<html><head><script language='javascript' type='text/javascript'> window.open('','_parent',''); "
    "window.close();</script></head></html>";
const char kPageFailure[] =
    "<html><head><script language=\"JavaScript\" type=\"text/javascript\">var errMsg = %s;"
    "alert(\"Please try again later.\\n\"+errMsg);window.close();</script></head></html>";

std::string State_File() { return TARNWELL_ETC_DIR "/login_state.json"; }

int64_t Member_Int(json_object* pEntry, const char* pszKey) {
  return json_object_get_int64(Json_Member(pEntry, pszKey));
}

// The record's entries that have not expired (an unreadable record counts as empty).
JsonPtr Read_Live_States(int64_t i64Now) {
  JsonPtr jsonOld(Json_From_File(State_File().c_str()));
  JsonPtr jsonLive(json_object_new_array());
  if (!jsonOld || !json_object_is_type(jsonOld.get(), json_type_array)) return jsonLive;
  for (size_t i = 0, n = json_object_array_length(jsonOld.get()); i < n; ++i) {
    json_object* pEntry = json_object_array_get_idx(jsonOld.get(), i);
    if (!json_object_is_type(pEntry, json_type_object)) continue;
    if (Member_Int(pEntry, "expires") <= i64Now) continue;
    json_object_array_add(jsonLive.get(), json_object_get(pEntry));
  }
  return jsonLive;
}

int Write_States(json_object* pStates) {
  char* pszReal = nullptr;
  char* pszTemp = nullptr;
  int iRet = Prepare_Update_Paths(State_File().c_str(), &pszReal, &pszTemp);
  if (iRet != 0) return iRet;
  CText upReal(pszReal);
  CText upTemp(pszTemp);
  ReplaceOptions options;
  options.str_temp = pszTemp;
  options.bSync = true;
  return Replace_File(pszReal, json_object_to_json_string_ext(pStates, JSON_C_TO_STRING_PLAIN), options);
}

// The sign-in of Cgi_Login_Return: 0, or the code behind the failure page.
int Cgi_Login(P_APP_CGI_AGENT& agent, const char* pszCode) {
  const char* pszId = agent.Get_Param("id");
  if (pszId == nullptr) return -22;
  std::string str_user;
  std::string str_session_hash;
  int iRet = Take_Login_State(pszId, &str_user, &str_session_hash);
  if (iRet != 0) return iRet;

  // The state's web session must still be alive: find its id among the session log's records.
  P_TEXT_FILE sessionLog;
  iRet = sessionLog.Attach(TARNWELL_LOGIN_LOG, 0, 0);
  if (iRet != 0) return iRet;
  std::string str_session;
  for (const std::string& str_line : sessionLog.Lines()) {
    size_t iEnd = str_line.find_first_of(" \t");
    std::string str_first = str_line.substr(0, iEnd);
    if (str_first.empty() || str_first.size() > kMaxSessionIdLength) continue;
    std::string str_hash = Sha256_Hex(str_first);
    if (str_hash.size() == str_session_hash.size() &&
        CRYPTO_memcmp(str_hash.data(), str_session_hash.data(), str_hash.size()) == 0) {
      str_session = str_first;
      break;
    }
  }
  if (str_session.empty()) return kNoSession;
  P_LOGIN_LOG loginLog;
  iRet = loginLog.Attach(TARNWELL_LOGIN_LOG, 0, 256);
  if (iRet != 0) return iRet;
  if (loginLog.Check_Record(str_session.c_str()) != 0 || loginLog.m_szUser[0] == '\0' ||
      str_user != loginLog.m_szUser) {
    LOG("Check_Record no live session\n");
    return kNoSession;
  }
  if (Is_FileSystems_ReadOnly()) return kReadOnlyVolume;
  if (pszCode == nullptr || pszCode[0] == '\0') return -22;
  iRet = Login(loginLog.m_szUser, pszCode);
  if (iRet != 0) return iRet;
  LOG("Login success\n");
  return 0;
}

}  // namespace

std::string Sha256_Hex(const std::string& str_in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int iLen = 0;
  if (EVP_Digest(str_in.data(), str_in.size(), digest, &iLen, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return Hex_Text(digest, iLen);
}

int Issue_Login_State(const std::string& str_user, const std::string& str_session_id,
                      std::string* pstr_state) {
  if (str_user.empty() || str_session_id.empty() || pstr_state == nullptr) return -22;
  unsigned char bytes[kStateBytes];
  size_t iGot = 0;
  while (iGot < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + iGot, sizeof(bytes) - iGot, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    iGot += static_cast<size_t>(n);
  }
  std::string str_state = Hex_Text(bytes, sizeof(bytes));
  std::string str_session_hash = Sha256_Hex(str_session_id);
  if (str_session_hash.empty()) return -EIO;

  NamedLock lock(State_File());
  if (lock.Code() != 0) return lock.Code();
  int64_t i64Now = static_cast<int64_t>(time(nullptr));
  JsonPtr jsonLive = Read_Live_States(i64Now);
  JsonPtr jsonNew(json_object_new_array());
  // One outstanding state per web session: a second "check_login" replaces the first.
  for (size_t i = 0, n = json_object_array_length(jsonLive.get()); i < n; ++i) {
    json_object* pEntry = json_object_array_get_idx(jsonLive.get(), i);
    const char* pszSession = Json_Member_Text(pEntry, "session");
    if (pszSession != nullptr && str_session_hash == pszSession) continue;
    json_object_array_add(jsonNew.get(), json_object_get(pEntry));
  }
  json_object* pEntry = json_object_new_object();
  json_object_object_add(pEntry, "state", json_object_new_string(str_state.c_str()));
  json_object_object_add(pEntry, "user", json_object_new_string(str_user.c_str()));
  json_object_object_add(pEntry, "session", json_object_new_string(str_session_hash.c_str()));
  json_object_object_add(pEntry, "expires", json_object_new_int64(i64Now + kLoginStateLifetime));
  json_object_array_add(jsonNew.get(), pEntry);
  int iRet = Write_States(jsonNew.get());
  if (iRet != 0) return iRet;
  *pstr_state = str_state;
  return 0;
}

int Take_Login_State(const std::string& str_state, std::string* pstr_user,
                     std::string* pstr_session_hash) {
  NamedLock lock(State_File());
  if (lock.Code() != 0) return lock.Code();
  int64_t i64Now = static_cast<int64_t>(time(nullptr));
  JsonPtr jsonOld(Json_From_File(State_File().c_str()));
  if (!jsonOld || !json_object_is_type(jsonOld.get(), json_type_array)) return kNoSession;
  JsonPtr jsonKept(json_object_new_array());
  bool bFound = false;
  bool bChanged = false;
  for (size_t i = 0, n = json_object_array_length(jsonOld.get()); i < n; ++i) {
    json_object* pEntry = json_object_array_get_idx(jsonOld.get(), i);
    const char* pszState = json_object_is_type(pEntry, json_type_object)
                               ? Json_Member_Text(pEntry, "state") : nullptr;
    int64_t i64Expires = json_object_is_type(pEntry, json_type_object)
                             ? Member_Int(pEntry, "expires") : 0;
    // Every entry is compared in full and in constant time, so the answer's timing says nothing
    // about how much of a guessed state was right.
    bool bMatch = pszState != nullptr && strlen(pszState) == str_state.size() &&
                  !str_state.empty() &&
                  CRYPTO_memcmp(pszState, str_state.data(), str_state.size()) == 0;
    if (bMatch) {
      bChanged = true;
      const char* pszUser = Json_Member_Text(pEntry, "user");
      const char* pszSession = Json_Member_Text(pEntry, "session");
      if (!bFound && i64Expires > i64Now && pszUser != nullptr && pszUser[0] != '\0' &&
          pszSession != nullptr) {
        bFound = true;
        *pstr_user = pszUser;
        *pstr_session_hash = pszSession;
      }
      continue;
    }
    if (pszState == nullptr || i64Expires <= i64Now) {
      bChanged = true;
      continue;
    }
    json_object_array_add(jsonKept.get(), json_object_get(pEntry));
  }
  if (bChanged) {
    int iRet = Write_States(jsonKept.get());
    // A state that could not be forgotten must not be usable.
    if (iRet != 0) return iRet;
  }
  return bFound ? 0 : kNoSession;
}

void Cgi_Login_Return(P_APP_CGI_AGENT& agent) {
  printf("Content-Type: text/html\n\n");
  const char* pszCode = agent.Get_Param("code");
  if (pszCode == nullptr || pszCode[0] == '\0') {
    printf("%s", kPageClose);
    return;
  }
  int iRet = Cgi_Login(agent, pszCode);
  if (iRet == 0) {
    printf("%s", kPageSuccess);
  } else {
    LOG("Login failed %d\n", iRet);
    printf(kPageFailure, "\"\"");
  }
}

/*
 * Resolves an account name through the password database to a home folder or to user and group
 * ids. The lookup fills a record whose strings live in a buffer the caller owns. Results leave
 * through out parameters, and failures come back as a negative errno.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform_detail {

namespace {

// getpwnam_r into a buffer of the size the system suggests; false when the user is unknown.
bool Lookup_User(const std::string& str_user, struct passwd* pPwd, std::vector<char>* pvBuf) {
  long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  pvBuf->assign(lSize > 0 ? static_cast<size_t>(lSize) : 16384, '\0');
  struct passwd* pResult = nullptr;
  // ERANGE means the record did not fit, so the buffer doubles, say from 1024 to 2048 bytes, and
  // the call is repeated.
  while (getpwnam_r(str_user.c_str(), pPwd, pvBuf->data(), pvBuf->size(), &pResult) == ERANGE) {
    pvBuf->resize(pvBuf->size() * 2);
  }
  return pResult != nullptr;
}

}  // namespace

int Home_Of_User(const std::string& str_user, std::string* pstr_home) {
  // An empty name or one with "/" could name a folder outside the homes folder.
  if (str_user.empty() || str_user.find('/') != std::string::npos || str_user == "." ||
      str_user == "..") {
    return -EINVAL;
  }
  struct passwd pwd;
  // Must outlive the use of pwd, since pw_dir points into it.
  std::vector<char> vBuf;
  if (!Lookup_User(str_user, &pwd, &vBuf)) return -ENOENT;
  // The account must exist even when its home is built from the configured folder, as the lookup
  // has already run.
  if (TARNWELL_HOMES_DIR[0] != '\0') {
    *pstr_home = std::string(TARNWELL_HOMES_DIR) + "/" + str_user;
  } else {
    *pstr_home = pwd.pw_dir;
  }
  return 0;
}

int Copy_Out(const std::string& str_text, int iSize, char* pszBuf) {
  if (pszBuf == nullptr || iSize <= 0) return -EINVAL;
  // The terminator needs a byte too: five characters fit an iSize of 6 but not of 5.
  if (str_text.size() >= static_cast<size_t>(iSize)) return -ENAMETOOLONG;
  memcpy(pszBuf, str_text.c_str(), str_text.size() + 1);
  return static_cast<int>(str_text.size());
}

}  // namespace platform_detail

int Get_User_Home_Real_Path(int /*iMode*/, const char* pszUser, int iSize, char* pszBuf) {
  if (pszUser == nullptr || pszBuf == nullptr || iSize <= 0) return -EINVAL;
  std::string str_home;
  int iRet = platform_detail::Home_Of_User(pszUser, &str_home);
  if (iRet < 0) return iRet;
  iRet = platform_detail::Copy_Out(str_home, iSize, pszBuf);
  // Folds the copied length into 0.
  return iRet < 0 ? iRet : 0;
}

int Plinth_Get_User_Ids(const char* pszUser, uid_t* pUid, gid_t* pGid) {
  if (pszUser == nullptr || pUid == nullptr || pGid == nullptr) return -EINVAL;
  struct passwd pwd;
  std::vector<char> vBuf;
  if (!platform_detail::Lookup_User(pszUser, &pwd, &vBuf)) return -ENOENT;
  *pUid = pwd.pw_uid;
  *pGid = pwd.pw_gid;
  return 0;
}

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform.h"

int Get_User_Home_Real_Path(int /*iMode*/, const char* pszUser, int iSize, char* pszBuf) {
  if (pszUser == nullptr || pszBuf == nullptr || iSize <= 0) return -EINVAL;
  std::string str_home;
  long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> vBuf(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
  struct passwd pwd;
  struct passwd* pResult = nullptr;
  getpwnam_r(pszUser, &pwd, vBuf.data(), vBuf.size(), &pResult);
  if (pResult == nullptr) return -ENOENT;
  if (TARNWELL_HOMES_DIR[0] != '\0') {
    str_home = std::string(TARNWELL_HOMES_DIR) + "/" + pszUser;
  } else {
    str_home = pwd.pw_dir;
  }
  if (str_home.size() >= static_cast<size_t>(iSize)) return -ENAMETOOLONG;
  memcpy(pszBuf, str_home.c_str(), str_home.size() + 1);
  return 0;
}

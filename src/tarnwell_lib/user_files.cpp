// The user's home and settings folder, whose files are read and written as the user; the named
// locks of the app's files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "identity.h"
#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/file_replace.h"
#include "tools/log.h"

namespace {

std::atomic<int> g_iLockTimeoutMs{15000};

}  // namespace

void Set_Named_Lock_Timeout(int iMs) { g_iLockTimeoutMs = iMs; }

NamedLock::NamedLock(const std::string& str_name) {
  iCode = Get_File_Lock(str_name.c_str(), g_iLockTimeoutMs.load(), &iFd);
}

NamedLock::~NamedLock() {
  if (iCode == 0) Release_File_Lock(iFd);
}

namespace tarnwell_lib_detail {

std::string Folder_Path(const std::string& str_home, const char* pszName) {
  return str_home + "/" + kFolderSlash + pszName;
}

int Open_Setting_Folder(const std::string& str_home, ScopedFd* pFd) {
  ScopedFd fdHome(open(str_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdHome) return -errno;
  pFd->reset(openat(fdHome.get(), Setting_Folder_Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return *pFd ? 0 : -errno;
}

int Read_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                   size_t iMax, std::string* pstr_text) {
  EffectiveIdentity as(pszUser);
  if (as.Code() != 0) return as.Code();
  ScopedFd fdFolder;
  int iRet = Open_Setting_Folder(str_home, &fdFolder);
  if (iRet != 0) return iRet;
  char* pszText = nullptr;
  iRet = Cache_Regular_File_At(fdFolder.get(), pszName, iMax, &pszText);
  CText upText(pszText);
  if (iRet != 0) return iRet;
  *pstr_text = pszText;
  return 0;
}

int Write_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                    const std::string& str_text) {
  EffectiveIdentity as(pszUser);
  if (as.Code() != 0) return as.Code();
  ScopedFd fdFolder;
  int iRet = Open_Setting_Folder(str_home, &fdFolder);
  if (iRet != 0) return iRet;
  ReplaceOptions options;
  options.iDirFd = fdFolder.get();
  // Writers of this file hold its named lock: a file under this name is a leftover.
  options.str_temp = std::string(pszName) + ".tmp" + std::to_string(getpid());
  options.bSync = true;
  return Replace_File(pszName, str_text, options);
}

}  // namespace tarnwell_lib_detail

int Get_Home_By_User(const char* pszUser, char** ppszHome) {
  if (ppszHome == nullptr) {
    LOG("Null Point.\n");
    return -22;
  }
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) return iRet;
  char* pszCopy = strdup(str_home.c_str());
  if (pszCopy == nullptr) return -ENOMEM;
  *ppszHome = pszCopy;
  return 0;
}

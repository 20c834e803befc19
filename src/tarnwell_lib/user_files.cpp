// The user's settings folder (UserFolder), whose files are read and written as the user; the
// named locks of the app's files (NamedLock); the library's form of the home lookup.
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

// Milliseconds a NamedLock may wait. Atomic, so that it can be set while other threads take locks;
// a new value counts for locks taken after it.
std::atomic<int> g_iLockTimeoutMs{15000};

}  // namespace

void Set_Named_Lock_Timeout(int iMs) { g_iLockTimeoutMs = iMs; }

// A failure is not thrown but kept in iCode, so the holder must look at the code before relying on
// the lock.
NamedLock::NamedLock(const std::string& str_name) {
  iCode = Get_File_Lock(str_name.c_str(), g_iLockTimeoutMs.load(), &iFd);
}

// Without a lock obtained, iFd is not ours to release.
NamedLock::~NamedLock() {
  if (iCode == 0) Release_File_Lock(iFd);
}

UserFolder::UserFolder(const std::string& str_home) {
  // The home is the platform's; only the settings folder in it is the user's to replace.
  ScopedFd fdHome(open(str_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdHome) {
    // Looked up in the home just opened; O_NOFOLLOW makes a link in the folder's place an error
    // instead of a way elsewhere.
    fdFolder.reset(openat(fdHome.get(), Setting_Folder_Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // errno is from whichever of the two opens failed, as fdFolder stays empty in both cases.
  if (!fdFolder) iCode = -errno;
}

int UserFolder::Read(const char* pszName, size_t iMax, std::string* pstr_text) const {
  char* pszText = nullptr;
  int iRet = Cache_Regular_File_At(fdFolder.get(), pszName, iMax, &pszText);
  CText upText(pszText);
  // Copied as a C string, so up to the first NUL; after a failure the caller's string is
  // unchanged.
  if (iRet == 0) *pstr_text = pszText;
  return iRet;
}

int UserFolder::Replace(const char* pszName, const std::string& str_text, ReplaceOptions options,
                        ReplaceStep* pStep) const {
  // Set over whatever the caller passed, so the name is resolved in the folder held here.
  options.iDirFd = fdFolder.get();
  return Replace_File(pszName, str_text, options, pStep);
}

int UserFolder::Lock(const char* pszName, int iOperation, ScopedFd* pLock) const {
  int iFd = -1;
  // "a.json" is locked through "a.json.lock": Replace renames a new file over the name, and a lock
  // on the old file would not hold off those who open the new one.
  std::string str_lock = std::string(pszName) + ".lock";
  int iRet = Get_File_Lock_At(fdFolder.get(), str_lock.c_str(), iOperation, kUserLockWaitMs, &iFd);
  if (iRet == 0) pLock->reset(iFd);
  return iRet;
}

int UserFolder::Stat(const char* pszName, struct stat* pStat) const {
  // A link is described itself, not its target.
  return fstatat(fdFolder.get(), pszName, pStat, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int UserFolder::Remove(const char* pszName) const {
  return unlinkat(fdFolder.get(), pszName, 0) == 0 ? 0 : -errno;
}

namespace tarnwell_lib_detail {

std::string Folder_Path(const std::string& str_home, const char* pszName) {
  return str_home + "/" + kFolderSlash + pszName;
}

int Read_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                   size_t iMax, std::string* pstr_text) {
  // Declared before the folder, so the folder is opened, read and closed while the identity still
  // holds.
  EffectiveIdentity as(pszUser);
  if (as.Code() != 0) return as.Code();
  UserFolder folder(str_home);
  return folder.Code() != 0 ? folder.Code() : folder.Read(pszName, iMax, pstr_text);
}

int Write_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                    const std::string& str_text) {
  EffectiveIdentity as(pszUser);
  if (as.Code() != 0) return as.Code();
  UserFolder folder(str_home);
  if (folder.Code() != 0) return folder.Code();
  ReplaceOptions options;
  // Writers of this file hold its named lock: a file under this name is a leftover.
  options.str_temp = std::string(pszName) + ".tmp" + std::to_string(getpid());
  options.bSync = true;
  return folder.Replace(pszName, str_text, options);
}

}  // namespace tarnwell_lib_detail

// The caller owns the copy and frees it with free(); *ppszHome is written only on success.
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

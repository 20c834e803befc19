// Sign-in and sign-out: the settings folder made and the credentials obtained, checked, or
// removed with the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "execute.h"
#include "identity.h"
#include "oauth.h"
#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/helpers.h"
#include "tools/log.h"

using namespace tarnwell_lib_detail;

namespace {

// Nesting below which a settings folder's removal gives up (the daemon's layout is flat).
constexpr int kMaxRemoveDepth = 64;

// Removes the entry pszName of the folder iDirFd with everything below it, never following a
// symbolic link. 0 (also when it does not exist) or -errno.
int Remove_Tree_At(int iDirFd, const char* pszName, int iDepth) {
  struct stat st;
  if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISDIR(st.st_mode)) return unlinkat(iDirFd, pszName, 0) == 0 ? 0 : -errno;
  if (iDepth >= kMaxRemoveDepth) return -ELOOP;
  ScopedFd fdDir(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fdDir) return -errno;
  DIR* pDir = fdopendir(fdDir.get());
  if (pDir == nullptr) return -errno;
  // The stream owns the descriptor from here on.
  fdDir.release();
  std::unique_ptr<DIR, int (*)(DIR*)> upDir(pDir, closedir);
  std::vector<std::string> vNames;
  errno = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
      vNames.emplace_back(pEntry->d_name);
    }
  }
  for (const std::string& str_name : vNames) {
    int iRet = Remove_Tree_At(dirfd(pDir), str_name.c_str(), iDepth + 1);
    if (iRet != 0) return iRet;
  }
  upDir.reset();
  return unlinkat(iDirFd, pszName, AT_REMOVEDIR) == 0 ? 0 : -errno;
}

}  // namespace

int Login(const char* pszUser, const char* pszCode) {
  if (pszUser == nullptr || pszCode == nullptr) return -22;
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) {
    LOG("Get User Home Path Error\n");
    return iRet;
  }
  // 0700: the folder holds the credentials, the database and the log.
  std::string str_folder = str_home + "/" + kFolderSlash;
  int iStatus = Execute_By(true, pszUser, kMkdirProgram, "mkdir", "-p", "-m", "0700", str_folder.c_str());
  try {
    GoogleOAuth auth(pszUser, Oauth_File_Path(Setting_Folder_Path(str_home)));
    auth.Login(pszCode);
  } catch (const std::exception&) {
    return -1;
  }
  Add_Login_User(pszUser);
  // A wait status is no result code: 256 (mkdir's exit 1) would end a program with status 0.
  return iStatus == 0 ? 0 : -1;
}

int Check_Login(const char* pszUser, bool* pbLogin) {
  if (pbLogin == nullptr) return 0;
  *pbLogin = false;
  if (pszUser == nullptr) return 0;
  try {
    GoogleOAuth auth(pszUser, Oauth_File_Path(Setting_Folder_Path(Get_Home_Path(pszUser))));
    auth.Get_AccessToken();
    *pbLogin = true;
  } catch (const std::exception& e) {
    // Also what a caller going through every user (startall) tells of one it passes over.
    LOG("Sign-in of %s not confirmed: %s\n", pszUser, e.what());
    return 0;
  }
  Add_Login_User(pszUser);
  return 0;
}

int Logout(const char* pszUser) {
  if (pszUser == nullptr) {
    LOG("pszUser is NULL\n");
    return -22;
  }
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) {
    LOG("Get_Home_By_User error\n");
    return iRet;
  }
  Remove_User(pszUser);
  iRet = Stop_Daemon(pszUser, 5000);
  if (iRet != 0) {
    // A daemon that keeps running keeps syncing with the credentials it holds; with its folder
    // gone nothing could stop it any more.
    LOG("Stop daemon failed %d, settings folder kept\n", iRet);
    return iRet;
  }
  Remove_Login_User(pszUser);
  {
    EffectiveIdentity as(pszUser);
    if (as.Code() != 0) return as.Code();
    ScopedFd fdHome(open(str_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdHome) return errno == ENOENT ? 0 : -errno;
    iRet = Remove_Tree_At(fdHome.get(), Setting_Folder_Name, 0);
  }
  if (iRet != 0) return iRet;
  LOG("Remote Conf folder\n");
  return 0;
}

int Logout_All_Users() {
  JsonPtr upList(Json_From_File(kLoginListFile));
  if (!upList) return 0;
  for (const std::string& str_name : Strings_Of(upList.get())) {
    int iRet = Logout(str_name.c_str());
    if (iRet != 0) LOG("Logout %s error %d\n", str_name.c_str(), iRet);
  }
  unlink(kLoginListFile);
  return 0;
}

#include "tarnwell_lib.h"

#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "app_names.h"
#include "execute.h"
#include "identity.h"
#include "oauth.h"
#include "platform.h"
#include "tools.h"
#include "tools/file_replace.h"
#include "tools/scoped_fd.h"
#include "user_setting.h"

namespace {

std::atomic<int> g_iLockTimeoutMs{15000};
std::atomic<int> g_iStatusTimeoutMs{5000};

constexpr char kAppTag[] = "app#tarnwellGoogledrive";
// The settings folder with its trailing "/", as the paths below are formatted with it.
const std::string kFolderSlash = std::string(Setting_Folder_Name) + "/";

// Largest pid file, settings file and status reply taken in; anything larger is not ours.
constexpr size_t kMaxPidFile = 4096;
constexpr size_t kMaxSettingFile = 1 << 20;
constexpr size_t kMaxStatusReply = 64 << 20;
// Nesting below which a settings folder's removal gives up (the daemon's layout is flat).
constexpr int kMaxRemoveDepth = 64;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

struct JsonFree {
  void operator()(json_object* p) const { Json_Free(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonFree>;

// A named lock of the platform, held while alive.
class NamedLock {
 public:
  explicit NamedLock(const std::string& str_name) {
    iCode = Get_File_Lock(str_name.c_str(), g_iLockTimeoutMs.load(), &iFd);
  }
  ~NamedLock() {
    if (iCode == 0) Release_File_Lock(iFd);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  int Code() const { return iCode; }

 private:
  int iFd = -1;
  int iCode = 0;
};

std::string Home_Of(const char* pszUser, int* piCode) {
  char* pszHome = nullptr;
  *piCode = Get_Home_By_User(pszUser, &pszHome);
  CText upHome(pszHome);
  return *piCode == 0 ? std::string(pszHome) : std::string();
}

std::string Folder_Path(const std::string& str_home, const char* pszName) {
  return str_home + "/" + kFolderSlash + pszName;
}

// The settings folder inside the home, opened without following a symbolic link in its place.
// Call as the user. -errno on failure.
int Open_Setting_Folder(const std::string& str_home, ScopedFd* pFd) {
  ScopedFd fdHome(open(str_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdHome) return -errno;
  pFd->reset(openat(fdHome.get(), Setting_Folder_Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return *pFd ? 0 : -errno;
}

// Reads a regular file of the user's settings folder, as the user, refusing a symbolic link, a
// FIFO or a device in its place. 0, or a negative code.
int Read_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                   size_t iMax, std::string* pstr_text) {
  EffectiveIdentity as(pszUser);
  if (as.Code() != 0) return as.Code();
  ScopedFd fdFolder;
  int iRet = Open_Setting_Folder(str_home, &fdFolder);
  if (iRet != 0) return iRet;
  ScopedFd fdFile(openat(fdFolder.get(), pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fdFile) return -errno;
  struct stat st;
  if (fstat(fdFile.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  pstr_text->clear();
  char szBuf[4096];
  while (true) {
    ssize_t iRead = read(fdFile.get(), szBuf, sizeof(szBuf));
    if (iRead < 0 && errno == EINTR) continue;
    if (iRead < 0) return -errno;
    if (iRead == 0) break;
    pstr_text->append(szBuf, static_cast<size_t>(iRead));
    if (pstr_text->size() > iMax) return -EFBIG;
  }
  return 0;
}

// Replaces a file of the user's settings folder, as the user: a temporary file beside it is
// written, flushed and renamed over it, so a reader sees the old or the new file whole. The new
// file belongs to the user. 0 or -errno.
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

std::vector<std::string> Strings_Of(json_object* pList) {
  std::vector<std::string> vNames;
  for (int i = 0, n = Json_List_Size(pList); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    if (pszName != nullptr) vNames.emplace_back(pszName);
  }
  return vNames;
}

// Writes an array of names to "loginlist.json" through "loginlist.json.tmp". 0 or -errno.
int Write_Login_List(json_object* pList) {
  ReplaceOptions options;
  options.str_temp = std::string(kLoginListFile) + ".tmp";
  options.mode = 0644;
  return Replace_File(kLoginListFile, json_object_to_json_string_ext(pList, JSON_C_TO_STRING_PLAIN), options);
}

// The start-stop-daemon test of the user's daemon, as the user: its raw status (0 runs; 256, exit
// status 1, does not run; anything else: the test failed and tells nothing).
int Run_Daemon_Test(const char* pszUser, const std::string& str_pid_path) {
  return Execute_By(true, pszUser, kStartStopDaemon, "start-stop-daemon", "-qtK", "-u", pszUser, "-x",
                    kDaemonProgram, "-p", str_pid_path.c_str());
}

constexpr int kStatusNotRunning = 1 << 8;

// Copy of the names in "userlist.json", read under its lock (released on return).
int Read_User_List(std::vector<std::string>* pvUsers) {
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) return kLockTimeout;
  JsonPtr upList(Json_From_File(kUserListFile));
  json_object* pUsers = Json_Dict_Find_List(upList.get(), "user");
  if (pUsers == nullptr) return -17;
  *pvUsers = Strings_Of(pUsers);
  return 0;
}

}  // namespace

void Set_Named_Lock_Timeout(int iMs) { g_iLockTimeoutMs = iMs; }
void Set_Status_Timeout(int iMs) { g_iStatusTimeoutMs = iMs; }

// ---- Running as a NAS user; daemon start, stop, test -----------------------------------------

int Get_Home_By_User(const char* pszUser, char** ppszHome) {
  if (pszUser == nullptr || ppszHome == nullptr) {
    LOG("Null Point.\n");
    return -22;
  }
  char szHome[4096];
  memset(szHome, 0, sizeof(szHome));
  int iRet = Get_User_Home_Real_Path(0, pszUser, sizeof(szHome), szHome);
  if (iRet < 0) return iRet;
  char* pszCopy = strdup(szHome);
  if (pszCopy == nullptr) return -ENOMEM;
  *ppszHome = pszCopy;
  return 0;
}

bool Is_Daemon_Enabled(const char* pszUser, int* piPid) {
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
  if (iRet != 0) {
    LOG("Get home error\n");
    return false;
  }
  std::string str_pid;
  iRet = Read_User_File(pszUser, str_home, Pid_File_Name, kMaxPidFile, &str_pid);
  if (iRet != 0) {
    LOG("Get cache file error %s\n", strerror(-iRet));
    return false;
  }
  if (Run_Daemon_Test(pszUser, Folder_Path(str_home, Pid_File_Name)) != 0) {
    LOG("test daemon not exist.\n");
    return false;
  }
  int iPid = atoi(str_pid.c_str());
  LOG("Get pid %d\n", iPid);
  if (piPid != nullptr) *piPid = iPid;
  return true;
}

int Stop_Daemon(const char* pszUser, int iTimeout) {
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
  if (iRet != 0) return iRet;
  std::string str_pid_path = Path_Join(str_home, kFolderSlash + Pid_File_Name);
  while (true) {
    Execute_By(true, pszUser, kStartStopDaemon, "start-stop-daemon", "-qK", "-u", pszUser, "-x",
               kDaemonProgram, "-p", str_pid_path.c_str());
    // Only "no such process" means stopped: a test that could not run (identity, fork) or
    // failed otherwise tells nothing about the daemon.
    if (Run_Daemon_Test(pszUser, str_pid_path) == kStatusNotRunning) return 0;
    LOG("Stop daemon error.\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    iTimeout -= 100;
    if (iTimeout <= 0) return -1;
  }
}

int Start_Daemon(const char* pszUser) {
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
  if (iRet != 0) return iRet;
  std::string str_pid_path = Path_Join(str_home, kFolderSlash + Pid_File_Name);
  if (Is_Daemon_Enabled(pszUser, nullptr)) {
    LOG("Daemon is running.\n");
    return 0;
  }
  char szLog[4096];
  snprintf(szLog, sizeof(szLog), "%s/%s%s", str_home.c_str(), kFolderSlash.c_str(), Log_File_Name);
  iRet = Execute_By(false, pszUser, kStartStopDaemon, "start-stop-daemon", "-mqbS", "-x", kDaemonProgram,
                    "-p", str_pid_path.c_str(), "--", szLog);
  if (iRet != 0) {
    LOG("Start daemon error.\n");
    return -1;
  }
  return 0;
}

// ---- App-wide lists and share registration ---------------------------------------------------

int Check_User(const char* pszUser, bool* pbEnable) {
  if (pbEnable != nullptr) *pbEnable = false;
  if (pszUser == nullptr || pbEnable == nullptr) return -1;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) {
    LOG("Get userlist lock error %s %s\n", kUserListFile, strerror(-lock.Code()));
    return lock.Code();
  }
  JsonPtr upList(Json_From_File(kUserListFile));
  if (!upList) return kUnreadableList;
  for (const std::string& str_name : Strings_Of(Json_Dict_Find_List(upList.get(), "user"))) {
    if (str_name == pszUser) {
      *pbEnable = true;
      break;
    }
  }
  return 0;
}

int Check_Enable_Name(const char* pszUser) {
  if (pszUser == nullptr) return -EINVAL;
  uid_t uid = 0;
  gid_t gid = 0;
  char* pszHome = nullptr;
  if (Plinth_Get_User_Ids(pszUser, &uid, &gid) != 0 || Get_Home_By_User(pszUser, &pszHome) != 0) {
    LOG("\"%s\" is not a NAS user\n", pszUser);
    return -EINVAL;
  }
  free(pszHome);
  if (uid == 0) {
    LOG("\"%s\" is root: never enabled\n", pszUser);
    return -EACCES;
  }
  return 0;
}

int Add_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  int iCheck = Check_Enable_Name(pszUser);
  if (iCheck != 0) return iCheck;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upList(Json_From_File(kUserListFile));
  if (!upList) return kUnreadableList;
  json_object* pUsers = Json_Dict_Find_List(upList.get(), "user");
  if (pUsers == nullptr) {
    if (Json_Dict_Add_List(upList.get(), "user", Json_List_Init()) != 0) return kUnreadableList;
    pUsers = Json_Dict_Find_List(upList.get(), "user");
  }
  bool bListed = false;
  for (const std::string& str_name : Strings_Of(pUsers)) bListed = bListed || str_name == pszUser;
  if (!bListed) Json_List_Add_Str(pUsers, pszUser);
  return Json_To_File(kUserListFile, upList.get());
}

int Remove_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) return kLockTimeout;
  JsonPtr upOld(Json_From_File(kUserListFile));
  if (!upOld) return -1;
  JsonPtr upNew(Json_Dict_Init());
  json_object* pUsers = Json_List_Init();
  for (const std::string& str_name : Strings_Of(Json_Dict_Find_List(upOld.get(), "user"))) {
    if (str_name != pszUser) Json_List_Add_Str(pUsers, str_name.c_str());
  }
  Json_Dict_Add_List(upNew.get(), "user", pUsers);
  // A failed write leaves the user enabled: the caller must hear of it.
  return Json_To_File(kUserListFile, upNew.get());
}

int Add_Login_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kLoginListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upList(json_object_from_file(kLoginListFile));
  if (!upList || !json_object_is_type(upList.get(), json_type_array)) upList.reset(Json_List_Init());
  for (const std::string& str_name : Strings_Of(upList.get())) {
    if (str_name == pszUser) return 0;
  }
  Json_List_Add_Str(upList.get(), pszUser);
  return Write_Login_List(upList.get());
}

int Remove_Login_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kLoginListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upOld(json_object_from_file(kLoginListFile));
  if (!upOld || !json_object_is_type(upOld.get(), json_type_array)) return 0;
  JsonPtr upNew(Json_List_Init());
  bool bDropped = false;
  for (int i = 0, n = Json_List_Size(upOld.get()); i < n; ++i) {
    json_object* pEntry = Json_List_Child(upOld.get(), i);
    const char* pszName = Json_Get_String(pEntry);
    if (pszName != nullptr && strcmp(pszName, pszUser) == 0) {
      bDropped = true;
    } else {
      json_object_array_add(upNew.get(), json_object_get(pEntry));
    }
  }
  return bDropped ? Write_Login_List(upNew.get()) : 0;
}

int RegisterShareFolder(const char* pszUser, const char* pszPath) {
  if (pszUser == nullptr) {
    LOG("EINVAL\n");
    return -22;
  }
  NamedLock lock(kRegShareFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock %d\n", lock.Code());
    LOG("Get_File_Lock getuid %d\n", static_cast<int>(geteuid()));
    return kLockTimeout;
  }
  JsonPtr upShares(Json_From_File(kRegShareFile));
  if (!upShares || !json_object_is_type(upShares.get(), json_type_object)) upShares.reset(Json_Dict_Init());
  if (pszPath != nullptr) {
    char szShare[4096];
    memset(szShare, 0, sizeof(szShare));
    int iRet = Get_Share_Name_From_Path(0, pszPath, sizeof(szShare), szShare);
    if (iRet < 0) {
      LOG("Get_Share_Name_From_Path error %s\n", pszPath);
      return iRet;
    }
    LOG("Get_Share_Name_From_Path  %s\n", szShare);
    json_object* pOld = nullptr;
    if (json_object_object_get_ex(upShares.get(), pszUser, &pOld) && Json_Get_String(pOld) != nullptr &&
        strcmp(Json_Get_String(pOld), szShare) == 0) {
      return 0;
    }
    Json_Dict_Add_Str(upShares.get(), pszUser, szShare);
  } else {
    json_object_object_del(upShares.get(), pszUser);
  }

  std::vector<std::string> vShares{"Home"};
  json_object_object_foreach(upShares.get(), pszKey, pValue) {
    (void)pszKey;
    if (Json_Get_String(pValue) != nullptr) vShares.emplace_back(Json_Get_String(pValue));
  }
  std::vector<const char*> vNames;
  for (const std::string& str_share : vShares) vNames.push_back(str_share.c_str());
  int iRet = Set_Share_Register(kAppTag, static_cast<int>(vNames.size()), vNames.data());
  if (iRet != 0) {
    LOG("Set_Share_Register\n");
    return iRet;
  }

  char* pszReal = nullptr;
  char* pszTemp = nullptr;
  iRet = Prepare_Update_Paths(kRegShareFile, &pszReal, &pszTemp);
  CText upReal(pszReal);
  CText upTemp(pszTemp);
  if (iRet != 0) {
    LOG("Prepare_Update_Paths\n");
    return iRet;
  }
  ReplaceOptions options;
  options.str_temp = pszTemp;
  ReplaceStep eStep = ReplaceStep::kNone;
  iRet = Replace_File(kRegShareFile, json_object_to_json_string_ext(upShares.get(), JSON_C_TO_STRING_PLAIN),
                      options, &eStep);
  if (iRet != 0 && eStep != ReplaceStep::kRename) {
    LOG("json_object_to_file\n");
    return -1;
  }
  if (iRet != 0) LOG("rename\n");
  return iRet;
}

// ---- Sign-in, sign-out, settings, status -----------------------------------------------------

int Login(const char* pszUser, const char* pszCode) {
  if (pszUser == nullptr || pszCode == nullptr) return -22;
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
  if (iRet != 0) {
    LOG("Get User Home Path Error\n");
    return iRet;
  }
  // 0700: the folder holds the credentials, the database and the log.
  std::string str_folder = str_home + "/" + kFolderSlash;
  int iStatus = Execute_By(true, pszUser, kMkdirProgram, "mkdir", "-p", "-m", "0700", str_folder.c_str());
  try {
    GoogleOAuth auth(pszUser, Folder_Path(str_home, Oauth_File_Name));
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
    GoogleOAuth auth(pszUser, Path_Join(Get_Home_Path(pszUser), kFolderSlash + Oauth_File_Name));
    auth.Get_AccessToken();
    *pbLogin = true;
  } catch (const std::exception&) {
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
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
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

int SaveConf(Sync_Setting* pSetting, const char* pszUser, const char* pszHome) {
  if (pszUser == nullptr || pszHome == nullptr) return -22;
  Sync_Setting settingDefault;
  if (pSetting == nullptr) {
    settingDefault.SetDefault(pszUser);
    pSetting = &settingDefault;
  }
  char szLockName[255];
  snprintf(szLockName, sizeof(szLockName), "%s-%s%s", pszUser, kFolderSlash.c_str(), Setting_File_Name);
  NamedLock lock(szLockName);
  if (lock.Code() != 0) {
    LOG("Get lock timeout\n");
    return kLockTimeout;
  }
  json_object* pJson = nullptr;
  int iRet = pSetting->GetJson(&pJson);
  JsonPtr upJson(pJson);
  if (iRet != 0 || !upJson) {
    LOG("Get Json error\n");
    return iRet != 0 ? iRet : -22;
  }
  const char* pszText = json_object_to_json_string_ext(upJson.get(), JSON_C_TO_STRING_PRETTY);
  if (pszText == nullptr) return -ENOMEM;
  iRet = Write_User_File(pszUser, pszHome, Setting_File_Name, std::string(pszText) + "\n");
  if (iRet != 0) LOG("Save Json error %s\n", strerror(-iRet));
  return iRet;
}

int Load_Setting(const char* pszUser, const char* pszHome, Sync_Setting* pSetting) {
  if (pszUser == nullptr || pszHome == nullptr || pSetting == nullptr) return -22;
  std::string str_text;
  if (Read_User_File(pszUser, pszHome, Setting_File_Name, kMaxSettingFile, &str_text) != 0) return -2;
  JsonPtr upConf(json_tokener_parse(str_text.c_str()));
  if (!upConf) return -2;
  return pSetting->SetJson(upConf.get());
}

int GetStatus(const char* pszUser, const char* pszAct, char** ppszStatus) {
  if (pszUser == nullptr || pszAct == nullptr || ppszStatus == nullptr) return -22;
  *ppszStatus = nullptr;
  int iRet = 0;
  std::string str_home = Home_Of(pszUser, &iRet);
  if (iRet != 0) {
    LOG("Get Home Path error \n");
    return 0;
  }
  ScopedFd fdSock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fdSock) {
    LOG("create socket error :%s\n", strerror(errno));
    return 0;
  }
  {
    // The socket is reached as the user and through a descriptor of the socket file itself, so a
    // symbolic link in its place cannot lead root's request to another service.
    EffectiveIdentity as(pszUser);
    if (as.Code() != 0) return as.Code();
    ScopedFd fdFolder;
    iRet = Open_Setting_Folder(str_home, &fdFolder);
    ScopedFd fdPath;
    if (iRet == 0) {
      fdPath.reset(openat(fdFolder.get(), Local_Socket_Name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fdPath) iRet = -errno;
    }
    struct stat st;
    if (iRet == 0 && fstat(fdPath.get(), &st) != 0) iRet = -errno;
    if (iRet == 0 && !S_ISSOCK(st.st_mode)) iRet = -ECONNREFUSED;
    if (iRet == 0) {
      struct sockaddr_un addr;
      memset(&addr, 0, sizeof(addr));
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d", fdPath.get());
      socklen_t iLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(addr.sun_path) + 1);
      if (connect(fdSock.get(), reinterpret_cast<struct sockaddr*>(&addr), iLen) != 0) iRet = -errno;
    }
    if (iRet != 0) {
      LOG("connect error :%s\n", strerror(-iRet));
      return iRet;
    }
  }

  // One write of the word and its NUL; MSG_NOSIGNAL: a daemon that hangs up must not kill us.
  size_t iLen = strlen(pszAct) + 1;
  errno = 0;
  ssize_t iSent = send(fdSock.get(), pszAct, iLen, MSG_NOSIGNAL);
  if (iSent < 0 || static_cast<size_t>(iSent) != iLen) {
    LOG("exit_getstatus failed :%s\n", strerror(errno));
    return errno != 0 ? -errno : -22;
  }

  // The whole reply within the time-out: a daemon that stalls, or trickles, is no answer.
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_iStatusTimeoutMs.load());
  std::string str_reply;
  char szBuf[4096];
  while (str_reply.find('\0') == std::string::npos) {
    auto iLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now()).count();
    struct pollfd pfd = {fdSock.get(), POLLIN, 0};
    int iReady = iLeft > 0 ? poll(&pfd, 1, static_cast<int>(iLeft)) : 0;
    if (iReady < 0 && errno == EINTR) continue;
    if (iReady == 0) {
      LOG("status reply timed out\n");
      return -ETIMEDOUT;
    }
    ssize_t iRead = iReady < 0 ? -1 : read(fdSock.get(), szBuf, sizeof(szBuf));
    if (iRead < 0 && errno == EINTR) continue;
    if (iRead <= 0) break;
    str_reply.append(szBuf, static_cast<size_t>(iRead));
    if (str_reply.size() > kMaxStatusReply) return -EFBIG;
  }
  // A daemon that hung up without a byte gave no reply; anything else, JSON or not (its "Not such
  // action."), is its reply, for the caller to judge.
  if (str_reply.empty()) return -ENODATA;
  str_reply = str_reply.c_str();
  LOG("status:%s\n", str_reply.c_str());
  *ppszStatus = strdup(str_reply.c_str());
  return *ppszStatus != nullptr ? 0 : -ENOMEM;
}

// ---- Control command -------------------------------------------------------------------------

int Start_All() {
  std::vector<std::string> vUsers;
  // The sign-in checks below may wait on Google for long: the list's lock is not held meanwhile.
  int iRet = Read_User_List(&vUsers);
  if (iRet != 0) return iRet;
  for (const std::string& str_user : vUsers) {
    // A name put on the list by hand, or before names were checked, starts nothing.
    if (Check_Enable_Name(str_user.c_str()) != 0) {
      LOG("startall skips \"%s\"\n", str_user.c_str());
      continue;
    }
    bool bLogin = false;
    Check_Login(str_user.c_str(), &bLogin);
    if (!bLogin) continue;
    char* pszHome = nullptr;
    iRet = Get_Home_By_User(str_user.c_str(), &pszHome);
    CText upHome(pszHome);
    if (iRet != 0) continue;
    if (!Is_Daemon_Enabled(str_user.c_str(), nullptr)) Start_Daemon(str_user.c_str());
  }
  return 0;
}

int Stop_All() {
  std::vector<std::string> vUsers;
  int iRet = Read_User_List(&vUsers);
  if (iRet != 0) return iRet;
  for (const std::string& str_user : vUsers) {
    int iPid = 0;
    if (!Is_Daemon_Enabled(str_user.c_str(), &iPid) || iPid <= 0) continue;
    // Sent by a child that is the user: the kernel then refuses any process that is not the
    // user's, even if the pid was reused since the test.
    Run_As_User(true, str_user.c_str(), [iPid]() { return kill(iPid, SIGTERM) == 0 ? 0 : 1; });
  }
  return 0;
}

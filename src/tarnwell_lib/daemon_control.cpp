// A user's daemon started, stopped and tested through start-stop-daemon, one user at a time or
// every user of the user list (the control command's startall and stopall).
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "execute.h"
#include "identity.h"
#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/helpers.h"
#include "tools/log.h"

using namespace tarnwell_lib_detail;

namespace {

// Largest pid file taken in; anything larger is not ours.
constexpr size_t kMaxPidFile = 4096;

// The start-stop-daemon test of the user's daemon, as the user: its raw status (0 runs; 256, exit
// status 1, does not run; anything else: the test failed and tells nothing).
int Run_Daemon_Test(const char* pszUser, const std::string& str_pid_path) {
  return Execute_By(true, pszUser, kStartStopDaemon, "start-stop-daemon", "-qtK", "-u", pszUser, "-x",
                    kDaemonProgram, "-p", str_pid_path.c_str());
}

constexpr int kStatusNotRunning = 1 << 8;

// The user's pid file, read as the user: 0 with its text; -ENOENT when there is none; another
// negative code, logged with the user's name, when it cannot be read or something else lies in
// its place.
int Read_Pid_File(const char* pszUser, const std::string& str_home, std::string* pstr_pid) {
  int iRet = Read_User_File(pszUser, str_home, Pid_File_Name, kMaxPidFile, pstr_pid);
  if (iRet != 0 && iRet != -ENOENT) LOG("Pid file of %s not usable: %s\n", pszUser, strerror(-iRet));
  return iRet;
}

// Whether start-stop-daemon may be given the pid file: it reads it blocking, so not when
// something other than a regular file lies in its place (a FIFO would hold it, and root waiting
// for it, for ever). A symbolic link there, or in place of the folder, it follows as the user
// as before; where that leads to such a file, the wait for it is bounded (kExecuteWaitMs).
// 0, or -EINVAL.
int Check_Pid_File(const char* pszUser, const std::string& str_home) {
  std::string str_pid;
  return Read_Pid_File(pszUser, str_home, &str_pid) == -EINVAL ? -EINVAL : 0;
}

}  // namespace

bool Is_Daemon_Enabled(const char* pszUser, int* piPid) {
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) {
    LOG("Get home error\n");
    return false;
  }
  std::string str_pid;
  iRet = Read_Pid_File(pszUser, str_home, &str_pid);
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
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) return iRet;
  // Whether a daemon runs cannot be told then: it is not taken as stopped.
  if (Check_Pid_File(pszUser, str_home) != 0) return -1;
  std::string str_pid_path = Path_Join(str_home, kFolderSlash + Pid_File_Name);
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeout);
  while (true) {
    Execute_By(true, pszUser, kStartStopDaemon, "start-stop-daemon", "-qK", "-u", pszUser, "-x",
               kDaemonProgram, "-p", str_pid_path.c_str());
    // Only "no such process" means stopped: a test that could not run (identity, fork) or
    // failed otherwise tells nothing about the daemon.
    if (Run_Daemon_Test(pszUser, str_pid_path) == kStatusNotRunning) return 0;
    LOG("Stop daemon error.\n");
    // Counted by the clock: a round that had to wait for its programs counts what it took.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= tDeadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int Start_Daemon(const char* pszUser) {
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) return iRet;
  if (Check_Pid_File(pszUser, str_home) != 0) return -1;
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
    std::string str_home;
    if (Lookup_Home(str_user.c_str(), &str_home) != 0) continue;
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

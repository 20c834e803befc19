#include "tools/execute.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"
#include "tools/log.h"

namespace {

// Closes every descriptor from 3 up, so that no lock or socket of the caller reaches the program
// (a daemon would hold it for its whole life).
void Close_From_3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long iMax = sysconf(_SC_OPEN_MAX);
  if (iMax < 0 || iMax > 65536) iMax = 65536;
  for (int iFd = 3; iFd < iMax; ++iFd) close(iFd);
}

// Points 0, 1 and 2 at /dev/null: a program started with them closed would hand out its next
// files as standard streams and write its messages into them.
bool Null_Standard_Streams() {
  int iFd = open("/dev/null", O_RDWR);
  if (iFd < 0) return false;
  for (int iStd = 0; iStd <= 2; ++iStd) {
    if (iFd != iStd && dup2(iFd, iStd) < 0) return false;
  }
  if (iFd > 2) close(iFd);
  return true;
}

}  // namespace

int Run_As_User(bool bCloseFDs, const char* pszUser, const std::function<int()>& fnChild) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> vGroups;
  if (pszUser != nullptr) {
    LOG("Execute_By_User %s\n", pszUser);
    int iRet = Plinth_Get_User_Ids(pszUser, &uid, &gid);
    if (iRet != 0) {
      LOG("Get_Nas_User_Ids fail %d\n", iRet);
      return iRet;
    }
    // The group list is what initgroups would set; it is read here, before the fork, because the
    // group database must not be read in a child of a process that may have threads.
    int iCount = 32;
    vGroups.resize(static_cast<size_t>(iCount));
    while (getgrouplist(pszUser, gid, vGroups.data(), &iCount) < 0) {
      vGroups.resize(static_cast<size_t>(iCount) + 1);
      iCount = static_cast<int>(vGroups.size());
    }
    vGroups.resize(static_cast<size_t>(iCount));
  }

  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -errno;

  if (pid == 0) {
    bool bStreams = true;
    if (bCloseFDs) bStreams = !Null_Standard_Streams();
    Close_From_3();
    if (pszUser != nullptr) {
      // Groups, then group, then user: once the uid is the user's, the others cannot change.
      const char* pszFailed = nullptr;
      if (setgroups(vGroups.size(), vGroups.data()) != 0) {
        pszFailed = "initgroups %s\n";
      } else if (setgid(gid) != 0) {
        pszFailed = "setgid %s\n";
      } else if (setuid(uid) != 0) {
        pszFailed = "setuid %s\n";
      }
      if (pszFailed != nullptr) {
        if (bStreams) LOG(pszFailed, strerror(errno));
        _exit(kExecuteIdentityFailed);
      }
    }
    int iStatus = 1;
    try {
      iStatus = fnChild();
    } catch (...) {
      iStatus = 1;
    }
    _exit(iStatus);
  }

  int iStatus = 0;
  while (true) {
    pid_t iWaited = waitpid(pid, &iStatus, 0);
    if (iWaited == pid) break;
    if (iWaited < 0 && errno == EINTR) continue;
    int iErr = errno != 0 ? errno : ECHILD;
    LOG("waitpid failed %s\n", strerror(iErr));
    return -iErr;
  }
  LOG("Process exited %d\n", iStatus);
  return iStatus;
}

int Execute_Argv(bool bCloseFDs, const char* pszUser, const char* pszPath,
                 const std::vector<const char*>& vArgs) {
  std::vector<char*> vArgv;
  for (const char* pszArg : vArgs) vArgv.push_back(const_cast<char*>(pszArg));
  vArgv.push_back(nullptr);
  return Run_As_User(bCloseFDs, pszUser, [&]() -> int {
    execv(pszPath, vArgv.data());
    // Only a child whose streams were kept can tell why; /dev/null swallows it otherwise.
    if (!bCloseFDs) LOG("execl failed %s\n", strerror(errno));
    return kExecuteExecFailed;
  });
}

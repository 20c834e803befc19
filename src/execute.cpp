#include "execute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "identity.h"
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

// Reaps the child within iTimeoutMs: it runs as the user, who can stop it or have it wait on a
// FIFO, so one that is still there then is killed and reaped. 0 with its wait status in
// *piStatus; -ETIMEDOUT after such a kill; -errno of a failed wait.
int Wait_Child(pid_t pid, int iTimeoutMs, int* piStatus) {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  // Short at first: most children are done within a few milliseconds.
  auto tPause = std::chrono::milliseconds(1);
  bool bKilled = false;
  while (true) {
    pid_t iWaited = waitpid(pid, piStatus, bKilled ? 0 : WNOHANG);
    if (iWaited == pid) break;
    if (iWaited < 0 && errno == EINTR) continue;
    if (iWaited < 0) {
      int iErr = errno != 0 ? errno : ECHILD;
      LOG("waitpid failed %s\n", strerror(iErr));
      return -iErr;
    }
    if (std::chrono::steady_clock::now() >= tDeadline) {
      LOG("Process %d still runs after %d ms: killed\n", static_cast<int>(pid), iTimeoutMs);
      kill(pid, SIGKILL);
      bKilled = true;
      continue;
    }
    std::this_thread::sleep_for(tPause);
    tPause = std::min(tPause * 2, std::chrono::milliseconds(20));
  }
  return bKilled ? -ETIMEDOUT : 0;
}

}  // namespace

int Run_As_User(bool bCloseFDs, const char* pszUser, const std::function<int()>& fnChild,
                int iTimeoutMs) {
  UserIdentity identity;
  if (pszUser != nullptr) {
    LOG("Execute_By_User %s\n", pszUser);
    // Before the fork: the user and group databases must not be read in a child of a process
    // that may have threads.
    int iRet = Lookup_User_Identity(pszUser, &identity);
    if (iRet != 0) {
      LOG("Get_Nas_User_Ids fail %d\n", iRet);
      return iRet;
    }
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
      const char* pszStep = nullptr;
      int iRet = Take_User_Identity(identity, &pszStep);
      if (iRet != 0) {
        if (bStreams) LOG("%s %s\n", pszStep, strerror(-iRet));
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
  int iRet = Wait_Child(pid, iTimeoutMs, &iStatus);
  if (iRet != 0) return iRet;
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

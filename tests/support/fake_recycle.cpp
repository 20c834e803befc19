/*
 * Stands in for a recycle-bin service on an abstract Unix socket, run in a forked child. Entering
 * private network and mount namespaces first keeps the socket name and the covered platform folder
 * out of the host's sight, and children forked later inherit both. Parent and child share a pipe,
 * which reports readiness once, and a log file, which the child appends to and the parent reads
 * back.
 */
#include "support/fake_recycle.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "build_config.h"
#include "support/test_env.h"

namespace testenv {

namespace {

// Makes each prefix in turn, so "/a/b" gives "/a" and then "/a/b". Results are ignored because
// existing folders are normal; a folder that is still missing makes the later mount fail.
void Make_Dirs(const std::string& str_dir) {
  for (size_t i = 1; i <= str_dir.size(); ++i) {
    if (i == str_dir.size() || str_dir[i] == '/') mkdir(str_dir.substr(0, i).c_str(), 0755);
  }
}

// Runs in the forked child: only plain system calls on buffers prepared before the fork.
[[noreturn]] void Serve(int iReadyFd, int iLogFd, const char* pszReply, const char* pszBin,
                        uid_t uid) {
  // The group ids must change first: once the user id is dropped, the process may no longer change
  // them.
  if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(3);
  int iSock = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, "HOBBEL_RECYCLED", 15);
  // The length counts 2 family bytes, the leading zero of an abstract name, 15 characters and one
  // trailing zero, which is therefore part of the name.
  if (iSock < 0 || bind(iSock, reinterpret_cast<struct sockaddr*>(&addr), 19) != 0 ||
      listen(iSock, 8) != 0) {
    _exit(4);
  }
  char cReady = 'r';
  if (write(iReadyFd, &cReady, 1) != 1) _exit(5);
  close(iReadyFd);
  while (true) {
    int iConn = accept(iSock, nullptr, nullptr);
    if (iConn < 0) continue;
    char szMsg[4097] = {0};
    ssize_t iLen = recv(iConn, szMsg, 4096, 0);
    if (iLen > 0) {
      // Logged before the reply, so a client that has its answer can already find its request in
      // the log.
      if (write(iLogFd, szMsg, static_cast<size_t>(iLen)) < 0 || write(iLogFd, "\n", 1) < 0) _exit(6);
      // With reply "0", the message "1/x/a.txt" moves /x/a.txt to a.txt inside the bin folder.
      if (pszBin[0] != '\0' && strcmp(pszReply, "0") == 0 && szMsg[0] == '1') {
        const char* pszPath = szMsg + 1;
        const char* pszBase = strrchr(pszPath, '/');
        char szTarget[8192] = {0};
        snprintf(szTarget, sizeof(szTarget), "%s/%s", pszBin, pszBase ? pszBase + 1 : pszPath);
        rename(pszPath, szTarget);
      }
      send(iConn, pszReply, strlen(pszReply), MSG_NOSIGNAL);
    }
    close(iConn);
  }
}

}  // namespace

bool Enter_Private_Namespaces(std::string* pstr_reason) {
  // Only the test layout's platform folder is ours to cover; it runs at the start of every run of
  // the program, also when ctest only lists its tests.
  if (!HasTestLayout()) {
    *pstr_reason = kNeedsTestLayout;
    return false;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *pstr_reason = std::string("unshare(CLONE_NEWNET | CLONE_NEWNS): ") + strerror(errno);
    return false;
  }
  // Without this, the tmpfs mount below could propagate to the host through shared mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *pstr_reason = std::string("making mounts private: ") + strerror(errno);
    return false;
  }
  Make_Dirs(TARNWELL_PLATFORM_DIR);
  if (mount("tmpfs", TARNWELL_PLATFORM_DIR, "tmpfs", 0, "size=4m,mode=0755") != 0) {
    *pstr_reason = std::string("mounting a private platform folder: ") + strerror(errno);
    return false;
  }
  return true;
}

FakeRecycleService::FakeRecycleService(std::string str_reply, std::string str_bin, uid_t uid) {
  char szLog[] = "/tmp/tarnwell-recycle-log-XXXXXX";
  int iLogFd = mkstemp(szLog);
  if (iLogFd < 0) throw std::runtime_error("mkstemp failed");
  str_log = szLog;
  int aiPipe[2];
  if (pipe(aiPipe) != 0) {
    close(iLogFd);
    throw std::runtime_error("pipe failed");
  }
  pid = fork();
  if (pid == 0) {
    close(aiPipe[0]);
    Serve(aiPipe[1], iLogFd, str_reply.c_str(), str_bin.c_str(), uid);
  }
  // With the parent's write end closed, a child that exits early yields end of file here instead
  // of a read that blocks forever.
  close(aiPipe[1]);
  close(iLogFd);
  char cReady = 0;
  ssize_t iRead = pid > 0 ? read(aiPipe[0], &cReady, 1) : -1;
  close(aiPipe[0]);
  if (iRead != 1) {
    // The destructor does not run when a constructor throws, so child and log are cleaned up here.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unlink(str_log.c_str());
    throw std::runtime_error("the fake recycle-bin service did not start");
  }
}

FakeRecycleService::~FakeRecycleService() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  unlink(str_log.c_str());
}

std::vector<std::string> FakeRecycleService::Requests() const {
  std::vector<std::string> vRequests;
  std::istringstream iss(ReadFile(str_log));
  std::string str_line;
  while (std::getline(iss, str_line)) vRequests.push_back(str_line);
  return vRequests;
}

}  // namespace testenv

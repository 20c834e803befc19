// The client of a daemon's status socket: one word sent, the whole reply read within a time-out.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "identity.h"
#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/log.h"

using namespace tarnwell_lib_detail;

namespace {

std::atomic<int> g_iStatusTimeoutMs{5000};

// Largest status reply taken in; anything larger is not ours.
constexpr size_t kMaxStatusReply = 64 << 20;

}  // namespace

void Set_Status_Timeout(int iMs) { g_iStatusTimeoutMs = iMs; }

int GetStatus(const char* pszUser, const char* pszAct, char** ppszStatus) {
  if (pszUser == nullptr || pszAct == nullptr || ppszStatus == nullptr) return -22;
  *ppszStatus = nullptr;
  // The connection and the whole reply within the time-out: a daemon that does not accept, stalls
  // or trickles is no answer.
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_iStatusTimeoutMs.load());
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet != 0) {
    LOG("Get Home Path error \n");
    return 0;
  }
  // Non-blocking: a socket whose backlog is full (a listener that never accepts) holds no one.
  ScopedFd fdSock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fdSock) {
    LOG("create socket error :%s\n", strerror(errno));
    return 0;
  }
  {
    // The socket is reached as the user and through a descriptor of the socket file itself, so a
    // symbolic link in its place cannot lead root's request to another service.
    EffectiveIdentity as(pszUser);
    if (as.Code() != 0) return as.Code();
    UserFolder folder(str_home);
    iRet = folder.Code();
    ScopedFd fdPath;
    if (iRet == 0) {
      fdPath.reset(openat(folder.Fd(), Local_Socket_Name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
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
      // A Unix socket's connect does not wait: EAGAIN while the backlog is full, tried again
      // until the status time-out has passed.
      while (connect(fdSock.get(), reinterpret_cast<struct sockaddr*>(&addr), iLen) != 0) {
        iRet = -errno;
        if (iRet != -EAGAIN && iRet != -EINTR) break;
        if (std::chrono::steady_clock::now() >= tDeadline) {
          iRet = -ETIMEDOUT;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        iRet = 0;
      }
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
    if (iRead < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// A loopback peer that stalls: it answers one connection with a fixed text and then sends nothing
// more, so tests can watch a client's time-outs and low-speed aborts. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace testenv {

// A listening socket on 127.0.0.1 at a free port, which it puts in *piPort; throws naming pszWho.
inline int ListenOnLoopback(int* piPort, const char* pszWho, int iBacklog = 4) {
  int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t iLen = sizeof(addr);
  if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(iFd, iBacklog) != 0 ||
      getsockname(iFd, reinterpret_cast<sockaddr*>(&addr), &iLen) != 0) {
    if (iFd >= 0) close(iFd);
    throw std::runtime_error(std::string(pszWho) + ": cannot listen");
  }
  *piPort = ntohs(addr.sin_port);
  return iFd;
}

// A listener on 127.0.0.1 that answers one connection with a fixed text and then sends nothing more
// until it is destroyed or 15 s have passed: a peer that stalls mid-reply.
class StallingServer {
 public:
  explicit StallingServer(std::string str_reply) : str_reply(std::move(str_reply)) {
    iListenFd = ListenOnLoopback(&iPort, "StallingServer");
    thread = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    bStop = true;
    thread.join();
    close(iListenFd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(iPort) + "/stall"; }

 private:
  bool Wait(int iFd) {
    pollfd pfd{iFd, POLLIN, 0};
    while (!bStop) {
      if (poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Wait(iListenFd)) return;
    int iFd = accept(iListenFd, nullptr, nullptr);
    if (iFd < 0) return;
    std::string str_request;
    char szBuf[4096];
    while (str_request.find("\r\n\r\n") == std::string::npos && Wait(iFd)) {
      ssize_t iRead = read(iFd, szBuf, sizeof(szBuf));
      if (iRead <= 0) break;
      str_request.append(szBuf, static_cast<size_t>(iRead));
    }
    if (!str_reply.empty()) (void)!write(iFd, str_reply.data(), str_reply.size());
    // Bounded, so that a client without a time-out sees the connection close instead of hanging.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!bStop && std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(iFd);
  }

  std::string str_reply;
  int iListenFd = -1;
  int iPort = 0;
  std::atomic<bool> bStop{false};
  std::thread thread;
};

}  // namespace testenv

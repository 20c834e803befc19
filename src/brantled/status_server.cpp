// The status server on the settings folder's "local_socket": one request word per connection
// ("get_status" or "get_error"), answered with JSON text (well-formed UTF-8) and a NUL; and the
// status array that the web page and the control command show.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "app_names.h"
#include "sync_module.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// Longest wait for a client before bRunning is looked at again; a stop of the module ends the wait
// at once.
constexpr int kAcceptPollMs = 1000;
// A client that neither sends its request nor reads its answer in this time is dropped, so it
// cannot hold a client thread (and the module's teardown) for ever.
constexpr int kClientTimeoutSec = 5;
// Client threads at most; further connections are closed unanswered until some end.
constexpr int kMaxStatusClients = 16;
// At most this many entries in the status array.
constexpr int kMaxStatusEntries = 7;

Json StatusEntry(const char* pszType) {
  Json entry;
  entry.AddObject("type", Json(pszType));
  entry.AddObject("info", Json(""));
  return entry;
}

// Only the daemon's own user (and root, as which the NAS's web CGI may ask) may read the status
// and the failure list, which name the user's files.
bool PeerAllowed(int iFD) {
  struct ucred cred;
  socklen_t iLen = sizeof(cred);
  if (getsockopt(iFD, SOL_SOCKET, SO_PEERCRED, &cred, &iLen) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

void SetClientTimeouts(int iFD) {
  struct timeval tv;
  tv.tv_sec = kClientTimeoutSec;
  tv.tv_usec = 0;
  setsockopt(iFD, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(iFD, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

int SyncModule::Status_Repeater() {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A cut path would bind a socket somewhere the clients never look (or over another file).
  if (strSocketPath.empty() || strSocketPath.size() >= sizeof(addr.sun_path)) {
    THROW_SYSTEM_MSG(ENAMETOOLONG, "Socket path too long: " << strSocketPath);
  }
  memcpy(addr.sun_path, strSocketPath.c_str(), strSocketPath.size() + 1);

  // A socket file left by an earlier run would make bind fail.
  unlink(strSocketPath.c_str());
  LOG("LocalSocket %s\n", strSocketPath.c_str());

  ScopedFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) THROW_SYSTEM();
  socklen_t iAddrLen =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strlen(addr.sun_path));
  if (bind(server.get(), reinterpret_cast<struct sockaddr*>(&addr), iAddrLen) != 0) {
    THROW_SYSTEM();
  }
  // Connecting needs write permission on the socket file: the owner's only.
  if (chmod(strSocketPath.c_str(), 0600) != 0) THROW_SYSTEM();
  if (listen(server.get(), 5) != 0) THROW_SYSTEM();
  LOG("LocalSocket bind over\n");

  while (bRunning) {
    if (!stopSignal.WaitReadable(server.get(), kAcceptPollMs)) continue;
    struct sockaddr_un client;
    memset(&client, 0, sizeof(client));
    socklen_t iClientLen = sizeof(client);
    int iClient = accept4(server.get(), reinterpret_cast<struct sockaddr*>(&client), &iClientLen,
                          SOCK_CLOEXEC);
    if (iClient < 0) {
      // A signal, or a client that gave up before it was taken: nothing wrong with the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      THROW_SYSTEM();
    }
    ScopedFd conn(iClient);
    if (!PeerAllowed(conn.get())) {
      LOG("LocalSocket peer refused\n");
      continue;
    }
    if (iStatusClients.load() >= kMaxStatusClients) {
      LOG("LocalSocket too many clients\n");
      continue;
    }
    SetClientTimeouts(conn.get());
    int iFD = conn.release();
    try {
      StartStatusClient([this, iFD]() { Status_Client(iFD); });
    } catch (const std::exception& e) {
      close(iFD);
      LOG("Status runtime_error %s\n", e.what());
    }
  }
  return 0;
}

void SyncModule::Status_Client(int iFD) {
  ScopedFd conn(iFD);
  try {
    char szBuf[4096];
    memset(szBuf, 0, sizeof(szBuf));
    ssize_t iRead = read(conn.get(), szBuf, sizeof(szBuf) - 1);
    if (iRead <= 0) {
      int iErr = errno;
      THROW_SYSTEM_MSG(iErr, "read command failed(" << strerror(iErr) << ")");
    }
    std::string str_request(szBuf);
    std::string str_reply;
    if (str_request == "get_status") {
      Json reply;
      reply.AddObject("status", GetStatusJson());
      reply.AddObject("has_error", Json(errorManager.HasError()));
      str_reply = reply.ToUtf8JsonString();
    } else if (str_request == "get_error") {
      Json reply;
      reply.AddObject("error_status", errorManager.GetJsonList());
      str_reply = reply.ToUtf8JsonString();
    } else {
      str_reply = "Not such action.";
    }
    // The terminating NUL goes too; the client reads until it.
    const char* pData = str_reply.c_str();
    size_t iLeft = str_reply.size() + 1;
    while (iLeft > 0) {
      // A client that went away must not raise SIGPIPE in the daemon.
      ssize_t iSent = send(conn.get(), pData, iLeft, MSG_NOSIGNAL);
      if (iSent < 0) {
        if (errno == EINTR) continue;
        THROW_SYSTEM();
      }
      pData += iSent;
      iLeft -= static_cast<size_t>(iSent);
    }
  } catch (const std::runtime_error& e) {
    LOG("Status runtime_error %s\n", e.what());
  }
}

Json SyncModule::GetStatusJson() {
  Json status(Json::Type_Array);
  if (bNoFolder) {
    status.ArrayAdd(StatusEntry(Status_NoFolder));
    return status;
  }
  bool bLocalIndexing = mTableIsIndexing[Local];
  bool bRemoteIndexing = mTableIsIndexing[Remote];
  if (!mTableIndexed[Local] && !mTableIndexed[Remote] && !bLocalIndexing && !bRemoteIndexing) {
    status.ArrayAdd(StatusEntry(Status_Init));
    return status;
  }
  if (bLocalIndexing) status.ArrayAdd(StatusEntry(Status_LocalIndex));
  if (bRemoteIndexing) status.ArrayAdd(StatusEntry(Status_RemoteIndex));

  Json tasks = taskManager.GetJsonStatus();
  int iTasks = tasks.GetArraySize();
  for (int i = 0; i < iTasks && status.GetArraySize() < kMaxStatusEntries; ++i) {
    status.ArrayAdd(tasks[i]);
  }
  if (status.GetArraySize() == 0) status.ArrayAdd(StatusEntry(bSyncing ? Status_Check : Status_Idle));
  return status;
}

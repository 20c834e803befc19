// Deletion through the platform's recycle bin: a file on a share that keeps one is handed to the
// platform's recycle-bin service, which moves it into the bin.
#include "platform/recycle_bin.h"

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform.h"
#include "tools/c_owners.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

constexpr char kRecycleName[] = "HOBBEL_RECYCLED";
constexpr socklen_t kRecycleAddrLen = 19;
constexpr size_t kRecycleMsgSize = 4096;

}  // namespace

bool Is_Recycle_Enable(const char* pszPath) {
  char* pszShare = nullptr;
  int iRet = Get_Share_Name_From_Path(1, pszPath, &pszShare);
  if (iRet < 0) {
    free(pszShare);
    LOG("Can't get the share name from path \"%s\". (%d)\n", pszPath, iRet);
    return false;
  }
  CText upShare(pszShare);
  struct _smb_share_* ptShare = nullptr;
  iRet = Get_Samba_Share(upShare.get(), &ptShare);
  if (iRet < 0 || ptShare == nullptr) {
    if (ptShare != nullptr) Release_Share_List(ptShare);
    LOG("Can't get the share \"%s\". (%d)\n", upShare.get(), iRet);
    return false;
  }
  bool bEnabled = ptShare->bRecycleBin != 0;
  Release_Share_List(ptShare);
  return bEnabled;
}

// 0, a negative errno, or minus the service's answer.
int Recycle_Unlink(const char* pszPhyPath) {
  // A path cut short would ask the service to move some other file.
  if (strlen(pszPhyPath) + 1 > kRecycleMsgSize - 1) {
    LOG("[Recycle_Unlink]: The path is too long for the request. (%d)\n", -ENAMETOOLONG);
    return -ENAMETOOLONG;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, kRecycleName, sizeof(kRecycleName) - 1);

  ScopedFd fdSock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fdSock) {
    LOG("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", -errno);
    return -errno;
  }
  if (connect(fdSock.get(), reinterpret_cast<struct sockaddr*>(&addr), kRecycleAddrLen) != 0) {
    int iErr = errno;
    LOG("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n", strerror(iErr), -iErr);
    return -iErr;
  }
  // Any local user can bind an abstract name; only the platform's own service (root) may decide
  // whether a file is deleted, and only it learns which one.
  struct ucred cred;
  socklen_t iCredLen = sizeof(cred);
  if (getsockopt(fdSock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &iCredLen) != 0 || cred.uid != 0) {
    LOG("[Recycle_Unlink]: The server is not the platform's (uid %d). (%d)\n",
        iCredLen == sizeof(cred) ? static_cast<int>(cred.uid) : -1, -EACCES);
    return -EACCES;
  }
  char szMsg[kRecycleMsgSize] = {0};
  snprintf(szMsg, sizeof(szMsg), "1%s", pszPhyPath);
  if (send(fdSock.get(), szMsg, strlen(szMsg), MSG_NOSIGNAL) < 0) {
    LOG("[Recycle_Unlink]: Failed to send the msg. (%d)\n", -errno);
    return -errno;
  }
  char szReply[kRecycleMsgSize] = {0};
  errno = 0;
  ssize_t iRecv = recv(fdSock.get(), szReply, sizeof(szReply) - 1, 0);
  if (iRecv > 0) {
    szReply[iRecv] = '\0';
    long lValue = strtol(szReply, nullptr, 10);
    LOG("[Recycle_Unlink]: Recv the msg. (%s)\n", szReply);
    return static_cast<int>(-lValue);
  }
  int iErr = errno;
  LOG("[Recycle_Unlink]: Failed to recv data. (%d, %d)\n", static_cast<int>(iRecv), -iErr);
  return iErr != 0 ? -iErr : -1;
}

// 0 or a negative errno.
int Unlink_File(const char* pszPath) {
  int iCode;
  if (!Is_Recycle_Enable(pszPath)) {
    iCode = unlink(pszPath) == 0 ? 0 : -errno;
  } else {
    iCode = Recycle_Unlink(pszPath);
    if (iCode == 0 || iCode == -2) {
      iCode = 0;
    } else if (iCode != -1) {
      iCode = unlink(pszPath) == 0 ? 0 : -errno;
    }
  }
  return iCode == -ENOENT ? 0 : iCode;
}

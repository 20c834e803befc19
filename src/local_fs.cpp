#include "local_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"
#include "tools/file_media.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// ---- Ids and confinement ---------------------------------------------------------------------

bool Is_Valid_ID(const std::string& str_id) {
  if (str_id.empty() || str_id[0] != '/') return false;
  if (str_id.find('\0') != std::string::npos) return false;
  size_t iStart = 1;
  while (iStart <= str_id.size()) {
    size_t iEnd = str_id.find('/', iStart);
    if (iEnd == std::string::npos) iEnd = str_id.size();
    std::string str_part = str_id.substr(iStart, iEnd - iStart);
    if (str_part == "." || str_part == "..") return false;
    iStart = iEnd + 1;
  }
  return true;
}

// Ids arrive from requests of the web page too: nothing but a plain path below the root is taken.
void Require_Valid_ID(const std::string& str_id) {
  if (!Is_Valid_ID(str_id)) {
    THROW_SYSTEM_MSG(EINVAL, "Invalid local id '" << str_id << "': it must begin with \"/\" and "
                                                       "hold no \".\" or \"..\" component");
  }
}

bool Is_Under(const std::string& str_path, const std::string& str_root) {
  if (str_root == "/") return true;
  return str_path == str_root ||
         (str_path.size() > str_root.size() && str_path.compare(0, str_root.size(), str_root) == 0 &&
          str_path[str_root.size()] == '/');
}

void Require_Under(const std::string& str_real, const std::string& str_root,
                   const std::string& str_id) {
  if (!Is_Under(str_real, str_root)) {
    THROW_SYSTEM_MSG(EACCES, "'" << str_id << "' leads out of the sync root to " << str_real);
  }
}

void Require_Not_Hidden(const std::string& str_real, const LocalHiddenPtr& spHidden,
                        const std::string& str_id) {
  if (spHidden && spHidden->Covers(str_real)) {
    THROW_SYSTEM_MSG(EACCES, "'" << str_id << "' lies in a folder that is never synchronised");
  }
}

// The canonical path of a folder id, refused when it lies outside the root or in a hidden folder.
std::string Resolve_Inside(const std::string& str_root, const std::string& str_id,
                           const LocalHiddenPtr& spHidden = nullptr) {
  std::string str_real = Realpath(Path_Join(str_root, str_id));
  Require_Under(str_real, str_root, str_id);
  Require_Not_Hidden(str_real, spHidden, str_id);
  return str_real;
}

bool Is_Hidden_Name(const std::string& str_name, bool bInRoot) {
  return str_name == "." || str_name == ".." || str_name.compare(0, 2, ".@") == 0 ||
         (bInRoot && str_name == "#Recycle");
}

}  // namespace

// Names come from the Drive. One the listing would hide (or that cannot be a name at all) gets a
// visible form: an item created but never listed would be read as deleted, and its Drive original
// trashed.
std::string Local_Safe_Name(std::string str_name, bool bInRoot) {
  for (char& c : str_name) {
    // A NUL would cut the path short at the system call.
    if (c == '\0' || strchr("<>:\"/\\|?*", c) != nullptr) c = '_';
  }
  if (str_name.empty()) return "_";
  if (Is_Hidden_Name(str_name, bInRoot)) return "_" + str_name;
  return str_name;
}

namespace {

std::string Safe_Name(std::string str_name, bool bInRoot) {
  return Local_Safe_Name(std::move(str_name), bInRoot);
}

// The parent folder of an id, opened without following any symbolic link on the way down from the
// root, so that a deletion never passes through a link. Empty when a component is missing.
ScopedFd Open_Parent_No_Follow(const std::string& str_root, const std::string& str_id) {
  ScopedFd fdCur(open(str_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fdCur) THROW_SYSTEM();
  std::string str_parent = Dirname(str_id);
  size_t iStart = 1;
  while (iStart < str_parent.size()) {
    size_t iEnd = str_parent.find('/', iStart);
    if (iEnd == std::string::npos) iEnd = str_parent.size();
    std::string str_part = str_parent.substr(iStart, iEnd - iStart);
    iStart = iEnd + 1;
    if (str_part.empty()) continue;
    ScopedFd fdNext(openat(fdCur.get(), str_part.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fdNext) {
      if (errno == ENOENT) return ScopedFd();
      int iErr = errno;
      if (fstatat(fdCur.get(), str_part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(st.st_mode)) {
        THROW_SYSTEM_MSG(iErr, strerror(iErr));
      }
      THROW_SYSTEM_MSG(EACCES, "'" << str_id << "' passes through a symbolic link; not deleted");
    }
    if (fstat(fdNext.get(), &st) != 0) THROW_SYSTEM();
    if (!S_ISDIR(st.st_mode)) {
      THROW_SYSTEM_MSG(EACCES, "'" << str_id << "' passes through a symbolic link; not deleted");
    }
    fdCur = std::move(fdNext);
  }
  return fdCur;
}

// A folder reached through a link that points back to one of the link's own ancestors (the
// root included) would be walked for ever.
bool Leads_To_Ancestor(const struct stat& stTarget, const std::string& str_root,
                       const std::string& str_id) {
  std::string str_prefix = Dirname(str_id);
  while (true) {
    struct stat st;
    if (stat(Path_Join(str_root, str_prefix).c_str(), &st) == 0 && st.st_dev == stTarget.st_dev &&
        st.st_ino == stTarget.st_ino) {
      return true;
    }
    if (str_prefix == "/") return false;
    str_prefix = Dirname(str_prefix);
  }
}

// ---- Deletion through the platform's recycle bin --------------------------------------------

constexpr char kRecycleName[] = "HOBBEL_RECYCLED";
constexpr socklen_t kRecycleAddrLen = 19;
constexpr size_t kRecycleMsgSize = 4096;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

bool Is_Recycle_Enable(const char* pszPath) {
  char* pszShare = nullptr;
  int iRet = Get_Share_Name_From_Path(1, pszPath, &pszShare);
  if (iRet < 0) {
    free(pszShare);
    LOG("Can't get the share name from path \"%s\". (%d)\n", pszPath, iRet);
    return false;
  }
  std::unique_ptr<char, FreeDeleter> upShare(pszShare);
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

std::unique_ptr<LocalFile> Make_File(const std::string& str_id, const std::string& str_root,
                                     const LocalHiddenPtr& spHidden) {
  return std::make_unique<LocalFile>(str_id, str_root, spHidden);
}

}  // namespace

// ---- LocalHidden -----------------------------------------------------------------------------

LocalHidden::LocalHidden(const std::vector<std::string>& vIn) {
  for (const std::string& str_path : vIn) {
    std::string str_real = Realpath_For_Create(str_path);
    if (str_real.empty()) str_real = str_path;
    if (str_real.empty() || str_real == "/") continue;
    vPaths.push_back(str_real);
    vNames.push_back(Basename(str_real));
  }
}

bool LocalHidden::Covers(const std::string& str_real) const {
  for (const std::string& str_path : vPaths) {
    if (Is_Path_Within(str_real, str_path)) return true;
  }
  return false;
}

bool LocalHidden::HasName(const std::string& str_name) const {
  for (const std::string& str_base : vNames) {
    if (str_base == str_name) return true;
  }
  return false;
}

bool LocalHidden::IsEntry(const std::string& str_dir_real, const std::string& str_name) const {
  return HasName(str_name) && Covers(Path_Join(str_dir_real, str_name));
}

unsigned char Local_Entry_Type(int iDirFD, const char* pszName, unsigned char ucType) {
  if (ucType != DT_UNKNOWN) return ucType;
  struct stat st;
  if (fstatat(iDirFD, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// ---- LocalFile -------------------------------------------------------------------------------

LocalFile::LocalFile(std::string id, std::string root, LocalHiddenPtr hidden)
    : str_id(std::move(id)), str_root(std::move(root)), spHidden(std::move(hidden)) {
  Require_Valid_ID(str_id);
  Resolve();
}

LocalFile::LocalFile(std::string id, std::string root, int iDirFD, const char* pszName,
                     LocalHiddenPtr hidden)
    : str_id(std::move(id)), str_root(std::move(root)), spHidden(std::move(hidden)) {
  Require_Valid_ID(str_id);
  struct stat st;
  if (fstatat(iDirFD, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    // Gone since the folder was read, or a link: resolved the long way.
    Resolve();
    return;
  }
  // No link, in a folder already resolved under the root: this is its real place, and the one
  // fstatat tells all that resolving the path (a readlink per component) and stat would.
  if (str_id != "/") vParents.push_back(Dirname(str_id));
  str_name = Basename(str_id);
  TakeStat(st);
}

std::unique_ptr<LocalFile> LocalFile::Unreadable(std::string str_id, std::string str_reason) {
  std::unique_ptr<LocalFile> upFile(new LocalFile());
  if (str_id != "/") upFile->vParents.push_back(Dirname(str_id));
  upFile->str_name = Basename(str_id);
  upFile->str_id = std::move(str_id);
  upFile->ftType = Other;
  upFile->str_read_error = str_reason.empty() ? std::string("unreadable") : std::move(str_reason);
  return upFile;
}

void LocalFile::TakeStat(const struct stat& st) {
  i64Size = st.st_size;
  i64ModifiedTime = st.st_mtime;
  i64CreatedTime = st.st_atime;
  if (S_ISREG(st.st_mode)) {
    ftType = File;
  } else if (S_ISDIR(st.st_mode)) {
    ftType = Folder;
    i64Size = 0;
  } else {
    ftType = Other;
  }
}

void LocalFile::Resolve() {
  if (str_id != "/") vParents.push_back(Dirname(str_id));
  std::string str_path = Path_Join(str_root, str_id);
  std::string str_real;
  try {
    str_real = Realpath(str_path);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) {
      bDeleted = true;
      ftType = File;
      return;
    }
    if (e.code().value() != ELOOP) throw;
    str_real.clear();  // a link loop: the item exists but leads nowhere
  }
  str_name = Basename(str_id);
  struct stat st;
  if (str_real.empty() || !Is_Under(str_real, str_root) || (spHidden && spHidden->Covers(str_real))) {
    // Never followed: its target is outside the root, in a hidden folder or nowhere. Its own
    // times only.
    ftType = Other;
    if (lstat(str_path.c_str(), &st) == 0) {
      i64ModifiedTime = st.st_mtime;
      i64CreatedTime = st.st_atime;
    }
    return;
  }
  if (stat(str_real.c_str(), &st) != 0) {
    LOG("stat file error\n");
    THROW_SYSTEM();
  }
  str_real_path = str_real;
  TakeStat(st);
  // A link to a folder that holds it would make the tree endless: not followed.
  struct stat stLink;
  if (ftType == Folder && str_id != "/" && lstat(str_path.c_str(), &stLink) == 0 &&
      S_ISLNK(stLink.st_mode) && Leads_To_Ancestor(st, str_root, str_id)) {
    ftType = Other;
  }
}

// ---- LocalFileList ---------------------------------------------------------------------------

LocalFileList::LocalFileList(std::string dir_id, std::string root, LocalHiddenPtr hidden)
    : str_dir_id(std::move(dir_id)), str_root(std::move(root)), spHidden(std::move(hidden)) {
  Require_Valid_ID(str_dir_id);
  str_dir_real = Resolve_Inside(str_root, str_dir_id, spHidden);
  DIR* pDir = opendir(str_dir_real.c_str());
  if (pDir == nullptr) THROW_SYSTEM();
  upDir.reset(pDir);
  Next();
}

std::unique_ptr<FileInfo> LocalFileList::Next() {
  std::unique_ptr<FileInfo> upResult = std::move(upFile);
  upFile.reset();
  while (upDir) {
    errno = 0;
    struct dirent* pEntry = readdir(upDir.get());
    if (pEntry == nullptr) {
      if (errno != 0) THROW_SYSTEM();
      break;
    }
    std::string str_name = pEntry->d_name;
    if (Is_Hidden_Name(str_name, str_dir_id == "/")) continue;
    if (spHidden && spHidden->IsEntry(str_dir_real, str_name)) continue;
    std::string str_id = Path_Join(str_dir_id, str_name);
    unsigned char ucType = Local_Entry_Type(dirfd(upDir.get()), pEntry->d_name, pEntry->d_type);
    if (ucType == DT_UNKNOWN) {
      // Gone since the folder was read, or of a kind never synced; anything else is an entry that
      // is there but cannot be looked at.
      struct stat st;
      if (fstatat(dirfd(upDir.get()), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
          errno == ENOENT) {
        continue;
      }
      upFile = LocalFile::Unreadable(str_id, strerror(errno));
      break;
    }
    if (ucType != DT_REG && ucType != DT_DIR && ucType != DT_LNK) continue;
    // One entry that cannot be resolved or read (a link into a folder the user may not enter, a
    // link through a file) must not cost the rest of the folder.
    try {
      upFile = std::make_unique<LocalFile>(str_id, str_root, dirfd(upDir.get()), pEntry->d_name,
                                           spHidden);
    } catch (const std::system_error& e) {
      LOG("Unreadable entry %s %s\n", str_id.c_str(), e.what());
      upFile = LocalFile::Unreadable(str_id, e.what());
    }
    break;
  }
  return upResult;
}

// ---- LocalChange / LocalChangeList -----------------------------------------------------------

LocalChange::LocalChange(std::string id, std::string root, bool bDel, int64_t i64When,
                         LocalHiddenPtr hidden)
    : str_id(std::move(id)),
      str_root(std::move(root)),
      bDeleted(bDel),
      i64Time(i64When),
      spHidden(std::move(hidden)) {
  str_new_id = str_id;
}

std::unique_ptr<FileInfo> LocalChange::GetFileInfo() {
  if (bDeleted) return nullptr;
  return Make_File(str_new_id, str_root, spHidden);
}

bool LocalChangeList::HasNext() { return localFS.HasChangeNow(u64Epoch); }
bool LocalChangeList::HasMore() { return localFS.HasChange(u64Epoch); }
bool LocalChangeList::HasMoreNow() { return localFS.HasChangeNow(u64Epoch); }
std::unique_ptr<FileChange> LocalChangeList::Next() { return localFS.GetChange(u64Epoch); }

// ---- LocalFS: construction, space, items -----------------------------------------------------

LocalFS::LocalFS(std::string root, LocalClock fnClock, std::vector<std::string> vHidden)
    : fnNow(fnClock ? std::move(fnClock) : LocalClock([] { return static_cast<int64_t>(time(nullptr)); })) {
  LOG("LocalFS constructor\n");
  str_root = Realpath(root);
  if (!vHidden.empty()) spHidden = std::make_shared<const LocalHidden>(vHidden);
  if (spHidden && spHidden->Covers(str_root)) {
    THROW_SYSTEM_MSG(EACCES, "The sync root " << str_root << " lies in a folder that is never synchronised");
  }
  iInotifyFD = inotify_init1(IN_CLOEXEC);
  bReaderRunning = true;
  reader = std::async(std::launch::async, &LocalFS::DoReadInotify, this);
}

LocalFS::~LocalFS() {
  LOG("LocalFS destructor\n");
  // The reader must be gone before the descriptor is closed: a closed number can be reused at
  // once by another thread's open, and the reader would then read someone else's file.
  bStop = true;
  stopReader.Raise();
  if (reader.valid()) reader.wait();
  int iFd = iInotifyFD.exchange(-1);
  if (iFd >= 0) close(iFd);
}

int64_t LocalFS::GetQuotaSpace() {
  struct statvfs st;
  if (statvfs(str_root.c_str(), &st) != 0) THROW_SYSTEM();
  return static_cast<int64_t>(st.f_frsize) * static_cast<int64_t>(st.f_blocks);
}

int64_t LocalFS::GetFreeSpace() {
  struct statvfs st;
  if (statvfs(str_root.c_str(), &st) != 0) THROW_SYSTEM();
  return static_cast<int64_t>(st.f_frsize) * static_cast<int64_t>(st.f_bavail);
}

int64_t LocalFS::GetUsedSpace() {
  struct statvfs st;
  if (statvfs(str_root.c_str(), &st) != 0) THROW_SYSTEM();
  return static_cast<int64_t>(st.f_frsize) * (static_cast<int64_t>(st.f_blocks) - static_cast<int64_t>(st.f_bavail));
}

std::unique_ptr<FileInfo> LocalFS::GetFileInfo(std::string str_id) { return MakeFile(str_id); }

std::unique_ptr<LocalFile> LocalFS::MakeFile(const std::string& str_id) {
  return Make_File(str_id, str_root, spHidden);
}

std::string LocalFS::SafeName(const std::string& str_name, const std::string& str_parent) {
  std::string str_safe = Safe_Name(str_name, str_parent == "/");
  // A Drive item of a hidden folder's name is given another name there, as ".@" names are.
  if (IsHiddenEntry(str_parent, str_safe)) str_safe = "_" + str_safe;
  return str_safe;
}

bool LocalFS::IsHiddenEntry(const std::string& str_folder, const std::string& str_name) {
  if (!spHidden || !spHidden->HasName(str_name)) return false;
  try {
    return spHidden->IsEntry(Realpath(Path_Join(str_root, str_folder)), str_name);
  } catch (const std::system_error& e) {
    // A folder that is gone holds nothing; one that cannot be resolved might hold it.
    return e.code().value() != ENOENT;
  }
}

void LocalFS::RequireNotHidden(const std::string& str_real, const std::string& str_id) {
  Require_Not_Hidden(str_real, spHidden, str_id);
}

bool LocalFS::IsExist(std::string str_id) {
  Require_Valid_ID(str_id);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // lstat rather than access: a dangling link occupies its name too.
  struct stat st;
  return lstat(Path_Join(str_root, str_id).c_str(), &st) == 0;
}

std::string LocalFS::GetNewName(std::string str_name, std::string str_parentID) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (int n = 0;; ++n) {
    std::string str_candidate = str_name;
    if (n > 0) {
      std::string str_suffix = " (" + std::to_string(n) + ")";
      size_t iDot = str_name.rfind('.');
      if (iDot == std::string::npos) {
        str_candidate = str_name + str_suffix;
      } else {
        str_candidate = str_name.substr(0, iDot) + str_suffix + str_name.substr(iDot);
      }
    }
    if (!IsExist(Path_Join(str_parentID, str_candidate))) return str_candidate;
  }
}

std::unique_ptr<FileInfo> LocalFS::CreatFolder(std::string str_name, std::string str_parent) {
  Require_Valid_ID(str_parent);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string str_new_name = GetNewName(SafeName(str_name, str_parent), str_parent);
  std::string str_id = Path_Join(str_parent, str_new_name);
  std::string str_parent_real = Resolve_Inside(str_root, str_parent, spHidden);
  RequireNotHidden(Path_Join(str_parent_real, str_new_name), str_id);
  if (mkdir(Path_Join(str_parent_real, str_new_name).c_str(), 0770) != 0) THROW_SYSTEM();
  return MakeFile(str_id);
}

std::string LocalFS::CleanName(std::string str_name, std::string str_parent) {
  return SafeName(str_name, str_parent);
}

std::unique_ptr<FileInfo> LocalFS::Rename(std::string str_id, std::string str_new_name,
                                          std::string str_new_parent) {
  Require_Valid_ID(str_id);
  Require_Valid_ID(str_new_parent);
  if (str_id == "/") THROW_SYSTEM_MSG(EINVAL, "The sync root itself is never renamed");
  if (Is_Under(str_new_parent, str_id)) {
    THROW_SYSTEM_MSG(EINVAL, "'" << str_id << "' cannot go into " << str_new_parent);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string str_name = SafeName(str_new_name, str_new_parent);
  if (Dirname(str_id) == str_new_parent && Basename(str_id) == str_name) {
    return MakeFile(str_id);
  }
  str_name = GetNewName(str_name, str_new_parent);
  std::string str_target = Path_Join(str_new_parent, str_name);
  // Neither end is reached through a symbolic link, and nothing in the way is replaced.
  ScopedFd fdFrom = Open_Parent_No_Follow(str_root, str_id);
  ScopedFd fdTo = Open_Parent_No_Follow(str_root, str_target);
  if (!fdFrom || !fdTo) {
    THROW_SYSTEM_MSG(ENOENT, (fdFrom ? str_new_parent : str_id) << " is deleted. ("
                                                               << strerror(ENOENT) << ")");
  }
  // No link on the way down: the joined paths are where the two ends really are.
  RequireNotHidden(Path_Join(str_root, str_id), str_id);
  RequireNotHidden(Path_Join(str_root, str_target), str_target);
  if (fnBeforeRename) fnBeforeRename(str_target);
  if (renameat2(fdFrom.get(), Basename(str_id).c_str(), fdTo.get(), str_name.c_str(),
                RENAME_NOREPLACE) != 0) {
    THROW_SYSTEM();
  }
  LOG("Renamed %s -> %s\n", str_id.c_str(), str_target.c_str());
  return MakeFile(str_target);
}

std::unique_ptr<FileInfo> LocalFS::PutFile(File_Media& fmFile, std::string str_name,
                                           std::string str_parentID) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  LOG("Put %s\n", str_name.c_str());
  Require_Valid_ID(str_parentID);
  std::string str_new_name = GetNewName(SafeName(str_name, str_parentID), str_parentID);
  return UpdateFile(fmFile, Path_Join(str_parentID, str_new_name));
}

std::unique_ptr<FileInfo> LocalFS::UpdateFile(File_Media& fmFile, std::string str_id) {
  Require_Valid_ID(str_id);
  if (str_id == "/") THROW_SYSTEM_MSG(EISDIR, "The sync root cannot be replaced by a file");
  std::string str_target = Path_Join(Resolve_Inside(str_root, Dirname(str_id), spHidden), Basename(str_id));
  RequireNotHidden(str_target, str_id);
  // A link in the way is replaced, as a rename would; removing it first keeps the copy that
  // MoveTo falls back to from writing through it.
  struct stat st;
  if (lstat(str_target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(str_target.c_str()) != 0) {
    THROW_SYSTEM();
  }
  fmFile.MoveTo(str_target);
  // The file just moved into a folder resolved under the root: unless something replaced it
  // meanwhile, one fstatat describes it (the full resolution is the fallback).
  return std::make_unique<LocalFile>(str_id, str_root, AT_FDCWD, str_target.c_str(), spHidden);
}

std::unique_ptr<FileInfo> LocalFS::UpdateFileIf(File_Media& fmFile, std::string str_id,
                                                int64_t iSize, int64_t iMtime) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return FileSystem::UpdateFileIf(fmFile, std::move(str_id), iSize, iMtime);
}

std::unique_ptr<FileInfo> LocalFS::GetFile(File_Media& fmFile, std::string str_id) {
  std::unique_ptr<LocalFile> upInfo = MakeFile(str_id);
  if (upInfo->IsDeleted()) {
    THROW_SYSTEM_MSG(ENOENT, str_id << " is deleted. (" << strerror(ENOENT) << ")");
  }
  // Resolved just now; an item that leads out of the root is resolved again only to be refused.
  std::string str_real = upInfo->GetRealPath();
  if (str_real.empty()) str_real = Resolve_Inside(str_root, str_id, spHidden);
  fmFile.SetPath(str_real, File_Media::Upload);
  return upInfo;
}

std::unique_ptr<FileInfo> LocalFS::Delete(std::string str_id) {
  Require_Valid_ID(str_id);
  LOG("Deleting %s\n", str_id.c_str());
  std::unique_ptr<LocalFile> upInfo = MakeFile(str_id);
  LOG("Get Deleting fileinfo \n");
  if (str_id == "/") THROW_SYSTEM_MSG(EINVAL, "The sync root itself is never deleted");

  ScopedFd fdParent = Open_Parent_No_Follow(str_root, str_id);
  if (fdParent) RequireNotHidden(Path_Join(str_root, str_id), str_id);
  std::string str_name = Basename(str_id);
  struct stat st;
  if (!fdParent || fstatat(fdParent.get(), str_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (fdParent && errno != ENOENT) THROW_SYSTEM();
    upInfo->SetDeleted(true);  // gone already
    return upInfo;
  }
  if (S_ISREG(st.st_mode)) {
    std::string str_path = Path_Join(str_root, str_id);
    int iCode = Unlink_File(str_path.c_str());
    if (iCode != 0) {
      LOG("Unlink_File fail %d\n", iCode);
      THROW_SYSTEM_MSG(-iCode, strerror(-iCode));
    }
  } else {
    // A folder only when empty; a link as a link; anything else as itself.
    int iFlags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (unlinkat(fdParent.get(), str_name.c_str(), iFlags) != 0) {
      LOG("remove fail %s\n", strerror(errno));
      THROW_SYSTEM();
    }
  }
  LOG("remove success \n");
  upInfo->SetDeleted(true);
  return upInfo;
}

std::unique_ptr<FileList> LocalFS::ListFolder(std::string str_folderID) {
  Require_Valid_ID(str_folderID);
  WatchFolder(str_folderID);
  return std::make_unique<LocalFileList>(str_folderID, str_root, spHidden);
}

std::unique_ptr<ChangeList> LocalFS::ListChange() {
  return std::make_unique<LocalChangeList>(*this, u64Epoch.load());
}

// ---- Watches ---------------------------------------------------------------------------------

void LocalFS::WatchFolder(std::string str_id) {
  Require_Valid_ID(str_id);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string str_path = Path_Join(str_root, str_id);
  auto itOld = mapWDByID.find(str_id);
  if (itOld == mapWDByID.end()) LOG("inotify_add_watch %s\n", str_path.c_str());
  std::string str_real = Realpath(str_path);
  Require_Under(str_real, str_root, str_id);
  RequireNotHidden(str_real, str_id);
  // Always asked again: a folder made anew under a name watched before has a new inode, and the
  // kernel gives the same descriptor back when nothing changed.
  int iWD = inotify_add_watch(iInotifyFD.load(), str_real.c_str(), Inotify_Mask);
  if (iWD == -1) THROW_SYSTEM();
  if (itOld != mapWDByID.end() && itOld->second != iWD) {
    auto itBack = mapIDByWD.find(itOld->second);
    if (itBack != mapIDByWD.end() && itBack->second == str_id) mapIDByWD.erase(itBack);
  }
  mapWDByID[str_id] = iWD;
  mapIDByWD[iWD] = str_id;
}

void LocalFS::UnWatchFolder(std::string str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapWDByID.find(str_id);
  if (it == mapWDByID.end()) return;
  auto itBack = mapIDByWD.find(it->second);
  if (itBack != mapIDByWD.end() && itBack->second == str_id) mapIDByWD.erase(itBack);
  mapWDByID.erase(it);
}

void LocalFS::UnWatchTree(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string str_prefix = str_id == "/" ? "/" : str_id + "/";
  for (auto it = mapWDByID.begin(); it != mapWDByID.end();) {
    if (it->first == str_id || it->first.compare(0, str_prefix.size(), str_prefix) == 0) {
      inotify_rm_watch(iInotifyFD.load(), it->second);
      auto itBack = mapIDByWD.find(it->second);
      if (itBack != mapIDByWD.end() && itBack->second == it->first) mapIDByWD.erase(itBack);
      it = mapWDByID.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalFS::WatchAndList(std::string str_id) { WatchAndListTree(str_id, 0); }

void LocalFS::WatchAndListTree(const std::string& str_id, int iDepth) {
  std::unique_ptr<FileList> upList = ListFolder(str_id);
  std::vector<std::string> vFolders;
  while (upList->HasNext()) {
    std::unique_ptr<FileInfo> upEntry = upList->Next();
    std::string str_entry = upEntry->GetID();
    {
      std::lock_guard<std::recursive_mutex> lock(change_mutex);
      if (mapFirstByID.find(str_entry) == mapFirstByID.end()) mapFirstByID[str_entry] = Now();
      ++mapCountByID[str_entry];
      dqChangesQueue.push_back(std::make_unique<LocalChange>(str_entry, str_root, false, Now(), spHidden));
    }
    if (upEntry->GetFileType() == FileInfo::Folder) vFolders.push_back(str_entry);
  }
  for (const std::string& str_folder : vFolders) {
    // One sub-folder that vanished or cannot be read must not cost the rest of the tree.
    try {
      WatchAndListTree(str_folder, iDepth + 1);
    } catch (const std::exception& e) {
      LOG("WatchAndList skipped %s: %s\n", str_folder.c_str(), e.what());
    }
  }
}

// ---- The change reader -----------------------------------------------------------------------

void LocalFS::DoReadInotify(LocalFS* pLocalFS) {
  try {
    pLocalFS->ReadInotify();
  } catch (const std::exception& e) {
    LOG("Reader Catched Exception %s\n", e.what());
  } catch (...) {
    LOG("Reader Catched Exception %s\n", "unknown");
  }
  pLocalFS->bReaderRunning = false;
}

void LocalFS::ReadInotify() {
  alignas(struct inotify_event) char szBuf[sizeof(struct inotify_event) + 256];
  while (!bStop) {
    int iFd = iInotifyFD.load();
    if (iFd < 0) return;
    // Woken by a change or by the destructor; the time-out only bounds how long a stop could go
    // unseen if the signal were missed.
    if (!stopReader.WaitReadable(iFd, 1000)) continue;
    if (bStop) return;
    memset(szBuf, 0, sizeof(szBuf));
    ssize_t iRead = read(iFd, szBuf, sizeof(szBuf));
    if (iRead < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      THROW_SYSTEM();
    }
    if (iRead == 0) continue;
    ParseInotifyEvents(szBuf, static_cast<size_t>(iRead));
  }
}

void LocalFS::ParseInotifyEvents(const char* pszBuf, size_t iLen) {
  size_t iOff = 0;
  while (iOff + sizeof(struct inotify_event) <= iLen) {
    struct inotify_event event;
    memcpy(&event, pszBuf + iOff, sizeof(event));
    size_t iNext = iOff + sizeof(event) + event.len;
    if (iNext > iLen) break;
    std::string str_name;
    if (event.len != 0) {
      const char* pszName = pszBuf + iOff + sizeof(event);
      str_name.assign(pszName, strnlen(pszName, event.len));
    }
    // One event that fails (a folder that vanished or cannot be read) costs only itself.
    try {
      HandleEvent(event.wd, event.mask, str_name);
    } catch (const std::exception& e) {
      LOG("Reader skipped an event %s\n", e.what());
    }
    iOff = iNext;
  }
}

void LocalFS::HandleEvent(int iWD, uint32_t uMask, const std::string& str_name) {
  if (uMask & IN_Q_OVERFLOW) {
    LOG("inotify queue overflow; the change feed must be rebuilt\n");
    DropQueue();
    return;
  }
  std::string str_folder;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapIDByWD.find(iWD);
    if (it != mapIDByWD.end()) str_folder = it->second;
    if (uMask & IN_IGNORED) {
      if (it != mapIDByWD.end()) {
        auto itID = mapWDByID.find(str_folder);
        if (itID != mapWDByID.end() && itID->second == iWD) mapWDByID.erase(itID);
        mapIDByWD.erase(it);
      }
      return;
    }
  }
  if (str_folder.empty()) return;  // a watch already forgotten
  if (!str_name.empty()) {
    if (str_name.compare(0, 2, ".@") == 0) return;
    if (str_folder == "/" && str_name == "#Recycle") return;
    if (IsHiddenEntry(str_folder, str_name)) return;
  }
  std::string str_path = Path_Join(str_folder, str_name);
  if (uMask & IN_DELETE_SELF) {
    UnWatchFolder(str_folder);
    return;
  }
  std::unique_ptr<LocalChange> upChange;
  bool bNewCreated = false;
  bool bFolderModified = false;
  if (uMask & (IN_DELETE | IN_MOVED_FROM)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, true, Now(), spHidden);
    // A folder moved away keeps its watches; they would report its new place under old ids.
    if (uMask & IN_ISDIR) UnWatchTree(str_path);
  } else if (uMask & (IN_CREATE | IN_MOVED_TO)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, false, Now(), spHidden);
    bNewCreated = true;
  } else if (uMask & (IN_MODIFY | IN_ATTRIB)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, false, Now(), spHidden);
    // An item that cannot be read is still reported: the indexer records why.
    try {
      std::unique_ptr<FileInfo> upInfo = upChange->GetFileInfo();
      bFolderModified = upInfo && !upInfo->IsDeleted() && upInfo->GetFileType() == FileInfo::Folder;
    } catch (const std::system_error& e) {
      LOG("Reader cannot read %s %s\n", str_path.c_str(), e.what());
    }
  } else {
    return;
  }
  QueueChange(std::move(upChange), bFolderModified);
  if (bNewCreated) {
    LocalFile info(str_path, str_root, spHidden);
    if (!info.IsDeleted() && info.GetFileType() == FileInfo::Folder) WatchAndList(str_path);
  }
}

void LocalFS::QueueChange(std::unique_ptr<LocalChange> upChange, bool bFolderModified) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  std::string str_id = upChange->GetFileID();
  auto itCount = mapCountByID.find(str_id);
  if (bFolderModified && itCount != mapCountByID.end() && itCount->second > 0) return;
  LOG("dqChangesQueue add %s\n", str_id.c_str());
  if (mapFirstByID.find(str_id) == mapFirstByID.end()) mapFirstByID[str_id] = upChange->GetTime();
  ++mapCountByID[str_id];
  dqChangesQueue.push_back(std::move(upChange));
}

void LocalFS::DropQueue() {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  dqChangesQueue.clear();
  mapCountByID.clear();
  mapFirstByID.clear();
  ++u64Epoch;
}

// ---- The change queue ------------------------------------------------------------------------

void LocalFS::CheckFeed(uint64_t u64FeedEpoch) {
  if (u64FeedEpoch != u64Epoch.load()) {
    THROW("Local change feed lost events (inotify queue overflow); a full rescan is needed");
  }
  if (!bReaderRunning.load()) {
    THROW("Local change reader has ended; a full rescan is needed");
  }
}

int LocalFS::FrontState(uint64_t u64FeedEpoch) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  CheckFeed(u64FeedEpoch);
  while (!dqChangesQueue.empty()) {
    LocalChange& change = *dqChangesQueue.front();
    std::string str_id = change.GetFileID();
    auto itCount = mapCountByID.find(str_id);
    if (itCount != mapCountByID.end() && itCount->second >= 2) {
      --itCount->second;
      dqChangesQueue.pop_front();
      continue;
    }
    int64_t i64Now = Now();
    if (i64Now - change.GetTime() > ChangeCoolDownTime) return 1;
    auto itFirst = mapFirstByID.find(str_id);
    if (itFirst != mapFirstByID.end() && i64Now - itFirst->second > ChangeMaxDelayTime) return 1;
    return -1;
  }
  return 0;
}

bool LocalFS::HasChange(uint64_t u64FeedEpoch) {
  while (true) {
    int iState = FrontState(u64FeedEpoch);
    if (iState >= 0) return iState == 1;
    // change_mutex is not held here, so the reader keeps appending while we wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool LocalFS::HasChangeNow(uint64_t u64FeedEpoch) { return FrontState(u64FeedEpoch) == 1; }

std::unique_ptr<LocalChange> LocalFS::GetChange(uint64_t u64FeedEpoch) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  CheckFeed(u64FeedEpoch);
  if (dqChangesQueue.empty()) return nullptr;
  std::unique_ptr<LocalChange> upChange = std::move(dqChangesQueue.front());
  dqChangesQueue.pop_front();
  std::string str_id = upChange->GetFileID();
  auto itCount = mapCountByID.find(str_id);
  if (itCount != mapCountByID.end() && --itCount->second > 0) {
    // Later changes of the id are still queued: the bound on their delay starts again now.
    mapFirstByID[str_id] = Now();
  } else {
    if (itCount != mapCountByID.end()) mapCountByID.erase(itCount);
    mapFirstByID.erase(str_id);
  }
  return upChange;
}

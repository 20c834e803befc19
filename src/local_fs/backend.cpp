// The local back-end's storage operations: construction, space, and the items created, renamed,
// written, read and deleted under the root.
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "local_fs.h"
#include "local_fs_internal.h"
#include "platform/recycle_bin.h"
#include "tools/file_media.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

using namespace local_fs_detail;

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
  std::string str_safe = Local_Safe_Name(str_name, str_parent == "/");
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
  if (Is_Path_Within(str_new_parent, str_id)) {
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
  // A file's times, to be given back where the file system stamps a rename with the current
  // time: the engine's rename must not read as an edit of the file.
  struct stat stBefore;
  bool bRestamp = !timeKeeping.bRenameKeeps &&
                  fstatat(fdFrom.get(), Basename(str_id).c_str(), &stBefore, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(stBefore.st_mode);
  if (Rename_No_Replace(fdFrom.get(), Basename(str_id).c_str(), fdTo.get(), str_name.c_str()) != 0) {
    THROW_SYSTEM();
  }
  if (bRestamp) {
    const struct timespec aTimes[2] = {stBefore.st_atim, stBefore.st_mtim};
    KeepTimesAfterMove(fdTo.get(), str_name, aTimes);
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
  std::string str_folder = Resolve_Inside(str_root, Dirname(str_id), spHidden);
  std::string str_target = Path_Join(str_folder, Basename(str_id));
  RequireNotHidden(str_target, str_id);
  // The folder just resolved, held open: a link put in its place meanwhile is not followed. A link
  // in the way of the file is replaced by the move, never written through.
  ScopedFd fdFolder(open(str_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fdFolder) THROW_SYSTEM();
  fmFile.MoveTo(fdFolder.get(), str_target);
  if (!timeKeeping.bRenameKeeps) {
    // The file system stamped the move with the current time: the copy gets its source's time
    // back before it is read, or it would stand for an edit of the copy.
    const struct timespec aTimes[2] = {{static_cast<time_t>(fmFile.GetCreatedTime()), 0},
                                       {static_cast<time_t>(fmFile.GetModifiedTime()), 0}};
    KeepTimesAfterMove(fdFolder.get(), Basename(str_id), aTimes);
  }
  // The file just moved into a folder resolved under the root: unless something replaced it
  // meanwhile, one fstatat describes it (the full resolution is the fallback).
  return std::make_unique<LocalFile>(str_id, str_root, fdFolder.get(), Basename(str_id).c_str(), spHidden);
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

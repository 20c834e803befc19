// The items of the local back-end as read from disk: one item (LocalFile) and one folder's
// listing (LocalFileList).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "local_fs.h"
#include "local_fs_internal.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace local_fs_detail {

std::unique_ptr<LocalFile> Make_File(const std::string& str_id, const std::string& str_root,
                                     const LocalHiddenPtr& spHidden) {
  return std::make_unique<LocalFile>(str_id, str_root, spHidden);
}

}  // namespace local_fs_detail

using namespace local_fs_detail;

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
  if (str_real.empty() || !Is_Path_Within(str_real, str_root) || (spHidden && spHidden->Covers(str_real))) {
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

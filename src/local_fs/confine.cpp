// Ids and confinement of the local back-end: which ids are taken, which paths lie under the root,
// which names and folders are kept out of sight, and the names Drive items get on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "local_fs.h"
#include "local_fs_internal.h"
#include "tools/helpers.h"
#include "tools/log.h"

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

namespace local_fs_detail {

// Ids arrive from requests of the web page too: nothing but a plain path below the root is taken.
void Require_Valid_ID(const std::string& str_id) {
  if (!Is_Valid_ID(str_id)) {
    THROW_SYSTEM_MSG(EINVAL, "Invalid local id '" << str_id << "': it must begin with \"/\" and "
                                                       "hold no \".\" or \"..\" component");
  }
}

void Require_Under(const std::string& str_real, const std::string& str_root,
                   const std::string& str_id) {
  if (!Is_Path_Within(str_real, str_root)) {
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
                           const LocalHiddenPtr& spHidden) {
  std::string str_real = Realpath(Path_Join(str_root, str_id));
  Require_Under(str_real, str_root, str_id);
  Require_Not_Hidden(str_real, spHidden, str_id);
  return str_real;
}

bool Is_Hidden_Name(const std::string& str_name, bool bInRoot) {
  return str_name == "." || str_name == ".." || str_name.compare(0, 2, ".@") == 0 ||
         (bInRoot && str_name == "#Recycle");
}


}  // namespace local_fs_detail

using namespace local_fs_detail;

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

namespace local_fs_detail {

int Rename_No_Replace(int iFromDir, const char* pszFrom, int iToDir, const char* pszTo) {
  if (renameat2(iFromDir, pszFrom, iToDir, pszTo, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (fstatat(iToDir, pszTo, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(iFromDir, pszFrom, iToDir, pszTo);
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

}  // namespace local_fs_detail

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

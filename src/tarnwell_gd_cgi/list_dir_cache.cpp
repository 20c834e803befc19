// Continuation files of "list_dir": a listing with pending Drive pages, kept for the page's next
// request in the user's own folder, read once.
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "app_names.h"
#include "http.h"
#include "list_dir.h"
#include "platform.h"
#include "tools/c_owners.h"
#include "tools/file_replace.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// Stores a JSON listing as a file named by the MD5 of its own text and gives it back once to a
// caller that presents this name. Open must succeed first: it holds the folder as a descriptor,
// and the other calls reach their files relative to it. A write first drops files past their age,
// and a successful read deletes its file. Failures of opening, writing and reading come back as
// negative codes, with -1 standing in where errno is 0.
int Neg_Errno() { return errno != 0 ? -errno : -1; }

struct DirCloser {
  void operator()(DIR* pDir) const { closedir(pDir); }
};

}  // namespace

// fdDir is emptied first and filled only at the last step, so a failed call does not leave the
// folder of an earlier one in use.
int ListDirCacheDir::Open(const std::string& str_setting_dir) {
  fdDir.reset();
  ScopedFd parent(open(str_setting_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) {
    LOG("open %s %s\n", str_setting_dir.c_str(), strerror(errno));
    return Neg_Errno();
  }
  if (mkdirat(parent.get(), List_Dir_Cache_Folder_Name, 0700) != 0 && errno != EEXIST) {
    LOG("mkdir %s %s\n", List_Dir_Cache_Folder_Name, strerror(errno));
    return Neg_Errno();
  }
  ScopedFd dir(openat(parent.get(), List_Dir_Cache_Folder_Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    LOG("open %s %s\n", List_Dir_Cache_Folder_Name, strerror(errno));
    return Neg_Errno();
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return Neg_Errno();
  // EEXIST is accepted above, so another user may have made the folder; it is used only if the
  // effective user owns it.
  if (st.st_uid != geteuid()) {
    LOG("%s belongs to uid %d\n", List_Dir_Cache_Folder_Name, static_cast<int>(st.st_uid));
    return -EPERM;
  }
  // mkdirat's mode is subject to the umask and an existing folder keeps its old mode, so 0700 is
  // enforced here.
  if ((st.st_mode & 07777) != 0700 && fchmod(dir.get(), 0700) != 0) return Neg_Errno();
  fdDir = std::move(dir);
  return 0;
}

void Clean_List_Dir_Cache(const ListDirCacheDir& dir, time_t tNow, time_t tMaxAge) {
  if (dir.Fd() < 0) return;
  // A stream of its own: closing it must leave the folder's descriptor open.
  ScopedFd fdDup(fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!fdDup) return;
  std::unique_ptr<DIR, DirCloser> upDir(fdopendir(fdDup.get()));
  if (!upDir) return;
  fdDup.release();
  // The duplicate shares its read position with dir.Fd(), which an earlier pass leaves at the end;
  // without the rewind a second pass would find no entries.
  rewinddir(upDir.get());
  while (struct dirent* pEntry = readdir(upDir.get())) {
    if (!Is_Valid_Next_Token(pEntry->d_name)) continue;
    struct stat st;
    if (fstatat(dir.Fd(), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only strictly older files go: with tNow 10000 and tMaxAge 600, an mtime of 9399 is removed
    // and 9400 stays.
    if (st.st_mtime < tNow - tMaxAge && unlinkat(dir.Fd(), pEntry->d_name, 0) != 0) {
      LOG("unlink %s %s\n", pEntry->d_name, strerror(errno));
    }
  }
}

int Write_List_Dir_Cache(const ListDirCacheDir& dir, json_object* pJson, std::string* pstr_hash,
                         time_t tNow) {
  if (dir.Fd() < 0 || pJson == nullptr || pstr_hash == nullptr) return -EINVAL;
  Clean_List_Dir_Cache(dir, tNow, kListDirCacheMaxAge);
  std::string str_text = json_object_to_json_string(pJson);
  std::string str_hash = Get_MD5_Hex(str_text);

  const int iFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int iFd = openat(dir.Fd(), str_hash.c_str(), iFlags, 0600);
  if (iFd < 0 && errno == EEXIST) {
    // The same listing stored before (or whatever took its name): replaced, never written through.
    if (unlinkat(dir.Fd(), str_hash.c_str(), 0) == 0) {
      iFd = openat(dir.Fd(), str_hash.c_str(), iFlags, 0600);
    }
  }
  if (iFd < 0) {
    LOG("fopen error\n");
    return Neg_Errno();
  }
  ScopedFd file(iFd);
  int iWriteErr = Write_All(file.get(), str_text);
  if (iWriteErr != 0) LOG("fwrite error\n");
  // Closing can report a late write error, so its result counts too; either failure removes the
  // file and leaves *pstr_hash untouched.
  if (file.Close() != 0) {
    LOG("fclose error\n");
    int iRet = Neg_Errno();
    unlinkat(dir.Fd(), str_hash.c_str(), 0);
    return iRet;
  }
  if (iWriteErr != 0) {
    unlinkat(dir.Fd(), str_hash.c_str(), 0);
    return iWriteErr;
  }
  *pstr_hash = str_hash;
  return 0;
}

int Read_List_Dir_Cache(const ListDirCacheDir& dir, const std::string& str_hash, json_object** ppJson) {
  // Only a digest names a continuation file: no other file can be opened, or deleted, through it.
  if (ppJson == nullptr || !Is_Valid_Next_Token(str_hash) || dir.Fd() < 0) {
    LOG("argument error\n");
    return -22;
  }
  char* pszText = nullptr;
  int iRet = Cache_Regular_File_At(dir.Fd(), str_hash.c_str(), kListDirCacheMaxSize, &pszText);
  CText upText(pszText);
  if (iRet != 0) {
    LOG("fopen error\n");
    return -22;
  }
  // Cleared so that a parse failure that sets no errno returns -1 instead of a stale code.
  errno = 0;
  json_object* pJson = json_tokener_parse(pszText);
  if (pJson == nullptr) {
    LOG("json_tokener_parse error %s\n", str_hash.c_str());
    return Neg_Errno();
  }
  unlinkat(dir.Fd(), str_hash.c_str(), 0);
  *ppJson = pJson;
  return 0;
}

#include "tools/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

constexpr int kFlagsNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Names tried for a unique temporary file before giving up.
constexpr int kUniqueTries = 100;

int Neg_Errno() { return errno != 0 ? -errno : -EIO; }

// Creates the temporary file, exclusively. *pstr_temp holds the name used.
ScopedFd Create_Temp(const std::string& str_path, const ReplaceOptions& options,
                     std::string* pstr_temp) {
  if (!options.str_temp.empty()) {
    *pstr_temp = options.str_temp;
    // A leftover of a writer that crashed; O_EXCL refuses anything planted after this.
    unlinkat(options.iDirFd, pstr_temp->c_str(), 0);
    return ScopedFd(openat(options.iDirFd, pstr_temp->c_str(), kFlagsNew, options.mode));
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kChars)) - 2);
  for (int iTry = 0; iTry < kUniqueTries; ++iTry) {
    *pstr_temp = str_path + ".tmp.";
    for (int i = 0; i < 6; ++i) *pstr_temp += kChars[pick(device)];
    ScopedFd fdTemp(openat(options.iDirFd, pstr_temp->c_str(), kFlagsNew, options.mode));
    if (fdTemp || errno != EEXIST) return fdTemp;
  }
  errno = EEXIST;
  return ScopedFd();
}

// The folder holding str_path, for flushing the rename. Nothing owned when it cannot be opened.
ScopedFd Open_Folder_Of(const std::string& str_path, int iDirFd) {
  size_t iSlash = str_path.rfind('/');
  std::string str_dir = iSlash == std::string::npos ? "." : str_path.substr(0, iSlash);
  if (str_dir.empty()) str_dir = "/";
  return ScopedFd(openat(iDirFd, str_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

int Write_All(int iFd, const std::string& str_text) {
  size_t iDone = 0;
  while (iDone < str_text.size()) {
    ssize_t iWritten = write(iFd, str_text.data() + iDone, str_text.size() - iDone);
    if (iWritten < 0 && errno == EINTR) continue;
    if (iWritten < 0) return Neg_Errno();
    if (iWritten == 0) return -EIO;
    iDone += static_cast<size_t>(iWritten);
  }
  return 0;
}

int Replace_File(const std::string& str_path, const std::string& str_text,
                 const ReplaceOptions& options, ReplaceStep* pStep) {
  ReplaceStep eStep = ReplaceStep::kTemp;
  std::string str_temp;
  ScopedFd fdTemp = Create_Temp(str_path, options, &str_temp);
  int iRet = fdTemp ? 0 : Neg_Errno();
  if (iRet == 0) {
    eStep = ReplaceStep::kWrite;
    struct stat st;
    if (options.bKeepOwnerAndMode && fstatat(options.iDirFd, str_path.c_str(), &st, 0) == 0) {
      // Not permitted for another user's file: the writer then owns the new one.
      (void)!fchown(fdTemp.get(), st.st_uid, st.st_gid);
      fchmod(fdTemp.get(), st.st_mode & 07777);
    }
    iRet = Write_All(fdTemp.get(), str_text);
    if (iRet == 0 && options.bSync && fsync(fdTemp.get()) != 0) iRet = Neg_Errno();
    // A write error of some file systems shows only at the close.
    if (fdTemp.Close() != 0 && iRet == 0) iRet = Neg_Errno();
  }
  if (iRet == 0) {
    eStep = ReplaceStep::kRename;
    if (renameat(options.iDirFd, str_temp.c_str(), options.iDirFd, str_path.c_str()) != 0) {
      iRet = Neg_Errno();
    }
  }
  if (iRet != 0) {
    if (eStep != ReplaceStep::kTemp) unlinkat(options.iDirFd, str_temp.c_str(), 0);
    if (pStep != nullptr) *pStep = eStep;
    return iRet;
  }
  if (options.bSync) {
    // The new name on disk too. The file is replaced whatever this says: a failure is only logged.
    ScopedFd fdFolder = Open_Folder_Of(str_path, options.iDirFd);
    if (!fdFolder || fsync(fdFolder.get()) != 0) {
      LOG("fsync of the folder of %s failed: %s\n", str_path.c_str(), strerror(errno));
    }
  }
  if (pStep != nullptr) *pStep = ReplaceStep::kNone;
  return 0;
}

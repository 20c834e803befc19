// The local back-end's file times: how the sync root's file system keeps a time set on a file (a
// FAT drive keeps even seconds, and some of its drivers stamp the current time on a rename),
// measured once by the daemon, and a moved file's times stamped again where a rename does not
// keep them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "local_fs.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// An odd second, 59 past a full minute: a file system that keeps steps of a few seconds (up to a
// minute) keeps it as far from the time set as its step allows, which tells the step.
constexpr int64_t kProbeTime = 1600000019;  // 2020-09-13 12:26:59 UTC
// A kept time farther off than this is no rounding: the file system did not keep the time set.
constexpr int64_t kMaxStep = 60;
// Names no Drive id takes (ids hold no '.'), so no download's temporary file is ever one of them.
const char kProbeName[] = "time.probe";
const char kProbeMovedName[] = "time.probe.moved";

// The modification time of entry pszName of folder iDirFD as the file system itself keeps it: a
// FUSE driver's attributes cached in the kernel may still show the time from before a rename.
int64_t KeptMTime(int iDirFD, const char* pszName) {
  struct statx stx;
  if (statx(iDirFD, pszName, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_MTIME, &stx) == 0) {
    return static_cast<int64_t>(stx.stx_mtime.tv_sec);
  }
  if (errno != ENOSYS) THROW_SYSTEM();
  struct stat st;
  if (fstatat(iDirFD, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) THROW_SYSTEM();
  return static_cast<int64_t>(st.st_mtime);
}

// Removes the probe's files however the probe ends.
struct ProbeFiles {
  int iDirFD;
  ~ProbeFiles() {
    unlinkat(iDirFD, kProbeName, 0);
    unlinkat(iDirFD, kProbeMovedName, 0);
  }
};

}  // namespace

TimeKeeping LocalFS::ProbeTimeKeeping(const std::string& str_folder) {
  ScopedFd fdDir(open(str_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fdDir) THROW_SYSTEM();
  // Also removes what a run that ended halfway through its probe left.
  ProbeFiles files{fdDir.get()};
  unlinkat(fdDir.get(), kProbeName, 0);
  unlinkat(fdDir.get(), kProbeMovedName, 0);
  ScopedFd fdProbe(openat(fdDir.get(), kProbeName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fdProbe) THROW_SYSTEM();
  const struct timespec aTimes[2] = {{kProbeTime, 0}, {kProbeTime, 0}};
  if (futimens(fdProbe.get(), aTimes) != 0) THROW_SYSTEM();
  int64_t iKept = KeptMTime(fdDir.get(), kProbeName);
  if (renameat(fdDir.get(), kProbeName, fdDir.get(), kProbeMovedName) != 0) THROW_SYSTEM();
  int64_t iMoved = KeptMTime(fdDir.get(), kProbeMovedName);

  TimeKeeping found;
  int64_t iOff = std::llabs(iKept - kProbeTime);
  if (iOff < kMaxStep) {
    found.iStep = iOff + 1;
  } else {
    // Nothing to round to: every download is refused as one whose time cannot be kept.
    LOG("The local file system kept %lld for the time %lld\n", static_cast<long long>(iKept),
        static_cast<long long>(kProbeTime));
  }
  found.bRenameKeeps = iMoved == iKept;
  LOG("Local file times kept in steps of %lld s, %s by a rename\n",
      static_cast<long long>(found.iStep), found.bRenameKeeps ? "kept" : "not kept");
  timeKeeping = found;
  return found;
}

void LocalFS::KeepTimesAfterMove(int iDirFD, const std::string& str_name,
                                 const struct timespec aTimes[2]) {
  if (utimensat(iDirFD, str_name.c_str(), aTimes, AT_SYMLINK_NOFOLLOW) != 0) THROW_SYSTEM();
}

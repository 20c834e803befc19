// Test only, never installed: preloaded into a program (LD_PRELOAD), it makes every file system
// keep the times set on files in 2-second steps, rounded down, as FAT does (utime, utimes,
// utimensat, futimens). With COARSE_TIMES_RENAME_STAMPS_NOW=1 in the environment, a rename also
// stamps the current time on what it moved, as some FAT drivers do. The daemon's tests run it
// this way to meet such a sync root without one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <utime.h>

typedef int (*utimensat_fn)(int, const char*, const struct timespec[2], int);
typedef int (*futimens_fn)(int, const struct timespec[2]);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);

static void* Next(const char* pszName) {
  void* pFn = dlsym(RTLD_NEXT, pszName);
  if (pFn == NULL) {
    fprintf(stderr, "coarse_times_preload: no %s\n", pszName);
    abort();
  }
  return pFn;
}

// The functions wrapped, found once before the program's own code runs (no thread can race for
// them); a call that comes even earlier finds them itself.
static utimensat_fn real_utimensat;
static futimens_fn real_futimens;
static rename_fn real_rename;
static renameat_fn real_renameat;
static renameat2_fn real_renameat2;

static void FindWrapped(void) __attribute__((constructor));
static void FindWrapped(void) {
  real_utimensat = (utimensat_fn)Next("utimensat");
  real_futimens = (futimens_fn)Next("futimens");
  real_rename = (rename_fn)Next("rename");
  real_renameat = (renameat_fn)Next("renameat");
  real_renameat2 = (renameat2_fn)Next("renameat2");
}

// The time a FAT file system keeps for ts: the even second at or before it.
static struct timespec Coarse(struct timespec ts) {
  if (ts.tv_nsec == UTIME_OMIT) return ts;
  if (ts.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec -= ts.tv_sec & 1;
  ts.tv_nsec = 0;
  return ts;
}

// aTimes as kept (both "now" for null).
static void CoarsePair(const struct timespec* aTimes, struct timespec aOut[2]) {
  for (int i = 0; i < 2; ++i) {
    struct timespec ts = {0, UTIME_NOW};
    aOut[i] = Coarse(aTimes != NULL ? aTimes[i] : ts);
  }
}

static int RealUtimensat(int iDirFD, const char* pszPath, const struct timespec aTimes[2], int iFlags) {
  struct timespec aKept[2];
  CoarsePair(aTimes, aKept);
  if (real_utimensat == NULL) FindWrapped();
  return real_utimensat(iDirFD, pszPath, aKept, iFlags);
}

int utimensat(int iDirFD, const char* pszPath, const struct timespec aTimes[2], int iFlags) {
  return RealUtimensat(iDirFD, pszPath, aTimes, iFlags);
}

int futimens(int iFD, const struct timespec aTimes[2]) {
  struct timespec aKept[2];
  CoarsePair(aTimes, aKept);
  if (real_futimens == NULL) FindWrapped();
  return real_futimens(iFD, aKept);
}

int utime(const char* pszPath, const struct utimbuf* pTimes) {
  if (pTimes == NULL) return RealUtimensat(AT_FDCWD, pszPath, NULL, 0);
  struct timespec aTimes[2] = {{pTimes->actime, 0}, {pTimes->modtime, 0}};
  return RealUtimensat(AT_FDCWD, pszPath, aTimes, 0);
}

int utimes(const char* pszPath, const struct timeval aTv[2]) {
  if (aTv == NULL) return RealUtimensat(AT_FDCWD, pszPath, NULL, 0);
  struct timespec aTimes[2] = {{aTv[0].tv_sec, aTv[0].tv_usec * 1000},
                               {aTv[1].tv_sec, aTv[1].tv_usec * 1000}};
  return RealUtimensat(AT_FDCWD, pszPath, aTimes, 0);
}

// After a rename that succeeded: the moved item gets the current time, where asked for.
static int Renamed(int iResult, int iDirFD, const char* pszNew) {
  const char* pszMode = getenv("COARSE_TIMES_RENAME_STAMPS_NOW");
  if (iResult != 0 || pszMode == NULL || strcmp(pszMode, "1") != 0) return iResult;
  int iErr = errno;
  RealUtimensat(iDirFD, pszNew, NULL, AT_SYMLINK_NOFOLLOW);
  errno = iErr;
  return iResult;
}

int rename(const char* pszOld, const char* pszNew) {
  if (real_rename == NULL) FindWrapped();
  return Renamed(real_rename(pszOld, pszNew), AT_FDCWD, pszNew);
}

int renameat(int iOldDir, const char* pszOld, int iNewDir, const char* pszNew) {
  if (real_renameat == NULL) FindWrapped();
  return Renamed(real_renameat(iOldDir, pszOld, iNewDir, pszNew), iNewDir, pszNew);
}

int renameat2(int iOldDir, const char* pszOld, int iNewDir, const char* pszNew, unsigned int uFlags) {
  if (real_renameat2 == NULL) FindWrapped();
  return Renamed(real_renameat2(iOldDir, pszOld, iNewDir, pszNew, uFlags), iNewDir, pszNew);
}

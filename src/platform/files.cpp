// Named locks and locks on a file, whole-file reads and the temporary paths for replacing a file.
#include <fcntl.h>
#include <limits.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "platform_internal.h"

namespace {

// How long a waiting Get_File_Lock or Get_File_Lock_At sleeps between two attempts.
constexpr std::chrono::milliseconds kLockPollInterval(10);

// File name of a named lock: the name with every byte outside [A-Za-z0-9_-] (and a "." at
// its start) written as %XX, or, when that is too long for a file name, "#" and the name's
// SHA-256 in hex ("#" is always escaped, so the two forms never meet).
std::string Lock_File_Name(const std::string& str_name) {
  std::string str_out;
  for (size_t i = 0; i < str_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(str_name[i]);
    bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || (c == '.' && i > 0);
    if (bPlain) {
      str_out += static_cast<char>(c);
    } else {
      char szHex[4];
      snprintf(szHex, sizeof(szHex), "%%%02X", c);
      str_out += szHex;
    }
  }
  if (!str_out.empty() && str_out.size() <= 200) return str_out + ".lock";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(str_name.data()), str_name.size(), digest);
  std::string str_hash = "#";
  for (unsigned char b : digest) {
    char szHex[3];
    snprintf(szHex, sizeof(szHex), "%02x", b);
    str_hash += szHex;
  }
  return str_hash + ".lock";
}

// Creates the lock folder and its parents. Lock files of all users live there, like /var/lock.
int Make_Lock_Dir(const std::string& str_dir) {
  struct stat st;
  if (stat(str_dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  size_t iSlash = str_dir.rfind('/');
  if (iSlash != std::string::npos && iSlash > 0) {
    std::string str_parent = str_dir.substr(0, iSlash);
    if (stat(str_parent.c_str(), &st) != 0) {
      int iRet = Make_Lock_Dir(str_parent);
      if (iRet < 0) return iRet;
    }
  }
  if (mkdir(str_dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  return 0;
}

// Takes flock iOperation on iFd, trying without blocking until iTimeoutMs have passed.
// 0, kLockTimeout, or -errno of flock.
int Flock_Within(int iFd, int iOperation, int iTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  while (flock(iFd, iOperation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return -errno;
    if (std::chrono::steady_clock::now() >= deadline) return kLockTimeout;
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return 0;
}

// Opens a file that must be regular: O_NONBLOCK, so that a FIFO or device in its place is
// refused (-EINVAL) instead of waited on. The descriptor, or -errno.
int Open_Regular(int iDirFd, const char* pszPath, int iFlags, mode_t mode = 0) {
  int iFd = openat(iDirFd, pszPath, iFlags | O_NONBLOCK | O_CLOEXEC, mode);
  if (iFd < 0) return -errno;
  struct stat st;
  int iErr = fstat(iFd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (iErr != 0) {
    close(iFd);
    return -iErr;
  }
  return iFd;
}

// Opens the lock file (created with mode when missing; a regular file only, no link followed)
// and takes flock iOperation on it within iTimeoutMs. 0 with the descriptor in *piFd, or the
// failure's code.
int Open_And_Lock(int iDirFd, const char* pszPath, mode_t mode, int iOperation, int iTimeoutMs, int* piFd) {
  int iFd = Open_Regular(iDirFd, pszPath, O_RDONLY | O_CREAT | O_NOFOLLOW, mode);
  if (iFd < 0) return iFd;
  int iRet = Flock_Within(iFd, iOperation, iTimeoutMs);
  if (iRet != 0) {
    close(iFd);
    return iRet;
  }
  *piFd = iFd;
  return 0;
}

// Reads iFd to its end into a malloc'ed, NUL-terminated text; more than iMax bytes is -EFBIG.
// 0 or -errno, with errno set.
int Read_To_End(int iFd, size_t iMax, char** ppszText) {
  std::string str_text;
  char szChunk[4096];
  while (true) {
    ssize_t iRead = read(iFd, szChunk, sizeof(szChunk));
    if (iRead < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (iRead == 0) break;
    str_text.append(szChunk, static_cast<size_t>(iRead));
    if (str_text.size() > iMax) {
      errno = EFBIG;
      return -EFBIG;
    }
  }
  char* pszText = static_cast<char*>(malloc(str_text.size() + 1));
  if (pszText == nullptr) {
    errno = ENOMEM;
    return -ENOMEM;
  }
  memcpy(pszText, str_text.data(), str_text.size());
  pszText[str_text.size()] = '\0';
  *ppszText = pszText;
  return 0;
}

}  // namespace

int Get_File_Lock(const char* pszName, int iTimeoutMs, int* piFd) {
  if (pszName == nullptr || piFd == nullptr) return -EINVAL;
  std::string str_dir = TARNWELL_LOCK_DIR;
  struct stat st;
  if (stat(str_dir.c_str(), &st) != 0) {
    int iRet = Make_Lock_Dir(str_dir);
    if (iRet < 0) return iRet;
    // Sticky and world-writable, like /var/lock: every user can take a lock, none can delete
    // another's lock file.
    chmod(str_dir.c_str(), 01777);
  }
  std::string str_file = str_dir + "/" + Lock_File_Name(pszName);
  // flock needs no write access, so a lock file created by another user still serves.
  return Open_And_Lock(AT_FDCWD, str_file.c_str(), 0666, LOCK_EX, iTimeoutMs, piFd);
}

int Get_File_Lock_At(int iDirFd, const char* pszPath, int iOperation, int iTimeoutMs, int* piFd) {
  if (pszPath == nullptr || piFd == nullptr) return -EINVAL;
  if (iOperation != LOCK_SH && iOperation != LOCK_EX) return -EINVAL;
  return Open_And_Lock(iDirFd, pszPath, 0600, iOperation, iTimeoutMs, piFd);
}

int Release_File_Lock(int iFd) {
  if (iFd < 0) return -EBADF;
  int iRet = 0;
  if (flock(iFd, LOCK_UN) != 0) iRet = -errno;
  if (close(iFd) != 0 && iRet == 0) iRet = -errno;
  return iRet;
}

int Cache_Conf_File(const char* pszPath, char** ppszText) {
  if (ppszText == nullptr || pszPath == nullptr) {
    errno = EINVAL;
    return -EINVAL;
  }
  *ppszText = nullptr;
  int iFd = open(pszPath, O_RDONLY | O_CLOEXEC);
  if (iFd < 0) return -errno;
  int iRet = Read_To_End(iFd, SIZE_MAX, ppszText);
  int iErr = errno;
  close(iFd);
  errno = iErr;
  return iRet;
}

int Cache_Regular_File_At(int iDirFd, const char* pszPath, size_t iMax, char** ppszText) {
  if (ppszText == nullptr || pszPath == nullptr) {
    errno = EINVAL;
    return -EINVAL;
  }
  *ppszText = nullptr;
  int iFd = Open_Regular(iDirFd, pszPath, O_RDONLY | O_NOFOLLOW);
  if (iFd < 0) {
    errno = -iFd;
    return iFd;
  }
  int iRet = Read_To_End(iFd, iMax, ppszText);
  int iErr = errno;
  close(iFd);
  errno = iErr;
  return iRet;
}

namespace platform_detail {

int Resolve_Update_Path(const char* pszPath, std::string* pstr_real) {
  if (pszPath == nullptr || pszPath[0] == '\0') return -EINVAL;
  // Resolve links so that the rename replaces the file they lead to, not the link.
  char szResolved[PATH_MAX];
  if (realpath(pszPath, szResolved) != nullptr) {
    *pstr_real = szResolved;
    return 0;
  }
  if (errno != ENOENT) return -errno;
  std::string str_path = pszPath;
  size_t iSlash = str_path.rfind('/');
  std::string str_dir = iSlash == std::string::npos ? "." : str_path.substr(0, iSlash);
  if (str_dir.empty()) str_dir = "/";
  std::string str_base = iSlash == std::string::npos ? str_path : str_path.substr(iSlash + 1);
  if (str_base.empty() || str_base == "." || str_base == "..") return -EINVAL;
  if (realpath(str_dir.c_str(), szResolved) == nullptr) return -errno;
  *pstr_real = std::string(szResolved) + (std::string(szResolved) == "/" ? "" : "/") + str_base;
  return 0;
}

int Make_Update_Paths(const char* pszPath, std::string* pstr_real, std::string* pstr_temp,
                      int* piFd) {
  std::string str_real;
  int iRet = Resolve_Update_Path(pszPath, &str_real);
  if (iRet != 0) return iRet;
  std::string str_template = str_real + ".tmp.XXXXXX";
  std::vector<char> vTemplate(str_template.begin(), str_template.end());
  vTemplate.push_back('\0');
  int iFd = mkostemp(vTemplate.data(), O_CLOEXEC);
  if (iFd < 0) return -errno;
  *pstr_real = str_real;
  *pstr_temp = vTemplate.data();
  *piFd = iFd;
  return 0;
}

}  // namespace platform_detail

int Prepare_Update_Paths(const char* pszPath, char** ppszReal, char** ppszTemp) {
  if (ppszReal != nullptr) *ppszReal = nullptr;
  if (ppszTemp != nullptr) *ppszTemp = nullptr;
  if (ppszReal == nullptr || ppszTemp == nullptr) return -EINVAL;
  std::string str_real;
  std::string str_temp;
  int iFd = -1;
  int iRet = platform_detail::Make_Update_Paths(pszPath, &str_real, &str_temp, &iFd);
  if (iRet != 0) return iRet;
  close(iFd);
  *ppszReal = strdup(str_real.c_str());
  *ppszTemp = strdup(str_temp.c_str());
  if (*ppszReal == nullptr || *ppszTemp == nullptr) {
    unlink(str_temp.c_str());
    free(*ppszReal);
    free(*ppszTemp);
    *ppszReal = nullptr;
    *ppszTemp = nullptr;
    return -ENOMEM;
  }
  return 0;
}

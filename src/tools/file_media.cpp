#include "tools/file_media.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "tools/helpers.h"
#include "tools/log.h"

namespace {

std::chrono::system_clock::time_point ToTimePoint(const timeval& tv) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)));
}

// A name beside the destination for a copy that replaces it. The ".@" prefix keeps the local
// back-end from listing or watching it while it exists.
std::string Copy_Temp_Name() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string str_name = ".@tarnwell_copy_";
  for (int i = 0; i < 12; ++i) str_name += kChars[rng() % (sizeof(kChars) - 1)];
  return str_name;
}

bool Same_File(const struct stat& stA, const struct stat& stB) {
  return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// The folder a path's last component lies in, reached as the caller names it.
ScopedFd Open_Folder_Of(const std::string& str_path) {
  ScopedFd fd(open(Dirname(str_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) THROW_SYSTEM();
  return fd;
}

}  // namespace

ScopedFd Open_Transfer_Folder(const std::string& str_path) {
  // A few rounds only: whoever puts a link back each time gets a failure, not a loop.
  for (int iRound = 0; iRound < 3; ++iRound) {
    ScopedFd fd(open(str_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      struct stat st;
      if (fstat(fd.get(), &st) != 0) THROW_SYSTEM();
      if (st.st_uid == geteuid()) {
        // Nobody else may put a name into it between a file's creation and its move.
        if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) THROW_SYSTEM();
        return fd;
      }
      LOG("Transfer folder %s belongs to uid %d, made again\n", str_path.c_str(),
          static_cast<int>(st.st_uid));
      if (rmdir(str_path.c_str()) != 0 && errno != ENOENT) THROW_SYSTEM();
    } else if (errno == ELOOP || errno == ENOTDIR) {
      LOG("Transfer folder %s is not a folder, made again\n", str_path.c_str());
      if (unlink(str_path.c_str()) != 0 && errno != ENOENT) THROW_SYSTEM();
    } else if (errno != ENOENT) {
      THROW_SYSTEM();
    }
    if (mkdir(str_path.c_str(), 0700) != 0 && errno != EEXIST) THROW_SYSTEM();
  }
  THROW_SYSTEM_MSG(EAGAIN, "The transfer folder " << str_path << " keeps being replaced");
}

// ---------------------------------------------------------------------------------------------
// TransferClock

timeval TransferClock::Now() const {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

void TransferClock::Sleep(unsigned int iSeconds) const { sleep(iSeconds); }

void TransferClock::USleep(unsigned int iMicros) const { usleep(iMicros); }

const TransferClock& TransferClock::Real() {
  static const TransferClock clock;
  return clock;
}

// ---------------------------------------------------------------------------------------------
// BandwidthLimiter

BandwidthLimiter::BandwidthLimiter(const TransferClock* pClockIn)
    : pClock(pClockIn ? pClockIn : &TransferClock::Real()) {
  last_count_time = pClock->Now();
}

void BandwidthLimiter::SetBandwidth(double bMaxBandwidth) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  dBandwidth = bMaxBandwidth * 1024;
  dBurstSize = 2 * bMaxBandwidth * 1024;
}

double BandwidthLimiter::TimeDiff() const {
  timeval tvNow = pClock->Now();
  double dDiff = static_cast<double>(tvNow.tv_sec - last_count_time.tv_sec) +
                 static_cast<double>(tvNow.tv_usec - last_count_time.tv_usec) / 1000000.0;
  // A wall clock set back must not drain the bucket: that would stall every transfer of the
  // direction for as long as the clock went back.
  return dDiff < 0 ? 0 : dDiff;
}

size_t BandwidthLimiter::GetAvailableSize(size_t s_size, size_t s_number) {
  if (s_size == 0 || s_number == 0) return 0;
  if (dBandwidth.load() == 0) return s_number;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  double dRate = dBandwidth.load();
  if (dRate == 0) return s_number;
  double dRequest = static_cast<double>(s_size) * static_cast<double>(s_number);
  while (true) {
    dReserveSize = std::min(dReserveSize + TimeDiff() * dRate, dBurstSize);
    last_count_time = pClock->Now();
    if (dReserveSize >= dRequest) {
      dReserveSize -= dRequest;
      return s_number;
    }
    double dDeficit = dRequest - dReserveSize;
    dReserveSize = 0;
    dRequest = static_cast<double>(static_cast<uint64_t>(dDeficit));
    double dWait = dDeficit / dRate;
    unsigned int iSeconds = static_cast<unsigned int>(dWait);
    if (iSeconds > 0) pClock->Sleep(iSeconds);
    unsigned int iMicros = static_cast<unsigned int>(static_cast<int64_t>(dWait * 1000000) % 1000000);
    if (iMicros > 0) pClock->USleep(iMicros);
  }
}

void BandwidthLimiter::PushBack(size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  dReserveSize = std::min(dReserveSize + static_cast<double>(size), dBurstSize);
}

void BandwidthLimiter::BeginTransfer() {
  if (dBandwidth.load() == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The burst is for catching up after a stall inside a transfer; filled while nothing moved, it
  // would let the first two seconds' worth of a new transfer go out at full speed.
  dReserveSize = 0;
  last_count_time = pClock->Now();
}

// ---------------------------------------------------------------------------------------------
// File_Media

const size_t File_Media::kReadAbort = CURL_READFUNC_ABORT;

struct File_Media::Digest {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> upCtx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

File_Media::File_Media() = default;

File_Media::File_Media(std::string str_path, Type type) { SetPath(std::move(str_path), type); }

File_Media::~File_Media() {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    try {
      CloseFile();
    } catch (...) {
      // Already logged by the throw; a destructor has no one to report to.
    }
    if (bTempFile && fdFolder) unlinkat(fdFolder.get(), str_file_name.c_str(), 0);
  } catch (...) {
  }
}

void File_Media::ResetCounters() {
  i64Size = 0;
  i64Pos = 0;
  i64Leng = -1;
  dqTrans.clear();
  iRecordSize = 0;
  bLimitBegun = false;
  bSourceChanged = false;
  bCheckContent = false;
  i64ContentLimit = -1;
  i64Received = 0;
  bContentOverrun = false;
  upDigest.reset();
  iWriteError = 0;
}

void File_Media::CheckContent(int64_t i64Limit, bool bDigest) {
  bCheckContent = true;
  i64ContentLimit = i64Limit;
  i64Received = 0;
  bContentOverrun = false;
  upDigest.reset();
  if (!bDigest) return;
  auto upNew = std::make_unique<Digest>();
  if (!upNew->upCtx || EVP_DigestInit_ex(upNew->upCtx.get(), EVP_md5(), nullptr) != 1) {
    THROW("MD5 digest cannot be started.");
  }
  upDigest = std::move(upNew);
}

std::string File_Media::GetContentMd5() {
  if (!upDigest) return "";
  // Read from a copy, so that the digest could go on.
  Digest copy;
  unsigned char szDigest[EVP_MAX_MD_SIZE];
  unsigned int iLen = 0;
  if (!copy.upCtx || EVP_MD_CTX_copy_ex(copy.upCtx.get(), upDigest->upCtx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.upCtx.get(), szDigest, &iLen) != 1) {
    THROW("MD5 digest cannot be read.");
  }
  return Hex_Text(szDigest, iLen);
}

bool File_Media::SourceDiffers() {
  struct stat st;
  if (fstat(fileno(pFile), &st) != 0) return true;
  return st.st_size != s_stat.st_size || st.st_mtim.tv_sec != s_stat.st_mtim.tv_sec ||
         st.st_mtim.tv_nsec != s_stat.st_mtim.tv_nsec;
}

BandwidthLimiter* File_Media::LimiterForTransfer() {
  BandwidthLimiter* pLimiter = pBWLimiter;
  if (pLimiter != nullptr && !bLimitBegun) {
    bLimitBegun = true;
    pLimiter->BeginTransfer();
  }
  return pLimiter;
}

void File_Media::TakeSourceStat(const struct stat& st) {
  s_stat = st;
  i64Size = static_cast<int64_t>(st.st_size);
  i64ModifiedTime = static_cast<int64_t>(st.st_mtime);
  i64CreatedTime = static_cast<int64_t>(st.st_atime);
}

void File_Media::OpenSource(int iFolder, const char* pszName) {
  // Non-blocking: a FIFO put in the file's place must not hold the transfer; a regular file
  // reads the same either way.
  ScopedFd fd(openat(iFolder, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) THROW_SYSTEM();
  if (!S_ISREG(st.st_mode)) {
    THROW_SYSTEM_MSG(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, str_file_path << " is not a regular file");
  }
  pFile = fdopen(fd.get(), "r");
  if (pFile == nullptr) THROW_SYSTEM();
  fd.release();
  TakeSourceStat(st);
}

bool File_Media::CreateTemp(bool bReplace) {
  const char* pszName = str_file_name.c_str();
  // A leftover of an earlier run, or a link planted there, is gone before the exclusive create.
  if (bReplace && unlinkat(fdFolder.get(), pszName, 0) != 0 && errno != ENOENT) THROW_SYSTEM();
  ScopedFd fd(openat(fdFolder.get(), pszName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST && !bReplace) return false;
    THROW_SYSTEM();
  }
  bTempFile = true;
  if (fstat(fd.get(), &s_stat) != 0) THROW_SYSTEM();
  pFile = fdopen(fd.get(), "w+");
  if (pFile == nullptr) THROW_SYSTEM();
  fd.release();
  return true;
}

void File_Media::RequireSameFile() {
  struct stat st;
  if (fstatat(fdFolder.get(), str_file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) THROW_SYSTEM();
  if (!Same_File(st, s_stat)) THROW("The file " << str_file_path << " was replaced.");
}

void File_Media::SetPath(std::string str_path, Type type) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  CloseFile();
  if (type == Download) {
    ScopedFd fdNewFolder = Open_Folder_Of(str_path);
    OpenTemp(std::move(fdNewFolder), std::move(str_path));
    return;
  }
  str_file_path = std::move(str_path);
  fdFolder.reset();
  str_file_name.clear();
  ResetCounters();
  eType = Upload;
  bTempFile = false;
  s_stat = {};
  OpenSource(AT_FDCWD, str_file_path.c_str());
}

void File_Media::OpenTemp(ScopedFd fdNewFolder, std::string str_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  CloseFile();
  str_file_path = std::move(str_path);
  str_file_name = Basename(str_file_path);
  fdFolder = std::move(fdNewFolder);
  ResetCounters();
  eType = Download;
  bTempFile = false;
  CreateTemp(true);
}

void File_Media::ReopenFile() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (str_file_path.empty()) THROW_SYSTEM_MSG(EINVAL, strerror(EINVAL));
  if (bTempFile) {
    CloseFile();
    ResetCounters();
    eType = Download;
    CreateTemp(true);
    return;
  }
  ResetCounters();
  eType = Upload;
  // The source's path may lead elsewhere by now (a folder on the way replaced by a link): the
  // descriptor still holds the file the transfer began with.
  if (pFile != nullptr) {
    struct stat st;
    clearerr(pFile);
    if (fseeko(pFile, 0, SEEK_SET) != 0 || fstat(fileno(pFile), &st) != 0) THROW_SYSTEM();
    TakeSourceStat(st);
    return;
  }
  struct stat stOpened = s_stat;
  OpenSource(AT_FDCWD, str_file_path.c_str());
  if (stOpened.st_ino != 0 && !Same_File(stOpened, s_stat)) {
    LOG("Upload source is another file now: %s\n", str_file_path.c_str());
    bSourceChanged = true;
  }
}

void File_Media::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pFile == nullptr) return;
  // A buffered write that fails only here (full disk, I/O error) must not pass for a complete file.
  int iErr = 0;
  if (fflush(pFile) != 0) iErr = errno;
  if (fclose(pFile) != 0 && iErr == 0) iErr = errno;
  pFile = nullptr;
  if (iErr != 0) THROW_SYSTEM_MSG(iErr, strerror(iErr));
  // Stamping an upload source would put the old modification time back over an edit made while it
  // was read, and that edit would then never be synchronised.
  if (eType == Upload) return;
  // By the name in the held folder, never through a link.
  struct timespec times[2] = {{static_cast<time_t>(i64CreatedTime), 0},
                              {static_cast<time_t>(i64ModifiedTime), 0}};
  if (utimensat(fdFolder.get(), str_file_name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) THROW_SYSTEM();
  struct stat st;
  if (fstatat(fdFolder.get(), str_file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) THROW_SYSTEM();
  RequireKeptTime(static_cast<int64_t>(st.st_mtime));
}

void File_Media::RequireKeptTime(int64_t iKept) const {
  // A file system clamps a time outside its range (ext4 keeps 1901 to 2446) without a failure;
  // the file would then disagree with its source at every comparison. A coarse one (FAT) keeps
  // a time near the one set, which stands for it.
  if (timeKeeping.Agrees(iKept, i64ModifiedTime)) return;
  THROW_SYSTEM_MSG(EOVERFLOW, "The local file system cannot keep the modification time "
                                  << TimeToString(i64ModifiedTime) << " of " << str_file_path);
}

void File_Media::MoveTo(std::string str_new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  CloseFile();
  ScopedFd fdDest = Open_Folder_Of(str_new_path);
  MoveTo(fdDest.get(), std::move(str_new_path));
}

void File_Media::MoveTo(int iDestFolder, std::string str_new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  CloseFile();
  // An upload source moved away: by its folder as its path names it.
  if (!fdFolder) {
    fdFolder = Open_Folder_Of(str_file_path);
    str_file_name = Basename(str_file_path);
  }
  // Whatever was put at the name since would be moved into place instead of the file written.
  RequireSameFile();
  if (renameat(fdFolder.get(), str_file_name.c_str(), iDestFolder, Basename(str_new_path).c_str()) == 0) {
    // The old name is no longer ours; a later unlink of it could remove someone else's new file.
    bTempFile = false;
    return;
  }
  LOG("rename failed %s\n", strerror(errno));
  LOG("Copy File %s to %s\n", str_file_path.c_str(), str_new_path.c_str());
  CopyTo(iDestFolder, str_new_path);
}

void File_Media::CopyTo(int iDestFolder, const std::string& str_new_path) {
  pBWLimiter = nullptr;
  // Read again by its name in its folder, and only when that is still the file written.
  struct stat stWritten = s_stat;
  ResetCounters();
  eType = Upload;
  bTempFile = true;
  OpenSource(fdFolder.get(), str_file_name.c_str());
  if (!Same_File(stWritten, s_stat)) {
    bTempFile = false;  // the name holds someone else's file now
    THROW("The file " << str_file_path << " was replaced.");
  }

  // Copy into a fresh file beside the destination and rename it over, so that a failed copy never
  // leaves the destination truncated or deleted, nor writes through a link there.
  File_Media fmTarget;
  fmTarget.fdFolder.reset(fcntl(iDestFolder, F_DUPFD_CLOEXEC, 0));
  if (!fmTarget.fdFolder) THROW_SYSTEM();
  fmTarget.eType = Download;
  fmTarget.SetTimeKeeping(timeKeeping);
  bool bCreated = false;
  for (int i = 0; i < 100 && !bCreated; ++i) {
    fmTarget.str_file_name = Copy_Temp_Name();
    fmTarget.str_file_path = Path_Join(Dirname(str_new_path), fmTarget.str_file_name);
    bCreated = fmTarget.CreateTemp(false);
  }
  if (!bCreated) THROW_SYSTEM_MSG(EEXIST, "no free temporary name beside " << str_new_path);

  std::vector<char> vBuffer(65536);
  while (true) {
    size_t iRead = Upload_Callback(vBuffer.data(), 1, vBuffer.size(), this);
    if (iRead == 0) break;
    if (iRead == kReadAbort) {
      THROW_SYSTEM_MSG(EIO, "The file changed while it was copied: " << str_file_path);
    }
    errno = 0;
    if (Download_Callback(vBuffer.data(), 1, iRead, &fmTarget) != iRead) {
      if (errno == 0) errno = EIO;
      THROW_SYSTEM();
    }
  }
  if (ferror(pFile)) {
    if (errno == 0) errno = EIO;
    THROW_SYSTEM();
  }
  fmTarget.SetModifiedTime(i64ModifiedTime);
  fmTarget.SetCreatedTime(i64CreatedTime);
  fmTarget.CloseFile();
  if (renameat(iDestFolder, fmTarget.str_file_name.c_str(), iDestFolder,
               Basename(str_new_path).c_str()) != 0) {
    THROW_SYSTEM();
  }
  fmTarget.bTempFile = false;
}

std::string File_Media::GetString() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pFile == nullptr) return "";
  fflush(pFile);
  off_t iOffset = ftello(pFile);
  fseeko(pFile, 0, SEEK_SET);
  std::string str_result;
  if (iOffset >= 0 && iOffset < 4096) {
    char szBuffer[4096] = {0};
    size_t iRead = fread(szBuffer, 1, static_cast<size_t>(iOffset), pFile);
    str_result.assign(szBuffer, iRead);
    LOG("%s\n", szBuffer);
  } else {
    LOG("Too large.\n");
  }
  fseeko(pFile, iOffset, SEEK_SET);
  return str_result;
}

size_t File_Media::Download_Callback(const char* pszBuf, size_t size, size_t nmemb, void* pStr) {
  File_Media* pMedia = static_cast<File_Media*>(pStr);
  if (pMedia == nullptr || pMedia->pFile == nullptr) return 0;
  try {
    if (pMedia->bCheckContent) {
      int64_t i64Bytes = static_cast<int64_t>(size * nmemb);
      if (pMedia->i64ContentLimit >= 0 && pMedia->i64Received + i64Bytes > pMedia->i64ContentLimit) {
        // Refused whole: the body is longer than the file can be, and the transfer ends here.
        pMedia->bContentOverrun = true;
        LOG("Download body passes %lld bytes\n", static_cast<long long>(pMedia->i64ContentLimit));
        return 0;
      }
    }
    BandwidthLimiter* pLimiter = pMedia->LimiterForTransfer();
    if (pLimiter) nmemb = pLimiter->GetAvailableSize(size, nmemb);
    size_t iWritten = fwrite(pszBuf, size, nmemb, pMedia->pFile);
    if (pMedia->bCheckContent) {
      pMedia->i64Received += static_cast<int64_t>(size * iWritten);
      if (pMedia->upDigest &&
          EVP_DigestUpdate(pMedia->upDigest->upCtx.get(), pszBuf, size * iWritten) != 1) {
        LOG("MD5 digest update failed\n");
        return 0;
      }
    }
    if (iWritten < nmemb && pLimiter) pLimiter->PushBack(nmemb - iWritten);
    int iErr = errno;
    // Kept for the caller: the HTTP client only learns that the transfer was aborted.
    if (iWritten < nmemb && iErr != 0) pMedia->iWriteError = iErr;
    pMedia->RecordTransSize(iWritten);
    errno = iErr;
    return iWritten;
  } catch (const std::exception& e) {
    LOG("Download_Callback %s\n", e.what());
  } catch (...) {
    LOG("Download_Callback unknown exception\n");
  }
  return 0;
}

size_t File_Media::Upload_Callback(char* pszBuf, size_t size, size_t nmemb, void* pStr) {
  File_Media* pMedia = static_cast<File_Media*>(pStr);
  if (pMedia == nullptr || pMedia->pFile == nullptr) return 0;
  try {
    if (pMedia->i64Leng != -1) {
      size_t iMax = size == 0 ? 0 : static_cast<size_t>(std::max<int64_t>(pMedia->i64Leng, 0)) / size;
      nmemb = std::min(nmemb, iMax);
    }
    // A source edited or truncated while it is read: what was declared to the other end (its size,
    // the modification time the copy gets) no longer holds, and waiting for bytes that will not
    // come would hold the transfer until the peer gives up.
    auto fnAbort = [pMedia](const char* pszWhy) {
      pMedia->bSourceChanged = true;
      LOG("Upload source %s: %s\n", pszWhy, pMedia->str_file_path.c_str());
      return kReadAbort;
    };
    bool bSource = pMedia->eType == Upload;
    if (bSource && (pMedia->bSourceChanged || pMedia->SourceDiffers())) return fnAbort("changed");
    BandwidthLimiter* pLimiter = nmemb == 0 ? nullptr : pMedia->LimiterForTransfer();
    if (pLimiter) nmemb = pLimiter->GetAvailableSize(size, nmemb);
    size_t iRead = nmemb == 0 ? 0 : fread(pszBuf, size, nmemb, pMedia->pFile);
    if (iRead < nmemb && pLimiter) pLimiter->PushBack(nmemb - iRead);
    if (bSource && iRead < nmemb && pMedia->i64Leng != -1) return fnAbort("ended early");
    pMedia->RecordTransSize(iRead);
    if (pMedia->i64Leng != -1) pMedia->i64Leng -= static_cast<int64_t>(size * iRead);
    return iRead;
  } catch (const std::exception& e) {
    LOG("Upload_Callback %s\n", e.what());
  } catch (...) {
    LOG("Upload_Callback unknown exception\n");
  }
  return 0;
}

void File_Media::RecordTransSize(size_t iSize) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  iRecordSize += iSize;
  int64_t i64Total = i64Size.load();
  if (pFile != nullptr && i64Total != 0) {
    dProgress = static_cast<double>(ftello(pFile)) / static_cast<double>(i64Total);
  }
  auto tNow = ToTimePoint(pClock->Now());
  dqTrans.emplace_back(tNow, iSize);
  while (!dqTrans.empty() &&
         std::chrono::duration_cast<std::chrono::milliseconds>(tNow - dqTrans.front().first).count() >
             BandWidthDurationMS) {
    iRecordSize -= dqTrans.front().second;
    dqTrans.pop_front();
  }
}

double File_Media::GetCurrentBW() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (dqTrans.empty()) return 0;
  auto tNow = ToTimePoint(pClock->Now());
  int iAge = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(tNow - dqTrans.front().first).count());
  if (iAge < 1) iAge = 1;
  return static_cast<double>(iRecordSize) * 1000.0 / iAge;
}

void File_Media::Update_Pos() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pFile != nullptr) i64Pos = static_cast<int64_t>(ftello(pFile));
}

void File_Media::Reset_Pos() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pFile != nullptr) fseeko(pFile, static_cast<off_t>(i64Pos), SEEK_SET);
}

void File_Media::Set_Leng(int64_t i64NewLeng) { i64Leng = std::min(i64NewLeng, i64Size.load() - i64Pos); }

// The local end of every file transfer (File_Media) and the shared token-bucket bandwidth limiter.
// The HTTP client reads request bodies from and writes response bodies into a media through its two
// static callbacks; the Drive and local back-ends open, date, position and move it; the task pool
// reads its progress and speed for the status report.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tools/scoped_fd.h"
#include "tools/time_keeping.h"

// Wall clock and sleeps used by the limiter and the media's sample window. Tests substitute a fake
// so that waits of many seconds take none; production uses TransferClock::Real().
class TransferClock {
 public:
  virtual ~TransferClock() = default;
  // The wall-clock time now (gettimeofday).
  virtual timeval Now() const;
  // Sleeps whole seconds (sleep) and microseconds below one second (usleep).
  virtual void Sleep(unsigned int iSeconds) const;
  virtual void USleep(unsigned int iMicros) const;

  // The process-wide real clock; lives for the whole program.
  static const TransferClock& Real();
};

// Token bucket shared by all transfers of one direction and by the settings watcher. The refill
// rate is the limit; the bucket holds two seconds of it. Thread-safe: the mutex is held through the
// waits, so the transfers of a direction are served one at a time while one of them waits.
class BandwidthLimiter {
 public:
  // Unlimited (rate, burst and reserve 0). pClock null: the real clock. The clock is not owned and
  // must outlive the limiter.
  explicit BandwidthLimiter(const TransferClock* pClock = nullptr);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Sets the limit in KB/s (0 = unlimited); keeps the current reserve and refill time. Waits for a
  // sleeping GetAvailableSize to be served.
  void SetBandwidth(double bMaxBandwidth);

  // Blocks until s_size * s_number bytes of tokens have been taken; never shortens the request.
  // Returns s_number, or 0 when either argument is 0. Takes no lock when unlimited.
  size_t GetAvailableSize(size_t s_size, size_t s_number);

  // Returns unused tokens; the reserve never rises above the burst.
  void PushBack(size_t size);

  // A transfer of this direction sends its first byte: the bucket starts empty, so the tokens
  // gathered while the direction was idle do not let the transfer's start run above the limit.
  // Called by the media's callbacks; takes no lock when unlimited.
  void BeginTransfer();

  double GetBandwidth() const { return dBandwidth.load(); }

 private:
  // Seconds since last_count_time (not updated here). Caller holds the mutex.
  double TimeDiff() const;

  timeval last_count_time;
  std::recursive_mutex mutex;
  double dBurstSize = 0;
  double dReserveSize = 0;
  // Read without the lock for the unlimited fast path.
  std::atomic<double> dBandwidth{0};
  const TransferClock* pClock;
};

// One transfer's local file: an upload source opened for reading, or a download target that is a
// temporary file deleted on destruction unless it was moved away. Driven by one task thread; the
// status thread may call GetCurrentBW, GetProgress, Get_Size and IsTemp at any time. Operations that
// touch the stream take the media's recursive mutex; the plain getters and setters do not.
class File_Media {
 public:
  enum Type { Upload = 0, Download = 1 };

  // Length of the speed sample window in milliseconds.
  static constexpr int BandWidthDurationMS = 1000;

  // A closed media: not temporary, no limiter, position 0, length -1, size 0, times 0.
  File_Media();
  // A closed media, then SetPath(str_path, type); throws what SetPath throws.
  File_Media(std::string str_path, Type type);
  // Closes the file (ignoring any failure) and unlinks it when it is temporary. Never throws.
  ~File_Media();
  File_Media(const File_Media&) = delete;
  File_Media& operator=(const File_Media&) = delete;

  // Closes the current file (not deleting a previous temporary one) and opens str_path: Download
  // creates it afresh (as OpenTemp, in its folder as the path names it) and marks it temporary;
  // Upload opens it for reading without following a link at its last component, refuses anything
  // but a regular file (EISDIR for a folder, EINVAL otherwise) and takes size, modification time
  // and access time ("created") from fstat. Throws std::system_error of errno on failure, leaving
  // no file open.
  void SetPath(std::string str_path, Type type);

  // As SetPath(str_path, Download), in the folder fdFolder (taken over) under the last component
  // of str_path; the path only names the file. Whatever lies at that name (a leftover, a link) is
  // removed and the file created exclusively, never through a link (O_EXCL, O_NOFOLLOW). The
  // media keeps the folder open: every later step on the file (its times, the move, the removal)
  // goes through it, so the folder's path leading elsewhere meanwhile changes nothing.
  void OpenTemp(ScopedFd fdFolder, std::string str_path);

  // Starts the file again: a temporary file is created afresh as OpenTemp does (size 0 until set
  // again); an upload source is read again from its start through the descriptor opened at the
  // start, with size and times from fstat now, so that a path that leads elsewhere meanwhile is
  // never read. A source closed meanwhile is opened by its path without following a link; when
  // that is not the file opened at the start (device and inode) it is marked changed
  // (SourceChanged) and the read callback gives none of it. Throws std::system_error (EINVAL
  // without a path; errno on failure).
  void ReopenFile();

  // Flushes and closes the file. A Download target is then stamped with access time := created time
  // and modification time := modified time; an Upload source's times are left alone, so an edit made
  // during the upload stays visible. Throws std::system_error when the flush or close fails (e.g.
  // ENOSPC, EIO; nothing is stamped then) or when the times cannot be set, and EOVERFLOW when the
  // file system keeps a modification time that does not agree with the one set (SetTimeKeeping; a
  // time outside its range): the file would never agree with its source. The file is closed either
  // way. Nothing happens when no file is open.
  void CloseFile();

  // Closes (stamping the times) and moves the file to str_new_path, replacing an existing file or
  // link there (never writing through it). When rename fails (e.g. across file systems) the
  // content is copied into a fresh file created exclusively beside the destination, which then
  // replaces it at once; the source becomes temporary and is deleted with this media. A failed
  // copy throws std::system_error and leaves any existing destination untouched. Throws
  // std::runtime_error when the temporary file's name no longer holds the file created there.
  void MoveTo(std::string str_new_path);
  // The same into the open folder iDestFolder (not taken over) under the last component of
  // str_new_path, which otherwise only names the destination.
  void MoveTo(int iDestFolder, std::string str_new_path);

  // The content from the start of the file up to the current offset when that is below 4096 bytes,
  // else "" (logs "Too large."); the offset is unchanged. "" when no file is open.
  std::string GetString();

  // libcurl write callback (pStr is the media): writes through the limiter; returns the count of
  // elements written, fewer on failure (and when CheckContent's limit is passed), keeping the
  // failure's errno (WriteError). Never throws.
  static size_t Download_Callback(const char* pszBuf, size_t size, size_t nmemb, void* pStr);
  // libcurl read callback (pStr is the media): reads at most the remaining length through the
  // limiter; returns the count of elements read, 0 at the end. An Upload source that changed since
  // it was opened (size or modification time), or that ends before the remaining length, gives
  // kReadAbort instead and is marked (SourceChanged): a request body must never promise bytes
  // the file no longer has. Never throws.
  static size_t Upload_Callback(char* pszBuf, size_t size, size_t nmemb, void* pStr);
  // What Upload_Callback returns to abort the transfer: libcurl's CURL_READFUNC_ABORT.
  static const size_t kReadAbort;
  // True once Upload_Callback found the source changed or short; cleared when a file is opened.
  bool SourceChanged() const { return bSourceChanged.load(); }

  // From now until another file is opened or this one reopened, the write callback counts the
  // bytes it writes and, when bDigest, keeps their MD5 digest; with i64Limit >= 0 it refuses the
  // bytes that would take the count past i64Limit (aborting the transfer) and marks the media
  // (ContentOverrun). A download is checked against its source's size and digest this way.
  void CheckContent(int64_t i64Limit, bool bDigest);
  // Bytes written since CheckContent (0 without it).
  int64_t Get_Received() const { return i64Received; }
  bool ContentOverrun() const { return bContentOverrun; }
  // The errno of the write callback's last failed write (ENOSPC, EFBIG, EIO ...); 0 when none
  // failed since the file was opened.
  int WriteError() const { return iWriteError; }
  // Lower-case hex MD5 of the bytes written since CheckContent(..., true); "" without a digest.
  std::string GetContentMd5();

  // Records one transfer sample of iSize bytes, updates the progress and drops samples older than
  // the window.
  void RecordTransSize(size_t iSize);
  // Bytes per second over the sample window; 0 without samples.
  double GetCurrentBW();
  double GetProgress() const { return dProgress.load(); }

  // Attaches a limiter (not owned; it must outlive its use here), or detaches it with null. The
  // limit holds from the next byte the callbacks move.
  void SetBandwidthLimiter(BandwidthLimiter* pBW) {
    pBWLimiter = pBW;
    bLimitBegun = false;
  }
  // Clock of the sample window; null: the real clock. Not owned.
  void SetClock(const TransferClock* pNewClock) {
    pClock = pNewClock ? pNewClock : &TransferClock::Real();
  }

  // How the file system of a Download target keeps times: CloseFile takes a kept time within its
  // step for the time set (a FAT file keeps even seconds). Default: to the second.
  void SetTimeKeeping(const TimeKeeping& keeping) { timeKeeping = keeping; }

  void SetSize(int64_t i64NewSize) { i64Size = i64NewSize; }
  int64_t Get_Size() const { return i64Size.load(); }
  void SetModifiedTime(int64_t i64Time) { i64ModifiedTime = i64Time; }
  int64_t GetModifiedTime() const { return i64ModifiedTime; }
  void SetCreatedTime(int64_t i64Time) { i64CreatedTime = i64Time; }
  int64_t GetCreatedTime() const { return i64CreatedTime; }

  // Saves the stream's current offset as the position (start of the next upload chunk).
  void Update_Pos();
  // Seeks the stream back to the saved position (to resend a chunk).
  void Reset_Pos();
  int64_t Get_Pos() const { return i64Pos; }
  // Length the read callback may still deliver: the smaller of the value and size - position
  // (-1, up to the end of the file, stays -1).
  void Set_Leng(int64_t i64NewLeng);
  int64_t Get_Leng() const { return i64Leng; }
  bool IsTemp() const { return bTempFile.load(); }

 private:
  // Drops what belongs to the previous file: size, position, length, samples.
  void ResetCounters();
  // The limiter for the callback about to move bytes; tells it when this transfer begins.
  BandwidthLimiter* LimiterForTransfer();
  // Opens pszName of the folder iFolder (or AT_FDCWD) for reading as an Upload source, never
  // through a link at its last component and only when it is a regular file; s_stat, size and
  // times from fstat. Caller holds the mutex.
  void OpenSource(int iFolder, const char* pszName);
  // Takes s_stat, size, modification and access ("created") time of an Upload source from st.
  void TakeSourceStat(const struct stat& st);
  // Creates str_file_name in fdFolder as the temporary Download target, never through a link; with
  // bReplace whatever lies at the name is removed first, else false when the name is taken.
  // Caller holds the mutex.
  bool CreateTemp(bool bReplace);
  // Throws std::runtime_error unless the file's name in its folder still holds the file opened.
  void RequireSameFile();
  // Copies the closed file into a fresh file in iDestFolder and renames that over the
  // destination's name (MoveTo across file systems). Caller holds the mutex.
  void CopyTo(int iDestFolder, const std::string& str_new_path);
  // Whether the open Upload source differs in size or modification time from its fstat at open.
  bool SourceDiffers();
  // EOVERFLOW unless iKept, the modification time the file system kept, agrees with the one set.
  void RequireKeptTime(int64_t iKept) const;

  // The MD5 state of CheckContent; defined in the source file.
  struct Digest;

  std::recursive_mutex mutex;
  FILE* pFile = nullptr;
  std::deque<std::pair<std::chrono::system_clock::time_point, size_t>> dqTrans;
  BandwidthLimiter* pBWLimiter = nullptr;
  // The limiter has been told that this file's transfer began. Touched only by the thread that
  // drives the media.
  bool bLimitBegun = false;
  std::string str_file_path;
  // The folder of a Download target and the target's name in it, for every step on it after the
  // open (none for an Upload source).
  ScopedFd fdFolder;
  std::string str_file_name;
  // fstat of the file at its open: size and times of an Upload source, device and inode of either.
  struct stat s_stat {};
  std::atomic<bool> bTempFile{false};
  int64_t i64Pos = 0;
  int64_t i64Leng = -1;
  std::atomic<int64_t> i64Size{0};
  int64_t i64ModifiedTime = 0;
  int64_t i64CreatedTime = 0;
  size_t iRecordSize = 0;
  std::atomic<double> dProgress{0};
  // Kind of the open file: decides whether closing stamps its times.
  Type eType = Upload;
  TimeKeeping timeKeeping;
  const TransferClock* pClock = &TransferClock::Real();
  // Source checks of the read callback, and content checks of the write callback. Touched by the
  // thread that drives the media (the flag is read by others too).
  std::atomic<bool> bSourceChanged{false};
  bool bCheckContent = false;
  int64_t i64ContentLimit = -1;
  int64_t i64Received = 0;
  bool bContentOverrun = false;
  std::unique_ptr<Digest> upDigest;
  int iWriteError = 0;
};

// Opens the transfer folder str_path, which holds the downloads' temporary files, never through a
// link: a link or anything but a folder at that name, and a folder of another user, is removed and
// the folder made again (mode 0700, as the effective user); a missing one is made (its parent never
// is); group and others lose their access to it. Throws std::system_error of errno when it cannot
// be opened, removed or made.
ScopedFd Open_Transfer_Folder(const std::string& str_path);

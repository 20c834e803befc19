// Transfer media (open, callbacks, progress, speed, times, move) and the token-bucket limiter.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"
#include "tools.h"

using testenv::Exists;
using testenv::ReadFile;
using testenv::StderrCapture;
using testenv::TempDir;
using testenv::WriteFile;

namespace {

// A wall clock that moves only when told to or when someone sleeps on it.
class FakeClock : public TransferClock {
 public:
  timeval Now() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return tvNow;
  }
  void Sleep(unsigned int iSeconds) const override {
    std::lock_guard<std::mutex> lock(mutex);
    vSeconds.push_back(iSeconds);
    AdvanceLocked(static_cast<int64_t>(iSeconds) * 1000000);
  }
  void USleep(unsigned int iMicros) const override {
    std::lock_guard<std::mutex> lock(mutex);
    vMicros.push_back(iMicros);
    AdvanceLocked(iMicros);
  }
  void Advance(int64_t i64Micros) {
    std::lock_guard<std::mutex> lock(mutex);
    AdvanceLocked(i64Micros);
  }
  int64_t NowMicros() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int64_t>(tvNow.tv_sec) * 1000000 + tvNow.tv_usec;
  }
  std::vector<unsigned int> Seconds() const {
    std::lock_guard<std::mutex> lock(mutex);
    return vSeconds;
  }
  std::vector<unsigned int> Micros() const {
    std::lock_guard<std::mutex> lock(mutex);
    return vMicros;
  }
  void ClearSleeps() {
    std::lock_guard<std::mutex> lock(mutex);
    vSeconds.clear();
    vMicros.clear();
  }

 private:
  void AdvanceLocked(int64_t i64Micros) const {
    int64_t i64Now = static_cast<int64_t>(tvNow.tv_sec) * 1000000 + tvNow.tv_usec + i64Micros;
    tvNow.tv_sec = static_cast<time_t>(i64Now / 1000000);
    tvNow.tv_usec = static_cast<suseconds_t>(i64Now % 1000000);
  }

  mutable std::mutex mutex;
  mutable timeval tvNow{1700000000, 0};
  mutable std::vector<unsigned int> vSeconds;
  mutable std::vector<unsigned int> vMicros;
};

struct stat StatOf(const std::string& str_path) {
  struct stat st {};
  EXPECT_EQ(stat(str_path.c_str(), &st), 0) << str_path;
  return st;
}

void SetTimes(const std::string& str_path, time_t tAccess, time_t tModified) {
  struct utimbuf ut{tAccess, tModified};
  ASSERT_EQ(utime(str_path.c_str(), &ut), 0);
}

int ErrorCodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

std::vector<std::string> ListNames(const std::string& str_dir) {
  std::vector<std::string> vNames;
  DIR* pDir = opendir(str_dir.c_str());
  if (pDir == nullptr) return vNames;
  while (dirent* pEnt = readdir(pDir)) {
    std::string str_name = pEnt->d_name;
    if (str_name != "." && str_name != "..") vNames.push_back(str_name);
  }
  closedir(pDir);
  return vNames;
}

std::string Pattern(size_t iSize) {
  std::string str;
  for (size_t i = 0; i < iSize; ++i) str += static_cast<char>('a' + i % 26);
  return str;
}

// Writes the whole text through the write callback.
void WriteAll(File_Media& fm, const std::string& str) {
  ASSERT_EQ(File_Media::Download_Callback(str.data(), 1, str.size(), &fm), str.size());
}

// While alive, writes past iBytes fail with EFBIG instead of raising SIGXFSZ: a write that fails
// as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t iBytes) {
    struct sigaction saIgnore {};
    saIgnore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &saIgnore, &saOld);
    if (getrlimit(RLIMIT_FSIZE, &rlOld) != 0) return;
    struct rlimit rlSmall = rlOld;
    rlSmall.rlim_cur = iBytes;
    bSet = setrlimit(RLIMIT_FSIZE, &rlSmall) == 0;
  }
  ~FileSizeLimit() {
    if (bSet) setrlimit(RLIMIT_FSIZE, &rlOld);
    sigaction(SIGXFSZ, &saOld, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return bSet; }

 private:
  struct rlimit rlOld {};
  struct sigaction saOld {};
  bool bSet = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening, closing and times

TEST(FileMedia, NewMediaIsClosedAndEmpty) {
  File_Media fm;
  EXPECT_EQ(fm.Get_Pos(), 0);
  EXPECT_EQ(fm.Get_Leng(), -1);
  EXPECT_EQ(fm.Get_Size(), 0);
  EXPECT_EQ(fm.GetModifiedTime(), 0);
  EXPECT_EQ(fm.GetCreatedTime(), 0);
  EXPECT_FALSE(fm.IsTemp());
  EXPECT_EQ(fm.GetProgress(), 0);
  EXPECT_EQ(fm.GetCurrentBW(), 0);
  EXPECT_EQ(fm.GetString(), "");
  fm.CloseFile();  // nothing open: no effect
}

TEST(FileMedia, UploadOnMissingFileThrowsEnoentAndLeavesNothingOpen) {
  TempDir dir;
  StderrCapture cap;
  EXPECT_EQ(ErrorCodeOf([&] { File_Media fm(dir / "missing", File_Media::Upload); }), ENOENT);
  File_Media fm;
  EXPECT_EQ(ErrorCodeOf([&] { fm.SetPath(dir / "missing", File_Media::Upload); }), ENOENT);
  EXPECT_EQ(fm.GetString(), "");  // no stream left behind
  EXPECT_NE(cap.Take().find("Throw "), std::string::npos);
}

TEST(FileMedia, UploadTakesSizeAndTimesFromTheFile) {
  TempDir dir;
  WriteFile(dir / "a", Pattern(1234));
  SetTimes(dir / "a", 1500000000, 1400000000);
  File_Media fm(dir / "a", File_Media::Upload);
  EXPECT_EQ(fm.Get_Size(), 1234);
  EXPECT_EQ(fm.GetModifiedTime(), 1400000000);
  EXPECT_EQ(fm.GetCreatedTime(), 1500000000);
  EXPECT_FALSE(fm.IsTemp());
}

TEST(FileMedia, ClosedDownloadCarriesTheTimesItsCallerSet) {
  TempDir dir;
  File_Media fm(dir / "d", File_Media::Download);
  EXPECT_TRUE(fm.IsTemp());
  WriteAll(fm, "hello");
  fm.SetModifiedTime(1400000000);
  fm.SetCreatedTime(1500000000);
  fm.CloseFile();
  struct stat st = StatOf(dir / "d");
  EXPECT_EQ(st.st_mtime, 1400000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_EQ(ReadFile(dir / "d"), "hello");
}

// A time the file system would clamp (ext4 keeps 1901 to 2446) must not pass for stored: the
// file would disagree with its source at every comparison.
TEST(FileMedia, CloseRefusesAModificationTimeTheFileSystemCannotKeep) {
  TempDir dir;
  int iClamped = 0;
  for (int64_t i64Time : {int64_t{253402300799}, int64_t{-5364662400}, int64_t{1400000000}}) {
    SCOPED_TRACE(i64Time);
    // What this file system does with the time.
    WriteFile(dir / "probe", "");
    struct timespec times[2] = {{1400000000, 0}, {static_cast<time_t>(i64Time), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "probe").c_str(), times, 0), 0);
    bool bKept = StatOf(dir / "probe").st_mtime == i64Time;
    if (!bKept) ++iClamped;

    File_Media fm(dir / "d", File_Media::Download);
    WriteAll(fm, "hello");
    fm.SetModifiedTime(i64Time);
    fm.SetCreatedTime(1400000000);
    EXPECT_EQ(ErrorCodeOf([&] { fm.CloseFile(); }), bKept ? 0 : EOVERFLOW);
  }
  // Where every time was kept the refusal was never called for: the check went untried here.
  if (iClamped == 0) GTEST_SKIP() << "this file system keeps every time tried";
}

// A download is checked against its source: the write callback counts and digests what it
// writes, and cuts off a body that runs past the limit.
TEST(FileMedia, WriteCallbackCountsDigestsAndLimitsTheContent) {
  TempDir dir;
  File_Media fm(dir / "d", File_Media::Download);
  EXPECT_EQ(fm.Get_Received(), 0);
  EXPECT_EQ(fm.GetContentMd5(), "");
  fm.CheckContent(10, true);
  WriteAll(fm, "hello");
  EXPECT_EQ(fm.Get_Received(), 5);
  EXPECT_EQ(fm.GetContentMd5(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(fm.GetContentMd5(), "5d41402abc4b2a76b9719d911017c592");  // reading ends nothing
  EXPECT_FALSE(fm.ContentOverrun());
  std::string str_more = " world";
  EXPECT_EQ(File_Media::Download_Callback(str_more.data(), 1, str_more.size(), &fm), 0u);
  EXPECT_TRUE(fm.ContentOverrun());
  EXPECT_EQ(fm.Get_Received(), 5);
  // Up to the limit exactly is taken.
  WriteAll(fm, "12345");
  EXPECT_EQ(fm.Get_Received(), 10);
  EXPECT_EQ(fm.GetContentMd5(), "dc4b56ff4967374b261a29cd4a90580d");  // "hello12345"

  // Without a limit or a digest only the count is kept; reopening forgets the check.
  fm.CheckContent(-1, false);
  WriteAll(fm, Pattern(100000));
  EXPECT_EQ(fm.Get_Received(), 100000);
  EXPECT_EQ(fm.GetContentMd5(), "");
  fm.ReopenFile();
  EXPECT_EQ(fm.Get_Received(), 0);
  EXPECT_FALSE(fm.ContentOverrun());
  WriteAll(fm, "x");
  EXPECT_EQ(fm.Get_Received(), 0);
}

TEST(FileMedia, DestroyingANeverMovedDownloadDeletesItsFile) {
  TempDir dir;
  {
    File_Media fm(dir / "d", File_Media::Download);
    WriteAll(fm, "partial");
    EXPECT_TRUE(Exists(dir / "d"));
  }
  EXPECT_FALSE(Exists(dir / "d"));
}

TEST(FileMedia, DestroyingAnUploadLeavesTheFileAndItsModificationTime) {
  TempDir dir;
  WriteFile(dir / "u", "content");
  SetTimes(dir / "u", 1500000000, 1400000000);
  {
    File_Media fm(dir / "u", File_Media::Upload);
    char szBuf[64];
    EXPECT_EQ(File_Media::Upload_Callback(szBuf, 1, sizeof(szBuf), &fm), 7u);
  }
  ASSERT_TRUE(Exists(dir / "u"));
  EXPECT_EQ(StatOf(dir / "u").st_mtime, 1400000000);
  EXPECT_EQ(ReadFile(dir / "u"), "content");
}

// Closing an upload must not put the recorded modification time back over an edit made while
// the file was being read: the edit would never be synchronised.
TEST(FileMedia, UploadCloseKeepsAnEditMadeDuringTheUpload) {
  TempDir dir;
  WriteFile(dir / "u", "old");
  SetTimes(dir / "u", 1000000000, 1000000000);
  File_Media fm(dir / "u", File_Media::Upload);
  ASSERT_EQ(fm.GetModifiedTime(), 1000000000);
  WriteFile(dir / "u", "edited while uploading");
  SetTimes(dir / "u", 1000000000, 1600000000);
  fm.CloseFile();
  EXPECT_EQ(StatOf(dir / "u").st_mtime, 1600000000);
  fm.SetPath(dir / "u", File_Media::Upload);  // and likewise when the media moves on
  WriteFile(dir / "u", "edited again");
  SetTimes(dir / "u", 1000000000, 1650000000);
  fm.SetPath(dir / "u", File_Media::Upload);
  EXPECT_EQ(fm.GetModifiedTime(), 1650000000);
}

// A write that fails only when the buffer is flushed (full disk) must not pass for a complete file.
TEST(FileMedia, CloseReportsAFailedFinalFlush) {
  TempDir dir;
  StderrCapture cap;
  File_Media fm(dir / "d", File_Media::Download);
  WriteAll(fm, "buffered, not yet written");
  time_t tNow = time(nullptr);
  fm.SetModifiedTime(tNow);
  fm.SetCreatedTime(tNow);
  {
    FileSizeLimit limit(0);
    ASSERT_TRUE(limit.Set());
    EXPECT_EQ(ErrorCodeOf([&] { fm.CloseFile(); }), EFBIG);
  }
  EXPECT_EQ(fm.GetString(), "");  // closed all the same
  fm.CloseFile();                 // and nothing left to fail
}

TEST(FileMedia, MoveToDoesNotPlaceAFileWhoseFlushFailed) {
  TempDir dir;
  WriteFile(dir / "dest", "previous version");
  StderrCapture cap;
  {
    File_Media fm(dir / "tmp", File_Media::Download);
    WriteAll(fm, "new version");
    time_t tNow = time(nullptr);
    fm.SetModifiedTime(tNow);
    fm.SetCreatedTime(tNow);
    FileSizeLimit limit(0);
    ASSERT_TRUE(limit.Set());
    EXPECT_EQ(ErrorCodeOf([&] { fm.MoveTo(dir / "dest"); }), EFBIG);
  }
  EXPECT_EQ(ReadFile(dir / "dest"), "previous version");
  EXPECT_EQ(ListNames(dir.path()), std::vector<std::string>{"dest"});
}

TEST(FileMedia, ReopenFile) {
  TempDir dir;
  StderrCapture cap;
  File_Media fmEmpty;
  EXPECT_EQ(ErrorCodeOf([&] { fmEmpty.ReopenFile(); }), EINVAL);

  // A download restarts empty and forgets its expected size.
  File_Media fmDown(dir / "d", File_Media::Download);
  fmDown.SetSize(100);
  WriteAll(fmDown, "first try");
  fmDown.ReopenFile();
  EXPECT_TRUE(fmDown.IsTemp());
  EXPECT_EQ(fmDown.Get_Size(), 0);
  EXPECT_EQ(ReadFile(dir / "d"), "");
  WriteAll(fmDown, "second");
  EXPECT_EQ(fmDown.GetString(), "second");

  // An upload source is read again from its start.
  WriteFile(dir / "u", "0123456789");
  File_Media fmUp(dir / "u", File_Media::Upload);
  char szBuf[16];
  ASSERT_EQ(File_Media::Upload_Callback(szBuf, 1, 4, &fmUp), 4u);
  fmUp.ReopenFile();
  EXPECT_EQ(fmUp.Get_Size(), 10);
  ASSERT_EQ(File_Media::Upload_Callback(szBuf, 1, sizeof(szBuf), &fmUp), 10u);
  EXPECT_EQ(std::string(szBuf, 10), "0123456789");
}

// A source read again from its start (a resumed upload whose session holds less than was sent)
// is the file opened at the start, never what its path leads to by then: here its folder replaced
// by a link to another folder holding a file of the same name, size and time.
TEST(FileMedia, ReopenedSourceIsTheFileOpenedAtTheStart) {
  for (bool bClosed : {false, true}) {
    SCOPED_TRACE(bClosed ? "closed before the reopen" : "open");
    TempDir dir;
    StderrCapture cap;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0700), 0);
    WriteFile(dir / "src/u", Pattern(5000));
    WriteFile(dir / "outside/u", std::string(5000, 'X'));
    SetTimes(dir / "src/u", 1500000000, 1400000000);
    SetTimes(dir / "outside/u", 1500000000, 1400000000);
    File_Media fm(dir / "src/u", File_Media::Upload);
    std::vector<char> vBuf(8192);
    ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 1000, &fm), 1000u);
    if (bClosed) fm.CloseFile();
    ASSERT_EQ(rename((dir / "src").c_str(), (dir / "src.old").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "src").c_str()), 0);

    fm.ReopenFile();
    size_t iRead = File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm);
    if (bClosed) {
      // Another file by now: none of it is read.
      EXPECT_EQ(iRead, File_Media::kReadAbort);
      EXPECT_TRUE(fm.SourceChanged());
    } else {
      ASSERT_EQ(iRead, 5000u);
      EXPECT_TRUE(std::string(vBuf.data(), iRead) == Pattern(5000)) << "another file was read";
      EXPECT_FALSE(fm.SourceChanged());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Positions, lengths and the read callback

TEST(FileMedia, SetLengKeepsMinusOneAndCapsAtTheRestOfTheFile) {
  TempDir dir;
  WriteFile(dir / "u", Pattern(100));
  File_Media fm(dir / "u", File_Media::Upload);
  char szBuf[30];
  ASSERT_EQ(File_Media::Upload_Callback(szBuf, 1, 30, &fm), 30u);
  fm.Update_Pos();
  ASSERT_EQ(fm.Get_Pos(), 30);
  struct Case {
    int64_t i64Value;
    int64_t i64Expected;
  } cases[] = {{-1, -1}, {0, 0}, {50, 50}, {70, 70}, {71, 70}, {1 << 30, 70}};
  for (const Case& c : cases) {
    fm.Set_Leng(c.i64Value);
    EXPECT_EQ(fm.Get_Leng(), c.i64Expected) << c.i64Value;
  }
  // At the end of the file nothing is left, yet -1 still means "to the end".
  char szRest[100];
  ASSERT_EQ(File_Media::Upload_Callback(szRest, 1, sizeof(szRest), &fm), 70u);
  fm.Update_Pos();
  fm.Set_Leng(8);
  EXPECT_EQ(fm.Get_Leng(), 0);
  fm.Set_Leng(-1);
  EXPECT_EQ(fm.Get_Leng(), -1);
}

TEST(FileMedia, ReadCallbackHonoursTheLength) {
  TempDir dir;
  std::string str_content = Pattern(20000);
  WriteFile(dir / "u", str_content);
  File_Media fm(dir / "u", File_Media::Upload);
  std::vector<char> vBuf(16384);

  fm.Set_Leng(0);
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm), 0u);
  fm.Update_Pos();
  EXPECT_EQ(fm.Get_Pos(), 0);  // nothing was read

  fm.Set_Leng(10);
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm), 10u);
  EXPECT_EQ(fm.Get_Leng(), 0);
  EXPECT_EQ(std::string(vBuf.data(), 10), str_content.substr(0, 10));
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm), 0u);

  // Elements of several bytes: the length counts bytes, whole elements only.
  fm.Set_Leng(25);
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 4, 100, &fm), 6u);
  EXPECT_EQ(fm.Get_Leng(), 1);
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 0, 100, &fm), 0u);

  // Without a length the callback reads to the end.
  fm.Set_Leng(-1);
  size_t iTotal = 34;
  while (size_t iRead = File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm)) iTotal += iRead;
  EXPECT_EQ(iTotal, str_content.size());
  EXPECT_EQ(fm.Get_Leng(), -1);
}

// A source edited or truncated while it is read aborts the transfer at once: the request promised
// its old size, and the peer would wait for bytes that never come. What others only read (the
// access time) changes nothing.
TEST(FileMedia, ReadCallbackAbortsWhenTheSourceChanges) {
  // A clock on which the limiter's wait runs a step: a change between the look at the file and
  // the read.
  class StepClock : public FakeClock {
   public:
    void Sleep(unsigned int iSeconds) const override {
      FakeClock::Sleep(iSeconds);
      if (fnStep) std::exchange(fnStep, nullptr)();
    }
    mutable std::function<void()> fnStep;
  };
  struct Case {
    const char* pszName;
    std::function<void(const std::string&)> fnChange;  // after the first read
    bool bDuringLimiterWait;
    bool bAborts;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, false, false},
      {"read by another", [](const std::string& p) { SetTimes(p, 1600000000, 1500000000); }, false, false},
      {"truncated", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }, false, true},
      {"grown", [](const std::string& p) { WriteFile(p, Pattern(30000)); SetTimes(p, 1500000000, 1500000000); },
       false, true},
      {"rewritten, same size and time but for the nanoseconds",
       [](const std::string& p) {
         WriteFile(p, std::string(20000, 'x'));
         struct timespec times[2] = {{1500000000, 0}, {1500000000, 5}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false, true},
      {"touched", [](const std::string& p) { SetTimes(p, 1500000000, 1500000001); }, false, true},
      {"truncated while the limiter waited", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TempDir dir;
    std::string str_path = dir / "u";
    WriteFile(str_path, Pattern(20000));
    SetTimes(str_path, 1500000000, 1500000000);
    StepClock clock;
    BandwidthLimiter bl(&clock);
    File_Media fm(str_path, File_Media::Upload);
    fm.SetBandwidthLimiter(&bl);
    fm.Set_Leng(20000);
    std::vector<char> vBuf(4096);
    ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm), 4096u);
    if (c.bDuringLimiterWait) {
      bl.SetBandwidth(1);  // the next read waits for its tokens
      clock.fnStep = [&] { c.fnChange(str_path); };
    } else {
      c.fnChange(str_path);
    }
    size_t iRead = File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm);
    EXPECT_EQ(iRead, c.bAborts ? File_Media::kReadAbort : 4096u);
    EXPECT_EQ(fm.SourceChanged(), c.bAborts);
    if (c.bAborts) {
      // Stays aborted: nothing more of this file is sent.
      EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fm), File_Media::kReadAbort);
      // Opened again, the file is read as it is now.
      fm.ReopenFile();
      EXPECT_FALSE(fm.SourceChanged());
    }
  }
}

TEST(FileMedia, ResendingAChunkReadsTheSameBytesAgain) {
  TempDir dir;
  std::string str_content = Pattern(1000);
  WriteFile(dir / "u", str_content);
  File_Media fm(dir / "u", File_Media::Upload);
  std::vector<char> vBuf(1000);
  fm.Set_Leng(300);
  ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 1000, &fm), 300u);
  fm.Update_Pos();  // the chunk was accepted
  fm.Set_Leng(300);
  ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 1000, &fm), 300u);
  fm.Reset_Pos();  // the chunk failed: send it again
  fm.Set_Leng(300);
  ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 1000, &fm), 300u);
  EXPECT_EQ(std::string(vBuf.data(), 300), str_content.substr(300, 300));
  EXPECT_EQ(fm.Get_Pos(), 300);
}

TEST(FileMedia, ProgressIsTheOffsetFromTheStartOverTheSize) {
  TempDir dir;
  File_Media fmDown(dir / "d", File_Media::Download);
  WriteAll(fmDown, "abc");
  EXPECT_EQ(fmDown.GetProgress(), 0);  // size unknown: unchanged
  fmDown.SetSize(12);
  WriteAll(fmDown, "abc");
  EXPECT_DOUBLE_EQ(fmDown.GetProgress(), 0.5);

  WriteFile(dir / "u", Pattern(200));
  File_Media fmUp(dir / "u", File_Media::Upload);
  std::vector<char> vBuf(200);
  fmUp.Set_Leng(100);
  ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 200, &fmUp), 100u);
  fmUp.Update_Pos();
  fmUp.Set_Leng(50);
  ASSERT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, 200, &fmUp), 50u);
  EXPECT_DOUBLE_EQ(fmUp.GetProgress(), 0.75);  // a later chunk counts the earlier ones
}

// ---------------------------------------------------------------------------------------------
// GetString

TEST(FileMedia, GetStringReturnsShortContentAndKeepsTheOffset) {
  struct Case {
    size_t iSize;
    bool bReturned;
  } cases[] = {{0, true}, {4095, true}, {4096, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iSize);
    TempDir dir;
    File_Media fm(dir / "d", File_Media::Download);
    std::string str_content = Pattern(c.iSize);
    if (c.iSize) WriteAll(fm, str_content);
    fm.Update_Pos();
    int64_t i64Before = fm.Get_Pos();
    StderrCapture cap;
    std::string str_result = fm.GetString();
    std::string str_log = cap.Take();
    EXPECT_EQ(str_result, c.bReturned ? str_content : "");
    EXPECT_EQ(str_log.find("Too large.\n") != std::string::npos, !c.bReturned);
    fm.Update_Pos();
    EXPECT_EQ(fm.Get_Pos(), i64Before);
    WriteAll(fm, "!");  // writing goes on where it stopped
    fm.CloseFile();
    EXPECT_EQ(ReadFile(dir / "d"), str_content + "!");
  }
}

// ---------------------------------------------------------------------------------------------
// Speed samples

TEST(FileMedia, FirstSampleCountsAsOneMillisecond) {
  FakeClock clock;
  File_Media fm;
  fm.SetClock(&clock);
  EXPECT_EQ(fm.GetCurrentBW(), 0);
  fm.RecordTransSize(16384);
  EXPECT_DOUBLE_EQ(fm.GetCurrentBW(), 16384000.0);
}

TEST(FileMedia, SampleWindowKeepsOneSecondInWholeMilliseconds) {
  struct Case {
    int64_t i64GapMicros;
    bool bOldKept;
  } cases[] = {{999000, true}, {1000000, true}, {1000999, true}, {1001000, false}, {5000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i64GapMicros);
    FakeClock clock;
    File_Media fm;
    fm.SetClock(&clock);
    fm.RecordTransSize(1000);
    clock.Advance(c.i64GapMicros);
    fm.RecordTransSize(500);
    int iAgeMs = static_cast<int>(c.i64GapMicros / 1000);
    double dExpected = c.bOldKept ? 1500.0 * 1000 / iAgeMs : 500.0 * 1000;
    EXPECT_DOUBLE_EQ(fm.GetCurrentBW(), dExpected);
  }
}

TEST(FileMedia, SpeedDecaysWhileATransferStalls) {
  FakeClock clock;
  File_Media fm;
  fm.SetClock(&clock);
  fm.RecordTransSize(1000);
  clock.Advance(500000);
  EXPECT_DOUBLE_EQ(fm.GetCurrentBW(), 2000.0);
  clock.Advance(1500000);
  EXPECT_DOUBLE_EQ(fm.GetCurrentBW(), 500.0);  // samples are dropped only by a new one
}

// ---------------------------------------------------------------------------------------------
// Bandwidth limiter

TEST(BandwidthLimiter, EmptyBucketRequestSleepsTheShrinkingDeficitEachRound) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(1);  // 1024 B/s, burst 2048 B
  EXPECT_EQ(bl.GetAvailableSize(1, 16384), 16384u);
  EXPECT_EQ(clock.Seconds(), (std::vector<unsigned int>{16, 14, 12, 10, 8, 6, 4, 2}));
  EXPECT_TRUE(clock.Micros().empty());
  EXPECT_EQ(clock.NowMicros() - 1700000000LL * 1000000, 72LL * 1000000);
  // The reserve is left at 0: a second's worth costs a full second.
  clock.ClearSleeps();
  EXPECT_EQ(bl.GetAvailableSize(1024, 1), 1u);
  EXPECT_EQ(clock.Seconds(), std::vector<unsigned int>{1});
  EXPECT_TRUE(clock.Micros().empty());
}

TEST(BandwidthLimiter, ReserveServesSmallRequestsAtOnceUpToTheBurst) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(1);
  clock.Advance(60LL * 1000000);  // a minute idle fills only two seconds' worth
  EXPECT_EQ(bl.GetAvailableSize(1, 1000), 1000u);
  EXPECT_EQ(bl.GetAvailableSize(4, 262), 262u);  // 1048 bytes: exactly the rest
  EXPECT_TRUE(clock.Seconds().empty());
  EXPECT_TRUE(clock.Micros().empty());
  EXPECT_EQ(bl.GetAvailableSize(1, 512), 512u);
  EXPECT_TRUE(clock.Seconds().empty());
  EXPECT_EQ(clock.Micros(), std::vector<unsigned int>{500000});
}

TEST(BandwidthLimiter, PushBackNeverRaisesTheReserveAboveTheBurst) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(1);
  bl.PushBack(1000000);
  EXPECT_EQ(bl.GetAvailableSize(1, 2048), 2048u);
  EXPECT_TRUE(clock.Micros().empty());
  bl.PushBack(1000000);
  EXPECT_EQ(bl.GetAvailableSize(1, 2049), 2049u);
  EXPECT_EQ(clock.Micros(), std::vector<unsigned int>{976});  // one byte over: 1/1024 s
}

TEST(BandwidthLimiter, ZeroMeansUnlimitedAndZeroArgumentsGiveZero) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  EXPECT_EQ(bl.GetAvailableSize(1, 1 << 30), static_cast<size_t>(1 << 30));
  bl.SetBandwidth(1);
  EXPECT_EQ(bl.GetAvailableSize(0, 100), 0u);
  EXPECT_EQ(bl.GetAvailableSize(100, 0), 0u);
  bl.SetBandwidth(0);
  EXPECT_EQ(bl.GetAvailableSize(1, 1 << 30), static_cast<size_t>(1 << 30));
  EXPECT_TRUE(clock.Seconds().empty());
  EXPECT_TRUE(clock.Micros().empty());
}

TEST(BandwidthLimiter, WallClockSetBackDoesNotStallTransfers) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(1);
  clock.Advance(-3600LL * 1000000);
  EXPECT_EQ(bl.GetAvailableSize(1, 1024), 1024u);
  EXPECT_EQ(clock.Seconds(), std::vector<unsigned int>{1});
}

TEST(BandwidthLimiter, SharedLimitCapsTheSumOfAllTransfers) {
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(100);  // 102,400 B/s, burst 204,800 B
  const double dRate = 100 * 1024;
  int64_t i64Start = clock.NowMicros();
  std::vector<std::thread> vThreads;
  std::vector<size_t> vGranted(4, 0);
  for (size_t t = 0; t < 4; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) vGranted[t] += bl.GetAvailableSize(1, 16384 + 1000 * t);
    });
  }
  for (auto& th : vThreads) th.join();
  double dBytes = 0;
  for (size_t t = 0; t < 4; ++t) dBytes += static_cast<double>(vGranted[t]);
  EXPECT_EQ(dBytes, 100.0 * (4 * 16384 + 1000 * (0 + 1 + 2 + 3)));
  double dSeconds = static_cast<double>(clock.NowMicros() - i64Start) / 1e6;
  double dAchieved = dBytes / dSeconds;
  EXPECT_LE(dAchieved, dRate * 1.001);
  EXPECT_GE(dAchieved, dRate * 0.99);
}

TEST(FileMedia, CallbacksWaitForTheLimiterAndReturnUnusedTokens) {
  TempDir dir;
  FakeClock clock;
  BandwidthLimiter bl(&clock);
  bl.SetBandwidth(1);

  // Writing 4096 bytes from an empty bucket waits 4 s, then 2 s.
  File_Media fmDown(dir / "d", File_Media::Download);
  fmDown.SetBandwidthLimiter(&bl);
  std::string str_data = Pattern(4096);
  EXPECT_EQ(File_Media::Download_Callback(str_data.data(), 1, str_data.size(), &fmDown), 4096u);
  EXPECT_EQ(clock.Seconds(), (std::vector<unsigned int>{4, 2}));

  // A read of 16,384 bytes that finds only 100 hands the unread tokens back (up to the burst).
  WriteFile(dir / "u", Pattern(100));
  File_Media fmUp(dir / "u", File_Media::Upload);
  fmUp.SetBandwidthLimiter(&bl);
  std::vector<char> vBuf(16384);
  EXPECT_EQ(File_Media::Upload_Callback(vBuf.data(), 1, vBuf.size(), &fmUp), 100u);
  clock.ClearSleeps();
  EXPECT_EQ(bl.GetAvailableSize(1, 2048), 2048u);
  EXPECT_TRUE(clock.Seconds().empty());
  EXPECT_TRUE(clock.Micros().empty());

  // Detached, the callbacks no longer wait.
  fmDown.SetBandwidthLimiter(nullptr);
  EXPECT_EQ(File_Media::Download_Callback(str_data.data(), 1, str_data.size(), &fmDown), 4096u);
  EXPECT_TRUE(clock.Seconds().empty());
  fmDown.CloseFile();
  EXPECT_EQ(ReadFile(dir / "d"), str_data + str_data);
}

namespace {

// Transfers of one direction through a limiter of 4096 B/s (burst 8192 B) on a fake clock: an
// upload reads a file of 16 KiB, a download writes a file of its own.
class LimitedTransfers {
 public:
  explicit LimitedTransfers(bool bUpload) : bl(&clock), bUploads(bUpload) {
    WriteFile(dir / "u", Pattern(16384));
    bl.SetBandwidth(4);
  }
  // A new transfer with the limiter attached; str_name names a download's file.
  std::unique_ptr<File_Media> Open(const std::string& str_name) {
    auto upFm = std::make_unique<File_Media>(bUploads ? dir / "u" : dir / str_name,
                                             bUploads ? File_Media::Upload : File_Media::Download);
    upFm->SetBandwidthLimiter(&bl);
    return upFm;
  }
  // Moves iBytes (4096 at most) through the transfer's callback and returns what it returned.
  size_t Move(File_Media& fm, size_t iBytes) {
    return bUploads ? File_Media::Upload_Callback(vBuf.data(), 1, iBytes, &fm)
                    : File_Media::Download_Callback(str_data.data(), 1, iBytes, &fm);
  }

  FakeClock clock;
  BandwidthLimiter bl;

 private:
  const bool bUploads;
  TempDir dir;
  const std::string str_data = Pattern(4096);
  std::vector<char> vBuf = std::vector<char>(4096);
};

const struct {
  const char* pszName;
  bool bUpload;
} kLimitedDirections[] = {{"upload", true}, {"download", false}};

}  // namespace

// A transfer that starts after the direction sat idle is held to the limit from its first byte:
// the first chunk waits its full share instead of going out on the tokens gathered while idle.
// Within the transfer a pause still earns its tokens, so the rate from the first byte holds.
TEST(FileMedia, LimitHoldsFromTheFirstByteOfEachTransfer) {
  for (const auto& c : kLimitedDirections) {
    SCOPED_TRACE(c.pszName);
    LimitedTransfers t(c.bUpload);
    for (int iTransfer = 0; iTransfer < 2; ++iTransfer) {
      SCOPED_TRACE("transfer " + std::to_string(iTransfer));
      t.clock.Advance(60LL * 1000000);  // the direction sat idle for a minute
      std::unique_ptr<File_Media> upFm = t.Open("d" + std::to_string(iTransfer));
      int64_t i64Start = t.clock.NowMicros();
      EXPECT_EQ(t.Move(*upFm, 4096), 4096u);
      // The first chunk, a second's worth, takes a second: none of it rides on idle tokens.
      EXPECT_EQ(t.clock.NowMicros() - i64Start, 1000000);
      // A second's pause inside the transfer earns a second's worth, served at once.
      t.clock.Advance(1000000);
      t.clock.ClearSleeps();
      EXPECT_EQ(t.Move(*upFm, 4096), 4096u);
      EXPECT_TRUE(t.clock.Seconds().empty());
      EXPECT_TRUE(t.clock.Micros().empty());
    }
  }
}

// A transfer that ends with tokens left in the bucket (a stall filled it, its last chunk was
// small) is followed at once by the next one: that one's first chunk is still held to the limit,
// not served from what the last transfer left.
TEST(FileMedia, LimitHoldsForATransferThatFollowsOneThatLeftTokens) {
  for (const auto& c : kLimitedDirections) {
    SCOPED_TRACE(c.pszName);
    LimitedTransfers t(c.bUpload);
    {
      std::unique_ptr<File_Media> upFm = t.Open("d1");
      EXPECT_EQ(t.Move(*upFm, 4096), 4096u);
      t.clock.Advance(2 * 1000000);  // a stall inside the transfer fills the bucket to the burst
      EXPECT_EQ(t.Move(*upFm, 100), 100u);  // the last chunk takes a little of it
    }
    std::unique_ptr<File_Media> upFm = t.Open("d2");
    int64_t i64Start = t.clock.NowMicros();
    EXPECT_EQ(t.Move(*upFm, 4096), 4096u);
    EXPECT_EQ(t.clock.NowMicros() - i64Start, 1000000);
  }
}

// ---------------------------------------------------------------------------------------------
// MoveTo

TEST(FileMedia, MoveWithinOneFileSystemRenamesOverTheDestination) {
  TempDir dir;
  WriteFile(dir / "dest", "old");
  StderrCapture cap;
  {
    File_Media fm(dir / "tmp", File_Media::Download);
    WriteAll(fm, "new content");
    fm.SetModifiedTime(1400000000);
    fm.SetCreatedTime(1500000000);
    ino_t iIno = StatOf(dir / "tmp").st_ino;
    fm.MoveTo(dir / "dest");
    EXPECT_FALSE(Exists(dir / "tmp"));
    struct stat st = StatOf(dir / "dest");
    EXPECT_EQ(st.st_ino, iIno);  // renamed, not copied
    EXPECT_EQ(st.st_mtime, 1400000000);
    EXPECT_EQ(st.st_atime, 1500000000);
    // A new file at the old path (the next download of the same item) is not ours to delete.
    WriteFile(dir / "tmp", "next download");
  }
  EXPECT_EQ(ReadFile(dir / "dest"), "new content");
  EXPECT_EQ(ReadFile(dir / "tmp"), "next download");
  EXPECT_EQ(cap.Take().find("rename failed"), std::string::npos);
}

class FileMediaAcrossDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat stShm {}, stTmp {};
    if (stat("/dev/shm", &stShm) != 0 || stat(destDir.path().c_str(), &stTmp) != 0 ||
        stShm.st_dev == stTmp.st_dev) {
      GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    srcDir = std::make_unique<TempDir>("/dev/shm");
  }

  TempDir destDir;
  std::unique_ptr<TempDir> srcDir;
};

TEST_F(FileMediaAcrossDevices, CopiesWithTheSourceTimesAndDeletesTheSourceWithTheMedia) {
  std::string str_content = Pattern(200000);
  std::string str_src = *srcDir / "tmp";
  WriteFile(destDir / "dest", "old");
  StderrCapture cap;
  {
    File_Media fm(str_src, File_Media::Download);
    WriteAll(fm, str_content);
    fm.SetModifiedTime(1400000000);
    fm.SetCreatedTime(1500000000);
    fm.MoveTo(destDir / "dest");
    EXPECT_TRUE(Exists(str_src));  // until the media goes
    EXPECT_TRUE(fm.IsTemp());
  }
  EXPECT_FALSE(Exists(str_src));
  struct stat st = StatOf(destDir / "dest");  // before reading it, which moves the access time
  EXPECT_EQ(st.st_mtime, 1400000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_EQ(ReadFile(destDir / "dest"), str_content);
  EXPECT_EQ(ListNames(destDir.path()), std::vector<std::string>{"dest"});  // no copy left over
  std::string str_log = cap.Take();
  EXPECT_NE(str_log.find("rename failed "), std::string::npos);
  EXPECT_NE(str_log.find("Copy File " + str_src + " to " + (destDir / "dest") + "\n"), std::string::npos);
}

// A copy that fails half-way must leave the previous version of the destination as it was.
TEST_F(FileMediaAcrossDevices, FailedCopyLeavesTheExistingDestinationIntact) {
  std::string str_src = *srcDir / "tmp";
  WriteFile(destDir / "dest", "previous version");
  StderrCapture cap;
  File_Media fm(str_src, File_Media::Download);
  WriteAll(fm, Pattern(256 * 1024));
  fm.SetModifiedTime(1400000000);
  fm.SetCreatedTime(1500000000);
  fm.CloseFile();

  int iCode = 0;
  {
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.Set());
    iCode = ErrorCodeOf([&] { fm.MoveTo(destDir / "dest"); });
  }

  EXPECT_EQ(iCode, EFBIG);
  EXPECT_EQ(ReadFile(destDir / "dest"), "previous version");
  EXPECT_EQ(ListNames(destDir.path()), std::vector<std::string>{"dest"});
  EXPECT_TRUE(Exists(str_src));  // the source stays until the media goes
}

// Anyone who can write the folder of a download's temporary file can put a link, or a second name
// of another file, where the file belongs, or replace the folder by a link once the file is open:
// the bytes never reach another file, and what is moved into place is a regular file.
TEST(FileMedia, DownloadTargetNeverWritesThroughALink) {
  struct Case {
    const char* pszName;
    std::function<void(const TempDir&)> fnBefore;  // before the temporary file is opened
    std::function<void(const TempDir&)> fnAfter;   // after it is opened
  };
  auto fnNothing = [](const TempDir&) {};
  const Case cases[] = {
      {"link at its name",
       [](const TempDir& d) { ASSERT_EQ(symlink((d / "outside/victim").c_str(), (d / "temp/id").c_str()), 0); },
       fnNothing},
      {"second name of another file at its name",
       [](const TempDir& d) { ASSERT_EQ(link((d / "outside/victim").c_str(), (d / "temp/id").c_str()), 0); },
       fnNothing},
      {"dangling link at its name",
       [](const TempDir& d) { ASSERT_EQ(symlink((d / "outside/new").c_str(), (d / "temp/id").c_str()), 0); },
       fnNothing},
      {"folder replaced by a link once the file is open", fnNothing,
       [](const TempDir& d) {
         ASSERT_EQ(rename((d / "temp").c_str(), (d / "temp.old").c_str()), 0);
         ASSERT_EQ(symlink((d / "outside").c_str(), (d / "temp").c_str()), 0);
         WriteFile(d / "outside/id", "outside");
       }},
      {"link at the destination",
       [](const TempDir& d) { ASSERT_EQ(symlink((d / "outside/victim").c_str(), (d / "dest").c_str()), 0); },
       fnNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TempDir dir;
    StderrCapture cap;
    ASSERT_EQ(mkdir((dir / "temp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0700), 0);
    WriteFile(dir / "outside/victim", "outside");
    SetTimes(dir / "outside/victim", 1000000000, 1000000000);
    ASSERT_NO_FATAL_FAILURE(c.fnBefore(dir));
    std::vector<std::string> vOutside = ListNames(dir / "outside");
    {
      File_Media fm(dir / "temp/id", File_Media::Download);
      ASSERT_NO_FATAL_FAILURE(c.fnAfter(dir));
      vOutside = ListNames(dir / "outside");
      WriteAll(fm, "drive bytes");
      fm.SetModifiedTime(1400000000);
      fm.SetCreatedTime(1500000000);
      fm.MoveTo(dir / "dest");
    }
    EXPECT_EQ(ReadFile(dir / "outside/victim"), "outside");
    EXPECT_EQ(StatOf(dir / "outside/victim").st_mtime, 1000000000);
    EXPECT_EQ(ListNames(dir / "outside"), vOutside);
    if (Exists(dir / "outside/id")) {
      EXPECT_EQ(ReadFile(dir / "outside/id"), "outside");
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir / "dest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mtime, 1400000000);
    EXPECT_EQ(ReadFile(dir / "dest"), "drive bytes");
  }
}

// Whole syncs through the real daemon: brantled runs as the test user tarnwell_t1 (home in the
// test layout) against the fake Google server on loopback, beside a plain libcurl client that
// makes the same requests over 6 keep-alive connections on the same fake. One run measures:
//   index     the daemon's first index of 100,000 local files (100 folders) into a fresh
//             db.sqlite on disk: from the start to the end of its "LocalIndex" status;
//   upload    initial upload of 10,000 files of 1 KiB in 20 folders (a folder creation each,
//             one resumable POST and one PUT per file), and the fdatasync and fsync calls the
//             daemon makes per file uploaded (counted by perf on the syscall tracepoints);
//   download  initial download of the same files into an empty sync folder of a new
//             installation (files.get, then alt=media, per file);
//   idle      the daemon's CPU over 60 s after that sync;
//   limit     a 64 MiB file uploaded at an upload limit of 8,192 KB/s by a daemon that sat idle
//             before the file came: the rate over the whole transfer against the limit.
// Each figure is printed beside its target, with the fake server's CPU over the same time: the
// fake is single-threaded Python, and when it nears one core it is the limit, not the client.
// Must run as root (the daemon runs as the test user) and not beside the tests, which use the same
// user's home. Usage:
//   sync_bench [-n FILES] [-d FOLDERS] [-x INDEX_FILES] [-i IDLE_SECONDS] [-m MIB] [-l KBS]
//              [-p index,upload,download,idle,limit]
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_curl.h"
#include "bench_daemon.h"
#include "build_config.h"
#include "json_object.h"
#include "support/daemon_process.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "user_setting.h"

namespace {

using namespace std::chrono_literals;
using bench::Check;
using bench::Clock;
using bench::CpuMeter;
using bench::Daemon;
using bench::QuietStderr;
using bench::RunAsUser;
using bench::Since;
using testenv::FakeGoogle;

const int kConnections = 6;
const int kIndexFilesPerFolder = 1000;
// Wait after the sync before the idle daemon is measured: longer than the 10 s a local change
// needs before it is reported.
const int kSettleSeconds = 15;
// The fields every Drive request of the daemon asks for; the plain client asks for the same.
const char kFields[] =
    "id%2Ckind%2Cmd5Checksum%2CmimeType%2CmodifiedTime%2CcreatedTime%2Cname%2CownedByMe%2Cowners%2C"
    "parents%2Ctrashed%2Csize";
// Above this share of one core the fake server is taken to be the limit of a run.
const double kFakeLimitPercent = 85;

struct Options {
  int iFiles = 10000;
  int iFolders = 20;
  int iIndexFiles = 100000;
  int iIdleSeconds = 60;
  int iLimitMiB = 64;
  int iLimitKBs = 8192;
  std::set<std::string> phases{"index", "upload", "download", "idle", "limit"};
};

// Counts the fdatasync and fsync calls of a process and its threads with "perf stat" on the
// syscall tracepoints (in the kernel: the process is not slowed). Unavailable without perf.
class SyncCallCounter {
 public:
  SyncCallCounter(pid_t pidTarget, const std::string& str_out) : str_out(str_out) {
    unlink(str_out.c_str());
    pid = testenv::SpawnSilently({"perf", "stat", "-x", ",", "-o", str_out, "-e",
                                  "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync", "-p",
                                  std::to_string(pidTarget)});
    // perf needs a moment to attach; calls made before that are not counted.
    std::this_thread::sleep_for(500ms);
  }
  ~SyncCallCounter() { Stop(); }
  SyncCallCounter(const SyncCallCounter&) = delete;
  SyncCallCounter& operator=(const SyncCallCounter&) = delete;

  // Ends the count; returns the calls counted, or -1 when perf could not count them.
  long long Stop() {
    if (pid > 0) {
      kill(pid, SIGINT);
      int iStatus = 0;
      waitpid(pid, &iStatus, 0);
      pid = -1;
      llCount = Parse();
    }
    return llCount;
  }

 private:
  long long Parse() {
    std::string str_text;
    try {
      str_text = testenv::ReadFile(str_out);
    } catch (const std::exception&) {
      return -1;
    }
    long long llSum = 0;
    int iLines = 0;
    size_t i = 0;
    while (i < str_text.size()) {
      size_t e = str_text.find('\n', i);
      if (e == std::string::npos) e = str_text.size();
      std::string str_line = str_text.substr(i, e - i);
      i = e + 1;
      if (str_line.find("syscalls:sys_enter_") == std::string::npos) continue;
      if (str_line.empty() || str_line[0] < '0' || str_line[0] > '9') return -1;
      llSum += atoll(str_line.c_str());
      ++iLines;
    }
    return iLines == 2 ? llSum : -1;
  }

  std::string str_out;
  pid_t pid = -1;
  long long llCount = -1;
};

std::string Percent(double d) {
  char sz[32];
  snprintf(sz, sizeof(sz), "%.0f%%", d);
  return sz;
}

// "the fake server's CPU: 43% of a core" and, near one core, the note that it is the limit.
std::string FakeNote(const char* pszWho, double dPercent) {
  std::string str = std::string(pszWho) + " " + Percent(dPercent) + " of a core";
  if (dPercent >= kFakeLimitPercent) str += " (THE FAKE SERVER IS THE LIMIT of this run)";
  return str;
}

std::string RequestCounts(const testenv::FakeStats& stats) {
  std::string str;
  for (const auto& entry : stats.requests) {
    if (!str.empty()) str += ", ";
    str += entry.first + " " + std::to_string(entry.second);
  }
  return str + "; connections " + std::to_string(stats.i64Connections);
}

class Bench {
 public:
  explicit Bench(const Options& opt) : opt(opt) {
    struct passwd* pPwd = getpwnam(testenv::kTestUser1);
    Check(pPwd != nullptr, "no test user tarnwell_t1 (run ./build.sh as root)");
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    str_home = testenv::HomeOf(testenv::kTestUser1);
    str_conf = str_home + "/.tarnwell-googledrive";
    str_root = str_home + "/GoogleDrive";
    str_program = bench::PlaceProgram(std::string(TARNWELL_BINARY_DIR) + "/brantled",
                                      TARNWELL_TEST_ROOT, "brantled");
  }
  ~Bench() { testenv::RemoveTree(str_home); }

  void Run() {
    printf("sync_bench: %ld processors, %s; load average at start %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           bench::CpuModel().c_str(), bench::LoadAverage().c_str());
    printf("sync_bench: fake Google server: Python, pid %d, port %d\n", static_cast<int>(fake.Pid()),
           fake.Port());
    fflush(stdout);
    MakeDirs(TARNWELL_ETC_DIR);
    fake.WriteSettings(TARNWELL_ETC_DIR);
    if (opt.phases.count("index")) IndexPhase();
    if (opt.phases.count("upload") || opt.phases.count("download") || opt.phases.count("idle") ||
        opt.phases.count("limit")) {
      SyncPhases();
    }
    printf("sync_bench: load average at end %s\n", bench::LoadAverage().c_str());
  }

 private:
  Options opt;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string str_home, str_conf, str_root, str_program;
  FakeGoogle fake;
  testenv::TempDir out;

  // ---- first index --------------------------------------------------------------------------

  void IndexPhase() {
    FreshHome(0);
    printf("index: creating %d files in %d folders ...\n", opt.iIndexFiles,
           (opt.iIndexFiles + kIndexFilesPerFolder - 1) / kIndexFilesPerFolder);
    fflush(stdout);
    const std::string str_root_copy = str_root;
    const int iFiles = opt.iIndexFiles;
    Check(RunAsUser(uid, gid, [&]() -> int {
            for (int i = 0; i < iFiles; ++i) {
              std::string str_folder = str_root_copy + "/d" + std::to_string(i / kIndexFilesPerFolder);
              if (i % kIndexFilesPerFolder == 0 && mkdir(str_folder.c_str(), 0755) != 0) return 1;
              std::string str_file = str_folder + "/file" + std::to_string(i) + ".jpg";
              int iFD = open(str_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
              if (iFD < 0) return 1;
              bool bOk = write(iFD, "index bench file", 16) == 16;
              close(iFD);
              if (!bOk) return 1;
            }
            return 0;
          }),
          "creating the index tree");
    sync();
    std::unique_ptr<SyncCallCounter> upCounter;
    Daemon daemon(str_program, uid, gid, out / "index.out", [&](pid_t pid) {
      upCounter = std::make_unique<SyncCallCounter>(pid, out / "index.perf");
    });
    CpuMeter cpuFake(fake.Pid());
    // Done when the local side was seen indexing and no longer is.
    bool bSeen = false;
    bool bDone = testenv::WaitFor(
        [&] {
          std::string str_status = StatusTypes();
          bool bIndexing = str_status.find("LocalIndex") != std::string::npos;
          if (bIndexing) bSeen = true;
          return (bSeen && !bIndexing && !str_status.empty()) || !daemon.Running();
        },
        600s);
    double dSeconds = Since(daemon.Started());
    long long llSyncs = upCounter->Stop();
    Check(bDone && daemon.Running(), "the first index did not end: " + ReadLogTail(out / "index.out"));
    printf("index: first index of %d local files by the daemon (start to end of \"LocalIndex\"): "
           "%.1f s, %.0f files/s; fdatasync+fsync calls %s; target under 15 s: %s\n",
           opt.iIndexFiles, dSeconds, opt.iIndexFiles / dSeconds,
           llSyncs < 0 ? "n/a (needs perf)" : std::to_string(llSyncs).c_str(),
           dSeconds < 15 ? "met" : "NOT met");
    printf("index:   fake server CPU: %s\n", FakeNote("over the index", cpuFake.Percent()).c_str());
    fflush(stdout);
  }

  // ---- upload, download, idle, limit ----------------------------------------------------------

  void SyncPhases() {
    std::string str_token = std::string("Bearer ") + FakeGoogle::kAccessToken;
    const int iFiles = opt.iFiles;
    const int iFolders = std::max(1, std::min(opt.iFolders, iFiles));
    // The roots' pair and other.txt as well.
    const int iAllMapped = 2 + iFolders + iFiles;

    // The plain client's uploads first, into a folder of their own that goes afterwards. A first
    // round warms the fake up (its store grows into memory it then keeps), so that the measured
    // round and the daemon's upload both start from the same fake.
    fake.Reset();
    double dPlainUp = 0, dFakePlainUp = 0;
    testenv::FakeStats statsPlainUp;
    PlainUpload(iFolders, nullptr, nullptr, nullptr);
    PlainUpload(iFolders, &dPlainUp, &dFakePlainUp, &statsPlainUp);

    // Engine upload. The Drive holds one other file: the first index of an empty Drive queues
    // nothing, and the first passes would then wait a minute before uploading.
    FreshHome(0);
    fake.SeedFile("other.txt", "root", "other", 1600000000);
    Check(RunAsUser(uid, gid, [&]() -> int {
            for (int i = 0; i < iFiles; ++i) {
              std::string str_folder = str_root + "/d" + std::to_string(i % iFolders);
              if (i < iFolders && mkdir(str_folder.c_str(), 0755) != 0) return 1;
              std::string str_content = Content(i);
              int iFD = open((str_folder + "/f" + std::to_string(i) + ".txt").c_str(),
                             O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
              if (iFD < 0) return 1;
              bool bOk = write(iFD, str_content.data(), str_content.size()) ==
                         static_cast<ssize_t>(str_content.size());
              close(iFD);
              if (!bOk) return 1;
            }
            return 0;
          }),
          "creating the upload tree");
    sync();
    fake.Stats(true);
    double dEngineUp = 0, dFakeUp = 0, dStartUp = 0, dStartDown = 0;
    long long llSyncs = -1;
    testenv::FakeStats statsUp;
    {
      std::unique_ptr<SyncCallCounter> upCounter;
      Daemon daemon(str_program, uid, gid, out / "upload.out", [&](pid_t pid) {
        upCounter = std::make_unique<SyncCallCounter>(pid, out / "upload.perf");
      });
      CpuMeter cpuFake(fake.Pid());
      dStartUp = daemon.StartedEpoch();
      dEngineUp = WaitMapped(daemon, iAllMapped, "upload.out");
      dFakeUp = cpuFake.Percent();
      llSyncs = upCounter->Stop();
      statsUp = fake.Stats(true);
    }

    // Engine download into an empty sync folder of a new installation; then the idle daemon and
    // the limited upload.
    std::vector<std::string> vIds;
    for (const testenv::FakeItem& item : fake.Items()) {
      if (item.bHasContent && item.strName != "other.txt") vIds.push_back(item.strId);
    }
    Check(static_cast<int>(vIds.size()) == iFiles, "the Drive does not hold the uploaded files");
    double dEngineDown = 0, dFakeDown = 0, dIdle = -1, dIdleWall = 0;
    testenv::FakeStats statsDown;
    if (opt.phases.count("download") || opt.phases.count("idle") || opt.phases.count("limit")) {
      FreshHome(0);
      Daemon daemon(str_program, uid, gid, out / "download.out");
      CpuMeter cpuFake(fake.Pid());
      dStartDown = daemon.StartedEpoch();
      dEngineDown = WaitMapped(daemon, iAllMapped, "download.out");
      dFakeDown = cpuFake.Percent();
      statsDown = fake.Stats(true);
      if (opt.phases.count("idle")) {
        Check(testenv::WaitFor([&] { return StatusTypes() == "Idle"; }, 120s), "daemon not idle");
        // The downloaded files are local changes too; the local side reads them once they are
        // 10 s old. Measured once they are read.
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        CpuMeter cpuDaemon(daemon.Pid());
        auto tStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(opt.iIdleSeconds));
        dIdle = cpuDaemon.Seconds();
        dIdleWall = Since(tStart);
        Check(dIdle >= 0 && daemon.Running(), "daemon ended while idle");
      }
    }
    double dLimitSeconds = -1, dLimitWhole = -1;
    if (opt.phases.count("limit")) dLimitSeconds = LimitPhase(iAllMapped, &dLimitWhole);

    // The plain client's downloads, after the daemon is gone.
    int iOk = 0;
    fake.Stats(true);
    const bool bDownload = opt.phases.count("download") > 0;
    CpuMeter cpuFakePlainDown(fake.Pid());
    double dPlainDown = !bDownload ? 0 : bench::RunParallel(
        vIds.size(), kConnections,
        [&](CURL* pCurl, size_t i) {
          bench::PlainRequest get{"GET", fake.DriveUrl() + "files/" + vIds[i] + "?fields=" + kFields,
                                  "", {"Authorization: " + str_token}};
          bench::PlainRequest media{"GET", fake.DriveUrl() + "files/" + vIds[i] +
                                               "?alt=media&acknowledgeAbuse=false",
                                    "", {"Authorization: " + str_token}};
          return bench::Perform(pCurl, get) == 200 && bench::Perform(pCurl, media) == 200;
        },
        iOk);
    double dFakePlainDown = cpuFakePlainDown.Percent();
    Check(!bDownload || iOk == iFiles, "plain downloads failed: " + std::to_string(iFiles - iOk));
    testenv::FakeStats statsPlainDown = fake.Stats(true);

    // The figures.
    PrintPair("upload", dEngineUp, dPlainUp, dFakeUp, dFakePlainUp, statsUp, statsPlainUp);
    PrintSpan("upload", statsUp, dStartUp, "upload.resumable", "upload.chunk");
    printf("upload:   fdatasync+fsync calls of the daemon over the whole upload run: %s",
           llSyncs < 0 ? "n/a (needs perf with syscall tracepoints)\n" : "");
    if (llSyncs >= 0) {
      double dPer = static_cast<double>(llSyncs) / iFiles;
      printf("%lld, %.2f per file uploaded; target under 1: %s\n", llSyncs, dPer,
             dPer < 1 ? "met" : "NOT met");
    }
    if (bDownload) {
      PrintPair("download", dEngineDown, dPlainDown, dFakeDown, dFakePlainDown, statsDown,
                statsPlainDown);
      PrintSpan("download", statsDown, dStartDown, "files.media", "files.media");
    }
    if (dIdle >= 0) {
      double dPercent = 100 * dIdle / dIdleWall;
      printf("idle:     daemon CPU over %.0f s after its first sync (from %d s after it was idle, once "
             "its own downloads were read back as local changes): %.2f s, %.3f%% of a core; "
             "target under 0.5%%: %s\n",
             dIdleWall, kSettleSeconds, dIdle, dPercent, dPercent < 0.5 ? "met" : "NOT met");
    }
    if (dLimitSeconds > 0) {
      double dRate = opt.iLimitMiB * 1024.0 / dLimitSeconds;  // KB/s
      double dOver = 100 * (dRate / opt.iLimitKBs - 1);
      printf("limit:    %d MiB uploaded at a limit of %d KB/s in %.2f s (from the session's start to "
             "the last chunk's last byte at the fake): %.0f KB/s, %+.1f%% of the limit; target "
             "within 5%%: %s\n",
             opt.iLimitMiB, opt.iLimitKBs, dLimitSeconds, dRate, dOver,
             dOver <= 5 && dOver >= -5 ? "met" : "NOT met");
      printf("limit:    the whole task, from its first status entry to its mapping (the fake's "
             "handling of the last chunk and the database included): %.2f s, %.0f KB/s\n",
             dLimitWhole, opt.iLimitMiB * 1024.0 / dLimitWhole);
    }
    fflush(stdout);
  }

  // iFiles files of 1 KiB in iFolders folders, as the daemon uploads them (a folder creation each,
  // a resumable POST and a PUT per file), all below one folder that is deleted afterwards. With
  // pdSeconds, the time, the fake's CPU and the requests are measured.
  void PlainUpload(int iFolders, double* pdSeconds, double* pdFakeCpu, testenv::FakeStats* pStats) {
    const int iFiles = opt.iFiles;
    std::string str_token = std::string("Bearer ") + FakeGoogle::kAccessToken;
    std::string str_top = fake.SeedFolder(pdSeconds ? "plain" : "warm-up");
    fake.Stats(true);
    int iOk = 0;
    std::vector<std::string> vFolders(iFolders);
    CpuMeter cpuFake(fake.Pid());
    double dSeconds = bench::RunParallel(
        iFolders, kConnections,
        [&](CURL* pCurl, size_t i) {
          // A folder, as the daemon creates one: metadata only, through a multipart upload.
          bench::PlainRequest req;
          req.strMethod = "POST";
          req.strUrl = fake.UploadUrl() + "?uploadType=multipart&fields=" + kFields;
          req.strBody = "--bench_boundary\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                        "{\"name\":\"d" + std::to_string(i) + "\",\"mimeType\":"
                        "\"application/vnd.google-apps.folder\",\"parents\":[\"" + str_top + "\"]}\r\n"
                        "--bench_boundary\r\nContent-Type: */*\r\n\r\n\r\n--bench_boundary--\r\n";
          req.headers = {"Authorization: " + str_token,
                         "Content-Type: multipart/related; boundary=bench_boundary"};
          std::string str_body;
          if (bench::Perform(pCurl, req, &str_body) != 200) return false;
          vFolders[i] = Json::ParseString(str_body.c_str())["id"].ToString();
          return true;
        },
        iOk);
    Check(iOk == iFolders, "plain folder creation failed");
    dSeconds += bench::RunParallel(
        iFiles, kConnections,
        [&](CURL* pCurl, size_t i) {
          std::string str_content = Content(static_cast<int>(i));
          bench::PlainRequest start;
          start.strMethod = "POST";
          start.strUrl = fake.UploadUrl() + "?uploadType=resumable&fields=" + kFields;
          start.strBody = "{\"name\":\"f" + std::to_string(i) + ".txt\",\"modifiedTime\":"
                          "\"2020-01-01T00:00:00Z\",\"parents\":[\"" + vFolders[i % iFolders] +
                          "\"]}";
          start.headers = {"Authorization: " + str_token,
                           "Content-Type: application/json; charset=UTF-8",
                           "X-Upload-Content-Length: " + std::to_string(str_content.size())};
          std::string str_headers;
          if (bench::Perform(pCurl, start, nullptr, &str_headers) != 200) return false;
          bench::PlainRequest put;
          put.strMethod = "PUT";
          put.strUrl = bench::HeaderValue(str_headers, "Location");
          put.strBody = str_content;
          put.headers = {"Authorization: " + str_token,
                         "Content-Range: bytes 0-" + std::to_string(str_content.size() - 1) + "/" +
                             std::to_string(str_content.size())};
          return bench::Perform(pCurl, put) == 200;
        },
        iOk);
    double dFake = cpuFake.Percent();
    Check(iOk == iFiles, "plain uploads failed: " + std::to_string(iFiles - iOk));
    testenv::FakeStats stats = fake.Stats(true);
    fake.DeleteItem(str_top);
    if (pdSeconds) *pdSeconds = dSeconds;
    if (pdFakeCpu) *pdFakeCpu = dFake;
    if (pStats) *pStats = stats;
  }

  // A 64 MiB file comes into the sync folder of an idle daemon whose upload limit is set. Returns
  // the seconds from the start of the upload session to the last byte of the last chunk as the fake
  // received them; *pdWhole gets the seconds from the task's first status entry to its mapping.
  double LimitPhase(int iMappedBefore, double* pdWhole) {
    Sync_Setting setting;
    Check(setting.SetDefault(testenv::kTestUser1) == 0, "settings defaults");
    setting.iUploadLimit = opt.iLimitKBs;
    {
      QuietStderr quiet;
      Check(setting.Save(str_conf + "/sync_setting") == 0, "settings save");
    }
    Check(chown((str_conf + "/sync_setting").c_str(), uid, gid) == 0, "settings owner");
    // Written beside the sync folder and moved in whole: one change for the daemon to see.
    std::string str_big = str_home + "/big.bin";
    std::string str_dest = str_root + "/big.bin";
    const int64_t i64Bytes = static_cast<int64_t>(opt.iLimitMiB) << 20;
    Check(RunAsUser(uid, gid, [&]() -> int {
            int iFD = open(str_big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (iFD < 0) return 1;
            std::vector<char> vBlock(1 << 20);
            uint32_t u = 12345;
            for (char& c : vBlock) {
              u = u * 1103515245u + 12345u;
              c = static_cast<char>(u >> 24);
            }
            for (int64_t i = 0; i < i64Bytes; i += static_cast<int64_t>(vBlock.size())) {
              if (write(iFD, vBlock.data(), vBlock.size()) != static_cast<ssize_t>(vBlock.size())) return 1;
            }
            close(iFD);
            return 0;
          }),
          "writing the large file");
    Daemon daemon(str_program, uid, gid, out / "limit.out");
    Check(testenv::WaitFor([&] { return StatusTypes() == "Idle"; }, 300s), "daemon not idle");
    // Idle for longer than the limiter's burst window before the file comes.
    std::this_thread::sleep_for(3s);
    fake.Stats(true);
    Check(rename(str_big.c_str(), str_dest.c_str()) == 0, "moving the large file in");
    Clock::time_point tFirst;
    bool bSeen = false;
    bool bDone = testenv::WaitFor(
        [&] {
          if (!bSeen && StatusTypes().find("Upload") != std::string::npos) {
            bSeen = true;
            tFirst = Clock::now();
          }
          return MappedCount() >= iMappedBefore + 1 || !daemon.Running();
        },
        600s);
    Check(bDone && bSeen && daemon.Running(), "the large upload did not finish: " +
                                                  ReadLogTail(out / "limit.out"));
    *pdWhole = Since(tFirst);
    // The fake logs a request once it has read it whole: from the session's start (the first
    // chunk's first byte follows at once) to the last chunk's last byte.
    testenv::FakeStats stats = fake.Stats(true);
    auto itStart = stats.first.find("upload.resumable");
    auto itLast = stats.last.find("upload.chunk");
    if (itStart == stats.first.end() || itLast == stats.last.end()) return -1;
    return itLast->second - itStart->second;
  }

  static std::string Content(int i) {
    std::string str = "small file " + std::to_string(i) + "\n";
    str.resize(1024, '.');
    return str;
  }

  void PrintPair(const char* pszWhat, double dEngine, double dPlain, double dFakeEngine,
                 double dFakePlain, const testenv::FakeStats& statsEngine,
                 const testenv::FakeStats& statsPlain) {
    double dE = opt.iFiles / dEngine, dP = opt.iFiles / dPlain;
    printf("%s: %d files of 1 KiB: daemon %.1f files/s (%.1f s from its start to the last "
           "mapping), plain curl over %d keep-alive connections %.1f files/s (%.1f s): "
           "ratio %.2f; target at least 0.80: %s\n",
           pszWhat, opt.iFiles, dE, dEngine, kConnections, dP, dPlain, dE / dP,
           dE >= 0.8 * dP ? "met" : "NOT met");
    printf("%s:   fake server CPU: %s; %s\n", pszWhat,
           FakeNote("during the daemon's run", dFakeEngine).c_str(),
           FakeNote("during the plain run", dFakePlain).c_str());
    printf("%s:   requests of the daemon: %s\n", pszWhat, RequestCounts(statsEngine).c_str());
    printf("%s:   requests of the plain client: %s\n", pszWhat, RequestCounts(statsPlain).c_str());
    fflush(stdout);
  }

  // When the daemon's transfers ran: its start-up and indexes come before the first of them.
  void PrintSpan(const char* pszWhat, const testenv::FakeStats& stats, double dStart,
                 const char* pszFirst, const char* pszLast) {
    auto itFirst = stats.first.find(pszFirst);
    auto itLast = stats.last.find(pszLast);
    if (itFirst == stats.first.end() || itLast == stats.last.end()) return;
    double dSpan = itLast->second - itFirst->second;
    printf("%s:   the daemon's transfers: the first %.1f s after its start, the last %.1f s; "
           "%.1f files/s between them\n",
           pszWhat, itFirst->second - dStart, itLast->second - dStart,
           dSpan > 0 ? opt.iFiles / dSpan : 0.0);
  }

  // Waits until the map holds iMapped rows; returns the seconds from the daemon's start. Gives up
  // when the map has not grown for three minutes (longer than a pass's pause).
  double WaitMapped(Daemon& daemon, int iMapped, const std::string& str_out_name) {
    int iLast = -1;
    auto tLastGrowth = Clock::now();
    bool bDone = false;
    while (true) {
      int iNow = MappedCount();
      if (iNow >= iMapped) {
        bDone = true;
        break;
      }
      if (iNow != iLast) {
        iLast = iNow;
        tLastGrowth = Clock::now();
      }
      if (!daemon.Running() || Since(tLastGrowth) > 180) break;
      std::this_thread::sleep_for(50ms);
    }
    double dSeconds = Since(daemon.Started());
    int iCopies = CountCopies(str_root);
    if (iCopies > 0) {
      printf("sync: WARNING: %d items named as conflict copies (\" (n)\") in the sync folder: "
             "the sync duplicated files\n", iCopies);
    }
    Check(bDone && daemon.Running(), "sync did not finish: " + std::to_string(MappedCount()) +
                                         " of " + std::to_string(iMapped) + " mapped; " +
                                         ReadLogTail(out / str_out_name));
    return dSeconds;
  }

  static std::string ReadLogTail(const std::string& str_path) { return bench::ReadTail(str_path); }

  void FreshHome(int iUploadLimit) {
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    Check(chown(str_home.c_str(), uid, gid) == 0 && chmod(str_home.c_str(), 0755) == 0, "home");
    MakeUserDir(str_conf, 0700);
    Sync_Setting setting;
    Check(setting.SetDefault(testenv::kTestUser1) == 0, "settings defaults");
    setting.iUploadLimit = iUploadLimit;
    {
      QuietStderr quiet;
      Check(setting.Save(str_conf + "/sync_setting") == 0, "settings save");
    }
    Check(chown((str_conf + "/sync_setting").c_str(), uid, gid) == 0, "settings owner");
    MakeUserDir(str_root);
    fake.WriteAuthFile(str_conf + "/auth.json");
    Check(chown((str_conf + "/auth.json").c_str(), uid, gid) == 0 &&
              chmod((str_conf + "/auth.json").c_str(), 0600) == 0,
          "credentials");
  }
  void MakeUserDir(const std::string& str_path, mode_t mode = 0755) {
    Check(mkdir(str_path.c_str(), mode) == 0 && chown(str_path.c_str(), uid, gid) == 0, str_path);
  }
  static void MakeDirs(const std::string& str_path) { bench::MakeDirs(str_path); }
  // Names holding " (" below the folder: the copies the sync makes when names collide.
  static int CountCopies(const std::string& str_dir) {
    int iCount = 0;
    DIR* pDir = opendir(str_dir.c_str());
    if (pDir == nullptr) return 0;
    while (struct dirent* pEnt = readdir(pDir)) {
      std::string str_name = pEnt->d_name;
      if (str_name == "." || str_name == "..") continue;
      if (str_name.find(" (") != std::string::npos) ++iCount;
      if (pEnt->d_type == DT_DIR) iCount += CountCopies(str_dir + "/" + str_name);
    }
    closedir(pDir);
    return iCount;
  }
  int MappedCount() const { return bench::MappedCount(str_conf); }
  std::string StatusTypes() { return bench::StatusTypes(str_conf); }
};

std::set<std::string> SplitPhases(const std::string& str_list) {
  std::set<std::string> phases;
  size_t i = 0;
  while (i <= str_list.size()) {
    size_t e = str_list.find(',', i);
    if (e == std::string::npos) e = str_list.size();
    if (e > i) phases.insert(str_list.substr(i, e - i));
    i = e + 1;
  }
  return phases;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool bUsage = false;
  for (int i = 1; i < argc; ++i) {
    std::string str_arg = argv[i];
    if (i + 1 >= argc) {
      bUsage = true;
      break;
    }
    std::string str_value = argv[++i];
    if (str_arg == "-n") opt.iFiles = atoi(str_value.c_str());
    else if (str_arg == "-d") opt.iFolders = atoi(str_value.c_str());
    else if (str_arg == "-x") opt.iIndexFiles = atoi(str_value.c_str());
    else if (str_arg == "-i") opt.iIdleSeconds = atoi(str_value.c_str());
    else if (str_arg == "-m") opt.iLimitMiB = atoi(str_value.c_str());
    else if (str_arg == "-l") opt.iLimitKBs = atoi(str_value.c_str());
    else if (str_arg == "-p") opt.phases = SplitPhases(str_value);
    else bUsage = true;
  }
  for (const std::string& str_phase : opt.phases) {
    if (str_phase != "index" && str_phase != "upload" && str_phase != "download" &&
        str_phase != "idle" && str_phase != "limit") {
      bUsage = true;
    }
  }
  if (bUsage || opt.iFiles <= 0 || opt.iFolders <= 0 || opt.iIndexFiles <= 0 ||
      opt.iIdleSeconds <= 0 || opt.iLimitMiB <= 0 || opt.iLimitKBs <= 0) {
    fprintf(stderr,
            "usage: sync_bench [-n FILES] [-d FOLDERS] [-x INDEX_FILES] [-i IDLE_SECONDS] "
            "[-m MIB] [-l KBS] [-p index,upload,download,idle,limit]\n"
            "defaults: -n 10000 -d 20 -x 100000 -i 60 -m 64 -l 8192, every phase\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "sync_bench: must run as root (the daemon runs as the test user)\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_ALL);
  int iResult = 1;
  try {
    Bench bench(opt);
    bench.Run();
    iResult = 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "sync_bench: failed: %s\n", e.what());
  }
  curl_global_cleanup();
  return iResult;
}

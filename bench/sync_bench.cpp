// Whole syncs through the real daemon: brantled runs as the test user tarnwell_t1 (home in the
// test layout) against the fake Google server on loopback. Measures, in one run:
//   - initial upload of N small files (a fresh daemon, a full sync folder, a Drive holding one
//     other file), files per second, beside N plain multipart uploads sent by libcurl over 6
//     connections;
//   - initial download of the same N files into an empty sync folder, beside N plain GETs over
//     6 connections;
//   - CPU used by the idle daemon after that sync (utime + stime from /proc/<pid>/stat).
// Must run as root (the daemon runs as the test user) and not beside the test programs that use
// the same user's home. Usage: sync_bench [-n FILES] [-i IDLE_SECONDS]   (defaults 10000, 60)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_curl.h"
#include "build_config.h"
#include "json_object.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "user_setting.h"

namespace {

using namespace std::chrono_literals;
using testenv::FakeGoogle;

const int kFilesPerFolder = 1000;
const int kConnections = 6;

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void Check(bool bOk, const std::string& str_what) {
  if (!bOk) throw std::runtime_error(str_what);
}

// The built program copied under the test root, where the test user can reach it.
std::string ProgramForUser() {
  std::string str_dir = std::string(TARNWELL_TEST_ROOT) + "/e2e-bin";
  mkdir(TARNWELL_TEST_ROOT, 0755);
  mkdir(str_dir.c_str(), 0755);
  chmod(str_dir.c_str(), 0755);
  std::string str_target = str_dir + "/brantled";
  std::string str_temp = str_target + ".tmp";
  testenv::WriteFile(str_temp, testenv::ReadFile(std::string(TARNWELL_BINARY_DIR) + "/brantled"));
  chmod(str_temp.c_str(), 0755);
  Check(rename(str_temp.c_str(), str_target.c_str()) == 0, "cannot place the program");
  return str_target;
}

// One daemon run as the user; SIGTERM, then SIGKILL after 30 s, on destruction.
class Daemon {
 public:
  Daemon(const std::string& str_program, uid_t uid, gid_t gid, const std::string& str_out) {
    int iOut = open(str_out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    pid = fork();
    if (pid == 0) {
      if (iOut >= 0) {
        dup2(iOut, 1);
        dup2(iOut, 2);
      }
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
      if (chdir("/") != 0) _exit(121);
      execl(str_program.c_str(), str_program.c_str(), static_cast<char*>(nullptr));
      _exit(122);
    }
    if (iOut >= 0) close(iOut);
    Check(pid > 0, "fork failed");
  }
  ~Daemon() {
    kill(pid, SIGTERM);
    int iStatus = 0;
    bool bEnded = testenv::WaitFor([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; }, 30s);
    if (!bEnded) {
      kill(pid, SIGKILL);
      waitpid(pid, &iStatus, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t Pid() const { return pid; }
  bool Running() { return kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid = -1;
};

// utime + stime of the process in clock ticks; -1 when unreadable.
long long CpuTicks(pid_t pid) {
  std::string str_stat;
  try {
    str_stat = testenv::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return -1;
  }
  size_t i = str_stat.rfind(')');
  if (i == std::string::npos) return -1;
  // Fields after the command: state(3) ... utime(14) stime(15).
  std::vector<std::string> vFields;
  size_t p = i + 2;
  while (p < str_stat.size() && vFields.size() < 13) {
    size_t e = str_stat.find(' ', p);
    if (e == std::string::npos) e = str_stat.size();
    vFields.push_back(str_stat.substr(p, e - p));
    p = e + 1;
  }
  if (vFields.size() < 13) return -1;
  return atoll(vFields[11].c_str()) + atoll(vFields[12].c_str());
}

std::string AskDaemon(const std::string& str_socket, const std::string& str_request) {
  int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iFD < 0) return "";
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, str_socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string str_reply;
  if (connect(iFD, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string str_word = str_request + std::string(1, '\0');
    if (send(iFD, str_word.data(), str_word.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(str_word.size())) {
      char szBuf[4096];
      ssize_t iRead;
      while ((iRead = read(iFD, szBuf, sizeof(szBuf))) > 0) str_reply.append(szBuf, iRead);
    }
  }
  close(iFD);
  return str_reply;
}

class Bench {
 public:
  Bench(int iFiles) : iFiles(iFiles) {
    struct passwd* pPwd = getpwnam(testenv::kTestUser1);
    Check(pPwd != nullptr, "no test user tarnwell_t1 (run ./build.sh as root)");
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    str_home = testenv::HomeOf(testenv::kTestUser1);
    str_conf = str_home + "/.tarnwell-googledrive";
    str_root = str_home + "/GoogleDrive";
    str_program = ProgramForUser();
    iFolders = (iFiles + kFilesPerFolder - 1) / kFilesPerFolder;
  }
  ~Bench() { testenv::RemoveTree(str_home); }

  void Run(int iIdleSeconds) {
    MakeDirs(TARNWELL_ETC_DIR);
    fake.WriteSettings(TARNWELL_ETC_DIR);
    std::string str_token = std::string("Bearer ") + FakeGoogle::kAccessToken;

    // Engine upload. The Drive holds one other file: the first index of an empty Drive queues
    // nothing, and the first passes would then wait a minute before uploading.
    FreshHome();
    fake.SeedFile("other.txt", "root", "other", 1600000000);
    for (int i = 0; i < iFiles; ++i) {
      std::string str_folder = str_root + "/d" + std::to_string(i / kFilesPerFolder);
      if (i % kFilesPerFolder == 0) MakeUserDir(str_folder);
      WriteUserFile(str_folder + "/f" + std::to_string(i) + ".txt", "small file " + std::to_string(i));
    }
    const int iAllMapped = 2 + iFolders + iFiles;  // the roots' pair and other.txt as well
    double dEngineUp = TimeDaemonSync(iAllMapped, nullptr);
    printf("sync: engine upload of %d files: %.1f s, %.1f files/s\n", iFiles, dEngineUp,
           iFiles / dEngineUp);
    fflush(stdout);

    // Plain uploads of as many files into a folder of their own.
    std::string str_plain = fake.SeedFolder("plain");
    std::vector<bench::PlainRequest> vUploads;
    for (int i = 0; i < iFiles; ++i) {
      vUploads.push_back(bench::MultipartUpload(fake.UploadUrl(), FakeGoogle::kAccessToken,
                                                "p" + std::to_string(i) + ".txt", str_plain,
                                                "small file " + std::to_string(i)));
    }
    int iOk = 0;
    double dPlainUp = bench::SendParallel(vUploads, kConnections, iOk);
    Check(iOk == iFiles, "plain uploads failed: " + std::to_string(iFiles - iOk));
    PrintPair("upload", dEngineUp, dPlainUp);

    // Plain downloads of those files, then the folder goes so the daemon sees only its own.
    std::vector<bench::PlainRequest> vDownloads;
    for (const testenv::FakeItem& item : fake.Items()) {
      if (!item.vParents.empty() && item.vParents[0] == str_plain) {
        vDownloads.push_back({"GET", fake.DriveUrl() + "files/" + item.strId + "?alt=media", "",
                              {"Authorization: " + str_token}});
      }
    }
    Check(static_cast<int>(vDownloads.size()) == iFiles, "plain files missing on the fake");
    double dPlainDown = bench::SendParallel(vDownloads, kConnections, iOk);
    Check(iOk == iFiles, "plain downloads failed: " + std::to_string(iFiles - iOk));
    fake.DeleteItem(str_plain);

    // Engine download into an empty sync folder of a new installation; then the idle daemon.
    FreshHome();
    double dEngineDown = TimeDaemonSync(iAllMapped, [&](Daemon& daemon) {
      printf("sync: engine download of %d files: %.1f s, %.1f files/s\n", iFiles, dEngineDown_,
             iFiles / dEngineDown_);
      PrintPair("download", dEngineDown_, dPlainDown);
      fflush(stdout);
      Check(testenv::WaitFor([&] { return StatusTypes() == "Idle"; }, 120s), "daemon not idle");
      long long llStart = CpuTicks(daemon.Pid());
      auto tStart = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(iIdleSeconds));
      long long llEnd = CpuTicks(daemon.Pid());
      double dWall = Since(tStart);
      Check(llStart >= 0 && llEnd >= 0 && daemon.Running(), "daemon ended while idle");
      double dCpu = (llEnd - llStart) / static_cast<double>(sysconf(_SC_CLK_TCK));
      double dPercent = 100 * dCpu / dWall;
      printf("idle: daemon CPU over %.0f s after its first sync: %.2f s, %.3f%% of a core; "
             "target under 1%%: %s\n",
             dWall, dCpu, dPercent, dPercent < 1 ? "met" : "NOT met");
    });
    (void)dEngineDown;
  }

 private:
  int iFiles;
  int iFolders;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string str_home, str_conf, str_root, str_program;
  FakeGoogle fake;
  double dEngineDown_ = 0;
  testenv::TempDir out;

  void PrintPair(const char* pszWhat, double dEngine, double dPlain) {
    double dE = iFiles / dEngine, dP = iFiles / dPlain;
    printf("sync: %s: engine %.1f files/s, plain curl (%d connections) %.1f requests/s: %.0f%% of "
           "plain; target at least 50%%: %s\n",
           pszWhat, dE, kConnections, dP, 100 * dE / dP, dE >= 0.5 * dP ? "met" : "NOT met");
    fflush(stdout);
  }

  // Starts the daemon and waits until the map holds iMapped rows; returns the seconds from start.
  // fnAfter runs while the daemon still runs.
  double TimeDaemonSync(int iMapped, const std::function<void(Daemon&)>& fnAfter) {
    auto tStart = std::chrono::steady_clock::now();
    Daemon daemon(str_program, uid, gid, out / "daemon.out");
    // Gives up when the map has not grown for three minutes (longer than a pass's pause).
    int iLast = -1;
    auto tLastGrowth = std::chrono::steady_clock::now();
    bool bDone = testenv::WaitFor(
        [&] {
          int iNow = MappedCount();
          if (iNow != iLast) {
            iLast = iNow;
            tLastGrowth = std::chrono::steady_clock::now();
          }
          return iNow >= iMapped || !daemon.Running() || Since(tLastGrowth) > 180;
        },
        3600s);
    double dSeconds = Since(tStart);
    bDone = bDone && MappedCount() >= iMapped;
    int iCopies = CountCopies(str_root);
    if (iCopies > 0) {
      printf("sync: WARNING: %d items named as conflict copies (\" (n)\") in the sync folder: "
             "the sync duplicated files\n", iCopies);
      fflush(stdout);
    }
    Check(bDone && daemon.Running(),
          "sync did not finish: " + std::to_string(MappedCount()) + " of " +
              std::to_string(iMapped) + " mapped; " + testenv::ReadFile(out / "daemon.out"));
    dEngineDown_ = dSeconds;
    if (fnAfter) fnAfter(daemon);
    return dSeconds;
  }

  void FreshHome() {
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    Check(chown(str_home.c_str(), uid, gid) == 0 && chmod(str_home.c_str(), 0755) == 0, "home");
    MakeUserDir(str_conf, 0700);
    Sync_Setting setting;
    Check(setting.SetDefault(testenv::kTestUser1) == 0, "settings defaults");
    Check(setting.Save(str_conf + "/sync_setting") == 0, "settings save");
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
  void WriteUserFile(const std::string& str_path, const std::string& str_content) {
    testenv::WriteFile(str_path, str_content);
    Check(chown(str_path.c_str(), uid, gid) == 0, str_path);
  }
  static void MakeDirs(const std::string& str_path) {
    for (size_t i = 1; i <= str_path.size(); ++i) {
      if (i == str_path.size() || str_path[i] == '/') mkdir(str_path.substr(0, i).c_str(), 0755);
    }
  }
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
  int MappedCount() const {
    sqlite3* pDB = nullptr;
    int iCount = -1;
    if (sqlite3_open_v2((str_conf + "/db.sqlite").c_str(), &pDB, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(pDB, 1000);
      sqlite3_stmt* pStmt = nullptr;
      if (sqlite3_prepare_v2(pDB, "SELECT COUNT(*) FROM MapTable;", -1, &pStmt, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(pStmt) == SQLITE_ROW) {
        iCount = sqlite3_column_int(pStmt, 0);
      }
      sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDB);
    return iCount;
  }
  std::string StatusTypes() {
    std::string str_reply = AskDaemon(str_conf + "/local_socket", "get_status");
    if (str_reply.empty() || str_reply.back() != '\0') return "";
    try {
      Json reply = Json::ParseString(str_reply.c_str());
      std::string str_types;
      Json status = reply["status"];
      for (int i = 0; i < status.GetArraySize(); ++i) {
        if (!str_types.empty()) str_types += ",";
        str_types += status[i]["type"].ToString();
      }
      return str_types;
    } catch (const std::exception&) {
      return "";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int iFiles = 10000, iIdle = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-n") == 0) iFiles = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-i") == 0) iIdle = atoi(argv[i + 1]);
  }
  if (iFiles <= 0 || iIdle <= 0) {
    fprintf(stderr, "usage: sync_bench [-n FILES] [-i IDLE_SECONDS]\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "sync_bench: must run as root (the daemon runs as the test user)\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  int iResult = 1;
  try {
    Bench bench(iFiles);
    bench.Run(iIdle);
    iResult = 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "sync_bench: failed: %s\n", e.what());
  }
  curl_global_cleanup();
  return iResult;
}

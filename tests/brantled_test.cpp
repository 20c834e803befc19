// End-to-end tests of the daemon brantled: the real program runs as a test user, with its home in
// the test layout, against the fake Google server. Process level (folder, lock, log, settings,
// signals, status socket, back-off) and whole syncs.
//
// Every test uses the same user's home and the app-wide google_api.json, so the tests of this
// program must not run at the same time as each other or as other programs' tests that use them:
// ctest runs them under one RESOURCE_LOCK.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "json_object.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "user_setting.h"

namespace {

using namespace std::chrono_literals;
using testenv::Exists;
using testenv::ReadFile;
using testenv::TempDir;
using testenv::WaitFor;
using testenv::WriteFile;

// One brantled process run as a user. Killed (SIGKILL) and reaped on destruction when still there.
class DaemonProcess {
 public:
  DaemonProcess(uid_t uid, gid_t gid, const std::string& str_out_dir,
                const std::vector<std::string>& vArgs = {}) {
    static int iSerial = 0;
    ++iSerial;
    str_stdout = str_out_dir + "/stdout." + std::to_string(iSerial);
    str_stderr = str_out_dir + "/stderr." + std::to_string(iSerial);
    std::string str_program = std::string(TARNWELL_BINARY_DIR) + "/brantled";
    std::vector<std::string> vAll{str_program};
    vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
    std::vector<char*> vArgv;
    for (std::string& s : vAll) vArgv.push_back(&s[0]);
    vArgv.push_back(nullptr);
    int iOut = open(str_stdout.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    int iErr = open(str_stderr.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      dup2(iOut, 1);
      dup2(iErr, 2);
      int iNull = open("/dev/null", O_RDONLY);
      if (iNull >= 0) dup2(iNull, 0);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
      if (chdir("/") != 0) _exit(121);
      execv(vArgv[0], vArgv.data());
      _exit(122);
    }
    close(iOut);
    close(iErr);
  }
  ~DaemonProcess() {
    if (pid > 0 && !bReaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &iStatus, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // True while the process has not ended.
  bool Running() {
    if (bReaped) return false;
    if (waitpid(pid, &iStatus, WNOHANG) == pid) bReaped = true;
    return !bReaped;
  }
  // Waits for the end; false when it did not come within the deadline.
  bool WaitExit(std::chrono::milliseconds deadline) {
    return WaitFor([&] { return !Running(); }, deadline);
  }
  // The exit status (0-255), or -1 when it ended by a signal or has not ended.
  int ExitStatus() const {
    return bReaped && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  void Signal(int iSig) { kill(pid, iSig); }
  std::string Stdout() const { return ReadFile(str_stdout); }
  std::string Stderr() const { return ReadFile(str_stderr); }
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  int iStatus = 0;
  bool bReaped = false;
  std::string str_stdout;
  std::string str_stderr;
};

// The whole reply of the daemon's status socket to one request; "" when it cannot be asked.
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
    // The daemon may be ending meanwhile: no SIGPIPE for the test program.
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

// what() of the system error the throw facility makes from errno iCode.
std::string SystemErrorText(int iCode) {
  return std::system_error(iCode, std::system_category(), strerror(iCode)).what();
}

class BrantledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct passwd* pPwd = getpwnam(testenv::kTestUser1);
    ASSERT_NE(pPwd, nullptr);
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    str_home = testenv::HomeOf(testenv::kTestUser1);
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    ASSERT_EQ(chown(str_home.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(str_home.c_str(), 0755), 0);
    str_conf = str_home + "/.tarnwell-googledrive";
    str_root = str_home + "/GoogleDrive";
  }
  void TearDown() override {
    vDaemons.clear();
    testenv::RemoveTree(str_home);
  }

  DaemonProcess& Start(const std::vector<std::string>& vArgs = {}) {
    vDaemons.push_back(std::make_unique<DaemonProcess>(uid, gid, out.path(), vArgs));
    return *vDaemons.back();
  }

  // A folder or file of the user's.
  void MakeUserDir(const std::string& str_path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(str_path.c_str(), mode), 0) << str_path;
    ASSERT_EQ(chown(str_path.c_str(), uid, gid), 0);
  }
  void WriteUserFile(const std::string& str_path, const std::string& str_content) {
    WriteFile(str_path, str_content);
    ASSERT_EQ(chown(str_path.c_str(), uid, gid), 0);
  }
  // The defaults for the user, changed by fnChange, saved as the user's settings file.
  void WriteSettings(const std::function<void(Sync_Setting&)>& fnChange = nullptr) {
    if (!Exists(str_conf)) MakeUserDir(str_conf, 0700);
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(testenv::kTestUser1), 0);
    if (fnChange) fnChange(setting);
    ASSERT_EQ(setting.Save(str_conf + "/sync_setting"), 0);
    ASSERT_EQ(chown((str_conf + "/sync_setting").c_str(), uid, gid), 0);
  }

  std::string Socket() const { return str_conf + "/local_socket"; }
  std::string Log() const { return Exists(str_conf + "/log.txt") ? ReadFile(str_conf + "/log.txt") : ""; }
  bool LogHas(const std::string& str_text) const { return Log().find(str_text) != std::string::npos; }
  bool WaitForLog(const std::string& str_text, std::chrono::milliseconds deadline = 10s) const {
    return WaitFor([&] { return LogHas(str_text); }, deadline);
  }
  // The status array's types, joined with ",", or "" when the daemon cannot be asked.
  std::string StatusTypes() {
    std::string str_reply = AskDaemon(Socket(), "get_status");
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
  static int CountOf(const std::string& str_text, const std::string& str_what) {
    int iCount = 0;
    for (size_t i = str_text.find(str_what); i != std::string::npos;
         i = str_text.find(str_what, i + 1)) {
      ++iCount;
    }
    return iCount;
  }

  uid_t uid = 0;
  gid_t gid = 0;
  std::string str_home;
  std::string str_conf;
  std::string str_root;
  TempDir out;
  std::vector<std::unique_ptr<DaemonProcess>> vDaemons;
};

// ---------------------------------------------------------------------------------------------
// Process level

// The first start of a user: the settings folder (0700), the lock, an empty log, the defaults;
// arguments are ignored; with no sync folder the status says "NoFolder" on an owner-only socket.
TEST_F(BrantledTest, FirstStartPreparesSettingsFolderAndReportsNoFolder) {
  umask(022);
  DaemonProcess& daemon = Start({"/var/log/ignored.log", "--whatever"});
  ASSERT_TRUE(WaitFor([&] { return StatusTypes() == "NoFolder"; }, 10s)) << daemon.Stderr();

  struct stat st;
  ASSERT_EQ(stat(str_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_TRUE(Exists(str_conf + "/lock"));
  // The daemon's files are the user's alone (the starter's umask does not matter).
  for (const char* pszName : {"lock", "log.txt", "sync_setting"}) {
    SCOPED_TRACE(pszName);
    ASSERT_EQ(stat((str_conf + "/" + pszName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_TRUE(LogHas("Init finish\n"));
  EXPECT_EQ(Log().find("Lock FD Error"), std::string::npos);

  Sync_Setting saved;
  ASSERT_EQ(saved.Load(str_conf + "/sync_setting"), 0);
  EXPECT_EQ(std::string(saved.GetLocalRoot()), str_root);

  ASSERT_EQ(stat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(AskDaemon(Socket(), "get_error"),
            Json::ParseString(R"({"error_status":[]})").ToJsonString() + std::string(1, '\0'));
  EXPECT_TRUE(daemon.Running());
}

// A second daemon of the same user gives up after about 5 s without touching the first one's log.
TEST_F(BrantledTest, SecondInstanceGivesUpAfterAboutFiveSeconds) {
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitForLog("Init finish\n"));
  std::string str_first_log = Log();

  auto tStart = std::chrono::steady_clock::now();
  DaemonProcess& second = Start();
  ASSERT_TRUE(second.WaitExit(15s));
  auto elapsed = std::chrono::steady_clock::now() - tStart;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 9s);
  EXPECT_EQ(second.ExitStatus(), 0);
  EXPECT_EQ(second.Stdout(), SystemErrorText(EWOULDBLOCK) + "\r\n");
  EXPECT_EQ(CountOf(second.Stderr(), "Lock FD Error: "), 51);

  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Log().compare(0, str_first_log.size(), str_first_log), 0);
}

// SIGTERM and SIGINT end the daemon with status 0 and their lines; SIGSEGV with 118; SIGPIPE
// leaves it running. The handlers must work whatever the daemon's threads are doing, so the status
// socket is kept busy meanwhile.
TEST_F(BrantledTest, SignalsEndOrSpareTheDaemon) {
  struct Case {
    int iSig;
    const char* pszLine;
    bool bEnds;
    int iStatus;
  };
  const Case cases[] = {
      {SIGPIPE, "Handle SIGPIPE Signal 13\n", false, 0},
      {SIGTERM, "Daemon stop by User 15\n", true, 0},
      {SIGINT, "Daemon stop by user 2\n", true, 0},
      {SIGSEGV, "Daemon stop by SIGSEGV 11\n", true, 118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszLine);
    DaemonProcess& daemon = Start();
    ASSERT_TRUE(WaitFor([&] { return !StatusTypes().empty(); })) << daemon.Stderr();

    std::atomic<bool> bStop{false};
    std::vector<std::thread> vAskers;
    for (int i = 0; i < 3; ++i) {
      vAskers.emplace_back([&] {
        while (!bStop) AskDaemon(Socket(), "get_status");
      });
    }
    std::this_thread::sleep_for(50ms);  // let the askers get going; not a condition
    daemon.Signal(c.iSig);
    bool bEnded = daemon.WaitExit(c.bEnds ? 5s : 500ms);
    bStop = true;
    for (std::thread& t : vAskers) t.join();

    EXPECT_TRUE(WaitForLog(c.pszLine, 2s));
    EXPECT_TRUE(daemon.Stderr().find(c.pszLine) != std::string::npos);
    if (c.bEnds) {
      ASSERT_TRUE(bEnded);
      EXPECT_EQ(daemon.ExitStatus(), c.iStatus);
    } else {
      EXPECT_FALSE(bEnded);
      EXPECT_FALSE(StatusTypes().empty());
      daemon.Signal(SIGKILL);
      ASSERT_TRUE(daemon.WaitExit(5s));
    }
  }
}

// Stops by signal, repeated while the daemon is busy answering, never hang.
TEST_F(BrantledTest, StopBySignalNeverHangs) {
  for (int iRound = 0; iRound < 6; ++iRound) {
    SCOPED_TRACE(iRound);
    DaemonProcess& daemon = Start();
    ASSERT_TRUE(WaitFor([&] { return !StatusTypes().empty(); })) << daemon.Stderr();
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vAskers;
    for (int i = 0; i < 4; ++i) {
      vAskers.emplace_back([&] {
        while (!bStop) AskDaemon(Socket(), i % 2 ? "get_status" : "get_error");
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * iRound));  // vary the moment
    daemon.Signal(iRound % 2 ? SIGINT : SIGTERM);
    bool bEnded = daemon.WaitExit(5s);
    bStop = true;
    for (std::thread& t : vAskers) t.join();
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(daemon.ExitStatus(), 0);
  }
}

// A settings file that exists but does not load is the user's: it is left alone and the daemon
// stops with a clear log line (defaults are written only when there is no file at all).
TEST_F(BrantledTest, UnloadableSettingsAreLeftAloneAndStopTheDaemon) {
  const char* aContents[] = {
      "{not json",
      R"({"upload_limit": 0, "download_limit": 0})",  // valid JSON without the sync folder
      "",
  };
  for (const char* pszContent : aContents) {
    SCOPED_TRACE(pszContent);
    if (!Exists(str_conf)) MakeUserDir(str_conf, 0700);
    WriteUserFile(str_conf + "/sync_setting", pszContent);
    DaemonProcess& daemon = Start();
    ASSERT_TRUE(daemon.WaitExit(10s));
    EXPECT_EQ(daemon.ExitStatus(), 0);
    EXPECT_EQ(daemon.Stdout(), "Load setting error.\r\n");
    EXPECT_EQ(ReadFile(str_conf + "/sync_setting"), pszContent);
    EXPECT_TRUE(LogHas("does not load; left as it is"));
  }
}

// A settings folder that cannot be entered ends the daemon at once with the error on stdout.
TEST_F(BrantledTest, SettingsFolderThatCannotBeEnteredEndsTheDaemon) {
  WriteUserFile(str_conf, "a file where the folder should be");
  DaemonProcess& daemon = Start();
  ASSERT_TRUE(daemon.WaitExit(10s));
  EXPECT_EQ(daemon.ExitStatus(), 0);
  EXPECT_EQ(daemon.Stdout(), SystemErrorText(ENOTDIR) + "\r\n");
}

// A sync module that cannot be built is retried with a growing pause (1 s, 2 s, 4 s ...), not at
// once for ever. Here the database cannot be opened (a folder stands in its place), which fails
// the construction at once, before any request to Google.
TEST_F(BrantledTest, FailedConstructionIsRetriedWithBackoff) {
  WriteSettings();
  MakeUserDir(str_root);
  MakeUserDir(str_conf + "/db.sqlite");
  DaemonProcess& daemon = Start();
  ASSERT_TRUE(WaitForLog("SyncModule ")) << daemon.Stderr();
  // Attempts begin at about 0 s, 1 s, 3 s and 7 s.
  std::this_thread::sleep_for(4s);  // the quantity under test is a count over time
  int iAttempts = CountOf(Log(), "]->\tSyncModule ");
  EXPECT_GE(iAttempts, 2);
  EXPECT_LE(iAttempts, 4);
  EXPECT_TRUE(daemon.Running());
}

}  // namespace

// The control command as the app's scripts run it: as root, against the test users, the fake
// Google server (through the app's google_api.json) and the real daemon.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "support/cgi_runner.h"
#include "support/control_env.h"
#include "support/emulator.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tools/helpers.h"
#include "user_setting.h"

namespace {

// Every test acts for the test users in their homes, with the app's lists and daemon.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

using testenv::ControlEnv;
using testenv::FakeGoogle;
using testenv::ProgramResult;
using testenv::SettingFolderOf;
using testenv::WaitFor;
using Users = std::vector<std::string>;

const std::string kCtl = std::string(TARNWELL_BINARY_DIR) + "/tarnwell_gd_ctl";
const std::string kU1 = testenv::kTestUser1;
const std::string kU2 = testenv::kTestUser2;
const std::string kUserList = TARNWELL_ETC_DIR "/userlist.json";

ProgramResult Ctl(const std::vector<std::string>& vArgs) { return testenv::RunProgram(kCtl, vArgs); }

std::string Usage() {
  return "Usage:\n\t" + kCtl + " startall|stopall\n\t" + kCtl + " check_enable user\n\t" + kCtl +
         " enable|disable user\n\t" + kCtl + " status user\n\t" + kCtl + " logout_all\n";
}

// A token endpoint that accepts connections and never answers while alive.
class SilentListener {
 public:
  SilentListener() {
    iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(addr);
    if (bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(iListen, 4) != 0 ||
        getsockname(iListen, reinterpret_cast<sockaddr*>(&addr), &iLen) != 0) {
      throw std::runtime_error("cannot listen");
    }
    iPort = ntohs(addr.sin_port);
    thread = std::thread([this] {
      while (!bStop) {
        if (!IS_FD_Readable(iListen, 20)) continue;
        int iFd = accept(iListen, nullptr, nullptr);
        if (iFd >= 0) {
          vClients.push_back(iFd);
          bConnected = true;
        }
      }
      for (int iFd : vClients) close(iFd);
    });
  }
  ~SilentListener() {
    bStop = true;
    thread.join();
    close(iListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(iPort) + "/token"; }
  bool Connected() const { return bConnected; }

 private:
  int iListen = -1;
  int iPort = 0;
  std::vector<int> vClients;
  std::atomic<bool> bStop{false};
  std::atomic<bool> bConnected{false};
  std::thread thread;
};

class ControlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upSettings = std::make_unique<testenv::FakeGoogleSettings>(fake);
    str_settings = upSettings->Path();
  }

  int WaitForDaemon(const std::string& str_user) {
    int iPid = 0;
    EXPECT_TRUE(WaitFor([&] { return (iPid = testenv::RunningDaemonPid(str_user)) != 0; })) << str_user;
    return iPid;
  }

  ControlEnv env;
  FakeGoogle fake;
  std::unique_ptr<testenv::FakeGoogleSettings> upSettings;
  std::string str_settings;
};

TEST_F(ControlCommandTest, EveryCommandWordsOutputAndExitStatus) {
  struct Case {
    const char* pszName;
    std::function<void()> fnSetUp;
    std::vector<std::string> vArgs;
    std::string strOut;
    int iExit;
  } cases[] = {
      {"no word", [] {}, {}, Usage(), 255},
      {"check_enable without user", [] {}, {"check_enable"}, Usage(), 255},
      {"enable with two users", [] {}, {"enable", kU1, kU2}, Usage(), 255},
      {"disable without user", [] {}, {"disable"}, Usage(), 255},
      {"getconf without user", [] {}, {"getconf"}, Usage(), 255},
      {"login with three words", [] {}, {"login", kU1}, Usage(), 255},
      {"status with three words", [] {}, {"status", kU1}, Usage(), 255},
      {"unknown word", [] {}, {"restart", kU1}, "", 0},
      {"check_enable without the list", [] { unlink(kUserList.c_str()); }, {"check_enable", kU1}, "false\n", 244},
      {"startall without the list", [] { unlink(kUserList.c_str()); }, {"startall"}, "", 239},
      {"stopall without the list", [] { unlink(kUserList.c_str()); }, {"stopall"}, "", 239},
      {"enable", [] { ControlEnv::WriteUserList({}); }, {"enable", kU1}, "", 0},
      {"check_enable listed", [] {}, {"check_enable", kU1}, "true\n", 0},
      {"check_enable not listed", [] {}, {"check_enable", kU2}, "false\n", 0},
      {"disable", [] {}, {"disable", kU1}, "", 0},
      {"check_enable after disable", [] {}, {"check_enable", kU1}, "false\n", 0},
      {"startall with further words", [] {}, {"startall", "x", "y"}, "", 0},
      {"stopall", [] {}, {"stopall"}, "", 0},
      {"logout_all without a list", [] {}, {"logout_all"}, "", 0},
      {"status of a user without daemon", [] {}, {"status", kU1, "get_status"}, "", 255},
      {"getconf without settings", [] {}, {"getconf", kU1}, "", 234},
      {"login with a refused code", [] {}, {"login", kU1, "refused"}, "", 255},
  };
  for (const Case& c : cases) {
    c.fnSetUp();
    ProgramResult result = Ctl(c.vArgs);
    EXPECT_EQ(result.str_out, c.strOut) << c.pszName;
    EXPECT_EQ(result.iExitStatus, c.iExit) << c.pszName << "\n" << result.str_err;
  }
  EXPECT_TRUE(ControlEnv::UserList().empty());
}

TEST_F(ControlCommandTest, SignInStartStatusStopAndSignOutOfAllUsers) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ProgramResult result = Ctl({"login", kU1, fake.IssueCode()});
  ASSERT_EQ(result.iExitStatus, 0) << result.str_err;
  EXPECT_EQ(result.str_out, "");
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU1});

  // Enabled and signed in: started. Enabled without credentials: nothing.
  ControlEnv::WriteUserList({kU1, kU2});
  result = Ctl({"startall"});
  EXPECT_EQ(result.iExitStatus, 0) << result.str_err;
  int iPid = WaitForDaemon(kU1);
  EXPECT_EQ(testenv::RunningDaemonPid(kU2), 0);
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU2)));

  // A second startall leaves the running daemon alone.
  EXPECT_EQ(Ctl({"startall"}).iExitStatus, 0);
  EXPECT_EQ(testenv::RunningDaemonPid(kU1), iPid);

  ASSERT_TRUE(WaitFor([&] { return (result = Ctl({"status", kU1, "get_status"})).iExitStatus == 0; },
                      std::chrono::seconds(20)))
      << result.str_err << testenv::ReadFile(SettingFolderOf(kU1) + "/log.txt");
  EXPECT_EQ(result.str_out.substr(0, 1), "{") << result.str_out;
  EXPECT_NE(result.str_out.find("\"has_error\""), std::string::npos) << result.str_out;
  EXPECT_EQ(result.str_out.back(), '\n');
  // A word the daemon does not know: its answer is printed as it came. (The daemon, in its
  // start-up here, rebinds its socket now and then: polled.)
  EXPECT_TRUE(WaitFor([&] { return (result = Ctl({"status", kU1, "get_nothing"})).iExitStatus == 0; }))
      << result.str_err;
  EXPECT_EQ(result.str_out, "Not such action.\n");

  // The daemon wrote its default settings: getconf prints them without a line end.
  ASSERT_TRUE(WaitFor([&] { return testenv::Exists(SettingFolderOf(kU1) + "/sync_setting"); }));
  result = Ctl({"getconf", kU1});
  EXPECT_EQ(result.iExitStatus, 0) << result.str_err;
  EXPECT_NE(result.str_out.find("\"local_root_path\""), std::string::npos) << result.str_out;
  EXPECT_NE(result.str_out.back(), '\n');

  result = Ctl({"stopall"});
  EXPECT_EQ(result.iExitStatus, 0);
  EXPECT_TRUE(WaitFor([&] { return !testenv::ProcessAlive(iPid); }));

  EXPECT_EQ(Ctl({"startall"}).iExitStatus, 0);
  iPid = WaitForDaemon(kU1);
  result = Ctl({"logout_all"});
  EXPECT_EQ(result.iExitStatus, 0);
  EXPECT_FALSE(testenv::ProcessAlive(iPid));
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU1)));
  EXPECT_FALSE(ControlEnv::LoginListExists());
  EXPECT_EQ(ControlEnv::UserList(), Users{kU2});
}

TEST_F(ControlCommandTest, StartAllDoesNotHoldTheUserListWhileCheckingSignIns) {
  // Token endpoint that never answers; the user's token is due, so the check waits on it.
  auto upListener = std::make_unique<SilentListener>();
  std::string str_text = testenv::ReadFile(str_settings);
  size_t iPos = str_text.find(fake.TokenUrl());
  ASSERT_NE(iPos, std::string::npos);
  str_text.replace(iPos, fake.TokenUrl().size(), upListener->Url());
  testenv::WriteFile(str_settings, str_text);
  ControlEnv::SignIn(kU1, fake, time(nullptr) - 10);
  ControlEnv::WriteUserList({kU1});

  ProgramResult result;
  std::thread run([&] { result = Ctl({"startall"}); });
  EXPECT_TRUE(WaitFor([&] { return upListener->Connected(); }, std::chrono::seconds(20)));
  int iFd = -1;
  EXPECT_EQ(Get_File_Lock(kUserList.c_str(), 500, &iFd), 0);
  if (iFd >= 0) Release_File_Lock(iFd);
  // Closing the endpoint ends the wait: the check fails and nothing is started.
  upListener.reset();
  run.join();
  EXPECT_EQ(result.iExitStatus, 0) << result.str_err;
  EXPECT_EQ(testenv::RunningDaemonPid(kU1), 0);
}

TEST_F(ControlCommandTest, EnableWaitsForTheListsLockAndGivesUp) {
  int iFd = -1;
  ASSERT_EQ(Get_File_Lock(kUserList.c_str(), 1000, &iFd), 0);
  auto tStart = std::chrono::steady_clock::now();
  ProgramResult result = Ctl({"enable", kU1});
  EXPECT_EQ(result.iExitStatus, 219);
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(14900));
  EXPECT_NE(result.str_err.find("Get_File_Lock error"), std::string::npos) << result.str_err;
  Release_File_Lock(iFd);
  EXPECT_TRUE(ControlEnv::UserList().empty());
}

// A daemon runs as the listed name: enable takes existing NAS users only, never root, and startall
// passes over such a name that is on the list already.
TEST_F(ControlCommandTest, EnableRefusesNamesThatAreNoNasUserAndStartallSkipsThem) {
  ControlEnv::WriteUserList({kU2});
  struct Case {
    const char* pszName;
    std::string strName;
    int iExit;
    std::string strSays;
  } cases[] = {
      {"path", "../x", 234, "is not a NAS user"},
      {"empty", "", 234, "is not a NAS user"},
      {"blank", "a b", 234, "is not a NAS user"},
      {"very long", std::string(5000, 'u'), 234, "is not a NAS user"},
      {"unknown", "tarnwell_nosuchuser", 234, "is not a NAS user"},
      {"root", "root", 243, "is root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ProgramResult result = Ctl({"enable", c.strName});
    EXPECT_EQ(result.iExitStatus, c.iExit) << result.str_err.substr(0, 2000);
    EXPECT_EQ(result.str_out, "");
    EXPECT_NE(result.str_err.find("enable: \"" + c.strName + "\" " + c.strSays), std::string::npos)
        << result.str_err.substr(0, 2000);
    EXPECT_EQ(ControlEnv::UserList(), Users{kU2});
  }

  ControlEnv::WriteUserList({"../x", "root", "tarnwell_nosuchuser", kU2});
  ProgramResult result = Ctl({"startall"});
  EXPECT_EQ(result.iExitStatus, 0) << result.str_err;
  for (const char* pszName : {"../x", "root", "tarnwell_nosuchuser"}) {
    EXPECT_NE(result.str_err.find(std::string("startall skips \"") + pszName + "\""), std::string::npos)
        << pszName << "\n" << result.str_err;
  }
  EXPECT_EQ(result.str_err.find("startall skips \"" + kU2 + "\""), std::string::npos) << result.str_err;
  EXPECT_EQ(result.str_err.find("Get home error"), std::string::npos) << result.str_err;
}

// What one user leaves in the settings folder (a lock never let go of, a FIFO in place of a
// file, a socket that never accepts) must not hold a command that root runs for every user: each
// passes over that user with a log line, within its deadlines, and serves the others.
TEST_F(ControlCommandTest, NoUsersFilesHoldTheCommandsThatServeEveryUser) {
  const std::string kU3 = testenv::kTestUser3;
  const std::string kU4 = testenv::kTestUser4;
  // kU1 is signed in but holds its credentials' lock, and has a FIFO for a pid file and a socket
  // that never accepts; kU3 has a FIFO for credentials; kU4 is signed in, has a FIFO for a pid
  // file and holds the account cache's lock; kU2, last, has nothing in the way.
  for (const std::string& str_user : {kU1, kU2, kU4}) ControlEnv::SignIn(str_user, fake);
  ControlEnv::MakeUserDir(kU3, SettingFolderOf(kU3));
  ControlEnv::PlantFifo(kU3, SettingFolderOf(kU3) + "/auth.json");
  ControlEnv::PlantFifo(kU1, SettingFolderOf(kU1) + "/pid");
  ControlEnv::PlantFifo(kU4, SettingFolderOf(kU4) + "/pid");
  testenv::HeldFileLock credentialsLock(kU1, SettingFolderOf(kU1) + "/auth.json.lock");
  testenv::HeldFileLock cacheLock(kU4, SettingFolderOf(kU4) + "/userinfo.json.lock");
  testenv::UnacceptedSocket socket(kU1, SettingFolderOf(kU1) + "/local_socket");
  ControlEnv::WriteUserList({kU1, kU3, kU4, kU2});
  testenv::WriteCgiSessions(kU3, kU4);
  const bool bSeesDaemons = testenv::StartStopDaemonBlindness().empty();

  struct Outcome {
    bool bTimedOut;
    int iExit;
    std::string strOut;
    std::string strLog;
  };
  // Above the longest wait of any command here: two waits for a held lock (3 s each) in a row.
  const int kBoundMs = 20000;
  auto ctl = [&](std::vector<std::string> vArgs) {
    return [vArgs, kBoundMs] {
      ProgramResult r = testenv::RunProgram(kCtl, vArgs, kBoundMs);
      return Outcome{r.bTimedOut, r.iExitStatus, r.str_out, r.str_err};
    };
  };
  auto web = [&](const std::string& str_act, const std::string& str_user) {
    return [str_act, str_user, kBoundMs] {
      testenv::CgiRun r = testenv::RunCgiProgram("act=" + str_act + "&sid=" + testenv::CgiSessionId(str_user),
                                                 "", "", kBoundMs);
      return Outcome{r.bTimedOut, r.iExit, r.strBody, r.strLog};
    };
  };
  struct Row {
    const char* pszName;
    std::function<Outcome()> fnRun;
    std::vector<std::string> vLogSays;
    std::function<void(const Outcome&)> fnCheck;
  } rows[] = {
      {"startall", ctl({"startall"}),
       {"Lock of " + SettingFolderOf(kU1) + "/auth.json.lock not obtained", "Sign-in of " + kU1 + " not confirmed",
        "Sign-in of " + kU3 + " not confirmed", "Pid file of " + kU4 + " not usable"},
       [&](const Outcome& o) {
         EXPECT_EQ(o.iExit, 0);
         EXPECT_NE(WaitForDaemon(kU2), 0);
       }},
      {"status of a socket that never accepts", ctl({"status", kU1, "get_status"}),
       {"connect error :Connection timed out"}, [](const Outcome& o) { EXPECT_EQ(o.iExit, 255); }},
      {"web status, credentials a FIFO", web("status", kU3), {"Sign-in of " + kU3 + " not confirmed"},
       [](const Outcome& o) { EXPECT_NE(o.strOut.find("\"success\": false"), std::string::npos) << o.strOut; }},
      {"web userinfo, account cache's lock held", web("userinfo", kU4),
       {"Lock of " + SettingFolderOf(kU4) + "/userinfo.json.lock"},
       [](const Outcome& o) { EXPECT_NE(o.strOut.find("\"success\": true"), std::string::npos) << o.strOut; }},
      {"stopall", ctl({"stopall"}), {"Pid file of " + kU1 + " not usable"},
       [&](const Outcome& o) {
         EXPECT_EQ(o.iExit, 0);
         if (bSeesDaemons) {
           EXPECT_TRUE(WaitFor([&] { return testenv::RunningDaemonPid(kU2) == 0; }));
         }
         testenv::KillDaemon(kU2);
       }},
      {"logout_all",
       [&] {
         testenv::WriteFile(TARNWELL_ETC_DIR "/loginlist.json",
                            "[\"" + kU1 + "\", \"" + kU3 + "\", \"" + kU4 + "\", \"" + kU2 + "\"]");
         return ctl({"logout_all"})();
       },
       {"Logout " + kU1 + " error", "Logout " + kU4 + " error"},
       [&](const Outcome& o) {
         EXPECT_EQ(o.iExit, 0);
         EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU2)));
         EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU3)));
         EXPECT_TRUE(testenv::Exists(SettingFolderOf(kU1) + "/auth.json"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    Outcome o = row.fnRun();
    EXPECT_FALSE(o.bTimedOut) << "still running after " << kBoundMs << " ms\n" << o.strLog;
    if (o.bTimedOut) continue;
    for (const std::string& str_says : row.vLogSays) {
      EXPECT_NE(o.strLog.find(str_says), std::string::npos) << str_says << " not in\n" << o.strLog;
    }
    row.fnCheck(o);
  }
}

TEST_F(ControlCommandTest, GetconfDoesNotPrintAFileTheUserLinkedTo) {
  // Root's settings-shaped secret, behind a link the user planted.
  testenv::TempDir dir;
  std::string str_secret = dir / "secret";
  Sync_Setting secret;
  ASSERT_EQ(secret.SetDefault(kU1), 0);
  secret.str_LocalPath = "/secret";
  ASSERT_EQ(secret.Save(str_secret), 0);
  chmod(str_secret.c_str(), 0600);
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  ASSERT_EQ(symlink(str_secret.c_str(), (SettingFolderOf(kU1) + "/sync_setting").c_str()), 0);
  ProgramResult result = Ctl({"getconf", kU1});
  EXPECT_EQ(result.iExitStatus, 234);
  EXPECT_EQ(result.str_out.find("secret"), std::string::npos) << result.str_out;
}

}  // namespace

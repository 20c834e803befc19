// End-to-end tests of the daemon brantled: the real program runs as a test user, with its home in
// the test layout, against the fake Google server. Process level (folder, lock, log, settings,
// signals, status socket, back-off) and whole syncs.
//
// Every test uses the same user's home and the app-wide google_api.json, so the tests of this
// program must not run at the same time as each other or as other programs' tests that use them:
// ctest runs them under one RESOURCE_LOCK.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "json_object.h"
#include "support/daemon_process.h"
#include "support/emulator.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tools/helpers.h"
#include "user_setting.h"

namespace {

// Every test runs the daemon as a test user, in that user's home, with the app's settings.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

using namespace std::chrono_literals;
using testenv::AskDaemon;
using testenv::DaemonProcess;
using testenv::Exists;
using testenv::ReadFile;
using testenv::TempDir;
using testenv::WaitFor;
using testenv::WriteFile;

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

  DaemonProcess& Start(const std::vector<std::string>& vArgs = {},
                       const std::vector<std::string>& vEnv = {}) {
    vDaemons.push_back(std::make_unique<DaemonProcess>(uid, gid, out.path(), vArgs, vEnv));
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

  // --- whole syncs against the fake Google server ---

  // The fake, google_api.json pointing at it, the user's settings (defaults changed by
  // fnChange), an empty sync folder and the credentials.
  void SetUpSync(const std::function<void(Sync_Setting&)>& fnChange = nullptr) {
    // The old settings go first: they put back the file they found.
    upSettings.reset();
    upFake = std::make_unique<testenv::FakeGoogle>();
    upSettings = std::make_unique<testenv::FakeGoogleSettings>(*upFake);
    WriteSettings(fnChange);
    MakeUserDir(str_root);
    upFake->WriteAuthFile(str_conf + "/auth.json");
    ASSERT_EQ(chown((str_conf + "/auth.json").c_str(), uid, gid), 0);
    ASSERT_EQ(chmod((str_conf + "/auth.json").c_str(), 0600), 0);
  }
  testenv::FakeGoogle& Fake() { return *upFake; }
  // A file "other.txt" on the Drive: one item coming down beside what the test sends up.
  void SeedOther() { Fake().SeedFile("other.txt", "root", "other", 1600000000); }

  // A file of the sync folder (path below it), written as the user with the given mtime.
  std::string Local(const std::string& str_rel) const { return str_root + str_rel; }
  void PutLocal(const std::string& str_rel, const std::string& str_content, time_t tMTime) {
    WriteUserFile(Local(str_rel), str_content);
    struct timespec times[2] = {{tMTime, 0}, {tMTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local(str_rel).c_str(), times, 0), 0);
  }
  void PutLocalDir(const std::string& str_rel) { MakeUserDir(Local(str_rel)); }
  time_t LocalMTime(const std::string& str_rel) const {
    struct stat st;
    return stat(Local(str_rel).c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  bool LocalIs(const std::string& str_rel, const std::string& str_content) const {
    return Exists(Local(str_rel)) && ReadFile(Local(str_rel)) == str_content;
  }
  // The fake's live (untrashed) items of that name under the parent id.
  std::vector<testenv::FakeItem> Remote(const std::string& str_name,
                                        const std::string& str_parent = "root") {
    std::vector<testenv::FakeItem> vLive;
    for (testenv::FakeItem& item : Fake().FindByName(str_name, str_parent)) {
      if (!item.bTrashed) vLive.push_back(item);
    }
    return vLive;
  }
  bool RemoteIs(const std::string& str_name, const std::string& str_content,
                const std::string& str_parent = "root") {
    std::vector<testenv::FakeItem> v = Remote(str_name, str_parent);
    return v.size() == 1 && v[0].strContent == str_content;
  }
  std::string RemoteFolder(const std::string& str_name, const std::string& str_parent = "root") {
    std::vector<testenv::FakeItem> v = Remote(str_name, str_parent);
    return v.size() == 1 ? v[0].strId : "";
  }
  // Rows of the daemon's MapTable (the roots' pair included); -1 when it cannot be read. A transfer
  // has recorded its mapping only once its item is counted here.
  int MappedCount() const { return CountInDB("SELECT COUNT(*) FROM MapTable;"); }
  // The number a "SELECT COUNT(*) ..." of the daemon's database gives; -1 when it cannot be read.
  int CountInDB(const char* pszSql) const {
    sqlite3* pDB = nullptr;
    int iCount = -1;
    if (sqlite3_open_v2((str_conf + "/db.sqlite").c_str(), &pDB, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(pDB, 1000);
      sqlite3_stmt* pStmt = nullptr;
      if (sqlite3_prepare_v2(pDB, pszSql, -1, &pStmt, nullptr) == SQLITE_OK &&
          sqlite3_step(pStmt) == SQLITE_ROW) {
        iCount = sqlite3_column_int(pStmt, 0);
      }
      sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDB);
    return iCount;
  }
  // Waits until fnDone holds and the daemon reports "Idle"; usually a few seconds, the deadline
  // allows for a loaded machine.
  bool WaitSynced(const std::function<bool()>& fnDone, std::chrono::milliseconds deadline = 90s) {
    return WaitFor([&] { return fnDone() && StatusTypes() == "Idle"; }, deadline);
  }
  // Names in the local folder (below the sync folder), sorted, without the daemon's own.
  std::vector<std::string> LocalNames(const std::string& str_rel = "") const;

  std::unique_ptr<testenv::FakeGoogle> upFake;
  std::unique_ptr<testenv::FakeGoogleSettings> upSettings;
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
      const char* pszWord = i % 2 ? "get_status" : "get_error";
      vAskers.emplace_back([&, pszWord] {
        while (!bStop) AskDaemon(Socket(), pszWord);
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
  MakeUserDir(str_conf, 0755);  // made by someone else, too open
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
  // The settings folder holds the credentials: it is made the user's alone.
  struct stat st;
  ASSERT_EQ(stat(str_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

std::vector<std::string> BrantledTest::LocalNames(const std::string& str_rel) const {
  std::vector<std::string> vNames;
  DIR* pDir = opendir(Local(str_rel).c_str());
  if (pDir == nullptr) return vNames;
  while (struct dirent* pEntry = readdir(pDir)) {
    std::string str_name = pEntry->d_name;
    if (str_name == "." || str_name == ".." || str_name.rfind(".@", 0) == 0) continue;
    vNames.push_back(str_name);
  }
  closedir(pDir);
  std::sort(vNames.begin(), vNames.end());
  return vNames;
}

// ---------------------------------------------------------------------------------------------
// Whole syncs

constexpr time_t kT1 = 1500000000;  // 2017-07-14
constexpr time_t kT2 = 1600000000;  // 2020-09-13

// The first sync in both directions: names, tree, content and times; equal files are paired
// without a transfer; Google Docs become link files.
TEST_F(BrantledTest, InitialSyncBothWays) {
  SetUpSync();
  PutLocal("/a.txt", "local a", kT1);
  PutLocalDir("/dir");
  PutLocalDir("/dir/sub");
  PutLocal("/dir/sub/c.bin", std::string(300000, 'c'), kT2);
  PutLocal("/same.txt", "same content", kT1);
  std::string str_rdir = Fake().SeedFolder("rdir");
  Fake().SeedFile("r.txt", "root", "remote r", kT2);
  Fake().SeedFile("s.txt", str_rdir, "remote s", kT1);
  Fake().SeedFile("same.txt", "root", "same content", kT1);
  Fake().SeedDoc("Plan", "root");

  DaemonProcess& daemon = Start();
  ASSERT_TRUE(WaitSynced([&] {
    std::string str_dir = RemoteFolder("dir");
    std::string str_sub = str_dir.empty() ? "" : RemoteFolder("sub", str_dir);
    return RemoteIs("a.txt", "local a") && !str_sub.empty() &&
           RemoteIs("c.bin", std::string(300000, 'c'), str_sub) && LocalIs("/r.txt", "remote r") &&
           LocalIs("/rdir/s.txt", "remote s") && Exists(Local("/Plan.gdoc"));
  })) << Log();

  // Times travel with the content.
  EXPECT_EQ(Remote("a.txt")[0].i64ModifiedTime, kT1);
  EXPECT_EQ(LocalMTime("/r.txt"), kT2);
  EXPECT_EQ(LocalMTime("/rdir/s.txt"), kT1);
  // The equal file was paired, not copied either way.
  EXPECT_EQ(Remote("same.txt").size(), 1u);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"Plan.gdoc", "a.txt", "dir", "r.txt",
                                                    "rdir", "same.txt"}));
  for (const testenv::FakeRequest& request : Fake().Requests()) {
    EXPECT_EQ(request.strBody.find("same.txt"), std::string::npos) << request.strEndpoint;
  }
  // A link file is JSON with the document's address.
  Json link = Json::ParseString(ReadFile(Local("/Plan.gdoc")));
  EXPECT_TRUE(link.Has("url"));
  // Nothing half-done is left behind.
  EXPECT_EQ(LocalNames("/.@tarnwell_temp"), std::vector<std::string>{});
  EXPECT_TRUE(daemon.Running());
}

// Exclusions by name and path and the size limit keep items on their side in both directions;
// upload-only and download-only move files one way only.
TEST_F(BrantledTest, ExclusionsSizeLimitAndDirections) {
  struct Case {
    const char* pszName;
    bool bUpload, bDownload;
  };
  const Case cases[] = {{"both ways", true, true}, {"upload only", true, false},
                        {"download only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    vDaemons.clear();
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    ASSERT_EQ(chown(str_home.c_str(), uid, gid), 0);
    SetUpSync([&](Sync_Setting& setting) {
      setting.bEnableUpload = c.bUpload;
      setting.bEnableDownload = c.bDownload;
      setting.listExExtendName = {"*.tmp"};
      setting.listExPath = {"/skip"};
      setting.bSyncHalfFolder = true;  // files beside the excluded folder still sync
      setting.iFileSizeLimit = 1;  // MiB
    });
    PutLocal("/up.txt", "up", kT1);
    PutLocal("/x.tmp", "temp", kT1);
    PutLocalDir("/skip");
    PutLocal("/skip/in.txt", "skipped", kT1);
    PutLocal("/big.bin", std::string((1 << 20) + 1, 'b'), kT1);
    PutLocal("/limit.bin", std::string(1 << 20, 'l'), kT1);
    Fake().SeedFile("down.txt", "root", "down", kT2);
    Fake().SeedFile("y.tmp", "root", "temp", kT2);
    Fake().SeedFile("bigr.bin", "root", std::string((1 << 20) + 1, 'r'), kT2);

    Start();
    ASSERT_TRUE(WaitSynced([&] {
      return (!c.bUpload || (RemoteIs("up.txt", "up") && Remote("limit.bin").size() == 1)) &&
             (!c.bDownload || LocalIs("/down.txt", "down"));
    })) << Log();
    // Give a wrong transfer the chance to show: one more full status round.
    ASSERT_TRUE(WaitSynced([] { return true; }));
    EXPECT_EQ(Remote("up.txt").size(), c.bUpload ? 1u : 0u);
    EXPECT_EQ(Exists(Local("/down.txt")), c.bDownload);
    EXPECT_TRUE(Remote("x.tmp").empty());
    EXPECT_TRUE(Remote("skip").empty());
    EXPECT_TRUE(Remote("big.bin").empty());
    EXPECT_FALSE(Exists(Local("/y.tmp")));
    EXPECT_FALSE(Exists(Local("/bigr.bin")));
  }
}

// A file changed on both sides while the daemon was down: both versions survive on both sides.
// Drive-side changes are read from the change feed at the next start.
TEST_F(BrantledTest, ConflictKeepsBothVersions) {
  SetUpSync();
  PutLocal("/c.txt", "first", kT1);
  SeedOther();
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] { return RemoteIs("c.txt", "first") && MappedCount() == 3; }))
      << Log();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitExit(5s));

  PutLocal("/c.txt", "local edit", kT2);
  std::string str_id = Remote("c.txt")[0].strId;
  Fake().ModifyItem(str_id, R"({"content": "drive edit", "modifiedTime": "2021-01-01T00:00:00Z"})");

  Start();
  auto contents = [&] {
    std::vector<std::string> v;
    for (const testenv::FakeItem& item : Remote("c.txt")) v.push_back(item.strContent);
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> kBoth{"drive edit", "local edit"};
  ASSERT_TRUE(WaitSynced([&] {
    std::vector<std::string> vLocal;
    for (const std::string& str_name : LocalNames()) {
      if (str_name[0] == 'c') vLocal.push_back(ReadFile(Local("/" + str_name)));
    }
    std::sort(vLocal.begin(), vLocal.end());
    return contents() == kBoth && vLocal == kBoth;
  })) << Log();
  EXPECT_TRUE(LocalIs("/c.txt", "local edit"));
}

// Changes on the Drive while the daemon was down (new, changed, trashed, moved into a folder) are
// picked up from the change feed at the next start.
TEST_F(BrantledTest, DriveChangesArePickedUpAfterRestart) {
  SetUpSync([](Sync_Setting& setting) { setting.bDeleteLocal = true; });
  std::string str_keep = Fake().SeedFile("keep.txt", "root", "v1", kT1);
  std::string str_gone = Fake().SeedFile("gone.txt", "root", "bye", kT1);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/keep.txt", "v1") && LocalIs("/gone.txt", "bye") && MappedCount() == 3;
  })) << Log();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitExit(5s));

  Fake().ModifyItem(str_keep, R"({"content": "v2", "modifiedTime": "2020-09-13T12:26:40Z"})");
  Fake().ModifyItem(str_gone, R"({"trashed": true})");
  Fake().SeedFile("new.txt", "root", "fresh", kT2);

  Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/keep.txt", "v2") && !Exists(Local("/gone.txt")) && LocalIs("/new.txt", "fresh");
  })) << Log();
  EXPECT_EQ(LocalMTime("/keep.txt"), kT2);
}

// A transfer that keeps failing is tried three times and then reported by "get_error".
TEST_F(BrantledTest, FailuresReachTheErrorListAfterThreeTries) {
  SetUpSync();
  // A file the user cannot read: every upload fails at once.
  PutLocal("/fails.txt", "never arrives", kT1);
  ASSERT_EQ(chown(Local("/fails.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(Local("/fails.txt").c_str(), 0600), 0);
  SeedOther();
  Start();
  ASSERT_TRUE(WaitFor([&] {
    std::string str_reply = AskDaemon(Socket(), "get_error");
    return str_reply.find("fails.txt") != std::string::npos;
  }, 90s)) << Log();  // see WaitSynced
  std::string str_reply = AskDaemon(Socket(), "get_error");
  Json errors = Json::ParseString(str_reply.c_str());
  ASSERT_EQ(errors["error_status"].GetArraySize(), 1);
  EXPECT_EQ(errors["error_status"][0]["type"].ToString(), "Upload");
  EXPECT_EQ(errors["error_status"][0]["info"].ToString(), "/fails.txt");
  Json status = Json::ParseString(AskDaemon(Socket(), "get_status").c_str());
  EXPECT_TRUE(status["has_error"].ToBoolean());
  EXPECT_TRUE(Remote("fails.txt").empty());
  EXPECT_EQ(CountOf(Log(), "AddError Info /fails.txt"), 3);
}

// What the Drive and the disk hand the daemon is checked.

// The items of "get_error" as "info type" texts, sorted. An item filed under a Drive id that
// mapNames knows is named by its path there (a Drive entry never synced has no path yet).
std::vector<std::string> ErrorItems(const std::string& str_reply,
                                    const std::map<std::string, std::string>& mapNames = {}) {
  std::vector<std::string> vItems;
  if (str_reply.empty() || str_reply.back() != '\0') return vItems;
  try {
    Json errors = Json::ParseString(str_reply.c_str())["error_status"];
    for (int i = 0; i < errors.GetArraySize(); ++i) {
      std::string str_info = errors[i]["info"].ToString();
      auto it = mapNames.find(str_info);
      if (it != mapNames.end()) str_info = it->second;
      vItems.push_back(str_info + " " + errors[i]["type"].ToString());
    }
  } catch (const std::exception&) {
  }
  std::sort(vItems.begin(), vItems.end());
  return vItems;
}

// Mend: the Drive refusing the access token while auth.json's expiry lies an hour ahead has it
// refreshed at once, and the sync goes on. A refused refresh (the sign-in revoked) is in
// get_status and get_error within seconds with Google's reason; the token endpoint is asked again
// only after a pause, not at each of the Drive indexer's attempts, and auth.json stays as it was.
// A new sign-in ends it: the report goes and the sync goes on.
TEST_F(BrantledTest, RefusedTokenIsRefreshedAtOnceAndARefusedSignInIsShownAtOnce) {
  SetUpSync();
  const std::string str_auth = str_conf + "/auth.json";
  Fake().WriteAuthFile(str_auth, static_cast<int64_t>(time(nullptr)) + 3600);
  WriteUserFile(str_conf + "/test_timings.json", "{\"drive_poll_ms\": 300, \"token_retry_ms\": 4000}");
  Fake().SeedFile("before.txt", "root", "before", kT1);
  Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/before.txt", "before"); })) << Log();

  Fake().ExpireTokens();
  Fake().ClearRequests();
  Fake().SeedFile("expired.txt", "root", "expired", kT1);
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/expired.txt", "expired"); }, 30s)) << Log();
  EXPECT_EQ(Fake().Requests("oauth.token").size(), 1u);
  EXPECT_NE(Json::ParseString(ReadFile(str_auth))["access_token"].ToString(),
            testenv::FakeGoogle::kAccessToken);

  const std::string str_saved = ReadFile(str_auth);
  Fake().RevokeTokens();
  Fake().ClearRequests();
  const std::string kAttempt = "DoUpdate Catched Exception \"invalid_grant\"";
  ASSERT_TRUE(WaitFor([&] {
    return AskDaemon(Socket(), "get_error").find("invalid_grant") != std::string::npos;
  }, 10s)) << Log();
  Json errors = Json::ParseString(AskDaemon(Socket(), "get_error").c_str())["error_status"];
  ASSERT_EQ(errors.GetArraySize(), 1);
  EXPECT_EQ(errors[0]["type"].ToString(), "RemoteIndex");
  EXPECT_EQ(errors[0]["info"].ToString(), "Google Drive sign-in");
  EXPECT_NE(errors[0]["msg"].ToString().find("Token has been expired or revoked."), std::string::npos);
  EXPECT_TRUE(Json::ParseString(AskDaemon(Socket(), "get_status").c_str())["has_error"].ToBoolean());
  // The indexer tries again 1 s and 3 s later, within the pause of 4 s.
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), kAttempt) >= 3; }, 20s)) << Log();
  EXPECT_LE(Fake().Requests("oauth.token").size(), 2u);
  EXPECT_EQ(ReadFile(str_auth), str_saved);

  // A new sign-in writes the credentials (as the control library does, by a rename).
  Json tokens = Json::ParseString(Fake().Control("POST", "oauth/tokens", "{}"));
  Json fresh;
  fresh.AddObject("access_token", tokens["access_token"])
      .AddObject("refresh_token", tokens["refresh_token"])
      .AddObject("expires_at", Json(static_cast<int64_t>(time(nullptr)) + 3600));
  WriteUserFile(str_auth + ".new", fresh.ToJsonString());
  ASSERT_EQ(rename((str_auth + ".new").c_str(), str_auth.c_str()), 0);
  Fake().SeedFile("signed-in.txt", "root", "again", kT1);
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/signed-in.txt", "again") &&
           !Json::ParseString(AskDaemon(Socket(), "get_status").c_str())["has_error"].ToBoolean();
  }, 30s)) << Log();
  EXPECT_EQ(ErrorItems(AskDaemon(Socket(), "get_error")), std::vector<std::string>{});
}

// Mend: Drive metadata and bytes that disagree or are no real values never become a local file or
// a row; each such file is tried a few times and then shown in "get_error", and no pass makes a
// copy on either side. A file changed between its metadata and its bytes arrives as its new
// revision on the next try; one that was synced and turns unreadable keeps its local copy.
TEST_F(BrantledTest, HostileDriveMetadataAndBytesMakeNoCopies) {
  SetUpSync();
  // Whether the sync folder's file system keeps a time beyond the year 2446 (ext4 does not).
  const time_t kFarFuture = 253402300799;  // 9999-12-31T23:59:59Z
  WriteFile(Local("/probe"), "");
  struct timespec times[2] = {{kT1, 0}, {kFarFuture, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Local("/probe").c_str(), times, 0), 0);
  const bool bFarFutureKept = LocalMTime("/probe") == kFarFuture;
  ASSERT_EQ(unlink(Local("/probe").c_str()), 0);

  std::string str_good = Fake().SeedFile("good.txt", "root", "good", kT1);
  std::string str_short = Fake().SeedFile("short.txt", "root", "abc", kT1);
  std::string str_long = Fake().SeedFile("long.txt", "root", "abc", kT1);
  std::string str_md5 = Fake().SeedFile("md5.txt", "root", "abc", kT1);
  std::string str_neg = Fake().SeedFile("neg.txt", "root", "abc", kT1);
  std::string str_lots = Fake().SeedFile("lots.txt", "root", "abc", kT1);
  std::string str_badtime = Fake().SeedFile("badtime.txt", "root", "abc", kT1);
  std::string str_future = Fake().SeedFile("future.txt", "root", "abc", kT1);
  std::string str_revised = Fake().SeedFile("revised.txt", "root", "old", kT1);
  Fake().SeedDoc("Plan", "root");
  Fake().ModifyItem(str_md5, R"({"md5Checksum": "0123456789abcdef0123456789abcdef"})");
  Fake().ModifyItem(str_neg, R"({"size": "-5"})");
  Fake().ModifyItem(str_lots, R"({"size": "lots"})");
  Fake().ModifyItem(str_badtime, R"({"modifiedTime_text": "2017-07-14T02:40:00"})");
  Fake().ModifyItem(str_future, R"({"modifiedTime": "9999-12-31T23:59:59Z"})");
  Fake().SetSwitch("media_faults", "{\"" + str_short + "\": {\"trim\": 1}, \"" + str_long +
                                       "\": {\"extra\": 2}, \"" + str_revised +
                                       "\": {\"revise\": {\"content\": \"new revision\", "
                                       "\"modifiedTime\": \"2020-09-13T12:26:40Z\"}}}");

  std::vector<std::string> vExpectedErrors = {
      "/badtime.txt RemoteIndex", "/long.txt Download", "/lots.txt RemoteIndex",
      "/md5.txt Download",        "/neg.txt RemoteIndex", "/short.txt Download"};
  std::vector<std::string> vExpectedNames = {"Plan.gdoc", "good.txt", "revised.txt"};
  if (bFarFutureKept) {
    vExpectedNames.insert(vExpectedNames.begin() + 1, "future.txt");
  } else {
    vExpectedErrors.insert(vExpectedErrors.begin() + 1, "/future.txt Download");
  }
  const std::map<std::string, std::string> mapNames = {
      {str_neg, "/neg.txt"}, {str_lots, "/lots.txt"}, {str_badtime, "/badtime.txt"}};
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return ErrorItems(AskDaemon(Socket(), "get_error"), mapNames) == vExpectedErrors &&
           LocalIs("/good.txt", "good") && LocalIs("/revised.txt", "new revision") &&
           Exists(Local("/Plan.gdoc"));
  })) << Log() << "\n" << AskDaemon(Socket(), "get_error");
  // One more round: a pass that still made copies would show now.
  ASSERT_TRUE(WaitSynced([] { return true; }));

  EXPECT_EQ(LocalNames(), vExpectedNames);
  EXPECT_EQ(LocalNames("/.@tarnwell_temp"), std::vector<std::string>{});
  EXPECT_EQ(LocalMTime("/revised.txt"), kT2);
  EXPECT_EQ(LocalMTime("/good.txt"), kT1);
  // Nothing went up: no copy of anything on the Drive.
  EXPECT_TRUE(Fake().Requests("upload.resumable").empty());
  EXPECT_TRUE(Fake().Requests("upload.multipart").empty());
  EXPECT_TRUE(Fake().Requests("files.create").empty());
  // A failing download is tried three times, then rests; an unreadable entry is never tried.
  auto fnMediaOf = [&](const std::string& str_id) {
    int iCount = 0;
    for (const testenv::FakeRequest& request : Fake().Requests("files.media")) {
      if (request.strPath.find(str_id) != std::string::npos) ++iCount;
    }
    return iCount;
  };
  EXPECT_EQ(fnMediaOf(str_short), 3);
  EXPECT_EQ(fnMediaOf(str_md5), 3);
  EXPECT_EQ(fnMediaOf(str_neg), 0);
  EXPECT_EQ(fnMediaOf(str_revised), 2);
  Json errors = Json::ParseString(AskDaemon(Socket(), "get_error").c_str())["error_status"];
  for (int i = 0; i < errors.GetArraySize(); ++i) {
    if (errors[i]["id"].ToString() == str_lots) {
      EXPECT_EQ(errors[i]["msg"].ToString(),
                "The Drive reports the size 'lots' of 'lots.txt', which is not a byte count.");
    }
    if (errors[i]["info"].ToString() == "/short.txt") {
      EXPECT_EQ(errors[i]["msg"].ToString(),
                "Download file failed. Received 2 of the 3 bytes of the file.");
    }
  }

  // A synced file whose Drive entry turns unreadable keeps its local copy as it is.
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitExit(5s));
  Fake().ModifyItem(str_good, R"({"size": "lots"})");
  Fake().ClearRequests();
  Start();
  ASSERT_TRUE(WaitSynced([&] {
    std::vector<std::string> vItems = ErrorItems(AskDaemon(Socket(), "get_error"));
    return std::find(vItems.begin(), vItems.end(), "/good.txt RemoteIndex") != vItems.end();
  })) << Log();
  ASSERT_TRUE(WaitSynced([] { return true; }));
  EXPECT_TRUE(LocalIs("/good.txt", "good"));
  EXPECT_EQ(LocalMTime("/good.txt"), kT1);
  EXPECT_EQ(LocalNames(), vExpectedNames);
  EXPECT_TRUE(Fake().Requests("upload.resumable").empty());
  EXPECT_EQ(fnMediaOf(str_good), 0);
}

// Mend: anyone who can write the sync folder can put a link where a download's temporary file
// belongs, or in the transfer folder's place. The daemon never writes through either: the file
// and the folder outside keep what they hold, and each download lands as a regular file.
TEST_F(BrantledTest, DownloadsNeverFollowALinkInTheTransferFolder) {
  SetUpSync();
  const std::string str_victim = str_home + "/victim.txt";
  const std::string str_outdir = str_home + "/outdir";
  const std::string str_temp = Local("/.@tarnwell_temp");
  WriteUserFile(str_victim, "outside");
  MakeUserDir(str_outdir, 0700);
  std::string str_a = Fake().SeedFile("a.txt", "root", "drive a", kT1);
  MakeUserDir(str_temp, 0700);
  ASSERT_EQ(symlink(str_victim.c_str(), (str_temp + "/" + str_a).c_str()), 0);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/a.txt", "drive a"); })) << Log();
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitExit(5s));

  // The transfer folder a link to a folder outside that holds a file of the next download's name.
  std::string str_b = Fake().SeedFile("b.txt", "root", "drive b", kT2);
  testenv::RemoveTree(str_temp);
  ASSERT_EQ(symlink(str_outdir.c_str(), str_temp.c_str()), 0);
  WriteUserFile(str_outdir + "/" + str_b, "outside b");
  Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/b.txt", "drive b"); })) << Log();

  EXPECT_EQ(ReadFile(str_victim), "outside");
  EXPECT_EQ(ReadFile(str_outdir + "/" + str_b), "outside b");
  struct stat st;
  for (const char* pszRel : {"/a.txt", "/b.txt"}) {
    ASSERT_EQ(lstat(Local(pszRel).c_str(), &st), 0) << pszRel;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << pszRel;
  }
  ASSERT_EQ(lstat(str_temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(LocalNames("/.@tarnwell_temp"), std::vector<std::string>{});
}

// Mend: a local file truncated while it goes up, slowly under an upload limit, ends that upload at
// once; it goes up from its new content on a later pass, and a Drive file whose download came due
// meanwhile is not held up by it. No round is sent again from the changed file.
TEST_F(BrantledTest, FileTruncatedWhileItUploadsHoldsNothingUp) {
  const int64_t kSize = 4000000;
  SetUpSync([](Sync_Setting& setting) { setting.iUploadLimit = 200; });  // KB/s: 20 s for the file
  std::string str_content(static_cast<size_t>(kSize), 'u');
  for (size_t i = 0; i < str_content.size(); i += 997) str_content[i] = static_cast<char>('a' + i % 26);
  PutLocal("/big.bin", str_content, kT1);
  // The Drive file's first download fails, so that it comes due again while the upload runs.
  std::string str_added = Fake().SeedFile("added.txt", "root", "added on the Drive", kT2);
  Fake().Control("POST", "inject",
                 "{\"endpoint\": \"files.media\", \"status\": 503, \"path_contains\": \"" +
                     str_added + "\"}");
  Start();
  ASSERT_TRUE(WaitFor([&] { return StatusTypes().find("Upload") != std::string::npos; }, 60s))
      << Log();
  // Well into the upload, and its first try of the Drive file behind it.
  ASSERT_TRUE(WaitForLog("AddError Info /added.txt", 10s)) << Log();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(truncate(Local("/big.bin").c_str(), 1000), 0);
  auto tTruncated = std::chrono::steady_clock::now();

  ASSERT_TRUE(WaitFor([&] { return LocalIs("/added.txt", "added on the Drive"); }, 30s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - tTruncated, 20s);
  ASSERT_TRUE(WaitSynced([&] { return RemoteIs("big.bin", str_content.substr(0, 1000)); }, 60s))
      << Log();
  // The file went up once more, from its new content; the changed file was never sent again or
  // asked after.
  int iBigRounds = 0;
  for (const testenv::FakeRequest& request : Fake().Requests("upload.chunk")) {
    std::string str_range = request.Header("Content-Range");
    EXPECT_EQ(str_range.find("bytes */"), std::string::npos) << str_range;
    if (str_range.find("/" + std::to_string(kSize)) != std::string::npos) ++iBigRounds;
  }
  EXPECT_LE(iBigRounds, 1);
  EXPECT_EQ(Remote("big.bin")[0].i64ModifiedTime, LocalMTime("/big.bin"));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"added.txt", "big.bin"}));
  EXPECT_TRUE(ErrorItems(AskDaemon(Socket(), "get_error")).empty());
}

// Local changes while the daemon runs (they settle for 10 s first): new, modified, renamed and
// deleted files reach the Drive; a deletion only when the switch is on.
TEST_F(BrantledTest, LocalChangesWhileRunning) {
  for (bool bDeleteRemote : {true, false}) {
    SCOPED_TRACE(bDeleteRemote ? "remote delete on" : "remote delete off");
    vDaemons.clear();
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    ASSERT_EQ(chown(str_home.c_str(), uid, gid), 0);
    SetUpSync([&](Sync_Setting& setting) { setting.bDeleteRemote = bDeleteRemote; });
    PutLocal("/mod.txt", "old", kT1);
    PutLocal("/ren.txt", "renamed", kT1);
    PutLocal("/del.txt", "deleted", kT1);
    SeedOther();
    Start();
    ASSERT_TRUE(WaitSynced([&] {
      return RemoteIs("mod.txt", "old") && RemoteIs("ren.txt", "renamed") &&
             RemoteIs("del.txt", "deleted");
    })) << Log();

    PutLocal("/new.txt", "new", kT2);
    PutLocal("/mod.txt", "modified", kT2);
    ASSERT_EQ(rename(Local("/ren.txt").c_str(), Local("/moved.txt").c_str()), 0);
    ASSERT_EQ(unlink(Local("/del.txt").c_str()), 0);
    ASSERT_TRUE(WaitSynced([&] {
      return RemoteIs("new.txt", "new") && RemoteIs("mod.txt", "modified") &&
             RemoteIs("moved.txt", "renamed") &&
             (bDeleteRemote ? Remote("del.txt").empty() && Remote("ren.txt").empty() : true);
    })) << Log();
    EXPECT_EQ(Remote("mod.txt")[0].i64ModifiedTime, kT2);
    if (!bDeleteRemote) {
      EXPECT_EQ(Remote("del.txt").size(), 1u);
      EXPECT_EQ(Remote("ren.txt").size(), 1u);
    }
  }
}

// A kill -9 right after uploads were recorded loses none of them: after a restart nothing is
// uploaded again. The database's write-ahead log and its index are the user's alone.
TEST_F(BrantledTest, UploadsRecordedBeforeAKillAreNotMadeAgain) {
  const int kFiles = 20;
  SetUpSync();
  for (int i = 0; i < kFiles; ++i) {
    PutLocal("/k" + std::to_string(i) + ".txt", "kept " + std::to_string(i), kT1);
  }
  SeedOther();
  DaemonProcess& first = Start();
  // The roots' pair, other.txt and every upload.
  ASSERT_TRUE(WaitFor([&] { return MappedCount() == 2 + kFiles; }, 90s)) << Log();
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.WaitExit(5s));
  ASSERT_EQ(Fake().Requests("upload.resumable").size(), static_cast<size_t>(kFiles));
  for (const char* pszName : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) {
    SCOPED_TRACE(pszName);
    struct stat st;
    ASSERT_EQ(stat((str_conf + "/" + pszName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, uid);
  }

  // A change on the Drive wakes the first passes at once (see SeedOther); its download shows
  // that the restarted daemon has synced.
  Fake().SeedFile("later.txt", "root", "later", kT2);
  Start();
  ASSERT_TRUE(WaitSynced([&] { return MappedCount() == 3 + kFiles; })) << Log();
  EXPECT_EQ(Fake().Requests("upload.resumable").size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Remote("k" + std::to_string(i) + ".txt").size(), 1u) << i;
  }
  EXPECT_EQ(LocalNames().size(), static_cast<size_t>(kFiles + 2));  // no copies " (n)"
}

// Mend: trees that are already the same on both sides are paired on the first start, nothing
// transferred and no folder created, also while the Drive is still being listed when the first
// passes run, and after a restart that resumes an interrupted index of the Drive. The Drive's
// listing of "a" is slowed, so that "z" is not yet known when a pass reads the root; the Drive
// holds 15 files more, whose slowed downloads fill the task pool and hold that pass until the
// Drive's index has completed. The pass must not take "z" for a new folder then.
TEST_F(BrantledTest, IdenticalTreesArePairedWhileTheDriveIsStillListed) {
  const int kExtra = 15;  // more than the pool runs and holds waiting
  for (bool bResume : {false, true}) {
    SCOPED_TRACE(bResume ? "restart resuming the Drive's index" : "first start");
    vDaemons.clear();
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    ASSERT_EQ(chown(str_home.c_str(), uid, gid), 0);
    SetUpSync();
    PutLocalDir("/a");
    PutLocal("/a/f.txt", "in a", kT1);
    PutLocalDir("/z");
    PutLocal("/z/g.txt", "in z", kT2);
    // "z" first: the Drive's index takes the folder of the greater id ("a") first.
    std::string str_z = Fake().SeedFolder("z");
    std::string str_a = Fake().SeedFolder("a");
    Fake().SeedFile("g.txt", str_z, "in z", kT2);
    Fake().SeedFile("f.txt", str_a, "in a", kT1);
    std::vector<std::string> vExpected{"a"};
    for (int i = 0; i < kExtra; ++i) {
      std::string str_name = "m" + std::to_string(10 + i) + ".txt";
      Fake().SeedFile(str_name, "root", "extra " + std::to_string(i), kT1);
      vExpected.push_back(str_name);
    }
    vExpected.push_back("z");
    auto fnSlow = [&](int iListSeconds, int iMediaSeconds, int iMediaCount) {
      Fake().SetSwitch("slow_requests",
                       "[{\"endpoint\": \"files.list\", \"contains\": \"" + str_a +
                           "\", \"seconds\": " + std::to_string(iListSeconds) +
                           ", \"count\": 1}, {\"endpoint\": \"files.media\", \"seconds\": " +
                           std::to_string(iMediaSeconds) + ", \"count\": " +
                           std::to_string(iMediaCount) + "}]");
    };
    if (bResume) {
      // Stopped while the Drive's index waits for the listing of "a": the resume record holds
      // "a" and "z", and nothing came down yet.
      fnSlow(60, 60, kExtra);
      DaemonProcess& first = Start();
      ASSERT_TRUE(WaitFor([&] {
        for (const testenv::FakeRequest& request : Fake().Requests("files.list")) {
          if (request.Param("q").find(str_a) != std::string::npos) return true;
        }
        return false;
      }, 30s)) << Log();
      ASSERT_TRUE(Exists(str_conf + "/record_stack.json"));
      first.Signal(SIGKILL);
      ASSERT_TRUE(first.WaitExit(5s));
      Fake().SetSwitch("slow_requests", "null");
      Fake().ClearRequests();
    }
    fnSlow(3, 4, 6);
    DaemonProcess& daemon = Start();
    // The roots, "a", "z", their files and the extra files; more when something was duplicated.
    ASSERT_TRUE(WaitSynced([&] { return MappedCount() >= 5 + kExtra; })) << Log();
    EXPECT_EQ(MappedCount(), 5 + kExtra);
    EXPECT_FALSE(Exists(str_conf + "/record_stack.json"));
    auto fnNothingSentUp = [&]() {
      for (const testenv::FakeRequest& request : Fake().Requests()) {
        EXPECT_NE(request.strEndpoint, "files.create") << request.strBody;
        EXPECT_NE(request.strEndpoint.rfind("upload.", 0), 0u) << request.strBody;
      }
      EXPECT_EQ(Remote("a").size(), 1u);
      EXPECT_EQ(Remote("z").size(), 1u);
      EXPECT_EQ(LocalNames(), vExpected);
      EXPECT_EQ(LocalNames("/a"), std::vector<std::string>{"f.txt"});
      EXPECT_EQ(LocalNames("/z"), std::vector<std::string>{"g.txt"});
    };
    fnNothingSentUp();
    EXPECT_EQ(Fake().Requests("files.media").size(), static_cast<size_t>(kExtra));
    if (bResume) continue;

    // A restart of the synced trees moves nothing either.
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitExit(5s));
    Fake().ClearRequests();
    Start();
    ASSERT_TRUE(WaitForLog("First Sync Over", 30s)) << Log();
    ASSERT_TRUE(WaitSynced([] { return true; })) << Log();
    fnNothingSentUp();
    EXPECT_EQ(Fake().Requests("files.media").size(), 0u);
    EXPECT_EQ(MappedCount(), 5 + kExtra);
  }
}

// A daemon killed during a large upload and started again leaves no partial file on either side
// and no duplicate on the Drive.
TEST_F(BrantledTest, KillDuringLargeUploadThenRestart) {
  const std::string kBig(20 << 20, 'x');  // three chunks
  SetUpSync([](Sync_Setting& setting) { setting.iUploadLimit = 4096; });  // KB/s: about 5 s
  PutLocal("/big.bin", kBig, kT1);
  SeedOther();
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitFor([&] { return Fake().Requests("upload.chunk").size() >= 1; }, 30s)) << Log();
  first.Signal(SIGKILL);
  ASSERT_TRUE(first.WaitExit(5s));
  EXPECT_TRUE(Remote("big.bin").empty());

  // Unlimited now. A change on the Drive wakes the first passes at once (see SeedOther).
  WriteSettings();
  Fake().SeedFile("later.txt", "root", "later", kT2);
  Start();
  // The fake's items carry their content: look at them once the daemon has mapped the file.
  ASSERT_TRUE(WaitSynced([&] { return MappedCount() == 4; })) << Log();
  std::vector<testenv::FakeItem> vBig = Remote("big.bin");
  ASSERT_EQ(vBig.size(), 1u);
  EXPECT_EQ(vBig[0].i64Size, static_cast<int64_t>(kBig.size()));
  EXPECT_TRUE(vBig[0].strContent == kBig);
  EXPECT_EQ(vBig[0].i64ModifiedTime, kT1);
  EXPECT_EQ(ReadFile(Local("/big.bin")), kBig);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"big.bin", "later.txt", "other.txt"}));
  EXPECT_EQ(LocalNames("/.@tarnwell_temp"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Trust boundaries: the daemon's own files, and entries it cannot read

// The failing items of "get_error": info -> type and message.
std::map<std::string, std::string> ErrorList(const std::string& str_socket) {
  std::map<std::string, std::string> mapErrors;
  std::string str_reply = AskDaemon(str_socket, "get_error");
  if (str_reply.empty()) return mapErrors;
  try {
    Json list = Json::ParseString(str_reply.c_str())["error_status"];
    for (int i = 0; i < list.GetArraySize(); ++i) {
      mapErrors[list[i]["info"].ToString()] = list[i]["type"].ToString() + " " + list[i]["msg"].ToString();
    }
  } catch (const std::exception&) {
  }
  return mapErrors;
}

std::string Keys(const std::map<std::string, std::string>& mapIn) {
  std::string str_out;
  for (const auto& entry : mapIn) str_out += entry.first + " ";
  return str_out;
}

// A sync folder that holds the user's whole home syncs everything but the settings folder: the
// credentials, the database and the log never reach the Drive, and a Drive folder of the same
// name is written beside it, never into it.
TEST_F(BrantledTest, WholeHomeRootNeverSyncsTheSettingsFolder) {
  SetUpSync();
  WriteSettings([](Sync_Setting& setting) {
    setting.str_LocalRoot = Dirname(setting.str_LocalRoot);
    setting.str_LocalPath = Dirname(setting.str_LocalPath);
  });
  str_root = str_home;
  PutLocal("/a.txt", "in the home", kT1);
  const std::string str_auth = ReadFile(str_conf + "/auth.json");
  std::string str_drive_conf = Fake().SeedFolder(".tarnwell-googledrive");
  Fake().SeedFile("auth.json", str_drive_conf, "from the Drive", kT1);
  SeedOther();

  DaemonProcess& daemon = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return RemoteIs("a.txt", "in the home") && LocalIs("/other.txt", "other") &&
           LocalIs("/_.tarnwell-googledrive/auth.json", "from the Drive");
  })) << Log();
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(ReadFile(str_conf + "/auth.json"), str_auth);
  // Nothing of the settings folder went up, and nothing came down into it.
  for (const testenv::FakeRequest& request : Fake().Requests()) {
    if (request.strEndpoint != "files.create" && request.strEndpoint.rfind("upload.", 0) != 0) continue;
    for (const char* pszName : {".tarnwell-googledrive", "auth.json", "db.sqlite", "sync_setting",
                                "log.txt", "cursor.json", "\"lock\"", "\"pid\""}) {
      EXPECT_EQ(request.strBody.find(pszName), std::string::npos)
          << request.strEndpoint << " " << request.strBody.substr(0, 300);
    }
  }
  EXPECT_EQ(Fake().FindByName(".tarnwell-googledrive", "root").size(), 1u);
  EXPECT_TRUE(Fake().FindByName("_.tarnwell-googledrive", "root").empty());
  for (const std::string& str_name : LocalNames("/.tarnwell-googledrive")) {
    EXPECT_NE(str_name, "other.txt");
  }
  EXPECT_FALSE(LogHas("dqChangesQueue add /.tarnwell-googledrive"));
}

// A sync folder that is the settings folder or lies in it: the daemon does not start.
TEST_F(BrantledTest, RootInTheSettingsFolderStopsTheDaemon) {
  for (const char* pszBelow : {"", "/x"}) {
    SCOPED_TRACE(pszBelow);
    vDaemons.clear();
    WriteSettings([&](Sync_Setting& setting) {
      setting.str_LocalRoot = Dirname(setting.str_LocalRoot) + "/.tarnwell-googledrive" + pszBelow;
      setting.str_LocalPath = Dirname(setting.str_LocalPath) + "/.tarnwell-googledrive" + pszBelow;
    });
    DaemonProcess& daemon = Start();
    ASSERT_TRUE(daemon.WaitExit(10s)) << Log();
    EXPECT_EQ(daemon.ExitStatus(), 0);
    EXPECT_EQ(daemon.Stdout(), "Sync folder in the settings folder.\r\n");
    EXPECT_TRUE(LogHas("lies in the settings folder")) << Log();
    EXPECT_FALSE(Exists(str_conf + "/db.sqlite"));
  }
}

// Entries the daemon cannot read (a link into a folder the user may not enter, a link through a
// file, a synced folder the user may no longer list) are reported with their path and reason,
// and everything else syncs on, at the start and while running. Nothing unreadable is taken as
// deleted, and a report goes when its entry reads again or is gone.
TEST_F(BrantledTest, EntriesThatCannotBeReadAreReportedAndTheRestSyncs) {
  SetUpSync([](Sync_Setting& setting) { setting.bDeleteRemote = true; });
  testenv::TempDir outside;
  ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside / "locked").c_str(), 0700), 0);  // root's: the user may not enter
  ASSERT_EQ(symlink((outside / "locked/x").c_str(), Local("/l1").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd/x", Local("/l2").c_str()), 0);
  PutLocal("/a.txt", "a", kT1);
  PutLocalDir("/d");
  PutLocal("/d/f.txt", "f", kT1);
  SeedOther();

  Start();
  std::map<std::string, std::string> mapErrors;
  ASSERT_TRUE(WaitSynced([&] {
    mapErrors = ErrorList(Socket());
    std::string str_d = RemoteFolder("d");
    return RemoteIs("a.txt", "a") && !str_d.empty() && RemoteIs("f.txt", "f", str_d) &&
           LocalIs("/other.txt", "other") && mapErrors.size() == 2;
  })) << Keys(mapErrors) << Log();
  EXPECT_NE(mapErrors["/l1"].find("LocalIndex "), std::string::npos) << mapErrors["/l1"];
  EXPECT_NE(mapErrors["/l1"].find(strerror(EACCES)), std::string::npos) << mapErrors["/l1"];
  EXPECT_NE(mapErrors["/l2"].find(strerror(ENOTDIR)), std::string::npos) << mapErrors["/l2"];
  EXPECT_TRUE(Json::ParseString(AskDaemon(Socket(), "get_status").c_str())["has_error"].ToBoolean());
  std::string str_d = RemoteFolder("d");

  // While running: a new unreadable entry and a new file; the synced folder can no longer be
  // listed; one link's target becomes readable and the other link goes.
  ASSERT_EQ(symlink("/etc/passwd/y", Local("/l3").c_str()), 0);
  PutLocal("/b.txt", "b", kT2);
  ASSERT_EQ(chmod(Local("/d").c_str(), 0), 0);
  ASSERT_EQ(chmod((outside / "locked").c_str(), 0755), 0);
  ASSERT_EQ(unlink(Local("/l2").c_str()), 0);
  ASSERT_TRUE(WaitSynced([&] {
    mapErrors = ErrorList(Socket());
    return RemoteIs("b.txt", "b") && Keys(mapErrors) == "/d /l3 ";
  }, 120s)) << Keys(mapErrors) << Log();
  EXPECT_NE(mapErrors["/d"].find(strerror(EACCES)), std::string::npos) << mapErrors["/d"];
  EXPECT_NE(mapErrors["/l3"].find(strerror(ENOTDIR)), std::string::npos) << mapErrors["/l3"];
  // The folder's content stays on the Drive.
  EXPECT_TRUE(RemoteIs("f.txt", "f", str_d));
  EXPECT_EQ(RemoteFolder("d"), str_d);
  ASSERT_EQ(chmod(Local("/d").c_str(), 0755), 0);
}

// ---------------------------------------------------------------------------------------------
// No room, and Drive items in more than one folder

// The "get_error" items that wait for room, as "info type" texts, sorted.
std::vector<std::string> WaitingItems(const std::string& str_socket) {
  std::vector<std::string> vItems;
  std::string str_reply = AskDaemon(str_socket, "get_error");
  if (str_reply.empty() || str_reply.back() != '\0') return vItems;
  try {
    Json list = Json::ParseString(str_reply.c_str())["error_status"];
    for (int i = 0; i < list.GetArraySize(); ++i) {
      if (list[i].Has("waiting") && list[i]["waiting"].ToBoolean()) {
        vItems.push_back(list[i]["info"].ToString() + " " + list[i]["type"].ToString());
      }
    }
  } catch (const std::exception&) {
  }
  std::sort(vItems.begin(), vItems.end());
  return vItems;
}

// Mend: downloads that find no room on the NAS, and an upload the Drive refuses for its full
// storage quota, wait for room: listed in "get_error" as waiting, never marked failing however
// often they are tried, and through without a restart once there is room. The test layout
// shortens the pauses between tries to 1 s and 2 s.
TEST_F(BrantledTest, TransfersThatFindNoRoomWaitAndComeThroughOnceThereIsRoom) {
  constexpr size_t kMiB = 1024 * 1024;
  SetUpSync();
  // The sync folder on a 4 MiB file system with about 1 MiB free; the filler's name is one the
  // daemon never lists.
  testenv::TmpfsMount small(str_root, "size=4m,mode=0755,uid=" + std::to_string(uid) +
                                          ",gid=" + std::to_string(gid));
  if (!small.Mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << small.Error();
  WriteFile(Local("/.@filler"), std::string(3 * kMiB, 'f'));
  const std::string str_big1(3 * kMiB / 2, '1'), str_big2(3 * kMiB / 2, '2');
  Fake().SeedFile("big1.bin", "root", str_big1, kT1);
  Fake().SeedFile("big2.bin", "root", str_big2, kT1);
  SeedOther();
  PutLocal("/up.txt", "goes up", kT1);
  Fake().SetSwitch("storage_quota_exceeded", "true");
  WriteUserFile(str_conf + "/test_timings.json",
                "{\"wait_pause_first_s\": 1, \"wait_pause_last_s\": 2}");

  DaemonProcess& daemon = Start();
  const std::vector<std::string> vWaiting = {"/big1.bin Download", "/big2.bin Download",
                                             "/up.txt Upload"};
  // Each tried more often than a failing item ever is, and still waiting.
  ASSERT_TRUE(WaitFor([&] {
    std::string str_log = Log();
    return WaitingItems(Socket()) == vWaiting && LocalIs("/other.txt", "other") &&
           CountOf(str_log, "AddError Info /big1.bin\n") > 3 &&
           CountOf(str_log, "AddError Info /up.txt\n") > 3;
  }, 90s)) << testing::PrintToString(WaitingItems(Socket())) << Log();  // see WaitSynced
  EXPECT_TRUE(Json::ParseString(AskDaemon(Socket(), "get_status").c_str())["has_error"].ToBoolean());
  EXPECT_FALSE(Exists(Local("/big1.bin")));
  EXPECT_TRUE(Remote("up.txt").empty());

  // Room on both sides: everything comes through, and the list empties.
  ASSERT_EQ(unlink(Local("/.@filler").c_str()), 0);
  Fake().SetSwitch("storage_quota_exceeded", "null");
  EXPECT_TRUE(WaitSynced([&] {
    return LocalIs("/big1.bin", str_big1) && LocalIs("/big2.bin", str_big2) &&
           RemoteIs("up.txt", "goes up") && ErrorItems(AskDaemon(Socket(), "get_error")).empty();
  })) << Log();
  EXPECT_TRUE(daemon.Running());
  // Stopped before its sync folder is unmounted.
  vDaemons.clear();
}

// Mend: a Drive folder and a Drive file that each sit in two folders are synced under one of
// them, the folder with its content, instead of a copy under each whose content reaches one copy
// alone; nothing is reported and nothing goes up.
TEST_F(BrantledTest, DriveItemsInTwoFoldersAreSyncedUnderOne) {
  SetUpSync();
  std::string str_a = Fake().SeedFolder("A");
  std::string str_b = Fake().SeedFolder("B");
  testenv::FakeSeed folder;
  folder.strName = "D";
  folder.bFolder = true;
  folder.vParents = {str_a, str_b};
  std::string str_d = Fake().Seed(folder);
  Fake().SeedFile("in-d.txt", str_d, "in d", kT1);
  testenv::FakeSeed file;
  file.strName = "two.txt";
  file.bHasContent = true;
  file.strContent = "two";
  file.i64ModifiedTime = kT1;
  file.vParents = {str_a, str_b};
  Fake().Seed(file);
  SeedOther();

  Start();
  // Under either folder, but under one.
  auto fnOnce = [&](const std::string& str_rel, const std::string& str_content) {
    return LocalIs("/A" + str_rel, str_content) != LocalIs("/B" + str_rel, str_content);
  };
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/other.txt", "other") && fnOnce("/D/in-d.txt", "in d") &&
           fnOnce("/two.txt", "two");
  })) << Log();
  EXPECT_NE(Exists(Local("/A/D")), Exists(Local("/B/D"))) << Log();
  EXPECT_NE(Exists(Local("/A/two.txt")), Exists(Local("/B/two.txt")));
  EXPECT_TRUE(ErrorItems(AskDaemon(Socket(), "get_error")).empty());
  for (const testenv::FakeRequest& request : Fake().Requests()) {
    EXPECT_FALSE(request.strEndpoint == "files.create" || request.strEndpoint.rfind("upload.", 0) == 0)
        << request.strEndpoint << " " << request.strBody.substr(0, 200);
  }
}

// ---------------------------------------------------------------------------------------------
// Convergence: the trees end the same after the changes that used to leave them apart for good

// Drive changes made while the daemon was down are read from the change feed at its start; the
// NAS's own report of what the daemon did comes after the local settling time.
class ConvergenceTest : public BrantledTest {
 protected:
  // Uploads and creations since the requests were last cleared.
  std::vector<std::string> DriveWrites() {
    std::vector<std::string> v;
    for (const testenv::FakeRequest& request : Fake().Requests()) {
      if (request.strEndpoint == "files.create" || request.strEndpoint.rfind("upload.", 0) == 0) {
        v.push_back(request.strEndpoint + " " + request.strBody.substr(0, 200));
      }
    }
    return v;
  }
  void Restart(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitExit(5s));
  }
  // Waits until the local indexer has read the change of that path (the settling time is 10 s)
  // and the daemon is idle again.
  bool WaitForLocalReport(const std::string& str_rel) {
    return WaitForLog("change id:" + str_rel + " ", 40s) && WaitSynced([] { return true; });
  }
  // A test layout's daemon reads the Drive's change feed every iMs instead of every two minutes.
  void ShortenDrivePoll(int iMs) {
    WriteUserFile(str_conf + "/test_timings.json",
                  "{\"drive_poll_ms\": " + std::to_string(iMs) + "}");
  }
  // Names of the live Drive items in that folder, sorted.
  std::vector<std::string> DriveNames(
      const std::string& str_parent = testenv::FakeGoogle::kRootId) {
    std::vector<std::string> vNames;
    for (const testenv::FakeItem& item : Fake().Items()) {
      if (!item.bTrashed && !item.vParents.empty() && item.vParents[0] == str_parent) {
        vNames.push_back(item.strName);
      }
    }
    std::sort(vNames.begin(), vNames.end());
    return vNames;
  }
  // Downloads (content requests) of that Drive item since the requests were last cleared.
  size_t Downloads(const std::string& str_id) {
    size_t iCount = 0;
    for (const testenv::FakeRequest& request : Fake().Requests("files.media")) {
      if (request.strPath.find(str_id) != std::string::npos) ++iCount;
    }
    return iCount;
  }
};

// Mend: a Drive folder renamed, and one moved, reach the NAS as a rename and a move of the NAS
// folders (nothing transferred), and the NAS's report of them changes nothing on the Drive.
TEST_F(ConvergenceTest, DriveFolderRenamedOrMovedReachesTheNas) {
  SetUpSync();
  std::string str_a = Fake().SeedFolder("A");
  Fake().SeedFile("a.txt", str_a, "a", kT1);
  std::string str_b = Fake().SeedFolder("B");
  Fake().SeedFile("b.txt", str_b, "b", kT1);
  std::string str_dest = Fake().SeedFolder("Dest");
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/A/a.txt", "a") && LocalIs("/B/b.txt", "b") && MappedCount() == 6;
  })) << Log();
  Restart(first);

  Fake().ModifyItem(str_a, R"({"name": "A-renamed"})");
  Fake().ModifyItem(str_b, "{\"parent\": \"" + str_dest + "\"}");
  Fake().ClearRequests();
  Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/A-renamed/a.txt", "a") && LocalIs("/Dest/B/b.txt", "b");
  })) << Log();
  ASSERT_TRUE(WaitForLocalReport("/A-renamed")) << Log();
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"A-renamed", "Dest"}));
  EXPECT_EQ(LocalNames("/Dest"), std::vector<std::string>{"B"});
  EXPECT_EQ(DriveWrites(), std::vector<std::string>{});
  EXPECT_EQ(Remote("A-renamed").size(), 1u);
  EXPECT_TRUE(Remote("A").empty());
  EXPECT_EQ(MappedCount(), 6);
}

// Mend: a folder deleted on one side while the other side added an item in it keeps that item;
// it comes back to the side that deleted it in the same run, with its folder.
TEST_F(ConvergenceTest, FolderDeletedWhileTheOtherSideAddedToItKeepsTheNewItem) {
  SetUpSync([](Sync_Setting& setting) {
    setting.bDeleteLocal = true;
    setting.bDeleteRemote = true;
  });
  std::string str_b = Fake().SeedFolder("B");
  Fake().SeedFile("old.txt", str_b, "old b", kT1);
  std::string str_c = Fake().SeedFolder("C");
  Fake().SeedFile("old.txt", str_c, "old c", kT1);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/B/old.txt", "old b") && LocalIs("/C/old.txt", "old c") && MappedCount() == 5;
  })) << Log();
  Restart(first);

  // B deleted on the NAS, a file added in it on the Drive; C the other way round.
  ASSERT_EQ(unlink(Local("/B/old.txt").c_str()), 0);
  ASSERT_EQ(rmdir(Local("/B").c_str()), 0);
  Fake().SeedFile("new.txt", str_b, "new on the Drive", kT2);
  Fake().ModifyItem(str_c, R"({"trashed": true})");
  PutLocal("/C/new.txt", "new on the NAS", kT2);
  Start();
  auto fnDriveC = [&] { return RemoteFolder("C"); };
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/B/new.txt", "new on the Drive") && !fnDriveC().empty() &&
           RemoteIs("new.txt", "new on the NAS", fnDriveC());
  })) << Log();
  EXPECT_EQ(LocalNames("/B"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(LocalNames("/C"), std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(Remote("old.txt", str_b).empty());
  EXPECT_EQ(Remote("new.txt", str_b).size(), 1u);
  EXPECT_EQ(Remote("old.txt", fnDriveC()).size(), 0u);
}

// Mend: a NAS edit whose Drive copy was deleted for good before the upload is uploaded again in
// the same run, long before the Drive is polled, and no failure is recorded for it.
TEST_F(ConvergenceTest, EditWhoseDriveCopyWasDeletedForGoodIsUploadedAgain) {
  SetUpSync();
  PutLocal("/report.txt", "report", kT1);
  SeedOther();
  Start();
  ASSERT_TRUE(WaitSynced([&] { return RemoteIs("report.txt", "report") && MappedCount() == 3; }))
      << Log();

  PutLocal("/report.txt", "report, appended", kT2);
  Fake().DeleteItem(Remote("report.txt")[0].strId);
  ASSERT_TRUE(WaitSynced([&] { return RemoteIs("report.txt", "report, appended"); }, 60s))
      << Log();
  EXPECT_EQ(AskDaemon(Socket(), "get_error"),
            Json::ParseString(R"({"error_status":[]})").ToJsonString() + std::string(1, '\0'));
  EXPECT_FALSE(LogHas("AddError Info /report.txt"));
}

// Mend: a Drive file renamed (to a name the NAS cleans) while its new content is downloaded ends
// as one renamed NAS copy with that content; no pass makes another copy or uploads one back.
TEST_F(ConvergenceTest, DriveFileRenamedWhileItsNewContentIsDownloadedEndsAsOneCopy) {
  SetUpSync();
  std::string str_x = Fake().SeedFile("x.txt", "root", "x", kT1);
  SeedOther();
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/x.txt", "x") && MappedCount() == 3; })) << Log();
  Restart(first);

  Fake().ModifyItem(str_x, R"({"content": "x, second version", "modifiedTime": "2021-01-01T00:00:00Z"})");
  // The download's read of the item's metadata is slow; the rename lands meanwhile.
  Fake().SetSwitch("slow_metadata", "{\"id\": \"" + str_x + "\", \"seconds\": 4, \"count\": 1}");
  Fake().ClearRequests();
  Start();
  ASSERT_TRUE(WaitFor([&] {
    for (const testenv::FakeRequest& request : Fake().Requests("files.get")) {
      if (request.strMethod == "GET" && request.strPath.find(str_x) != std::string::npos) return true;
    }
    return false;
  }, 60s)) << Log();
  Fake().ModifyItem(str_x, R"({"name": "lt<gt>9.txt"})");

  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/lt_gt_9.txt", "x, second version") && !Exists(Local("/x.txt"));
  })) << Log();
  ASSERT_TRUE(WaitForLocalReport("/lt_gt_9.txt")) << Log();
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"lt_gt_9.txt", "other.txt"}));
  EXPECT_EQ(DriveWrites(), std::vector<std::string>{});
  EXPECT_EQ(Remote("lt<gt>9.txt").size(), 1u);
  EXPECT_EQ(MappedCount(), 3);
}

// Mend: a Drive rename or move met by a NAS change made before the daemon saw either is no
// conflict: the NAS copy follows the Drive, and a NAS edit (or a new time alone) goes up into the
// renamed file. Seen: a conflict, and two copies of one content on each side.
TEST_F(ConvergenceTest, DriveRenameMetByANasChangeEndsAsOneCopy) {
  SetUpSync();
  std::string str_d = Fake().SeedFolder("D");
  std::string str_touched = Fake().SeedFile("touched.txt", str_d, "t", kT1);
  std::string str_edited = Fake().SeedFile("edited.txt", str_d, "e", kT1);
  std::string str_e = Fake().SeedFolder("E");
  Fake().SeedFile("in.txt", str_e, "i", kT1);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/D/touched.txt", "t") && LocalIs("/D/edited.txt", "e") &&
           LocalIs("/E/in.txt", "i") && MappedCount() == 6;
  })) << Log();
  Restart(first);

  // A rename and a new time; a rename and an edit; a folder rename and an edit inside.
  Fake().ModifyItem(str_touched, R"({"name": "touched-renamed.txt"})");
  PutLocal("/D/touched.txt", "t", kT2);
  Fake().ModifyItem(str_edited, R"({"name": "edited-renamed.txt"})");
  PutLocal("/D/edited.txt", "e, edited on the NAS", kT2);
  Fake().ModifyItem(str_e, R"({"name": "E-renamed"})");
  PutLocal("/E/in.txt", "i, edited on the NAS", kT2);
  Fake().ClearRequests();
  Start();
  std::string str_e_renamed;
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/D/touched-renamed.txt", "t") &&
           LocalIs("/D/edited-renamed.txt", "e, edited on the NAS") &&
           LocalIs("/E-renamed/in.txt", "i, edited on the NAS") &&
           RemoteIs("touched-renamed.txt", "t", str_d) &&
           RemoteIs("edited-renamed.txt", "e, edited on the NAS", str_d) &&
           RemoteIs("in.txt", "i, edited on the NAS", str_e);
  })) << Log();
  EXPECT_EQ(LocalNames("/D"),
            (std::vector<std::string>{"edited-renamed.txt", "touched-renamed.txt"}));
  EXPECT_EQ(LocalNames("/E-renamed"), std::vector<std::string>{"in.txt"});
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"D", "E-renamed"}));
  EXPECT_EQ(DriveNames(str_d), LocalNames("/D"));
  EXPECT_EQ(DriveNames(str_e), std::vector<std::string>{"in.txt"});
  EXPECT_EQ(DriveNames(), (std::vector<std::string>{"D", "E-renamed"}));
  EXPECT_EQ(Remote("touched-renamed.txt", str_d)[0].i64ModifiedTime, kT2);
  EXPECT_FALSE(LogHas("file conflict"));
  EXPECT_TRUE(Fake().Requests("files.create").empty());
}

// Mend: with deletions not carried over, a Drive file trashed and restored pairs with the NAS
// copy that stayed, whether or not the daemon restarted in between; nothing is downloaded again.
// Seen (without a restart): a second, identical NAS copy "x (1).txt".
TEST_F(ConvergenceTest, DriveFileTrashedAndRestoredInKeepModeEndsAsOneCopy) {
  SetUpSync();
  ShortenDrivePoll(500);
  std::string str_d = Fake().SeedFolder("D");
  std::string str_x = Fake().SeedFile("x.txt", str_d, "x", kT1);
  std::string str_y = Fake().SeedFile("y.txt", str_d, "y", kT1);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/D/x.txt", "x") && LocalIs("/D/y.txt", "y") && MappedCount() == 4;
  })) << Log();

  Fake().ModifyItem(str_x, R"({"trashed": true})");
  Fake().ModifyItem(str_y, R"({"trashed": true})");
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "deletion not carried over") == 2; }, 30s))
      << Log();
  ASSERT_TRUE(WaitSynced([] { return true; })) << Log();
  // y comes back while the daemon is down, x while it runs.
  Restart(first);
  Fake().ModifyItem(str_y, R"({"trashed": false})");
  Fake().ClearRequests();
  Start();
  ASSERT_TRUE(WaitForLog("change id:" + str_y + " deleted:false", 30s)) << Log();
  ASSERT_TRUE(WaitSynced([] { return true; })) << Log();
  Fake().ModifyItem(str_x, R"({"trashed": false})");
  ASSERT_TRUE(WaitForLog("change id:" + str_x + " deleted:false", 30s)) << Log();
  ASSERT_TRUE(WaitSynced([] { return true; })) << Log();

  EXPECT_EQ(LocalNames("/D"), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_TRUE(LocalIs("/D/x.txt", "x"));
  EXPECT_TRUE(RemoteIs("x.txt", "x", str_d));
  EXPECT_TRUE(RemoteIs("y.txt", "y", str_d));
  EXPECT_EQ(Downloads(str_x) + Downloads(str_y), 0u);
  EXPECT_EQ(MappedCount(), 4);
}

// Mend: a Drive rename that the daemon learns from an upload's answer (the NAS edit went up
// before the Drive was polled) reaches the NAS in the same run. Seen: the NAS kept the old name
// until a restart.
TEST_F(ConvergenceTest, DriveRenameLearnedFromAnUploadReachesTheNas) {
  SetUpSync();
  std::string str_x = Fake().SeedFile("old.txt", "root", "old", kT1);
  Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/old.txt", "old") && MappedCount() == 2; }))
      << Log();
  ASSERT_TRUE(WaitForLog("Remote Index over")) << Log();

  Fake().ModifyItem(str_x, R"({"name": "new.txt"})");
  PutLocal("/old.txt", "old, edited on the NAS", kT2);
  // The edit goes up once the NAS has reported it (10 s), long before the next Drive poll.
  ASSERT_TRUE(WaitSynced([&] {
    return LocalIs("/new.txt", "old, edited on the NAS") &&
           RemoteIs("new.txt", "old, edited on the NAS");
  }, 60s)) << Log();
  EXPECT_EQ(LocalNames(), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(DriveNames(), std::vector<std::string>{"new.txt"});
  EXPECT_FALSE(LogHas("file conflict"));
}

// Mend: keep mode. A synced NAS file replaced by a folder, and the folder removed while the daemon
// was down with a new Drive file below it: the start's walk takes the folder's rows out (below it
// too), the Drive file comes down with its folders, and nothing is left failing. Seen: the rows
// stayed live, every start logged "Destination folder /X/A is gone", and the download stayed in
// get_error.
TEST_F(ConvergenceTest, FolderRemovedWhereASyncedFileWasReplacedLetsANewDriveFileComeDown) {
  SetUpSync();
  PutLocal("/X", "x", kT1);
  DaemonProcess& first = Start();
  ASSERT_TRUE(WaitSynced([&] { return RemoteIs("X", "x") && MappedCount() == 2; })) << Log();
  Restart(first);

  ASSERT_EQ(unlink(Local("/X").c_str()), 0);
  PutLocalDir("/X");
  PutLocalDir("/X/A");
  PutLocal("/X/A/in.txt", "in", kT1);
  std::string str_a;
  DaemonProcess& second = Start();
  ASSERT_TRUE(WaitSynced([&] {
    for (const testenv::FakeItem& folder : Remote("X")) {
      if (folder.bHasContent) continue;
      str_a = RemoteFolder("A", folder.strId);
      return !str_a.empty() && RemoteIs("in.txt", "in", str_a);
    }
    return false;
  })) << Log();
  Restart(second);

  Fake().SeedFile("new.txt", str_a, "new", kT2);
  testenv::RemoveTree(Local("/X"));
  Start();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/X/A/new.txt", "new"); })) << Log();
  EXPECT_EQ(LocalNames("/X/A"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(
      CountInDB("SELECT COUNT(*) FROM LocalFiles WHERE ID = '/X/A/in.txt' AND DELETED = 0;"), 0);
  EXPECT_FALSE(LogHas("Destination folder")) << Log();
  EXPECT_EQ(AskDaemon(Socket(), "get_error"),
            Json::ParseString(R"({"error_status":[]})").ToJsonString() + std::string(1, '\0'));
}

// ---------------------------------------------------------------------------------------------
// A sync root whose file system keeps coarse times: FAT keeps even seconds, and some of its
// drivers stamp the current time on whatever a rename moves

class CoarseTimesTest : public ConvergenceTest {
 protected:
  // The daemon on a file system that keeps times as FAT does (a test-only preloaded library).
  DaemonProcess& StartCoarse(bool bRenameStampsNow) {
    return Start({}, testenv::CoarseTimesEnvironment(bRenameStampsNow));
  }
  // Stops the daemon and starts it again with fnStart, iTimes times: after each start's first full
  // pass both trees are as they were, and nothing went up or came down. Returns the last daemon.
  DaemonProcess* ExpectRestartsChangeNothing(DaemonProcess* pDaemon,
                                   const std::function<DaemonProcess&()>& fnStart, int iTimes) {
    const std::vector<std::string> vLocal = LocalNames();
    const std::vector<std::string> vDrive = DriveNames();
    for (int i = 1; i <= iTimes; ++i) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      Restart(*pDaemon);
      Fake().ClearRequests();
      // The log of the run before must not answer for this one.
      unlink((str_conf + "/log.txt").c_str());
      pDaemon = &fnStart();
      EXPECT_TRUE(WaitForLog("First Sync Over\n", 60s) && WaitSynced([] { return true; })) << Log();
      EXPECT_EQ(LocalNames(), vLocal);
      EXPECT_EQ(DriveNames(), vDrive);
      EXPECT_EQ(DriveWrites(), std::vector<std::string>{});
      EXPECT_EQ(Fake().Requests("files.media").size(), 0u);
    }
    return pDaemon;
  }
};

constexpr time_t kOddSecond = 1600000001;

// Mend: on a file system that keeps even seconds, a Drive file whose time is an odd second comes
// down (its copy keeps the even second before), and a NAS file beside its Drive copy, its time
// kept so, is paired with it; restarts find both in step. Seen: the odd second was refused at
// every try, and the file on both sides became two Drive copies.
TEST_F(CoarseTimesTest, OddSecondsComeDownAndStayOneCopyOnEachSide) {
  SetUpSync();
  Fake().SeedFile("odd.txt", "root", "odd", kOddSecond);
  Fake().SeedFile("both.txt", "root", "on both sides", kOddSecond + 2);
  PutLocal("/both.txt", "on both sides", kOddSecond + 1);
  std::function<DaemonProcess&()> fnStart = [&]() -> DaemonProcess& { return StartCoarse(false); };
  DaemonProcess& first = fnStart();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/odd.txt", "odd") && MappedCount() == 3; })) << Log();
  EXPECT_EQ(LocalMTime("/odd.txt"), kOddSecond - 1);
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"both.txt", "odd.txt"}));
  EXPECT_EQ(DriveNames(), (std::vector<std::string>{"both.txt", "odd.txt"}));
  ExpectRestartsChangeNothing(&first, fnStart, 2);
}

// Mend: where a rename also stamps the current time, what comes down, and a NAS copy the daemon
// renames after its Drive file, get their times back once in place, and 13 Drive files stay 13
// files on each side across restarts. Seen: 13 files became 99 NAS and 97 Drive files after 4
// restarts.
TEST_F(CoarseTimesTest, RenameThatStampsTheTimeMakesNoCopiesAcrossRestarts) {
  SetUpSync();
  const size_t kFiles = 13;
  std::string str_first;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string str_name = std::string("f") + static_cast<char>('a' + i) + ".txt";
    std::string str_id = Fake().SeedFile(str_name, "root", "content " + str_name, kOddSecond + i);
    if (i == 0) str_first = str_id;
  }
  std::function<DaemonProcess&()> fnStart = [&]() -> DaemonProcess& { return StartCoarse(true); };
  DaemonProcess& first = fnStart();
  ASSERT_TRUE(WaitSynced([&] {
    return LocalNames().size() == kFiles && MappedCount() == static_cast<int>(kFiles) + 1;
  })) << Log();
  EXPECT_EQ(LocalMTime("/fb.txt"), kOddSecond + 1);
  Restart(first);

  Fake().ModifyItem(str_first, R"({"name": "renamed.txt"})");
  DaemonProcess& second = fnStart();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/renamed.txt", "content fa.txt"); })) << Log();
  EXPECT_EQ(LocalMTime("/renamed.txt"), kOddSecond - 1);
  EXPECT_EQ(LocalNames().size(), kFiles);
  EXPECT_EQ(DriveNames().size(), kFiles);
  ExpectRestartsChangeNothing(&second, fnStart, 3);
}

// A FAT file system image mounted with fusefat over a folder, owned by a user: the real file
// system the preloaded library stands in for. Unmounted (and its driver ended) on destruction.
class FatMount {
 public:
  // "" when this machine can mount one (/dev/fuse, fusefat, mkfs.vfat and fusermount); else why
  // not.
  static std::string Unavailable() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    for (const char* pszTool : {"fusefat", "mkfs.vfat", "fusermount"}) {
      if (Tool(pszTool).empty()) return std::string("no ") + pszTool + " (Debian: fusefat, dosfstools)";
    }
    return "";
  }

  // Makes a 32 MiB FAT image at str_image and mounts it at str_mount (an empty folder) for the
  // user; Mounted() tells whether that worked.
  FatMount(const std::string& str_image, const std::string& str_mount, uid_t uid, gid_t gid)
      : str_mount(str_mount) {
    MakeImage(str_image);
    if (Run({Tool("mkfs.vfat"), str_image}) != 0) return;
    struct stat stBefore;
    if (stat(str_mount.c_str(), &stBefore) != 0) return;
    std::vector<std::string> vArgs = {
        Tool("fusefat"), "-f", "-o",
        "rw+,allow_other,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid), str_image,
        str_mount};
    pidDriver = testenv::SpawnSilently(vArgs);
    bMounted = pidDriver > 0 && testenv::WaitFor([&] {
      struct stat st;
      return stat(str_mount.c_str(), &st) == 0 && st.st_dev != stBefore.st_dev;
    }, 10s);
  }
  ~FatMount() {
    if (pidDriver <= 0) return;
    if (bMounted) Run({Tool("fusermount"), "-u", str_mount});
    bool bEnded = testenv::WaitFor([&] { return waitpid(pidDriver, nullptr, WNOHANG) == pidDriver; }, 10s);
    if (!bEnded) {
      kill(pidDriver, SIGKILL);
      waitpid(pidDriver, nullptr, 0);
      Run({"/bin/umount", "-l", str_mount});
    }
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
  bool Mounted() const { return bMounted; }

 private:
  static std::string Tool(const std::string& str_name) {
    for (const char* pszDir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      std::string str_path = std::string(pszDir) + "/" + str_name;
      if (access(str_path.c_str(), X_OK) == 0) return str_path;
    }
    return "";
  }
  static void MakeImage(const std::string& str_image) {
    int iFd = open(str_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (iFd >= 0) {
      if (ftruncate(iFd, 32 << 20) != 0) unlink(str_image.c_str());
      close(iFd);
    }
  }
  // Runs the command to its end; its exit status, or -1.
  static int Run(const std::vector<std::string>& vCommand) {
    pid_t pid = testenv::SpawnSilently(vCommand);
    int iStatus = 0;
    if (pid <= 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
    return WEXITSTATUS(iStatus);
  }

  std::string str_mount;
  pid_t pidDriver = -1;
  bool bMounted = false;
};

class FatRootTest : public CoarseTimesTest {
 protected:
  void TearDown() override {
    // The daemons hold the mount busy; the mount goes before the home that holds it.
    vDaemons.clear();
    upFat.reset();
    CoarseTimesTest::TearDown();
  }
  std::unique_ptr<FatMount> upFat;
};

// Mend: on a real FAT sync root (fusefat: even seconds, a rename stamps the current time, names
// are case-insensitive), a Drive file of an odd second comes down, and two Drive names that
// differ only in case both arrive, one under a free name, neither overwritten; a restart finds
// everything in step.
TEST_F(FatRootTest, FatSyncRootKeepsOneCopyOfEachDriveFile) {
  std::string str_why = FatMount::Unavailable();
  if (!str_why.empty()) GTEST_SKIP() << "FAT sync root: " << str_why;
  SetUpSync();
  upFat = std::make_unique<FatMount>(out / "fat.img", str_root, uid, gid);
  // A sandbox may refuse FUSE mounts even with the device there: nothing of the daemon's to judge.
  if (!upFat->Mounted()) GTEST_SKIP() << "FAT sync root: fusefat could not mount an image here";
  std::string str_odd = Fake().SeedFile("odd.txt", "root", "odd", kOddSecond);
  Fake().SeedFile("Case.txt", "root", "upper", kT2);
  Fake().SeedFile("case.txt", "root", "lower", kT2);
  std::function<DaemonProcess&()> fnStart = [&]() -> DaemonProcess& { return Start(); };
  DaemonProcess& first = fnStart();
  auto fnContents = [&] {
    std::vector<std::string> v;
    for (const std::string& str_name : LocalNames()) v.push_back(ReadFile(Local("/" + str_name)));
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> kAll{"lower", "odd", "upper"};
  ASSERT_TRUE(WaitSynced([&] { return fnContents() == kAll && MappedCount() == 4; })) << Log();
  EXPECT_EQ(LocalMTime("/odd.txt"), kOddSecond - 1);
  // The names fold together on FAT: the second to arrive took a free name.
  EXPECT_TRUE(Exists(Local("/CASE.TXT")));
  std::vector<std::string> vNames = LocalNames();
  EXPECT_EQ(std::count_if(vNames.begin(), vNames.end(),
                          [](const std::string& str_name) {
                            return str_name == "Case (1).txt" || str_name == "case (1).txt";
                          }),
            1) << vNames.size();
  EXPECT_EQ(DriveNames(), (std::vector<std::string>{"Case.txt", "case.txt", "odd.txt"}));
  DaemonProcess* pLast = ExpectRestartsChangeNothing(&first, fnStart, 1);
  EXPECT_EQ(fnContents(), kAll);

  // A Drive rename renames the NAS copy: fusefat refuses a rename that must not replace, which
  // left the copy where it was and the pair split.
  Restart(*pLast);
  Fake().ModifyItem(str_odd, R"({"name": "renamed.txt"})");
  Fake().ClearRequests();
  fnStart();
  ASSERT_TRUE(WaitSynced([&] { return LocalIs("/renamed.txt", "odd") && !Exists(Local("/odd.txt")); }))
      << Log();
  EXPECT_EQ(Downloads(str_odd), 0u);
  EXPECT_EQ(DriveWrites(), std::vector<std::string>{});
  EXPECT_EQ(fnContents(), kAll);
}

}  // namespace

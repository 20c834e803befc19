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

  // --- whole syncs against the fake Google server ---

  // The fake, google_api.json pointing at it, the user's settings (defaults changed by
  // fnChange), an empty sync folder and the credentials.
  void SetUpSync(const std::function<void(Sync_Setting&)>& fnChange = nullptr) {
    upFake = std::make_unique<testenv::FakeGoogle>();
    MakeDirs(TARNWELL_ETC_DIR);
    upFake->WriteSettings(TARNWELL_ETC_DIR);
    WriteSettings(fnChange);
    MakeUserDir(str_root);
    upFake->WriteAuthFile(str_conf + "/auth.json");
    ASSERT_EQ(chown((str_conf + "/auth.json").c_str(), uid, gid), 0);
    ASSERT_EQ(chmod((str_conf + "/auth.json").c_str(), 0600), 0);
  }
  static void MakeDirs(const std::string& str_path) {
    for (size_t i = 1; i <= str_path.size(); ++i) {
      if (i == str_path.size() || str_path[i] == '/') mkdir(str_path.substr(0, i).c_str(), 0755);
    }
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
  // Waits until fnDone holds and the daemon reports "Idle"; usually a few seconds, the deadline
  // allows for a loaded machine.
  bool WaitSynced(const std::function<bool()>& fnDone, std::chrono::milliseconds deadline = 90s) {
    return WaitFor([&] { return fnDone() && StatusTypes() == "Idle"; }, deadline);
  }
  // Names in the local folder (below the sync folder), sorted, without the daemon's own.
  std::vector<std::string> LocalNames(const std::string& str_rel = "") const;

  std::unique_ptr<testenv::FakeGoogle> upFake;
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

}  // namespace

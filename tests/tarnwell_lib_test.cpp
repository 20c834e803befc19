/*
 * Calls the control library's functions directly, from running a program as another user through
 * daemon control, the app-wide lists, sign-in and sign-out to the status query, and compares their
 * return codes with exact expected values. The tests run on the ControlLibTest fixture, which
 * points the app's settings at a fake Google server and resets the library's timeouts, since a
 * value set in one test would carry over to the next. Effects are judged from outside the library,
 * by file owners, modes, inodes, log text and running processes. LockHolder and StandInSocket play
 * the other side of a lock and of the status socket. Calls that may hang, be killed or change
 * process-wide state run in a child through RunInChild.
 */
#include "tarnwell_lib.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "google_api.h"
#include "platform.h"
#include "support/control_env.h"
#include "support/emulator.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "execute.h"
#include "tools.h"
#include "user_setting.h"

namespace {

// Every test acts for the test users in their homes, with the app's lists and daemon.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

using testenv::ControlEnv;
using testenv::FakeGoogle;
using testenv::HomeOf;
using testenv::IdsOf;
using testenv::RunInChild;
using testenv::SettingFolderOf;
using testenv::StderrCapture;
using testenv::WaitFor;
using Users = std::vector<std::string>;

const std::string kU1 = testenv::kTestUser1;
const std::string kU2 = testenv::kTestUser2;
const char* const kU1c = testenv::kTestUser1;
const char* const kU2c = testenv::kTestUser2;

// Uses lstat, so a symbolic link is described itself and not its target. A path that is not there
// gives st_mode 0, a value no existing file has because its type bits are set; tests compare with
// 0 to show that not even a dangling link is left.
struct stat StatOf(const std::string& str_path) {
  struct stat st {};
  if (lstat(str_path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// Holds a named lock in another process until destroyed.
class LockHolder {
 public:
  // Returns once the child holds the lock, so a test can rely on it from the next statement on.
  // The child reports over aiReady and then blocks reading aiDone, to which nothing is ever
  // written: the end of file on that pipe is the signal to finish.
  explicit LockHolder(const std::string& str_name) {
    int aiReady[2], aiDone[2];
    if (pipe(aiReady) != 0 || pipe(aiDone) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of aiDone's write end. While any copy is open the read
      // below sees no end of file, and the child would wait for itself.
      close(aiReady[0]);
      close(aiDone[1]);
      int iFd = -1;
      char c = Get_File_Lock(str_name.c_str(), 1000, &iFd) == 0 ? 'y' : 'n';
      (void)!write(aiReady[1], &c, 1);
      (void)!read(aiDone[0], &c, 1);
      // Leaves without running the destructors or exit handlers copied from the test process,
      // which would act on the parent's fixtures. The lock is not released explicitly; it goes
      // with the process.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that died before reporting, or a
    // fork that failed, shows as end of file instead of blocking the read below. The preset 'n'
    // then stands and the constructor throws.
    close(aiReady[1]);
    close(aiDone[0]);
    iDoneFd = aiDone[1];
    char c = 'n';
    (void)!read(aiReady[0], &c, 1);
    close(aiReady[0]);
    if (c != 'y') throw std::runtime_error("lock holder could not lock " + str_name);
  }
  // The close has to come first, as it is what lets the child end; waiting first would block
  // forever. After waitpid the child is gone, so the next LockHolder can take the same name.
  ~LockHolder() {
    close(iDoneFd);
    waitpid(pid, nullptr, 0);
  }

 private:
  pid_t pid = -1;
  int iDoneFd = -1;
};

// A stand-in status server on the user's "local_socket" (owned by the user, as the daemon's is):
// answers each connection with fnServe on its own thread.
class StandInSocket {
 public:
  // The old socket file has to go first, because bind fails on a path that exists and the
  // destructor leaves its file behind. Tests that build one server after another for the same user
  // depend on this.
  StandInSocket(const std::string& str_user, std::function<void(int)> fnServe) : fnServe(std::move(fnServe)) {
    std::string str_path = SettingFolderOf(str_user) + "/local_socket";
    unlink(str_path.c_str());
    iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", str_path.c_str());
    if (bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(iListen, 16) != 0) {
      throw std::runtime_error("cannot listen on " + str_path);
    }
    // bind creates the file for the calling process, here root. With mode 0600 only the owner or a
    // privileged process can connect, so without the change of owner a query made with the user's
    // rights would be turned away.
    chown(str_path.c_str(), IdsOf(str_user).uid, IdsOf(str_user).gid);
    chmod(str_path.c_str(), 0600);
    // Started last, when the socket is listening and has its final owner and mode, so Loop works
    // on a complete object.
    thread = std::thread([this] { Loop(); });
  }
  // Joining before the close keeps Loop from waiting on, or accepting from, a descriptor that is
  // closed or already reused. The join also waits for a running fnServe to return, so a serving
  // function that sleeps delays the destructor by as much.
  ~StandInSocket() {
    bStop = true;
    thread.join();
    close(iListen);
  }
  int Connections() const { return iConnections; }

 private:
  // One thread serves the connections in turn, so a slow fnServe holds up the next client. The
  // short wait on the listening socket brings the loop back to bStop when nobody connects. fnServe
  // borrows the descriptor and must not close it, since that is done here; an empty fnServe
  // therefore hangs up at once.
  void Loop() {
    while (!bStop) {
      if (!IS_FD_Readable(iListen, 20)) continue;
      int iFd = accept(iListen, nullptr, nullptr);
      if (iFd < 0) continue;
      ++iConnections;
      fnServe(iFd);
      close(iFd);
    }
  }
  std::function<void(int)> fnServe;
  int iListen = -1;
  std::atomic<bool> bStop{false};
  std::atomic<int> iConnections{0};
  std::thread thread;
};

// A send may take just part of the data, so it repeats from iDone until the rest is out.
// MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that would
// kill the test process; the remainder is then dropped silently.
void SendAll(int iFd, const std::string& str_data) {
  size_t iDone = 0;
  while (iDone < str_data.size()) {
    ssize_t iRet = send(iFd, str_data.data() + iDone, str_data.size() - iDone, MSG_NOSIGNAL);
    if (iRet <= 0) return;
    iDone += static_cast<size_t>(iRet);
  }
}

// One read of at most 4095 bytes; the zeroed buffer ends the text, and anything from the first NUL
// on is lost. The serving functions call it mainly to take the request off the socket: on Linux,
// closing a Unix socket with unread data gives the peer a connection reset instead of a plain end
// of file.
std::string ReadRequest(int iFd) {
  char szBuf[4096] = {0};
  ssize_t iRead = read(iFd, szBuf, sizeof(szBuf) - 1);
  return iRead > 0 ? std::string(szBuf) : std::string();
}

// The order of the members matters: upSettings is built from fake, so it is declared after it and
// would be destroyed before it. TearDown drops it earlier still, while the server and the test
// users' environment exist.
class ControlLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon reads the same settings from the app's etc folder.
    upSettings = std::make_unique<testenv::FakeGoogleSettings>(fake);
    // Some tests shorten these to 150 and 300 to keep their waits brief. Setting them here and
    // again in TearDown keeps such a value from reaching another test.
    Set_Named_Lock_Timeout(15000);
    Set_Status_Timeout(5000);
  }
  void TearDown() override {
    upSettings.reset();
    Set_Named_Lock_Timeout(15000);
    Set_Status_Timeout(5000);
  }

  // Starts the user's daemon and waits for it by the test's own look at the processes; tests of
  // the library's daemon test check that separately.
  int StartAndWait(const char* pszUser) {
    int iRet = Start_Daemon(pszUser);
    EXPECT_EQ(iRet, 0);
    int iPid = 0;
    // start-stop-daemon writes the pid file from its background child: poll for it.
    EXPECT_TRUE(WaitFor([&] { return (iPid = testenv::RunningDaemonPid(pszUser)) != 0; }));
    // Is 0 when no daemon appeared, because the EXPECT checks above record the failure without
    // ending the test. Callers that signal or compare the pid should assert that it is above 0
    // first.
    return iPid;
  }

  ControlEnv env;
  FakeGoogle fake;
  std::unique_ptr<testenv::FakeGoogleSettings> upSettings;
};

// ---------------------------------------------------------------------------------------------
// Running as a user

TEST_F(ControlLibTest, ExecuteByRunsAsTheUserWithExactlyItsGroups) {
  testenv::UserIds ids = IdsOf(kU1);
  // A shell condition that holds when the real and effective ids are the user's and "id -G", which
  // prints the whole group set, prints exactly the one gid. Any mismatch makes the shell exit 1,
  // which Execute_By would return as 1 << 8 = 256 instead of 0.
  std::string str_check = "[ \"$(id -u)\" = " + std::to_string(ids.uid) + " ] && [ \"$(id -ru)\" = " +
                          std::to_string(ids.uid) + " ] && [ \"$(id -g)\" = " + std::to_string(ids.gid) +
                          " ] && [ \"$(id -rg)\" = " + std::to_string(ids.gid) + " ] && [ \"$(id -G)\" = " +
                          std::to_string(ids.gid) + " ]";
  EXPECT_EQ(Execute_By(true, kU1c, "/bin/sh", "sh", "-c", str_check.c_str()), 0);
  // A caller with supplementary groups of its own must not hand them on.
  EXPECT_EQ(RunInChild("", [&] {
              // setgroups changes the whole process, hence the child. If one of these groups were
              // handed on, "id -G" would print more than one number and the condition would fail.
              gid_t aGroups[] = {0, 4, 27};
              if (setgroups(3, aGroups) != 0) return -1;
              return Execute_By(true, kU1c, "/bin/sh", "sh", "-c", str_check.c_str());
            }),
            0);
}

TEST_F(ControlLibTest, ExecuteByResults) {
  struct Case {
    const char* pszName;
    const char* pszUser;
    const char* pszProgram;
    const char* pszScript;
    // A program that ran gives a raw wait status, with the exit code in the second byte: exit 3 is
    // 3 << 8 = 768. A negative errno means that no child was made, so callers can tell "could not
    // start" from "ran and failed" by the sign.
    int iExpected;
  } cases[] = {
      {"raw wait status of exit 3", nullptr, "/bin/sh", "exit 3", 3 << 8},
      {"success", kU1c, "/bin/sh", "exit 0", 0},
      {"unknown user: no fork", testenv::kUnknownUser, "/bin/sh", "exit 0", -ENOENT},
      {"missing program", kU1c, "/nonexistent/program", "", kExecuteExecFailed << 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Execute_By(true, c.pszUser, c.pszProgram, "sh", "-c", c.pszScript), c.iExpected) << c.pszName;
  }
}

TEST_F(ControlLibTest, ExecuteByLeavesNoDescriptorOfTheCallerOpen) {
  int iFd = open("/dev/null", O_RDONLY);  // inheritable on purpose
  // The number must be above 2, because the standard streams are handled separately and stay open
  // on /dev/null. A descriptor opened without close-on-exec would otherwise survive into the
  // shell, which looks itself up under /proc. The second run, without a user, shows that the
  // closing does not depend on the change of identity.
  ASSERT_GT(iFd, 2);
  std::string str_check = "[ ! -e /proc/$$/fd/" + std::to_string(iFd) + " ]";
  EXPECT_EQ(Execute_By(false, kU1c, "/bin/sh", "sh", "-c", str_check.c_str()), 0);
  EXPECT_EQ(Execute_By(true, nullptr, "/bin/sh", "sh", "-c", str_check.c_str()), 0);
  close(iFd);
}

TEST_F(ControlLibTest, ExecuteByGivesClosedStreamsToDevNull) {
  // Inside $( ) the value $$ is still the main shell's pid, so readlink inspects that shell's
  // streams and not its own stdout, which is a pipe. The first stream that is not /dev/null ends
  // the script with 5, seen by the caller as 5 << 8 = 1280.
  const char* pszCheck =
      "for f in 0 1 2; do [ \"$(readlink /proc/$$/fd/$f)\" = /dev/null ] || exit 5; done; exit 0";
  EXPECT_EQ(Execute_By(true, kU1c, "/bin/sh", "sh", "-c", pszCheck), 0);
}

TEST_F(ControlLibTest, ExecuteByWithAFailedIdentityChangeRunsNothing) {
  testenv::TempDir dir;
  // Writable for everyone, so touch would succeed under either user's identity. Without this a
  // missing marker could merely mean that the script ran and was denied.
  chmod(dir.path().c_str(), 0777);
  std::string str_marker = dir / "ran";
  std::string str_script = "touch " + str_marker;
  // A caller without the right to change identity: the child must not run the program as itself.
  int iStatus = RunInChild(kU2, [&] { return Execute_By(false, kU1c, "/bin/sh", "sh", "-c", str_script.c_str()); });
  EXPECT_EQ(iStatus, kExecuteIdentityFailed << 8);
  EXPECT_FALSE(testenv::Exists(str_marker));
}

// ---------------------------------------------------------------------------------------------
// Daemon start, test, stop

TEST_F(ControlLibTest, GetHomeByUser) {
  char* pszHome = nullptr;
  EXPECT_EQ(Get_Home_By_User(nullptr, &pszHome), -22);
  EXPECT_EQ(Get_Home_By_User(kU1c, nullptr), -22);
  // A failed lookup leaves the output pointer null; after a success the string belongs to the
  // caller, who frees it.
  EXPECT_EQ(Get_Home_By_User(testenv::kUnknownUser, &pszHome), -ENOENT);
  EXPECT_EQ(pszHome, nullptr);
  ASSERT_EQ(Get_Home_By_User(kU1c, &pszHome), 0);
  EXPECT_EQ(std::string(pszHome), HomeOf(kU1));
  free(pszHome);
}

TEST_F(ControlLibTest, StartsTestsAndStopsARealDaemon) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ControlEnv::SignIn(kU1, fake);
  EXPECT_FALSE(Is_Daemon_Enabled(kU1c, nullptr));  // no pid file
  int iPid = StartAndWait(kU1c);
  ASSERT_GT(iPid, 0);
  EXPECT_EQ(testenv::RunningDaemonPid(kU1), iPid);  // the daemon program, as the user
  EXPECT_EQ(StatOf(SettingFolderOf(kU1) + "/pid").st_uid, IdsOf(kU1).uid);

  // Running already: nothing new is started.
  EXPECT_EQ(Start_Daemon(kU1c), 0);
  // The same pid after a second start shows both that no other daemon was launched and that the
  // pid file was not overwritten with a new number.
  int iPidAgain = 0;
  EXPECT_TRUE(Is_Daemon_Enabled(kU1c, &iPidAgain));
  EXPECT_EQ(iPidAgain, iPid);

  EXPECT_EQ(Stop_Daemon(kU1c, 5000), 0);
  EXPECT_TRUE(WaitFor([&] { return !testenv::ProcessAlive(iPid); }));
  EXPECT_FALSE(Is_Daemon_Enabled(kU1c, nullptr));
  // Stopping a stopped daemon, with no time to spare, is one attempt and a success.
  EXPECT_EQ(Stop_Daemon(kU1c, 0), 0);
  EXPECT_EQ(Stop_Daemon(testenv::kUnknownUser, 0), -ENOENT);
  EXPECT_EQ(Start_Daemon(testenv::kUnknownUser), -ENOENT);
}

// Both daemons run the same program, so the user and the pid file are what tells them apart.
// Stopping the first must leave the second alive and still reported as running.
TEST_F(ControlLibTest, TwoUsersDaemonsRunSideBySide) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ControlEnv::SignIn(kU1, fake);
  ControlEnv::SignIn(kU2, fake);
  int iPid1 = StartAndWait(kU1c);
  int iPid2 = StartAndWait(kU2c);
  ASSERT_GT(iPid1, 0);
  ASSERT_GT(iPid2, 0);
  EXPECT_NE(iPid1, iPid2);
  EXPECT_EQ(testenv::RunningDaemonPid(kU2), iPid2);

  EXPECT_EQ(Stop_Daemon(kU1c, 5000), 0);
  EXPECT_TRUE(WaitFor([&] { return !testenv::ProcessAlive(iPid1); }));
  EXPECT_TRUE(testenv::ProcessAlive(iPid2));
  EXPECT_TRUE(Is_Daemon_Enabled(kU2c, nullptr));
}

TEST_F(ControlLibTest, APidFileNamingAnotherUsersDaemonIsNeitherTestedNorSignalled) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ControlEnv::SignIn(kU2, fake);
  int iPid2 = StartAndWait(kU2c);
  ASSERT_GT(iPid2, 0);
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  // The planted pid is alive and belongs to the right program, but to another user. Both ways to a
  // signal are tried, Stop_Daemon and Stop_All; each counts the daemon as not running and returns
  // 0 without touching the process.
  ControlEnv::WriteAsUser(kU1, SettingFolderOf(kU1) + "/pid", std::to_string(iPid2) + "\n");

  EXPECT_FALSE(Is_Daemon_Enabled(kU1c, nullptr));
  EXPECT_EQ(Stop_Daemon(kU1c, 0), 0);
  ControlEnv::WriteUserList({kU1});
  EXPECT_EQ(Stop_All(), 0);
  EXPECT_TRUE(testenv::ProcessAlive(iPid2));
  EXPECT_TRUE(Is_Daemon_Enabled(kU2c, nullptr));
}

TEST_F(ControlLibTest, StopAllSignalsTheEnabledUsersRunningDaemons) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ControlEnv::SignIn(kU1, fake);
  ControlEnv::SignIn(kU2, fake);
  int iPid1 = StartAndWait(kU1c);
  int iPid2 = StartAndWait(kU2c);
  // The list holds one user with a daemon and one name without an account, while the second
  // running daemon belongs to a user who is not listed. The name that cannot be served must
  // neither change the result nor keep the first daemon from being stopped.
  ControlEnv::WriteUserList({kU1, testenv::kUnknownUser});
  EXPECT_EQ(Stop_All(), 0);
  EXPECT_TRUE(WaitFor([&] { return !testenv::ProcessAlive(iPid1); }));
  EXPECT_TRUE(testenv::ProcessAlive(iPid2));  // not enabled
}

// A 0 here would read as "no daemon is running". Logout removes the settings folder after a
// successful stop, so a test that could not be made has to be told apart from one that found
// nothing.
TEST_F(ControlLibTest, AStopWhoseTestCannotRunIsAFailureNotAStop) {
  // The caller cannot take the user's identity, so start-stop-daemon never runs.
  EXPECT_EQ(RunInChild(kU2, [] { return Stop_Daemon(kU1c, 0); }), -1);
}

// start-stop-daemon reads the pid file blocking: a FIFO there is refused before it runs.
TEST_F(ControlLibTest, APidFileThatIsAFifoDoesNotHang) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  ControlEnv::PlantFifo(kU1, SettingFolderOf(kU1) + "/pid");
  const struct {
    const char* pszName;
    std::function<int()> fnCall;
    int iExpected;
  } kCases[] = {
      {"test", [] { return Is_Daemon_Enabled(kU1c, nullptr) ? 1 : 0; }, 0},
      {"start", [] { return Start_Daemon(kU1c); }, -1},
      {"stop", [] { return Stop_Daemon(kU1c, 1000); }, -1},
  };
  // Each call has a child of its own with a 5 s limit, so a blocking open of the FIFO fails one
  // case and does not hang the test run. The daemon test has just a yes or no to give and says no;
  // start and stop report -1.
  for (const auto& c : kCases) EXPECT_EQ(RunInChild("", c.fnCall, 5000), c.iExpected) << c.pszName;
  EXPECT_EQ(testenv::RunningDaemonPid(kU1), 0);
}

TEST_F(ControlLibTest, AChildThatDoesNotEndIsKilledAtTheDeadline) {
  auto tStart = std::chrono::steady_clock::now();
  // The user can stop the child that root waits for.
  int iRet = RunInChild("", [] { return Run_As_User(true, kU1c, [] { return raise(SIGSTOP); }, 300); }, 5000);
  EXPECT_EQ(iRet, -ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(4));
}

TEST_F(ControlLibTest, APidFileLinkedToRootsFileIsNotRead) {
  testenv::TempDir dir;
  std::string str_secret = dir / "secret";
  testenv::WriteFile(str_secret, "1\n");  // pid 1: a root process
  chmod(str_secret.c_str(), 0600);
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  ASSERT_EQ(symlink(str_secret.c_str(), (SettingFolderOf(kU1) + "/pid").c_str()), 0);
  StderrCapture capture;
  int iPid = 0;
  EXPECT_FALSE(Is_Daemon_Enabled(kU1c, &iPid));
  // The false result alone proves little, as pid 1 is not the user's daemon even if the file is
  // read. The log decides: the file must be refused on opening, and no line about a pid taken from
  // it may appear.
  std::string str_log = capture.Take();
  EXPECT_NE(str_log.find("Get cache file error"), std::string::npos) << str_log;
  EXPECT_EQ(str_log.find("Get pid"), std::string::npos) << str_log;
}

// ---------------------------------------------------------------------------------------------
// App-wide lists

TEST_F(ControlLibTest, UserListOperations) {
  // The steps share one list and run in order, so each vAfter is the starting point of the next
  // step. Removing kU1 from {kU1, kU2}, for example, leaves {kU2}, and the two null calls that
  // follow must find and leave exactly that.
  struct Step {
    const char* pszName;
    std::function<int()> fnAct;
    int iExpected;
    Users vAfter;
  } steps[] = {
      {"add to empty", [] { return Add_User(kU1c); }, 0, {kU1}},
      {"add again rewrites unchanged", [] { return Add_User(kU1c); }, 0, {kU1}},
      {"add second", [] { return Add_User(kU2c); }, 0, {kU1, kU2}},
      {"remove unlisted", [] { return Remove_User("nobody"); }, 0, {kU1, kU2}},
      {"remove first", [] { return Remove_User(kU1c); }, 0, {kU2}},
      {"add null", [] { return Add_User(nullptr); }, -1, {kU2}},
      {"remove null", [] { return Remove_User(nullptr); }, -1, {kU2}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.fnAct(), step.iExpected) << step.pszName;
    EXPECT_EQ(ControlEnv::UserList(), step.vAfter) << step.pszName;
  }
  // bEnable starts with the opposite of the expected answer, so a call that leaves it alone is
  // noticed. Before the null call it is true from kU2: Check_User has to clear it even when it
  // fails.
  bool bEnable = true;
  EXPECT_EQ(Check_User(kU1c, &bEnable), 0);
  EXPECT_FALSE(bEnable);
  EXPECT_EQ(Check_User(kU2c, &bEnable), 0);
  EXPECT_TRUE(bEnable);
  EXPECT_EQ(Check_User(nullptr, &bEnable), -1);
  EXPECT_FALSE(bEnable);
}

TEST_F(ControlLibTest, UserListOtherKeysAndMissingFile) {
  // Adding keeps unknown keys, while removing writes a new object with the users alone. Here
  // "version" survives Add_User(kU2) and is gone after Remove_User("a"), which leaves just kU2 in
  // the list.
  testenv::WriteFile(kUserListFile, R"({"version": 2, "user": ["a"]})");
  EXPECT_EQ(Add_User(kU2c), 0);
  std::string str_text = testenv::ReadFile(kUserListFile);
  EXPECT_NE(str_text.find("version"), std::string::npos) << str_text;
  EXPECT_EQ(Remove_User("a"), 0);
  str_text = testenv::ReadFile(kUserListFile);
  EXPECT_EQ(str_text.find("version"), std::string::npos) << str_text;
  EXPECT_EQ(ControlEnv::UserList(), Users{kU2});

  // A file without a "user" key counts as an empty list, so adding works.
  testenv::WriteFile(kUserListFile, R"({"other": 1})");
  EXPECT_EQ(Add_User(kU1c), 0);
  EXPECT_EQ(ControlEnv::UserList(), Users{kU1});

  // A missing user list is an error for all three calls and is not created by them. The login list
  // behaves differently: there a missing file is an empty list, and adding creates it.
  unlink(kUserListFile);
  bool bEnable = true;
  EXPECT_EQ(Check_User(kU1c, &bEnable), -12);
  EXPECT_FALSE(bEnable);
  EXPECT_EQ(Add_User(kU1c), -12);
  EXPECT_EQ(Remove_User(kU1c), -1);
  EXPECT_FALSE(testenv::Exists(kUserListFile));
}

// Only an existing NAS user other than root goes on the list: a daemon runs as the listed name.
TEST_F(ControlLibTest, AddUserRefusesNamesThatAreNoNasUserAndRoot) {
  ControlEnv::WriteUserList({kU1});
  const std::string str_before = testenv::ReadFile(kUserListFile);
  struct Case {
    const char* pszName;
    std::string strName;
    int iExpected;
  } cases[] = {
      {"path", "../x", -EINVAL},
      {"empty", "", -EINVAL},
      {"blank", "a b", -EINVAL},
      {"very long", std::string(5000, 'u'), -EINVAL},
      {"unknown", "tarnwell_nosuchuser", -EINVAL},
      {"root", "root", -EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The name check is called alone and through Add_User, which must pass on the same code:
    // -EINVAL for a name that is no NAS user, -EACCES for root, which does exist. Comparing the
    // file's text also catches a refusal that still rewrites the list.
    EXPECT_EQ(Check_Enable_Name(c.strName.c_str()), c.iExpected);
    EXPECT_EQ(Add_User(c.strName.c_str()), c.iExpected);
    EXPECT_EQ(testenv::ReadFile(kUserListFile), str_before);
  }
  EXPECT_EQ(Check_Enable_Name(kU2c), 0);
  EXPECT_EQ(Add_User(kU2c), 0);
  EXPECT_EQ(ControlEnv::UserList(), (Users{kU1, kU2}));
}

TEST_F(ControlLibTest, RemoveUserReportsAFailedWrite) {
  ControlEnv::WriteUserList({kU1, kU2});
  // Files may not grow beyond one byte in the child: the rewrite fails.
  int iRet = RunInChild("", [] {
    // By default SIGXFSZ would kill the child at the size limit; ignored, it lets the write fail
    // with an error that Remove_User has to report. Both names must still be listed afterwards, so
    // the old file may not be emptied before the new content is written. The limit stays with the
    // process, hence the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    return Remove_User(kU1c);
  });
  EXPECT_LT(iRet, 0);
  EXPECT_EQ(ControlEnv::UserList(), (Users{kU1, kU2}));
}

TEST_F(ControlLibTest, LoginListOperations) {
  EXPECT_EQ(Remove_Login_User(kU1c), 0);  // no file: nothing to do
  EXPECT_FALSE(ControlEnv::LoginListExists());
  EXPECT_EQ(Add_Login_User(kU1c), 0);
  EXPECT_EQ(Add_Login_User(kU2c), 0);
  EXPECT_EQ(ControlEnv::LoginList(), (Users{kU1, kU2}));

  // An unchanged inode shows that no new file was put in place of the old one, which comparing the
  // contents could not tell from an identical rewrite.
  struct stat stBefore = StatOf(kLoginListFile);
  EXPECT_EQ(Add_Login_User(kU1c), 0);       // listed: not written
  EXPECT_EQ(Remove_Login_User("nobody"), 0);  // not listed: not written
  struct stat stAfter = StatOf(kLoginListFile);
  EXPECT_EQ(stBefore.st_ino, stAfter.st_ino);

  EXPECT_EQ(Remove_Login_User(kU1c), 0);
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU2});
  EXPECT_EQ(Add_Login_User(nullptr), -1);
  EXPECT_EQ(Remove_Login_User(nullptr), -1);
}

TEST_F(ControlLibTest, RegisterShareFolder) {
  const std::string kTag = "app#tarnwellGoogledrive";
  std::string str_share = testenv::UniqueShareName("ctl");
  std::string str_share_dir = testenv::MakeShareFolder(str_share);
  std::string str_home1 = HomeOf(kU1) + "/GoogleDrive";

  EXPECT_EQ(RegisterShareFolder(nullptr, "/x"), -22);
  // A path in the user's home stands for the two shares "Home" and "homes"; any other path stands
  // for the share it lies in. The subfolders "sync" and "other" thus both give str_share, once per
  // user.
  EXPECT_EQ(RegisterShareFolder(kU1c, str_home1.c_str()), 0);
  EXPECT_EQ(testenv::RegisteredShares(kTag), (Users{"Home", "homes"}));
  // Two users on one share register it twice after "Home".
  EXPECT_EQ(RegisterShareFolder(kU2c, (str_share_dir + "/sync").c_str()), 0);
  EXPECT_EQ(RegisterShareFolder("third", (str_share_dir + "/other").c_str()), 0);
  EXPECT_EQ(testenv::RegisteredShares(kTag), (Users{"Home", "homes", str_share, str_share}));

  // Already recorded: nothing registered, nothing written.
  Set_Share_Register(kTag.c_str(), 0, nullptr);
  // The registered shares were just emptied, so a needless registration would show as a list that
  // is no longer empty. The deeper path still lies in the home share recorded for this user, and
  // so changes nothing.
  struct stat stBefore = StatOf(kRegShareFile);
  EXPECT_EQ(RegisterShareFolder(kU1c, (str_home1 + "/deeper").c_str()), 0);
  EXPECT_TRUE(testenv::RegisteredShares(kTag).empty());
  EXPECT_EQ(StatOf(kRegShareFile).st_ino, stBefore.st_ino);

  // Dropping a user, also one without an entry, registers all that remain.
  EXPECT_EQ(RegisterShareFolder("third", nullptr), 0);
  EXPECT_EQ(testenv::RegisteredShares(kTag), (Users{"Home", "homes", str_share}));
  // Even a user without an entry causes a full registration. Dropping someone therefore also
  // repairs a registration that no longer matches the file.
  EXPECT_EQ(RegisterShareFolder("never", nullptr), 0);
  EXPECT_EQ(testenv::RegisteredShares(kTag), (Users{"Home", "homes", str_share}));
  std::string str_file = testenv::ReadFile(kRegShareFile);
  EXPECT_NE(str_file.find(kU2), std::string::npos);
  EXPECT_EQ(str_file.find("third"), std::string::npos);

  EXPECT_EQ(RegisterShareFolder(kU1c, "relative/path"), -EINVAL);
  testenv::RemoveTree(str_share_dir);
}

TEST_F(ControlLibTest, EveryNamedLockHeldElsewhereTimesOut) {
  Set_Named_Lock_Timeout(150);
  ControlEnv::WriteUserList({kU1});
  std::string str_home = HomeOf(kU1);
  struct Case {
    // Name of the lock that the function under test takes. The app-wide lists are locked by their
    // file path; SaveConf uses a name that starts with the user, so saves for different users do
    // not wait for each other.
    std::string strLock;
    const char* pszName;
    std::function<int()> fnAct;
  } cases[] = {
      {kUserListFile, "Check_User", [] { bool b; return Check_User(kU1c, &b); }},
      {kUserListFile, "Add_User", [] { return Add_User(kU2c); }},
      {kUserListFile, "Remove_User", [] { return Remove_User(kU1c); }},
      {kUserListFile, "Start_All", [] { return Start_All(); }},
      {kUserListFile, "Stop_All", [] { return Stop_All(); }},
      {kLoginListFile, "Add_Login_User", [] { return Add_Login_User(kU1c); }},
      {kLoginListFile, "Remove_Login_User", [] { return Remove_Login_User(kU1c); }},
      {kRegShareFile, "RegisterShareFolder", [] { return RegisterShareFolder(kU1c, nullptr); }},
      {kU1 + "-.tarnwell-googledrive/sync_setting", "SaveConf",
       [&] { return SaveConf(nullptr, kU1c, str_home.c_str()); }},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop: its destructor has the child ended before the next case,
    // often with the same name, takes the lock again.
    LockHolder holder(c.strLock);
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(c.fnAct(), -37) << c.pszName;
    // The lower bound shows that the function waited for the lock and did not give up at the first
    // try. It is 10 ms under the timeout of 150 to allow for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(140)) << c.pszName;
  }
  EXPECT_EQ(ControlEnv::UserList(), Users{kU1});
}

// ---------------------------------------------------------------------------------------------
// Sign-in and sign-in checks

TEST_F(ControlLibTest, LoginWithAGoodCodeMakesAPrivateFolderOwnedByTheUser) {
  ASSERT_EQ(Login(kU1c, fake.IssueCode().c_str()), 0);
  struct stat stFolder = StatOf(SettingFolderOf(kU1));
  EXPECT_TRUE(S_ISDIR(stFolder.st_mode));
  // The mask 07777 includes the set-id and sticky bits, so the folder must have exactly 0700 and
  // nothing besides.
  EXPECT_EQ(stFolder.st_mode & 07777, 0700u);
  EXPECT_EQ(stFolder.st_uid, IdsOf(kU1).uid);
  EXPECT_EQ(StatOf(SettingFolderOf(kU1) + "/auth.json").st_uid, IdsOf(kU1).uid);
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU1});
  bool bLogin = false;
  EXPECT_EQ(Check_Login(kU1c, &bLogin), 0);
  EXPECT_TRUE(bLogin);
}

TEST_F(ControlLibTest, LoginFailures) {
  EXPECT_EQ(Login(nullptr, "code"), -22);
  EXPECT_EQ(Login(kU1c, nullptr), -22);
  EXPECT_EQ(Login(testenv::kUnknownUser, "code"), -ENOENT);
  EXPECT_EQ(Login(kU1c, "refused-code"), -1);
  // A refused code must leave no record: the list file would exist if any of the failed calls had
  // added its user.
  EXPECT_FALSE(ControlEnv::LoginListExists());
}

TEST_F(ControlLibTest, LoginWhoseFolderCreationFailedIsMinusOne) {
  // A caller that cannot change identity: mkdir's child fails while the credentials, written by
  // the user itself into the existing folder, are saved. A wait status (126 << 8) must not pass
  // for a result whose low byte, the exit status, is 0.
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  std::string str_code = fake.IssueCode();
  EXPECT_EQ(RunInChild(kU1, [&] { return Login(kU1c, str_code.c_str()); }), -1);
  // The saved credentials show that the code was accepted and that the folder step alone turned
  // the result into -1.
  EXPECT_TRUE(testenv::Exists(SettingFolderOf(kU1) + "/auth.json"));
}

TEST_F(ControlLibTest, CheckLoginCases) {
  // Starts as true so that the call for an unknown user has to write false itself.
  bool bLogin = true;
  EXPECT_EQ(Check_Login(testenv::kUnknownUser, &bLogin), 0);
  EXPECT_FALSE(bLogin);
  EXPECT_EQ(Check_Login(kU1c, &bLogin), 0);  // never signed in
  EXPECT_FALSE(bLogin);
  EXPECT_FALSE(ControlEnv::LoginListExists());

  // An expired token is refreshed and saved.
  ControlEnv::SignIn(kU1, fake, time(nullptr) - 10);
  std::string str_before = testenv::ReadFile(SettingFolderOf(kU1) + "/auth.json");
  EXPECT_EQ(Check_Login(kU1c, &bLogin), 0);
  EXPECT_TRUE(bLogin);
  EXPECT_NE(testenv::ReadFile(SettingFolderOf(kU1) + "/auth.json"), str_before);
  // Exactly one request in total: the two checks without credentials did not contact the server,
  // and the expired token was refreshed once.
  EXPECT_EQ(fake.Requests("oauth.token").size(), 1u);
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU1});

  // Revoked credentials: signed out as far as the check goes, still listed.
  fake.RevokeTokens();
  ControlEnv::SignIn(kU1, fake, time(nullptr) - 10);
  // The return value tells whether the check could be made, bLogin tells its outcome. Refused
  // credentials are an answer, not an error, so callers have to look at both.
  EXPECT_EQ(Check_Login(kU1c, &bLogin), 0);
  EXPECT_FALSE(bLogin);
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU1});
}

// ---------------------------------------------------------------------------------------------
// Sign-out

TEST_F(ControlLibTest, LogoutRemovesExactlyThatUsersFolderAndEntries) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  for (const std::string& str_user : {kU1, kU2}) {
    ControlEnv::SignIn(str_user, fake);
    ASSERT_EQ(Add_User(str_user.c_str()), 0);
    ASSERT_EQ(Add_Login_User(str_user.c_str()), 0);
  }
  ControlEnv::WriteAsUser(kU1, HomeOf(kU1) + "/kept", "the user's own");
  int iPid1 = StartAndWait(kU1c);
  int iPid2 = StartAndWait(kU2c);
  // Waits until the daemon has written to its folder, so the sign-out meets a folder in use and
  // not just the planted credentials.
  EXPECT_TRUE(WaitFor([&] { return testenv::Exists(SettingFolderOf(kU1) + "/log.txt"); }));

  EXPECT_EQ(Logout(kU1c), 0);
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU1)));
  EXPECT_TRUE(testenv::Exists(HomeOf(kU1) + "/kept"));
  // Checked without polling: Logout has to return after the daemon has ended. A daemon still alive
  // while its folder is removed could write new files into it.
  EXPECT_FALSE(testenv::ProcessAlive(iPid1));
  EXPECT_EQ(ControlEnv::UserList(), Users{kU2});
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU2});
  EXPECT_TRUE(testenv::Exists(SettingFolderOf(kU2) + "/auth.json"));
  EXPECT_TRUE(testenv::ProcessAlive(iPid2));

  // Without a daemon, and again without a folder.
  ASSERT_EQ(Stop_Daemon(kU2c, 5000), 0);
  EXPECT_EQ(Logout(kU2c), 0);
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU2)));
  EXPECT_TRUE(ControlEnv::UserList().empty());
  EXPECT_EQ(Logout(kU2c), 0);
  EXPECT_EQ(Logout(nullptr), -22);
  EXPECT_EQ(Logout(testenv::kUnknownUser), -ENOENT);
}

TEST_F(ControlLibTest, LogoutKeepsTheFolderOfADaemonThatCannotBeStopped) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  ControlEnv::SignIn(kU1, fake);
  ASSERT_EQ(Add_Login_User(kU1c), 0);
  int iPid = StartAndWait(kU1c);
  // This guard matters for the signal below: kill with pid 0 addresses the whole process group, so
  // a missing daemon would stop the test program itself.
  ASSERT_GT(iPid, 0);
  // A stopped process keeps SIGTERM pending: it outlives the sign-out's 5 s.
  kill(iPid, SIGSTOP);
  // A failed sign-out keeps the credentials and the login list entry, so it can be repeated.
  // SIGCONT then lets the pending SIGTERM through, the daemon ends, and the second Logout
  // succeeds.
  EXPECT_EQ(Logout(kU1c), -1);
  EXPECT_TRUE(testenv::Exists(SettingFolderOf(kU1) + "/auth.json"));
  EXPECT_EQ(ControlEnv::LoginList(), Users{kU1});
  kill(iPid, SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return !testenv::ProcessAlive(iPid); }));
  EXPECT_EQ(Logout(kU1c), 0);
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU1)));
}

TEST_F(ControlLibTest, LogoutAllUsers) {
  EXPECT_EQ(Logout_All_Users(), 0);  // no list
  ControlEnv::SignIn(kU1, fake);
  ControlEnv::SignIn(kU2, fake);
  ControlEnv::WriteUserList({kU1, kU2});
  // The name without an account stands in the middle, so kU2's sign-out proves that the loop goes
  // on after a failure. That failure shows up in the log alone: the result is still 0 and the list
  // file is removed.
  testenv::WriteFile(kLoginListFile, "[\"" + kU1 + "\", \"" + std::string(testenv::kUnknownUser) + "\", \"" + kU2 + "\"]");
  StderrCapture capture;
  EXPECT_EQ(Logout_All_Users(), 0);
  std::string str_log = capture.Take();
  EXPECT_NE(str_log.find(std::string("Logout ") + testenv::kUnknownUser + " error"), std::string::npos) << str_log;
  EXPECT_FALSE(ControlEnv::LoginListExists());
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU1)));
  EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU2)));
  EXPECT_TRUE(ControlEnv::UserList().empty());
}

// Root must not follow a link the user planted in the settings folder.
TEST_F(ControlLibTest, LogoutRemovesLinksNotWhatTheyPointAt) {
  testenv::TempDir dir;
  chmod(dir.path().c_str(), 0755);  // readable, so the daemon test can tell that nothing runs
  testenv::WriteFile(dir / "precious", "root's");
  struct Case {
    const char* pszName;
    std::function<void()> fnPlant;
  } cases[] = {
      {"folder is a link", [&] { symlink(dir.path().c_str(), SettingFolderOf(kU1).c_str()); }},
      {"link inside", [&] {
         ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
         symlink(dir.path().c_str(), (SettingFolderOf(kU1) + "/db").c_str());
         symlink((dir / "precious").c_str(), (SettingFolderOf(kU1) + "/log.txt").c_str());
       }},
  };
  for (const Case& c : cases) {
    c.fnPlant();
    EXPECT_EQ(Logout(kU1c), 0) << c.pszName;
    EXPECT_FALSE(testenv::Exists(SettingFolderOf(kU1))) << c.pszName;
    // Looks at the path itself, so a link that was left behind, even a dangling one, would give a
    // mode other than 0. The next case also needs the path free to plant its own folder there.
    struct stat st = StatOf(SettingFolderOf(kU1));
    EXPECT_EQ(st.st_mode, 0u) << c.pszName;
    EXPECT_EQ(testenv::ReadFile(dir / "precious"), "root's") << c.pszName;
  }
}

TEST_F(ControlLibTest, LogoutLeavesWhatOnlyRootMayRemove) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  // A root-owned, root-only folder inside: the user cannot empty it, so neither does the sign-out.
  std::string str_root_dir = SettingFolderOf(kU1) + "/rootdir";
  mkdir(str_root_dir.c_str(), 0700);
  testenv::WriteFile(str_root_dir + "/file", "x");
  EXPECT_EQ(Logout(kU1c), -EACCES);
  EXPECT_TRUE(testenv::Exists(str_root_dir + "/file"));
}

// ---------------------------------------------------------------------------------------------
// Settings save

TEST_F(ControlLibTest, SaveConfWritesTheUsersFileAsTheUser) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  std::string str_home = HomeOf(kU1);
  std::string str_file = SettingFolderOf(kU1) + "/sync_setting";
  // A null setting stands for the user's defaults, in which the sync folder is "GoogleDrive" under
  // the given home.
  ASSERT_EQ(SaveConf(nullptr, kU1c, str_home.c_str()), 0);
  struct stat st = StatOf(str_file);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, IdsOf(kU1).uid);
  Sync_Setting loaded;
  ASSERT_EQ(loaded.Load(str_file), 0);
  EXPECT_EQ(loaded.str_LocalPath, str_home + "/GoogleDrive");

  Sync_Setting setting = loaded;
  setting.iUploadLimit = 77;
  ASSERT_EQ(SaveConf(&setting, kU1c, str_home.c_str()), 0);
  Sync_Setting again;
  ASSERT_EQ(again.Load(str_file), 0);
  EXPECT_EQ(again.iUploadLimit, 77);
  EXPECT_NE(StatOf(str_file).st_ino, st.st_ino);  // replaced, not rewritten in place

  Sync_Setting empty;  // no sync folder: no JSON
  EXPECT_EQ(SaveConf(&empty, kU1c, str_home.c_str()), -22);
  EXPECT_EQ(SaveConf(nullptr, nullptr, str_home.c_str()), -22);

  // A write that fails leaves the old file whole.
  std::string str_old = testenv::ReadFile(str_file);
  setting.iUploadLimit = 99;
  int iRet = RunInChild("", [&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    return SaveConf(&setting, kU1c, str_home.c_str());
  });
  // With a limit of 16 bytes the new content cannot be written whole. The error reaches the caller
  // as -EFBIG, and the old text is intact because the new file takes its place only once complete.
  EXPECT_EQ(iRet, -EFBIG);
  EXPECT_EQ(testenv::ReadFile(str_file), str_old);
}

TEST_F(ControlLibTest, SaveConfDoesNotFollowTheUsersLinks) {
  testenv::TempDir dir;
  std::string str_home = HomeOf(kU1);
  // Has the name of the settings file on purpose: if the folder itself is a link to dir, a save
  // that followed it would overwrite precisely this file.
  std::string str_target = dir / "sync_setting";
  testenv::WriteFile(str_target, "root's");
  struct Case {
    const char* pszName;
    std::function<void()> fnPlant;
    // A link in place of the file is simply replaced by the new file, so the save succeeds and the
    // target stays as it was. A link in place of the folder is refused, since the save would
    // otherwise land in a foreign directory.
    int iExpected;
  } cases[] = {
      {"file is a link", [&] {
         ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
         symlink(str_target.c_str(), (SettingFolderOf(kU1) + "/sync_setting").c_str());
       }, 0},
      {"folder is a link", [&] { symlink(dir.path().c_str(), SettingFolderOf(kU1).c_str()); }, -ENOTDIR},
  };
  for (const Case& c : cases) {
    // The two calls cover both shapes the path may have: a real folder with contents, or a link
    // that must be removed without touching its target. The last case leaves its link in place,
    // hence the unlink after the loop.
    testenv::RemoveTree(SettingFolderOf(kU1));
    unlink(SettingFolderOf(kU1).c_str());
    c.fnPlant();
    EXPECT_EQ(SaveConf(nullptr, kU1c, str_home.c_str()), c.iExpected) << c.pszName;
    EXPECT_EQ(testenv::ReadFile(str_target), "root's") << c.pszName;
  }
  unlink(SettingFolderOf(kU1).c_str());
}

// ---------------------------------------------------------------------------------------------
// Status query

TEST_F(ControlLibTest, GetStatusOfARealDaemon) {
  ControlEnv::SignIn(kU1, fake);
  ASSERT_GT(StartAndWait(kU1c), 0);
  char* pszStatus = nullptr;
  // Repeated because the daemon opens its socket some time after its process appears. A failed
  // query hands back a null pointer, so the tries before the successful one leave nothing to free.
  ASSERT_TRUE(WaitFor([&] { return GetStatus(kU1c, "get_status", &pszStatus) == 0; }, std::chrono::seconds(20)));
  std::string str_status = pszStatus;
  free(pszStatus);
  EXPECT_NE(str_status.find("\"status\""), std::string::npos) << str_status;
  EXPECT_NE(str_status.find("\"has_error\""), std::string::npos) << str_status;

  // The daemon (in its start-up here) rebinds its socket now and then: polled as well.
  EXPECT_TRUE(WaitFor([&] { return GetStatus(kU1c, "get_error", &pszStatus) == 0; }));
  free(pszStatus);
  // A word the daemon does not know: its plain-text answer comes back as it is.
  pszStatus = nullptr;
  EXPECT_TRUE(WaitFor([&] { return GetStatus(kU1c, "bogus", &pszStatus) == 0; }));
  EXPECT_EQ(pszStatus ? std::string(pszStatus) : std::string("<null>"), "Not such action.");
  free(pszStatus);
}

TEST_F(ControlLibTest, GetStatusResults) {
  // An address that is not null and must not be used: finding null afterwards proves that
  // GetStatus set the pointer itself. For an unknown user it returns 0 together with null, so a
  // result of 0 does not promise a reply and callers must check the pointer.
  char* pszStatus = reinterpret_cast<char*>(1);
  EXPECT_EQ(GetStatus(nullptr, "get_status", &pszStatus), -22);
  EXPECT_EQ(GetStatus(kU1c, nullptr, &pszStatus), -22);
  EXPECT_EQ(GetStatus(testenv::kUnknownUser, "get_status", &pszStatus), 0);
  EXPECT_EQ(pszStatus, nullptr);
  EXPECT_EQ(GetStatus(kU1c, "get_status", &pszStatus), -ENOENT);  // no folder, no socket
  EXPECT_EQ(pszStatus, nullptr);
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  EXPECT_EQ(GetStatus(kU1c, "get_status", &pszStatus), -ENOENT);
}

TEST_F(ControlLibTest, GetStatusReplies) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  Set_Status_Timeout(300);
  // 10000 letters and 14 characters around them make 10014 bytes, enough to need gathering from
  // several reads with a buffer of a few kilobytes.
  std::string str_long = "{\"status\": \"" + std::string(10000, 'x') + "\"}";
  struct Case {
    const char* pszName;
    std::function<void(int)> fnServe;
    // The reply ends at its first NUL or, without one, when the connection closes. A close before
    // any byte is -ENODATA, whereas a single NUL is a valid empty reply with result 0. The text
    // "Not such action." is sent as 17 bytes, 16 characters and the NUL, and need not be JSON.
    int iExpected;
    std::string strReply;
  } cases[] = {
      {"long reply read whole, tail after NUL dropped",
       [&](int iFd) { ReadRequest(iFd); SendAll(iFd, str_long + std::string(1, '\0') + "tail"); }, 0, str_long},
      {"reply without NUL until close", [](int iFd) { ReadRequest(iFd); SendAll(iFd, "[1]"); }, 0, "[1]"},
      {"closed without reply", [](int iFd) { ReadRequest(iFd); }, -ENODATA, ""},
      {"not JSON", [](int iFd) { ReadRequest(iFd); SendAll(iFd, std::string("Not such action.", 17)); }, 0,
       "Not such action."},
      {"empty text", [](int iFd) { ReadRequest(iFd); SendAll(iFd, std::string(1, '\0')); }, 0, ""},
      {"silent", [](int iFd) { ReadRequest(iFd); std::this_thread::sleep_for(std::chrono::milliseconds(800)); },
       -ETIMEDOUT, ""},
  };
  for (const Case& c : cases) {
    StandInSocket server(kU1, c.fnServe);
    char* pszStatus = nullptr;
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(GetStatus(kU1c, "get_status", &pszStatus), c.iExpected) << c.pszName;
    // The silent server hangs up after 800 ms and the status timeout is 300. Finishing within 700
    // ms therefore means that the timeout ended the wait, not the server's close.
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(700)) << c.pszName;
    EXPECT_EQ(pszStatus ? std::string(pszStatus) : std::string(), c.strReply) << c.pszName;
    free(pszStatus);
  }
}

TEST_F(ControlLibTest, GetStatusSendsTheWordWithItsNul) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  std::string str_request;
  {
    // The enclosing block ends the server and joins its thread before str_request is read below,
    // so the two threads do not touch the string at the same time. The raw bytes are kept here
    // because ReadRequest would lose the NUL under test.
    StandInSocket server(kU1, [&](int iFd) {
      char szBuf[64];
      ssize_t iRead = read(iFd, szBuf, sizeof(szBuf));
      if (iRead > 0) str_request.assign(szBuf, static_cast<size_t>(iRead));
      SendAll(iFd, std::string("{}", 3));
    });
    char* pszStatus = nullptr;
    EXPECT_EQ(GetStatus(kU1c, "get_error", &pszStatus), 0);
    free(pszStatus);
  }
  // Nine letters and the terminating NUL make the 10 bytes expected.
  EXPECT_EQ(str_request, std::string("get_error", 10));
}

TEST_F(ControlLibTest, GetStatusSurvivesADaemonThatHangsUp) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  // The peer closes at once; the request then meets a closed socket (EPIPE) more often than not.
  StandInSocket server(kU1, [](int) {});
  int iRet = RunInChild("", [] {
    // An ignored SIGPIPE is inherited across fork and would hide the problem, so the default,
    // which kills the process, is restored. Whether the request meets a closed socket is a matter
    // of timing, hence 200 tries; a single reported success also fails the test, as this server
    // sends no reply.
    signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 200; ++i) {
      char* pszStatus = nullptr;
      if (GetStatus(kU1c, "get_status", &pszStatus) == 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(iRet, 0);  // -1000 - SIGPIPE when the signal killed it
}

TEST_F(ControlLibTest, GetStatusGivesUpOnASocketThatNeverAccepts) {
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  testenv::UnacceptedSocket socket(kU1, SettingFolderOf(kU1) + "/local_socket");
  // This limit must hold wherever the query waits when nobody accepts. The child's own limit of 5
  // s turns an endless wait into a wrong result.
  Set_Status_Timeout(300);
  EXPECT_EQ(RunInChild("", [] {
              char* pszStatus = nullptr;
              return GetStatus(kU1c, "get_status", &pszStatus);
            }, 5000),
            -ETIMEDOUT);
}

TEST_F(ControlLibTest, GetStatusDoesNotFollowALinkToAnotherSocket) {
  // A service of root's in a folder the user cannot enter.
  testenv::TempDir dir;
  // Root can enter this folder and the user cannot, so a query made with root's rights would reach
  // the socket through the link, while one made as the user is refused.
  chmod(dir.path().c_str(), 0700);
  std::string str_sock = dir / "root.sock";
  int iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", str_sock.c_str());
  ASSERT_EQ(bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(iListen, 4), 0);
  ControlEnv::MakeUserDir(kU1, SettingFolderOf(kU1));
  ASSERT_EQ(symlink(str_sock.c_str(), (SettingFolderOf(kU1) + "/local_socket").c_str()), 0);

  char* pszStatus = nullptr;
  EXPECT_LT(GetStatus(kU1c, "get_status", &pszStatus), 0);
  EXPECT_EQ(pszStatus, nullptr);
  // A listening socket is readable when a connection is pending. The negative result above is not
  // enough, since a query that did connect would also fail after waiting in vain for a reply.
  EXPECT_FALSE(IS_FD_Readable(iListen, 0));  // no connection reached root's service
  close(iListen);
}

}  // namespace

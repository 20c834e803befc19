// Tests of the web CGI: the program is run as the web server runs it (environment and stdin), and
// once end to end behind lighttpd. The daemon it starts is a stand-in: this test program copied to
// the daemon's path, which answers the status socket from files the tests write.
//
// Shared state these tests change (the ctest RESOURCE_LOCK "tarnwell_app_root" serialises them):
// the app's bin/brantled and etc/google_api.json, volume 1's read-only flag and the session log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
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
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "http.h"
#include "platform.h"
#include "support/cgi_runner.h"
#include "support/emulator.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tarnwell_gd_cgi/cgi.h"
#include "tarnwell_lib.h"

using testenv::Exists;
using testenv::MakeDirs;
using testenv::ReadFile;
using testenv::WaitFor;
using testenv::WriteFile;

namespace {

// Every test acts for the test users in their homes, with the app's lists, session log and daemon.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

// The tables further down spell these names out again, in session log lines such as "old1
// tarnwell_c1 0 1000" and in stored paths such as "/homes/tarnwell_c1/GoogleDrive". Changing a
// name here means changing those literals too, or the rows test a user that SetUp never prepared.
const char kUser1[] = "tarnwell_c1";
const char kUser2[] = "tarnwell_c2";
const char kSettingDir[] = ".tarnwell-googledrive";
const char kAppTag[] = "app#tarnwellGoogledrive";

// ---- The stand-in daemon ---------------------------------------------------------------------------
// Started by start-stop-daemon as "<app>/bin/brantled", running as the user. It answers every
// request on "local_socket" with the text of "standin_reply" in the settings folder (default: a
// status object), creates no socket while "standin_no_socket" exists, and ignores SIGTERM while
// "standin_ignore_term" exists.

[[noreturn]] void Run_Stand_In_Daemon() {
  // A stand-in that a test failed to stop must not outlive the test run for long.
  alarm(300);
  // The user is taken from the process's own uid, since the program is started as that user and
  // the arguments are not looked at. Started as anyone else it would look in a different home and
  // the test would wait for a socket in vain. Exit code 3 means the account or its home could not
  // be found.
  struct passwd* pPwd = getpwuid(getuid());
  char szHome[4096] = {0};
  if (pPwd == nullptr || Get_User_Home_Real_Path(0, pPwd->pw_name, sizeof(szHome), szHome) != 0) {
    _exit(3);
  }
  std::string str_dir = std::string(szHome) + "/" + kSettingDir;
  if (access((str_dir + "/standin_ignore_term").c_str(), F_OK) == 0) signal(SIGTERM, SIG_IGN);
  // The process keeps its pid but offers no socket, which gives the tests a daemon that runs and
  // cannot be asked. pause() returns after a handled signal, hence the loop around it.
  if (access((str_dir + "/standin_no_socket").c_str(), F_OK) == 0) {
    while (true) pause();
  }
  std::string str_sock = str_dir + "/local_socket";
  int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The memset above supplies the terminating zero, because at most one byte less than the array
  // is copied. On Linux the array holds 108 bytes, so the home path plus the settings folder and
  // socket name must stay within 107 characters for bind to use the path the tests wait for.
  strncpy(addr.sun_path, str_sock.c_str(), sizeof(addr.sun_path) - 1);
  unlink(str_sock.c_str());
  // When one of the three calls fails the process stays alive without accepting anything. The
  // failure then shows in the test as a socket that never appears or a request without an answer,
  // not as a daemon that vanished.
  if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(iFd, 8) != 0) {
    while (true) pause();
  }
  // Clients are served one after the other: one read, one reply, then close. The close is what
  // tells the client that the reply has ended, so a request has to arrive in a single read and a
  // connection carries a single question.
  while (true) {
    int iClient = accept(iFd, nullptr, nullptr);
    if (iClient < 0) continue;
    // The buffer is zeroed and the read leaves its last byte free, so the request is a terminated
    // string however long it was. It is echoed as "word" without escaping, which lets a test see
    // what the program asked: act=status must produce "get_status" and act=error_status
    // "get_error".
    char szReq[4096] = {0};
    ssize_t n = read(iClient, szReq, sizeof(szReq) - 1);
    (void)n;
    std::string str_reply = "{\"status\":[{\"type\":\"Idle\"}],\"has_error\":false,\"word\":\"" +
                            std::string(szReq) + "\"}";
    int iReplyFd = open((str_dir + "/standin_reply").c_str(), O_RDONLY);
    // An existing file replaces the default even when it is empty, because the reply is cleared
    // before the file is read. The test of an empty status reply depends on that difference
    // between an empty file and no file.
    if (iReplyFd >= 0) {
      str_reply.clear();
      char szBuf[4096];
      ssize_t iGot;
      while ((iGot = read(iReplyFd, szBuf, sizeof(szBuf))) > 0) str_reply.append(szBuf, iGot);
      close(iReplyFd);
    }
    // The terminating zero is part of what is sent, as size() counts it after the push_back. An
    // empty standin_reply therefore still produces one byte on the socket, the zero itself.
    str_reply.push_back('\0');
    ssize_t iWritten = write(iClient, str_reply.data(), str_reply.size());
    (void)iWritten;
    close(iClient);
  }
}

// Runs before gtest's main when this program was started under the daemon's name.
struct StandInSwitch {
  StandInSwitch() {
    if (strcmp(program_invocation_short_name, "brantled") == 0) Run_Stand_In_Daemon();
  }
} g_standInSwitch;

// ---- Helpers ----------------------------------------------------------------------------------------

struct JsonDeleter {
  // Gives back one reference, so a JsonPtr may only take a pointer it owns, such as a parse result
  // or a new object. Pointers obtained with json_object_object_get_ex or json_object_array_get_idx
  // are borrowed from their container and must not be put into one without json_object_get first.
  void operator()(json_object* p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

std::string DaemonPath() { return std::string(TARNWELL_BIN_DIR) + "/brantled"; }
std::string EtcFile(const std::string& str_name) { return std::string(TARNWELL_ETC_DIR) + "/" + str_name; }
std::string SettingDir(const std::string& str_user) {
  return testenv::HomeOf(str_user) + "/" + kSettingDir;
}

// Uses lchown, so for a symbolic link it changes the link and not its target; the tests that plant
// links in a home count on that. Giving files to another user needs root. The ASSERTs leave only
// this helper, so a caller carries on after a failure that has been recorded.
void ChownToUser(const std::string& str_path, const std::string& str_user) {
  uid_t uid;
  gid_t gid;
  ASSERT_EQ(Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid), 0);
  ASSERT_EQ(lchown(str_path.c_str(), uid, gid), 0) << str_path;
}

using CgiResult = testenv::CgiRun;

struct Request {
  std::string strQuery;
  std::string strPost;    // url-encoded body; non-empty makes a POST
  std::string strCookie;
};

CgiResult RunCgi(const Request& req) {
  return testenv::RunCgiProgram(req.strQuery, req.strPost, req.strCookie);
}

JsonPtr Parse(const std::string& str_text) { return JsonPtr(json_tokener_parse(str_text.c_str())); }

// The body must be exactly one JSON value (one answer per request).
JsonPtr ParseOne(const std::string& str_body) {
  // The tokener stops after the first complete value and reports where, so what follows can be
  // examined. For a body of "{...}\n{...}\n" the remainder is "\n{...}\n", in which the second
  // brace is found and the check fails; a single trailing newline passes. The parsed object
  // outlives the tokener. For a broken body the result is a null pointer, on which Member answers
  // "<absent>", so callers can go on and report more.
  json_tokener* pTok = json_tokener_new();
  json_object* pObj = json_tokener_parse_ex(pTok, str_body.c_str(), static_cast<int>(str_body.size()));
  size_t iUsed = json_tokener_get_parse_end(pTok);
  bool bOk = json_tokener_get_error(pTok) == json_tokener_success;
  json_tokener_free(pTok);
  EXPECT_TRUE(bOk) << "not JSON: " << str_body;
  // substr throws when its start lies beyond the string, so the parser's end position is limited
  // to the body's length.
  std::string str_rest = str_body.substr(std::min(iUsed, str_body.size()));
  EXPECT_EQ(str_rest.find_first_not_of(" \n"), std::string::npos) << "more than one answer: " << str_body;
  return JsonPtr(pObj);
}

// Compares by content: the order of an object's keys does not matter, while a key too many or too
// few makes the two unequal. Two null pointers count as equal, so the expected text has to be
// valid JSON for the comparison to mean anything.
bool SameJson(json_object* pA, json_object* pB) { return json_object_equal(pA, pB) == 1; }

// Gives scalars as text, so a boolean is compared with "true" or "false" and a string comes
// without its quotes. "<absent>" keeps a key that is not there apart from one that holds an empty
// string, and it is also the result when the object itself is null.
std::string Member(json_object* pObj, const char* pszKey) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObj, pszKey, &pValue)) return "<absent>";
  return json_object_get_string(pValue);
}

// A null pointer or a value that is no array gives an empty list. Callers can therefore hand over
// the result of a lookup that failed without testing it themselves.
std::vector<std::string> NamesIn(json_object* pList) {
  std::vector<std::string> vNames;
  if (pList == nullptr || !json_object_is_type(pList, json_type_array)) return vNames;
  for (size_t i = 0; i < json_object_array_length(pList); ++i) {
    vNames.push_back(json_object_get_string(json_object_array_get_idx(pList, i)));
  }
  return vNames;
}

bool Listed(const std::vector<std::string>& vNames, const std::string& str_user) {
  for (const auto& s : vNames) {
    if (s == str_user) return true;
  }
  return false;
}

// The user list is an object whose "user" member is the array of names. If the file does not load
// or lacks that member the user counts as not listed, so a false result alone does not prove that
// the list is intact.
bool InUserList(const std::string& str_user) {
  JsonPtr json(Json_From_File(EtcFile("userlist.json").c_str()));
  json_object* pList = nullptr;
  if (!json || !json_object_object_get_ex(json.get(), "user", &pList)) return false;
  return Listed(NamesIn(pList), str_user);
}

// Unlike the user list, this file is the array itself, with no object around it.
bool InLoginList(const std::string& str_user) {
  JsonPtr json(Json_From_File(EtcFile("loginlist.json").c_str()));
  return Listed(NamesIn(json.get()), str_user);
}

// Reads, changes and writes the list under its file lock, so a change made by the program between
// the read and the write cannot be lost. The user's name is dropped first and then added if
// wanted, which leaves it in the list at most once; other users' names are carried over. The file
// is rebuilt with "user" as its one member.
void SetUserListed(const std::string& str_user, bool bListed) {
  std::string str_file = EtcFile("userlist.json");
  int iFd = -1;
  ASSERT_EQ(Get_File_Lock(str_file.c_str(), 15000, &iFd), 0);
  JsonPtr json(Json_From_File(str_file.c_str()));
  json_object* pOld = nullptr;
  if (json) json_object_object_get_ex(json.get(), "user", &pOld);
  JsonPtr jsonNew(json_object_new_object());
  json_object* pList = json_object_new_array();
  for (const std::string& s : NamesIn(pOld)) {
    if (s != str_user) json_object_array_add(pList, json_object_new_string(s.c_str()));
  }
  if (bListed) json_object_array_add(pList, json_object_new_string(str_user.c_str()));
  // Adding the array hands its reference to the new object, which is why pList is a plain pointer
  // and is not released here.
  json_object_object_add(jsonNew.get(), "user", pList);
  // A failed write is recorded with EXPECT and not ASSERT, because ASSERT would return before the
  // lock is released and the following requests would run into it.
  EXPECT_EQ(Json_To_File(str_file.c_str(), jsonNew.get()), 0);
  Release_File_Lock(iFd);
}

// Pid of the user's running stand-in daemon, 0 when none runs.
int DaemonPid(const std::string& str_user) {
  std::string str_pid = ReadFile(SettingDir(str_user) + "/pid");
  // A pid file that is empty or holds no number gives 0 here and is turned away before kill, for
  // which 0 and negative values mean whole process groups. Signal 0 sends nothing and just tells
  // whether the process can be signalled.
  int iPid = atoi(str_pid.c_str());
  if (iPid <= 0 || kill(iPid, 0) != 0) return 0;
  // A zombie or another program with a reused pid is no daemon.
  std::string str_stat = ReadFile("/proc/" + std::to_string(iPid) + "/stat");
  // In /proc/<pid>/stat the program name stands in parentheses and may itself contain some, so the
  // last one is looked for. The state letter follows one blank later: in "812 (brantled) Z 1" the
  // parenthesis is at index 13 and the Z at index 15. A zombie still answers kill(pid, 0), so
  // without this test a killed daemon would seem to run until it is reaped.
  size_t iParen = str_stat.rfind(')');
  if (iParen != std::string::npos && iParen + 2 < str_stat.size() && str_stat[iParen + 2] == 'Z') return 0;
  return testenv::RunsProgram(iPid, DaemonPath()) ? iPid : 0;
}

void KillDaemon(const std::string& str_user) {
  int iPid = DaemonPid(str_user);
  if (iPid > 0) {
    kill(iPid, SIGKILL);
    WaitFor([&] { return DaemonPid(str_user) == 0; });
  }
  // Where start-stop-daemon cannot see a running stand-in, a start makes another and the pid file
  // names only the last: the others end here too.
  uid_t uid;
  gid_t gid;
  if (Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid) != 0) return;
  for (int iOther : testenv::ProcessesRunning(DaemonPath(), uid)) kill(iOther, SIGKILL);
}

// Starts the user's stand-in daemon the way the control library does (start-stop-daemon as the
// user) and waits for its socket.
void StartDaemon(const std::string& str_user) {
  pid_t pid = fork();
  if (pid == 0) {
    uid_t uid;
    gid_t gid;
    Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid);
    // The group is changed first: once the process has given up root's uid it may no longer choose
    // its gid.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
    std::string str_pid = SettingDir(str_user) + "/pid";
    execl("/sbin/start-stop-daemon", "start-stop-daemon", "-mqbS", "-x", DaemonPath().c_str(),
          "-p", str_pid.c_str(), "--", "log", static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit skips the exit handlers and the flushing of buffers
    // copied by fork, which would otherwise print pending test output twice. The code 127, like
    // the 9 above, turns up in the parent's check of iStatus.
    _exit(127);
  }
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  ASSERT_EQ(iStatus, 0);
  // start-stop-daemon returns as soon as the daemon is in the background, so neither the pid file
  // nor the socket can be assumed yet. A request sent before the socket exists would be answered
  // as if the user had no credentials, as the row about the missing socket shows.
  ASSERT_TRUE(WaitFor([&] { return DaemonPid(str_user) != 0; }));
  if (!Exists(SettingDir(str_user) + "/standin_no_socket")) {
    ASSERT_TRUE(WaitFor([&] { return Exists(SettingDir(str_user) + "/local_socket"); }));
  }
}

// A settings folder as the sign-in leaves it, with credentials that yield a token without asking
// Google (the access token is valid for another day).
void SignIn(testenv::FakeGoogle& fake, const std::string& str_user) {
  // Creates the folder and the credentials and nothing else: the user is put on neither the user
  // list nor the sign-in list. Tests that need those add them, and tests that look for them
  // afterwards know that the act under test wrote them. The files are made by the test process, so
  // both are handed to the user.
  std::string str_dir = SettingDir(str_user);
  MakeDirs(str_dir);
  ChownToUser(str_dir, str_user);
  fake.WriteAuthFile(str_dir + "/auth.json", time(nullptr) + 86400);
  ChownToUser(str_dir + "/auth.json", str_user);
}

std::string UrlEncode(const std::string& str_in) { return HttpClient::Encode(str_in); }

}  // namespace

// ---- Fixture ----------------------------------------------------------------------------------------

class CgiTest : public ::testing::Test {
 public:
  // The fixtures derived from this class inherit these statics together with SetUpTestSuite and
  // TearDownTestSuite, so every suite sets them up and takes them down again in turn. That works
  // because the suites run one after another and the pointers return to null in between.
  static testenv::FakeGoogle* pFake;
  static testenv::FakeGoogleSettings* pSettings;
  static std::string strSavedDaemon;
  static bool bHadDaemon;

  static void SetUpTestSuite() {
    MakeDirs(TARNWELL_BIN_DIR);
    MakeDirs(TARNWELL_PLATFORM_DIR);
    // A daemon program already installed is moved aside within its own folder, for example to
    // "brantled.saved-4711" for process 4711, and moved back at the end. If the test process is
    // killed in between, the installed program is still there under that name.
    bHadDaemon = Exists(DaemonPath());
    if (bHadDaemon) {
      strSavedDaemon = DaemonPath() + ".saved-" + std::to_string(getpid());
      rename(DaemonPath().c_str(), strSavedDaemon.c_str());
    }
    // The stand-in is this program under the daemon's name.
    testenv::InstallProgram(testenv::SelfProgram(), DaemonPath());
    // The settings are built on the running fake server, so they are created after it and deleted
    // before it.
    pFake = new testenv::FakeGoogle();
    pSettings = new testenv::FakeGoogleSettings(*pFake);
    // A list that is already there is kept, and SetUserListed carries its other names over as
    // well. It is written only where none exists, so that the program finds a valid list in the
    // first test.
    if (!Exists(EtcFile("userlist.json"))) WriteFile(EtcFile("userlist.json"), "{\"user\": []}\n");
  }

  static void TearDownTestSuite() {
    for (const char* pszUser : {kUser1, kUser2}) KillDaemon(pszUser);
    delete pSettings;
    pSettings = nullptr;
    delete pFake;
    pFake = nullptr;
    unlink(DaemonPath().c_str());
    if (bHadDaemon) rename(strSavedDaemon.c_str(), DaemonPath().c_str());
  }

  // Besides gtest, the table tests call this themselves before each row. It therefore has to cope
  // with whatever the previous row left: running daemons, links in the homes, lists and a changed
  // session log.
  void SetUp() override {
    for (const char* pszUser : {kUser1, kUser2}) ResetUser(pszUser);
    testenv::SetVolumeReadonly(1, false);
    // TearDown removes neither this marker nor the sign-in states below, so the row that switches
    // the Home service off relies on this line to switch it on again for the next one.
    unlink((std::string(TARNWELL_PLATFORM_DIR) + "/home_service_disabled").c_str());
    unlink(EtcFile("login_state.json").c_str());
    WriteSessions({});
  }

  void TearDown() override {
    testenv::SetVolumeReadonly(1, false);
    for (const char* pszUser : {kUser1, kUser2}) KillDaemon(pszUser);
  }

  void ResetUser(const std::string& str_user) {
    // The daemon has to be found through the pid file inside the home, so it is ended before the
    // home is removed.
    KillDaemon(str_user);
    std::string str_home = testenv::HomeOf(str_user);
    testenv::RemoveTree(str_home);
    MakeDirs(str_home);
    // The home is made by the test process but must belong to the user, since the daemon and
    // start-stop-daemon run as that user and create files below it.
    ChownToUser(str_home, str_user);
    SetUserListed(str_user, false);
    // A null folder takes the user's entry out of the share register; tests of refused saves
    // expect to find it "<absent>" afterwards.
    ASSERT_EQ(RegisterShareFolder(str_user.c_str(), nullptr), 0);
    // Off the sign-in list and the share register as well.
    JsonPtr json(Json_From_File(EtcFile("loginlist.json").c_str()));
    // The file is rewritten only when the user is in it, so a sign-in list without the test users
    // stays untouched and none is created where none was.
    if (json && Listed(NamesIn(json.get()), str_user)) {
      JsonPtr jsonNew(json_object_new_array());
      for (const std::string& s : NamesIn(json.get())) {
        if (s != str_user) json_object_array_add(jsonNew.get(), json_object_new_string(s.c_str()));
      }
      json_object_to_file(EtcFile("loginlist.json").c_str(), jsonNew.get());
    }
  }

  // Session id of the user's live session (as written by WriteSessions).
  static std::string Sid(const std::string& str_user) { return "s-" + str_user + "-live"; }

  // The session log: a live local session for both users plus the given lines.
  void WriteSessions(const std::vector<std::string>& vExtra) {
    // A line holds the session id, the user, a flag and an end time, with an optional app name
    // behind them. As the table below uses them, flag 1 gives an LDAP user, end time 0 a session
    // without an end, 1000 one long expired, and "someapp" a session for a different app. The file
    // is replaced as a whole, so extra sessions last until the next call.
    std::string str_log;
    for (const char* pszUser : {kUser1, kUser2}) {
      str_log += Sid(pszUser) + " " + pszUser + " 0 0\n";
    }
    for (const std::string& s : vExtra) str_log += s + "\n";
    WriteFile(TARNWELL_LOGIN_LOG, str_log);
  }

  // Names the session by the "sid" parameter alone and sends no cookie: Act("act=status") requests
  // "act=status&sid=s-tarnwell_c1-live". An empty user leaves the query as it is, for requests
  // that bring their own sid or none. A body makes it a POST while the sid stays in the query.
  CgiResult Act(const std::string& str_query, const std::string& str_user = kUser1,
                const std::string& str_post = "") {
    Request req;
    req.strQuery = str_query + (str_user.empty() ? "" : "&sid=" + Sid(str_user));
    req.strPost = str_post;
    return RunCgi(req);
  }

  testenv::FakeGoogle& Fake() { return *pFake; }
};

testenv::FakeGoogle* CgiTest::pFake = nullptr;
testenv::FakeGoogleSettings* CgiTest::pSettings = nullptr;
std::string CgiTest::strSavedDaemon;
bool CgiTest::bHadDaemon = false;

// ---- One table over the prelude and the acts ----------------------------------------------------------

struct ActCase {
  const char* pszName;
  // May be empty, in which case the act meets the state SetUp leaves: nobody signed in, nobody
  // listed, no daemon, and a live session for both users.
  std::function<void(CgiTest*)> fnSetup;
  std::string strQuery;   // the request's query (a "sid" of kUser1's live session is added unless
  bool bSession;          // bSession is false)
  std::string strAnswer;  // the expected answer, compared as JSON ("" = not compared)
  // The exit status is the low byte of a negative error code, so -1 is seen as 255, -2 as 254, -22
  // as 234, -61 as 195 and -301 as 211. Refusals made before an act runs, such as an unknown
  // session, exit with 0 although their answer says false.
  int iExit;
  std::function<void(CgiTest*, json_object*)> fnCheck;
  bool bFindsTheDaemon = false;  // the act must find the running daemon through start-stop-daemon
};

// The rows share one test, so the loop calls SetUp and TearDown around each of them itself. An
// ASSERT that fails ends the whole loop, not just its row; gtest's own TearDown still follows and
// ends the daemons.
TEST_F(CgiTest, EveryActAnswersOnceWithItsCodeAndSideEffects) {
  CgiTest* pSelf = this;
  const std::string u = kUser1;
  auto signedIn = [](CgiTest* t) { SignIn(t->Fake(), kUser1); };
  auto running = [](CgiTest* t) {
    SignIn(t->Fake(), kUser1);
    StartDaemon(kUser1);
  };
  auto enabledRunning = [](CgiTest* t) {
    SignIn(t->Fake(), kUser1);
    SetUserListed(kUser1, true);
    StartDaemon(kUser1);
  };
  const ActCase cases[] = {
      // Prelude.
      {"unknown session", nullptr, "act=check_enable&sid=nosuchsession", false,
       R"({ "success": false, "error_code": 5000 })", 0, nullptr},
      {"no session id", nullptr, "act=check_enable", false,
       R"({ "success": false, "error_code": 5000 })", 0, nullptr},
      {"expired session",
       [](CgiTest* t) { t->WriteSessions({"old1 tarnwell_c1 0 1000"}); },
       "act=check_enable&sid=old1", false, R"({ "success": false, "error_code": 5000 })", 0, nullptr},
      {"session of an LDAP user",
       [](CgiTest* t) { t->WriteSessions({"ldap1 tarnwell_c1 1 0"}); },
       "act=check_enable&sid=ldap1", false,
       R"({ "success": false, "error_code": 5054, "error_msg": "LDAP or AD User Home isn't supported." })",
       0, nullptr},
      {"Home service off",
       [](CgiTest*) { WriteFile(std::string(TARNWELL_PLATFORM_DIR) + "/home_service_disabled", ""); },
       "act=check_enable", true,
       R"({ "success": false, "error_code": 5050, "error_msg": "Home is disabled." })", 0, nullptr},
      {"session not allowed the app",
       [](CgiTest* t) { t->WriteSessions({"other1 tarnwell_c1 0 0 someapp"}); },
       "act=check_enable&sid=other1", false, R"({ "success": false, "error_code": 5000 })", 0,
       nullptr},
      {"no act", nullptr, "x=1", true, R"({ "success": false, "error_code": 5301 })", 0, nullptr},
      {"unknown act", nullptr, "act=frobnicate", true, R"({ "success": false, "error_code": 3202 })",
       0, nullptr},
      {"act login with a session", nullptr, "act=login&code=abc", true,
       R"({ "success": false, "error_code": 3202 })", 0, nullptr},
      {"act with other letter case", nullptr, "act=Status", true,
       R"({ "success": false, "error_code": 3202 })", 0, nullptr},
      {"enable on a read-only volume",
       [](CgiTest* t) {
         // The user is signed in first, so the refusal can come only from the volume and not from
         // absent credentials. The user list is checked afterwards because the refusal has to come
         // before the act changes anything.
         SignIn(t->Fake(), kUser1);
         testenv::SetVolumeReadonly(1, true);
       },
       "act=enable", true,
       R"({ "success": false, "error_code": 5026, "error_msg": "System is migrating" })", 0,
       [u](CgiTest*, json_object*) { EXPECT_FALSE(InUserList(u)); }},
      {"logout on a read-only volume",
       [](CgiTest* t) {
         // Here the credentials are the evidence: a logout that started its work before looking at
         // the volume would have removed them.
         SignIn(t->Fake(), kUser1);
         testenv::SetVolumeReadonly(1, true);
       },
       "act=logout", true,
       R"({ "success": false, "error_code": 5026, "error_msg": "System is migrating" })", 0,
       [u](CgiTest*, json_object*) { EXPECT_TRUE(Exists(SettingDir(u) + "/auth.json")); }},
      {"check_enable reads the list regardless of the volume",
       [](CgiTest*) { testenv::SetVolumeReadonly(1, true); }, "act=check_enable", true,
       R"({"success": true, "enable": false})", 0, nullptr},

      // check_enable.
      {"check_enable of a user not listed", nullptr, "act=check_enable", true,
       R"({"success": true, "enable": false})", 0,
       [u](CgiTest*, json_object*) { EXPECT_EQ(DaemonPid(u), 0); }},
      {"check_enable starts the daemon of a listed user",
       [](CgiTest*) {
         // The settings folder is needed because the pid file is written into it; the row after
         // this one leaves it out and expects the start to fail. No credentials are made, so this
         // also shows that check_enable starts the daemon of a listed user without asking for
         // them.
         MakeDirs(SettingDir(kUser1));
         ChownToUser(SettingDir(kUser1), kUser1);
         SetUserListed(kUser1, true);
       },
       "act=check_enable", true, R"({"success": true, "enable": true})", 0,
       [u](CgiTest*, json_object*) { EXPECT_NE(DaemonPid(u), 0); }, true},
      {"check_enable when the daemon cannot start",
       [](CgiTest*) {
         SetUserListed(kUser1, true);
         // No settings folder: start-stop-daemon cannot write the pid file.
       },
       "act=check_enable", true,
       R"({"success": false, "error_code": 5006, "error_msg": "Operation not permitted (-1)."})", 255,
       nullptr},

      // enable / disable.
      {"enable without credentials", [](CgiTest*) { SetUserListed(kUser1, true); }, "act=enable",
       true,
       R"({"success": false, "error_code": 5028, "error_msg": "Authentication file is not found. User is not login!"})",
       254, [u](CgiTest*, json_object*) { EXPECT_FALSE(InUserList(u)); }},
      {"enable of a signed-in user", signedIn, "act=enable", true, R"({ "success": true })", 0,
       [u](CgiTest*, json_object*) {
         // The user list is checked at once but the daemon is waited for, as it starts in the
         // background and its pid file may come later than the answer. SignIn does not touch the
         // sign-in list, so an entry there comes from the request.
         EXPECT_TRUE(InUserList(u));
         EXPECT_TRUE(WaitFor([&] { return DaemonPid(u) != 0; }));
         EXPECT_TRUE(InLoginList(u));
       }},
      {"disable stops the daemon", enabledRunning, "act=disable", true, R"({ "success": true })", 0,
       [u](CgiTest*, json_object*) {
         // No waiting here: the answer may be given only after the daemon has ended, so its pid
         // must be gone as soon as the request returns.
         EXPECT_FALSE(InUserList(u));
         EXPECT_EQ(DaemonPid(u), 0);
       }, true},

      // check_login.
      {"check_login of a signed-in user", signedIn, "act=check_login", true,
       R"({"success": true, "login": true})", 0, nullptr},
      {"check_login of a user without credentials", nullptr, "act=check_login", true, "", 0,
       [pSelf](CgiTest*, json_object* pAnswer) {
         // The members are checked one by one because the address contains a state that differs on
         // each request, so no fixed answer could be compared. Searching backwards from position 0
         // makes the address check below a test for a prefix.
         EXPECT_EQ(Member(pAnswer, "success"), "true");
         EXPECT_EQ(Member(pAnswer, "login"), "false");
         std::string str_url = Member(pAnswer, "url");
         EXPECT_EQ(str_url.rfind(pSelf->Fake().AuthUrl() + "?", 0), 0u) << str_url;
         size_t iState = str_url.find("&state=id%3D");
         ASSERT_NE(iState, std::string::npos) << str_url;
         // The text searched for is 12 characters long, "%3D" being an encoded equals sign, so the
         // state starts right behind it. It is taken up to the end of the address, which makes the
         // state's place as last parameter part of what is tested. Its 64 hexadecimal digits stand
         // for 32 bytes.
         std::string str_state = str_url.substr(iState + 12);
         EXPECT_EQ(str_state.size(), 64u);
         EXPECT_EQ(str_state.find_first_not_of("0123456789abcdef"), std::string::npos);
         // The session id's digest never leaves the NAS.
         EXPECT_EQ(str_url.find(Get_MD5_Hex(Sid(kUser1))), std::string::npos);
       }},

      // status / error_status.
      {"status without credentials", nullptr, "act=status", true,
       R"({"success": false, "error_code": 5028, "error_msg": "Authentication file is not found. User is not login!"})",
       254, nullptr},
      {"status when the daemon does not run", signedIn, "act=status", true,
       R"({"success": false, "error_code": 3201, "error_msg": "Deamon isn't running, please enable Tarnwell of Google Drive."})",
       211, nullptr},
      {"status of a running daemon", running, "act=status", true,
       R"({"status": [{"type": "Idle"}], "has_error": false, "word": "get_status", "success": true})",
       0, nullptr, true},
      {"error_status of a running daemon", running, "act=error_status", true,
       R"({"status": [{"type": "Idle"}], "has_error": false, "word": "get_error", "success": true})",
       0, nullptr, true},
      {"status reply that is not JSON",
       [](CgiTest* t) {
         // A good reply is passed on with "success" added to it. A text that is no JSON cannot be
         // passed on and becomes the general read error with code -61, although the daemon runs
         // and did answer.
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingDir(kUser1) + "/standin_reply", "Not such action.");
         StartDaemon(kUser1);
       },
       "act=status", true,
       R"({"success": false, "error_code": 5006, "error_msg": "No data available (-61)."})", 195,
       nullptr, true},
      {"status reply that is empty",
       [](CgiTest* t) {
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingDir(kUser1) + "/standin_reply", "");
         StartDaemon(kUser1);
       },
       "act=error_status", true,
       R"({"success": false, "error_code": 5006, "error_msg": "No data available (-61)."})", 195,
       nullptr, true},
      {"status reply that is a JSON array",
       [](CgiTest* t) {
         // An array is valid JSON but has no members to which "success" could be added, so it has
         // to be treated like an unreadable reply and not be passed on.
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingDir(kUser1) + "/standin_reply", "[1,2]");
         StartDaemon(kUser1);
       },
       "act=status", true,
       R"({"success": false, "error_code": 5006, "error_msg": "No data available (-61)."})", 195,
       nullptr, true},
      {"status of a daemon without its socket",
       [](CgiTest* t) {
         // The daemon is found running, so the answer is not the one for a stopped daemon. The
         // absent socket file gives error -2, the same code as an absent credentials file, and the
         // error table turns both into the text about signing in. That is why a signed-in user
         // gets it here.
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingDir(kUser1) + "/standin_no_socket", "");
         StartDaemon(kUser1);
       },
       "act=status", true,
       R"({"success": false, "error_code": 5028, "error_msg": "Authentication file is not found. User is not login!"})",
       254, nullptr, true},

      // logout.
      {"logout of an enabled user with a running daemon", enabledRunning, "act=logout", true,
       R"({ "success": true })", 0,
       [u](CgiTest*, json_object*) {
         // Logout goes further than disable: besides the user list entry and the daemon, the
         // sign-in list entry and the entire settings folder have to be gone by the time the
         // answer arrives.
         EXPECT_FALSE(InUserList(u));
         EXPECT_FALSE(InLoginList(u));
         EXPECT_EQ(DaemonPid(u), 0);
         EXPECT_FALSE(Exists(SettingDir(u)));
       }, true},

      // Folder tree and account information (their own tests: cgi_list_dir_test, cgi_userinfo_test).
      {"list_dir without a folder", nullptr, "act=list_dir", true,
       R"({ "success": false, "error_code": 5006, "error_msg": "Invalid argument (-22)." })", 234,
       nullptr},
      {"userinfo of a user not signed in", nullptr, "act=userinfo", true,
       R"({ "success": false, "error_code": 5006, "error_msg": "Operation not permitted (-1)." })",
       255, nullptr},
  };
  testenv::DaemonRecognitionSteps recognition;
  for (const ActCase& c : cases) {
    if (c.bFindsTheDaemon && !recognition.Runs(c.pszName)) continue;
    SCOPED_TRACE(c.pszName);
    SetUp();
    if (c.fnSetup) c.fnSetup(this);
    CgiResult result = Act(c.strQuery, c.bSession ? kUser1 : "");
    EXPECT_EQ(result.strHeader, "Content-Type: application/json; charset=UTF-8");
    EXPECT_EQ(result.iExit, c.iExit) << result.strBody << "\n" << result.strLog;
    // Runs for rows without an expected answer too, so they are still held to one valid JSON value
    // in the body.
    JsonPtr answer = ParseOne(result.strBody);
    if (!c.strAnswer.empty()) {
      JsonPtr expected = Parse(c.strAnswer);
      ASSERT_TRUE(expected) << c.strAnswer;
      EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody << "\n" << result.strLog;
    }
    if (c.fnCheck) c.fnCheck(this, answer.get());
    TearDown();
  }
}

// Answers whose text the web page matches byte for byte.
TEST_F(CgiTest, FixedAnswersKeepTheirExactText) {
  // The table test compares parsed JSON and would not notice a changed blank, key order or line
  // end. These comparisons do, down to the blanks inside the braces and the final newline.
  EXPECT_EQ(Act("act=check_enable&sid=none", "").strBody, "{ \"success\": false, \"error_code\": 5000 }\n");
  EXPECT_EQ(Act("x=1").strBody, "{ \"success\": false, \"error_code\": 5301 }\n");
  EXPECT_EQ(Act("act=nope").strBody, "{ \"success\": false, \"error_code\": 3202 }\n");
  SignIn(Fake(), kUser1);
  EXPECT_EQ(Act("act=enable").strBody, "{ \"success\": true }\n");
  // Set after the successful enable, so the same signed-in user meets both answers. The daemon
  // that enable started is ended by TearDown.
  testenv::SetVolumeReadonly(1, true);
  EXPECT_EQ(Act("act=disable").strBody,
            "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is migrating\" }\n");
}

// The text a function prints on standard output.
std::string StdoutOf(const std::function<void()>& fn) {
  // Redirects descriptor 1 and not just the stream, so text written past stdio is caught too. The
  // first flush sends earlier output to its proper place before the switch, and the second brings
  // the function's buffered text into the file before descriptor 1 is restored. The function must
  // return normally, or standard output stays redirected.
  testenv::TempDir dir;
  std::string str_file = dir / "stdout";
  fflush(stdout);
  int iSaved = dup(1);
  int iFd = open(str_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(iFd, 1);
  close(iFd);
  fn();
  fflush(stdout);
  dup2(iSaved, 1);
  close(iSaved);
  return ReadFile(str_file);
}

// Both error tables, row by row, with the numbers the web page's codes are known by.
TEST(CgiErrorTables, AnswerEveryCodeTheirOwnWay) {
  // The same code can mean different things in the two tables. -5000 is a session timeout for a
  // changing action but falls through to the general answer for a reading one; -301 is a stopped
  // daemon for a reading action and general for a changing one. The general answers are 5006 for
  // reading and 5401 for changing, each with the system's error text and the code. That text comes
  // from strerror for numbers the C library may word in its own way.
  const char* pszNotLoggedIn = "Authentication file is not found. User is not login!";
  struct Case {
    bool bSet;  // the changing actions' table
    int iCode;
    int iWebCode;
    std::string str_msg;
  } cases[] = {
      {false, -301, 3201, "Deamon isn't running, please enable Tarnwell of Google Drive."},
      {false, -152, 5042, "Server response error data."},
      {false, -126, 5028, pszNotLoggedIn},
      {false, -2, 5028, pszNotLoggedIn},
      {false, -37, 5022, "Can't lock the configuration file."},
      {false, -12, 5402, "Out-of-memory!"},
      {false, -5000, 5006, std::string(strerror(5000)) + " (-5000)."},
      {false, -22, 5006, "Invalid argument (-22)."},
      {true, -5000, 5000, "The session timeout."},
      {true, -129, 5501, "Get AccessToken Error."},
      {true, -126, 5028, pszNotLoggedIn},
      {true, -2, 5028, pszNotLoggedIn},
      {true, -37, 5022, "Can't lock the configuration file."},
      {true, -30, 5026, "It's a read-only file system, file or etc."},
      {true, -12, 5402, "Out-of-memory!"},
      {true, -303, 5303, "The sync folder cannot be in the app's settings folder."},
      {true, -301, 5401, std::string(strerror(301)) + " (-301)."},
      {true, -22, 5401, "Invalid argument (-22)."},
  };
  for (const Case& c : cases) {
    std::string str_out = StdoutOf([&] { c.bSet ? Error_Response_of_Set(c.iCode) : Error_Response_of_Get(c.iCode); });
    JsonPtr answer = Parse(str_out);
    ASSERT_TRUE(answer) << str_out;
    json_object* pValue = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(answer.get(), "success", &pValue));
    EXPECT_FALSE(json_object_get_boolean(pValue));
    ASSERT_TRUE(json_object_object_get_ex(answer.get(), "error_code", &pValue));
    EXPECT_EQ(json_object_get_int(pValue), c.iWebCode) << c.bSet << " " << c.iCode;
    EXPECT_EQ(Member(answer.get(), "error_msg"), c.str_msg) << c.bSet << " " << c.iCode;
  }
}

// ---- Sign-in ----------------------------------------------------------------------------------------

class CgiSignInTest : public CgiTest {
 public:
  const std::string kHeader = "Content-Type: text/html";
  // These pages are compared byte for byte, including the different quoting of the script
  // attributes here and in the two pages below.
  const std::string kSuccessPage =
      "<html><head><script language='javascript' type='text/javascript'> window.open('','_parent',''); "
      "window.close();</script></head></html>";
  // The doubled backslash puts a backslash and an "n" into the page, so it is the browser's script
  // that turns them into a line break. A real newline inside the script's string would be a syntax
  // error.
  const std::string kFailurePage =
      "<html><head><script language=\"JavaScript\" type=\"text/javascript\">var errMsg = \"\";"
      "alert(\"Please try again later.\\n\"+errMsg);window.close();</script></head></html>";
  const std::string kClosePage =
      "<html><head><script language=\"JavaScript\" type=\"text/javascript\">window.close();</script>"
      "</head></html>";

  // The state "check_login" hands out for the user's live session.
  std::string IssueState(const std::string& str_user) {
    // Gets the state through a real check_login request. The user must not be signed in, because
    // then the answer carries no address and the expectation below fails. Asking again for the
    // same session makes the earlier state invalid.
    CgiResult result = Act("act=check_login", str_user);
    JsonPtr answer = ParseOne(result.strBody);
    std::string str_url = Member(answer.get(), "url");
    size_t iPos = str_url.find("&state=id%3D");
    EXPECT_NE(iPos, std::string::npos) << result.strBody;
    return iPos == std::string::npos ? "" : str_url.substr(iPos + 12);
  }

  CgiResult Return(const std::string& str_code, const std::string& str_id) {
    // Carries neither a cookie nor a "sid", as the browser comes back from the consent page
    // without the app's session. The state in "id" is thus all that tells the program which user
    // is to be signed in.
    Request req;
    req.strQuery = "act=login&code=" + UrlEncode(str_code) + "&id=" + UrlEncode(str_id);
    return RunCgi(req);
  }

  bool SignedIn(const std::string& str_user) { return Exists(SettingDir(str_user) + "/auth.json"); }
};

TEST_F(CgiSignInTest, GoodStateSignsTheSessionUserInOnce) {
  std::string str_state = IssueState(kUser1);
  ASSERT_EQ(str_state.size(), 64u);
  CgiResult result = Return(Fake().IssueCode(), str_state);
  EXPECT_EQ(result.iExit, 0);
  EXPECT_EQ(result.strHeader, kHeader);
  EXPECT_EQ(result.strBody, kSuccessPage) << result.strLog;
  EXPECT_TRUE(SignedIn(kUser1));
  EXPECT_FALSE(SignedIn(kUser2));
  EXPECT_TRUE(InLoginList(kUser1));
  // The credentials are written by the CGI but used by a daemon running as the user, so the file
  // has to belong to that user.
  struct stat st;
  ASSERT_EQ(stat((SettingDir(kUser1) + "/auth.json").c_str(), &st), 0);
  uid_t uid;
  gid_t gid;
  Plinth_Get_User_Ids(kUser1, &uid, &gid);
  EXPECT_EQ(st.st_uid, uid);

  // The same state a second time is refused, even with a fresh code.
  testenv::RemoveTree(SettingDir(kUser1));
  // The first sign-in's folder was removed, so credentials found now could only come from this
  // second return. With a fresh code, the used state is the one thing left that can cause the
  // refusal.
  result = Return(Fake().IssueCode(), str_state);
  EXPECT_EQ(result.iExit, 0);
  EXPECT_EQ(result.strBody, kFailurePage);
  EXPECT_FALSE(SignedIn(kUser1));
}

TEST_F(CgiSignInTest, RefusedStatesSignNobodyIn) {
  struct StateCase {
    const char* pszName;
    // Runs after SetUp has deleted the recorded states, so a row deals only with the states it had
    // issued itself.
    std::function<std::string(CgiSignInTest*)> fnState;  // prepares and returns the "id"
  };
  const StateCase cases[] = {
      {"expired state",
       [](CgiSignInTest* t) {
         std::string str_state = t->IssueState(kUser1);
         std::string str_file = EtcFile("login_state.json");
         JsonPtr json(Json_From_File(str_file.c_str()));
         // Moves the end of every recorded state to one second ago, which replaces waiting for a
         // real state to run out. Everything else in the record stays valid, so the time is the
         // sole ground for refusing it.
         for (size_t i = 0; json && i < json_object_array_length(json.get()); ++i) {
           json_object_object_add(json_object_array_get_idx(json.get(), i), "expires",
                                  json_object_new_int64(time(nullptr) - 1));
         }
         json_object_to_file(str_file.c_str(), json.get());
         return str_state;
       }},
      {"state of a session that has ended",
       [](CgiSignInTest* t) {
         std::string str_state = t->IssueState(kUser1);
         // The state is still recorded and unexpired, but the session log no longer has the
         // session it was issued for. A state may not outlive its session.
         WriteFile(TARNWELL_LOGIN_LOG, Sid(kUser2) + " " + kUser2 + " 0 0\n");
         return str_state;
       }},
      {"state of a session now held by another user",
       [](CgiSignInTest* t) {
         std::string str_state = t->IssueState(kUser1);
         // The session id is live again but belongs to the second user. Neither user may be signed
         // in: the first no longer holds the session, and the second never asked for the state.
         WriteFile(TARNWELL_LOGIN_LOG, Sid(kUser1) + " " + kUser2 + " 0 0\n");
         return str_state;
       }},
      {"digest of another live session id",
       [](CgiSignInTest* t) {
         // A digest can be worked out by anyone who has the session id, so it must not pass for a
         // state. A state is issued for the other user first, which makes sure that a record
         // exists and the refusal is not just due to an empty one.
         t->IssueState(kUser2);
         return Get_MD5_Hex(Sid(kUser1));
       }},
      {"state that was never issued",
       [](CgiSignInTest* t) {
         std::string str_state = t->IssueState(kUser1);
         // Changes the first digit, "a" to "b" and anything else to "a". The result still has 64
         // hexadecimal digits and differs from the issued state in one place, so it must fail by
         // comparison and not by its form.
         str_state[0] = str_state[0] == 'a' ? 'b' : 'a';
         return str_state;
       }},
      {"empty id", [](CgiSignInTest* t) {
         t->IssueState(kUser1);
         return std::string();
       }},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    std::string str_id = c.fnState(this);
    // A valid code accompanies each bad state, which leaves the state as the cause of the failure.
    // The refusal is a page for the browser with exit status 0, not an error status.
    CgiResult result = Return(Fake().IssueCode(), str_id);
    EXPECT_EQ(result.iExit, 0);
    EXPECT_EQ(result.strHeader, kHeader);
    EXPECT_EQ(result.strBody, kFailurePage) << result.strLog;
    EXPECT_FALSE(SignedIn(kUser1));
    EXPECT_FALSE(SignedIn(kUser2));
    EXPECT_FALSE(InLoginList(kUser1));
    EXPECT_FALSE(InLoginList(kUser2));
  }
}

TEST_F(CgiSignInTest, ReturnWithoutCodeOnlyClosesTheWindow) {
  std::string str_state = IssueState(kUser1);
  // An absent code and an empty one are treated alike: the window closes without an error message.
  for (const std::string& str_query : {"act=login&id=" + str_state, "act=login&code=&id=" + str_state}) {
    Request req;
    req.strQuery = str_query;
    CgiResult result = RunCgi(req);
    EXPECT_EQ(result.iExit, 0);
    EXPECT_EQ(result.strHeader, kHeader);
    EXPECT_EQ(result.strBody, kClosePage);
  }
  // The state was not spent by a return without a code.
  CgiResult result = Return(Fake().IssueCode(), str_state);
  EXPECT_EQ(result.strBody, kSuccessPage) << result.strLog;
}

TEST_F(CgiSignInTest, ReturnWithoutIdOrRefusedCodeFails) {
  Request req;
  // The two halves fail for opposite reasons: first a good code without a state, then a good state
  // with a code the fake server did not issue.
  req.strQuery = "act=login&code=" + Fake().IssueCode();
  EXPECT_EQ(RunCgi(req).strBody, kFailurePage);
  std::string str_state = IssueState(kUser1);
  CgiResult result = Return("not-a-code", str_state);
  EXPECT_EQ(result.strBody, kFailurePage);
  EXPECT_FALSE(SignedIn(kUser1));
}

TEST_F(CgiSignInTest, ReturnOnReadOnlyVolumeFails) {
  // The state is fetched while the volume is still writable, so it is the return itself that meets
  // the read-only volume.
  std::string str_state = IssueState(kUser1);
  testenv::SetVolumeReadonly(1, true);
  CgiResult result = Return(Fake().IssueCode(), str_state);
  EXPECT_EQ(result.iExit, 0);
  EXPECT_EQ(result.strHeader, kHeader);
  // The body has two parts here, the JSON refusal line and then the failure page, so it is
  // compared as text; ParseOne would reject it. The header is still that of a page.
  EXPECT_EQ(result.strBody,
            "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is migrating\" }\n" +
                kFailurePage);
  EXPECT_FALSE(SignedIn(kUser1));
}

TEST_F(CgiSignInTest, StateRecordIsPrivateAndHoldsNoSessionId) {
  std::string str_state = IssueState(kUser1);
  struct stat st;
  ASSERT_EQ(stat(EtcFile("login_state.json").c_str(), &st), 0);
  // The mask strips the file type, leaving read and write for the owner and nothing for others.
  // The states in this file are enough to complete a sign-in, so no other account may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string str_record = ReadFile(EtcFile("login_state.json"));
  EXPECT_EQ(str_record.find(Sid(kUser1)), std::string::npos);
  // A second check_login of the same session replaces its state.
  std::string str_second = IssueState(kUser1);
  EXPECT_NE(str_second, str_state);
  // The replaced state is tried first. That its successor works afterwards shows that a refused
  // return does not use up the state that is valid.
  EXPECT_EQ(Return(Fake().IssueCode(), str_state).strBody, kFailurePage);
  EXPECT_EQ(Return(Fake().IssueCode(), str_second).strBody, kSuccessPage);
}

// The record's lock held elsewhere costs the time set for the named locks, not a wait of its own.
TEST_F(CgiSignInTest, StateRecordLockWaitsTheNamedLockTimeout) {
  std::string str_file = EtcFile("login_state.json");
  int iFd = -1;
  // The test holds the lock itself while it calls the two library functions directly, without the
  // CGI, because the timeout is a setting of the calling process.
  ASSERT_EQ(Get_File_Lock(str_file.c_str(), 0, &iFd), 0);
  // With 200 ms for each of the two calls the total must be at least 400 ms. The upper limit of
  // 5000 ms lies well below the usual 15000, so a call that kept waiting for the usual time would
  // be noticed.
  Set_Named_Lock_Timeout(200);
  std::string str_state;
  std::string str_user;
  std::string str_session_hash;
  auto tStart = std::chrono::steady_clock::now();
  int iIssued = Issue_Login_State(kUser1, Sid(kUser1), &str_state);
  int iTaken = Take_Login_State(std::string(64, 'a'), &str_user, &str_session_hash);
  auto msTaken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - tStart);
  // The timeout goes back and the lock is released before anything is checked, so a failed
  // expectation does not leave later tests in this process with the short time.
  Set_Named_Lock_Timeout(15000);
  Release_File_Lock(iFd);
  EXPECT_EQ(iIssued, kLockTimeout);
  EXPECT_EQ(iTaken, kLockTimeout);
  EXPECT_GE(msTaken.count(), 400);
  EXPECT_LT(msTaken.count(), 5000);
}

// ---- Logout -----------------------------------------------------------------------------------------

TEST_F(CgiTest, LogoutAnswersOnceWhenTheUserListCannotBeRead) {
  SignIn(Fake(), kUser1);
  std::string str_file = EtcFile("userlist.json");
  std::string str_saved = ReadFile(str_file);
  // Makes the list unreadable for one request only. The saved text is written back straight after
  // it, before the first expectation, because the list may hold other users' names.
  WriteFile(str_file, "not json");
  CgiResult result = Act("act=logout");
  WriteFile(str_file, str_saved);
  // 244 is 256 - 12, the low byte of -12. The point of ParseOne here is that a failed first step
  // must not be followed by a second answer from the steps behind it.
  EXPECT_EQ(result.iExit, 244) << result.strLog;
  JsonPtr answer = ParseOne(result.strBody);
  JsonPtr expected = Parse(R"({"success": false, "error_code": 5402, "error_msg": "Out-of-memory!"})");
  EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody;
  // Nothing after the failed check: the credentials are still there.
  EXPECT_TRUE(Exists(SettingDir(kUser1) + "/auth.json"));
}

TEST_F(CgiTest, LogoutDoesNotSignalAnotherUsersProcess) {
  SKIP_WHERE_START_STOP_DAEMON_IS_BLIND();
  SignIn(Fake(), kUser2);
  StartDaemon(kUser2);
  int iOther = DaemonPid(kUser2);
  ASSERT_NE(iOther, 0);
  // kUser1's pid file names kUser2's daemon.
  SignIn(Fake(), kUser1);
  // The pid is that of a real, running daemon with the right program, so the number and the
  // program name give no reason to spare it. What differs is the user it runs as, and logout still
  // has to succeed for the first user.
  WriteFile(SettingDir(kUser1) + "/pid", std::to_string(iOther) + "\n");
  ChownToUser(SettingDir(kUser1) + "/pid", kUser1);
  CgiResult result = Act("act=logout");
  EXPECT_EQ(result.iExit, 0) << result.strLog;
  // Give a stray signal time to land before looking.
  WaitFor([&] { return DaemonPid(kUser2) == 0; }, std::chrono::milliseconds(500));
  EXPECT_EQ(DaemonPid(kUser2), iOther);
}

// ---- Settings -----------------------------------------------------------------------------------------

namespace {

// A settings object as the web page sends it.
std::string Conf(const std::string& str_root, const std::string& str_extra = "") {
  // The extra text must begin with a comma, as it goes in front of the closing brace. A key given
  // there repeats one from above, and json-c keeps the later value: ", \"upload\": false" switches
  // the upload off. The folder is inserted as it stands, so it must not contain quotes or
  // backslashes.
  return "{\"local_root\": \"" + str_root +
         "\", \"size_limit\": 0, \"upload_limit\": 0, \"download_limit\": 0, \"upload\": true, "
         "\"download\": true, \"delete_local\": false, \"delete_remote\": false, "
         "\"filter_extname\": [], \"filter_path\": [], \"sync_half_folder\": false" +
         str_extra + "}";
}

std::string SettingFile(const std::string& str_user) { return SettingDir(str_user) + "/sync_setting"; }

// The register maps a user to the name of the share that holds the sync folder, so a folder in the
// Home is expected as "homes" and not as a path.
std::string RegisteredShareOf(const std::string& str_user) {
  JsonPtr json(Json_From_File(EtcFile("reg_share.json").c_str()));
  return json ? Member(json.get(), str_user.c_str()) : "<absent>";
}

uid_t OwnerOf(const std::string& str_path) {
  struct stat st;
  // lstat looks at a link itself. The value -1 for a path that does not exist matches no account,
  // so a comparison with UidOf fails as it should.
  return lstat(str_path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

uid_t UidOf(const std::string& str_user) {
  uid_t uid = 0;
  gid_t gid = 0;
  Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid);
  return uid;
}

}  // namespace

class CgiSettingsTest : public CgiTest {
 public:
  // The settings folder exists from the sign-in on; the settings are saved into it.
  void SetUp() override {
    // The sign-in belongs to the set-up of each row, since the loops call this override directly
    // and the base part has just emptied the home. Tests for users without credentials take them
    // away again.
    CgiTest::SetUp();
    SignIn(Fake(), kUser1);
  }

  CgiResult SetConf(const std::string& str_conf, const std::string& str_user = kUser1) {
    // The settings travel in the body and the session in the query. Encoding is needed because the
    // JSON contains characters that have a meaning in a form body.
    return Act("act=set_conf", str_user, "conf=" + UrlEncode(str_conf));
  }

  JsonPtr GetConf(const std::string& str_user = kUser1) {
    CgiResult result = Act("act=get_conf", str_user);
    EXPECT_EQ(result.iExit, 0) << result.strLog;
    JsonPtr answer = ParseOne(result.strBody);
    EXPECT_EQ(Member(answer.get(), "success"), "true") << result.strBody;
    json_object* pConf = nullptr;
    json_object_object_get_ex(answer.get(), "conf", &pConf);
    // "conf" belongs to the answer, which is released when this function returns. Taking a
    // reference of its own keeps it alive for the caller; without it the returned pointer would be
    // dangling. If the answer has no "conf" the result is null, which callers check.
    return JsonPtr(json_object_get(pConf));
  }

  // The first save, which enables the user and starts the daemon.
  void FirstSave() {
    // Waits for the daemon so that the caller can read its pid and later tell a restart from the
    // first start.
    CgiResult result = SetConf(Conf("/Home/GoogleDrive"));
    ASSERT_EQ(result.strBody, "{ \"success\": true }\n") << result.strLog;
    ASSERT_TRUE(WaitFor([] { return DaemonPid(kUser1) != 0; }));
  }
};

TEST_F(CgiSettingsTest, FirstSaveCreatesTheFolderSavesEnablesAndStarts) {
  CgiResult result = SetConf(Conf("/Home/GoogleDrive"));
  EXPECT_EQ(result.iExit, 0) << result.strLog;
  EXPECT_EQ(result.strBody, "{ \"success\": true }\n");
  // One folder appears under three names: the page sends "/Home/GoogleDrive", the settings and the
  // share register hold "/homes/tarnwell_c1/GoogleDrive", and on disk it lies in the user's home.
  // get_conf has to turn the stored form back into the first.
  std::string str_folder = testenv::HomeOf(kUser1) + "/GoogleDrive";
  EXPECT_TRUE(Exists(str_folder));
  EXPECT_EQ(OwnerOf(str_folder), UidOf(kUser1));
  EXPECT_EQ(OwnerOf(SettingFile(kUser1)), UidOf(kUser1));
  JsonPtr saved(Json_From_File(SettingFile(kUser1).c_str()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(Member(saved.get(), "local_root"), "/homes/tarnwell_c1/GoogleDrive");
  EXPECT_TRUE(InUserList(kUser1));
  std::vector<std::string> vShares = testenv::RegisteredShares(kAppTag);
  EXPECT_TRUE(Listed(vShares, "/homes/tarnwell_c1/GoogleDrive"));
  EXPECT_TRUE(WaitFor([] { return DaemonPid(kUser1) != 0; }));

  // The page sees the folder under its Home share again.
  JsonPtr conf = GetConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(Member(conf.get(), "local_root"), "/Home/GoogleDrive");

  CgiResult check = Act("act=check_set");
  EXPECT_EQ(check.strBody, "{ \"success\": true, \"settle\": true }\n");
}

TEST_F(CgiSettingsTest, LaterSaveRestartsOnlyForSettingsTheSyncReads) {
  struct SaveCase {
    const char* pszName;
    // False takes the user off the list after the first save but leaves the daemon running. The
    // row then shows that a save for a user who is not enabled leaves such a daemon alone, even
    // when the changed setting would otherwise restart it.
    bool bListed;       // the user is on the user list at the save
    std::string strExtra;
    bool bRestart;
  };
  const SaveCase cases[] = {
      {"bandwidth only", true, ", \"upload_limit\": 100, \"download_limit\": 50", false},
      {"excluded path while enabled", true, ", \"filter_path\": [\"/skip\"]", true},
      {"excluded path while not enabled", false, ", \"filter_path\": [\"/skip\"]", false},
      {"malware switch", true, ", \"download_malware\": true", true},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    FirstSave();
    if (!c.bListed) SetUserListed(kUser1, false);
    int iPid = DaemonPid(kUser1);
    std::string str_conf = Conf("/Home/GoogleDrive");
    // The insertion point is just before the closing brace, so "...false}" becomes "...false,
    // \"filter_path\": [\"/skip\"]}".
    str_conf.insert(str_conf.size() - 1, c.strExtra);
    // A later key wins in json-c, so the extra keys replace the defaults above.
    CgiResult result = SetConf(str_conf);
    EXPECT_EQ(result.strBody, "{ \"success\": true }\n") << result.strLog;
    EXPECT_EQ(result.iExit, 0);
    EXPECT_EQ(RegisteredShareOf(kUser1), "homes");
    JsonPtr saved(Json_From_File(SettingFile(kUser1).c_str()));
    ASSERT_TRUE(saved);
    if (c.bRestart) {
      // During a restart there is a moment without a daemon, in which the pid is 0. Requiring a
      // pid that is neither 0 nor the old one waits past that moment, while a daemon that merely
      // stopped is not taken for a restarted one.
      EXPECT_TRUE(WaitFor([&] { return DaemonPid(kUser1) != 0 && DaemonPid(kUser1) != iPid; }));
    } else {
      EXPECT_EQ(DaemonPid(kUser1), iPid);
    }
    TearDown();
  }
}

TEST_F(CgiSettingsTest, SyncFolderOutsideTheUsersSharesIsRefusedBeforeAnythingIsMade) {
  std::string str_home1 = testenv::HomeOf(kUser1);
  std::string str_home2 = testenv::HomeOf(kUser2);
  std::string str_root_share = testenv::UniqueShareName("cgiroot");
  std::string str_user_share = testenv::UniqueShareName("cgiuser");
  struct RootCase {
    const char* pszName;
    std::function<void()> fnSetup;
    std::string strRoot;     // as posted
    // The place on disk where the posted path would end up once links and dots are followed. It is
    // checked in place of the posted path, since a wrongly accepted folder would show up there.
    std::string strCreated;  // the folder a save would create
    bool bAccepted;
  };
  const RootCase cases[] = {
      {"another user's home", nullptr, "/homes/tarnwell_c2/x", str_home2 + "/x", false},
      {"dot-dot out of the Home", nullptr, "/Home/../tarnwell_c2/x", str_home2 + "/x", false},
      {"link in the Home to another user's home",
       [&] {
         // The link is made after SetUp has emptied the home and is given to the user, so it looks
         // like one the user made. The path as posted lies in the Home; only following the link
         // shows that it ends in another user's home.
         ASSERT_EQ(symlink(str_home2.c_str(), (str_home1 + "/link").c_str()), 0);
         ChownToUser(str_home1 + "/link", kUser1);
       },
       "/Home/link/x", str_home2 + "/x", false},
      {"link in the Home to a folder outside every share",
       [&] {
         // The target exists, so the save would need to create just the last folder. Without the
         // check on the resolved path, nothing on disk would stop it.
         ASSERT_EQ(symlink("/tmp", (str_home1 + "/tmplink").c_str()), 0);
         ChownToUser(str_home1 + "/tmplink", kUser1);
       },
       "/Home/tmplink/cgi-sync-x", "/tmp/cgi-sync-x", false},
      {"share the user may not write",
       [&] { testenv::MakeShareFolder(str_root_share); },
       "/" + str_root_share + "/x", std::string(TARNWELL_VOLUME_ROOT) + "/" + str_root_share + "/x",
       false},
      {"share that does not exist", nullptr, "/cgi_no_such_share/x",
       std::string(TARNWELL_VOLUME_ROOT) + "/cgi_no_such_share/x", false},
      {"link in the Home to a folder in the Home",
       [&] {
         // The counterpart to the rows above: a link that stays inside the Home is accepted, and
         // the folder is created in the real place behind it. Links as such are not refused, only
         // the places they may lead to.
         MakeDirs(str_home1 + "/real");
         ChownToUser(str_home1 + "/real", kUser1);
         ASSERT_EQ(symlink((str_home1 + "/real").c_str(), (str_home1 + "/inlink").c_str()), 0);
         ChownToUser(str_home1 + "/inlink", kUser1);
       },
       "/Home/inlink/sync", str_home1 + "/real/sync", true},
      {"share the user may write",
       [&] { ChownToUser(testenv::MakeShareFolder(str_user_share), kUser1); },
       "/" + str_user_share + "/sync",
       std::string(TARNWELL_VOLUME_ROOT) + "/" + str_user_share + "/sync", true},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    // Some of these places lie outside the homes, such as /tmp/cgi-sync-x, and SetUp does not
    // clear them. A folder left by an earlier run would make the later check for its absence fail
    // without cause.
    testenv::RemoveTree(c.strCreated);
    if (c.fnSetup) c.fnSetup();
    CgiResult result = SetConf(Conf(c.strRoot));
    JsonPtr answer = ParseOne(result.strBody);
    if (c.bAccepted) {
      EXPECT_EQ(result.strBody, "{ \"success\": true }\n") << result.strLog;
      EXPECT_TRUE(Exists(c.strCreated));
      EXPECT_TRUE(InUserList(kUser1));
      // start-stop-daemon starts the daemon in the background: ended here, not after the test
      // has put the real daemon program back.
      EXPECT_TRUE(WaitFor([] { return DaemonPid(kUser1) != 0; }));
    } else {
      JsonPtr expected =
          Parse(R"({"success": false, "error_code": 5401, "error_msg": "Invalid argument (-22)."})");
      EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody << result.strLog;
      EXPECT_EQ(result.iExit, 234);
      // A refusal has to come before the first lasting step, so the folder, the settings file, the
      // user list, the share register and the registered paths are each checked to be as they
      // were.
      EXPECT_FALSE(Exists(c.strCreated));
      EXPECT_FALSE(Exists(SettingFile(kUser1)));
      EXPECT_FALSE(InUserList(kUser1));
      EXPECT_EQ(RegisteredShareOf(kUser1), "<absent>");
      EXPECT_FALSE(Listed(testenv::RegisteredShares(kAppTag), c.strRoot));
    }
    testenv::RemoveTree(c.strCreated);
    TearDown();
  }
  testenv::RemoveTree(std::string(TARNWELL_VOLUME_ROOT) + "/" + str_root_share);
  testenv::RemoveTree(std::string(TARNWELL_VOLUME_ROOT) + "/" + str_user_share);
}

TEST_F(CgiSettingsTest, SetConfWithoutUsableConfIsRefused) {
  // The empty text sends no "conf" at all, and being empty it also makes the request a GET. The
  // second is no JSON; the third is a valid object without a "local_root". The user is signed in
  // throughout, so the settings are what is refused.
  for (const std::string& str_post : {std::string(""), std::string("conf=not-json"),
                                      "conf=" + UrlEncode("{\"upload\": true}")}) {
    SCOPED_TRACE(str_post);
    CgiResult result = Act("act=set_conf", kUser1, str_post);
    JsonPtr answer = ParseOne(result.strBody);
    JsonPtr expected =
        Parse(R"({"success": false, "error_code": 5401, "error_msg": "Invalid argument (-22)."})");
    EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody;
    EXPECT_EQ(result.iExit, 234);
    EXPECT_FALSE(InUserList(kUser1));
  }
}

TEST_F(CgiSettingsTest, CheckSetDisablesAUserWithoutLoadableSettings) {
  // A check_set answers success in all of these rows, and "settle" alone says whether the settings
  // load. If they do not, the user must also be off the list and without a daemon, so a check can
  // change state.
  struct SetCase {
    const char* pszName;
    std::function<void()> fnSetup;
    bool bSettle;
    bool bStopsADaemon = false;  // check_set must find and stop the running daemon
  };
  const SetCase cases[] = {
      {"no settings file", [] { SetUserListed(kUser1, true); }, false},
      {"corrupt settings file",
       [] {
         MakeDirs(SettingDir(kUser1));
         ChownToUser(SettingDir(kUser1), kUser1);
         // The settings folder must belong to the user before StartDaemon is called, as the pid
         // file is written there with the user's rights.
         WriteFile(SettingFile(kUser1), "{ broken");
         SetUserListed(kUser1, true);
         StartDaemon(kUser1);
       },
       false, true},
      {"settings file that is a link to another user's settings",
       [] {
         for (const char* pszUser : {kUser1, kUser2}) {
           MakeDirs(SettingDir(pszUser));
           ChownToUser(SettingDir(pszUser), pszUser);
         }
         // The file behind the link is complete and would load if the link were followed. The row
         // therefore fails if another user's settings are taken for this user's own.
         WriteFile(SettingFile(kUser2), Conf("/homes/tarnwell_c2/GoogleDrive"));
         ChownToUser(SettingFile(kUser2), kUser2);
         ASSERT_EQ(symlink(SettingFile(kUser2).c_str(), SettingFile(kUser1).c_str()), 0);
         SetUserListed(kUser1, true);
       },
       false},
      {"valid settings file",
       [] {
         MakeDirs(SettingDir(kUser1));
         ChownToUser(SettingDir(kUser1), kUser1);
         WriteFile(SettingFile(kUser1), Conf("/homes/tarnwell_c1/GoogleDrive"));
         ChownToUser(SettingFile(kUser1), kUser1);
         SetUserListed(kUser1, true);
       },
       true},
  };
  testenv::DaemonRecognitionSteps recognition;
  for (const SetCase& c : cases) {
    if (c.bStopsADaemon && !recognition.Runs(c.pszName)) continue;
    SCOPED_TRACE(c.pszName);
    SetUp();
    c.fnSetup();
    CgiResult result = Act("act=check_set");
    EXPECT_EQ(result.iExit, 0);
    EXPECT_EQ(result.strBody, std::string("{ \"success\": true, \"settle\": ") +
                                  (c.bSettle ? "true" : "false") + " }\n");
    // The user is listed by the set-up of every row, so this one comparison covers both outcomes:
    // still listed when the settings load, taken off when they do not.
    EXPECT_EQ(InUserList(kUser1), c.bSettle);
    if (!c.bSettle) {
      EXPECT_EQ(DaemonPid(kUser1), 0);
    }
    TearDown();
  }
}

TEST_F(CgiSettingsTest, GetConfShowsDefaultsOrTheSavedFolder) {
  // No settings file: the defaults, in the Home share.
  JsonPtr conf = GetConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(Member(conf.get(), "local_root"), "/Home/GoogleDrive");
  EXPECT_EQ(Member(conf.get(), "upload"), "true");

  // A folder outside the Home share stays as stored.
  std::string str_share = testenv::UniqueShareName("cgiget");
  MakeDirs(SettingDir(kUser1));
  ChownToUser(SettingDir(kUser1), kUser1);
  // Both values differ from the defaults checked above, so they prove that the saved file was
  // read. The folder is not in the Home share and must come back exactly as it was stored.
  WriteFile(SettingFile(kUser1), Conf("/" + str_share + "/sync", ", \"upload\": false"));
  ChownToUser(SettingFile(kUser1), kUser1);
  conf = GetConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(Member(conf.get(), "local_root"), "/" + str_share + "/sync");
  EXPECT_EQ(Member(conf.get(), "upload"), "false");

  // Another user's settings behind a link are not shown: the defaults are.
  unlink(SettingFile(kUser1).c_str());
  MakeDirs(SettingDir(kUser2));
  ChownToUser(SettingDir(kUser2), kUser2);
  // The folder and the upload switch both differ from the defaults, so reading through the link
  // would show in either of the two expectations at the end.
  WriteFile(SettingFile(kUser2), Conf("/homes/tarnwell_c2/Secret", ", \"upload\": false"));
  ChownToUser(SettingFile(kUser2), kUser2);
  ASSERT_EQ(symlink(SettingFile(kUser2).c_str(), SettingFile(kUser1).c_str()), 0);
  conf = GetConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(Member(conf.get(), "local_root"), "/Home/GoogleDrive");
  EXPECT_EQ(Member(conf.get(), "upload"), "true");
}

// ---- Requests from pages of other sites -------------------------------------------------------------

namespace {

// Everything an act may change for the two users: the app's lists, share registrations and
// sign-in states, every file under their homes (names, kinds and contents) and their daemons.
std::string StateOfEverything() {
  // The result is a text meant for comparing before and after, not for parsing. Times are left
  // out, so a file rewritten with the same contents does not count as a change.
  std::string str_state;
  for (const char* pszName : {"userlist.json", "loginlist.json", "reg_share.json", "login_state.json"}) {
    str_state += std::string(pszName) + ": " + ReadFile(EtcFile(pszName)) + "\n";
  }
  str_state += "shares:";
  for (const std::string& s : testenv::RegisteredShares(kAppTag)) str_state += " " + s;
  str_state += "\n";
  // nftw takes a plain function pointer and no argument for the caller's data, so its callback
  // cannot capture str_state. The static pointer carries it across and is set anew on each call,
  // as the string is a local variable. The function must therefore not run in two threads at once.
  static std::string* pstr_out = nullptr;
  pstr_out = &str_state;
  for (const char* pszUser : {kUser1, kUser2}) {
    // FTW_PHYS makes the walk report links without following them, so a link out of the home adds
    // its own name and mode and nothing from behind it. Contents are read for regular files only;
    // the daemon's socket, for example, appears by name and mode.
    nftw(testenv::HomeOf(pszUser).c_str(),
         [](const char* pszPath, const struct stat* pSt, int, struct FTW*) {
           *pstr_out += std::string(pszPath) + " " + std::to_string(pSt->st_mode) + " " +
                        (S_ISREG(pSt->st_mode) ? ReadFile(pszPath) : std::string()) + "\n";
           return 0;
         },
         16, FTW_PHYS);
    // The pid is part of the text, so a daemon that was stopped and started again shows as a
    // change even though one runs before and after.
    str_state += std::string("daemon of ") + pszUser + ": " + std::to_string(DaemonPid(pszUser)) + "\n";
  }
  return str_state;
}

}  // namespace

class CgiCrossSiteTest : public CgiTest {
 public:
  // A second live session of kUser1 (another browser, another sign-in).
  const std::string kOtherSession = "s-tarnwell_c1-other";

  // The request as a page of another site can make the browser send it: the session cookie, no
  // "sid" parameter.
  CgiResult ByCookie(const std::string& str_query, const std::string& str_post = "") {
    // The cookie is what a browser adds by itself to a request for the server, whoever wrote the
    // page that caused it. It therefore says who the user is but not that the app's own page sent
    // the request.
    Request req;
    req.strQuery = str_query;
    req.strPost = str_post;
    req.strCookie = "sid=" + Sid(kUser1);
    return RunCgi(req);
  }
  // The same from the app's own page, which also names the session by the "sid" parameter.
  CgiResult BySid(const std::string& str_query, const std::string& str_post = "") {
    return WithSid(str_query, str_post, Sid(kUser1));
  }
  // The session cookie with a "sid" parameter of the page's choosing.
  CgiResult WithSid(const std::string& str_query, const std::string& str_post,
                    const std::string& str_sid) {
    Request req;
    // The cookie stays that of the first user's live session whatever sid is given, so the two can
    // be made to disagree.
    req.strQuery = str_query + "&sid=" + str_sid;
    req.strPost = str_post;
    req.strCookie = "sid=" + Sid(kUser1);
    return RunCgi(req);
  }
};

TEST_F(CgiCrossSiteTest, ChangingActsNeedTheSidParameter) {
  auto signedIn = [](CgiTest* t) { SignIn(t->Fake(), kUser1); };
  auto enabledRunning = [](CgiTest* t) {
    SignIn(t->Fake(), kUser1);
    SetUserListed(kUser1, true);
    StartDaemon(kUser1);
  };
  // Prepares the state after a completed save without sending one: the folder exists, the settings
  // name it, the user is listed and the daemon runs. A save that follows is then a later one.
  auto savedOnce = [](CgiTest* t) {
    SignIn(t->Fake(), kUser1);
    MakeDirs(testenv::HomeOf(kUser1) + "/GoogleDrive");
    ChownToUser(testenv::HomeOf(kUser1) + "/GoogleDrive", kUser1);
    WriteFile(SettingFile(kUser1), Conf("/homes/tarnwell_c1/GoogleDrive"));
    ChownToUser(SettingFile(kUser1), kUser1);
    SetUserListed(kUser1, true);
    StartDaemon(kUser1);
  };
  const std::string u = kUser1;
  const std::string str_conf = "conf=" + UrlEncode(Conf("/Home/GoogleDrive"));
  // Differs from the prepared settings by an excluded path, so whether it was saved can be read
  // from the settings file.
  const std::string str_later_conf =
      "conf=" + UrlEncode(Conf("/Home/GoogleDrive", ", \"filter_path\": [\"/skip\"]"));
  struct CrossCase {
    const char* pszName;
    std::function<void(CgiTest*)> fnSetup;
    std::string strQuery;
    std::string strPost;
    // Runs after the same request with the right sid. It proves that the request would have had an
    // effect, without which the unchanged state after the refusals would say little.
    std::function<void(json_object*)> fnDone;  // what the act does when the sid names the session
    bool bFindsTheDaemon = false;  // the act must find the running daemon through start-stop-daemon
    bool bAlwaysChanges = false;   // the act changes something for any user, whatever the state
  };
  const CrossCase cases[] = {
      {"enable", signedIn, "act=enable", "",
       [u](json_object*) {
         EXPECT_TRUE(InUserList(u));
         EXPECT_TRUE(WaitFor([&] { return DaemonPid(u) != 0; }));
       }, false, true},
      {"disable", enabledRunning, "act=disable", "",
       [u](json_object*) {
         EXPECT_FALSE(InUserList(u));
         EXPECT_EQ(DaemonPid(u), 0);
       }, true, true},
      {"logout", enabledRunning, "act=logout", "",
       [u](json_object*) {
         EXPECT_FALSE(Exists(SettingDir(u)));
         EXPECT_EQ(DaemonPid(u), 0);
       }, true, true},
      {"first set_conf", signedIn, "act=set_conf", str_conf,
       [u](json_object*) {
         EXPECT_TRUE(Exists(SettingFile(u)));
         EXPECT_TRUE(InUserList(u));
         EXPECT_TRUE(WaitFor([&] { return DaemonPid(u) != 0; }));
       }, false, true},
      {"first set_conf by GET", signedIn, "act=set_conf&" + str_conf, "",
       [u](json_object*) { EXPECT_TRUE(Exists(SettingFile(u))); }, false, true},
      {"later set_conf", savedOnce, "act=set_conf", str_later_conf,
       [u](json_object*) {
         EXPECT_NE(ReadFile(SettingFile(u)).find("/skip"), std::string::npos);
       }, false, true},
      {"check_login handing out a sign-in state", nullptr, "act=check_login", "",
       [](json_object* pAnswer) {
         // A check_login for a user who is not signed in records a state, so it counts as a
         // changing act and needs the parameter. For a signed-in user it changes nothing, and the
         // next test expects the cookie to be enough.
         EXPECT_EQ(Member(pAnswer, "login"), "false");
         EXPECT_NE(Member(pAnswer, "url").find("&state=id%3D"), std::string::npos);
         EXPECT_TRUE(Exists(EtcFile("login_state.json")));
       }},
      {"check_enable starting a stopped daemon",
       [](CgiTest* t) {
         // The user is listed but no daemon is started here. That makes check_enable a changing
         // act in this row, since it would have to start one.
         SignIn(t->Fake(), kUser1);
         SetUserListed(kUser1, true);
       },
       "act=check_enable", "",
       [u](json_object* pAnswer) {
         EXPECT_EQ(Member(pAnswer, "enable"), "true");
         EXPECT_NE(DaemonPid(u), 0);
       }, true},
      {"check_set disabling a user whose settings do not load",
       [](CgiTest* t) {
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingFile(kUser1), "{ broken");
         ChownToUser(SettingFile(kUser1), kUser1);
         SetUserListed(kUser1, true);
         StartDaemon(kUser1);
       },
       "act=check_set", "",
       [u](json_object* pAnswer) {
         EXPECT_EQ(Member(pAnswer, "settle"), "false");
         EXPECT_FALSE(InUserList(u));
         EXPECT_EQ(DaemonPid(u), 0);
       }, true},
  };
  testenv::DaemonRecognitionSteps recognition;
  for (const CrossCase& c : cases) {
    if (c.bFindsTheDaemon && !recognition.Runs(c.pszName)) continue;
    SCOPED_TRACE(c.pszName);
    SetUp();
    // SetUp has just written the log with the two standard sessions, so the additional one is put
    // in after it.
    WriteSessions({kOtherSession + " " + kUser1 + " 0 0"});
    if (c.fnSetup) c.fnSetup(this);
    // Taken after the row's set-up, and compared twice below: once after the request with the
    // cookie alone and once after those with a wrong sid.
    std::string str_before = StateOfEverything();
    CgiResult result = ByCookie(c.strQuery, c.strPost);
    EXPECT_EQ(result.strBody, "{ \"success\": false, \"error_code\": 5000 }\n") << result.strLog;
    EXPECT_EQ(result.iExit, 0);
    // Give a started or stopped daemon time to show before comparing.
    WaitFor([&] { return StateOfEverything() != str_before; }, std::chrono::milliseconds(300));
    EXPECT_EQ(StateOfEverything(), str_before);

    // With the cookie, a "sid" parameter that is not the cookie's session: another live session
    // of the same user (one the other site's owner could know of), any other text, and, for the
    // acts that always change something, another user's live session.
    std::vector<std::string> vWrongSids = {kOtherSession, "x1y2z3"};
    if (c.bAlwaysChanges) vWrongSids.push_back(Sid(kUser2));
    for (const std::string& str_sid : vWrongSids) {
      // All of these sids are tried on one unchanged set-up, which works because none of them may
      // have an effect. The answer is the same for a live session of the same user as for a text
      // that names no session at all.
      result = WithSid(c.strQuery, c.strPost, str_sid);
      EXPECT_EQ(result.strBody, "{ \"success\": false, \"error_code\": 5000 }\n")
          << "sid " << str_sid << "\n" << result.strLog;
      EXPECT_EQ(result.iExit, 0) << "sid " << str_sid;
    }
    // This wait ends early when something changes and otherwise costs its full 300 ms. It gives a
    // daemon started or stopped in the background a chance to be noticed.
    WaitFor([&] { return StateOfEverything() != str_before; }, std::chrono::milliseconds(300));
    EXPECT_EQ(StateOfEverything(), str_before);

    // The control: the same query and body on the same set-up, with the sid that matches the
    // cookie. The state has not moved since the snapshot, so the act finds what its set-up
    // prepared.
    result = BySid(c.strQuery, c.strPost);
    EXPECT_EQ(result.iExit, 0) << result.strBody << result.strLog;
    JsonPtr answer = ParseOne(result.strBody);
    EXPECT_EQ(Member(answer.get(), "success"), "true") << result.strBody << result.strLog;
    c.fnDone(answer.get());
    TearDown();
  }
}

TEST_F(CgiCrossSiteTest, ReadingActsAnswerToTheCookie) {
  struct ReadCase {
    const char* pszName;
    std::function<void(CgiTest*)> fnSetup;
    std::string strQuery;
    std::string strAnswer;
    bool bFindsTheDaemon = false;  // the act must find the running daemon through start-stop-daemon
  };
  // The rows are set up so that nothing needs changing: the daemon runs already, the user is
  // signed in or not listed, and the settings load. The same acts appear in the previous test in
  // states where they would change something, and there the cookie is refused.
  const ReadCase cases[] = {
      {"status", [](CgiTest* t) { SignIn(t->Fake(), kUser1); StartDaemon(kUser1); }, "act=status",
       R"({"status": [{"type": "Idle"}], "has_error": false, "word": "get_status", "success": true})", true},
      {"check_login of a signed-in user", [](CgiTest* t) { SignIn(t->Fake(), kUser1); },
       "act=check_login", R"({"success": true, "login": true})"},
      {"check_enable of a user not enabled", nullptr, "act=check_enable",
       R"({"success": true, "enable": false})"},
      {"check_enable of a running daemon",
       [](CgiTest* t) {
         SignIn(t->Fake(), kUser1);
         SetUserListed(kUser1, true);
         StartDaemon(kUser1);
       },
       "act=check_enable", R"({"success": true, "enable": true})", true},
      {"check_set with loadable settings",
       [](CgiTest* t) {
         SignIn(t->Fake(), kUser1);
         WriteFile(SettingFile(kUser1), Conf("/homes/tarnwell_c1/GoogleDrive"));
         ChownToUser(SettingFile(kUser1), kUser1);
       },
       "act=check_set", R"({"success": true, "settle": true})"},
  };
  testenv::DaemonRecognitionSteps recognition;
  for (const ReadCase& c : cases) {
    if (c.bFindsTheDaemon && !recognition.Runs(c.pszName)) continue;
    SCOPED_TRACE(c.pszName);
    SetUp();
    if (c.fnSetup) c.fnSetup(this);
    CgiResult result = ByCookie(c.strQuery);
    EXPECT_EQ(result.iExit, 0) << result.strLog;
    JsonPtr answer = ParseOne(result.strBody);
    JsonPtr expected = Parse(c.strAnswer);
    EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody << result.strLog;
    TearDown();
  }
  // The sid parameter wins over the cookie: a parameter that names no live session is no session,
  // whatever the cookie says.
  Request req;
  // The parameter is present but empty. It must be treated as a session id that is not valid and
  // not as absent, or the valid cookie would take over and the request would succeed.
  req.strQuery = "act=check_enable&sid=";
  req.strCookie = "sid=" + Sid(kUser1);
  EXPECT_EQ(RunCgi(req).strBody, "{ \"success\": false, \"error_code\": 5000 }\n");
}

// ---- Saves refused before anything is made -------------------------------------------------------------

// A user who is not signed in gets 5028 for a save, and nothing is created, registered, saved,
// enabled or started: neither on a first save (no settings folder, as after a sign-out) nor with a
// settings folder whose credentials are gone.
TEST_F(CgiSettingsTest, SetConfOfAUserNotSignedInChangesNothing) {
  struct Case {
    const char* pszName;
    std::function<void()> fnSetup;
  } cases[] = {
      {"signed out", [] { testenv::RemoveTree(SettingDir(kUser1)); }},
      {"credentials gone", [] { unlink((SettingDir(kUser1) + "/auth.json").c_str()); }},
      {"credentials gone after a save",
       [] {
         // This user looks fully enabled, with saved settings and an entry in the user list, so
         // just the absent credentials stand in the way. The old settings and the entry must
         // survive the refused save.
         unlink((SettingDir(kUser1) + "/auth.json").c_str());
         WriteFile(SettingFile(kUser1), Conf("/homes/tarnwell_c1/GoogleDrive"));
         ChownToUser(SettingFile(kUser1), kUser1);
         SetUserListed(kUser1, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    c.fnSetup();
    // What the sign-in check itself leaves (its lock file) is not the save's doing.
    bool bLogin = true;
    // Called here so that the files it leaves are already in the snapshot. The variable starts as
    // true, so the assertion also proves that the call did set it.
    Check_Login(kUser1, &bLogin);
    ASSERT_FALSE(bLogin);
    std::string str_before = StateOfEverything();
    // The new folder and the excluded path differ from what the third row has saved, so a save
    // that got through would show in the settings file as well as on disk.
    CgiResult result = SetConf(Conf("/Home/NewSyncFolder", ", \"filter_path\": [\"/skip\"]"));
    JsonPtr answer = ParseOne(result.strBody);
    JsonPtr expected = Parse(
        R"({"success": false, "error_code": 5028, "error_msg": "Authentication file is not found. User is not login!"})");
    EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody << result.strLog;
    EXPECT_EQ(result.iExit, 254);
    WaitFor([&] { return StateOfEverything() != str_before; }, std::chrono::milliseconds(300));
    EXPECT_EQ(StateOfEverything(), str_before);
    EXPECT_FALSE(Exists(testenv::HomeOf(kUser1) + "/NewSyncFolder"));
    TearDown();
  }
}

// The settings folder holds the credentials and the daemon's own files: a sync folder that is it,
// lies in it or leads into it through a link is refused with 5303 before anything is made. The
// whole Home, which holds it, is a sync folder like any other.
TEST_F(CgiSettingsTest, SyncFolderInTheSettingsFolderIsRefused) {
  std::string str_home = testenv::HomeOf(kUser1);
  struct RootCase {
    const char* pszName;
    std::function<void()> fnSetup;
    // The rows reach the same folder by its name under Home, by its path under homes and through a
    // link, so a check on the posted text alone would not catch them all.
    std::string strRoot;
    bool bAccepted;
  };
  const RootCase cases[] = {
      {"the settings folder", nullptr, "/Home/.tarnwell-googledrive", false},
      {"a folder in it", nullptr, "/Home/.tarnwell-googledrive/x", false},
      {"its absolute path", nullptr, "/homes/tarnwell_c1/.tarnwell-googledrive/x/y", false},
      {"a link in the Home to it",
       [&] {
         ASSERT_EQ(symlink((str_home + "/.tarnwell-googledrive").c_str(), (str_home + "/conf").c_str()), 0);
         ChownToUser(str_home + "/conf", kUser1);
       },
       "/Home/conf/x", false},
      {"the whole Home", nullptr, "/Home", true},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SetUp();
    if (c.fnSetup) c.fnSetup();
    // What the sign-in check itself leaves (the sign-in list, its lock file) is not the save's.
    bool bLogin = false;
    // The variable starts as false, the opposite of what is asserted. The call also puts the
    // sign-in list in its final state before the snapshot.
    Check_Login(kUser1, &bLogin);
    ASSERT_TRUE(bLogin);
    std::string str_before = StateOfEverything();
    CgiResult result = SetConf(Conf(c.strRoot));
    JsonPtr answer = ParseOne(result.strBody);
    if (c.bAccepted) {
      EXPECT_EQ(result.strBody, "{ \"success\": true }\n") << result.strLog;
      EXPECT_TRUE(InUserList(kUser1));
      EXPECT_TRUE(WaitFor([] { return DaemonPid(kUser1) != 0; }));
    } else {
      JsonPtr expected = Parse(
          R"({"success": false, "error_code": 5303, "error_msg": "The sync folder cannot be in the app's settings folder."})");
      EXPECT_TRUE(SameJson(answer.get(), expected.get())) << result.strBody << result.strLog;
      // The low byte of -303: 303 % 256 is 47, so the exit status is 209. The subtraction is
      // needed because an exit status has room for just eight bits.
      EXPECT_EQ(result.iExit, 256 - 303 % 256);
      EXPECT_EQ(StateOfEverything(), str_before);
      EXPECT_FALSE(Exists(SettingDir(kUser1) + "/x"));
    }
    TearDown();
  }
}

// ---- End to end behind a real web server ----------------------------------------------------------------

TEST_F(CgiSettingsTest, WholeRoadBehindLighttpd) {
  testenv::Lighttpd server;
  const std::vector<std::string> vCookie = {"Cookie: sid=" + Sid(kUser1)};
  // A form POST with this content type is something an ordinary page can make a browser send, so
  // it fits the first request below, which has no sid.
  const std::vector<std::string> vPost = {"Cookie: sid=" + Sid(kUser1),
                                          "Content-Type: application/x-www-form-urlencoded"};
  // Settings sent as a form POST with the session cookie alone, as a page of another site could
  // make the browser send them: refused.
  const std::string str_form = "conf=" + UrlEncode(Conf("/Home/GoogleDrive"));
  testenv::SimpleResponse response =
      testenv::SimpleRequest("POST", server.Url("act=set_conf"), str_form, vPost);
  // The same form is sent again below with the sid added and is then accepted, so the refusal is
  // due to the absent parameter and not to the way the server passes the body on.
  EXPECT_EQ(response.strBody, "{ \"success\": false, \"error_code\": 5000 }\n") << server.ErrorLog();
  EXPECT_FALSE(Exists(testenv::HomeOf(kUser1) + "/GoogleDrive"));
  // The app's page also names the session by the "sid" parameter.
  response = testenv::SimpleRequest("POST", server.Url("act=set_conf"),
                                    str_form + "&sid=" + Sid(kUser1), vPost);
  EXPECT_EQ(response.iStatus, 200) << server.ErrorLog();
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(response.strBody, "{ \"success\": true }\n") << server.ErrorLog();
  EXPECT_TRUE(Exists(testenv::HomeOf(kUser1) + "/GoogleDrive"));

  response = testenv::SimpleRequest("GET", server.Url("act=get_conf"), "", vCookie);
  JsonPtr answer = ParseOne(response.strBody);
  json_object* pConf = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(answer.get(), "conf", &pConf)) << response.strBody;
  EXPECT_EQ(Member(pConf, "local_root"), "/Home/GoogleDrive");

  testenv::DaemonRecognitionSteps recognition;
  // Just the status request depends on recognising the running daemon. The sign-in part that
  // follows runs either way.
  if (recognition.Runs("status of the started daemon")) {
    // No cookie is sent: the parameter is sufficient by itself to name the session.
    response = testenv::SimpleRequest("GET", server.Url("act=status&sid=" + Sid(kUser1)));
    answer = ParseOne(response.strBody);
    EXPECT_EQ(Member(answer.get(), "success"), "true") << response.strBody;
    EXPECT_EQ(Member(answer.get(), "word"), "get_status");
  }

  // Sign in again through the consent road: the state out, the relay's "id" back without a session.
  testenv::RemoveTree(SettingDir(kUser1) + "/auth.json");
  response = testenv::SimpleRequest("GET", server.Url("act=check_login&sid=" + Sid(kUser1)));
  answer = ParseOne(response.strBody);
  std::string str_url = Member(answer.get(), "url");
  size_t iPos = str_url.find("&state=id%3D");
  ASSERT_NE(iPos, std::string::npos) << response.strBody;
  // Neither a cookie nor a sid goes with this request, so the state taken from the address above
  // must lead to the right user by itself, through the web server as well.
  response = testenv::SimpleRequest(
      "GET", server.Url("act=login&code=" + Fake().IssueCode() + "&id=" + str_url.substr(iPos + 12)));
  EXPECT_EQ(response.Header("Content-Type"), "text/html");
  EXPECT_EQ(response.strBody,
            "<html><head><script language='javascript' type='text/javascript'> "
            "window.open('','_parent',''); window.close();</script></head></html>");
  EXPECT_TRUE(Exists(SettingDir(kUser1) + "/auth.json"));

  response = testenv::SimpleRequest("GET", server.Url("act=check_enable&sid=nosuch"));
  EXPECT_EQ(response.strBody, "{ \"success\": false, \"error_code\": 5000 }\n");
}

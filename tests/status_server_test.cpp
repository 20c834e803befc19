// Tests of the status server: the status array, the replies on "local_socket", and the guards of
// the socket (file mode, peer check, client time-out and cap, no SIGPIPE, path length).
#include <errno.h>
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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "support/sync_module_peer.h"
#include "support/test_env.h"

namespace {

using testenv::TempDir;
using testenv::WaitFor;

// Connects to the socket; -1 with errno when that fails.
int Connect(const std::string& str_path) {
  int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iFD < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, str_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(iFD, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    int iErr = errno;
    close(iFD);
    errno = iErr;
    return -1;
  }
  return iFD;
}

// Everything the server sends until it closes.
std::string ReadAll(int iFD) {
  std::string str_all;
  char szBuf[4096];
  ssize_t iRead;
  while ((iRead = read(iFD, szBuf, sizeof(szBuf))) > 0) str_all.append(szBuf, iRead);
  return str_all;
}

// Sends the bytes of str_request as they are (add the NUL yourself) and reads the whole reply.
std::string Ask(const std::string& str_path, const std::string& str_request) {
  int iFD = Connect(str_path);
  if (iFD < 0) return "<connect failed: " + std::string(strerror(errno)) + ">";
  // A refused client may be closed before its request is written: no SIGPIPE for the test.
  ssize_t iSent = send(iFD, str_request.data(), str_request.size(), MSG_NOSIGNAL);
  (void)iSent;
  std::string str_reply = ReadAll(iFD);
  close(iFD);
  return str_reply;
}

std::string WithNul(const std::string& str_text) { return str_text + std::string(1, '\0'); }

// The JSON text as the server writes it (json-c's layout) for a compact literal.
std::string Canon(const std::string& str_json) { return Json::ParseString(str_json).ToJsonString(); }

class StatusServerTest : public ::testing::Test {
 protected:
  // A module over in-memory back-ends; with bServer its status server runs.
  void Build(bool bServer) {
    SyncModule::Options options;
    options.bStartStatusServer = bServer;
    tm = testenv::MakeTestModule(conf.path(), Sync_Setting(), std::move(options));
    if (bServer) {
      ASSERT_TRUE(WaitFor([&] { return testenv::Exists(SocketPath()); }));
    }
  }
  SyncModule& M() { return *tm.upModule; }
  std::string SocketPath() { return SyncModulePeer::SocketPath(M()); }
  std::string Status() { return M().GetStatusJson().ToJsonString(); }

  TempDir conf;
  testenv::TestModule tm;
};

// Which status words show for which state of the flags.
TEST_F(StatusServerTest, StatusWordsFollowTheFlags) {
  Build(false);
  struct Case {
    const char* pszName;
    bool bNoFolder, bLocalIndexed, bRemoteIndexed, bLocalIndexing, bRemoteIndexing, bSyncing;
    const char* pszExpected;
  };
  const Case cases[] = {
      {"missing root wins over everything", true, true, true, true, true, true,
       R"([{"type":"NoFolder","info":""}])"},
      {"nothing indexed, nothing indexing", false, false, false, false, false, true,
       R"([{"type":"Init","info":""}])"},
      {"local indexer scanning", false, false, false, true, false, true,
       R"([{"type":"LocalIndex","info":""}])"},
      {"remote indexer at work", false, true, false, false, true, true,
       R"([{"type":"RemoteIndex","info":""}])"},
      {"both indexers", false, false, false, true, true, false,
       R"([{"type":"LocalIndex","info":""},{"type":"RemoteIndex","info":""}])"},
      {"indexed, loop busy", false, true, false, false, false, true,
       R"([{"type":"Check","info":""}])"},
      {"indexed, loop idle", false, true, true, false, false, false,
       R"([{"type":"Idle","info":""}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    SyncModulePeer::NoFolder(M()) = c.bNoFolder;
    SyncModulePeer::Indexed(M())[Local] = c.bLocalIndexed;
    SyncModulePeer::Indexed(M())[Remote] = c.bRemoteIndexed;
    SyncModulePeer::IsIndexing(M())[Local] = c.bLocalIndexing;
    SyncModulePeer::IsIndexing(M())[Remote] = c.bRemoteIndexing;
    SyncModulePeer::Syncing(M()) = c.bSyncing;
    EXPECT_EQ(Status(), Canon(c.pszExpected));
  }
}

// Running transfers are listed after the index words; the array never exceeds seven entries.
TEST_F(StatusServerTest, TransfersFillTheArrayUpToSevenEntries) {
  Build(false);
  TaskManager& pool = SyncModulePeer::Pool(M());
  std::atomic<bool> bRelease{false};
  for (int i = 0; i < 6; ++i) {
    std::string str_path = "/file" + std::to_string(i);
    Task::body_t body([&bRelease, str_path](Task* pTask) {
      pTask->SetMsg(str_path);
      pTask->GetFileMedia();
      while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    pool.AddTask(std::move(body), i % 2 == 0 ? Task::Upload : Task::Download, str_path);
  }
  ASSERT_TRUE(WaitFor([&] { return pool.GetJsonStatus().GetArraySize() == 6; }));

  SyncModulePeer::Indexed(M())[Local] = true;
  Json status = M().GetStatusJson();
  ASSERT_EQ(status.GetArraySize(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(status[i]["type"].ToString(), i % 2 == 0 ? "Upload" : "Download");
    EXPECT_TRUE(status[i].Has("progress"));
  }

  SyncModulePeer::IsIndexing(M())[Local] = true;
  SyncModulePeer::IsIndexing(M())[Remote] = true;
  status = M().GetStatusJson();
  ASSERT_EQ(status.GetArraySize(), 7);
  EXPECT_EQ(status[0]["type"].ToString(), "LocalIndex");
  EXPECT_EQ(status[1]["type"].ToString(), "RemoteIndex");
  for (int i = 2; i < 7; ++i) EXPECT_TRUE(status[i].Has("progress"));

  bRelease = true;
  pool.Wait();
}

// Each request word and its reply, NUL included; the request's own NUL is optional and bytes after
// it are ignored.
TEST_F(StatusServerTest, AnswersEachRequestWithJsonOrRefusal) {
  Build(true);
  const std::string kInit =
      WithNul(Canon(R"({"status":[{"type":"Init","info":""}],"has_error":false})"));
  const std::string kRefused = WithNul("Not such action.");
  struct Case {
    const char* pszName;
    std::string str_request;
    std::string str_reply;
  };
  const Case cases[] = {
      {"get_status", WithNul("get_status"), kInit},
      {"get_status without NUL", "get_status", kInit},
      {"bytes after the NUL", WithNul("get_status") + "junk", kInit},
      {"get_error, no failures", WithNul("get_error"), WithNul(Canon(R"({"error_status":[]})"))},
      {"trailing blank", WithNul("get_status "), kRefused},
      {"capitals", WithNul("GET_STATUS"), kRefused},
      {"other word", WithNul("hello"), kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(Ask(SocketPath(), c.str_request), c.str_reply);
  }

  // The missing sync root shows through the socket as well.
  SyncModulePeer::NoFolder(M()) = true;
  EXPECT_EQ(Ask(SocketPath(), WithNul("get_status")),
            WithNul(Canon(R"({"status":[{"type":"NoFolder","info":""}],"has_error":false})")));
}

// Failure records reach "has_error" and "get_error" once an item has failed three times.
TEST_F(StatusServerTest, ReportsItemsThatFailedThreeTimes) {
  Build(true);
  ErrorManager& errors = SyncModulePeer::Errors(M());
  for (int i = 0; i < 2; ++i) errors.Add("Upload", "/a.txt", "/a.txt", "Disk full", 12);
  EXPECT_EQ(Ask(SocketPath(), WithNul("get_error")), WithNul(Canon(R"({"error_status":[]})")));
  errors.Add("Upload", "/a.txt", "/a.txt", "Disk full", 12);

  Json status = Json::ParseString(Ask(SocketPath(), WithNul("get_status")).c_str());
  EXPECT_TRUE(status["has_error"].ToBoolean());
  Json list = Json::ParseString(Ask(SocketPath(), WithNul("get_error")).c_str());
  ASSERT_EQ(list["error_status"].GetArraySize(), 1);
  EXPECT_EQ(list["error_status"][0].ToJsonString(),
            Canon(R"({"type":"Upload","id":"/a.txt","info":"/a.txt","msg":"Disk full","size":12})"));
}

// A NAS name may hold any bytes, but both answers are JSON that a strict parser takes: bytes that
// are no UTF-8 show as U+FFFD, in the running transfers of "get_status" and the list of
// "get_error" alike.
TEST_F(StatusServerTest, AnswersAreValidJsonWhateverBytesANameHolds) {
  Build(true);
  const std::string kName = "/Gr\xFC\xDF" "e \xC3(.txt";
  const std::string kShown = "/Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e \xEF\xBF\xBD(.txt";
  ErrorManager& errors = SyncModulePeer::Errors(M());
  for (int i = 0; i < 3; ++i) errors.Add("Upload", kName, kName, "failed", 1);
  TaskManager& pool = SyncModulePeer::Pool(M());
  std::atomic<bool> bRelease{false};
  Task::body_t body([&bRelease, kName](Task* pTask) {
    pTask->SetMsg(kName);
    pTask->GetFileMedia();
    while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  pool.AddTask(std::move(body), Task::Upload, kName);
  ASSERT_TRUE(WaitFor([&] { return pool.GetJsonStatus().GetArraySize() == 1; }));
  SyncModulePeer::Indexed(M())[Local] = true;

  std::string str_status = Ask(SocketPath(), WithNul("get_status"));
  std::string str_error = Ask(SocketPath(), WithNul("get_error"));
  bRelease = true;
  pool.Wait();
  ASSERT_FALSE(str_status.empty());
  ASSERT_FALSE(str_error.empty());
  Json status = testenv::ParseStrictJson(str_status.substr(0, str_status.size() - 1));
  ASSERT_TRUE(status) << str_status;
  EXPECT_EQ(status["status"][0]["info"].ToString(), kShown);
  EXPECT_TRUE(status["has_error"].ToBoolean());
  Json list = testenv::ParseStrictJson(str_error.substr(0, str_error.size() - 1));
  ASSERT_TRUE(list) << str_error;
  EXPECT_EQ(list["error_status"][0]["info"].ToString(), kShown);
  EXPECT_EQ(list["error_status"][0]["id"].ToString(), kShown);
}

// A stale socket file is replaced; the new one is the owner's only.
TEST_F(StatusServerTest, SocketReplacesStaleFileAndIsOwnerOnly) {
  testenv::WriteFile(conf / "local_socket", "stale");
  Build(true);
  ASSERT_TRUE(WaitFor([&] {
    struct stat st;
    return stat(SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  struct stat st;
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Ask(SocketPath(), WithNul("hello")), WithNul("Not such action."));
}

// Another user who gets hold of the socket (here through a widened mode) is not answered.
TEST_F(StatusServerTest, RefusesPeersOfOtherUsers) {
  Build(true);
  struct passwd* pPwd = getpwnam(testenv::kTestUser2);
  ASSERT_NE(pPwd, nullptr);
  uid_t uid = pPwd->pw_uid;
  gid_t gid = pPwd->pw_gid;
  ASSERT_EQ(chmod(conf.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(aPipe[0]);
    // Plain system calls only: the parent has threads. The server may close before the request
    // is written.
    signal(SIGPIPE, SIG_IGN);
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int iFD = socket(AF_UNIX, SOCK_STREAM, 0);
    if (iFD < 0 || connect(iFD, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
      _exit(3);
    }
    ssize_t iIgnored = write(iFD, "get_status", 11);
    char szBuf[4096];
    ssize_t iRead;
    while ((iRead = read(iFD, szBuf, sizeof(szBuf))) > 0) iIgnored = write(aPipe[1], szBuf, iRead);
    (void)iIgnored;
    _exit(0);
  }
  close(aPipe[1]);
  std::string str_child = ReadAll(aPipe[0]);
  close(aPipe[0]);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  ASSERT_EQ(WEXITSTATUS(iStatus), 0);
  EXPECT_EQ(str_child, "");
  // The owner is still answered.
  EXPECT_EQ(Ask(SocketPath(), WithNul("hello")), WithNul("Not such action."));
}

// A client that closes without a request gets nothing; the server goes on.
TEST_F(StatusServerTest, ClientThatSendsNothingIsDropped) {
  Build(true);
  int iFD = Connect(SocketPath());
  ASSERT_GE(iFD, 0);
  shutdown(iFD, SHUT_WR);
  EXPECT_EQ(ReadAll(iFD), "");
  close(iFD);
  EXPECT_EQ(Ask(SocketPath(), WithNul("hello")), WithNul("Not such action."));
}

// Silent clients can neither pile up threads nor hold them (nor the teardown) for ever: beyond the
// cap a connection is closed at once, and each silent one is dropped after 5 s.
TEST_F(StatusServerTest, SilentClientsAreCappedAndTimedOut) {
  Build(true);
  std::vector<int> vIdle;
  for (int i = 0; i < 16; ++i) {
    int iFD = Connect(SocketPath());
    ASSERT_GE(iFD, 0);
    vIdle.push_back(iFD);
  }
  ASSERT_TRUE(WaitFor([&] { return SyncModulePeer::StatusClients(M()) == 16; }));
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(SocketPath(), WithNul("get_status")), "");

  // The silent ones end on their own, although they keep their connections open.
  EXPECT_TRUE(WaitFor([&] { return SyncModulePeer::StatusClients(M()) == 0; },
                      std::chrono::seconds(9)));
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(3));
  for (int iFD : vIdle) {
    EXPECT_EQ(ReadAll(iFD), "");
    close(iFD);
  }
  EXPECT_EQ(Ask(SocketPath(), WithNul("hello")), WithNul("Not such action."));
}

// A client gone before the reply must not raise SIGPIPE (which would end the daemon).
TEST_F(StatusServerTest, ReplyToVanishedClientRaisesNoSigpipe) {
  Build(false);
  int aPair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aPair), 0);
  std::string str_request = WithNul("get_status");
  ASSERT_EQ(write(aPair[0], str_request.data(), str_request.size()),
            static_cast<ssize_t>(str_request.size()));
  close(aPair[0]);
  testenv::StderrCapture capture;
  SyncModulePeer::Status_Client(M(), aPair[1]);  // closes aPair[1]
  EXPECT_NE(capture.Take().find("Status runtime_error"), std::string::npos);
}

// A socket path that does not fit sun_path is refused, not cut to another path.
TEST_F(StatusServerTest, TooLongSocketPathIsAnError) {
  std::string str_deep = conf.path();
  while (str_deep.size() < 120) {
    str_deep += "/deeper_folder";
    ASSERT_EQ(mkdir(str_deep.c_str(), 0700), 0);
  }
  SyncModule::Options options;
  auto deep = testenv::MakeTestModule(str_deep, Sync_Setting(), std::move(options));
  std::string str_path = SyncModulePeer::SocketPath(*deep.upModule);
  ASSERT_GE(str_path.size(), 108u);
  try {
    deep.upModule->Status_Repeater();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENAMETOOLONG);
  }
  EXPECT_FALSE(testenv::Exists(str_path.substr(0, 107)));
}

}  // namespace

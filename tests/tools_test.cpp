// Log line facility and the path/time/user helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tools.h"

using testenv::StderrCapture;
using testenv::TempDir;

namespace {

struct LogFileGuard {
  explicit LogFileGuard(FILE* pFile) { pLogFile = pFile; }
  ~LogFileGuard() {
    if (pLogFile) fclose(pLogFile);
    pLogFile = nullptr;
  }
};

}  // namespace

TEST(LogLine, PrefixIsByteExactOnStderrAndLogFile) {
  TempDir dir;
  LogFileGuard guard(fopen((dir / "log.txt").c_str(), "w+"));
  StderrCapture cap;
  Log_Line("src/tools/helpers.cpp", 34, "hello %d\n", 7);
  Log_Line("noslash.cpp", 12345, "x");
  std::string str_err = cap.Take();
  fflush(pLogFile);
  std::string str_file = testenv::ReadFile(dir / "log.txt");
  unsigned long ulTid = static_cast<unsigned long>(syscall(SYS_gettid));
  std::string str_tid = std::to_string(ulTid);
  std::regex re("\\[/helpers\\.cpp:  34\\]-\\[\\d\\d:\\d\\d:\\d\\d\\]:\\[" + str_tid +
                "\\]->\thello 7\n\\[noslash\\.cpp:12345\\]-\\[\\d\\d:\\d\\d:\\d\\d\\]:\\[" + str_tid +
                "\\]->\tx");
  EXPECT_TRUE(std::regex_match(str_err, re)) << str_err;
  EXPECT_TRUE(std::regex_match(str_file, re)) << str_file;
}

namespace {

// Messages of a datagram socket keep the boundaries of the writes that made them.
std::vector<std::string> ReadMessages(int iFD) {
  std::vector<std::string> vMessages;
  char szBuf[65536];
  ssize_t iRead;
  while ((iRead = recv(iFD, szBuf, sizeof(szBuf), MSG_DONTWAIT)) > 0) {
    vMessages.emplace_back(szBuf, static_cast<size_t>(iRead));
  }
  return vMessages;
}

}  // namespace

// A line goes to each destination in one write: the lines of two threads never interleave, and a
// line costs one system call per destination.
TEST(LogLine, EachLineIsOneWritePerDestination) {
  int fdsErr[2], fdsFile[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fdsErr), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fdsFile), 0);
  std::string str_long(3000, 'y');
  {
    LogFileGuard guard(fdopen(fdsFile[0], "w"));
    fflush(stderr);
    int iSaved = dup(2);
    dup2(fdsErr[0], 2);
    Log_Line("src/x.cpp", 7, "short %d\n", 1);
    Log_Line("src/x.cpp", 8, "%s\n", str_long.c_str());
    Log_Line("src/x.cpp", 9, "no line end");
    dup2(iSaved, 2);
    close(iSaved);
  }
  close(fdsErr[0]);
  for (int iFD : {fdsErr[1], fdsFile[1]}) {
    std::vector<std::string> vMessages = ReadMessages(iFD);
    ASSERT_EQ(vMessages.size(), 3u) << (iFD == fdsErr[1] ? "stderr" : "log file");
    EXPECT_EQ(vMessages[0].substr(0, 12), "[/x.cpp:   7");
    EXPECT_EQ(vMessages[0].substr(vMessages[0].size() - 9), "\tshort 1\n");
    EXPECT_EQ(vMessages[1].substr(vMessages[1].size() - 3002), "\t" + str_long + "\n");
    EXPECT_EQ(vMessages[2].substr(vMessages[2].size() - 12), "\tno line end");
    close(iFD);
  }
}

// The thread id of a line is the id of the thread that wrote it: another thread's own, and in a
// child made by fork (whose thread the parent's line had already named) the child's.
TEST(LogLine, ThreadIdIsTheWritersInOtherThreadsAndForkedChildren) {
  StderrCapture cap;
  Log_Line("a.cpp", 1, "parent\n");
  unsigned long ulOther = 0;
  std::thread th([&] {
    ulOther = static_cast<unsigned long>(syscall(SYS_gettid));
    Log_Line("a.cpp", 2, "thread\n");
  });
  th.join();
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    Log_Line("a.cpp", 3, "child\n");
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  std::string str_err = cap.Take();
  unsigned long ulSelf = static_cast<unsigned long>(syscall(SYS_gettid));
  EXPECT_NE(str_err.find(":[" + std::to_string(ulSelf) + "]->\tparent\n"), std::string::npos)
      << str_err;
  EXPECT_NE(str_err.find(":[" + std::to_string(ulOther) + "]->\tthread\n"), std::string::npos)
      << str_err;
  EXPECT_NE(str_err.find(":[" + std::to_string(pid) + "]->\tchild\n"), std::string::npos)
      << str_err;
}

TEST(LogLine, WrapsOnlyAfterPassingTheLimit) {
  TempDir dir;
  LogFileGuard guard(fopen((dir / "log.txt").c_str(), "w+"));
  StderrCapture cap;
  // Build one line's length first, then position the file so that line ends exactly at the limit.
  Log_Line("a.cpp", 1, "x\n");
  long lLen = ftell(pLogFile);
  fseek(pLogFile, kLogWrapOffset - lLen, SEEK_SET);
  Log_Line("a.cpp", 1, "x\n");
  EXPECT_EQ(ftell(pLogFile), kLogWrapOffset);  // exactly at the limit: not rewound
  fseek(pLogFile, kLogWrapOffset - lLen + 1, SEEK_SET);
  Log_Line("a.cpp", 1, "x\n");
  EXPECT_EQ(ftell(pLogFile), 0);  // one byte past: the next line starts at offset 0
}

TEST(LogLine, ThrowLogsThenThrowsWithoutLogFile) {
  StderrCapture cap;
  try {
    THROW("Key not exist '" << "k" << "'.");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Key not exist 'k'.");
  }
  try {
    THROW_SYSTEM_MSG(ENOENT, "gone " << 5);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "gone 5: " + std::system_category().message(ENOENT));
  }
  std::string str_err = cap.Take();
  EXPECT_NE(str_err.find("]->\tThrow Key not exist 'k'.\n"), std::string::npos);
  EXPECT_NE(str_err.find("]->\tThrow gone 5\n"), std::string::npos);
}

TEST(Helpers, PathJoinTable) {
  struct Case { const char* a; const char* b; const char* want; } cases[] = {
      {"", "x", "x"},   {"a", "", "a"},     {"a", "b", "a/b"},  {"a/", "/b", "a/b"},
      {"a", "/b/", "a/b"}, {"a//", "b", "a//b"}, {"/", "", "/"}, {"/", "/", "/"},
      {"a/", "/", "a"}, {"/", "x", "/x"},   {"/a", "b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path_Join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Helpers, BasenameDirnameTable) {
  struct Case { const char* path; const char* base; const char* dir; } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b"}, {"/a", "a", "/"}, {"/", "/", "/"},
      {"a", "a", "."},                 {"/a/b/", "b", "/a"}, {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Basename(c.path), c.base) << c.path;
    EXPECT_EQ(Dirname(c.path), c.dir) << c.path;
  }
}

TEST(Helpers, TimeTextRoundTripsInEveryZone) {
  struct Case { long long t; const char* text; } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1456833600, "2016-03-01T12:00:00Z"},
      {1338508800, "2012-06-01T00:00:00Z"},
  };
  // Moscow changed its standard offset in 2011 and 2014: a mktime-minus-timezone conversion is
  // off by an hour there for some dates.
  for (const char* pszZone : {"UTC", "Europe/Moscow", "America/New_York", "Asia/Kolkata"}) {
    setenv("TZ", pszZone, 1);
    tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(TimeToString(c.t), c.text) << pszZone;
      EXPECT_EQ(StringtoTime(c.text), c.t) << pszZone << " " << c.text;
    }
    EXPECT_EQ(StringtoTime("2016-03-01T12:00:00.123Z"), 1456833600) << pszZone;
    EXPECT_EQ(StringtoTime("2016-03-01T12:00:00.000Z"), StringtoTime("2016-03-01T12:00:00Z"));
  }
  unsetenv("TZ");
  tzset();
}

// Times that are stored and compared are read strictly: a text that is no valid time must never
// pass for one (StringtoTime makes the year 1900 of it).
TEST(Helpers, StrictTimeTextAcceptsOnlyValidUtcTimes) {
  struct Case { const char* text; bool ok; long long t; } cases[] = {
      {"2016-03-01T12:00:00Z", true, 1456833600},
      {"2016-03-01T12:00:00.123Z", true, 1456833600},
      {"2016-03-01T12:00:00.999999Z", true, 1456833600},
      {"1970-01-01T00:00:00Z", true, 0},
      {"1800-01-01T00:00:00Z", true, -5364662400},
      {"9999-12-31T23:59:59Z", true, 253402300799},
      {"2016-02-29T00:00:00Z", true, 1456704000},
      {"2016-12-31T23:59:60Z", true, 1483228800},
      {"", false, 0},
      {"yesterday", false, 0},
      {"2016-03-01", false, 0},
      {"2016-03-01T12:00:00", false, 0},
      {"2016-03-01T12:00:00.Z", false, 0},
      {"2016-03-01T12:00:00Zjunk", false, 0},
      {"2016-03-01T12:00:00+01:00", false, 0},
      {" 2016-03-01T12:00:00Z", false, 0},
      {"2016-13-01T12:00:00Z", false, 0},
      {"2016-00-01T12:00:00Z", false, 0},
      {"2015-02-29T12:00:00Z", false, 0},
      {"2016-04-31T12:00:00Z", false, 0},
      {"2016-03-01T24:00:00Z", false, 0},
      {"2016-03-01T12:60:00Z", false, 0},
      {"2016-03-01T12:00:61Z", false, 0},
      {"2016-03-01t12:00:00z", false, 0},
      {"+016-03-01T12:00:00Z", false, 0},
  };
  for (const char* pszZone : {"UTC", "Europe/Moscow"}) {
    setenv("TZ", pszZone, 1);
    tzset();
    for (const auto& c : cases) {
      int64_t t = 42;
      EXPECT_EQ(ParseUtcTime(c.text, &t), c.ok) << pszZone << " '" << c.text << "'";
      EXPECT_EQ(t, c.ok ? c.t : 42) << pszZone << " '" << c.text << "'";
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(Helpers, FdReadableTimesOutReportsDataAndHighDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Move the read end above 1024, where select() would write past its fd_set.
  int iHigh = fcntl(fds[0], F_DUPFD, 1500);
  ASSERT_GE(iHigh, 1500) << "raise the descriptor limit";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(IS_FD_Readable(iHigh, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(IS_FD_Readable(iHigh, 1000));
  close(iHigh);
  close(fds[0]);
  close(fds[1]);
}

TEST(Helpers, FdReadableGivesFalseWhenInterrupted) {
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  struct sigaction old;
  sigaction(SIGUSR1, &sa, &old);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> bReturned{false};
  std::thread t([self, &bReturned] {
    // Again and again until the call returns: a signal that lands before its wait interrupts
    // nothing.
    while (!bReturned) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(IS_FD_Readable(fds[0], 5000));
  auto msTaken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - tStart);
  bReturned = true;
  t.join();
  EXPECT_LT(msTaken.count(), 4000);  // interrupted, not timed out
  sigaction(SIGUSR1, &old, nullptr);
  close(fds[0]);
  close(fds[1]);
}

TEST(Helpers, RealpathAndUsers) {
  TempDir dir;
  EXPECT_EQ(Realpath(dir.path() + "/./"), dir.path());
  StderrCapture cap;
  try {
    Realpath(dir / "missing");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_EQ(Get_Current_User(), "root");
}

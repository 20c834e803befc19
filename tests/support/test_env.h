// Shared test fixtures: temporary folders, capture of stderr, file helpers, waiting on conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json_object.h"

namespace testenv {

// A fresh folder under the build's test root (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& str_base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return str_path; }
  std::string operator/(const std::string& str_name) const { return str_path + "/" + str_name; }

 private:
  std::string str_path;
};

// Captures everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing (if still capturing) and returns what was written.
  std::string Take();
  // What was written so far; capturing goes on. Any thread may write meanwhile.
  std::string Peek() const;

 private:
  int iSavedFd = -1;
  std::string str_file;
  bool bActive = false;
};

// A tmpfs mounted on an existing folder for the life of the object, for tests of a full disk;
// unmounted (lazily) on destruction. str_options are tmpfs's ("size=4m,mode=0755,uid=..").
// Needs root: when the mount is refused, Mounted() is false and Error() says why.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& str_path, const std::string& str_options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool Mounted() const { return bMounted; }
  const std::string& Error() const { return str_error; }

 private:
  std::string str_path;
  std::string str_error;
  bool bMounted = false;
};

// Creates every missing folder of the path, each with mode 0755 (under the umask); folders that
// exist are left as they are, and a failure is not reported (the test's next step shows it).
void MakeDirs(const std::string& str_dir);
void WriteFile(const std::string& str_path, const std::string& str_content);
std::string ReadFile(const std::string& str_path);
bool Exists(const std::string& str_path);
void RemoveTree(const std::string& str_path);

// The text parsed as a strict JSON parser parses it (json-c with JSON_TOKENER_STRICT and
// JSON_TOKENER_VALIDATE_UTF8: well-formed UTF-8, one value and nothing after it); a null Json
// when it is no such text.
Json ParseStrictJson(const std::string& str_text);

// Starts the command (its first word looked up in PATH) with standard input, output and error on
// /dev/null; its pid (the caller reaps it), or -1.
pid_t SpawnSilently(const std::vector<std::string>& vCommand);

// Polls the condition every 10 ms until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()>& fnCond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// How a child process made by RunInChild ended.
struct ChildEnd {
  bool bTimedOut = false;  // killed once the time ran out
  int iExit = -1;          // its exit status when it exited
  int iSignal = 0;         // the signal that ended it; 0 when it exited
  // Exited with status 0: the body returned without a failure.
  bool Clean() const { return !bTimedOut && iSignal == 0 && iExit == 0; }
  std::string Describe() const;
};

// Reaps the child, waiting up to timeout; one still running then is killed (SIGKILL) and reaped.
// True when it ended by itself; its wait status in *piStatus either way.
bool ReapWithin(int iPid, std::chrono::milliseconds timeout, int* piStatus);

// Runs fnBody in a forked child, for a check whose fault would crash or hang the whole test
// program. The child prints the GoogleTest failures and exceptions of the body and exits 1 when
// there were any, 0 otherwise; it is killed once the timeout passes. Only the calling thread goes
// on in the child: the body must not wait for another thread of the test.
ChildEnd RunInChild(const std::function<void()>& fnBody, std::chrono::milliseconds timeout);

// An inotify instance of this process, as /proc/self/fdinfo shows it: for awaiting a watch
// being placed or an event being read instead of sleeping.
struct InotifyInstance {
  int iFd = -1;
  std::vector<unsigned long long> vInodes;  // the inodes it watches
  int iPending = 0;                         // bytes of events not read yet
};
std::vector<InotifyInstance> InotifyInstances();
// True while an inotify instance of this process watches the file now at str_path (its inode).
bool InotifyWatched(const std::string& str_path);

// True in a build with the test layout (-DTARNWELL_TEST_LAYOUT=ON, as build.sh makes it), where
// the installation locations (app root, volume, platform state, named locks, session log) and the
// test users' homes lie under the build's test root. Outside it they are the system's own, which
// tests must neither write nor rely on.
bool HasTestLayout();
// The one-line reason of a test skipped outside the test layout (tests/CMakeLists.txt reports a
// test whose output holds it as skipped).
extern const char kNeedsTestLayout[];
// For a program all of whose tests need the test layout, from a static initialiser:
//     const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();
// Outside the layout every test is skipped before any suite or fixture set-up runs.
bool SkipAllWithoutTestLayout();

// Voluntary context switches of every thread of this process, by thread id.
std::map<std::string, long> ThreadContextSwitches();

}  // namespace testenv

// Skips the current test outside the test layout; use first in a test or a fixture's SetUp.
#define SKIP_WITHOUT_TEST_LAYOUT() \
  do { \
    if (!testenv::HasTestLayout()) GTEST_SKIP() << testenv::kNeedsTestLayout; \
  } while (false)

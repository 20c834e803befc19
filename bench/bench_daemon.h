// The real daemon run as a test user for the benchmarks: the program placed where the user can
// reach it, the process started and stopped, its CPU, disk and memory figures read from /proc, and
// its database and status socket asked from outside. Header-only; bench/*.h are not programs.
// Everything here needs root (the daemon runs as the test user).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_object.h"
#include "support/daemon_process.h"
#include "support/test_env.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

inline void Check(bool bOk, const std::string& str_what) {
  if (!bOk) throw std::runtime_error(str_what);
}

// The three load averages of /proc/loadavg, "?" when unreadable.
inline std::string LoadAverage() {
  try {
    std::string str = testenv::ReadFile("/proc/loadavg");
    size_t i = 0;
    for (int n = 0; n < 3 && i != std::string::npos; ++n) i = str.find(' ', i + 1);
    return str.substr(0, i);
  } catch (const std::exception&) {
    return "?";
  }
}

inline std::string CpuModel() {
  try {
    std::string str = testenv::ReadFile("/proc/cpuinfo");
    size_t i = str.find("model name");
    if (i == std::string::npos) return "?";
    size_t c = str.find(':', i);
    size_t e = str.find('\n', i);
    return str.substr(c + 2, e - c - 2);
  } catch (const std::exception&) {
    return "?";
  }
}

// utime + stime of a process in clock ticks; -1 when unreadable.
inline long long CpuTicks(pid_t pid) {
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

inline double CpuSeconds(pid_t pid) {
  long long ll = CpuTicks(pid);
  return ll < 0 ? -1 : ll / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU a process used over a stretch of time, as a share of one core.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : pid(pid), llStart(CpuTicks(pid)), tStart(Clock::now()) {}
  double Percent() const {
    long long llNow = CpuTicks(pid);
    double dWall = Since(tStart);
    if (llStart < 0 || llNow < 0 || dWall <= 0) return -1;
    return 100.0 * (llNow - llStart) / static_cast<double>(sysconf(_SC_CLK_TCK)) / dWall;
  }
  double Seconds() const {
    long long llNow = CpuTicks(pid);
    return llStart < 0 || llNow < 0 ? -1
                                    : (llNow - llStart) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid;
  long long llStart;
  Clock::time_point tStart;
};

// One numeric field of a /proc file of the form "name: value" or "name value"; -1 when absent.
inline long long ProcField(const std::string& str_path, const std::string& str_name) {
  std::string str;
  try {
    str = testenv::ReadFile(str_path);
  } catch (const std::exception&) {
    return -1;
  }
  size_t i = 0;
  while (i < str.size()) {
    size_t e = str.find('\n', i);
    if (e == std::string::npos) e = str.size();
    if (str.compare(i, str_name.size(), str_name) == 0 && i + str_name.size() < e &&
        (str[i + str_name.size()] == ':' || str[i + str_name.size()] == ' ')) {
      return atoll(str.c_str() + i + str_name.size() + 1);
    }
    i = e + 1;
  }
  return -1;
}

// The I/O counters of /proc/<pid>/io: bytes through read and write calls (rchar, wchar) and bytes
// the process made the storage layer read and write (read_bytes, write_bytes; page-cache hits are
// not reads, a page written again while still dirty is not counted twice).
struct IoCounters {
  long long llRchar = -1, llWchar = -1, llReadBytes = -1, llWriteBytes = -1;
};

inline IoCounters ReadIo(pid_t pid) {
  std::string str_path = "/proc/" + std::to_string(pid) + "/io";
  IoCounters io;
  io.llRchar = ProcField(str_path, "rchar");
  io.llWchar = ProcField(str_path, "wchar");
  io.llReadBytes = ProcField(str_path, "read_bytes");
  io.llWriteBytes = ProcField(str_path, "write_bytes");
  return io;
}

// Peak resident memory of a process (VmHWM), in KiB; -1 when unreadable.
inline long long PeakKiB(pid_t pid) {
  return ProcField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
}

// Sends this process's standard error to /dev/null while alive (the settings log what they save).
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    iSaved = dup(2);
    int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (iNull >= 0) {
      dup2(iNull, 2);
      close(iNull);
    }
  }
  ~QuietStderr() {
    fflush(stderr);
    if (iSaved >= 0) {
      dup2(iSaved, 2);
      close(iSaved);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int iSaved = -1;
};

using testenv::MakeDirs;

// A copy of the program str_source in str_test_root/e2e-bin under str_name, where the test user
// can reach it whatever the permissions above the build tree; returns its path.
inline std::string PlaceProgram(const std::string& str_source, const std::string& str_test_root,
                                const std::string& str_name) {
  std::string str_dir = str_test_root + "/e2e-bin";
  MakeDirs(str_dir);
  chmod(str_test_root.c_str(), 0755);
  chmod(str_dir.c_str(), 0755);
  std::string str_target = str_dir + "/" + str_name;
  std::string str_temp = str_target + ".tmp";
  testenv::WriteFile(str_temp, testenv::ReadFile(str_source));
  chmod(str_temp.c_str(), 0755);
  Check(rename(str_temp.c_str(), str_target.c_str()) == 0, "cannot place the program");
  return str_target;
}

// Runs fn in a child process that became the user; true when it returned 0.
inline bool RunAsUser(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    umask(022);
    _exit(fn());
  }
  int iStatus = 0;
  return pid > 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) &&
         WEXITSTATUS(iStatus) == 0;
}

// One daemon run as the user; SIGTERM, then SIGKILL after 30 s, on destruction. fnBeforeStart
// runs with the child's pid before the child becomes the user and starts the program.
class Daemon {
 public:
  Daemon(const std::string& str_program, uid_t uid, gid_t gid, const std::string& str_out,
         const std::function<void(pid_t)>& fnBeforeStart = nullptr) {
    int iOut = open(str_out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    int fdsGo[2];
    Check(pipe2(fdsGo, O_CLOEXEC) == 0, "pipe");
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      char c;
      close(fdsGo[1]);
      if (read(fdsGo[0], &c, 1) != 1) _exit(119);
      if (iOut >= 0) {
        dup2(iOut, 1);
        dup2(iOut, 2);
      }
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
      if (chdir("/") != 0) _exit(121);
      execl(str_program.c_str(), str_program.c_str(), static_cast<char*>(nullptr));
      _exit(122);
    }
    close(fdsGo[0]);
    if (iOut >= 0) close(iOut);
    if (pid > 0 && fnBeforeStart) fnBeforeStart(pid);
    tStart = Clock::now();
    dStartEpoch = EpochNow();
    bool bGo = pid > 0 && write(fdsGo[1], "g", 1) == 1;
    close(fdsGo[1]);
    Check(bGo, "fork failed");
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // SIGTERM, then SIGKILL after 30 s; waits for the end. Idempotent.
  void Stop() {
    if (bStopped) return;
    bStopped = true;
    kill(pid, SIGTERM);
    int iStatus = 0;
    bool bEnded = testenv::WaitFor([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; },
                                   std::chrono::seconds(30));
    if (!bEnded) {
      kill(pid, SIGKILL);
      waitpid(pid, &iStatus, 0);
    }
  }
  pid_t Pid() const { return pid; }
  Clock::time_point Started() const { return tStart; }
  double StartedEpoch() const { return dStartEpoch; }
  bool Running() { return !bStopped && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid = -1;
  bool bStopped = false;
  Clock::time_point tStart;
  double dStartEpoch = 0;
};

// Rows of a daemon's MapTable, read as another process reads it; -1 while unreadable.
inline int MappedCount(const std::string& str_conf) {
  std::string str_db = str_conf + "/db.sqlite";
  if (!testenv::Exists(str_db)) return -1;
  sqlite3* pDB = nullptr;
  int iCount = -1;
  if (sqlite3_open_v2(str_db.c_str(), &pDB, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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

// The types of a daemon's status array joined with ",", or "" when it cannot be asked.
inline std::string StatusTypes(const std::string& str_conf) {
  std::string str_reply = testenv::AskDaemon(str_conf + "/local_socket", "get_status");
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

// The last 4000 bytes of a file, "" when unreadable.
inline std::string ReadTail(const std::string& str_path) {
  try {
    std::string str = testenv::ReadFile(str_path);
    return str.size() > 4000 ? str.substr(str.size() - 4000) : str;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace bench

// The daemon brantled run as a real process for the end-to-end tests: started as a test user from a
// copy under the test root, asked over its status socket, signalled, and killed and reaped when the
// test is done with it. Used by the daemon's tests and the daemon convergence test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testenv {

// The built program, copied under the test root: a test user must be able to reach it whatever
// the permissions of the folders above the build tree.
std::string Program_For_Test_Users();

// One brantled process run as a user. Killed (SIGKILL) and reaped on destruction when still there.
class DaemonProcess {
 public:
  // Standard output and error go to files in str_out_dir.
  DaemonProcess(uid_t uid, gid_t gid, const std::string& str_out_dir,
                const std::vector<std::string>& vArgs = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // True while the process has not ended.
  bool Running();
  // Waits for the end; false when it did not come within the deadline.
  bool WaitExit(std::chrono::milliseconds deadline);
  // The exit status (0-255), or -1 when it ended by a signal or has not ended.
  int ExitStatus() const;
  void Signal(int iSig);
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  int iStatus = 0;
  bool bReaped = false;
  std::string str_stdout;
  std::string str_stderr;
};

// The whole reply of the daemon's status socket to one request; "" when it cannot be asked.
std::string AskDaemon(const std::string& str_socket, const std::string& str_request);

}  // namespace testenv

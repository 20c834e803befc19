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

// The environment settings that make a daemon's file system keep the times set on files in
// 2-second steps, as FAT does, and with bRenameStampsNow also stamp the current time on whatever a
// rename moves: the test-only library support/coarse_times_preload.c, copied under the test root
// and preloaded (a sanitizer build's runtime is let come after it).
std::vector<std::string> CoarseTimesEnvironment(bool bRenameStampsNow);

// One brantled process run as a user. Killed (SIGKILL) and reaped on destruction when still there.
class DaemonProcess {
 public:
  // Standard output and error go to files in str_out_dir. vEnv: settings ("NAME=value") added to
  // the daemon's environment (see ProgramCommand).
  DaemonProcess(uid_t uid, gid_t gid, const std::string& str_out_dir,
                const std::vector<std::string>& vArgs = {},
                const std::vector<std::string>& vEnv = {});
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

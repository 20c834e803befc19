// The daemon brantled run as a real process for the end-to-end tests.
#include "support/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace testenv {

namespace {

// A copy of the built file str_built, placed as str_name in a folder under the test root that the
// test users can reach.
std::string CopyForTestUsers(const std::string& str_built, const std::string& str_name) {
  std::string str_dir = std::string(TARNWELL_TEST_ROOT) + "/e2e-bin";
  mkdir(TARNWELL_TEST_ROOT, 0755);
  mkdir(str_dir.c_str(), 0755);
  // The umask may have narrowed the mode given to mkdir, so it is set again here.
  chmod(str_dir.c_str(), 0755);
  std::string str_target = str_dir + "/" + str_name;
  // Written beside the target and then renamed over it, so the target is never half written and a
  // copy still being run is replaced rather than overwritten.
  std::string str_temp = str_target + ".tmp";
  WriteFile(str_temp, ReadFile(str_built));
  chmod(str_temp.c_str(), 0755);
  rename(str_temp.c_str(), str_target.c_str());
  return str_target;
}

}  // namespace

std::string Program_For_Test_Users() {
  // The static makes the copy once per test program, on the first call.
  static const std::string str_program =
      CopyForTestUsers(std::string(TARNWELL_BINARY_DIR) + "/brantled", "brantled");
  return str_program;
}

std::vector<std::string> CoarseTimesEnvironment(bool bRenameStampsNow) {
  static const std::string str_library =
      CopyForTestUsers(TARNWELL_COARSE_TIMES_LIB, "coarse_times_preload.so");
  // Options already set are kept in front, joined by a colon. The link order check is turned off
  // because AddressSanitizer otherwise refuses to start when a preloaded library comes before its
  // runtime.
  const char* pszAsan = getenv("ASAN_OPTIONS");
  std::string str_asan = pszAsan != nullptr && pszAsan[0] != '\0' ? std::string(pszAsan) + ":" : "";
  return {"LD_PRELOAD=" + str_library,
          "ASAN_OPTIONS=" + str_asan + "verify_asan_link_order=0",
          std::string("COARSE_TIMES_RENAME_STAMPS_NOW=") + (bRenameStampsNow ? "1" : "0")};
}

DaemonProcess::DaemonProcess(uid_t uid, gid_t gid, const std::string& str_out_dir,
                             const std::vector<std::string>& vArgs,
                             const std::vector<std::string>& vEnv) {
  // Numbers the output files, so daemons started by one test program can share a folder.
  static int iSerial = 0;
  ++iSerial;
  str_stdout = str_out_dir + "/stdout." + std::to_string(iSerial);
  str_stderr = str_out_dir + "/stderr." + std::to_string(iSerial);
  std::vector<std::string> vAll = ProgramCommand(Program_For_Test_Users(), vArgs, vEnv);
  // Holds pointers into the strings of vAll, which must stay unchanged until exec. Both arrays are
  // built before the fork because the child may not allocate memory.
  std::vector<char*> vArgv;
  for (std::string& s : vAll) vArgv.push_back(&s[0]);
  vArgv.push_back(nullptr);
  std::vector<std::string> vEnvAll = ProgramEnvironment(vEnv);
  std::vector<char*> vEnvp;
  for (std::string& s : vEnvAll) vEnvp.push_back(&s[0]);
  vEnvp.push_back(nullptr);
  // The close-on-exec flag applies to these descriptors but not to the copies dup2 makes, so the
  // daemon keeps just 1 and 2.
  int iOut = open(str_stdout.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  int iErr = open(str_stderr.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    dup2(iOut, 1);
    dup2(iErr, 2);
    int iNull = open("/dev/null", O_RDONLY);
    if (iNull >= 0) dup2(iNull, 0);
    // Groups go first: after setuid the process may no longer change them. A failure ends the
    // child rather than running the daemon with the wrong rights.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    if (chdir("/") != 0) _exit(121);
    execve(vArgv[0], vArgv.data(), vEnvp.data());
    // Reached only if execve failed. The codes 120, 121 and 122 tell through ExitStatus which step
    // went wrong.
    _exit(122);
  }
  close(iOut);
  close(iErr);
}

DaemonProcess::~DaemonProcess() {
  // A reaped pid may already belong to another process, so it is not signalled. The wait after the
  // kill leaves no zombie.
  if (pid > 0 && !bReaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
  }
}

bool DaemonProcess::Running() {
  if (bReaped) return false;
  // waitpid gives 0 while the daemon runs and its pid once it has ended, filling iStatus. That
  // works once, hence bReaped.
  if (waitpid(pid, &iStatus, WNOHANG) == pid) bReaped = true;
  return !bReaped;
}

bool DaemonProcess::WaitExit(std::chrono::milliseconds deadline) {
  return WaitFor([&] { return !Running(); }, deadline);
}

int DaemonProcess::ExitStatus() const {
  // Also -1 after death by a signal, or until Running or WaitExit has noticed the end.
  return bReaped && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

void DaemonProcess::Signal(int iSig) { kill(pid, iSig); }

std::string DaemonProcess::Stdout() const { return ReadFile(str_stdout); }

std::string DaemonProcess::Stderr() const { return ReadFile(str_stderr); }

// Sends one request and reads until the daemon closes the connection. A failed socket, connect or
// send gives "", the same as an empty reply.
std::string AskDaemon(const std::string& str_socket, const std::string& str_request) {
  int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iFD < 0) return "";
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, str_socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string str_reply;
  if (connect(iFD, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
    // A zero byte marks the end of the request.
    std::string str_word = str_request + std::string(1, '\0');
    // The daemon may be ending meanwhile: no SIGPIPE for the test program.
    if (send(iFD, str_word.data(), str_word.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(str_word.size())) {
      char szBuf[4096];
      ssize_t iRead;
      while ((iRead = read(iFD, szBuf, sizeof(szBuf))) > 0) str_reply.append(szBuf, iRead);
    }
  }
  close(iFD);
  return str_reply;
}

}  // namespace testenv

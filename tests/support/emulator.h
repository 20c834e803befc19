// Running the project's own programs from the tests. A native build runs them directly; a cross
// build (CMake's CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64 for the NAS) runs them through
// the user-mode emulator that runs the tests themselves, since the host cannot execute them. The
// programs know nothing of this: only how the tests start and recognise them changes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testenv {

// The emulator and its options, to be put before a program of the project; empty in a native
// build.
const std::vector<std::string>& EmulatorCommand();

// The argument vector that runs str_program with vArgs: EmulatorCommand(), then the program's
// path (its argument zero), then vArgs. Exec its first word. vEnv ("NAME=value") are settings the
// program gets in its environment: under emulation the emulator hands them over ("-E" before the
// program), since its own environment is not the program's (a preloaded library must be built
// for the program's architecture); natively they go into ProgramEnvironment.
std::vector<std::string> ProgramCommand(const std::string& str_program,
                                        const std::vector<std::string>& vArgs = {},
                                        const std::vector<std::string>& vEnv = {});

// The environment to exec ProgramCommand(..., vEnv) with: this process's own, with vEnv's
// settings in place of its own of those names natively; unchanged under emulation.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& vEnv);

// Places the program file str_built at str_target (mode 0755, folder made if missing) so that
// exec'ing str_target runs it, also from programs that know nothing of the emulator
// (start-stop-daemon, lighttpd's mod_cgi). Natively a copy; under emulation a shell script that
// execs the emulator on a copy kept as "<folder of str_target>/.emulated/<its name>", so the
// program still sees its own name. Each file is written beside and renamed over: a program of
// an earlier run may still be executing the old one. Throws std::runtime_error on failure.
void InstallProgram(const std::string& str_built, const std::string& str_target);

// True when process iPid runs the program str_program (a path, or a file placed there by
// InstallProgram): natively by /proc/PID/exe, under emulation by the emulator's command line.
bool RunsProgram(int iPid, const std::string& str_program);

// The pids of the processes of the user uid that run str_program (RunsProgram).
std::vector<int> ProcessesRunning(const std::string& str_program, uid_t uid);

// The path of the running test program itself.
std::string SelfProgram();

// "" when start-stop-daemon recognises a running process of the project's programs by its
// executable (-x), as the control library relies on to test and stop a daemon; otherwise one
// line saying why not. Found out once per test program by asking start-stop-daemon about a
// child of this one: under emulation /proc/PID/exe names the emulator, not the program.
const std::string& StartStopDaemonBlindness();

// The steps of a test that need start-stop-daemon to recognise a running daemon, in a test whose
// other steps run anywhere. Where it cannot (StartStopDaemonBlindness), Runs() says to leave the
// step out, and the destructor reports the test as skipped, naming the steps left out and why.
// Construct it in the test body.
class DaemonRecognitionSteps {
 public:
  DaemonRecognitionSteps() = default;
  ~DaemonRecognitionSteps();
  DaemonRecognitionSteps(const DaemonRecognitionSteps&) = delete;
  DaemonRecognitionSteps& operator=(const DaemonRecognitionSteps&) = delete;

  // True when the step can run here; otherwise false, and the step is noted.
  bool Runs(const std::string& str_step);

 private:
  std::vector<std::string> vLeftOut;
};

}  // namespace testenv

// Skips the current test (with the reason) where start-stop-daemon cannot recognise the
// project's programs.
#define SKIP_WHERE_START_STOP_DAEMON_IS_BLIND()                                   \
  do {                                                                           \
    if (!::testenv::StartStopDaemonBlindness().empty()) {                        \
      GTEST_SKIP() << ::testenv::StartStopDaemonBlindness();                     \
    }                                                                            \
  } while (false)

/*
 * Builds the command lines, environments and executable files with which the tests start the
 * project's programs, and finds those programs again among running processes. EmulatorCommand is
 * the switch: with no words in it a program is copied and exec'ed directly, otherwise the
 * emulator's words go in front of it. RunsProgram takes apart the command line that ProgramCommand
 * and InstallProgram put together, so a change to the word order in one has to be made in the
 * others. StartStopDaemonBlindness probes once with two child processes and keeps the answer,
 * which DaemonRecognitionSteps uses to leave out steps and report them at the end of the test.
 */
#include "support/emulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "support/test_env.h"
#include "test_emulator.h"

namespace testenv {

namespace {

std::string ReadLink(const std::string& str_link) {
  char szTarget[PATH_MAX] = {0};
  // readlink writes no terminating NUL, so the string is built from the returned length. A process
  // that has gone or a link that may not be read gives "".
  ssize_t iLen = readlink(str_link.c_str(), szTarget, sizeof(szTarget) - 1);
  return iLen > 0 ? std::string(szTarget, static_cast<size_t>(iLen)) : std::string();
}

std::string RealPath(const std::string& str_path) {
  char szReal[PATH_MAX] = {0};
  return realpath(str_path.c_str(), szReal) != nullptr ? std::string(szReal) : str_path;
}

std::string FolderOf(const std::string& str_path) {
  // "/a/b/p" gives "/a/b" and a bare "p" gives ".". "/p" gives "", which still joins correctly, as
  // in "" + "/.emulated/p".
  size_t iSlash = str_path.rfind('/');
  return iSlash == std::string::npos ? "." : str_path.substr(0, iSlash);
}

std::string NameOf(const std::string& str_path) {
  size_t iSlash = str_path.rfind('/');
  return iSlash == std::string::npos ? str_path : str_path.substr(iSlash + 1);
}

// Where InstallProgram keeps the program file behind the emulator's script.
std::string EmulatedCopyOf(const std::string& str_target) {
  return FolderOf(str_target) + "/.emulated/" + NameOf(str_target);
}

// Writes an executable file unless it already holds exactly that content.
void PlaceExecutable(const std::string& str_path, const std::string& str_content) {
  // Leaving an identical file alone keeps its inode, so processes already running it do not turn
  // into " (deleted)" ones.
  if (Exists(str_path) && ReadFile(str_path) == str_content) return;
  MakeDirs(FolderOf(str_path));
  // The pid keeps test programs that run at the same time from writing to the same temporary file.
  // It lies in the target's folder because rename works only within one file system.
  std::string str_temp = str_path + ".new-" + std::to_string(getpid());
  WriteFile(str_temp, str_content);
  // The mode is set before the rename, so the new file is executable from the moment it has its
  // final name.
  if (chmod(str_temp.c_str(), 0755) != 0 || rename(str_temp.c_str(), str_path.c_str()) != 0) {
    unlink(str_temp.c_str());
    throw std::runtime_error("cannot place the program " + str_path);
  }
}

std::string ShellQuoted(const std::string& str_word) {
  std::string str_out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added, and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : str_word) str_out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return str_out + "'";
}

std::vector<std::string> CommandLineOf(int iPid) {
  // The kernel ends each argument with a NUL. Empty arguments are kept as empty words, since
  // dropping one would shift the positions RunsProgram compares. A process without a command line
  // gives no words.
  std::string str_all = ReadFile("/proc/" + std::to_string(iPid) + "/cmdline");
  std::vector<std::string> vWords;
  size_t iStart = 0;
  while (iStart < str_all.size()) {
    size_t iEnd = str_all.find('\0', iStart);
    if (iEnd == std::string::npos) iEnd = str_all.size();
    vWords.push_back(str_all.substr(iStart, iEnd - iStart));
    iStart = iEnd + 1;
  }
  return vWords;
}

// GTEST_SKIP is a return statement: the destructor reports through this function.
void ReportSkip(const std::string& str_message) { GTEST_SKIP() << str_message; }

// /proc/PID/exe names the file even after it was replaced, with " (deleted)" appended.
bool SameExecutable(const std::string& str_exe, const std::string& str_program) {
  return str_exe == str_program || str_exe == str_program + " (deleted)";
}

}  // namespace

const std::vector<std::string>& EmulatorCommand() {
  // The macro expands inside the braces to the emulator's words, or to nothing for an empty
  // vector. The vector is static, so the returned reference stays valid.
  static const std::vector<std::string> vCommand = {TARNWELL_TEST_EMULATOR_WORDS};
  return vCommand;
}

std::vector<std::string> ProgramCommand(const std::string& str_program,
                                        const std::vector<std::string>& vArgs,
                                        const std::vector<std::string>& vEnv) {
  std::vector<std::string> vCommand = EmulatorCommand();
  // With emulator E, setting A=1, program P and argument x the result is E -E A=1 P x. Natively
  // vEnv has no effect here and the result is P x.
  if (!vCommand.empty()) {
    for (const std::string& str_setting : vEnv) {
      vCommand.push_back("-E");
      vCommand.push_back(str_setting);
    }
  }
  vCommand.push_back(str_program);
  vCommand.insert(vCommand.end(), vArgs.begin(), vArgs.end());
  return vCommand;
}

std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& vEnv) {
  bool bNative = EmulatorCommand().empty();
  auto fnName = [](const std::string& str_setting) {
    return str_setting.substr(0, str_setting.find('='));
  };
  std::vector<std::string> vAll;
  for (char** ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
    std::string str_entry = *ppEntry;
    bool bReplaced = false;
    for (const std::string& str_setting : vEnv) {
      // The inherited entry has to go, not just be followed by the new one: getenv returns the
      // first match, so the old value would win.
      if (bNative && fnName(str_setting) == fnName(str_entry)) bReplaced = true;
    }
    if (!bReplaced) vAll.push_back(str_entry);
  }
  if (bNative) vAll.insert(vAll.end(), vEnv.begin(), vEnv.end());
  return vAll;
}

void InstallProgram(const std::string& str_built, const std::string& str_target) {
  std::string str_program = ReadFile(str_built);
  if (str_program.empty()) throw std::runtime_error("program not built: " + str_built);
  if (EmulatorCommand().empty()) {
    PlaceExecutable(str_target, str_program);
    return;
  }
  std::string str_copy = EmulatedCopyOf(str_target);
  // The copy is placed before the script that names it, so the script never points at a program
  // that is not there yet.
  PlaceExecutable(str_copy, str_program);
  // exec replaces the shell, so the pid the starter knows becomes the emulator's. No shell is left
  // in between to take signals or hide the exit status.
  std::string str_script = "#!/bin/sh\nexec";
  for (const std::string& str_word : ProgramCommand(str_copy)) str_script += " " + ShellQuoted(str_word);
  PlaceExecutable(str_target, str_script + " \"$@\"\n");
}

bool RunsProgram(int iPid, const std::string& str_program) {
  if (iPid <= 0) return false;
  std::string str_exe = ReadLink("/proc/" + std::to_string(iPid) + "/exe");
  const std::vector<std::string>& vEmulator = EmulatorCommand();
  if (vEmulator.empty()) return SameExecutable(str_exe, str_program);
  // /proc/PID/exe holds a resolved path, so the emulator's own path has its symbolic links
  // resolved before the comparison.
  if (!SameExecutable(str_exe, RealPath(vEmulator[0]))) return false;
  std::vector<std::string> vWords = CommandLineOf(iPid);
  // At least one word must follow the emulator's own, which makes the first index read below
  // valid.
  if (vWords.size() <= vEmulator.size()) return false;
  for (size_t i = 0; i < vEmulator.size(); ++i) {
    if (vWords[i] != vEmulator[i]) return false;
  }
  // Environment settings handed to the program (ProgramCommand) come before it.
  size_t iProgram = vEmulator.size();
  while (iProgram + 2 < vWords.size() && vWords[iProgram] == "-E") iProgram += 2;
  const std::string& str_run = vWords[iProgram];
  return str_run == str_program || str_run == EmulatedCopyOf(str_program);
}

std::vector<int> ProcessesRunning(const std::string& str_program, uid_t uid) {
  std::vector<int> vPids;
  std::unique_ptr<DIR, int (*)(DIR*)> upProc(opendir("/proc"), closedir);
  if (!upProc) return vPids;
  while (struct dirent* pEntry = readdir(upProc.get())) {
    // Entries that are not processes, such as "self" or "meminfo", give 0 and are passed over.
    int iPid = atoi(pEntry->d_name);
    struct stat st;
    // A process may end between readdir and stat; it is then skipped.
    if (iPid <= 0 || stat(("/proc/" + std::string(pEntry->d_name)).c_str(), &st) != 0) continue;
    if (st.st_uid == uid && RunsProgram(iPid, str_program)) vPids.push_back(iPid);
  }
  return vPids;
}

std::string SelfProgram() { return ReadLink("/proc/self/exe"); }

const std::string& StartStopDaemonBlindness() {
  static const std::string str_reason = []() -> std::string {
    std::string str_self = SelfProgram();
    TempDir dir;
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) return "cannot probe start-stop-daemon: no pipe";
    // A process of this very program, alive until the pipe closes.
    pid_t pidChild = fork();
    if (pidChild == 0) {
      // The child must close its own copy of the write end, or its read would never see end of
      // file and the waitpid below would hang.
      close(aiPipe[1]);
      char c;
      (void)!read(aiPipe[0], &c, 1);
      // _exit leaves without running the parent's exit handlers or destructors, so the copied
      // TempDir does not remove the folder still in use.
      _exit(0);
    }
    close(aiPipe[0]);
    std::string str_pid_file = dir / "pid";
    WriteFile(str_pid_file, std::to_string(pidChild) + "\n");
    // Read while the child is alive, as the link cannot be read once it has ended.
    std::string str_child_exe = ReadLink("/proc/" + std::to_string(pidChild) + "/exe");
    // The control library's own test: exit status 0 when a process of the program runs.
    pid_t pidTest = fork();
    if (pidTest == 0) {
      // With -t the command only tests and sends no signal. If it cannot be exec'ed, status 127
      // counts as not recognising the program.
      execl("/sbin/start-stop-daemon", "start-stop-daemon", "-qtK", "-x", str_self.c_str(), "-p",
            str_pid_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // -1 does not read as a normal exit (its low seven bits are all set), so a failed fork or wait
    // cannot pass for success.
    int iStatus = -1;
    if (pidTest > 0) waitpid(pidTest, &iStatus, 0);
    // Only after the probe has finished may the pipe close: this ends the child, which is then
    // reaped.
    close(aiPipe[1]);
    if (pidChild > 0) waitpid(pidChild, nullptr, 0);
    if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) return "";
    return "start-stop-daemon does not recognise the project's running programs here (their "
           "/proc/PID/exe is " + str_child_exe + ", not the program)";
  }();
  return str_reason;
}

bool DaemonRecognitionSteps::Runs(const std::string& str_step) {
  // The step's name is noted only when it is left out, so an empty vLeftOut means that the whole
  // test ran.
  if (StartStopDaemonBlindness().empty()) return true;
  vLeftOut.push_back(str_step);
  return false;
}

DaemonRecognitionSteps::~DaemonRecognitionSteps() {
  if (vLeftOut.empty()) return;
  std::string str_steps;
  for (const std::string& str_step : vLeftOut) {
    // Two steps come out as "a", "b", with the comma only before the second and later ones.
    str_steps += (str_steps.empty() ? "\"" : ", \"") + str_step + "\"";
  }
  ReportSkip("left out " + str_steps + ": " + StartStopDaemonBlindness());
}

}  // namespace testenv

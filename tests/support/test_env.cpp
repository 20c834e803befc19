/*
 * Gives tests scratch folders and mounts, captured stderr, supervised child processes and views of
 * this process through /proc. The scoped helpers acquire their resource in the constructor and
 * give it back in the destructor, leaning on the free functions: TempDir ends in RemoveTree,
 * StderrCapture reads its file through ReadFile. Everything that waits goes through WaitFor, so
 * RunInChild forks, hands the pid to ReapWithin, and that polls waitpid there until the child ends
 * or is killed. Descriptor 2 is state shared by the whole process while a capture is active.
 */
#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.h"

namespace testenv {

namespace {
// Returns 0 even when remove fails, because any other value would stop the nftw walk and leave the
// remaining entries behind.
int Remove_Entry(const char* pszPath, const struct stat*, int, struct FTW*) {
  remove(pszPath);
  return 0;
}
}  // namespace

TempDir::TempDir(const std::string& str_base) {
  std::string str_parent = str_base.empty() ? "/tmp" : str_base;
  // Creates the last level only, and an existing folder is fine. The result is not looked at
  // because an unusable parent makes mkdtemp fail below, which throws.
  mkdir(str_parent.c_str(), 0755);
  std::string str_template = str_parent + "/tarnwell-test-XXXXXX";
  char* pszDir = mkdtemp(&str_template[0]);
  if (pszDir == nullptr) throw std::runtime_error("mkdtemp failed in " + str_parent);
  str_path = pszDir;
}

TempDir::~TempDir() { RemoveTree(str_path); }

Json ParseStrictJson(const std::string& str_text) {
  json_tokener* pTok = json_tokener_new();
  if (pTok == nullptr) return Json(nullptr);
  json_tokener_set_flags(pTok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_object* pjson =
      json_tokener_parse_ex(pTok, str_text.c_str(), static_cast<int>(str_text.size()));
  // Success alone is not enough: the parse must also have consumed the whole text. A text that
  // breaks off, such as an object without its closing brace, leaves the tokener waiting for more
  // input and is refused too.
  bool bOk = json_tokener_get_error(pTok) == json_tokener_success &&
             json_tokener_get_parse_end(pTok) == str_text.size();
  json_tokener_free(pTok);
  if (!bOk) {
    if (pjson) json_object_put(pjson);
    return Json(nullptr);
  }
  return Json(pjson);
}

TmpfsMount::TmpfsMount(const std::string& str_path_in, const std::string& str_options)
    : str_path(str_path_in) {
  if (mount("tmpfs", str_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, str_options.c_str()) != 0) {
    str_error = "mount -t tmpfs -o " + str_options + " " + str_path + ": " + strerror(errno);
    return;
  }
  bMounted = true;
}

TmpfsMount::~TmpfsMount() {
  // Lazily: a daemon still holding a file there must not keep the folder mounted.
  if (bMounted) umount2(str_path.c_str(), MNT_DETACH);
}

void MakeDirs(const std::string& str_dir) {
  // Starts at 1 to step over a leading slash, and cuts at each later slash and at the end: "/a/b"
  // makes "/a" at 2 and "/a/b" at 4. Parents thus come before their children.
  for (size_t iPos = 1; iPos <= str_dir.size(); ++iPos) {
    if (iPos != str_dir.size() && str_dir[iPos] != '/') continue;
    mkdir(str_dir.substr(0, iPos).c_str(), 0755);
  }
}

void RemoveTree(const std::string& str_path) {
  // FTW_DEPTH visits a folder after its content, so it is empty when remove reaches it. FTW_PHYS
  // keeps the walk from following symbolic links, so what they point to outside the tree stays.
  nftw(str_path.c_str(), Remove_Entry, 64, FTW_DEPTH | FTW_PHYS);
}

StderrCapture::StderrCapture() {
  char szTemplate[] = "/tmp/tarnwell-stderr-XXXXXX";
  int iFd = mkstemp(szTemplate);
  if (iFd < 0) throw std::runtime_error("mkstemp failed");
  str_file = szTemplate;
  // Text buffered before the capture must go to the old stderr, not into the file.
  fflush(stderr);
  iSavedFd = dup(2);
  dup2(iFd, 2);
  close(iFd);
  bActive = true;
}

StderrCapture::~StderrCapture() {
  Take();
  unlink(str_file.c_str());
}

std::string StderrCapture::Take() {
  if (bActive) {
    // Flushed while descriptor 2 still is the file, otherwise the last buffered text would miss
    // the capture. A second Take, such as the destructor's, skips this block and only reads the
    // file again.
    fflush(stderr);
    dup2(iSavedFd, 2);
    close(iSavedFd);
    bActive = false;
  }
  return ReadFile(str_file);
}

std::string StderrCapture::Peek() const {
  fflush(stderr);
  return ReadFile(str_file);
}

std::string ChildEnd::Describe() const {
  // Tested first: a timed-out end keeps iExit at -1 and iSignal at 0, and would otherwise read as
  // an exit with status -1.
  if (bTimedOut) return "the child did not end in time";
  if (iSignal != 0) return "the child was ended by signal " + std::to_string(iSignal);
  return "the child exited with status " + std::to_string(iExit);
}

bool ReapWithin(int iPid, std::chrono::milliseconds timeout, int* piStatus) {
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has been reaped.
  // WaitFor returns at the first true, so a reaped child is not asked for again.
  if (WaitFor([&] { return waitpid(iPid, piStatus, WNOHANG) == iPid; }, timeout)) return true;
  kill(iPid, SIGKILL);
  waitpid(iPid, piStatus, 0);
  return false;
}

ChildEnd RunInChild(const std::function<void()>& fnBody, std::chrono::milliseconds timeout) {
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int iFailures = 0;
    {
      // The child's failures are its own: reported by its exit status, printed here.
      ::testing::TestPartResultArray results;
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      try {
        fnBody();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception in the child: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "unknown exception in the child";
      }
      for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        // Successes and skips are recorded as results too, but do not count against the child.
        if (!result.failed()) continue;
        ++iFailures;
        fprintf(stdout, "%s:%d: Failure in the child\n%s\n",
                result.file_name() ? result.file_name() : "?", result.line_number(),
                result.message());
      }
    }
    fflush(stdout);
    fflush(stderr);
    // _exit leaves out the parent's atexit handlers and static destructors, which must not run in
    // the copy. It flushes no stdio buffers either, hence the two flushes before it.
    _exit(iFailures == 0 ? 0 : 1);
  }
  ChildEnd end;
  int iStatus = 0;
  if (!ReapWithin(pid, timeout, &iStatus)) {
    end.bTimedOut = true;
    return end;
  }
  if (WIFSIGNALED(iStatus)) {
    end.iSignal = WTERMSIG(iStatus);
  } else {
    end.iExit = WEXITSTATUS(iStatus);
  }
  return end;
}

std::vector<InotifyInstance> InotifyInstances() {
  std::vector<InotifyInstance> vInstances;
  DIR* pDir = opendir("/proc/self/fd");
  if (pDir == nullptr) return vInstances;
  while (struct dirent* pEntry = readdir(pDir)) {
    std::string str_fd = std::string("/proc/self/fd/") + pEntry->d_name;
    char szTarget[256] = {0};
    ssize_t n = readlink(str_fd.c_str(), szTarget, sizeof(szTarget) - 1);
    // readlink adds no terminator, so the length n bounds the comparison. The entries "." and ".."
    // are no links and drop out here as well.
    if (n <= 0 || std::string(szTarget, static_cast<size_t>(n)) != "anon_inode:inotify") continue;
    InotifyInstance instance;
    instance.iFd = atoi(pEntry->d_name);
    if (ioctl(instance.iFd, FIONREAD, &instance.iPending) != 0) instance.iPending = 0;
    // One line per watch: "inotify wd:1 ino:<hex> sdev:<hex> mask:<hex> ...".
    std::ifstream info(std::string("/proc/self/fdinfo/") + pEntry->d_name);
    std::string str_line;
    while (std::getline(info, str_line)) {
      size_t iPos = str_line.find(" ino:");
      if (str_line.rfind("inotify ", 0) != 0 || iPos == std::string::npos) continue;
      // Skips the five characters of " ino:" and reads hex up to the next space: "ino:2f sdev:"
      // gives 47.
      instance.vInodes.push_back(std::stoull(str_line.substr(iPos + 5), nullptr, 16));
    }
    vInstances.push_back(instance);
  }
  closedir(pDir);
  return vInstances;
}

bool InotifyWatched(const std::string& str_path) {
  struct stat st;
  if (stat(str_path.c_str(), &st) != 0) return false;
  for (const InotifyInstance& instance : InotifyInstances()) {
    for (unsigned long long ullInode : instance.vInodes) {
      if (ullInode == static_cast<unsigned long long>(st.st_ino)) return true;
    }
  }
  return false;
}

void WriteFile(const std::string& str_path, const std::string& str_content) {
  std::ofstream out(str_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + str_path);
  out << str_content;
}

std::string ReadFile(const std::string& str_path) {
  // A file that cannot be opened reads as "", just like an empty one; ask Exists where the
  // difference matters.
  std::ifstream in(str_path, std::ios::binary);
  std::ostringstream oss;
  oss << in.rdbuf();
  return oss.str();
}

bool Exists(const std::string& str_path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link exists.
  return lstat(str_path.c_str(), &st) == 0;
}

pid_t SpawnSilently(const std::vector<std::string>& vCommand) {
  if (vCommand.empty()) return -1;
  // execvp wants writable words, and the pointers in vArgv point into this copy, so it must not
  // change after they are taken. Both are built before the fork to keep allocation out of the
  // child.
  std::vector<std::string> vWords = vCommand;
  std::vector<char*> vArgv;
  for (std::string& str_word : vWords) vArgv.push_back(&str_word[0]);
  vArgv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int iNull = open("/dev/null", O_RDWR);
    if (iNull >= 0) {
      dup2(iNull, 0);
      dup2(iNull, 1);
      dup2(iNull, 2);
    }
    execvp(vArgv[0], vArgv.data());
    // Reached only when execvp failed. The caller still got a valid pid and learns of it from exit
    // status 127 when reaping.
    _exit(127);
  }
  return pid;
}

bool WaitFor(const std::function<bool()>& fnCond, std::chrono::milliseconds deadline) {
  auto tEnd = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (fnCond()) return true;
    // Asks once more after the deadline, in case the condition came true during the last sleep.
    // Even a deadline of zero therefore tests it.
    if (std::chrono::steady_clock::now() >= tEnd) return fnCond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HasTestLayout() { return TARNWELL_TEST_ROOT[0] != '\0'; }

const char kNeedsTestLayout[] =
    "needs the test layout (-DTARNWELL_TEST_LAYOUT=ON): it uses the installation locations or the "
    "test users' homes";

namespace {

class TestLayoutEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SKIP_WITHOUT_TEST_LAYOUT(); }
};

}  // namespace

// GoogleTest takes ownership of the environment. The constant result only gives a static
// initialiser something to store.
bool SkipAllWithoutTestLayout() {
  ::testing::AddGlobalTestEnvironment(new TestLayoutEnvironment);
  return true;
}

// Voluntary context switches of every thread of this process, by thread id.
std::map<std::string, long> ThreadContextSwitches() {
  std::map<std::string, long> mapCounts;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return mapCounts;
  while (struct dirent* pEnt = readdir(pDir)) {
    if (pEnt->d_name[0] == '.') continue;
    std::string str_status;
    try {
      str_status = ReadFile(std::string("/proc/self/task/") + pEnt->d_name + "/status");
    } catch (const std::exception&) {
      continue;
    }
    size_t i = str_status.find("\nvoluntary_ctxt_switches:");
    // The leading newline in the search keeps the "nonvoluntary" line from matching. The 26 covers
    // the 25 characters searched for and the tab after them.
    if (i != std::string::npos) mapCounts[pEnt->d_name] = atol(str_status.c_str() + i + 26);
  }
  closedir(pDir);
  return mapCounts;
}

}  // namespace testenv

/*
 * Puts test users, their daemons and the lists in the etc folder into a known state, and runs
 * programs or functions in child processes under a time limit. What the helpers share lies on
 * disk: a daemon is found through the pid file in its user's settings folder, so it has to be
 * ended before that folder is removed. Files and sockets are created with the test process's own
 * ids and then given to the user, which takes root. Set-up failures such as an unknown user or a
 * refused lock throw, while a daemon that cannot be identified simply counts as not running.
 */
#include "support/control_env.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.h"
#include "platform.h"
#include "support/emulator.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"

namespace testenv {

namespace {

// Both the place the daemon is installed to and the path a pid is checked against, so the two
// cannot drift apart.
const char kDaemonPath[] = TARNWELL_BIN_DIR "/brantled";
const char* const kUsers[] = {kTestUser1, kTestUser2, kTestUser3, kTestUser4};

// Gives an empty string when the file cannot be opened, the same as for an empty file.
std::string ReadAll(const std::string& str_path) {
  std::ifstream in(str_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Real uid of a process from /proc; -1 when it cannot be read.
long RealUidOf(int iPid) {
  std::ifstream in("/proc/" + std::to_string(iPid) + "/status");
  std::string str_line;
  while (std::getline(in, str_line)) {
    // The line holds several ids, the real one first. stol skips the leading tab and stops at the
    // next, so "Uid:\t1000\t0" gives 1000.
    if (str_line.compare(0, 4, "Uid:") == 0) return std::stol(str_line.substr(4));
  }
  return -1;
}

std::vector<std::string> NamesOf(json_object* pList) {
  std::vector<std::string> vNames;
  for (int i = 0, n = Json_List_Size(pList); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    if (pszName != nullptr) vNames.emplace_back(pszName);
  }
  return vNames;
}

}  // namespace

UserIds IdsOf(const std::string& str_user) {
  struct passwd* pPwd = getpwnam(str_user.c_str());
  if (pPwd == nullptr) throw std::runtime_error("unknown user " + str_user);
  return UserIds{pPwd->pw_uid, pPwd->pw_gid};
}

std::string SettingFolderOf(const std::string& str_user) { return HomeOf(str_user) + "/.tarnwell-googledrive"; }

void InstallDaemon() {
  InstallProgram(std::string(TARNWELL_BINARY_DIR) + "/brantled", kDaemonPath);
}

bool ProcessAlive(int iPid) {
  if (iPid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(iPid) + "/stat");
  std::string str_stat;
  if (!std::getline(in, str_stat)) return false;
  // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one that ends it. The state letter follows one space later: in "12 (a) b) S 1" the
  // result is 'S'. A zombie still has its /proc entry, hence the test of the letter.
  size_t iParen = str_stat.rfind(')');
  return iParen != std::string::npos && iParen + 2 < str_stat.size() && str_stat[iParen + 2] != 'Z' &&
         str_stat[iParen + 2] != 'X';
}

int RunningDaemonPid(const std::string& str_user) {
  // Tests plant FIFOs and links in place of the pid file: only a regular file is read.
  std::string str_pid = SettingFolderOf(str_user) + "/pid";
  struct stat st;
  // lstat does not follow a link, so a planted link fails the test just as a FIFO does; opening a
  // FIFO for reading could block the test.
  if (lstat(str_pid.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int iPid = atoi(ReadAll(str_pid).c_str());
  if (iPid <= 0 || !ProcessAlive(iPid)) return 0;
  // A pid file can outlive its daemon and the number can be taken by another process, so the
  // program and the real uid must both match before the pid is given out, as KillDaemon sends
  // SIGKILL to it.
  if (!RunsProgram(iPid, kDaemonPath)) return 0;
  if (RealUidOf(iPid) != static_cast<long>(IdsOf(str_user).uid)) return 0;
  return iPid;
}

void KillDaemon(const std::string& str_user) {
  int iPid = RunningDaemonPid(str_user);
  if (iPid == 0) return;
  kill(iPid, SIGCONT);
  kill(iPid, SIGKILL);
  WaitFor([iPid] { return !ProcessAlive(iPid); });
}

ControlEnv::ControlEnv() {
  for (const char* pszUser : kUsers) {
    // Must come before the home is removed: the pid file in it is the only way to the daemon.
    KillDaemon(pszUser);
    RemoveTree(HomeOf(pszUser));
    std::string str_home = MakeHome(pszUser);
    UserIds ids = IdsOf(pszUser);
    chown(str_home.c_str(), ids.uid, ids.gid);
    chmod(str_home.c_str(), 0755);
  }
  MakeDirs(TARNWELL_ETC_DIR);
  WriteUserList({});
  unlink(TARNWELL_ETC_DIR "/loginlist.json");
  unlink(TARNWELL_ETC_DIR "/reg_share.json");
  InstallDaemon();
}

ControlEnv::~ControlEnv() {
  for (const char* pszUser : kUsers) {
    KillDaemon(pszUser);
    RemoveTree(SettingFolderOf(pszUser));
  }
  WriteUserList({});
  unlink(TARNWELL_ETC_DIR "/loginlist.json");
  unlink(TARNWELL_ETC_DIR "/reg_share.json");
}

void ControlEnv::WriteAsUser(const std::string& str_user, const std::string& str_path,
                             const std::string& str_content) {
  // The write itself happens with the test process's rights, so it says nothing about whether the
  // user could have written there.
  WriteFile(str_path, str_content);
  UserIds ids = IdsOf(str_user);
  chown(str_path.c_str(), ids.uid, ids.gid);
}

void ControlEnv::MakeUserDir(const std::string& str_user, const std::string& str_path) {
  MakeDirs(str_path);
  UserIds ids = IdsOf(str_user);
  chown(str_path.c_str(), ids.uid, ids.gid);
  chmod(str_path.c_str(), 0700);
}

void ControlEnv::SignIn(const std::string& str_user, const FakeGoogle& fake, int64_t i64ExpiresAt) {
  MakeUserDir(str_user, SettingFolderOf(str_user));
  std::string str_auth = SettingFolderOf(str_user) + "/auth.json";
  fake.WriteAuthFile(str_auth, i64ExpiresAt != 0 ? i64ExpiresAt : static_cast<int64_t>(time(nullptr)) + 3600);
  UserIds ids = IdsOf(str_user);
  chown(str_auth.c_str(), ids.uid, ids.gid);
  chmod(str_auth.c_str(), 0600);
}

void ControlEnv::WriteUserList(const std::vector<std::string>& vUsers) {
  std::string str_json = "{\"user\": [";
  // The separator goes before each name but the first: a and b give "a", "b", and no names give an
  // empty list. Names are put in as they are, so they must need no JSON escaping.
  for (size_t i = 0; i < vUsers.size(); ++i) str_json += (i ? ", \"" : "\"") + vUsers[i] + "\"";
  WriteFile(TARNWELL_ETC_DIR "/userlist.json", str_json + "]}\n");
}

std::vector<std::string> ControlEnv::UserList() {
  json_object* pList = Json_From_File(TARNWELL_ETC_DIR "/userlist.json");
  std::vector<std::string> vNames = NamesOf(Json_Dict_Find_List(pList, "user"));
  // NamesOf has copied the names into strings, so the tree can go now. pList belongs to that tree
  // and is not freed by itself.
  Json_Free(pList);
  return vNames;
}

std::vector<std::string> ControlEnv::LoginList() {
  json_object* pList = Json_From_File(TARNWELL_ETC_DIR "/loginlist.json");
  // Here the root of the file is the list itself, unlike the user list, which sits under a "user"
  // key.
  std::vector<std::string> vNames = NamesOf(pList);
  Json_Free(pList);
  return vNames;
}

bool ControlEnv::LoginListExists() { return Exists(TARNWELL_ETC_DIR "/loginlist.json"); }

void ControlEnv::PlantFifo(const std::string& str_user, const std::string& str_path) {
  // mkfifo fails on a path that already exists.
  RemoveTree(str_path);
  if (mkfifo(str_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + str_path);
  UserIds ids = IdsOf(str_user);
  chown(str_path.c_str(), ids.uid, ids.gid);
}

HeldFileLock::HeldFileLock(const std::string& str_user, const std::string& str_path) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock beyond this object's life. flock needs no write access, so O_RDONLY will do.
  iFd = open(str_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // LOCK_NB makes a lock that is already held fail the test at once instead of hanging it.
  if (iFd < 0 || flock(iFd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + str_path);
  UserIds ids = IdsOf(str_user);
  fchown(iFd, ids.uid, ids.gid);
}

HeldFileLock::~HeldFileLock() { close(iFd); }

UnacceptedSocket::UnacceptedSocket(const std::string& str_user, const std::string& str_path) {
  RemoveTree(str_path);
  iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", str_path.c_str());
  if (bind(iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(iListen, 0) != 0) {
    throw std::runtime_error("cannot listen on " + str_path);
  }
  UserIds ids = IdsOf(str_user);
  chown(str_path.c_str(), ids.uid, ids.gid);
  // Connections that are never accepted, until the next one finds no room.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that a full backlog shows as EAGAIN; a blocking connect would hang here,
    // which is what the code under test is meant to meet.
    int iClient = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(iClient, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(iClient);
      if (errno == EAGAIN) return;
      throw std::runtime_error("cannot connect to " + str_path);
    }
    vClients.push_back(iClient);
  }
  throw std::runtime_error("backlog of " + str_path + " never full");
}

UnacceptedSocket::~UnacceptedSocket() {
  for (int iFd : vClients) close(iFd);
  close(iListen);
}

ProgramResult RunProgram(const std::string& str_path, const std::vector<std::string>& vArgs,
                         int iTimeoutMs) {
  int aiOut[2], aiErr[2];
  if (pipe2(aiOut, O_CLOEXEC) != 0 || pipe2(aiErr, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> vCommand = ProgramCommand(str_path, vArgs);
  std::vector<char*> vArgv;
  // The argv entries point into the strings of vCommand, which must stay unchanged until the child
  // has called execv.
  for (std::string& str_word : vCommand) vArgv.push_back(&str_word[0]);
  vArgv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not carry O_CLOEXEC, so the program keeps 1 and 2 while the
    // pipes' own descriptors close at execv.
    dup2(aiOut[1], 1);
    dup2(aiErr[1], 2);
    int iNull = open("/dev/null", O_RDONLY);
    dup2(iNull, 0);
    execv(vArgv[0], vArgv.data());
    _exit(127);
  }
  // With a write end still open here, read would never report end of file and the loop below would
  // run until the deadline.
  close(aiOut[1]);
  close(aiErr[1]);
  ProgramResult result;
  struct pollfd afds[2] = {{aiOut[0], POLLIN, 0}, {aiErr[0], POLLIN, 0}};
  std::string* apOut[2] = {&result.str_out, &result.str_err};
  int iOpen = 2;
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  // What is left of one deadline shared by reading and reaping, never below zero, as a negative
  // time-out would make poll wait for ever.
  auto fnLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  while (iOpen > 0) {
    int iLeftMs = static_cast<int>(fnLeft().count());
    // Both pipes are watched together: reading one to its end first could leave the program stuck
    // writing to the other, full one.
    if (iLeftMs == 0 || poll(afds, 2, iLeftMs) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (afds[i].fd < 0 || afds[i].revents == 0) continue;
      char szBuf[4096];
      ssize_t iRead = read(afds[i].fd, szBuf, sizeof(szBuf));
      if (iRead > 0) {
        apOut[i]->append(szBuf, static_cast<size_t>(iRead));
      } else {
        close(afds[i].fd);
        // poll ignores a negative descriptor, and the clean-up after the loop uses the same mark
        // to avoid a second close.
        afds[i].fd = -1;
        --iOpen;
      }
    }
  }
  for (auto& pfd : afds) {
    if (pfd.fd >= 0) close(pfd.fd);
  }
  int iStatus = 0;
  // A program that closed both outputs but runs on gets only the rest of the same deadline.
  result.bTimedOut = !ReapWithin(pid, fnLeft(), &iStatus);
  result.iExitStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  return result;
}

int RunInChild(const std::string& str_user, const std::function<int()>& fn, int iTimeoutMs) {
  int aiPipe[2];
  if (pipe2(aiPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // fn may flush stdio in the child, which would print text still buffered by the parent a second
  // time.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(aiPipe[0]);
    if (!str_user.empty()) {
      UserIds ids = IdsOf(str_user);
      // Groups go first: after setuid the process no longer has the right to change them. A
      // failure exits without writing a result, so the caller gets -3000.
      if (setgroups(1, &ids.gid) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) _exit(99);
    }
    // The result travels through the pipe because an exit status keeps only 8 bits: -1 would
    // arrive as 255.
    int iResult = fn();
    (void)!write(aiPipe[1], &iResult, sizeof(iResult));
    // _exit skips the exit handlers and destructors copied from the parent, such as a
    // ControlEnv's, which would kill the daemons of the running test.
    _exit(0);
  }
  // Lets a child that dies without writing wake poll by the hang-up, rather than use up the whole
  // time-out.
  close(aiPipe[1]);
  int iResult = 0;
  struct pollfd pfd = {aiPipe[0], POLLIN, 0};
  bool bReady = poll(&pfd, 1, iTimeoutMs) > 0;
  bool bGot = bReady && read(aiPipe[0], &iResult, sizeof(iResult)) == static_cast<ssize_t>(sizeof(iResult));
  close(aiPipe[0]);
  if (!bReady) kill(pid, SIGKILL);
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  // Tested before the signal, since the SIGKILL sent above would otherwise be reported as -1009,
  // like a crash of the child's own.
  if (!bReady) return -2000;
  if (WIFSIGNALED(iStatus)) return -1000 - WTERMSIG(iStatus);
  return bGot ? iResult : -3000;
}

}  // namespace testenv

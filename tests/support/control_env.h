// Test fixture for the control library and the control command: the two test users with homes
// they own, the app's etc folder with a fresh user list, the real daemon installed where the
// programs look for it, and clean-up of daemons and settings folders. Tests that use it share the
// test users and the app's etc folder, so ctest runs them one at a time (RESOURCE_LOCK
// "tarnwell_test_users" in tests/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include <string>
#include <vector>

namespace testenv {

class FakeGoogle;

// A test user's ids (throws when unknown).
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
UserIds IdsOf(const std::string& str_user);

// The user's settings folder in the test layout.
std::string SettingFolderOf(const std::string& str_user);

// Places the built daemon at the programs' daemon path (InstallProgram) unless the same file is
// there already (replacing it would make running daemons look foreign to start-stop-daemon).
void InstallDaemon();

// Ends the user's daemon if one runs: the pid of its pid file, only when that process runs the
// daemon program as the user (SIGKILL, then waits until it is gone).
void KillDaemon(const std::string& str_user);

// The pid of a process of the daemon program (RunsProgram) that runs as the user, from the pid
// file; 0 if none.
int RunningDaemonPid(const std::string& str_user);
// True while the process exists (and is no zombie).
bool ProcessAlive(int iPid);

// Sets up the four test users (kTestUser1 to kTestUser4) and the etc folder on construction;
// kills their daemons and removes their settings folders and the lists on destruction.
class ControlEnv {
 public:
  ControlEnv();
  ~ControlEnv();
  ControlEnv(const ControlEnv&) = delete;
  ControlEnv& operator=(const ControlEnv&) = delete;

  // Writes a file as the given user (created or replaced, owned by the user).
  static void WriteAsUser(const std::string& str_user, const std::string& str_path,
                          const std::string& str_content);
  // Creates a folder owned by the user (mode 0700), parents as root.
  static void MakeUserDir(const std::string& str_user, const std::string& str_path);
  // Makes the user ready for a daemon: settings folder and the fake Google server's default
  // credentials (access token expiring at i64ExpiresAt, 0 = an hour from now), owned by the user.
  // No sync folder: the daemon then stays in its start-up ("NoFolder", status server up, retried
  // for ever), a running daemon that touches no files and does not depend on the sync engine.
  static void SignIn(const std::string& str_user, const FakeGoogle& fake, int64_t i64ExpiresAt = 0);
  // Writes the app's user list {"user": [...]}.
  static void WriteUserList(const std::vector<std::string>& vUsers);
  static std::vector<std::string> UserList();
  // The sign-in list's names; empty when the file is missing.
  static std::vector<std::string> LoginList();
  static bool LoginListExists();
  // Puts a FIFO owned by the user at the path, in place of whatever lay there: a reader that
  // opens it blocking waits for ever.
  static void PlantFifo(const std::string& str_user, const std::string& str_path);
};

// Holds flock LOCK_EX on the file (created, owned by the user, when missing) while alive, as a
// user who never lets go of one of the user's locks would.
class HeldFileLock {
 public:
  HeldFileLock(const std::string& str_user, const std::string& str_path);
  ~HeldFileLock();
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

 private:
  int iFd = -1;
};

// A Unix socket at the path, owned by the user, that listens but never accepts, its backlog full
// while alive: a blocking connect to it waits for ever.
class UnacceptedSocket {
 public:
  UnacceptedSocket(const std::string& str_user, const std::string& str_path);
  ~UnacceptedSocket();
  UnacceptedSocket(const UnacceptedSocket&) = delete;
  UnacceptedSocket& operator=(const UnacceptedSocket&) = delete;

 private:
  int iListen = -1;
  std::vector<int> vClients;
};

// Runs a program of the project (through the emulator in a cross build) with arguments, without
// a shell; captures standard output and error.
// A program that has not ended within iTimeoutMs is killed (bTimedOut).
struct ProgramResult {
  int iExitStatus = -1;  // the exit status (0..255), or -1 when it did not exit normally
  bool bTimedOut = false;
  std::string str_out;
  std::string str_err;
};
ProgramResult RunProgram(const std::string& str_path, const std::vector<std::string>& vArgs,
                         int iTimeoutMs = 60000);

// Runs fn in a forked child that first becomes the user (real and effective ids, its own group
// only) when str_user is not empty; returns fn's result, or -1000 - signal when it died by a
// signal, or -2000 when it did not end within iTimeoutMs (it is then killed).
int RunInChild(const std::string& str_user, const std::function<int()>& fn, int iTimeoutMs = 30000);

}  // namespace testenv

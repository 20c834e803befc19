// The control library shared by the web CGI and the control command: a user's daemon started,
// stopped and tested through start-stop-daemon, the app-wide lists (enabled users, signed-in
// users, registered shares), sign-in and sign-out, saving a user's settings and asking a running
// daemon for its status; also the work in a user's settings folder (UserFolder) and the named
// locks (NamedLock) that the web CGI shares. Every operation returns an int (or a bool) and never
// throws.
//
// Codes: 0 success; a negative errno; -1 a failure of the library's own; -37 a named lock not
// obtained in time; the raw wait status of a program run as the user where stated.
//
// Identity: the callers run as root. Work inside a user's home (the pid file, the settings file,
// the settings folder's removal, the status socket) is done as that user and without following
// symbolic links, so a user cannot point root at files of others. Callers are single-threaded
// while they call in here (the identity switch is process-wide).
//
// Waiting: nothing here waits without end on what a user controls. A user's files are read only
// when they are regular files (a FIFO in their place is refused, not opened for good), a user's
// locks are waited for kUserLockWaitMs (identity.h), the programs run as the user
// kExecuteWaitMs (execute.h), the status socket the status time-out. A user whose files cannot be
// read is passed over with a log line, and the other users are served.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "build_config.h"
#include "tools/file_replace.h"
#include "tools/scoped_fd.h"

class Sync_Setting;

// The user list cannot be read (the code is -ENOMEM's; the web page says "Out-of-memory!").
constexpr int kUnreadableList = -12;

// Fixed programs and names.
constexpr char kDaemonProgram[] = TARNWELL_BIN_DIR "/brantled";
constexpr char kStartStopDaemon[] = "/sbin/start-stop-daemon";
constexpr char kMkdirProgram[] = "/bin/mkdir";
constexpr char kUserListFile[] = TARNWELL_ETC_DIR "/userlist.json";
constexpr char kLoginListFile[] = TARNWELL_ETC_DIR "/loginlist.json";
constexpr char kRegShareFile[] = TARNWELL_ETC_DIR "/reg_share.json";

// ---- Running as a NAS user; daemon start, stop, test -----------------------------------------

// 0 and a malloc'ed copy of the user's home folder in *ppszHome (caller frees); -22 on a null
// argument (nothing allocated); the platform's negative code otherwise, *ppszHome untouched.
int Get_Home_By_User(const char* pszUser, char** ppszHome);

// True when the user's daemon runs: its pid file (read as the user) names a process of the daemon
// program that belongs to the user. Then *piPid (when given) holds the pid.
bool Is_Daemon_Enabled(const char* pszUser, int* piPid);

// Stops the user's daemon (stop, then test, every 100 ms, at least once). 0 when the test says
// the daemon no longer runs; -1 when it still runs, or the test could not tell, after iTimeout ms
// (counted by the clock), or when something other than a regular file lies in the pid file's
// place (nothing is run then); the home lookup's code.
int Stop_Daemon(const char* pszUser, int iTimeout);

// Starts the user's daemon as the user in the background unless it runs. 0 when it already ran or
// start-stop-daemon started it; -1 when the start failed, or when something other than a regular
// file lies in the pid file's place (nothing is run then); the home lookup's code.
int Start_Daemon(const char* pszUser);

// ---- App-wide lists and share registration ---------------------------------------------------
// Each list is read and rewritten under its named lock (the file's full path).

// *pbEnable := whether the user is in "userlist.json". 0; -1 (null user); the lock's own code;
// kUnreadableList.
int Check_User(const char* pszUser, bool* pbEnable);
// Whether a daemon may ever run for the name: 0 for an existing NAS user (known to the platform,
// with a home folder) other than root; -22 for a name no NAS user has; -13 for root (uid 0), whose
// daemon would run with every right on the NAS. Logs why a name is refused.
int Check_Enable_Name(const char* pszUser);
// Appends the user to "userlist.json" unless listed and rewrites it. The writer's code (0 = ok),
// -1 (null user), Check_Enable_Name's refusal (the list unchanged), -37, kUnreadableList.
int Add_User(const char* pszUser);
// Rewrites "userlist.json" without the user. 0; -1 (null user or file not readable); -37; the
// writer's failure.
int Remove_User(const char* pszUser);
// Appends the user to "loginlist.json" unless listed. 0, -1, -37, -errno of the write or rename.
int Add_Login_User(const char* pszUser);
// Rewrites "loginlist.json" without the user (writes nothing when the user is not listed).
// 0, -1, -37, -errno of the write or rename.
int Remove_Login_User(const char* pszUser);
// Records the share holding pszPath for the user (null: drops the user) in "reg_share.json" and
// registers "Home" and every recorded share for the app. 0 (also when the share was already
// recorded: nothing is done then); -22 (null user); -37; the platform's code.
int RegisterShareFolder(const char* pszUser, const char* pszPath);

// ---- Sign-in, sign-out, settings, status -----------------------------------------------------

// Creates the settings folder (mode 0700) as the user, exchanges the code for credentials saved in
// its "auth.json" and puts the user on the sign-in list. 0; -22 null argument; the home lookup's
// code; -1 when the folder was not created or the credentials were not obtained or saved.
int Login(const char* pszUser, const char* pszCode);
// *pbLogin := whether the user's credentials yield an access token (refreshed and saved when
// due); a signed-in user is put on the sign-in list, for any other the reason is logged. Always 0.
int Check_Login(const char* pszUser, bool* pbLogin);
// Signs the user out: off the user list, daemon stopped (5 s), off the sign-in list, settings
// folder removed. 0; -22 null user; the home lookup's code; Stop_Daemon's failure (the folder and
// the sign-in list entry are then kept: the daemon still holds the credentials); a negative errno
// of the removal. A missing settings folder counts as removed.
int Logout(const char* pszUser);
// Signs out every user of "loginlist.json", then deletes the list. Always 0.
int Logout_All_Users();
// Writes the settings (null: the user's defaults) to the user's settings file, as the user,
// through a temporary file renamed over it, under the file's named lock. 0; -37 lock not
// obtained; -22 null user or home, or settings that yield no JSON; -errno of the write.
int SaveConf(Sync_Setting* pSetting, const char* pszUser, const char* pszHome);
// Sync_Setting::Load of the user's settings file, read as the user without following a symbolic
// link: -2 when the file is missing, unreadable or not JSON (the object unchanged), else SetJson's
// result; -22 on a null argument.
int Load_Setting(const char* pszUser, const char* pszHome, Sync_Setting* pSetting);
// Sends pszAct to the user's daemon over its status socket and returns the reply.
// 0 with *ppszStatus a malloc'ed copy of the reply text as it came, up to its NUL (caller frees),
// whether JSON or not ("Not such action." for a word the daemon does not know);
// -22 null argument; 0 with *ppszStatus null when the home folder is unknown or no socket can be
// made; -errno of the connect or write (-EPERM etc. when the identity switch fails);
// -ETIMEDOUT when the daemon did not take the connection, or no whole reply came, within the
// status time-out (5 s) counted from the call; -ENODATA when the daemon closed the connection
// without sending a byte.
int GetStatus(const char* pszUser, const char* pszAct, char** ppszStatus);

// ---- Control command -------------------------------------------------------------------------

// For every user of "userlist.json" that is signed in and whose daemon does not run: start it.
// A listed name that Check_Enable_Name refuses is skipped with a log line. The list is copied and
// its lock released before the first sign-in check. 0, -37, -17 (file not readable or no "user"
// list).
int Start_All();
// For every user of "userlist.json" whose daemon runs: SIGTERM to it, sent as the user (no wait).
// 0, -37, -17.
int Stop_All();

// ---- Files of a user's settings folder --------------------------------------------------------

// The settings folder of a home, opened while alive (closed by the destructor) without following a
// symbolic link in its place; the files in it are reached from that descriptor, again without
// following a link, and only regular files are read (a FIFO or a device in a file's place is
// refused, not waited on). Construct and use it while acting as the user (EffectiveIdentity of
// identity.h), so that what it creates belongs to the user and the user's rights decide. Used by
// the control library and the web CGI's account cache.
class UserFolder {
 public:
  explicit UserFolder(const std::string& str_home);
  UserFolder(const UserFolder&) = delete;
  UserFolder& operator=(const UserFolder&) = delete;

  // 0 while the folder is open; else -errno of its open (-ENOTDIR also for a symbolic link in
  // the folder's place).
  int Code() const { return iCode; }
  // The folder's descriptor (-1 when not open).
  int Fd() const { return fdFolder.get(); }

  // The regular file pszName whole. 0; -ELOOP (a link), -EINVAL (no regular file), -EFBIG (larger
  // than iMax bytes) or -errno.
  int Read(const char* pszName, size_t iMax, std::string* pstr_text) const;
  // Replace_File of pszName in the folder, with the options' folder set to this one. 0, or -errno
  // with *pStep (when given) naming the failed step.
  int Replace(const char* pszName, const std::string& str_text, ReplaceOptions options,
              ReplaceStep* pStep = nullptr) const;
  // The lock file pszName + ".lock" (created with mode 0600 when missing) locked with flock
  // iOperation (LOCK_SH or LOCK_EX) within kUserLockWaitMs (identity.h): the user can hold it for
  // ever. 0 with *pLock holding it (closing releases it); -37 (kLockTimeout) when it stayed held;
  // -errno (-ELOOP, -EINVAL as Read).
  int Lock(const char* pszName, int iOperation, ScopedFd* pLock) const;
  // The entry's status, not following a link. 0 or -errno.
  int Stat(const char* pszName, struct stat* pStat) const;
  // Removes the entry (not a folder). 0 or -errno.
  int Remove(const char* pszName) const;

 private:
  ScopedFd fdFolder;
  int iCode = 0;
};

// ---- Named locks ------------------------------------------------------------------------------

// A named lock of the platform (Get_File_Lock), held while alive and released by the destructor:
// the one way the app's own files (the lists, a user's settings file, the web page's sign-in
// states) are locked. Taken with the time-out of Set_Named_Lock_Timeout, read when constructed.
class NamedLock {
 public:
  explicit NamedLock(const std::string& str_name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  // 0 while the lock is held; else Get_File_Lock's code (-37 when it stayed held elsewhere).
  int Code() const { return iCode; }

 private:
  int iFd = -1;
  int iCode = 0;
};

// ---- Time-outs (tests shorten them; the programs keep the defaults) --------------------------

// Wait for a NamedLock (the lists, the settings file, the sign-in states): 15000 ms.
void Set_Named_Lock_Timeout(int iMs);
// Limit for the whole reply of a status request: 5000 ms.
void Set_Status_Timeout(int iMs);

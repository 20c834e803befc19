// Acting as a NAS user: the one place where the programs that run as root (the web CGI and the
// control command) look a user up and take the user's identity, either for a while (effective
// ids, restored) or for good (a forked child before it runs a program, the web CGI before it lists
// folders). Also the one place where the three programs ask the platform for a user's home
// folder (Lookup_Home, which Get_Home_Path and the control library's Get_Home_By_User give in
// their forms) and build the paths of the settings folder and the credentials file in it. The
// daemon runs as its user throughout: for it the effective switch is a no-op, and it never
// switches for good.
//
// What a switch changes: the supplementary groups, the group id and the user id, in that order
// (once the uid is the user's, the others can no longer change). What it refuses: a user the
// platform does not know, and a switch that a call fails or that does not stick. Switches are
// process-wide: a caller must not run other threads that touch files while it holds one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How long a lock on a user's file (the credentials, the account cache) is waited for. The user
// can hold it for ever, and a program that runs as root must go on to the next user; the daemon
// takes a lock held longer as a failed attempt, which it makes again later.
constexpr int kUserLockWaitMs = 3000;

// A user as the switches take it.
struct UserIdentity {
  std::string str_name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> vGroups;  // the supplementary groups, as initgroups would set them
};

// Looks the user up through the platform (Plinth_Get_User_Ids) and reads the user's groups. 0, or
// the platform's code: -EINVAL for a null name, -ENOENT for an unknown user. Reads the user and
// group databases: call it before forking a child of a process that may have threads.
int Lookup_User_Identity(const char* pszUser, UserIdentity* pIdentity);

// ---- A user's home and settings folder ---------------------------------------------------------

// The user's home folder as the platform records it (Get_User_Home_Real_Path), not canonicalised.
// 0 with *pstr_home set; -22 (logged "Null Point.") for a null user or output; otherwise the
// platform's negative code, with *pstr_home untouched and errno as the platform call left it.
int Lookup_Home(const char* pszUser, std::string* pstr_home);

// The user's canonical home folder: Lookup_Home's, resolved by Realpath. Throws std::system_error
// "Get user home path fail." (without a log line) when the platform does not know the user, or
// the error of Realpath.
std::string Get_Home_Path(std::string str_user);

// The settings folder Setting_Folder_Name in the home folder str_home.
std::string Setting_Folder_Path(const std::string& str_home);

// The credentials file Oauth_File_Name in a settings folder (Setting_Folder_Path; the daemon's
// tests put theirs elsewhere).
std::string Oauth_File_Path(const std::string& str_setting_folder);

// While alive, the process acts as the user for file access and signals: when the effective uid
// is not already the user's, a root process takes the user's groups and group (setgroups,
// setegid), then the user (seteuid); a process that is neither root nor the user can only try
// seteuid, which the kernel refuses. The destructor restores uid, group and groups, in the reverse
// order. Never throws: Code() tells whether the switch holds.
class EffectiveIdentity {
 public:
  // Switches to the looked-up user.
  explicit EffectiveIdentity(const UserIdentity& identity);
  // Looks the user up (Lookup_User_Identity; null is refused), then switches.
  explicit EffectiveIdentity(const char* pszUser);
  ~EffectiveIdentity();
  EffectiveIdentity(const EffectiveIdentity&) = delete;
  EffectiveIdentity& operator=(const EffectiveIdentity&) = delete;

  // 0 while the process acts as the user; else the lookup's code or -errno of the failed call,
  // with whatever was switched already restored.
  int Code() const { return iCode; }

 private:
  void Switch(const UserIdentity& identity);
  void Restore() noexcept;

  int iCode = 0;
  uid_t uSavedUid;
  gid_t gSavedGid;
  std::vector<gid_t> vSavedGroups;
  bool bUidSwitched = false;
  bool bGroupsSwitched = false;
};

// Makes the calling process the user for good: groups (setgroups), group (setgid), user (setuid),
// real, effective and saved ids alike. Needs root: a process without the right to change identity
// is refused, for its own user too, so that a child of such a caller never runs anything. Then
// checks that the ids stuck and, for a user other than root, that root cannot be regained.
// 0, or -errno (-EPERM when the identity did not stick), with *ppszStep (when given) naming the
// failed step: "initgroups", "setgid", "setuid" or "check". After a failure the process may be
// half-switched and must end without doing anything for the user. Only system calls: safe in a
// forked child of a process that has threads.
int Take_User_Identity(const UserIdentity& identity, const char** ppszStep = nullptr);

// Running a program, or a piece of code, as a NAS user in a forked child. Used by the control
// library (start-stop-daemon, mkdir, signals to a user's daemon) in the web CGI and the control
// command, which run with the right to change identity.
#pragma once

#include <functional>
#include <type_traits>
#include <vector>

// Exit status of a child that could not take the user's identity; never a program's own status
// that callers give a meaning (start-stop-daemon uses 0 to 4, mkdir 0 and 1).
constexpr int kExecuteIdentityFailed = 126;
// Exit status of a child whose program could not be started.
constexpr int kExecuteExecFailed = 127;
// How long a caller waits for its child by default. The programs run here (start-stop-daemon,
// mkdir) are done in moments; the child runs as the user, who can stop it or make it wait.
constexpr int kExecuteWaitMs = 10000;

// Runs fnChild in a forked child and waits for it. In the child, in this order: when bCloseFDs,
// standard input, output and error become /dev/null; every descriptor above 2 is closed; when
// pszUser is given, the child takes the user's identity for good (Take_User_Identity of
// identity.h: a failure, such as a caller without the right to change identity, ends the child
// with kExecuteIdentityFailed); then fnChild runs and its result is the child's exit status (the
// child always ends with _exit). Returns the raw wait status (0 is the only success), the failing
// code of the user's lookup (without forking), -ETIMEDOUT when the child had not ended within
// iTimeoutMs (it is then killed and reaped), or -errno of a failed fork or wait. Blocks the
// calling thread; the caller must not run other threads that hold locks fnChild needs.
int Run_As_User(bool bCloseFDs, const char* pszUser, const std::function<int()>& fnChild,
                int iTimeoutMs = kExecuteWaitMs);

// Run_As_User with a program: the child replaces itself with pszPath and the argument list
// (argument zero first, no closing null needed). A failed exec ends the child with
// kExecuteExecFailed.
int Execute_Argv(bool bCloseFDs, const char* pszUser, const char* pszPath,
                 const std::vector<const char*>& vArgs);

// Execute_By(bCloseFDs, user, "/bin/mkdir", "mkdir", "-p", path): the program's path, its argument
// zero and further arguments, all NUL-terminated texts. Result as Run_As_User's.
template <typename... Args>
int Execute_By(bool bCloseFDs, const char* pszUser, const char* pszPath, const char* pszArg0,
               Args... args) {
  static_assert((std::is_convertible_v<Args, const char*> && ...), "arguments are texts");
  return Execute_Argv(bCloseFDs, pszUser, pszPath,
                      std::vector<const char*>{pszArg0, static_cast<const char*>(args)...});
}

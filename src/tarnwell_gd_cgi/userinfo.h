// The act "userinfo": the signed-in Google account and its storage use, kept for five minutes in
// the per-user cache "userinfo.json" (with its ".lock") in the user's settings folder. Used by the
// web CGI's handler; public so tests can drive the cache.
#pragma once

#include <ctime>
#include <string>

#include "json_object.h"

// Seconds a cached account object stays valid after it was written.
constexpr time_t kUserInfoCacheLife = 300;

// The account object from the cache, or else from Google (then stored in the cache, unless the
// cache's lock was found held). 0, or -1 when asking Google failed. Runs as root; switches the
// effective identity for file work, so the caller must not run other threads that touch files
// meanwhile.
int GetUserInfo(const std::string& str_name, const std::string& str_home, Json& jsonInfo);

// The cached account object, read as the user under the shared lock, from the settings folder
// as UserFolder (tarnwell_lib.h) opens it. 0; -62 when the file is older than kUserInfoCacheLife
// (it is deleted); -1 when it is not a JSON object; -37 when the lock stayed held for
// kUserLockWaitMs (identity.h); -errno of the user lookup, the identity switch, the settings
// folder (-ENOTDIR for a symbolic link in its place), the lock file, the stat (a missing file gives -2) or the read, which takes a regular
// file only and follows no symbolic link (-EINVAL, -ELOOP).
int GetCacheUserInfo(const std::string& str_name, const std::string& str_home, Json& jsonInfo);

// Stores the account object as the user under the exclusive lock: written whole to the ".temp"
// file, then renamed over the cache. 0; -1 when writing the temporary file fails; -37 when the
// lock stayed held for kUserLockWaitMs; -errno of the user lookup, the identity switch, the
// settings folder, the lock file or the rename.
int SetCacheUserInfo(const std::string& str_name, const std::string& str_home, const Json& jsonInfo);

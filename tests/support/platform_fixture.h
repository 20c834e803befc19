// Test helpers for the platform layer's state: test users and their homes, share folders,
// recycle-bin settings, volume read-only flags and share registrations.
#pragma once

#include <string>
#include <vector>

namespace testenv {

// Users that build.sh creates for the tests (they have no real home; the test layout puts their
// homes under the build's test root).
extern const char kTestUser1[];  // "tarnwell_t1"
extern const char kTestUser2[];  // "tarnwell_t2"
// Two more, which the web CGI's tests use as their two users.
extern const char kTestUser3[];  // "tarnwell_c1"
extern const char kTestUser4[];  // "tarnwell_c2"
// A name that no password database holds.
extern const char kUnknownUser[];

// The user's home folder in the test layout (not created).
std::string HomeOf(const std::string& str_user);

// Creates the user's home folder (with parents) and returns it.
std::string MakeHome(const std::string& str_user);

// Gives the tree at str_path (links themselves, not what they name) to the user and the user's
// group. Fails the test when the user is unknown or a chown fails.
void ChownTree(const std::string& str_path, const std::string& str_user);

// Creates the folder of share S under the volume root (with parents) and returns it.
std::string MakeShareFolder(const std::string& str_share);

// A share name unique to this process and tag (tests run in parallel and share the platform
// folder), e.g. "t_bin_12345".
std::string UniqueShareName(const std::string& str_tag);

// Switches the recycle bin of a share on or off in the platform's "recycle_bin.json" (under the
// file's named lock, so parallel tests do not lose each other's changes).
void SetRecycleBin(const std::string& str_share, bool bOn);

// Sets or clears the read-only flag of volume N. Volume 1 is shared by every test that runs at
// the same time; prefer another volume number where the test allows.
void SetVolumeReadonly(int iVolume, bool bReadonly);

// The share names registered for an app tag in "share_register.json", in order (empty when none).
std::vector<std::string> RegisteredShares(const std::string& str_app_tag);

}  // namespace testenv

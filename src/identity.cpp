/*
 * Turns an account name into its uid, gid and supplementary groups, and runs the process under
 * them either for a scope or for good. EffectiveIdentity changes the effective ids in its
 * constructor and puts them back in its destructor; a failed lookup or switch leaves a negative
 * errno in iCode. Take_User_Identity gives up the old ids permanently. The remaining functions
 * resolve a user's home folder and build the settings and OAuth file paths.
 */
#include "identity.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app_names.h"
#include "platform.h"
#include "tools/helpers.h"
#include "tools/log.h"

int Lookup_User_Identity(const char* pszUser, UserIdentity* pIdentity) {
  if (pszUser == nullptr || pIdentity == nullptr) return -EINVAL;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  int iRet = Plinth_Get_User_Ids(pszUser, &uid, &gid);
  if (iRet != 0) return iRet;
  std::vector<gid_t> vGroups(32);
  int iCount = static_cast<int>(vGroups.size());
  // When the buffer is too small, getgrouplist fails and stores the needed count. With 40 groups
  // the first call leaves 40 in iCount, the vector grows to 41, and the second call fills 40.
  while (getgrouplist(pszUser, gid, vGroups.data(), &iCount) < 0) {
    vGroups.resize(static_cast<size_t>(iCount) + 1);
    iCount = static_cast<int>(vGroups.size());
  }
  vGroups.resize(static_cast<size_t>(iCount));
  // The output is written only from here on, so a failed lookup leaves the caller's struct
  // untouched.
  pIdentity->str_name = pszUser;
  pIdentity->uid = uid;
  pIdentity->gid = gid;
  pIdentity->vGroups = std::move(vGroups);
  return 0;
}

EffectiveIdentity::EffectiveIdentity(const UserIdentity& identity)
    : uSavedUid(geteuid()), gSavedGid(getegid()) {
  Switch(identity);
}

EffectiveIdentity::EffectiveIdentity(const char* pszUser)
    : uSavedUid(geteuid()), gSavedGid(getegid()) {
  UserIdentity identity;
  iCode = Lookup_User_Identity(pszUser, &identity);
  if (iCode == 0) Switch(identity);
}

EffectiveIdentity::~EffectiveIdentity() { Restore(); }

void EffectiveIdentity::Switch(const UserIdentity& identity) {
  // Only the uid is compared: a process already running as this user keeps its present gid and
  // groups.
  if (uSavedUid == identity.uid) return;
  int iErr = 0;
  if (uSavedUid == 0) {
    // Groups first, while still root: once the uid is the user's, they cannot be changed.
    int iSaved = getgroups(0, nullptr);
    if (iSaved >= 0) {
      vSavedGroups.resize(static_cast<size_t>(iSaved));
      iSaved = getgroups(iSaved, vSavedGroups.data());
    }
    if (iSaved < 0) {
      iErr = errno;
    } else {
      vSavedGroups.resize(static_cast<size_t>(iSaved));
      if (setgroups(identity.vGroups.size(), identity.vGroups.data()) != 0) {
        iErr = errno;
      } else {
        // Set before setegid is tried, so that Restore puts the groups back even when that call
        // fails.
        bGroupsSwitched = true;
        if (setegid(identity.gid) != 0) iErr = errno;
      }
    }
  }
  if (iErr == 0) {
    if (seteuid(identity.uid) != 0) {
      iErr = errno;
    } else {
      bUidSwitched = true;
    }
  }
  if (iErr != 0) {
    LOG("Switch to user %s failed: %s\n", identity.str_name.c_str(), strerror(iErr));
    Restore();
    iCode = -iErr;
  }
}

void EffectiveIdentity::Restore() noexcept {
  // The uid first: only root may set the group and groups back.
  if (bUidSwitched && seteuid(uSavedUid) != 0) LOG("seteuid back failed: %s\n", strerror(errno));
  if (bGroupsSwitched) {
    if (setegid(gSavedGid) != 0) LOG("setegid back failed: %s\n", strerror(errno));
    if (setgroups(vSavedGroups.size(), vSavedGroups.data()) != 0) {
      LOG("setgroups back failed: %s\n", strerror(errno));
    }
  }
  // Cleared flags make a second call do nothing: after a failed switch the destructor calls this
  // again.
  bUidSwitched = false;
  bGroupsSwitched = false;
}

// Groups and gid go before the uid, because giving up root also gives up the right to change them.
// On failure the step's name goes to ppszStep; on success it receives null.
int Take_User_Identity(const UserIdentity& identity, const char** ppszStep) {
  const char* pszStep = nullptr;
  int iRet = 0;
  if (setgroups(identity.vGroups.size(), identity.vGroups.data()) != 0) {
    pszStep = "initgroups";
  } else if (setgid(identity.gid) != 0) {
    pszStep = "setgid";
  } else if (setuid(identity.uid) != 0) {
    pszStep = "setuid";
  }
  if (pszStep != nullptr) {
    iRet = errno != 0 ? -errno : -EPERM;
  } else {
    // No way back: a process that could regain root would go on as root.
    bool bStuck = getuid() == identity.uid && geteuid() == identity.uid && getgid() == identity.gid &&
                  getegid() == identity.gid;
    // Both calls are meant to fail. A target uid of 0 skips them, since there they would succeed.
    if (!bStuck || (identity.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))) {
      pszStep = "check";
      iRet = -EPERM;
    }
  }
  if (ppszStep != nullptr) *ppszStep = pszStep;
  return iRet;
}

int Lookup_Home(const char* pszUser, std::string* pstr_home) {
  if (pszUser == nullptr || pstr_home == nullptr) {
    LOG("Null Point.\n");
    return -22;
  }
  char szBuf[4096] = {0};
  errno = 0;
  int iRet = Get_User_Home_Real_Path(0, pszUser, sizeof(szBuf), szBuf);
  if (iRet < 0) return iRet;
  *pstr_home = szBuf;
  return 0;
}

std::string Get_Home_Path(std::string str_user) {
  std::string str_home;
  int iRet = Lookup_Home(str_user.c_str(), &str_home);
  if (iRet < 0) {
    // Lookup_Home cleared errno first, so a nonzero value was set during the lookup; otherwise the
    // negated return code serves.
    int iCode = errno != 0 ? errno : -iRet;
    throw std::system_error(iCode, std::system_category(), "Get user home path fail.");
  }
  return Realpath(str_home);
}

std::string Setting_Folder_Path(const std::string& str_home) {
  return Path_Join(str_home, Setting_Folder_Name);
}

std::string Oauth_File_Path(const std::string& str_setting_folder) {
  return Path_Join(str_setting_folder, Oauth_File_Name);
}

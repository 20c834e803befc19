// The act "userinfo" and its five-minute account cache.
#include "userinfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app_names.h"
#include "cgi.h"
#include "google_drive.h"
#include "identity.h"
#include "oauth.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/c_owners.h"
#include "tools/file_replace.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

std::string Cache_Path(const std::string& str_home) {
  return Path_Join(Setting_Folder_Path(str_home), UserInfo_File_Name);
}

int Neg_Errno(int iDefault) { return errno != 0 ? -errno : iDefault; }

// Largest cache file taken in; anything larger is not ours.
constexpr size_t kMaxCacheFile = 1 << 20;

// Looks the user up and switches the effective identity to the user's (groups included, so
// nothing is reached through root's groups). 0 with *pupAs holding the switch, or a negative code.
int Act_As_User(const std::string& str_name, std::unique_ptr<EffectiveIdentity>* pupAs) {
  UserIdentity identity;
  int iRet = Lookup_User_Identity(str_name.c_str(), &identity);
  if (iRet != 0) {
    LOG("getpwnam %s\n", strerror(-iRet));
    return iRet;
  }
  *pupAs = std::make_unique<EffectiveIdentity>(identity);
  iRet = (*pupAs)->Code();
  if (iRet != 0) {
    pupAs->reset();
    LOG("seteuid %s\n", strerror(-iRet));
  }
  return iRet;
}

// The cache's lock file, locked (LOCK_SH or LOCK_EX) within kUserLockWaitMs into *pLock: the
// user can hold it for ever. 0, -37 (logged) when it stayed held, or -errno.
int Lock_Cache(const std::string& str_cache, int iOperation, ScopedFd* pLock) {
  int iFd = -1;
  int iRet = Get_File_Lock_At(AT_FDCWD, (str_cache + ".lock").c_str(), iOperation, kUserLockWaitMs, &iFd);
  if (iRet != 0) {
    LOG("Lock of %s.lock: %d\n", str_cache.c_str(), iRet);
    return iRet;
  }
  pLock->reset(iFd);
  return 0;
}

}  // namespace

int GetCacheUserInfo(const std::string& str_name, const std::string& str_home, Json& jsonInfo) {
  std::unique_ptr<EffectiveIdentity> upAs;
  int iRet = Act_As_User(str_name, &upAs);
  if (iRet != 0) return iRet;
  std::string str_cache = Cache_Path(str_home);
  ScopedFd lock;
  iRet = Lock_Cache(str_cache, LOCK_SH, &lock);
  if (iRet != 0) return iRet;
  struct stat st;
  if (fstatat(AT_FDCWD, str_cache.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Neg_Errno(-1);
  if (time(nullptr) - st.st_mtime > kUserInfoCacheLife) {
    unlink(str_cache.c_str());
    return -62;
  }
  char* pszText = nullptr;
  iRet = Cache_Regular_File_At(AT_FDCWD, str_cache.c_str(), kMaxCacheFile, &pszText);
  CText upText(pszText);
  if (iRet != 0) return iRet;
  try {
    Json json = Json::ParseString(pszText);
    if (json.GetType() != Json::Type_Object) return -1;
    jsonInfo = json;
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SetCacheUserInfo(const std::string& str_name, const std::string& str_home, const Json& jsonInfo) {
  std::unique_ptr<EffectiveIdentity> upAs;
  int iRet = Act_As_User(str_name, &upAs);
  if (iRet != 0) return iRet;
  std::string str_cache = Cache_Path(str_home);
  ScopedFd lock;
  iRet = Lock_Cache(str_cache, LOCK_EX, &lock);
  if (iRet != 0) return iRet;
  ReplaceOptions options;
  options.str_temp = str_cache + ".temp";
  options.mode = 0644;
  ReplaceStep eStep = ReplaceStep::kNone;
  iRet = Replace_File(str_cache, jsonInfo.ToJsonString(JSON_C_TO_STRING_PLAIN), options, &eStep);
  if (iRet != 0 && eStep == ReplaceStep::kRename) {
    LOG("rename %s\n", strerror(-iRet));
    return iRet;
  }
  if (iRet != 0) {
    LOG("ToFile %s\n", strerror(-iRet));
    return -1;
  }
  return 0;
}

int GetUserInfo(const std::string& str_name, const std::string& str_home, Json& jsonInfo) {
  int iRet = GetCacheUserInfo(str_name, str_home, jsonInfo);
  if (iRet == 0) {
    LOG("Get Cached User Info success\n");
    return 0;
  }
  LOG("Get Cached User Info fail %d\n", iRet);
  try {
    GoogleOAuth auth(str_name, Oauth_File_Path(Setting_Folder_Path(str_home)));
    GoogleDrive drive(auth, "./", false);
    jsonInfo = drive.GetUserInfo();
  } catch (const std::exception& e) {
    LOG("GetUserInfo %s\n", e.what());
    return -1;
  }
  // A lock that was held once is not waited for again.
  if (iRet != kLockTimeout) SetCacheUserInfo(str_name, str_home, jsonInfo);
  return 0;
}

int Cgi_UserInfo(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  std::string str_home;
  int iRet = Home_Or_Answer(str_user, Error_Response_of_Get, nullptr, &str_home);
  if (iRet != 0) return iRet;
  Json jsonInfo;
  iRet = GetUserInfo(str_user, str_home, jsonInfo);
  if (iRet != 0) {
    Error_Response_of_Get(iRet);
    return iRet;
  }
  Json jsonAnswer;
  jsonAnswer.AddObject("success", Json(true));
  jsonAnswer.AddObject("userinfo", jsonInfo);
  fputs(jsonAnswer.ToJsonString().c_str(), stdout);
  return 0;
}

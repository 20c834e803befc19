// The act "userinfo" and its five-minute account cache.
#include "userinfo.h"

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
#include "tools/file_replace.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// Largest cache file taken in; anything larger is not ours.
constexpr size_t kMaxCacheFile = 1 << 20;

// Acts as the user and opens the user's settings folder, in which the cache, its lock and its
// temporary file lie. 0 with *pupAs and *pupFolder holding both, or a negative code (logged).
int Open_As_User(const std::string& str_name, const std::string& str_home,
                 std::unique_ptr<EffectiveIdentity>* pupAs, std::unique_ptr<UserFolder>* pupFolder) {
  // The lookup comes before any switch, so an unknown user leaves both out-pointers as they were.
  UserIdentity identity;
  int iRet = Lookup_User_Identity(str_name.c_str(), &identity);
  if (iRet != 0) {
    LOG("getpwnam %s\n", strerror(-iRet));
    return iRet;
  }
  // Groups included, so nothing is reached through root's groups.
  *pupAs = std::make_unique<EffectiveIdentity>(identity);
  // Construction attempts the switch and Code() reports it. A failed guard is dropped at once, so
  // a caller never holds an identity object that did not take effect.
  iRet = (*pupAs)->Code();
  if (iRet != 0) {
    pupAs->reset();
    LOG("seteuid %s\n", strerror(-iRet));
    return iRet;
  }
  *pupFolder = std::make_unique<UserFolder>(str_home);
  iRet = (*pupFolder)->Code();
  // On this failure *pupAs is still set: the switch lasts until the caller's pointer goes out of
  // scope.
  if (iRet != 0) LOG("open %s\n", strerror(-iRet));
  return iRet;
}

// The cache's lock (LOCK_SH or LOCK_EX) into *pLock. 0, or its code (logged).
int Lock_Cache(const UserFolder& folder, const std::string& str_home, int iOperation, ScopedFd* pLock) {
  int iRet = folder.Lock(UserInfo_File_Name, iOperation, pLock);
  if (iRet != 0) {
    LOG("Lock of %s.lock: %d\n", Path_Join(Setting_Folder_Path(str_home), UserInfo_File_Name).c_str(), iRet);
  }
  return iRet;
}

}  // namespace

int GetCacheUserInfo(const std::string& str_name, const std::string& str_home, Json& jsonInfo) {
  // Declaration order matters here and in SetCacheUserInfo: destruction runs backwards, so the
  // lock is released and the folder closed before the identity guard ends.
  std::unique_ptr<EffectiveIdentity> upAs;
  std::unique_ptr<UserFolder> upFolder;
  int iRet = Open_As_User(str_name, str_home, &upAs, &upFolder);
  if (iRet != 0) return iRet;
  ScopedFd lock;
  iRet = Lock_Cache(*upFolder, str_home, LOCK_SH, &lock);
  if (iRet != 0) return iRet;
  struct stat st;
  iRet = upFolder->Stat(UserInfo_File_Name, &st);
  if (iRet != 0) return iRet;
  // The comparison is strict: an age of 300 seconds is still served, 301 is not. A modification
  // time in the future gives a negative age and counts as fresh.
  if (time(nullptr) - st.st_mtime > kUserInfoCacheLife) {
    // The shared lock, held since before the stat, keeps writers out, so the file removed is the
    // one whose age was measured. Another reader may have removed it first, hence the ignored
    // result.
    upFolder->Remove(UserInfo_File_Name);
    return -62;
  }
  std::string str_text;
  iRet = upFolder->Read(UserInfo_File_Name, kMaxCacheFile, &str_text);
  if (iRet != 0) return iRet;
  try {
    // Parsed into a local object first, so jsonInfo changes only once the text has proved to be a
    // JSON object.
    Json json = Json::ParseString(str_text);
    if (json.GetType() != Json::Type_Object) return -1;
    jsonInfo = json;
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int SetCacheUserInfo(const std::string& str_name, const std::string& str_home, const Json& jsonInfo) {
  std::unique_ptr<EffectiveIdentity> upAs;
  std::unique_ptr<UserFolder> upFolder;
  int iRet = Open_As_User(str_name, str_home, &upAs, &upFolder);
  if (iRet != 0) return iRet;
  ScopedFd lock;
  // Exclusive, because the temporary name below is fixed: two writers at once would share one
  // temporary file.
  iRet = Lock_Cache(*upFolder, str_home, LOCK_EX, &lock);
  if (iRet != 0) return iRet;
  ReplaceOptions options;
  options.str_temp = std::string(UserInfo_File_Name) + ".temp";
  options.mode = 0644;
  ReplaceStep eStep = ReplaceStep::kNone;
  iRet = upFolder->Replace(UserInfo_File_Name, jsonInfo.ToJsonString(JSON_C_TO_STRING_PLAIN), options, &eStep);
  // eStep tells a failed rename, which keeps its own code, from a failure in an earlier step,
  // which becomes -1.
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
  // Any nonzero code counts as a miss. A file 400 seconds old, for example, is deleted and gives
  // -62, then Google is asked and the new answer is stored.
  int iRet = GetCacheUserInfo(str_name, str_home, jsonInfo);
  if (iRet == 0) {
    LOG("Get Cached User Info success\n");
    return 0;
  }
  LOG("Get Cached User Info fail %d\n", iRet);
  try {
    // The cache read's guards ended with its return, so no cache lock is held during the network
    // request.
    GoogleOAuth auth(str_name, Oauth_File_Path(Setting_Folder_Path(str_home)));
    GoogleDrive drive(auth, "./", false);
    jsonInfo = drive.GetUserInfo();
  } catch (const std::exception& e) {
    LOG("GetUserInfo %s\n", e.what());
    return -1;
  }
  // A lock that was held once is not waited for again.
  if (iRet != kLockTimeout) SetCacheUserInfo(str_name, str_home, jsonInfo);
  // The store's result is ignored: the account is already in jsonInfo, and a failed store only
  // costs another request next time.
  return 0;
}

int Cgi_UserInfo(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  std::string str_home;
  // The error writer is handed over as an argument, so a failure returns from here without writing
  // a second answer.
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

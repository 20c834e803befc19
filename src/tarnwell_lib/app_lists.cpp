// The app-wide lists in the app's etc folder: the enabled users ("userlist.json"), the signed-in
// users ("loginlist.json") and the shares registered for the app ("reg_share.json").
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "identity.h"
#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/file_replace.h"
#include "tools/log.h"

using namespace tarnwell_lib_detail;

namespace {

// Keeps three JSON files, each read, changed and rewritten under a NamedLock taken on its own
// path, so two callers cannot overwrite each other's change. The enabled users are an array under
// the key "user", the signed-in users a bare array, and the shares an object from user name to
// share name. Sign-in and sign-out edit the first two, and startall and stopall work from a copy
// of the enabled users. Changing a share also passes the whole set of shares to the system before
// the file is replaced.
constexpr char kAppTag[] = "app#tarnwellGoogledrive";

// Writes an array of names to "loginlist.json" through "loginlist.json.tmp". 0 or -errno.
int Write_Login_List(json_object* pList) {
  ReplaceOptions options;
  options.str_temp = std::string(kLoginListFile) + ".tmp";
  options.mode = 0644;
  return Replace_File(kLoginListFile, json_object_to_json_string_ext(pList, JSON_C_TO_STRING_PLAIN), options);
}

}  // namespace

namespace tarnwell_lib_detail {

std::vector<std::string> Strings_Of(json_object* pList) {
  std::vector<std::string> vNames;
  for (int i = 0, n = Json_List_Size(pList); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    // Entries that give no string are left out, so the result can be shorter than the array.
    if (pszName != nullptr) vNames.emplace_back(pszName);
  }
  return vNames;
}

// Hands out a copy, so a caller can go through the users after the lock is gone. On a lock
// timeout, or -17 when there is no "user" list, *pvUsers stays as it was.
int Read_User_List(std::vector<std::string>* pvUsers) {
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) return kLockTimeout;
  JsonPtr upList(Json_From_File(kUserListFile));
  json_object* pUsers = Json_Dict_Find_List(upList.get(), "user");
  if (pUsers == nullptr) return -17;
  *pvUsers = Strings_Of(pUsers);
  return 0;
}

}  // namespace tarnwell_lib_detail

// The return value only tells whether the list could be read; the answer is in *pbEnable. It is
// set to false first, so a failed call never leaves a user looking enabled.
int Check_User(const char* pszUser, bool* pbEnable) {
  if (pbEnable != nullptr) *pbEnable = false;
  if (pszUser == nullptr || pbEnable == nullptr) return -1;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) {
    LOG("Get userlist lock error %s %s\n", kUserListFile, strerror(-lock.Code()));
    // The lock's own code goes back here, not kLockTimeout as in the other functions.
    return lock.Code();
  }
  JsonPtr upList(Json_From_File(kUserListFile));
  if (!upList) return kUnreadableList;
  for (const std::string& str_name : Strings_Of(Json_Dict_Find_List(upList.get(), "user"))) {
    if (str_name == pszUser) {
      *pbEnable = true;
      break;
    }
  }
  return 0;
}

// A name passes when both its ids and its home can be looked up and its uid is not 0. Start_All
// runs the same check on names already listed, since the file may hold names that never came
// through Add_User.
int Check_Enable_Name(const char* pszUser) {
  if (pszUser == nullptr) return -EINVAL;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string str_home;
  if (Plinth_Get_User_Ids(pszUser, &uid, &gid) != 0 || Lookup_Home(pszUser, &str_home) != 0) {
    LOG("\"%s\" is not a NAS user\n", pszUser);
    return -EINVAL;
  }
  if (uid == 0) {
    LOG("\"%s\" is root: never enabled\n", pszUser);
    return -EACCES;
  }
  return 0;
}

int Add_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  int iCheck = Check_Enable_Name(pszUser);
  if (iCheck != 0) return iCheck;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upList(Json_From_File(kUserListFile));
  // An unreadable file is an error and not an empty list: starting afresh would drop the other
  // enabled users on the write below.
  if (!upList) return kUnreadableList;
  json_object* pUsers = Json_Dict_Find_List(upList.get(), "user");
  if (pUsers == nullptr) {
    if (Json_Dict_Add_List(upList.get(), "user", Json_List_Init()) != 0) return kUnreadableList;
    // Looked up again so that the name is appended to the list held inside upList, which is what
    // gets written.
    pUsers = Json_Dict_Find_List(upList.get(), "user");
  }
  bool bListed = false;
  for (const std::string& str_name : Strings_Of(pUsers)) bListed = bListed || str_name == pszUser;
  if (!bListed) Json_List_Add_Str(pUsers, pszUser);
  return Json_To_File(kUserListFile, upList.get());
}

// Builds a new list without the name, so repeated entries go too: removing "ann" from ann, bob,
// ann leaves bob. The new file holds nothing but the "user" list.
int Remove_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kUserListFile);
  if (lock.Code() != 0) return kLockTimeout;
  JsonPtr upOld(Json_From_File(kUserListFile));
  if (!upOld) return -1;
  JsonPtr upNew(Json_Dict_Init());
  json_object* pUsers = Json_List_Init();
  for (const std::string& str_name : Strings_Of(Json_Dict_Find_List(upOld.get(), "user"))) {
    if (str_name != pszUser) Json_List_Add_Str(pUsers, str_name.c_str());
  }
  Json_Dict_Add_List(upNew.get(), "user", pUsers);
  // A failed write leaves the user enabled: the caller must hear of it.
  return Json_To_File(kUserListFile, upNew.get());
}

int Add_Login_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kLoginListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upList(json_object_from_file(kLoginListFile));
  // Unlike the user list, a missing or malformed file simply starts as an empty array.
  if (!upList || !json_object_is_type(upList.get(), json_type_array)) upList.reset(Json_List_Init());
  for (const std::string& str_name : Strings_Of(upList.get())) {
    // Check_Login calls this after every confirmed sign-in, so a name already listed costs no
    // write.
    if (str_name == pszUser) return 0;
  }
  Json_List_Add_Str(upList.get(), pszUser);
  return Write_Login_List(upList.get());
}

int Remove_Login_User(const char* pszUser) {
  if (pszUser == nullptr) return -1;
  NamedLock lock(kLoginListFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock error\n");
    return kLockTimeout;
  }
  JsonPtr upOld(json_object_from_file(kLoginListFile));
  if (!upOld || !json_object_is_type(upOld.get(), json_type_array)) return 0;
  JsonPtr upNew(Json_List_Init());
  bool bDropped = false;
  for (int i = 0, n = Json_List_Size(upOld.get()); i < n; ++i) {
    json_object* pEntry = Json_List_Child(upOld.get(), i);
    const char* pszName = Json_Get_String(pEntry);
    if (pszName != nullptr && strcmp(pszName, pszUser) == 0) {
      bDropped = true;
    } else {
      // json_object_array_add takes over a reference, while upOld still holds its own;
      // json_object_get supplies the extra one. Entries that are not strings are carried over
      // unchanged.
      json_object_array_add(upNew.get(), json_object_get(pEntry));
    }
  }
  return bDropped ? Write_Login_List(upNew.get()) : 0;
}

// Sets the user's one share from pszPath, or drops it when pszPath is null.
int RegisterShareFolder(const char* pszUser, const char* pszPath) {
  if (pszUser == nullptr) {
    LOG("EINVAL\n");
    return -22;
  }
  NamedLock lock(kRegShareFile);
  if (lock.Code() != 0) {
    LOG("Get_File_Lock %d\n", lock.Code());
    LOG("Get_File_Lock getuid %d\n", static_cast<int>(geteuid()));
    return kLockTimeout;
  }
  JsonPtr upShares(Json_From_File(kRegShareFile));
  if (!upShares || !json_object_is_type(upShares.get(), json_type_object)) upShares.reset(Json_Dict_Init());
  if (pszPath != nullptr) {
    char szShare[4096];
    memset(szShare, 0, sizeof(szShare));
    int iRet = Get_Share_Name_From_Path(0, pszPath, sizeof(szShare), szShare);
    if (iRet < 0) {
      LOG("Get_Share_Name_From_Path error %s\n", pszPath);
      return iRet;
    }
    LOG("Get_Share_Name_From_Path  %s\n", szShare);
    json_object* pOld = nullptr;
    if (json_object_object_get_ex(upShares.get(), pszUser, &pOld) && Json_Get_String(pOld) != nullptr &&
        strcmp(Json_Get_String(pOld), szShare) == 0) {
      // An unchanged share ends here, with neither a registration nor a write.
      return 0;
    }
    Json_Dict_Add_Str(upShares.get(), pszUser, szShare);
  } else {
    json_object_object_del(upShares.get(), pszUser);
  }

  // The full set is passed each time, led by "Home": with ann on "docs" and bob on "media", three
  // names go out.
  std::vector<std::string> vShares{"Home"};
  json_object_object_foreach(upShares.get(), pszKey, pValue) {
    (void)pszKey;
    if (Json_Get_String(pValue) != nullptr) vShares.emplace_back(Json_Get_String(pValue));
  }
  std::vector<const char*> vNames;
  // These pointers refer into vShares, which must not change until the call below is done.
  for (const std::string& str_share : vShares) vNames.push_back(str_share.c_str());
  int iRet = Set_Share_Register(kAppTag, static_cast<int>(vNames.size()), vNames.data());
  // Leaving before the write keeps the old share on file, so a retry is not cut short by the
  // comparison above.
  if (iRet != 0) {
    LOG("Set_Share_Register\n");
    return iRet;
  }

  char* pszReal = nullptr;
  char* pszTemp = nullptr;
  iRet = Prepare_Update_Paths(kRegShareFile, &pszReal, &pszTemp);
  CText upReal(pszReal);
  CText upTemp(pszTemp);
  if (iRet != 0) {
    LOG("Prepare_Update_Paths\n");
    return iRet;
  }
  ReplaceOptions options;
  options.str_temp = pszTemp;
  ReplaceStep eStep = ReplaceStep::kNone;
  iRet = Replace_File(kRegShareFile, json_object_to_json_string_ext(upShares.get(), JSON_C_TO_STRING_PLAIN),
                      options, &eStep);
  // Failures before the rename become -1; a failed rename keeps its own code.
  if (iRet != 0 && eStep != ReplaceStep::kRename) {
    LOG("json_object_to_file\n");
    return -1;
  }
  if (iRet != 0) LOG("rename\n");
  return iRet;
}

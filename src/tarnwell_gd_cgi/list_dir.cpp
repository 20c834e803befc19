// The act "list_dir": one folder of the settings page's tree, with continuation files for pending
// Drive pages.
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_names.h"
#include "cgi.h"
#include "google_drive.h"
#include "identity.h"
#include "list_dir.h"
#include "local_fs.h"
#include "oauth.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/c_owners.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "user_setting.h"

namespace {

bool Has_Children_Array(json_object* pObj) {
  json_object* pChildren = Json_Member(pObj, "children");
  return pChildren != nullptr && json_object_is_type(pChildren, json_type_array);
}

// A new object holding pFrom's "children" and, when it has one, its "cursor": what a continuation
// file carries from one request to the next.
JsonPtr Children_And_Cursor(json_object* pFrom) {
  JsonPtr upTo(json_object_new_object());
  json_object_object_add(upTo.get(), "children", json_object_get(Json_Member(pFrom, "children")));
  json_object* pCursor = Json_Member(pFrom, "cursor");
  if (pCursor != nullptr) json_object_object_add(upTo.get(), "cursor", json_object_get(pCursor));
  return upTo;
}

// The answer with its children and cursor taken from the continuation file, or null.
JsonPtr Read_Continuation(const std::string& str_setting_dir, const std::string& str_token) {
  LOG("Using next_token\n");
  ListDirCacheDir dir;
  json_object* pStored = nullptr;
  if (dir.Open(str_setting_dir) == 0 && Read_List_Dir_Cache(dir, str_token, &pStored) == 0) {
    JsonPtr upStored(pStored);
    if (Has_Children_Array(upStored.get())) return Children_And_Cursor(upStored.get());
  }
  LOG("Get Next Token Error\n");
  return nullptr;
}

// Fills the answer; true when Drive pages are pending. Throws the listing's failures.
bool List_Tree(Sync_Setting* pSetting, GoogleDrive* pDrive, LocalFS* pLocal, json_object* pAnswer,
               const std::string& str_path, const std::string& str_id) {
  if (!str_path.empty()) {
    return Get_Json_Children(pSetting, pDrive, pLocal, pAnswer, str_path, str_id) == 1;
  }
  json_object* pChildren = Json_Member(pAnswer, "children");
  json_object* pRoot = nullptr;
  bool bFresh = json_object_array_length(pChildren) == 0;
  if (bFresh) {
    pRoot = json_object_new_object();
    json_object_object_add(pRoot, "text", json_object_new_string("GoogleDrive"));
    json_object_object_add(pRoot, "id", json_object_new_string(pDrive->GetRootInfo()->GetID().c_str()));
    json_object_object_add(pRoot, "path", json_object_new_string("/"));
    json_object_object_add(pRoot, "checked", json_object_new_boolean(true));
    json_object_array_add(pChildren, pRoot);
  } else {
    pRoot = json_object_array_get_idx(pChildren, 0);
  }
  if (pSetting->listExPath.empty()) return false;
  json_object_object_add(pRoot, "cls", json_object_new_string("x-tree-checked-down"));
  // A continued root keeps what it holds and goes on with its own Drive id and cursor.
  if (bFresh || !Has_Children_Array(pRoot)) {
    json_object_object_add(pRoot, "children", json_object_new_array());
  }
  return Get_Json_Children(pSetting, pDrive, pLocal, pRoot, "/", Json_Member_String(pRoot, "id")) == 1;
}

}  // namespace

int Become_User(const std::string& str_user) {
  UserIdentity identity;
  int iRet = Lookup_User_Identity(str_user.c_str(), &identity);
  return iRet != 0 ? iRet : Take_User_Identity(identity);
}

int Cgi_ListDir(P_APP_CGI_AGENT& agent) {
  const char* pszId = agent.Get_Param("id");
  const char* pszPath = agent.Get_Param("path");
  const char* pszToken = agent.Get_Param("next_token");
  if (pszId == nullptr || pszPath == nullptr) {
    Error_Response_of_Get(-22);
    return -22;
  }
  std::string str_id = pszId;
  std::string str_path = pszPath;
  // The id goes into a Drive query and the path into the local listing: neither may carry more.
  if ((!str_id.empty() && !Is_Valid_Drive_Id(str_id)) || !Is_Valid_Tree_Path(str_path)) {
    LOG("Bad folder %s\n", str_id.c_str());
    Error_Response_of_Get(-22);
    return -22;
  }
  std::string str_user = Session_User(agent);

  std::string str_home;
  std::unique_ptr<GoogleOAuth> upAuth;
  std::unique_ptr<GoogleDrive> upDrive;
  try {
    LOG("Init auth\n");
    str_home = Get_Home_Path(str_user);
    upAuth = std::make_unique<GoogleOAuth>(str_user, Oauth_File_Path(Setting_Folder_Path(str_home)));
    LOG("Init auth over\n");
    upDrive = std::make_unique<GoogleDrive>(*upAuth, "./", false);
  } catch (const std::exception& e) {
    LOG("Init error %s\n", e.what());
    Error_Response_of_Get(kDriveNotStarted);
    return kDriveNotStarted;
  }
  LOG("Get userinfo over\n");

  int iRet = Become_User(str_user);
  if (iRet != 0) {
    LOG("Get User Home Path Error\n");
    Error_Response_of_Get(iRet);
    return iRet;
  }

  std::string str_setting_dir = Setting_Folder_Path(str_home);
  LOG("%s %s/%s\n", str_user.c_str(), str_setting_dir.c_str(), Setting_File_Name);
  Sync_Setting setting;
  std::unique_ptr<LocalFS> upLocal;
  // Without following a link, and a FIFO in its place is refused, not waited on.
  if (Load_Setting(str_user.c_str(), str_home.c_str(), &setting) == 0) {
    try {
      // A sync folder that holds the home holds the settings folder too: never offered.
      upLocal = std::make_unique<LocalFS>(setting.GetLocalRoot(), nullptr,
                                          std::vector<std::string>{str_setting_dir});
    } catch (const std::exception& e) {
      // A sync folder that is gone (or unreadable) leaves the Drive side still worth listing.
      LOG("LocalFS %s %s\n", setting.GetLocalRoot(), e.what());
    }
  } else {
    setting.SetDefault(str_user);
    // Without settings nothing is excluded.
    setting.listExPath.clear();
  }

  JsonPtr upAnswer;
  if (pszToken != nullptr && pszToken[0] != '\0') upAnswer = Read_Continuation(str_setting_dir, pszToken);
  if (!upAnswer) {
    upAnswer.reset(json_object_new_object());
    json_object_object_add(upAnswer.get(), "children", json_object_new_array());
  }

  bool bMore = false;
  try {
    bMore = List_Tree(&setting, upDrive.get(), upLocal.get(), upAnswer.get(), str_path, str_id);
  } catch (const std::exception& e) {
    LOG("List error %s\n", e.what());
    Error_Response_of_Get(kDriveNotStarted);
    return kDriveNotStarted;
  }

  if (bMore) {
    JsonPtr upStore = Children_And_Cursor(upAnswer.get());
    ListDirCacheDir dir;
    std::string str_hash;
    iRet = dir.Open(str_setting_dir);
    if (iRet == 0) iRet = Write_List_Dir_Cache(dir, upStore.get(), &str_hash);
    if (iRet != 0) {
      Error_Response_of_Get(iRet);
      return iRet;
    }
    json_object_object_add(upAnswer.get(), "next_token", json_object_new_string(str_hash.c_str()));
  }
  json_object_object_add(upAnswer.get(), "has_more", json_object_new_boolean(bMore));
  json_object_object_add(upAnswer.get(), "success", json_object_new_boolean(true));
  Print_Json(upAnswer.get());
  return 0;
}

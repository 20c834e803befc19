// The settings actions: "check_set", "get_conf", "set_conf".
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_names.h"
#include "cgi.h"
#include "execute.h"
#include "identity.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/c_owners.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "user_setting.h"

namespace {

// Answers the web page's requests to test, read and save a user's sync settings. Each handler
// takes the user from the session and prints its own answer, also on failure, so a caller must not
// print another. Saving checks the sign-in, normalises the folder path, tests the folder before
// and after creating it, and then follows one of two paths: a first save registers the folder,
// stores the settings, adds the user and starts the daemon, while a later save swaps the
// registered folder and restarts the daemon only when needed.
constexpr int kPathBuf = 4096;

std::string Real(const std::string& str_path) {
  // A path that does not resolve gives an empty string, so callers test for empty before comparing
  // paths.
  char szReal[PATH_MAX];
  return realpath(str_path.c_str(), szReal) != nullptr ? std::string(szReal) : std::string();
}

// Read as the user without following a link: the file lies in a folder the user controls.
int Load_Settings(const std::string& str_user, const char* pszHome, Sync_Setting* pSetting) {
  return Load_Setting(str_user.c_str(), pszHome, pSetting);
}

// SaveConf of the settings as the user's; a failure is logged and answered through the changing
// table. SaveConf's code.
int Save_Or_Answer(Sync_Setting* pSetting, const std::string& str_user, const std::string& str_home) {
  int iRet = SaveConf(pSetting, str_user.c_str(), str_home.c_str());
  if (iRet != 0) {
    LOG("Save Json error %s\n", strerror(-iRet));
    Error_Response_of_Set(iRet);
  }
  return iRet;
}

// Start_Daemon for the user; a failure is logged and answered through the changing table.
int Start_Or_Answer(const std::string& str_user) {
  int iRet = Start_Daemon(str_user.c_str());
  if (iRet != 0) {
    LOG("Start Daemon error\n");
    Error_Response_of_Set(iRet);
  }
  return iRet;
}

}  // namespace

// Returns 0 for a folder inside the user's home or inside a share the user may write to,
// kRootInSettingFolder for one inside the settings folder, and -22 for everything else, including
// a failed identity switch or an exception. It is called both before and after the folder is made,
// so it has to cope with a path that does not exist yet.
int Check_Sync_Root(const std::string& str_user, const std::string& str_home,
                    const std::string& str_abs_root) {
  // Resolved as the user: a path the user cannot reach is no place for the user's sync folder.
  EffectiveIdentity asUser(str_user.c_str());
  if (asUser.Code() != 0) return -22;
  try {
    std::string str_resolved = Realpath_For_Create(str_abs_root);
    if (str_resolved.empty()) {
      LOG("Sync folder %s does not resolve\n", str_abs_root.c_str());
      return -22;
    }
    std::string str_home_real = Real(str_home);
    // The settings folder holds the credentials and the daemon's own files: syncing it would hand
    // them to the Drive and take the Drive's files in over them.
    std::string str_conf_real = Realpath_For_Create(Setting_Folder_Path(str_home));
    // This test comes before the home test, which would return 0 for a settings folder that lies
    // inside the home.
    if (!str_conf_real.empty() && Is_Path_Within(str_resolved, str_conf_real)) {
      LOG("Sync folder %s lies in the settings folder\n", str_abs_root.c_str());
      return kRootInSettingFolder;
    }
    if (!str_home_real.empty() && Is_Path_Within(str_resolved, str_home_real)) return 0;

    // Outside the home, the path must belong to a share other than "homes", resolve to a place
    // within that share's real folder, and the share folder must be writable. AT_EACCESS makes the
    // check use the effective ids, which asUser has switched; the default would test the real
    // ones.
    char szShare[kPathBuf] = {0};
    if (Get_Share_Name_From_Path(0, str_resolved.c_str(), kPathBuf, szShare) == 0 &&
        strcmp(szShare, "homes") != 0) {
      char szShareDir[kPathBuf] = {0};
      if (Plinth_Get_Shared_Folder_Path(szShare, str_user.c_str(), kPathBuf, szShareDir, 0) == 0) {
        std::string str_share_real = Real(szShareDir);
        if (!str_share_real.empty() && Is_Path_Within(str_resolved, str_share_real) &&
            faccessat(AT_FDCWD, str_share_real.c_str(), W_OK, AT_EACCESS) == 0) {
          return 0;
        }
      }
    }
    LOG("Sync folder %s is outside the user's shares\n", str_abs_root.c_str());
    return -22;
  } catch (const std::exception& e) {
    LOG("Check_Sync_Root %s\n", e.what());
    return -22;
  }
}

int Cgi_Check_Set(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  std::string str_home;
  int iRet = Home_Or_Answer(str_user, Error_Response_of_Set, "Get Home Path error\n", &str_home);
  if (iRet != 0) return iRet;
  Sync_Setting setting;
  // Settings that fail to load count as not settled. The user is then removed and the daemon
  // stopped before the page is told so, which is why this otherwise reading act can need the "sid"
  // parameter.
  bool bSettle = Load_Settings(str_user, str_home.c_str(), &setting) == 0;
  if (!bSettle) {
    // Disabling the user is a change, not for a page of another site to set off.
    if (Refuse_Change_Without_Sid(agent, "check_set")) return 0;
    Remove_User(str_user.c_str());
    Stop_Daemon(str_user.c_str(), 10000);
  }
  Print_Success_Flag("settle", bSettle);
  printf("\n");
  return 0;
}

int Cgi_GetConf(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  std::string str_home;
  int iRet = Home_Or_Answer(str_user, Error_Response_of_Set, "Get Home Path error\n", &str_home);
  if (iRet != 0) return iRet;
  Sync_Setting setting;
  // A user without loadable settings is shown the defaults, so the page has something to fill its
  // form with and nothing is written here.
  if (Load_Settings(str_user, str_home.c_str(), &setting) != 0) {
    LOG("Load error\n");
    setting.SetDefault(str_user);
  }
  json_object* pConf = nullptr;
  iRet = setting.GetJson(&pConf);
  if (iRet != 0) {
    LOG("Get Json error\n");
    Error_Response_of_Set(iRet);
    return iRet;
  }
  JsonPtr upConf(pConf);
  json_object* pRoot = nullptr;
  if (!json_object_object_get_ex(pConf, "local_root", &pRoot) || Json_Get_String(pRoot) == nullptr) {
    Error_Response_of_Set(-22);
    return -22;
  }
  char szHomeShare[kPathBuf] = {0};
  char szHomeVirtual[kPathBuf] = {0};
  if (Plinth_Get_Shared_Folder_Path("Home", str_user.c_str(), kPathBuf, szHomeShare, 0) != 0 ||
      Plinth_Absolute_Path_To_Virtual_Path(4, szHomeShare, kPathBuf, szHomeVirtual, 0) < 0) {
    Error_Response_of_Set(-22);
    return -22;
  }
  std::string str_root = Json_Get_String(pRoot);
  // The prefix must end at a path boundary. If szHomeVirtual is "/homes/u1", iLen is 9:
  // "/homes/u1/Drive" is shown as "/Home/Drive", while "/homes/u12/Drive" has a "2" at index 9 and
  // stays as it is.
  size_t iLen = strlen(szHomeVirtual);
  if (str_root.compare(0, iLen, szHomeVirtual) == 0 &&
      (str_root.size() == iLen || str_root[iLen] == '/')) {
    char szShown[kPathBuf];
    snprintf(szShown, sizeof(szShown), "/%s%s", "Home", str_root.c_str() + iLen);
    Json_Dict_Add_Str(pConf, "local_root", szShown);
  }
  json_object* pAnswer = Json_Dict_Init();
  Json_Dict_Add_Bool(pAnswer, "success", true);
  // release() hands the settings over to pAnswer, so the one Json_Free below frees both; keeping
  // them in upConf would free them twice.
  Json_Dict_Add_Dict(pAnswer, "conf", upConf.release());
  Print_Json(pAnswer);
  Json_Free(pAnswer);
  return 0;
}

int Cgi_SetConf(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  // A save enables the user and starts the daemon: refused, before anything is made or
  // registered, for a user who is not signed in.
  bool bLogin = false;
  // The result is judged by bLogin alone: it starts as false, so a check that does not set it
  // refuses the save.
  Check_Login(str_user.c_str(), &bLogin);
  if (!bLogin) {
    LOG("set_conf refused: %s is not signed in\n", str_user.c_str());
    Error_Response_of_Set(kNotSignedIn);
    return kNotSignedIn;
  }
  const char* pszConf = agent.Get_Param("conf");
  JsonPtr upConf(pszConf != nullptr ? Json_From_String(pszConf) : nullptr);
  json_object* pRoot = nullptr;
  if (!upConf || !json_object_is_type(upConf.get(), json_type_object) ||
      !json_object_object_get_ex(upConf.get(), "local_root", &pRoot) ||
      Json_Get_String(pRoot) == nullptr) {
    Error_Response_of_Set(-22);
    return -22;
  }
  char szAbs[kPathBuf] = {0};
  // A result above 0 means szAbs now holds an absolute path, which is stored back as a virtual
  // one; otherwise local_root stays as the page sent it. This has to happen before SetJson takes
  // the value over.
  if (Get_Abs_Path_From_Unsubstituted_Home_Path(Json_Get_String(pRoot), str_user.c_str(), kPathBuf,
                                                szAbs) > 0) {
    char szVirtual[kPathBuf] = {0};
    if (Get_Virtual_Path_From_Abs_Path(4, szAbs, kPathBuf, szVirtual) < 1) {
      LOG("Get User Home Path Error\n");
      Print_Bare_Code(5302);
      return 0;
    }
    Json_Dict_Add_Str(upConf.get(), "local_root", szVirtual);
  }
  Sync_Setting newSet;
  int iRet = newSet.SetJson(upConf.get());
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }
  std::string str_home;
  iRet = Lookup_Home(str_user.c_str(), &str_home);
  if (iRet != 0) {
    LOG("Get User Home Path Error\n");
    Print_Bare_Code(5302);
    return iRet;
  }

  // Root creates nothing and registers nothing for a folder outside the user's own shares.
  std::string str_local = newSet.GetLocalRoot();
  iRet = Check_Sync_Root(str_user, str_home, str_local);
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }
  // Run as the user, so the folder is made with the user's own rights. With -p, missing parents
  // are created and an existing folder is no error.
  iRet = Execute_By(true, str_user.c_str(), "/bin/mkdir", "mkdir", "-p", str_local.c_str());
  if (iRet != 0) {
    printf("{ \"success\": false, \"error_code\": %d }\n", 5025);
    return iRet;
  }
  // The folder now exists: check again what it really is, in case a link was swapped meanwhile.
  iRet = Check_Sync_Root(str_user, str_home, str_local);
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }

  Sync_Setting oldSet;
  // Settings that cannot be loaded mean a first save. The user is added and the daemon started
  // only after the settings are stored, and each failing step ends the request with its own
  // answer.
  if (Load_Settings(str_user, str_home.c_str(), &oldSet) != 0) {
    char szTag[256];
    snprintf(szTag, sizeof(szTag), "%s%s", "app#", kAppId);
    const char* apszNew[] = {newSet.str_LocalRoot.c_str()};
    iRet = Set_Share_Register(szTag, 0, nullptr, 1, apszNew);
    if (iRet != 0) {
      LOG("Set_Share_Register %d\n", iRet);
      Error_Response_of_Set(iRet);
      return iRet;
    }
    iRet = Save_Or_Answer(&newSet, str_user, str_home);
    if (iRet != 0) return iRet;
    LOG("Add_User %s\n", str_user.c_str());
    iRet = Add_User(str_user.c_str());
    if (iRet != 0) {
      LOG("Add_User %s ERROR\n", str_user.c_str());
      Error_Response_of_Set(iRet);
      return iRet;
    }
    iRet = Start_Or_Answer(str_user);
    if (iRet != 0) return iRet;
    Print_Plain_Success();
    return 0;
  }

  bool bRestart = false;
  // A restart needs both a change that calls for one and a user who is enabled; if Check_User
  // fails, the daemon is left alone.
  if (oldSet.NeedsRestartFor(newSet)) {
    bool bEnable = false;
    bRestart = Check_User(str_user.c_str(), &bEnable) == 0 && bEnable;
  }
  iRet = RegisterShareFolder(str_user.c_str(), newSet.str_LocalRoot.c_str());
  if (iRet != 0) {
    LOG("RegisterShareFolder %d\n", iRet);
    Error_Response_of_Set(iRet);
    return iRet;
  }
  iRet = Save_Or_Answer(&newSet, str_user, str_home);
  if (iRet != 0) {
    // The new folder was registered before the save, so a failed save puts the old one back.
    // Save_Or_Answer has already printed the error, so only its code is returned.
    RegisterShareFolder(str_user.c_str(), oldSet.str_LocalRoot.c_str());
    return iRet;
  }
  if (!bRestart) {
    Print_Plain_Success();
    return 0;
  }
  // The new settings are already stored at this point: a failed stop or start is answered as an
  // error, but the settings stay saved. The daemon is not started again unless the stop succeeded.
  iRet = Stop_Daemon(str_user.c_str(), 10000);
  if (iRet != 0) {
    LOG("Stop Daemon error\n");
    Error_Response_of_Set(iRet);
    return iRet;
  }
  sleep(1);
  iRet = Start_Or_Answer(str_user);
  if (iRet != 0) return iRet;
  Print_Plain_Success();
  return 0;
}

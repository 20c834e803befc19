// The account actions ("check_enable", "enable", "disable", "check_login", "logout") and the
// daemon queries ("status", "error_status").
#include <json-c/json.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_names.h"
#include "cgi.h"
#include "identity.h"
#include "oauth.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/c_owners.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

// Sends SIGTERM to the user's daemon as the user, so a pid file that names another user's process
// cannot make root signal it.
void Signal_Daemon_As_User(const std::string& str_user, int iPid) {
  if (iPid <= 0) return;
  EffectiveIdentity asUser(str_user.c_str());
  if (asUser.Code() != 0) {
    LOG("kill %d %s\n", iPid, strerror(-asUser.Code()));
    return;
  }
  if (kill(iPid, SIGTERM) != 0) LOG("kill %d %s\n", iPid, strerror(errno));
}

int Query_Daemon(P_APP_CGI_AGENT& agent, const char* pszWord) {
  std::string str_user = Session_User(agent);
  bool bLogin = false;
  Check_Login(str_user.c_str(), &bLogin);
  if (!bLogin) {
    Error_Response_of_Get(kNotSignedIn);
    return kNotSignedIn;
  }
  if (!Is_Daemon_Enabled(str_user.c_str(), nullptr)) {
    Error_Response_of_Get(kDaemonNotRunning);
    return kDaemonNotRunning;
  }
  char* pszReply = nullptr;
  int iRet = GetStatus(str_user.c_str(), pszWord, &pszReply);
  CText upReply(pszReply);
  // No reply at all is answered like a reply that is no status.
  if (iRet == -ENODATA) iRet = 0;
  if (iRet != 0) {
    Error_Response_of_Get(iRet);
    return iRet;
  }
  // No reply, or one that is no JSON object (the daemon's "Not such action."), is no status.
  JsonPtr upJson(upReply ? json_tokener_parse(upReply.get()) : nullptr);
  if (!upJson || !json_object_is_type(upJson.get(), json_type_object)) {
    LOG("Bad status reply\n");
    Error_Response_of_Get(kNoStatusData);
    return kNoStatusData;
  }
  Json_Dict_Add_Bool(upJson.get(), "success", true);
  Print_Json(upJson.get());
  return 0;
}

}  // namespace

int Cgi_Check_Enable(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  bool bEnable = false;
  int iRet = Check_User(str_user.c_str(), &bEnable);
  if (iRet != 0) {
    Error_Response_of_Get(iRet);
    return iRet;
  }
  if (bEnable && !Is_Daemon_Enabled(str_user.c_str(), nullptr)) {
    // Starting a daemon is a change: an administrator's "stopall" must not be undone by a page
    // of another site.
    if (Refuse_Change_Without_Sid(agent, "check_enable")) return 0;
    iRet = Start_Daemon(str_user.c_str());
    if (iRet != 0) {
      Error_Response_of_Get(iRet);
      return iRet;
    }
    sleep(1);
    if (!Is_Daemon_Enabled(str_user.c_str(), nullptr)) bEnable = false;
  }
  Print_Success_Flag("enable", bEnable);
  return 0;
}

int Cgi_Enable(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  bool bLogin = false;
  Check_Login(str_user.c_str(), &bLogin);
  int iRet = bLogin ? 0 : kNotSignedIn;
  if (iRet == 0) iRet = Add_User(str_user.c_str());
  // Start_Daemon is content with a daemon that runs already.
  if (iRet == 0) iRet = Start_Daemon(str_user.c_str());
  if (iRet == 0) {
    Print_Plain_Success();
    return 0;
  }
  Remove_User(str_user.c_str());
  Error_Response_of_Set(iRet);
  return iRet;
}

int Cgi_Disable(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  int iRet = Remove_User(str_user.c_str());
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }
  iRet = Stop_Daemon(str_user.c_str(), 10000);
  if (iRet != 0) {
    LOG("Stop_Daemon error\n");
    Print_Fixed_Error(5401, "Stop Daemon error.");
    return iRet;
  }
  Print_Plain_Success();
  return 0;
}

int Cgi_Check_Login(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  std::string str_home;
  int iRet = Home_Or_Answer(str_user, Error_Response_of_Get, nullptr, &str_home);
  if (iRet != 0) return iRet;
  bool bLogin = false;
  Check_Login(str_user.c_str(), &bLogin);

  std::string str_url;
  if (!bLogin) {
    // A new sign-in state is a change.
    if (Refuse_Change_Without_Sid(agent, "check_login")) return 0;
    try {
      GoogleOAuth oauth(str_user, Oauth_File_Path(Setting_Folder_Path(Get_Home_Path(str_user))));
      str_url = oauth.Get_Login_Url();
    } catch (const std::exception& e) {
      LOG("Get_Login_Url %s\n", e.what());
      Error_Response_of_Get(kNotSignedIn);
      return kNotSignedIn;
    }
    std::string str_state;
    iRet = Issue_Login_State(str_user, Cgi_Request_Session_Id(), &str_state);
    if (iRet != 0) {
      Error_Response_of_Get(iRet);
      return iRet;
    }
    // The relay hands the state back as the parameter "id".
    char szUrl[4096];
    snprintf(szUrl, sizeof(szUrl), "%s&state=id%%3D%s", str_url.c_str(), str_state.c_str());
    str_url = szUrl;
  }
  json_object* pJson = Json_Dict_Init();
  Json_Dict_Add_Bool(pJson, "success", true);
  Json_Dict_Add_Bool(pJson, "login", bLogin);
  if (!bLogin) Json_Dict_Add_Str(pJson, "url", str_url.c_str());
  Print_Json(pJson);
  Json_Free(pJson);
  return 0;
}

int Cgi_Status(P_APP_CGI_AGENT& agent) { return Query_Daemon(agent, "get_status"); }

int Cgi_Error(P_APP_CGI_AGENT& agent) { return Query_Daemon(agent, "get_error"); }

int Cgi_Logout(P_APP_CGI_AGENT& agent) {
  std::string str_user = Session_User(agent);
  int iPid = 0;
  if (Is_Daemon_Enabled(str_user.c_str(), &iPid)) Signal_Daemon_As_User(str_user, iPid);

  bool bEnable = false;
  int iRet = Check_User(str_user.c_str(), &bEnable);
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }
  if (bEnable) {
    iRet = Remove_User(str_user.c_str());
    if (iRet != 0) {
      Error_Response_of_Set(iRet);
      return iRet;
    }
  }
  iRet = Logout(str_user.c_str());
  if (iRet != 0) {
    Error_Response_of_Set(iRet);
    return iRet;
  }
  RegisterShareFolder(str_user.c_str(), nullptr);
  Print_Plain_Success();
  return 0;
}

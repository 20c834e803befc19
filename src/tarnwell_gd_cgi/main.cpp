// tarnwell_gd_cgi: the program behind the app's web page, run once per request by the web server.
// Checks the web session and the user's Home share, then runs the handler of the act for the
// session's user; every request gets exactly one answer on stdout.
#include <cstdio>
#include <cstring>

#include "cgi.h"
#include "platform_cgi.h"
#include "tools/log.h"

namespace {

struct Act {
  const char* pszName;
  int (*fnHandler)(P_APP_CGI_AGENT&);
  // The act always changes something, so it needs the "sid" parameter; the cookie alone is not
  // enough. "check_enable", "check_login" and "check_set" change things only in some cases and
  // check for themselves before they do.
  bool bChanges;
  bool bReadOnlyCheck;  // a changing act refused while volume 1 is read-only
};

const Act kActs[] = {
    {"check_enable", Cgi_Check_Enable, false, false},
    {"enable", Cgi_Enable, true, true},
    {"disable", Cgi_Disable, true, true},
    {"check_login", Cgi_Check_Login, false, false},
    {"check_set", Cgi_Check_Set, false, false},
    {"logout", Cgi_Logout, true, true},
    {"userinfo", Cgi_UserInfo, false, false},
    {"status", Cgi_Status, false, false},
    {"error_status", Cgi_Error, false, false},
    {"list_dir", Cgi_ListDir, false, false},
    {"set_conf", Cgi_SetConf, true, false},
    {"get_conf", Cgi_GetConf, false, false},
};

int Run(P_APP_CGI_AGENT& agent) {
  const char* pszAct = agent.Get_Param("act");
  if (agent.Get_Param("sid") == nullptr && pszAct != nullptr && strcmp(pszAct, "login") == 0) {
    Cgi_Login_Return(agent);
    return 0;
  }
  agent.Print_Content_Type_Header();

  int iRet = Plinth_Cgi_Revive_Session(0);
  if (iRet != 0) {
    LOG("Revive_Session %s %d\n", kAppId, iRet);
    Print_Bare_Code(5000);
    return 0;
  }
  int iAuthType = Plinth_Cgi_Get_User_Auth_Type();
  const char* pszUser = Plinth_Cgi_Get_User();
  if (Plinth_Is_Home_Share_Available_For_User(0, iAuthType, pszUser) != 0) {
    if (iAuthType != 0) {
      Print_Fixed_Error(5054, "LDAP or AD User Home isn't supported.");
    } else {
      Print_Fixed_Error(5050, "Home is disabled.");
    }
    return 0;
  }
  // A revived app session without a user would make every act work for nobody in particular.
  if (agent.Revive_Session(0, kAppId) != 0 || agent.m_LoginLog.m_szUser[0] == '\0') {
    LOG("Revive_Session %s\n", kAppId);
    Print_Bare_Code(5000);
    return 0;
  }

  if (pszAct == nullptr) {
    Print_Bare_Code(5301);
    return 0;
  }
  for (const Act& act : kActs) {
    if (strcmp(pszAct, act.pszName) != 0) continue;
    if (act.bChanges && Refuse_Change_Without_Sid(agent, act.pszName)) return 0;
    if (act.bReadOnlyCheck && Is_FileSystems_ReadOnly()) return 0;
    return act.fnHandler(agent);
  }
  Print_Bare_Code(3202);
  return 0;
}

}  // namespace

int main() {
  int iRet = 0;
  try {
    P_APP_CGI_AGENT agent(0);
    iRet = Run(agent);
  } catch (const std::exception& e) {
    // Handlers answer their own failures; this only keeps a stray exception from ending the
    // request without a word in the log.
    LOG("Unhandled exception %s\n", e.what());
    iRet = -1;
  }
  fflush(stdout);
  return iRet;
}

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
  bool bReadOnlyCheck;  // a changing act refused while volume 1 is read-only
};

const Act kActs[] = {
    {"check_enable", Cgi_Check_Enable, false},
    {"enable", Cgi_Enable, true},
    {"disable", Cgi_Disable, true},
    {"check_login", Cgi_Check_Login, false},
    {"check_set", Cgi_Check_Set, false},
    {"logout", Cgi_Logout, true},
    {"userinfo", Cgi_UserInfo, false},
    {"status", Cgi_Status, false},
    {"error_status", Cgi_Error, false},
    {"list_dir", Cgi_ListDir, false},
    {"set_conf", Cgi_SetConf, false},
    {"get_conf", Cgi_GetConf, false},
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

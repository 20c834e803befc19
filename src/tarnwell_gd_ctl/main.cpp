// tarnwell_gd_ctl: the command-line front end of the control library, for the app package's
// scripts and an administrator. One command word per run; the exit status is the command's result.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http.h"
#include "platform.h"
#include "identity.h"
#include "tarnwell_lib.h"
#include "tools.h"
#include "user_setting.h"

namespace {

// The -1 becomes the exit status, which a shell sees as 255.
int Usage(const char* pszProgram) {
  printf("Usage:\n");
  printf("\t%s startall|stopall\n", pszProgram);
  printf("\t%s check_enable user\n", pszProgram);
  printf("\t%s enable|disable user\n", pszProgram);
  printf("\t%s status user\n", pszProgram);
  printf("\t%s logout_all\n", pszProgram);
  return -1;
}

int Check_Enable(const char* pszUser) {
  bool bEnable = false;
  // Check_User clears the flag before anything can fail, so an error also prints "false"; only the
  // exit status tells it from a user who is not enabled.
  int iRet = Check_User(pszUser, &bEnable);
  if (iRet != 0) LOG("Check_User error %d\n", iRet);
  printf("%s\n", bEnable ? "true" : "false");
  return iRet;
}

// The user list takes existing NAS users only, and never root.
int Enable(const char* pszUser) {
  // Add_User repeats this check, but reports a refusal only through its code and the log. Checking
  // here first lets the administrator read the reason on stderr.
  int iRet = Check_Enable_Name(pszUser);
  if (iRet == -EACCES) {
    fprintf(stderr, "enable: \"%s\" is root; a daemon never runs as root\n", pszUser);
    return iRet;
  }
  if (iRet != 0) {
    fprintf(stderr, "enable: \"%s\" is not a NAS user\n", pszUser);
    return iRet;
  }
  return Add_User(pszUser);
}

int Status(const char* pszUser, const char* pszAct) {
  char* pszStatus = nullptr;
  int iRet = GetStatus(pszUser, pszAct, &pszStatus);
  // Both tests are needed: GetStatus returns 0 with a null text when the home lookup or the
  // socket's creation fails.
  if (iRet != 0 || pszStatus == nullptr) {
    free(pszStatus);
    return -1;
  }
  printf("%s\n", pszStatus);
  free(pszStatus);
  return 0;
}

int Get_Conf(const char* pszUser) {
  Sync_Setting setting;
  std::string str_home;
  int iRet = Lookup_Home(pszUser, &str_home);
  if (iRet == 0) iRet = Load_Setting(pszUser, str_home.c_str(), &setting);
  // A failed load does not end the command: whatever the setting object then holds is printed, and
  // iRet is overwritten by GetJson's result.
  if (iRet != 0) LOG("Load error\n");
  json_object* pJson = nullptr;
  iRet = setting.GetJson(&pJson);
  if (iRet != 0) {
    LOG("Get Json error\n");
    return iRet;
  }
  // The text is a separate allocation, released with free(), while the JSON tree is owned here and
  // goes back through Json_Free.
  char* pszText = Json_To_String(pJson);
  if (pszText != nullptr) printf("%s", pszText);
  free(pszText);
  Json_Free(pJson);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Crypto_Lock cryptoLock;
  // argc can be 0, and argv[0] is then null.
  const char* pszProgram = argc > 0 ? argv[0] : "tarnwell_gd_ctl";
  if (argc < 2) return Usage(pszProgram);
  std::string str_cmd = argv[1];
  int iRet = 0;
  if (str_cmd == "check_enable" || str_cmd == "enable" || str_cmd == "disable" || str_cmd == "getconf") {
    if (argc != 3) return Usage(pszProgram);
    if (str_cmd == "check_enable") {
      iRet = Check_Enable(argv[2]);
    } else if (str_cmd == "enable") {
      iRet = Enable(argv[2]);
    } else if (str_cmd == "disable") {
      iRet = Remove_User(argv[2]);
    } else {
      iRet = Get_Conf(argv[2]);
    }
  } else if (str_cmd == "login" || str_cmd == "status") {
    if (argc != 4) return Usage(pszProgram);
    iRet = str_cmd == "login" ? Login(argv[2], argv[3]) : Status(argv[2], argv[3]);
  } else if (str_cmd == "startall") {
    // Nonzero only when the user list could not be read; users that are skipped or fail to start
    // do not change it.
    iRet = Start_All();
  } else if (str_cmd == "stopall") {
    iRet = Stop_All();
  } else if (str_cmd == "logout_all") {
    // This gives 0 even if a user's logout failed; such failures appear only in the log.
    iRet = Logout_All_Users();
  }
  fflush(stdout);
  // Only the low eight bits reach the shell, so a lock time-out of -37 shows as 219.
  return iRet;
}

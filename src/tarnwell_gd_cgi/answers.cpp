// Answer forms, the two error tables, the read-only check, the session user and home, and the
// JSON member helpers of the web CGI.
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi.h"
#include "identity.h"
#include "platform.h"
#include "tarnwell_lib.h"
#include "tools/log.h"

const char kAppId[] = "tarnwellGoogledrive";

namespace {

// "%s (%d)." with the system's text of the negated code, at most 1023 characters.
std::string System_Text(int iCode) {
  char szMsg[1024];
  snprintf(szMsg, sizeof(szMsg), "%s (%d).", strerror(-iCode), iCode);
  return szMsg;
}

void Print_Table_Answer(int iWebCode, const std::string& str_msg) {
  json_object* pJson = Json_Dict_Init();
  Json_Dict_Add_Bool(pJson, "success", false);
  Json_Dict_Add_Int(pJson, "error_code", iWebCode);
  Json_Dict_Add_Str(pJson, "error_msg", str_msg.c_str());
  Print_Json(pJson);
  Json_Free(pJson);
}

// One row of an error table: a code and the web page's code and message for it.
struct TableRow {
  int iCode;
  int iWebCode;
  const char* pszMsg;
};

// Messages both tables give.
const char kNotLoggedIn[] = "Authentication file is not found. User is not login!";
const char kCannotLock[] = "Can't lock the configuration file.";
const char kOutOfMemory[] = "Out-of-memory!";

// The row of iCode, or else iOtherWebCode with the system's text of the code.
template <size_t N>
void Print_From_Table(const TableRow (&aRows)[N], int iOtherWebCode, int iCode) {
  for (const TableRow& row : aRows) {
    if (row.iCode == iCode) {
      Print_Table_Answer(row.iWebCode, row.pszMsg);
      return;
    }
  }
  Print_Table_Answer(iOtherWebCode, System_Text(iCode));
}

}  // namespace

void Print_Bare_Code(int iWebCode) {
  printf("{ \"success\": false, \"error_code\": %d }\n", iWebCode);
}

void Print_Fixed_Error(int iWebCode, const char* pszMsg) {
  printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n", iWebCode, pszMsg);
}

void Print_Plain_Success() { printf("{ \"success\": true }\n"); }

void Print_Json(json_object* pJson) {
  char* pszText = Json_To_String(pJson);
  if (pszText != nullptr) fputs(pszText, stdout);
  free(pszText);
}

void Print_Success_Flag(const char* pszKey, bool bValue) {
  json_object* pJson = Json_Dict_Init();
  Json_Dict_Add_Bool(pJson, "success", true);
  Json_Dict_Add_Bool(pJson, pszKey, bValue);
  Print_Json(pJson);
  Json_Free(pJson);
}

void Error_Response_of_Get(int iCode) {
  static const TableRow kRows[] = {
      {kDaemonNotRunning, 3201, "Deamon isn't running, please enable Tarnwell of Google Drive."},
      {kDriveNotStarted, 5042, "Server response error data."},
      {kNoAuthKey, 5028, kNotLoggedIn},
      {kNotSignedIn, 5028, kNotLoggedIn},
      {kLockTimeout, 5022, kCannotLock},
      {kUnreadableList, 5402, kOutOfMemory},
  };
  Print_From_Table(kRows, 5006, iCode);
}

void Error_Response_of_Set(int iCode) {
  static const TableRow kRows[] = {
      {kNoSession, 5000, "The session timeout."},
      {kTokenRejected, 5501, "Get AccessToken Error."},
      {kNoAuthKey, 5028, kNotLoggedIn},
      {kNotSignedIn, 5028, kNotLoggedIn},
      {kLockTimeout, 5022, kCannotLock},
      {kReadOnlyVolume, 5026, "It's a read-only file system, file or etc."},
      {kUnreadableList, 5402, kOutOfMemory},
      {kRootInSettingFolder, 5303, "The sync folder cannot be in the app's settings folder."},
  };
  Print_From_Table(kRows, 5401, iCode);
}

bool Is_FileSystems_ReadOnly() {
  if (Is_Volume_Readonly(1) >= 1) {
    Print_Fixed_Error(5026, "System is migrating");
    return true;
  }
  return false;
}

std::string Session_User(P_APP_CGI_AGENT& agent) { return agent.m_LoginLog.m_szUser; }

int Home_Or_Answer(const std::string& str_user, void (*fnTable)(int), const char* pszLog,
                   std::string* pstr_home) {
  int iRet = Lookup_Home(str_user.c_str(), pstr_home);
  if (iRet != 0) {
    if (pszLog != nullptr) LOG("%s", pszLog);
    fnTable(iRet);
  }
  return iRet;
}

json_object* Json_Member(json_object* pObj, const char* pszKey) {
  json_object* pValue = nullptr;
  if (pObj == nullptr || !json_object_object_get_ex(pObj, pszKey, &pValue)) return nullptr;
  return pValue;
}

const char* Json_Member_Text(json_object* pObj, const char* pszKey) {
  json_object* pValue = Json_Member(pObj, pszKey);
  return json_object_is_type(pValue, json_type_string) ? json_object_get_string(pValue) : nullptr;
}

std::string Json_Member_String(json_object* pObj, const char* pszKey) {
  const char* pszText = Json_Member_Text(pObj, pszKey);
  return pszText != nullptr ? pszText : "";
}

bool Session_Named_By_Param(P_APP_CGI_AGENT& agent) {
  // The session was revived from Cgi_Request_Session_Id, which is the parameter when there is one.
  const char* pszSid = agent.Get_Param("sid");
  if (pszSid == nullptr || pszSid[0] == '\0' || Cgi_Request_Session_Id() != pszSid ||
      agent.m_LoginLog.m_szUser[0] == '\0') {
    return false;
  }
  // Another site's page can add a "sid" of its own choosing, such as its owner's own live session,
  // to a request the browser sends with this session's cookie: a parameter naming another session
  // than the cookie does is no proof that the request comes from the app's page.
  const char* pszCookie = agent.Get_Cookie("sid");
  return pszCookie == nullptr || strcmp(pszCookie, pszSid) == 0;
}

bool Refuse_Change_Without_Sid(P_APP_CGI_AGENT& agent, const char* pszAct) {
  if (Session_Named_By_Param(agent)) return false;
  LOG("%s refused: no sid parameter naming the request's session\n", pszAct);
  Print_Bare_Code(5000);
  return true;
}

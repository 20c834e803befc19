// The web CGI's shared pieces: the app id, the answer forms, the two error tables, the session
// user and home, JSON members and the handlers of every act. Used by the sources of tarnwell_gd_cgi only.
#pragma once

#include <string>

#include "platform_cgi.h"

class Sync_Setting;

// The app id of the platform's app session and share registration.
extern const char kAppId[];  // "tarnwellGoogledrive"

// Codes of the handlers' own, besides the control library's.
constexpr int kDaemonNotRunning = -301;
constexpr int kDriveNotStarted = -152;
constexpr int kNoSession = -5000;
// A status reply that is missing or not a JSON object.
constexpr int kNoStatusData = -61;
// The chosen sync folder is the user's settings folder ".tarnwell-googledrive" or lies in it;
// the changing table answers 5303 "The sync folder cannot be in the app's settings folder.".
constexpr int kRootInSettingFolder = -303;

// Codes of other origins that the error tables answer in words of their own (besides kLockTimeout
// of the platform and kUnreadableList of the control library).
// The user is not signed in: no credentials file, or none that yields an access token (-ENOENT).
constexpr int kNotSignedIn = -2;
// No credentials key (-ENOKEY); answered as kNotSignedIn.
constexpr int kNoAuthKey = -126;
// The access token was refused (-EKEYREJECTED).
constexpr int kTokenRejected = -129;
// The volume is read-only (-EROFS).
constexpr int kReadOnlyVolume = -30;

// ---- Answers (stdout) ------------------------------------------------------------------------------

// "{ \"success\": false, \"error_code\": N }" and a line end.
void Print_Bare_Code(int iWebCode);
// The fixed "failure with message" form, with its line end.
void Print_Fixed_Error(int iWebCode, const char* pszMsg);
// "{ \"success\": true }" and a line end.
void Print_Plain_Success();
// The object's text (json-c's default form), no line end; releases nothing.
void Print_Json(struct json_object* pJson);
// The built object {"success": true, pszKey: bValue}, no line end.
void Print_Success_Flag(const char* pszKey, bool bValue);

// The reading actions' table: prints the answer for a control-library code.
void Error_Response_of_Get(int iCode);
// The changing actions' table.
void Error_Response_of_Set(int iCode);

// True (after printing the 5026 "System is migrating" answer) when volume 1 is read-only.
bool Is_FileSystems_ReadOnly();

// ---- The session's user ----------------------------------------------------------------------------

// The session user the agent revived ("" when none).
std::string Session_User(P_APP_CGI_AGENT& agent);

// The user's home folder (Lookup_Home of identity.h) into *pstr_home: 0. Otherwise logs pszLog
// (when given), answers the lookup's code through fnTable (Error_Response_of_Get or
// Error_Response_of_Set) and returns the code.
int Home_Or_Answer(const std::string& str_user, void (*fnTable)(int), const char* pszLog,
                   std::string* pstr_home);

// ---- JSON members (json-c values the acts read) ------------------------------------------------------

// The member pszKey of the object, borrowed; null when pObj is null or not an object, or has no
// such member.
struct json_object* Json_Member(struct json_object* pObj, const char* pszKey);
// The text of the member when it is a JSON string, borrowed; null otherwise.
const char* Json_Member_Text(struct json_object* pObj, const char* pszKey);
// The text of the member when it is a JSON string; "" otherwise.
std::string Json_Member_String(struct json_object* pObj, const char* pszKey);

// ---- Requests from pages of other sites ------------------------------------------------------------
// A page of another site can make a signed-in browser send a request with the session cookie, but
// it cannot know the session id. So the cookie alone is enough only to read; a request that changes
// anything must name its session by the "sid" parameter itself.

// True when the request's live session was revived from its "sid" parameter, and the "sid"
// cookie, when the request has one, names the same session.
bool Session_Named_By_Param(P_APP_CGI_AGENT& agent);
// For a change asked with the cookie alone: logs it, prints the bare 5000 answer and returns true.
// False, with nothing printed, when the "sid" parameter names the session.
bool Refuse_Change_Without_Sid(P_APP_CGI_AGENT& agent, const char* pszAct);

// ---- Handlers: each prints exactly one answer and returns the exit status ----------------------------

int Cgi_Check_Enable(P_APP_CGI_AGENT& agent);
int Cgi_Enable(P_APP_CGI_AGENT& agent);
int Cgi_Disable(P_APP_CGI_AGENT& agent);
int Cgi_Check_Login(P_APP_CGI_AGENT& agent);
int Cgi_Logout(P_APP_CGI_AGENT& agent);
int Cgi_Status(P_APP_CGI_AGENT& agent);
int Cgi_Error(P_APP_CGI_AGENT& agent);
int Cgi_Check_Set(P_APP_CGI_AGENT& agent);
int Cgi_GetConf(P_APP_CGI_AGENT& agent);
int Cgi_SetConf(P_APP_CGI_AGENT& agent);
int Cgi_UserInfo(P_APP_CGI_AGENT& agent);
int Cgi_ListDir(P_APP_CGI_AGENT& agent);

// The return from Google's consent page (no "sid", act "login"): prints the HTML header and page.
void Cgi_Login_Return(P_APP_CGI_AGENT& agent);

// ---- Sign-in state ---------------------------------------------------------------------------------

// Seconds a sign-in state stays valid after "check_login" issued it.
constexpr long kLoginStateLifetime = 300;

// A fresh random state (64 hex digits) recorded for the user and the web session, replacing an
// earlier state of the same session. 0, or a negative errno when it cannot be recorded; -37 when
// the record's NamedLock stayed held for the time of Set_Named_Lock_Timeout.
int Issue_Login_State(const std::string& str_user, const std::string& str_session_id,
                      std::string* pstr_state);

// Takes the state out of the record (it is forgotten whether or not it is still valid). 0 with the
// user and the SHA-256 hex of the session id it was issued for; kNoSession when no unexpired
// state matches; -37 (the lock, as above) or a negative errno when the record cannot be read or
// rewritten.
int Take_Login_State(const std::string& str_state, std::string* pstr_user,
                     std::string* pstr_session_hash);

// SHA-256 of the text as 64 lower-case hex digits.
std::string Sha256_Hex(const std::string& str_in);

// ---- Settings helpers ------------------------------------------------------------------------------

// Checks that the absolute sync folder lies, after resolving symbolic links (as the user), in the
// user's Home or in a share the user may write, and not in the user's settings folder. 0 when it
// does; kRootInSettingFolder when it is the settings folder or lies in it; -22 otherwise.
int Check_Sync_Root(const std::string& str_user, const std::string& str_home,
                    const std::string& str_abs_root);

// A user's settings file, written and read as the user.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarnwell_lib.h"
#include "tarnwell_lib_internal.h"
#include "tools/log.h"
#include "user_setting.h"

using namespace tarnwell_lib_detail;

namespace {

// Largest settings file taken in; anything larger is not ours.
constexpr size_t kMaxSettingFile = 1 << 20;

}  // namespace

// Turns a Sync_Setting into JSON text in the user's home and back, with the file access done under
// the user's name. SaveConf writes defaults when given no settings, and holds a lock named after
// the user and the file while it builds and writes the text. Load_Setting parses the text and
// leaves applying it to SetJson.
int SaveConf(Sync_Setting* pSetting, const char* pszUser, const char* pszHome) {
  if (pszUser == nullptr || pszHome == nullptr) return -22;
  Sync_Setting settingDefault;
  if (pSetting == nullptr) {
    settingDefault.SetDefault(pszUser);
    pSetting = &settingDefault;
  }
  char szLockName[255];
  snprintf(szLockName, sizeof(szLockName), "%s-%s%s", pszUser, kFolderSlash.c_str(), Setting_File_Name);
  NamedLock lock(szLockName);
  if (lock.Code() != 0) {
    LOG("Get lock timeout\n");
    return kLockTimeout;
  }
  json_object* pJson = nullptr;
  int iRet = pSetting->GetJson(&pJson);
  // Owned before iRet is checked, so the early return releases it too.
  JsonPtr upJson(pJson);
  if (iRet != 0 || !upJson) {
    LOG("Get Json error\n");
    return iRet != 0 ? iRet : -22;
  }
  const char* pszText = json_object_to_json_string_ext(upJson.get(), JSON_C_TO_STRING_PRETTY);
  if (pszText == nullptr) return -ENOMEM;
  iRet = Write_User_File(pszUser, pszHome, Setting_File_Name, std::string(pszText) + "\n");
  if (iRet != 0) LOG("Save Json error %s\n", strerror(-iRet));
  return iRet;
}

// A file that cannot be read and one that does not parse both give -2, with *pSetting untouched;
// otherwise SetJson's result is returned.
int Load_Setting(const char* pszUser, const char* pszHome, Sync_Setting* pSetting) {
  if (pszUser == nullptr || pszHome == nullptr || pSetting == nullptr) return -22;
  std::string str_text;
  if (Read_User_File(pszUser, pszHome, Setting_File_Name, kMaxSettingFile, &str_text) != 0) return -2;
  JsonPtr upConf(json_tokener_parse(str_text.c_str()));
  if (!upConf) return -2;
  return pSetting->SetJson(upConf.get());
}

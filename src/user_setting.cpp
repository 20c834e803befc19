/*
 * Keeps the settings of a sync, moves them to and from a JSON file, and answers whether a name or
 * path is excluded. Load parses the file and hands the tree to SetJson, which checks it and fills
 * the members; Save goes the other way through GetJson. SetJson also reduces listExPath to its
 * topmost entries, and the path checks then read that set. SetDefault supplies the two folder
 * paths when there is no stored value to take them from.
 */
#include "user_setting.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform.h"
#include "tools/helpers.h"
#include "tools/log.h"

const std::string Sync_Setting::DefaultFolderName = "GoogleDrive";

namespace {

constexpr int kPathBufSize = 4096;

// The value of a key; null when absent or JSON null (json-c gives null for both).
json_object* Value_Of(json_object* pObj, const char* pszKey) {
  // The value still belongs to pObj: callers must not release it, nor use it once the tree is
  // freed.
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObj, pszKey, &pValue)) return nullptr;
  return pValue;
}

// Refills a set from a JSON array: each element's string value (the JSON text of a non-string),
// JSON null elements skipped.
void Fill_Set(json_object* pArray, std::set<std::string>* pSet) {
  // Emptied first, so a second load does not keep entries of the one before.
  pSet->clear();
  size_t iLen = json_object_array_length(pArray);
  for (size_t i = 0; i < iLen; ++i) {
    const char* pszValue = json_object_get_string(json_object_array_get_idx(pArray, i));
    if (pszValue != nullptr) pSet->insert(pszValue);
  }
}

// The caller owns the new array until it hands it to a parent object. The set's order makes the
// stored list sorted, whatever order it was read in.
json_object* Array_Of(const std::set<std::string>& set_values) {
  json_object* pArray = json_object_new_array();
  for (const std::string& str_value : set_values) {
    json_object_array_add(pArray, json_object_new_string(str_value.c_str()));
  }
  return pArray;
}

// The entry followed by "/", cut to 4095 characters as the stored file's readers always did.
std::string With_Slash(const std::string& str_entry) {
  char szBuf[kPathBufSize];
  snprintf(szBuf, sizeof(szBuf), "%s/", str_entry.c_str());
  return szBuf;
}

// A text shorter than the prefix compares unequal, so no length check is needed; an empty prefix
// matches everything.
bool Begins_With(const std::string& str_text, const std::string& str_prefix) {
  return str_text.compare(0, str_prefix.size(), str_prefix) == 0;
}

}  // namespace

// True when a compared member differs. iUploadLimit, iDownloadLimit, listUserDefExtendName and
// iVersion are among those left out, so a change in them alone gives false. A new member that
// needs a restart has to be added here by hand.
bool Sync_Setting::NeedsRestartFor(const Sync_Setting& newer) const {
  return str_LocalRoot != newer.str_LocalRoot || str_LocalPath != newer.str_LocalPath ||
         bEnableDownload != newer.bEnableDownload || bEnableUpload != newer.bEnableUpload ||
         bDeleteLocal != newer.bDeleteLocal || bDeleteRemote != newer.bDeleteRemote ||
         iFileSizeLimit != newer.iFileSizeLimit || listExExtendName != newer.listExExtendName ||
         listExPath != newer.listExPath || bDownloadMalware != newer.bDownloadMalware ||
         bSyncHalfFolder != newer.bSyncHalfFolder;
}

// Returns -2 when the file cannot be read or parsed, otherwise the result of SetJson. The tree can
// be released straight after, because SetJson copies what it keeps.
int Sync_Setting::Load(std::string str_conf_path) {
  json_object* pConf = json_object_from_file(str_conf_path.c_str());
  if (pConf == nullptr) return -2;
  int iRet = SetJson(pConf);
  json_object_put(pConf);
  return iRet;
}

// GetJson leaves an object to release only when it returns 0, so the early return has nothing to
// free.
int Sync_Setting::Save(std::string str_conf_path) {
  if (str_conf_path.empty()) return -22;
  json_object* pConf = nullptr;
  int iRet = GetJson(&pConf);
  if (iRet != 0) {
    LOG("Get Json Error\n");
    return iRet;
  }
  LOG("%s\n", json_object_to_json_string_ext(pConf, JSON_C_TO_STRING_PRETTY));
  iRet = json_object_to_file_ext(str_conf_path.c_str(), pConf, JSON_C_TO_STRING_PRETTY);
  json_object_put(pConf);
  return iRet;
}

// Members are assigned as their keys are read. A -22 part way through therefore leaves the earlier
// ones new and the later ones old, so the object should not be used as a complete setting after a
// failure.
int Sync_Setting::SetJson(json_object* pJsonConf) {
  if (pJsonConf == nullptr) return -22;

  json_object* pValue = Value_Of(pJsonConf, "local_root");
  if (pValue == nullptr) {
    LOG("Load %s error\n", "local_root");
    return -22;
  }
  str_LocalRoot = json_object_get_string(pValue);
  char szAbs[kPathBufSize];
  memset(szAbs, 0, sizeof(szAbs));
  if (Get_Abs_Path_From_Virtual_Path(str_LocalRoot.c_str(), kPathBufSize, szAbs) < 0) {
    LOG("Get_Abs_Path_From_Virtual_Path %s error\n", str_LocalRoot.c_str());
    return -22;
  }
  char szVirtual[kPathBufSize];
  memset(szVirtual, 0, sizeof(szVirtual));
  // The absolute path must convert back as well. This serves only as a check: str_LocalRoot stays
  // as it was read.
  if (Get_Virtual_Path_From_Abs_Path(4, szAbs, kPathBufSize, szVirtual) < 0) {
    LOG("Get_Virtual_Path_From_Abs_Path %s error\n", str_LocalRoot.c_str());
    return -22;
  }
  str_LocalPath = szAbs;

  // Present (JSON null included, which reads false) takes the value; absent means on.
  json_object* pHalf = nullptr;
  bSyncHalfFolder = json_object_object_get_ex(pJsonConf, "sync_half_folder", &pHalf)
                        ? json_object_get_boolean(pHalf) != 0
                        : true;

  // Files of older versions rely on this key failing without a log line.
  pValue = Value_Of(pJsonConf, "size_limit");
  if (pValue == nullptr) return -22;
  // GetJson stores the limit as a signed number and this cast undoes it: the largest uint64_t is
  // written as -1 and comes back as the same value.
  iFileSizeLimit = static_cast<uint64_t>(json_object_get_int64(pValue));

  if ((pValue = Value_Of(pJsonConf, "upload_limit")) == nullptr) {
    LOG("Load %s error\n", "upload_limit");
    return -22;
  }
  iUploadLimit = json_object_get_int(pValue);
  if ((pValue = Value_Of(pJsonConf, "download_limit")) == nullptr) {
    LOG("Load %s error\n", "download_limit");
    return -22;
  }
  iDownloadLimit = json_object_get_int(pValue);
  if ((pValue = Value_Of(pJsonConf, "upload")) == nullptr) {
    LOG("Load %s error\n", "upload");
    return -22;
  }
  bEnableUpload = json_object_get_boolean(pValue) != 0;
  if ((pValue = Value_Of(pJsonConf, "download")) == nullptr) {
    LOG("Load %s error\n", "download");
    return -22;
  }
  bEnableDownload = json_object_get_boolean(pValue) != 0;

  // The key is required only while downloading is on. Otherwise the flag is forced off, so a
  // stored true has no effect and the next Save writes false.
  if (bEnableDownload) {
    if ((pValue = Value_Of(pJsonConf, "delete_local")) == nullptr) {
      LOG("Load %s error\n", "delete_local");
      return -22;
    }
    bDeleteLocal = json_object_get_boolean(pValue) != 0;
  } else {
    bDeleteLocal = false;
  }
  // The same rule for the other direction: delete_remote counts only while uploading is on.
  if (bEnableUpload) {
    if ((pValue = Value_Of(pJsonConf, "delete_remote")) == nullptr) {
      LOG("Load %s error\n", "delete_remote");
      return -22;
    }
    bDeleteRemote = json_object_get_boolean(pValue) != 0;
  } else {
    bDeleteRemote = false;
  }

  pValue = Value_Of(pJsonConf, "filter_extname");
  // The type is tested before Fill_Set, which calls array functions that need a real array.
  if (pValue == nullptr || !json_object_is_type(pValue, json_type_array)) {
    LOG("Load %s error\n", "filter_extname");
    return -22;
  }
  Fill_Set(pValue, &listExExtendName);

  // This list is optional. Clearing it before the lookup means that an absent key, or one of
  // another type, gives an empty list and not the old one.
  listUserDefExtendName.clear();
  pValue = Value_Of(pJsonConf, "user_def_extname");
  if (pValue != nullptr && json_object_is_type(pValue, json_type_array)) {
    Fill_Set(pValue, &listUserDefExtendName);
  }

  pValue = Value_Of(pJsonConf, "filter_path");
  if (pValue == nullptr || !json_object_is_type(pValue, json_type_array)) {
    LOG("Load %s error\n", "filter_path");
    return -22;
  }
  Fill_Set(pValue, &listExPath);

  // An entry below another adds nothing; entries that sort before E never lie under it, so one
  // forward pass removes every nested entry.
  for (auto it = listExPath.begin(); it != listExPath.end(); ++it) {
    std::string str_a = With_Slash(*it);
    LOG("Filter %s\n", str_a.c_str());
    // The scan cannot stop at the first entry that is not nested. With "/a", "/a-b" and "/a/c" the
    // set sorts "/a-b" in between, as '-' comes before '/', yet "/a/c" must still go. Erasing next
    // leaves the outer iterator valid.
    for (auto next = std::next(it); next != listExPath.end();) {
      std::string str_b = With_Slash(*next);
      if (str_b.size() > str_a.size() && Begins_With(str_b, str_a)) {
        LOG("Sub Filter %s\n", str_b.c_str());
        next = listExPath.erase(next);
      } else {
        ++next;
      }
    }
  }

  // The last two keys may be missing: the flag then reads false and the version 0.
  pValue = Value_Of(pJsonConf, "download_malware");
  bDownloadMalware = pValue != nullptr && json_object_get_boolean(pValue) != 0;
  pValue = Value_Of(pJsonConf, "version");
  iVersion = pValue != nullptr ? json_object_get_int(pValue) : 0;
  return 0;
}

// On success the caller owns *ppJsonOut and must release it with json_object_put. Both folder
// paths have to be set beforehand, by SetJson or SetDefault; otherwise the result is -22 and a
// null object.
int Sync_Setting::GetJson(json_object** ppJsonOut) {
  if (str_LocalPath.empty() || str_LocalRoot.empty() || ppJsonOut == nullptr) {
    LOG("Null param\n");
    if (ppJsonOut != nullptr) *ppJsonOut = nullptr;
    return -22;
  }
  json_object* pConf = json_object_new_object();
  json_object_object_add(pConf, "local_root", json_object_new_string(str_LocalRoot.c_str()));
  // Written for the file only: SetJson does not read this key but works out the path again from
  // local_root.
  json_object_object_add(pConf, "local_root_path", json_object_new_string(str_LocalPath.c_str()));
  json_object_object_add(pConf, "size_limit",
                         json_object_new_int64(static_cast<int64_t>(iFileSizeLimit)));
  json_object_object_add(pConf, "upload_limit", json_object_new_int(iUploadLimit));
  json_object_object_add(pConf, "download_limit", json_object_new_int(iDownloadLimit));
  json_object_object_add(pConf, "upload", json_object_new_boolean(bEnableUpload));
  json_object_object_add(pConf, "download", json_object_new_boolean(bEnableDownload));
  json_object_object_add(pConf, "delete_local", json_object_new_boolean(bDeleteLocal));
  json_object_object_add(pConf, "delete_remote", json_object_new_boolean(bDeleteRemote));
  json_object_object_add(pConf, "sync_half_folder", json_object_new_boolean(bSyncHalfFolder));
  json_object_object_add(pConf, "download_malware", json_object_new_boolean(bDownloadMalware));
  json_object_object_add(pConf, "version", json_object_new_int(iVersion));
  // json_object_object_add takes over each new value, so releasing pConf frees the arrays too.
  json_object_object_add(pConf, "filter_extname", Array_Of(listExExtendName));
  json_object_object_add(pConf, "user_def_extname", Array_Of(listUserDefExtendName));
  json_object_object_add(pConf, "filter_path", Array_Of(listExPath));
  *ppJsonOut = pConf;
  return 0;
}

// Sets the two paths and the version and leaves the other members alone. Both lookups come before
// the first assignment, so a failure changes nothing.
int Sync_Setting::SetDefault(std::string str_user) {
  char szHome[kPathBufSize];
  char szVirtual[kPathBufSize];
  memset(szHome, 0, sizeof(szHome));
  memset(szVirtual, 0, sizeof(szVirtual));
  if (Plinth_Get_Shared_Folder_Path("Home", str_user.c_str(), kPathBufSize, szHome, 0) < 0) {
    LOG("Get Get_Share_Path_Adv %s error\n", str_user.c_str());
    return -22;
  }
  if (Get_Virtual_Path_From_Abs_Path(4, szHome, kPathBufSize, szVirtual) < 0) {
    LOG("Get_Virtual_Path_From_Abs_Path %s error\n", szHome);
    return -22;
  }
  // The same folder name is added to both forms of the home path, so the two members keep naming
  // one folder.
  str_LocalRoot = Path_Join(szVirtual, DefaultFolderName);
  str_LocalPath = Path_Join(szHome, DefaultFolderName);
  iVersion = 0;
  return 0;
}

// A star is special only as the first or last character: "*.tmp" matches the end of "a.tmp", "~*"
// the start of "~x", and "*cache*" any part of "mycache1". Elsewhere it is an ordinary character,
// and case matters.
bool Sync_Setting::CheckExcludeName(std::string name) {
  for (const std::string& str_pattern : listExExtendName) {
    // front and back need a character to look at, and a lone "*" would pass as a star at both ends
    // around an empty text, which is found in every name.
    if (str_pattern.empty() || str_pattern == "*") continue;
    bool bStar1 = str_pattern.front() == '*';
    bool bStar2 = str_pattern.back() == '*';
    bool bMatch = false;
    if (bStar1 && bStar2) {
      bMatch = name.find(str_pattern.substr(1, str_pattern.size() - 2)) != std::string::npos;
    } else if (bStar1) {
      std::string str_suffix = str_pattern.substr(1);
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the suffix.
      bMatch = name.size() >= str_suffix.size() &&
               name.compare(name.size() - str_suffix.size(), str_suffix.size(), str_suffix) == 0;
    } else if (bStar2) {
      bMatch = Begins_With(name, str_pattern.substr(0, str_pattern.size() - 1));
    }
    if (bMatch) {
      LOG("Exclude %s\n", name.c_str());
      return true;
    }
  }
  return false;
}

// True for an excluded entry itself and for what lies below it. The slash added to both sides ends
// the match at a whole name: entry "/a" covers "/a" and "/a/b" but not "/ab".
bool Sync_Setting::CheckExcludePath(std::string str_path) {
  str_path += "/";
  for (const std::string& str_entry : listExPath) {
    if (Begins_With(str_path, str_entry + "/")) {
      LOG("Exclude %s\n", str_path.c_str());
      return true;
    }
  }
  return false;
}

// The reverse of CheckExcludePath: true when the path is an entry or a folder above one. With
// entry "/a/b", the path "/a" becomes "/a/", which begins "/a/b/". When bSyncHalfFolder is on,
// such folders are not held back.
bool Sync_Setting::CheckExcludeHalfPath(std::string str_path) {
  if (bSyncHalfFolder) return false;
  // The root already ends in a slash; a second one would give "//", which no ordinary entry begins
  // with.
  if (str_path != "/") str_path += "/";
  for (const std::string& str_entry : listExPath) {
    if (Begins_With(str_entry + "/", str_path)) {
      LOG("Exclude %s\n", str_path.c_str());
      return true;
    }
  }
  return false;
}

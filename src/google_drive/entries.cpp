// Drive entries: one file or folder (GoogleFile) and one change-feed entry (GoogleChange).
#include <cstring>

#include "google_api.h"
#include "google_drive.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

const char kGoogleAppsPrefix[] = "application/vnd.google-apps.";

// The Google Docs types mirrored as link files, with their file-name extensions.
const struct {
  const char* pszMime;
  const char* pszExtension;
} kGoogleDocs[] = {
    {"application/vnd.google-apps.document", ".gdoc"},
    {"application/vnd.google-apps.drawing", ".gdraw"},
    {"application/vnd.google-apps.form", ".gform"},
    {"application/vnd.google-apps.map", ".gmap"},
    {"application/vnd.google-apps.presentation", ".gslides"},
    {"application/vnd.google-apps.spreadsheet", ".gsheet"},
    {"application/vnd.google-apps.fusiontable", ".gtable"},
};

// A "size" as a byte count: a JSON integer, or a string of decimal digits, not negative and within
// 64 bits. False for anything else.
bool ReadByteCount(const Json& jsonSize, int64_t* pi64Size) {
  if (jsonSize.GetType() == Json::Type_Integer) {
    int64_t i64Value = jsonSize.ToInt64();
    if (i64Value < 0) return false;
    *pi64Size = i64Value;
    return true;
  }
  if (jsonSize.GetType() != Json::Type_String) return false;
  std::string str_text = jsonSize.ToString();
  if (str_text.empty() || str_text.size() > 19) return false;
  int64_t i64Value = 0;
  for (char c : str_text) {
    if (c < '0' || c > '9') return false;
    i64Value = i64Value * 10 + (c - '0');
    if (i64Value < 0) return false;
  }
  *pi64Size = i64Value;
  return true;
}

// The text of a member for a problem message: the string itself, else its JSON text.
std::string MemberText(const Json& json, const char* pszName) {
  if (!json.Has(pszName)) return "(none)";
  Json jsonValue = json.Get(pszName);
  if (jsonValue.GetType() == Json::Type_String) return "'" + jsonValue.ToString() + "'";
  return jsonValue.ToJsonString();
}

}  // namespace

GoogleFile::GoogleFile(Json json, std::string str_account) {
  if (json.Get("kind").ToString() != "drive#file") THROW("Kind error.");
  str_name = json.Get("name").ToString();
  FindType(json.Get("mimeType").ToString());
  str_id = json.Get("id").ToString();
  strJsonData = json.ToJsonString();

  if (bIsGoogleDoc) {
    Json jsonLink;
    jsonLink.AddObject("url", Json(Google_Api().str_docs_url + "/open?id=" + str_id));
    jsonLink.AddObject("doc_id", Json(str_id));
    jsonLink.AddObject("email", Json(str_account));
    jsonLink.AddObject("resource_id", Json("document:" + str_id));
    str_doc_content = jsonLink.ToJsonString();
    i64Size = static_cast<int64_t>(str_doc_content.size());
  } else if (ftType == Folder || ftType == Other) {
    i64Size = 0;
  } else if (!json.Has("size") || !ReadByteCount(json.Get("size"), &i64Size)) {
    i64Size = -1;
    str_read_error = "The Drive reports the size " + MemberText(json, "size") + " of '" + str_name +
                     "', which is not a byte count.";
  }

  bDeleted = json.Get("trashed").ToBoolean();
  if (ftType == File) {
    // Times a file is paired and compared by: a text that is no valid time must not pass for one.
    const char* const kTimes[] = {"modifiedTime", "createdTime"};
    int64_t* const pTimes[] = {&i64ModifiedTime, &i64CreatedTime};
    for (int i = 0; i < 2; ++i) {
      bool bRead = json.Has(kTimes[i]) && json.Get(kTimes[i]).GetType() == Json::Type_String &&
                   ParseUtcTime(json.Get(kTimes[i]).ToString(), pTimes[i]);
      if (!bRead && str_read_error.empty()) {
        str_read_error = std::string("The Drive reports the ") + kTimes[i] + " " +
                         MemberText(json, kTimes[i]) + " of '" + str_name +
                         "', which is not a valid time.";
      }
    }
  } else {
    i64ModifiedTime = StringtoTime(json.Get("modifiedTime").ToString());
    i64CreatedTime = StringtoTime(json.Get("createdTime").ToString());
  }
  if (json.Has("md5Checksum") && json.Get("md5Checksum").GetType() == Json::Type_String) {
    str_md5 = json.Get("md5Checksum").ToString();
  }
  // Nothing is synced of it: its values are no real ones.
  if (!str_read_error.empty()) ftType = Other;
  if (json.Has("parents")) {
    Json jsonParents = json.Get("parents");
    for (int i = 0; i < jsonParents.GetArraySize(); ++i) {
      vParents.push_back(jsonParents.GetArrayIndex(i).ToString());
    }
  }
}

void GoogleFile::FindType(const std::string& str_MimeType) {
  bIsGoogleDoc = false;
  if (str_MimeType == "application/vnd.google-apps.folder") {
    ftType = Folder;
    return;
  }
  for (const auto& doc : kGoogleDocs) {
    if (str_MimeType == doc.pszMime) {
      ftType = File;
      bIsGoogleDoc = true;
      str_name += doc.pszExtension;
      return;
    }
  }
  if (str_MimeType.compare(0, strlen(kGoogleAppsPrefix), kGoogleAppsPrefix) == 0) {
    ftType = Other;
  } else {
    ftType = File;
  }
}

GoogleChange::GoogleChange(Json json, std::string str_acc) {
  if (!json.Has("kind")) LOG("%s\n", json.ToJsonString().c_str());
  if (json.Get("kind").ToString() != "drive#change") THROW("kind");
  str_account = str_acc;
  str_id = json.Get("fileId").ToString();
  bDeleted = json.Get("removed").ToBoolean();
  i64Time = StringtoTime(json.Get("time").ToString());
  if (json.Has("file")) {
    jsonFile = json.Get("file");
    // A JSON null "file" carries no entry.
    if (jsonFile) {
      if (jsonFile.Has("trashed")) bDeleted = jsonFile.Get("trashed").ToBoolean();
      bHasFileInfo = true;
    }
  }
}

std::unique_ptr<FileInfo> GoogleChange::GetFileInfo() {
  if (!bHasFileInfo) return nullptr;
  return std::make_unique<GoogleFile>(jsonFile, str_account);
}

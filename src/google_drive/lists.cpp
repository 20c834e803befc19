// Paged Drive lists: folder listings (GoogleFileList) and the change feed (GoogleChangeList).
#include "google_drive.h"
#include "http.h"
#include "tools/log.h"

namespace {

// Drive's answer to a request sent too fast: 403 or 429 with this message. Waited out without
// limit.
bool IsRateLimit(int iCode, const Json& json) {
  if (iCode != 403 && iCode != 429) return false;
  return json.Get("error").Get("message").ToString() == "Rate Limit Exceeded";
}

}  // namespace

GoogleFileList::GoogleFileList(GoogleDrive& gDrive, std::string str_qstring,
                               std::string str_cursor)
    : googleDrive(gDrive),
      str_search_query(HttpClient::Encode(str_qstring)),
      str_next(str_cursor) {
  GetNewList();
}

bool GoogleFileList::HasNext() { return iPos < jsonList.GetArraySize(); }

bool GoogleFileList::HasMore() {
  // Drive may hand out an empty page that still names a next one; stopping there would make the
  // caller take the unlisted rest of the folder for deleted.
  while (!HasNext() && !str_next.empty()) GetNewList();
  return HasNext();
}

std::unique_ptr<FileInfo> GoogleFileList::Next() {
  if (!HasNext() && !HasMore()) THROW("Out of list range.");
  return std::make_unique<GoogleFile>(jsonList.GetArrayIndex(iPos++), googleDrive.GetAccount());
}

void GoogleFileList::GetNewList() {
  while (true) {
    LOG("Getting New List\n");
    std::unique_ptr<HttpClient> upClient = googleDrive.files_list(str_next, str_search_query);
    const std::string& str_body = upClient->GetStringResponse();
    Json json;
    json.Parse(str_body);
    int iCode = upClient->GetHttpCode();
    if (iCode != 200) {
      if (IsRateLimit(iCode, json)) {
        LOG("Rate Limit Exceeded Sleep %dsec\n", GoogleDrive::iRateLimitSleep);
        googleDrive.Sleep(GoogleDrive::iRateLimitSleep);
        continue;
      }
      THROW("file_list error. " << iCode << " " << str_body);
    }
    if (json.Get("kind").ToString() != "drive#fileList") THROW("file_list  kind error.");
    Json jsonFiles = json.Get("files");
    std::string str_token = json.Has("nextPageToken") ? json.Get("nextPageToken").ToString() : "";
    jsonFiles.GetArraySize();  // a "files" that is no array fails before anything changes
    jsonList = jsonFiles;
    iPos = 0;
    str_next = str_token;
    return;
  }
}

GoogleChangeList::GoogleChangeList(GoogleDrive& gDrive, std::string str_tok)
    : googleDrive(gDrive) {
  if (!str_tok.empty()) {
    str_token = str_tok;
  } else {
    GetStartToken();
  }
}

bool GoogleChangeList::HasNext() { return iPos < jsonList.GetArraySize(); }

bool GoogleChangeList::HasMore() {
  if (HasNext()) return true;
  // An empty page that names a next page is not the end of the feed: the caller would save a
  // cursor in the middle of it and, on a fresh index, miss what lies beyond.
  while (GetNewList() && !HasNext()) {
  }
  return HasNext();
}

std::unique_ptr<FileChange> GoogleChangeList::Next() {
  if (!HasNext() && !HasMore()) THROW("Out of list range.");
  return std::make_unique<GoogleChange>(jsonList.GetArrayIndex(iPos++), googleDrive.GetAccount());
}

void GoogleChangeList::GetStartToken() {
  std::unique_ptr<HttpClient> upClient = googleDrive.change_startPageToken();
  const std::string& str_body = upClient->GetStringResponse();
  if (upClient->GetHttpCode() != 200) {
    LOG("GetStartToken %s\n", str_body.c_str());
    THROW("GetStartToken error. " << upClient->GetHttpCode());
  }
  Json json;
  json.Parse(str_body);
  if (json.Get("kind").ToString() != "drive#startPageToken") THROW("kind error");
  str_token = json.Get("startPageToken").ToString();
}

bool GoogleChangeList::GetNewList() {
  while (true) {
    std::unique_ptr<HttpClient> upClient = googleDrive.change(str_token);
    const std::string& str_body = upClient->GetStringResponse();
    Json json;
    json.Parse(str_body);
    int iCode = upClient->GetHttpCode();
    if (iCode == 200) {
      if (json.Get("kind").ToString() != "drive#changeList") THROW("change kind error.");
      Json jsonChanges = json.Get("changes");
      jsonChanges.GetArraySize();  // a "changes" that is no array fails before anything changes
      bool bHasNextPage = json.Has("nextPageToken");
      std::string str_new;
      if (bHasNextPage) {
        str_new = json.Get("nextPageToken").ToString();
      } else if (json.Has("newStartPageToken")) {
        str_new = json.Get("newStartPageToken").ToString();
      } else {
        THROW("no pagetoken");
      }
      jsonList = jsonChanges;
      iPos = 0;
      str_token = str_new;
      if (bHasNextPage) LOG("token%s\n", str_token.c_str());
      return bHasNextPage;
    }
    if (IsRateLimit(iCode, json)) {
      LOG("Rate Limit Exceeded Sleep %dsec\n", GoogleDrive::iRateLimitSleep);
      googleDrive.Sleep(GoogleDrive::iRateLimitSleep);
      continue;
    }
    if (iCode == 400 && json.Get("error").Get("message").ToString() == "Invalid Value") {
      InvalidPageToken error;
      LOG("Throw %s\n", error.what());
      throw error;
    }
    THROW("change error. " << iCode << " " << str_body);
  }
}

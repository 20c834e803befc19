// GoogleDrive: construction, the account cache, metadata, folders, trash and the lists it hands out.
#include <cerrno>
#include <cstring>
#include <limits>

#include "google_api.h"
#include "google_drive.h"
#include "http.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

// A literal of a Drive query is written between single quotes; inside it a backslash and a single
// quote need a backslash, or an apostrophe in a name (O'Brien@...) breaks the query.
std::string QueryLiteral(const std::string& str_value) {
  // Wraps and escapes in one pass: O'Brien becomes 'O\'Brien' and a\b becomes 'a\\b'. The result
  // is not URL-encoded yet; GoogleFileList does that for the whole query.
  std::string str_out = "'";
  for (char c : str_value) {
    if (c == '\\' || c == '\'') str_out += '\\';
    str_out += c;
  }
  return str_out + "'";
}

}  // namespace

// The URLs are copied from the settings here, so replacing the settings later does not redirect an
// existing object. Construction sends requests: it needs the account data and the root folder's
// ID, and throws if it cannot get them.
GoogleDrive::GoogleDrive(GoogleOAuth& gauth, std::string str_temp, bool bAckAbuse, Timing timing_in)
    : bAcknowledgeAbuse(bAckAbuse),
      auth(gauth),
      str_base_url(Google_Api().str_drive_url),
      str_upload_url(Google_Api().str_upload_url),
      str_drive_web_url(Google_Api().str_drive_web_url),
      str_temp_path(str_temp),
      timing(std::move(timing_in)) {
  UpdateUserinfo();
  for (int iAttempt = 1;; ++iAttempt) {
    try {
      strRootID = GetRootInfo()->GetID();
      break;
    } catch (const std::runtime_error&) {
      // Seven attempts with a second between them, then the last error goes to the caller.
      // UpdateUserinfo has its own retries and stays outside this loop.
      if (iAttempt >= 7) throw;
    }
    Sleep(1);
  }
}

// Refreshes account and quota once they are older than UserInfoInterval. The mutex is recursive
// because the quota getters call this while holding it. It stays locked during the request and the
// waits, so other threads asking for the account block meanwhile.
void GoogleDrive::UpdateUserinfo() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  time_t tNow = Now();
  // Zero means nothing was fetched yet, so the first call goes through whatever the clock says.
  if (tQuotaTime != 0 && tNow - tQuotaTime <= static_cast<time_t>(UserInfoInterval)) return;

  Json json;
  for (int n = 0;; ++n) {
    std::unique_ptr<HttpClient> upClient = about();
    json.Parse(upClient->GetStringResponse());
    if (!json.Has("error")) break;
    Json jsonError = json.Get("error");
    Json jsonMessage = jsonError["message"];
    // The sixth error answer is final. The waits before it are 1, 2, 4, 8 and 16 seconds, 31 in
    // all.
    if (n == 5) {
      if (jsonError.GetType() == Json::Type_Object && jsonError.Has("message")) {
        THROW(jsonMessage.ToString());
      }
      THROW(jsonError.ToJsonString());
    }
    if (jsonMessage) LOG("%s\n", jsonMessage.ToString().c_str());
    LOG("Waitting \n");
    Sleep(1u << n);
  }

  if (json.Get("kind").ToString() != "drive#about") THROW("Get user info error");
  Json jsonUser = json.Get("user");
  std::string str_name = jsonUser.Get("displayName").ToString();
  std::string str_email = jsonUser.Get("emailAddress").ToString();
  Json jsonQuota = json.Get("storageQuota");
  // An account without a limit reports a quota of -1 and the largest int64 as free space, so that
  // comparing a file size with the free space still works.
  int64_t i64NewQuota = -1;
  int64_t i64NewFree = std::numeric_limits<int64_t>::max();
  if (jsonQuota.Has("limit")) {
    i64NewQuota = jsonQuota.Get("limit").ToInt64();
    // Free space counts the usage of the whole account, used space only that of the Drive. With a
    // limit of 15, a usage of 9 and a usageInDrive of 4, free is 6 and used is 4: the two need not
    // add up to the quota.
    i64NewFree = i64NewQuota - jsonQuota.Get("usage").ToInt64();
  }
  int64_t i64NewUsed = jsonQuota.Get("usageInDrive").ToInt64();

  // Stored after the whole answer was read, so an exception above leaves the previous values and
  // their time in place.
  str_username = str_name;
  str_account = str_email;
  i64Quota = i64NewQuota;
  i64Free = i64NewFree;
  i64Used = i64NewUsed;
  tQuotaTime = Now();
}

int64_t GoogleDrive::GetQuotaSpace() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  UpdateUserinfo();
  return i64Quota;
}

int64_t GoogleDrive::GetFreeSpace() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  UpdateUserinfo();
  return i64Free;
}

int64_t GoogleDrive::GetUsedSpace() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  UpdateUserinfo();
  return i64Used;
}

// Sends no request: the value is the one from the last successful refresh, which the constructor
// guarantees to exist.
std::string GoogleDrive::GetAccount() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  return str_account;
}

// Reports the cached values without refreshing them, so they may be older than UserInfoInterval.
Json GoogleDrive::GetUserInfo() {
  std::lock_guard<std::recursive_mutex> lock(quota_mutex);
  Json json;
  json.AddObject("name", Json(str_username));
  json.AddObject("email", Json(str_account));
  json.AddObject("quota", Json(i64Quota));
  json.AddObject("normal", Json(i64Used));
  json.AddObject("available", Json(i64Free));
  json.AddObject("link", Json(str_drive_web_url));
  return json;
}

// For answers with code 200: the GoogleFile constructor throws unless the body's kind is
// drive#file.
std::unique_ptr<GoogleFile> GoogleDrive::ToGoogleFile(HttpClient& client) {
  Json json;
  json.Parse(client.GetStringResponse());
  return std::make_unique<GoogleFile>(json, GetAccount());
}

// Repeats without limit while the Drive reports its rate limit; other failures throw. A missing
// item gives ENOENT, so callers can tell it from a failed request.
std::unique_ptr<GoogleFile> GoogleDrive::FetchFileInfo(const std::string& str_id) {
  while (true) {
    std::unique_ptr<HttpClient> upClient = files_get(str_id);
    int iCode = upClient->GetHttpCode();
    if (iCode == 200) return ToGoogleFile(*upClient);
    LOG("GetFileInfo %s failed\n", str_id.c_str());
    if (iCode == 404) THROW_SYSTEM_MSG(ENOENT, str_id << "(" << strerror(ENOENT) << ")");
    std::string str_message;
    try {
      Json json;
      json.Parse(upClient->GetStringResponse());
      str_message = json.Get("error").Get("message").ToString();
    } catch (const std::runtime_error&) {
      // An error body that is no JSON leaves the message empty, and the HTTP code is thrown below
      // instead of the parse error.
      str_message.clear();
    }
    if (str_message != "Rate Limit Exceeded") THROW(str_id << " " << iCode);
    LOG("GetFileInfo Rate Limit Exceeded Sleep %dsec\n", iRateLimitSleep);
    Sleep(iRateLimitSleep);
  }
}

std::unique_ptr<FileInfo> GoogleDrive::GetFileInfo(std::string str_id) {
  return FetchFileInfo(str_id);
}

std::unique_ptr<FileInfo> GoogleDrive::GetRootInfo() { return GetFileInfo("root"); }

std::unique_ptr<FileInfo> GoogleDrive::CreatFolder(std::string str_name, std::string str_parent) {
  Json jsonMeta;
  jsonMeta.AddObject("name", Json(str_name));
  jsonMeta.AddObject("mimeType", Json("application/vnd.google-apps.folder"));
  Json jsonParents(Json::Type_Array);
  jsonParents.ArrayAdd(Json(str_parent));
  jsonMeta.AddObject("parents", jsonParents);

  std::unique_ptr<HttpClient> upClient = upload_multipart(jsonMeta.ToJsonString(), "");
  int iCode = upClient->GetHttpCode();
  if (iCode != 200) {
    THROW(GetErrorMsgFromResponse(upClient->GetStringResponse(),
                                  "Create folder failed. " + std::to_string(iCode)));
  }
  return ToGoogleFile(*upClient);
}

// Moves the item to the trash by patching "trashed"; nothing is erased. The result is the trashed
// item, or nullptr if it was already gone.
std::unique_ptr<FileInfo> GoogleDrive::Delete(std::string str_id) {
  Json jsonPatch;
  jsonPatch.AddObject("trashed", Json(true));
  std::unique_ptr<HttpClient> upClient = files_update(str_id, jsonPatch.ToJsonString());
  int iCode = upClient->GetHttpCode();
  if (iCode == 200) return ToGoogleFile(*upClient);
  // An item that no longer exists counts as deleted.
  if (iCode == 404) return nullptr;
  LOG("Deleting %s\n", str_id.c_str());
  LOG("response %s\n", upClient->GetStringResponse().c_str());
  THROW(GetErrorMsgFromResponse(upClient->GetStringResponse(),
                                "Delete file/folder failed. " + std::to_string(iCode)));
}

std::unique_ptr<FileList> GoogleDrive::ListFolder(std::string str_folderID) {
  return ListFolder(str_folderID, "");
}

// Lists the untrashed children that the account itself owns; items of other owners in the folder
// are left out. The list fetches its first page when constructed, so this call can already throw.
std::unique_ptr<FileList> GoogleDrive::ListFolder(std::string str_folderID,
                                                  std::string str_cursor) {
  std::string str_query = "trashed=false and " + QueryLiteral(str_folderID) + " in parents and " +
                          QueryLiteral(GetAccount()) + " in owners";
  return std::make_unique<GoogleFileList>(*this, str_query, str_cursor);
}

std::unique_ptr<ChangeList> GoogleDrive::ListChange() { return ListChange(""); }

// An empty cursor makes the list ask for a start token, so it reports changes from now on and none
// from before. A saved cursor resumes where it was taken.
std::unique_ptr<ChangeList> GoogleDrive::ListChange(std::string str_cursor) {
  return std::make_unique<GoogleChangeList>(*this, str_cursor);
}

// The Drive v3 request builders of GoogleDrive and the reading of Drive error bodies.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "google_drive.h"
#include "http.h"
#include "json_object.h"
#include "oauth.h"
#include "tools/file_media.h"
#include "tools/log.h"

// Already URL-encoded (%2C is a comma), so it goes into the URLs as it is. Requests whose answer
// becomes a GoogleFile ask for these fields; without "kind" its constructor throws, and without
// "size" an ordinary file counts as unreadable.
const std::string GoogleDrive::str_metadata_fields =
    "id%2Ckind%2Cmd5Checksum%2CmimeType%2CmodifiedTime%2CcreatedTime%2Cname%2CownedByMe%2Cowners%2C"
    "parents%2Ctrashed%2Csize";

namespace {

// Whole-request limit of the requests that carry only metadata.
constexpr long kRequestTimeOut = 120;
// A dead peer must not hang a request that has no whole-request limit (metadata lookups, folder
// creation, upload chunks): connecting is bounded, and so is a stall in the middle.
constexpr long kConnectTimeOut = 30;

// PRId64 prints the full 64 bits on every platform, so sizes beyond 2 GiB stay exact. The longest
// value takes 20 characters with its sign.
std::string Decimal(int64_t i64Value) {
  char szBuf[32];
  snprintf(szBuf, sizeof(szBuf), "%" PRId64, i64Value);
  return szBuf;
}

void GuardStall(HttpClient& client) { client.SetLowSpeedAbort(); }

}  // namespace

// Sends one request and repeats it once, with a new token, if the Drive answers 401. fnSetUp runs
// again for the repeat on a fresh client, so it must be able to run twice. fnBeforeRepeat restores
// what the first attempt used up, or returns false to forgo the repeat. Other HTTP errors are
// returned, not thrown: the caller has to check the code.
std::unique_ptr<HttpClient> GoogleDrive::Send(const std::string& str_url,
                                              const std::function<void(HttpClient&)>& fnSetUp,
                                              const std::function<bool()>& fnBeforeRepeat) {
  for (bool bRepeat = false;; bRepeat = true) {
    // Asked for every request, so a token refreshed between two requests is used by the second.
    std::string str_token = auth.Get_AccessToken();
    auto upClient = std::make_unique<HttpClient>(str_url);
    upClient->AddHeader("Authorization", "Bearer " + str_token);
    upClient->SetConnectTimeOut(kConnectTimeOut);
    // Set before fnSetUp, so that a builder expecting a larger answer can raise it, as the two
    // page requests do with kPageLimit.
    upClient->SetResponseLimit(kMetadataLimit);
    fnSetUp(*upClient);
    upClient->Perform();
    // A second 401 goes back to the caller, so a token the Drive keeps refusing cannot loop here.
    if (upClient->GetHttpCode() != 401 || bRepeat) return upClient;
    // The Drive no longer takes the token, whatever expiry was recorded for it (revoked, or
    // replaced by another process): waiting for that expiry would stop the sync until then.
    auth.Refresh_Refused_Token(str_token);
    // The token is already refreshed at this point, so a caller that gets this 401 can simply send
    // its request again.
    if (fnBeforeRepeat && !fnBeforeRepeat()) return upClient;
  }
}

std::unique_ptr<HttpClient> GoogleDrive::about() {
  return Send(str_base_url + "about?fields=kind%2CstorageQuota%2Cuser",
              [](HttpClient& client) { client.SetTimeOut(kRequestTimeOut); });
}

std::unique_ptr<HttpClient> GoogleDrive::files_get(std::string str_fileid) {
  return Send(str_base_url + "files/" + HttpClient::Encode(str_fileid) + "?fields=" +
                  str_metadata_fields,
              GuardStall);
}

// str_query must come URL-encoded, as GoogleFileList passes it, and is appended unchanged;
// encoding it here would turn its %20 into %2520. The page token is encoded here and must come
// raw. An empty token asks for the first page.
std::unique_ptr<HttpClient> GoogleDrive::files_list(std::string str_pageToken,
                                                    std::string str_query) {
  std::string str_url = str_base_url + "files?corpus=user" +
                        "&pageSize=1000&fields=kind%2CnextPageToken%2Cfiles(" +
                        str_metadata_fields + ")";
  if (!str_pageToken.empty()) str_url += "&pageToken=" + HttpClient::Encode(str_pageToken);
  if (!str_query.empty()) str_url += "&q=" + str_query;
  return Send(str_url, [](HttpClient& client) {
    client.SetTimeOut(kRequestTimeOut);
    // A page can hold 1000 entries, so it gets its own response limit.
    client.SetResponseLimit(kPageLimit);
  });
}

std::unique_ptr<HttpClient> GoogleDrive::change_startPageToken() {
  return Send(str_base_url + "changes/startPageToken",
              [](HttpClient& client) { client.SetTimeOut(kRequestTimeOut); });
}

// Asks for one page of changes after the token. includeRemoved brings the entries of items that
// are gone, which carry no "file". Both newStartPageToken and nextPageToken have to stay in the
// fields: GoogleChangeList throws when an answer has neither.
std::unique_ptr<HttpClient> GoogleDrive::change(std::string str_pageToken) {
  return Send(str_base_url + "changes" + "?pageToken=" + HttpClient::Encode(str_pageToken) +
                  "&includeRemoved=true&restrictToMyDrive=true&spaces=drive" +
                  "&fields=changes(file(" + str_metadata_fields +
                  ")%2CfileId%2Ckind%2Cremoved%2Ctime)%2Ckind%2CnewStartPageToken%2CnextPageToken",
              [](HttpClient& client) {
                client.SetTimeOut(kRequestTimeOut);
                client.SetResponseLimit(kPageLimit);
              });
}

// Changes metadata and leaves the content alone. The answer carries the metadata fields, so Delete
// can build its result from it without another lookup.
std::unique_ptr<HttpClient> GoogleDrive::files_update(std::string str_fileid,
                                                      std::string strPatch) {
  return Send(str_base_url + "files/" + HttpClient::Encode(str_fileid) + "?fields=" +
                  str_metadata_fields,
              [&](HttpClient& client) {
                client.SetHttpMethod("PATCH");
                client.AddHeader("Content-Type", "application/json");
                client.SetPostData(strPatch);
                client.SetTimeOut(kRequestTimeOut);
              });
}

// Writes the content into fmFile. Unlike the other requests it is not repeated after a 401: the
// caller gets the refusal, with the token already refreshed.
std::unique_ptr<HttpClient> GoogleDrive::files_get_media(std::string str_fileid,
                                                         File_Media& fmFile,
                                                         bool bSetAcknowledgeAbuse) {
  return Send(str_base_url + "files/" + HttpClient::Encode(str_fileid) +
                  "?alt=media&acknowledgeAbuse=" + (bSetAcknowledgeAbuse ? "true" : "false"),
              // No whole-request limit: a large file takes as long as it takes; the media
              // download has the client's low-speed abort instead.
              [&](HttpClient& client) { client.SetMediaDownload(fmFile); },
              // The refusal went into the media: GetFile starts it afresh and asks again.
              [] { return false; });
}

// Creates an item from metadata and content in one request. Both parts are held in memory, which
// suits folders and small contents. CreatFolder passes an empty content, which still needs its own
// part to complete the body.
std::unique_ptr<HttpClient> GoogleDrive::upload_multipart(std::string strMeta,
                                                          std::string strContent) {
  std::string strBody = "--foo_bar_baz\r\n"
                        "Content-Type: application/json; charset=UTF-8\r\n"
                        "\r\n" +
                        strMeta + "\r\n" +
                        "--foo_bar_baz\r\n"
                        "Content-Type: */*\r\n"
                        "\r\n" +
                        strContent + "\r\n" + "--foo_bar_baz--\r\n";
  return Send(str_upload_url + "?uploadType=multipart" + "&fields=" + str_metadata_fields,
              [&](HttpClient& client) {
                // Has to name the same boundary as strBody, here without the leading dashes;
                // otherwise the server cannot split the parts.
                client.AddHeader("Content-Type", "multipart/related; boundary=foo_bar_baz");
                client.SetPostData(strBody);
                GuardStall(client);
              });
}

// Opens an upload session for a new file and sends no content yet. The Drive names the session's
// URL in the Location header of its answer; the chunk and status requests take such a URL. i64Size
// announces the length of the content to come.
std::unique_ptr<HttpClient> GoogleDrive::upload_resumable(std::string strMeta, int64_t i64Size) {
  return Send(str_upload_url + "?uploadType=resumable&fields=" + str_metadata_fields,
              [&](HttpClient& client) {
                client.AddHeader("Content-Type", "application/json; charset=UTF-8");
                client.AddHeader("X-Upload-Content-Length", Decimal(i64Size));
                client.SetPostData(strMeta);
                client.SetTimeOut(kRequestTimeOut);
              });
}

// The same for new content of an existing file: PATCH with the ID in the path keeps the item and
// its ID instead of creating a second one.
std::unique_ptr<HttpClient> GoogleDrive::update_resumable(std::string str_id, std::string strMeta,
                                                          int64_t i64Size) {
  std::string str_url = str_upload_url + "/" + HttpClient::Encode(str_id) +
                        "?uploadType=resumable&fields=" + str_metadata_fields;
  return Send(str_url, [&](HttpClient& client) {
    client.SetHttpMethod("PATCH");
    client.AddHeader("Content-Type", "application/json; charset=UTF-8");
    client.AddHeader("X-Upload-Content-Length", Decimal(i64Size));
    client.SetPostData(strMeta);
    client.SetTimeOut(kRequestTimeOut);
    LOG("%s\n", str_url.c_str());
  });
}

// Sends the current window of fmFile, Get_Leng() bytes from Get_Pos(), to an upload session. The
// caller sets the window before the call.
std::unique_ptr<HttpClient> GoogleDrive::upload_resumable_chunk(std::string str_url,
                                                                File_Media& fmFile) {
  // Read before the first attempt, because the repeat has to restore this length after the upload
  // has consumed the window.
  const int64_t i64Leng = fmFile.Get_Leng();
  return Send(
      str_url,
      [&](HttpClient& client) {
        // Read inside the setup, so a repeat takes the position that Reset_Pos has just restored.
        int64_t i64Pos = fmFile.Get_Pos();
        int64_t i64Size = fmFile.Get_Size();
        client.AddHeader("Content-Length", Decimal(i64Leng));
        // An empty file has no last byte to name: the formula below would give "bytes 0--1/0".
        if (i64Size <= 0) {
          client.AddHeader("Content-Range", "bytes */0");
        } else {
          // The end of the range is inclusive, hence the -1. Position 1048576 with a length of
          // 524288 in a file of 2000000 gives "bytes 1048576-1572863/2000000", and the next chunk
          // starts at 1572864.
          client.AddHeader("Content-Range", "bytes " + Decimal(i64Pos) + "-" +
                                                Decimal(i64Pos + i64Leng - 1) + "/" +
                                                Decimal(i64Size));
        }
        client.SetUpload(fmFile);
        GuardStall(client);
      },
      // The refused chunk's bytes were read: the same window goes again.
      [&] {
        fmFile.Reset_Pos();
        fmFile.Set_Leng(i64Leng);
        return true;
      });
}

std::unique_ptr<HttpClient> GoogleDrive::upload_resumable_status(std::string str_url,
                                                                 int64_t i64Size) {
  return Send(str_url, [&](HttpClient& client) {
    client.SetHttpMethod("PUT");
    client.AddHeader("Content-Range", "bytes */" + Decimal(i64Size > 0 ? i64Size : 0));
    std::string strEmpty;
    client.SetPostData(strEmpty);
    client.SetTimeOut(kRequestTimeOut);
  });
}

// Picks the Drive's own message out of an error body, for the exceptions of failed requests. The
// default stands when the body is no JSON, "error" is no object or the message is missing. It does
// not throw on a malformed body, so the original failure is not hidden by a parse error.
std::string GoogleDrive::GetErrorMsgFromResponse(std::string strResponse,
                                                 std::string strDefaultMsg) {
  std::string str_result = strDefaultMsg;
  try {
    Json json;
    json.Parse(strResponse);
    Json jsonError = json["error"];
    if (jsonError.GetType() == Json::Type_Object) {
      Json jsonMessage = jsonError["message"];
      if (jsonMessage) str_result = jsonMessage.ToString();
    }
  } catch (const std::runtime_error&) {
    str_result = strDefaultMsg;
  }
  return str_result;
}

// Tells a full storage from the other reasons for a 403, such as the rate limit, which waiting can
// cure. The reason is matched, not the message text, and one matching entry among several is
// enough.
bool GoogleDrive::IsStorageQuotaExceeded(int iCode, const std::string& strResponse) {
  if (iCode != 403) return false;
  try {
    Json json;
    json.Parse(strResponse);
    Json jsonErrors = json["error"]["errors"];
    if (jsonErrors.GetType() != Json::Type_Array) return false;
    for (int i = 0; i < jsonErrors.GetArraySize(); ++i) {
      Json jsonReason = jsonErrors[i]["reason"];
      if (jsonReason.GetType() == Json::Type_String &&
          jsonReason.ToString() == "storageQuotaExceeded") {
        return true;
      }
    }
  } catch (const std::runtime_error&) {
  }
  // A body that cannot be read lands here too and counts as some other 403.
  return false;
}

// The waits of the Drive classes go through here, so a caller supplying timing.fnSleep can run the
// retry loops without real delays.
void GoogleDrive::Sleep(unsigned iSeconds) {
  if (timing.fnSleep) {
    timing.fnSleep(iSeconds);
  } else {
    sleep(iSeconds);
  }
}

// fnNow replaces the clock that dates the quota cache. It should not return 0, which
// UpdateUserinfo takes for "not fetched yet".
time_t GoogleDrive::Now() { return timing.fnNow ? timing.fnNow() : time(nullptr); }

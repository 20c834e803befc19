// Test fixture around the fake Google server (tests/support/fake_google.py): Google's OAuth 2.0
// endpoints and the Drive v3 subset the Drive back-end uses, served on a loopback port. Tests of
// the HTTP client, the OAuth credentials, the Drive back-end and the programs start one per test
// (or per suite), seed it, bend its answers and read back the exact requests it received.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "google_api.h"

namespace testenv {

// One request as the fake received it (control requests are not logged).
struct FakeRequest {
  int64_t iSeq = 0;
  std::string strEndpoint;  // "oauth.token", "files.list", "upload.chunk", ... (see fake_google.py)
  std::string strMethod;
  std::string strPath;      // without the query
  std::string strQuery;     // raw query text, exactly as sent
  std::map<std::string, std::string> params;  // query parameters, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string strBody;      // the whole body when it was at most 64 KiB, else ""
  int64_t i64BodyLength = 0;
  std::string strBodySha256;  // hex
  int iStatus = 0;            // status the fake answered with

  // Value of the first header of that name, compared without regard to case; "" when absent.
  std::string Header(const std::string& str_name) const;
  bool HasHeader(const std::string& str_name) const;
  // Decoded query parameter; "" when absent.
  std::string Param(const std::string& str_name) const;
};

// One Drive item of the fake's store, with its content.
struct FakeItem {
  std::string strId;
  std::string strName;
  std::string strMimeType;
  std::vector<std::string> vParents;
  std::vector<std::string> vOwners;  // e-mail addresses
  bool bTrashed = false;
  bool bMalware = false;
  bool bHasContent = false;  // false for folders and Google Docs
  std::string strContent;
  int64_t i64Size = 0;       // as reported (a "wrong_final_size" switch shows here); -1: no number
  std::string strMd5;
  int64_t i64ModifiedTime = 0;  // epoch seconds
  int64_t i64CreatedTime = 0;
  std::string strJson;       // the item's full metadata as the control interface gave it
};

// What to seed. An empty `strMimeType` makes a folder when `bFolder` is set or no content is given
// (`bHasContent` false), else a file typed from its name.
struct FakeSeed {
  std::string strId;            // "" = generated
  std::string strName;
  std::string strParent = "root";
  std::vector<std::string> vParents;  // when given: every parent, in order (strParent unused)
  std::string strMimeType;
  bool bFolder = false;
  bool bHasContent = false;
  std::string strContent;
  int64_t i64ModifiedTime = 0;  // epoch seconds; 0 = now
  int64_t i64CreatedTime = 0;   // 0 = the modification time
  bool bTrashed = false;
  bool bMalware = false;
  std::string strOwner;         // "" = the account
  int64_t i64SizeOverride = -1; // >= 0: report this size instead of the content's
  bool bRecordChange = true;    // append to the change log
};

// Counts of the fake since it started or was last cleared.
struct FakeStats {
  int64_t i64Connections = 0;                 // connections that carried a non-control request
  std::map<std::string, int64_t> requests;    // logged requests per endpoint
  // Wall-clock times (epoch seconds) at which the first and the last of them had been read.
  std::map<std::string, double> first, last;
};

// Starts the fake server as a child process in the constructor (throws std::runtime_error when
// it does not listen within 20 s) and kills and reaps it in the destructor. Every other member
// talks to its control interface and throws std::runtime_error when the fake refuses. One object
// per test or suite; objects in parallel test programs do not interfere (each has its own port).
// Not thread-safe: use one object from one thread at a time.
class FakeGoogle {
 public:
  // Defaults of a fresh (or reset) fake.
  static const char* const kClientId;
  static const char* const kClientSecret;
  static const char* const kScope;
  static const char* const kAccessToken;   // valid until ExpireTokens/RevokeTokens
  static const char* const kRefreshToken;
  static const char* const kAccountEmail;
  static const char* const kAccountName;
  static const char* const kRootId;
  // Google's exact texts the system reacts to.
  static const char* const kMalwareMessage;

  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  int Port() const { return iPort; }
  // The server process (for reading its CPU time).
  pid_t Pid() const { return pidServer; }
  const std::string& BaseUrl() const { return strBaseUrl; }  // "http://127.0.0.1:PORT"
  std::string AuthUrl() const { return strBaseUrl + "/o/oauth2/v2/auth"; }
  std::string TokenUrl() const { return strBaseUrl + "/o/oauth2/token"; }
  std::string DriveUrl() const { return strBaseUrl + "/drive/v3/"; }
  std::string UploadUrl() const { return strBaseUrl + "/upload/drive/v3/files"; }
  std::string RedirectUri() const { return strBaseUrl + "/relay"; }
  std::string DriveWebUrl() const { return strBaseUrl + "/"; }
  std::string DocsUrl() const { return strBaseUrl; }

  // The Google settings of an installation that uses this fake: every address pointing at it, and
  // its client configuration.
  GoogleApiConfig ApiConfig() const;
  // Writes ApiConfig() as "google_api.json" into str_dir; returns the file's path.
  std::string WriteSettings(const std::string& str_dir) const;
  // Writes an "auth.json" credentials file at str_path holding the default token pair.
  void WriteAuthFile(const std::string& str_path, int64_t i64ExpiresAt = 0) const;

  // Back to a fresh fake: one root folder, default client, account and tokens, empty logs.
  void Reset();
  // Sets configuration keys (client_id, client_secret, redirect_uri, account_email, account_name,
  // quota_limit (null = no limit), quota_usage, quota_usage_in_drive, token_expires_in) from a
  // JSON object text.
  void Configure(const std::string& str_json);

  std::string Seed(const FakeSeed& seed);  // returns the new item's id
  // Seeds every item in one request, in order (a folder before what it holds); returns their ids.
  std::vector<std::string> SeedMany(const std::vector<FakeSeed>& vSeeds);
  std::string SeedFolder(const std::string& str_name, const std::string& str_parent = "root",
                         int64_t i64ModifiedTime = 0);
  std::string SeedFile(const std::string& str_name, const std::string& str_parent,
                       const std::string& str_content, int64_t i64ModifiedTime = 0);
  std::string SeedDoc(const std::string& str_name, const std::string& str_parent,
                      const std::string& str_mime = "application/vnd.google-apps.document",
                      int64_t i64ModifiedTime = 0);
  // Changes an item as another client would (JSON object: name, parent, trashed, content,
  // modifiedTime, malware, owner, record_change ...); appends a change unless told not to.
  // A test may also have the item misreport itself: "size" (any JSON value; null: the content's
  // length again), "md5Checksum" (null: the content's digest), "modifiedTime_text" and
  // "createdTime_text" (the text reported as that time; null: the real time).
  void ModifyItem(const std::string& str_id, const std::string& str_json);
  // Deletes an item and its descendants for good; each is logged as a removed change.
  void DeleteItem(const std::string& str_id);

  std::vector<FakeItem> Items();
  // Throws when the item does not exist.
  FakeItem Item(const std::string& str_id);
  bool HasItem(const std::string& str_id);
  // Items whose name and first parent match (the root may be named "root").
  std::vector<FakeItem> FindByName(const std::string& str_name, const std::string& str_parent = "");

  // Page token of the change log's head (what changes/startPageToken answers).
  std::string ChangeHead();
  void AppendChange(const std::string& str_id, bool bRemoved);

  // A fresh single-use authorization code for the token endpoint.
  std::string IssueCode();
  void ExpireTokens();  // every access token answers 401 from now on; refresh still works
  void RevokeTokens();  // access and refresh tokens are all gone

  // The next `count` requests of `endpoint` ("*" = any non-control endpoint) are answered with
  // status, body (any text; "" with a status of 400 or more gives Google's standard error body)
  // and extra headers, without being processed.
  void Inject(const std::string& str_endpoint, int iStatus, const std::string& str_body = "",
              int count = 1, const std::map<std::string, std::string>& headers = {});
  // As Inject, with Google's error shape built from message and reason.
  void InjectError(const std::string& str_endpoint, int iStatus, const std::string& str_message,
                   const std::string& str_reason, int count = 1);
  // Google's rate-limit answer: 403 userRateLimitExceeded or 429 rateLimitExceeded.
  void RateLimit(const std::string& str_endpoint, int iStatus, int count = 1);
  // Sets a switch to a JSON value ("null" clears it). Switches: "fail_chunk" {"chunk","status",
  // "count"}, "partial_chunk" {"chunk","accept"}, "session_gone" {"chunk"} (chunks counted from
  // now), "empty_list_page" n, "empty_changes_page" n, "max_page_size" n, "ignore_upload_mtime",
  // "ignore_patch_mtime", "wrong_final_size" delta, "lowercase_location", "final_status" 201,
  // "storage_quota_exceeded" (every resumable upload start, of a new file or new content,
  // answers Google's 403 storageQuotaExceeded),
  // "rate_limit_403" n, "rate_limit_429" n, "invalid_tokens_below" token, "collapse_changes",
  // "slow_metadata" {"id","seconds","count"} (the next `count` metadata reads of that item are
  // logged at once and answered after `seconds`, with the item as it then stands),
  // "media_faults" {"<id>": {"trim": n, "extra": n, "revise": {"content","modifiedTime"},
  // "count": k}} (downloads of the item lack their last n bytes, or carry n more, or the item is
  // changed just before the download is served, once; for k downloads, else every one).
  // "slow_requests" [{"endpoint","contains","seconds","count"}, ...] (likewise for the requests of
  // an endpoint, "*" any, whose path or "q" parameter holds `contains` when given; `count` uses
  // per rule, every such request without it).
  // "pad_answer" {"endpoint","bytes","count"} (JSON answers of that endpoint are blown up to
  // `bytes` bytes with blanks, still the same JSON; for `count` answers, else every one).
  void SetSwitch(const std::string& str_name, const std::string& str_json_value);

  std::vector<FakeRequest> Requests();
  std::vector<FakeRequest> Requests(const std::string& str_endpoint);
  void ClearRequests();
  // Requests per endpoint and connections opened; with bClear, the counts (and the request log)
  // start again from zero after this answer.
  FakeStats Stats(bool bClear = false);

  // Raw control call: method, path below "/_control/", JSON body; returns the answer body.
  std::string Control(const std::string& str_method, const std::string& str_path,
                      const std::string& str_body = "");

 private:
  pid_t pidServer = -1;
  int fdStdin = -1;   // write end of the server's stdin; closing it ends the server
  int fdStdout = -1;
  int iPort = 0;
  std::string strBaseUrl;

  void Stop() noexcept;
};

// Points an installation's Google settings at a fake for the life of the object: writes the fake's
// "google_api.json" into str_etc_dir (made when missing; by default the app's etc folder, which the
// programs a test runs read) and loads it as this process's settings (Set_Google_Api_Config). The
// destructor puts back the file that lay there before, or removes it, and this process's earlier
// settings. The fake must outlive the object only as long as the settings are used.
class FakeGoogleSettings {
 public:
  explicit FakeGoogleSettings(const FakeGoogle& fake, const std::string& str_etc_dir = TARNWELL_ETC_DIR);
  ~FakeGoogleSettings();
  FakeGoogleSettings(const FakeGoogleSettings&) = delete;
  FakeGoogleSettings& operator=(const FakeGoogleSettings&) = delete;
  // The settings file written.
  const std::string& Path() const { return strPath; }
  // The settings as loaded from it.
  const GoogleApiConfig& Config() const { return config; }

 private:
  std::string strPath;
  bool bHadFile = false;
  std::string strSavedFile;
  GoogleApiConfig saved;
  GoogleApiConfig config;
};

// Plain libcurl request for tests that must not depend on the system's HTTP client.
struct SimpleResponse {
  long iStatus = 0;
  std::string strBody;
  std::vector<std::pair<std::string, std::string>> headers;  // all header lines, names as sent
  std::string Header(const std::string& str_name) const;      // last of that name, any case
};
SimpleResponse SimpleRequest(const std::string& str_method, const std::string& str_url,
                             const std::string& str_body = "",
                             const std::vector<std::string>& headers = {});

}  // namespace testenv

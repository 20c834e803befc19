// The Google Drive back-end: the storage interface over the Drive v3 REST API for one account, with
// its entries (GoogleFile, GoogleChange) and paged lists (GoogleFileList, GoogleChangeList).
// Built by the sync daemon's sync module (indexer, transfer tasks, main loop) and by the web CGI
// (folder browsing, account information). Every Google address comes from the installation's
// Google settings (google_api.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem.h"
#include "json_object.h"

class File_Media;
class GoogleDrive;
class GoogleOAuth;
class HttpClient;

// One Drive file or folder, built from one file metadata object. Immutable; accessors return copies.
// The seven Google Docs types become files named with a link-file extension (".gdoc", ...) whose
// content is a small JSON link text; other "application/vnd.google-apps." types are Other.
class GoogleFile : public FileInfo {
 public:
  // Throws std::runtime_error "Kind error." unless "kind" is "drive#file", and the failures of
  // Json for a missing member or a wrong type. str_account is the account's e-mail address, which
  // goes into the link text of a Google Doc. A file whose "size" is no byte count (missing,
  // negative, not a number) or whose "modifiedTime" or "createdTime" is no valid time is built as
  // an unreadable entry instead (type Other, the reason in GetReadError, size -1): one such entry
  // must not end a whole listing, nor pass for one of 0 bytes or of the year 1900. A folder's
  // times play no part in the sync and are read leniently.
  GoogleFile(Json json, std::string str_account);

  std::string GetID() override { return str_id; }
  std::string GetName() override { return str_name; }
  int64_t GetSize() override { return i64Size; }
  int64_t GetCreatedTime() override { return i64CreatedTime; }
  int64_t GetModifiedTime() override { return i64ModifiedTime; }
  std::vector<std::string> GetParents() override { return vParents; }
  // "trashed".
  bool IsDeleted() override { return bDeleted; }
  FileType GetFileType() override { return ftType; }
  std::string GetReadError() override { return str_read_error; }
  // strJsonData.
  std::string GetMetadataJson() override { return strJsonData; }
  ~GoogleFile() override {}

  bool IsGoogleDoc() const { return bIsGoogleDoc; }
  // The JSON text of the link file of a Google Doc; "" for anything else.
  std::string GetDocContent() const { return str_doc_content; }
  // The Drive's MD5 digest of the content ("md5Checksum", lower-case hex); "" when the Drive gives
  // none (Google Docs, folders).
  std::string GetMd5() const { return str_md5; }

 private:
  // Classifies the mime type and appends a Google Doc's link-file extension to the name.
  void FindType(const std::string& str_MimeType);

  std::string str_id;
  std::string str_name;
  bool bIsGoogleDoc = false;
  std::string str_doc_content;
  int64_t i64Size = 0;
  int64_t i64ModifiedTime = 0;
  int64_t i64CreatedTime = 0;
  bool bDeleted = false;
  FileType ftType = File;
  std::vector<std::string> vParents;
  std::string str_md5;
  std::string str_read_error;

 public:
  // The whole metadata object as received, as JSON text: a GoogleFile rebuilt from it (and the same
  // account) equals this one. The daemon keeps it in its resume record.
  std::string strJsonData;
};

// A paged listing of one Drive folder. Used by one thread at a time; the back-end must outlive it.
class GoogleFileList : public FileList {
 public:
  // Fetches the first page (or the page that str_cursor names) at once; its failure throws.
  // str_qstring is the plain "q" text, percent-encoded here.
  GoogleFileList(GoogleDrive& gDrive, std::string str_qstring, std::string str_cursor);

  bool HasNext() override;
  // Fetches further pages while the fetched entries are used up and Drive names a next page; an
  // empty page that still names a next page does not end the listing.
  bool HasMore() override;
  // Throws "Out of list range." when no entry is left.
  std::unique_ptr<FileInfo> Next() override;
  ~GoogleFileList() override {}
  // The page token from which a new list continues; "" after the last page.
  std::string GetCursor() override { return str_next; }

 private:
  // Fetches one page, waiting out rate limits. On failure the previous page and token stay.
  void GetNewList();

  GoogleDrive& googleDrive;
  std::string str_search_query;
  std::string str_next;
  Json jsonList{Json::Type_Array};
  int iPos = 0;
};

// One entry of the Drive change feed.
class GoogleChange : public FileChange {
 public:
  // Throws std::runtime_error "kind" unless "kind" is "drive#change".
  GoogleChange(Json json, std::string str_acc);

  std::string GetFileID() override { return str_id; }
  // "removed", or the embedded file's "trashed" when it has one.
  bool IsDeleted() override { return bDeleted; }
  int64_t GetTime() override { return i64Time; }
  // The embedded file, or null when the change carries none.
  std::unique_ptr<FileInfo> GetFileInfo() override;
  ~GoogleChange() override {}

 private:
  Json jsonFile{nullptr};
  std::string str_id;
  bool bDeleted = false;
  int64_t i64Time = 0;
  std::string str_account;
  bool bHasFileInfo = false;
};

// The Drive change feed from a page token. Used by one thread at a time; the back-end must outlive
// it. GetCursor() after the walk is the token from which the next pass starts.
class GoogleChangeList : public ChangeList {
 public:
  // With an empty str_tok, fetches a start page token (changes from now on); fetches no change.
  GoogleChangeList(GoogleDrive& gDrive, std::string str_tok);

  bool HasNext() override;
  // On a spent page asks Drive again from the latest token; keeps fetching while pages come back
  // empty but name a next page. Throws "Invalid pageToken" when Drive refuses the token.
  bool HasMore() override;
  std::unique_ptr<FileChange> Next() override;
  ~GoogleChangeList() override {}
  std::string GetCursor() override { return str_token; }

 private:
  void GetStartToken();
  // Fetches one page; returns whether Drive named a next page (more of this feed is waiting).
  bool GetNewList();

  GoogleDrive& googleDrive;
  std::string str_token;
  Json jsonList{Json::Type_Array};
  int iPos = 0;
};

// The Drive back-end of one account. One object serves several threads at once (indexer, transfer
// tasks, listing threads); the request builders keep no state; the cached account values are
// guarded by quota_mutex. Failures are thrown: std::system_error ENOENT for an item Drive does not
// know or holds in its trash, std::runtime_error otherwise.
class GoogleDrive : public FileSystem {
 public:
  // How the back-end waits and reads the clock; tests replace both to stay fast. Null members mean
  // sleep(3) and time(2).
  struct Timing {
    std::function<void(unsigned)> fnSleep;
    std::function<time_t()> fnNow;
  };

  // Fetches the account values and the root folder's id (up to 7 attempts 1 s apart); their
  // failure throws. gauth must outlive the back-end. str_temp is the folder in which downloads are
  // staged; bAckAbuse allows downloading files that Drive flags as malware or spam.
  GoogleDrive(GoogleOAuth& gauth, std::string str_temp, bool bAckAbuse, Timing timing = Timing());

  int64_t GetQuotaSpace() override;
  int64_t GetFreeSpace() override;
  int64_t GetUsedSpace() override;
  std::string GetRootID() override { return strRootID; }
  ~GoogleDrive() override {}
  // Creates a new folder (never reuses one of the same name).
  std::unique_ptr<FileInfo> CreatFolder(std::string str_name, std::string str_parent) override;
  // Trashed items are returned too, with IsDeleted() true; an unknown id throws ENOENT.
  std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) override;
  std::unique_ptr<FileInfo> GetRootInfo() override;
  // Downloads into a temporary file of the temp folder (Google Docs become link files). Neither is
  // reached through a link: see Open_Transfer_Folder and File_Media::OpenTemp.
  std::unique_ptr<FileInfo> GetFile(File_Media& fmFile, std::string str_id) override;
  // Resumable uploads in chunks of i64ChunkSize; the Drive file ends with the media's mtime.
  std::unique_ptr<FileInfo> PutFile(File_Media& fmFile, std::string str_name,
                                    std::string str_parentID) override;
  std::unique_ptr<FileInfo> UpdateFile(File_Media& fmFile, std::string str_id) override;
  // The account's own, untrashed children of the folder.
  std::unique_ptr<FileList> ListFolder(std::string str_folderID) override;
  std::unique_ptr<FileList> ListFolder(std::string str_folderID, std::string str_cursor) override;
  std::unique_ptr<ChangeList> ListChange() override;
  std::unique_ptr<ChangeList> ListChange(std::string str_cursor) override;
  // Moves the item to the trash; null when Drive no longer knows it.
  std::unique_ptr<FileInfo> Delete(std::string str_id) override;

  // Refreshes the cached account values unless they are at most 60 s old. Holds quota_mutex.
  void UpdateUserinfo();
  // The cached account values as {"name","email","quota","normal","available","link"}; no request.
  Json GetUserInfo();
  // The account's e-mail address, read under quota_mutex.
  std::string GetAccount() override;

  // Request builders: each builds one Drive v3 request with a fresh bearer token, performs it and
  // hands back the performed client whatever its status. Transport and token failures throw, and
  // so does an answer body beyond its bound (kPageLimit for listings and change pages,
  // kMetadataLimit for the rest; a download's body goes to its media). A request whose token the
  // Drive refuses (401) has the token refreshed at once and is sent once more; files_get_media
  // only refreshes, and its caller sends it again once its media is ready for it.
  // Ids and page tokens are percent-encoded here; str_query arrives encoded.
  std::unique_ptr<HttpClient> about();
  std::unique_ptr<HttpClient> files_get(std::string str_fileid);
  std::unique_ptr<HttpClient> files_list(std::string str_pageToken, std::string str_query);
  std::unique_ptr<HttpClient> change_startPageToken();
  std::unique_ptr<HttpClient> change(std::string str_pageToken);
  std::unique_ptr<HttpClient> files_update(std::string str_fileid, std::string strPatch);
  std::unique_ptr<HttpClient> files_get_media(std::string str_fileid, File_Media& fmFile,
                                              bool bSetAcknowledgeAbuse);
  std::unique_ptr<HttpClient> upload_multipart(std::string strMeta, std::string strContent);
  std::unique_ptr<HttpClient> upload_resumable(std::string strMeta, int64_t i64Size);
  std::unique_ptr<HttpClient> update_resumable(std::string str_id, std::string strMeta,
                                               int64_t i64Size);
  // Sends the media's current window (Get_Pos(), Get_Leng() bytes of Get_Size()) to the session.
  std::unique_ptr<HttpClient> upload_resumable_chunk(std::string str_url, File_Media& fmFile);
  // Asks the session how much it holds: an empty PUT with "Content-Range: bytes */<size>".
  std::unique_ptr<HttpClient> upload_resumable_status(std::string str_url, int64_t i64Size);

  // Drive's "error"."message" of an error body, else strDefaultMsg. Never throws.
  static std::string GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg);
  // Whether an answer is the Drive's refusal for the account's full storage: 403 with the
  // reason "storageQuotaExceeded" among "error"."errors". Never throws.
  static bool IsStorageQuotaExceeded(int iCode, const std::string& strResponse);

  // Waits i seconds through the injected sleep (rate limits, back-off).
  void Sleep(unsigned iSeconds);
  time_t Now();

  static const int64_t i64ChunkSize = 0x800000;
  // Bounds of the answer bodies kept in memory: a page of 1000 files takes about 1 MiB, one
  // item's metadata a few KiB.
  static constexpr size_t kPageLimit = 16 * 1024 * 1024;
  static constexpr size_t kMetadataLimit = 1024 * 1024;
  static const int iRateLimitSleep = 15;

  // The cached account values; written only under quota_mutex (read them through GetAccount and
  // GetUserInfo from other threads).
  std::string str_account;
  std::string str_username;
  int64_t i64Quota = -1;
  int64_t i64Used = 0;
  int64_t i64Free = 0;
  const bool bAcknowledgeAbuse;

 private:
  // Builds a request on the address with the bearer token, the connection time-out and the
  // metadata bound every request has, lets fnSetUp add the request's own settings, and performs
  // it. When the Drive refuses the token (401) the token is refreshed at once and the request is
  // built and sent once more, after fnBeforeRepeat when given and only when that returns true
  // (it puts the request's body back at its start).
  std::unique_ptr<HttpClient> Send(const std::string& str_url,
                                   const std::function<void(HttpClient&)>& fnSetUp,
                                   const std::function<bool()>& fnBeforeRepeat = nullptr);
  std::unique_ptr<GoogleFile> FetchFileInfo(const std::string& str_id);
  std::unique_ptr<GoogleFile> ToGoogleFile(HttpClient& client);
  // Staging path of a download of the item; throws unless the id is a plain Drive id.
  std::string GetTempPath(std::string str_id);
  // Starts a resumable session (up to 5 attempts) and returns its address. The Drive's refusal
  // for a full storage quota is thrown at once as a std::system_error of EDQUOT.
  std::string StartSession(const std::function<std::unique_ptr<HttpClient>()>& fnStart);
  // Sends the media to the session from its saved position; returns the final (200/201) answer.
  // A full storage quota throws as StartSession does.
  std::unique_ptr<HttpClient> SendChunks(const std::string& str_session, File_Media& fmFile);

  GoogleOAuth& auth;
  const std::string str_base_url;
  const std::string str_upload_url;
  const std::string str_drive_web_url;
  static const std::string str_metadata_fields;
  const std::string str_temp_path;
  std::string strRootID;
  std::recursive_mutex quota_mutex;
  time_t tQuotaTime = 0;
  static const unsigned int UserInfoInterval = 60;
  const Timing timing;
};

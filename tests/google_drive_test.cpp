// Tests of the Drive back-end against the fake Google server: the shared storage behaviour, request
// shapes, entries, paging of listings and the change feed, the account cache, metadata, folders,
// trash, downloads and resumable uploads. Waits go through the back-end's injectable sleep and
// clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <utility>
#include <string>
#include <system_error>
#include <vector>

#include "google_api.h"
#include "google_drive.h"
#include "http.h"
#include "json_object.h"
#include "oauth.h"
#include "support/fake_google.h"
#include "support/stalling_server.h"
#include "support/storage_suite.h"
#include "support/test_env.h"
#include "tools/file_media.h"
#include "tools/helpers.h"

namespace {

using testenv::FakeGoogle;
using testenv::FakeRequest;

const std::string kFields =
    "id%2Ckind%2Cmd5Checksum%2CmimeType%2CmodifiedTime%2CcreatedTime%2Cname%2CownedByMe%2Cowners%2C"
    "parents%2Ctrashed%2Csize";
const int64_t kMiB = 1024 * 1024;

// A deterministic content of n bytes.
std::string Content(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return s;
}

// Writes str_content to str_path and dates it i64Time (access and modification).
void WriteDated(const std::string& str_path, const std::string& str_content, int64_t i64Time) {
  testenv::WriteFile(str_path, str_content);
  struct timespec times[2] = {{static_cast<time_t>(i64Time), 0}, {static_cast<time_t>(i64Time), 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, str_path.c_str(), times, 0));
}

// Runs fn and returns the message of the std::runtime_error it throws ("" when none); the errno
// of a std::system_error goes to *piErrno (0 otherwise).
std::string ErrorOf(const std::function<void()>& fn, int* piErrno = nullptr) {
  if (piErrno) *piErrno = 0;
  try {
    fn();
  } catch (const std::system_error& e) {
    if (piErrno) *piErrno = e.code().value();
    return e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A server on a loopback port that answers the account and root lookups a back-end needs to be
// built, and never answers anything else: a peer that went dead in the middle of a request. It
// serves one request per connection, so an answered connection is closed ("Connection: close")
// unless KeepAnswered() asks it to keep it open unread: a kept connection that goes silent.
class StallServer {
 public:
  StallServer() {
    fdListen = testenv::ListenOnLoopback(&iPort, "StallServer", 16);
    thread = std::thread([this] { Serve(); });
  }
  ~StallServer() { Stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(iPort); }
  void KeepAnswered() { bKeepAnswered = true; }
  int Accepted() const { return iAccepted.load(); }
  // Closes every connection, so a request still waiting ends.
  void Stop() {
    if (!bRun.exchange(false)) return;
    thread.join();
    for (int fd : vConnections) close(fd);
    close(fdListen);
  }

 private:
  void Serve() {
    while (bRun) {
      pollfd pfd{fdListen, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      int fd = accept(fdListen, nullptr, nullptr);
      if (fd < 0) continue;
      ++iAccepted;
      vConnections.push_back(fd);
      std::string str_request;
      char szBuf[4096];
      while (str_request.find("\r\n\r\n") == std::string::npos) {
        pollfd pr{fd, POLLIN, 0};
        if (poll(&pr, 1, 1000) <= 0) break;
        ssize_t n = read(fd, szBuf, sizeof(szBuf));
        if (n <= 0) break;
        str_request.append(szBuf, static_cast<size_t>(n));
      }
      std::string str_body;
      if (str_request.find(" /drive/v3/about") != std::string::npos) {
        str_body = "{\"kind\":\"drive#about\",\"user\":{\"displayName\":\"n\",\"emailAddress\":\"e@x\"},"
                   "\"storageQuota\":{\"usage\":\"0\",\"usageInDrive\":\"0\"}}";
      } else if (str_request.find(" /drive/v3/files/root") != std::string::npos) {
        str_body = "{\"kind\":\"drive#file\",\"id\":\"r\",\"name\":\"My Drive\",\"mimeType\":"
                   "\"application/vnd.google-apps.folder\",\"trashed\":false,\"modifiedTime\":\"\","
                   "\"createdTime\":\"\"}";
      } else {
        continue;  // never answered
      }
      bool bKeep = bKeepAnswered;
      std::string str_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(str_body.size()) + "\r\n" +
                              (bKeep ? "" : "Connection: close\r\n") + "\r\n" + str_body;
      ssize_t iIgnored = write(fd, str_reply.data(), str_reply.size());
      (void)iIgnored;
      if (!bKeep) {
        close(fd);
        vConnections.pop_back();
      }
    }
  }

  int fdListen = -1;
  int iPort = 0;
  std::atomic<bool> bRun{true};
  std::atomic<bool> bKeepAnswered{false};
  std::atomic<int> iAccepted{0};
  std::thread thread;
  std::vector<int> vConnections;
};

// A Google Docs link file: four members in this order.
void ExpectLinkText(const std::string& str_text, const std::string& str_id,
                    const std::string& str_email) {
  Json json;
  json.Parse(str_text);
  EXPECT_EQ(4, json.GetObjectSize());
  EXPECT_EQ("https://docs.example.test/open?id=" + str_id, json.Get("url").ToString());
  EXPECT_EQ(str_id, json.Get("doc_id").ToString());
  EXPECT_EQ(str_email, json.Get("email").ToString());
  EXPECT_EQ("document:" + str_id, json.Get("resource_id").ToString());
  size_t iUrl = str_text.find("\"url\"");
  size_t iDoc = str_text.find("\"doc_id\"");
  size_t iEmail = str_text.find("\"email\"");
  size_t iResource = str_text.find("\"resource_id\"");
  EXPECT_TRUE(iUrl < iDoc && iDoc < iEmail && iEmail < iResource) << str_text;
}

// Points the installation's Google settings at the fake.
void UseFake(const FakeGoogle& fake) {
  GoogleApiConfig config = fake.ApiConfig();
  // Addresses only handed out, told apart from the fake's in what the tests read back.
  config.str_drive_web_url = "https://drive.example.test/";
  config.str_docs_url = "https://docs.example.test";
  Set_Google_Api_Config(config);
}

// ---------------------------------------------------------------------------------------------
// The shared storage behaviour over the fake server
// ---------------------------------------------------------------------------------------------

// One fake server for every run of the suite, started on first use; each back-end resets it.
FakeGoogle& SuiteFake() {
  static FakeGoogle fake;
  return fake;
}

class DriveBackend : public storage_suite::Backend {
 public:
  DriveBackend() : fake(SuiteFake()) {
    fake.Reset();
    UseFake(fake);
    fake.WriteAuthFile(dir / "auth.json");
    upAuth = std::make_unique<GoogleOAuth>(Get_Current_User(), dir / "auth.json");
    upDrive = std::make_unique<GoogleDrive>(*upAuth, str_temp, false);
  }
  FileSystem& Fs() override { return *upDrive; }
  std::string MakeFile(const std::string& str_parent, const std::string& str_name,
                       const std::string& str_content, int64_t i64MTime) override {
    return fake.SeedFile(str_name, str_parent, str_content, i64MTime);
  }
  std::string MakeFolder(const std::string& str_parent, const std::string& str_name) override {
    return fake.SeedFolder(str_name, str_parent);
  }
  // Gone for good, as when emptied from the trash elsewhere: the Drive no longer knows the id.
  void RemoveDirect(const std::string& str_id) override { fake.DeleteItem(str_id); }
  // The fake's change log holds a change as soon as it is made.
  void Settle() override {}
  // The Drive uploads a local file opened for reading, dated by the file itself.
  std::unique_ptr<File_Media> MakeSource(const std::string& str_content,
                                         int64_t i64MTime) override {
    std::string str_path = dir / ("source" + std::to_string(++iSource));
    testenv::WriteFile(str_path, str_content);
    struct timespec times[2] = {{i64MTime, 0}, {i64MTime, 0}};
    if (utimensat(AT_FDCWD, str_path.c_str(), times, 0) != 0) {
      throw std::system_error(errno, std::generic_category(), "utimensat " + str_path);
    }
    return std::make_unique<File_Media>(str_path, File_Media::Upload);
  }
  // The Drive downloads into a closed temporary file named by the id in its temp folder; the
  // media still owns it.
  std::string ReadBack(File_Media& media, const std::string& str_id) override {
    EXPECT_TRUE(media.IsTemp());
    std::string str_path = Path_Join(str_temp, str_id);
    struct stat st;
    EXPECT_EQ(0, stat(str_path.c_str(), &st)) << str_path;
    EXPECT_EQ(media.GetModifiedTime(), st.st_mtime) << "the temporary file is not stamped";
    return testenv::ReadFile(str_path);
  }
  bool MissingInfoIsDeleted() const override { return false; }

 private:
  FakeGoogle& fake;
  testenv::TempDir dir;
  std::string str_temp = dir / "temp";
  std::unique_ptr<GoogleOAuth> upAuth;
  std::unique_ptr<GoogleDrive> upDrive;
  int iSource = 0;
};

}  // namespace

using storage_suite::StorageSuite;
INSTANTIATE_TEST_SUITE_P(Drive, StorageSuite,
                         ::testing::Values(storage_suite::BackendFactory{
                             "GoogleDrive", [] { return std::make_unique<DriveBackend>(); }}));

namespace {

class DriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upFake = std::make_unique<FakeGoogle>(); }
  static void TearDownTestSuite() { upFake.reset(); }

  void SetUp() override {
    fake().Reset();
    UseFake(fake());
    fake().WriteAuthFile(dir / "auth.json");
    upAuth = std::make_unique<GoogleOAuth>(Get_Current_User(), dir / "auth.json");
    str_temp = dir / "temp";
  }

  static FakeGoogle& fake() { return *upFake; }

  GoogleDrive::Timing Timing() {
    GoogleDrive::Timing timing;
    timing.fnSleep = [this](unsigned s) { vSleeps.push_back(s); };
    timing.fnNow = [this] { return tNow; };
    return timing;
  }

  // A back-end over the fake; the requests of its construction and the sleeps are forgotten.
  std::unique_ptr<GoogleDrive> MakeDrive(bool bAckAbuse = false) {
    auto upDrive = std::make_unique<GoogleDrive>(*upAuth, str_temp, bAckAbuse, Timing());
    fake().ClearRequests();
    vSleeps.clear();
    return upDrive;
  }

  // Names handed out by a full walk of a list, as callers walk it.
  template <typename List, typename Fn>
  static void Walk(List& list, Fn fn) {
    while (list.HasNext() || list.HasMore()) {
      while (list.HasNext()) fn(list.Next());
    }
  }

  static std::unique_ptr<FakeGoogle> upFake;
  testenv::TempDir dir;
  std::unique_ptr<GoogleOAuth> upAuth;
  std::string str_temp;
  std::vector<unsigned> vSleeps;
  time_t tNow = 1700000000;
};

std::unique_ptr<FakeGoogle> DriveTest::upFake;

// ---------------------------------------------------------------------------------------------
// Request shapes
// ---------------------------------------------------------------------------------------------

TEST_F(DriveTest, EveryBuilderSendsItsExactRequest) {
  auto upDrive = MakeDrive();
  GoogleDrive& drive = *upDrive;
  std::string str_file = fake().SeedFile("a.txt", "root", "hello");
  testenv::WriteFile(dir / "five", "12345");
  testenv::WriteFile(dir / "empty", "");

  struct Row {
    const char* pszName;
    std::function<void()> fnSend;  // the last request it sends is checked
    std::string strMethod;
    std::string strPath;
    std::string strQuery;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string strBody;
    bool bCheckBody;
  };
  File_Media fmDownload;
  std::string str_session;
  auto fnSession = [&] {
    auto upStart = drive.upload_resumable("{\"name\":\"s\"}", 5);
    ASSERT_EQ(200, upStart->GetHttpCode());
    str_session = upStart->GetResponseHeader("Location");
  };
  const std::string kMultipart =
      "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"f\"}\r\n"
      "--foo_bar_baz\r\nContent-Type: */*\r\n\r\n\r\n--foo_bar_baz--\r\n";
  std::vector<Row> rows = {
      {"about", [&] { drive.about(); }, "GET", "/drive/v3/about", "fields=kind%2CstorageQuota%2Cuser", {}, "", true},
      {"files_get", [&] { drive.files_get(str_file); }, "GET", "/drive/v3/files/" + str_file,
       "fields=" + kFields, {}, "", true},
      {"files_get encodes the id", [&] { drive.files_get("a b/c'd"); }, "GET",
       "/drive/v3/files/a%20b%2Fc%27d", "fields=" + kFields, {}, "", true},
      {"files_list plain", [&] { drive.files_list("", ""); }, "GET", "/drive/v3/files",
       "corpus=user&pageSize=1000&fields=kind%2CnextPageToken%2Cfiles(" + kFields + ")", {}, "", true},
      {"files_list token before query", [&] { drive.files_list("t/1 2", "x%3D1"); }, "GET",
       "/drive/v3/files",
       "corpus=user&pageSize=1000&fields=kind%2CnextPageToken%2Cfiles(" + kFields +
           ")&pageToken=t%2F1%202&q=x%3D1",
       {}, "", true},
      {"change_startPageToken", [&] { drive.change_startPageToken(); }, "GET",
       "/drive/v3/changes/startPageToken", "", {}, "", true},
      {"change encodes the token", [&] { drive.change("10&x"); }, "GET", "/drive/v3/changes",
       "pageToken=10%26x&includeRemoved=true&restrictToMyDrive=true&spaces=drive&fields=changes(file(" +
           kFields + ")%2CfileId%2Ckind%2Cremoved%2Ctime)%2Ckind%2CnewStartPageToken%2CnextPageToken",
       {}, "", true},
      {"files_update", [&] { drive.files_update(str_file, "{\"trashed\":true}"); }, "PATCH",
       "/drive/v3/files/" + str_file, "fields=" + kFields, {{"Content-Type", "application/json"}},
       "{\"trashed\":true}", true},
      {"files_get_media without acknowledgeAbuse",
       [&] { drive.files_get_media(str_file, fmDownload, false); }, "GET",
       "/drive/v3/files/" + str_file, "alt=media&acknowledgeAbuse=false", {}, "", true},
      {"files_get_media with acknowledgeAbuse",
       [&] { drive.files_get_media(str_file, fmDownload, true); }, "GET",
       "/drive/v3/files/" + str_file, "alt=media&acknowledgeAbuse=true", {}, "", true},
      {"upload_multipart", [&] { drive.upload_multipart("{\"name\":\"f\"}", ""); }, "POST",
       "/upload/drive/v3/files", "uploadType=multipart&fields=" + kFields,
       {{"Content-Type", "multipart/related; boundary=foo_bar_baz"}}, kMultipart, true},
      {"upload_resumable", [&] { drive.upload_resumable("{\"name\":\"n\"}", 42); }, "POST",
       "/upload/drive/v3/files", "uploadType=resumable&fields=" + kFields,
       {{"Content-Type", "application/json; charset=UTF-8"}, {"X-Upload-Content-Length", "42"}},
       "{\"name\":\"n\"}", true},
      {"update_resumable", [&] { drive.update_resumable(str_file, "{}", 0); }, "PATCH",
       "/upload/drive/v3/files/" + str_file, "uploadType=resumable&fields=" + kFields,
       {{"Content-Type", "application/json; charset=UTF-8"}, {"X-Upload-Content-Length", "0"}},
       "{}", true},
      {"upload_resumable_chunk",
       [&] {
         fnSession();
         File_Media fm(dir / "five", File_Media::Upload);
         fm.Set_Leng(GoogleDrive::i64ChunkSize);
         drive.upload_resumable_chunk(str_session, fm);
       },
       "PUT", "/upload/drive/v3/files", "", {{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/5"}},
       "12345", true},
      {"upload_resumable_chunk of an empty file",
       [&] {
         fnSession();
         File_Media fm(dir / "empty", File_Media::Upload);
         fm.Set_Leng(GoogleDrive::i64ChunkSize);
         drive.upload_resumable_chunk(str_session, fm);
       },
       "PUT", "/upload/drive/v3/files", "", {{"Content-Length", "0"}, {"Content-Range", "bytes */0"}},
       "", true},
      {"upload_resumable_status",
       [&] {
         fnSession();
         drive.upload_resumable_status(str_session, 5);
       },
       "PUT", "/upload/drive/v3/files", "", {{"Content-Range", "bytes */5"}}, "", true},
  };

  fmDownload.SetPath(dir / "download", File_Media::Download);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().ClearRequests();
    row.fnSend();
    std::vector<FakeRequest> vRequests = fake().Requests();
    ASSERT_FALSE(vRequests.empty());
    const FakeRequest& req = vRequests.back();
    EXPECT_EQ(row.strMethod, req.strMethod);
    EXPECT_EQ(row.strPath, req.strPath);
    // The session address carries its own query; only the builder's part is compared there.
    if (req.strEndpoint == "upload.chunk") {
      EXPECT_EQ(str_session, fake().BaseUrl() + req.strPath + "?" + req.strQuery);
    } else {
      EXPECT_EQ(row.strQuery, req.strQuery);
    }
    EXPECT_EQ(std::string("Bearer ") + FakeGoogle::kAccessToken, req.Header("Authorization"));
    for (const auto& header : row.headers) {
      EXPECT_EQ(header.second, req.Header(header.first)) << header.first;
    }
    if (row.bCheckBody) {
      EXPECT_EQ(row.strBody, req.strBody);
    }
  }
}

TEST_F(DriveTest, ErrorMessageIsDrivesOwnOrTheDefault) {
  const struct {
    const char* pszBody;
    const char* pszExpected;
  } kCases[] = {
      {"{\"error\":{\"code\":403,\"message\":\"Quota exceeded\"}}", "Quota exceeded"},
      {"{\"error\":{\"message\":\"m\"}}", "m"},
      {"", "default 7"},
      {"<html>busy</html>", "default 7"},
      {"{\"error\":\"invalid_grant\"}", "default 7"},
      {"{\"error\":{\"code\":500}}", "default 7"},
      {"{\"error\":{\"message\":5}}", "default 7"},
      {"{\"error\":{\"message\":null}}", "default 7"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.pszExpected, GoogleDrive::GetErrorMsgFromResponse(c.pszBody, "default 7"))
        << c.pszBody;
  }
}

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

TEST(GoogleFileTest, MimeTypesGiveTypeNameAndSize) {
  GoogleApiConfig config = Google_Api_Defaults();
  config.str_docs_url = "https://docs.example.test";
  Set_Google_Api_Config(config);
  const struct {
    const char* pszMime;
    FileInfo::FileType type;
    const char* pszName;
    bool bDoc;
  } kCases[] = {
      {"application/vnd.google-apps.folder", FileInfo::Folder, "Budget", false},
      {"application/vnd.google-apps.document", FileInfo::File, "Budget.gdoc", true},
      {"application/vnd.google-apps.drawing", FileInfo::File, "Budget.gdraw", true},
      {"application/vnd.google-apps.form", FileInfo::File, "Budget.gform", true},
      {"application/vnd.google-apps.map", FileInfo::File, "Budget.gmap", true},
      {"application/vnd.google-apps.presentation", FileInfo::File, "Budget.gslides", true},
      {"application/vnd.google-apps.spreadsheet", FileInfo::File, "Budget.gsheet", true},
      {"application/vnd.google-apps.fusiontable", FileInfo::File, "Budget.gtable", true},
      {"application/vnd.google-apps.shortcut", FileInfo::Other, "Budget", false},
      {"application/vnd.google-apps", FileInfo::File, "Budget", false},
      {"text/plain", FileInfo::File, "Budget", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszMime);
    Json json;
    json.Parse(std::string("{\"kind\":\"drive#file\",\"id\":\"id_1\",\"name\":\"Budget\",\"mimeType\":\"") +
               c.pszMime +
               "\",\"trashed\":false,\"size\":\"1234\",\"modifiedTime\":\"2016-03-01T12:00:00.123Z\","
               "\"createdTime\":\"2016-02-01T00:00:00Z\",\"parents\":[\"p1\",\"p2\"]}");
    GoogleFile file(json, "o'brien@example.com");
    EXPECT_EQ(c.type, file.GetFileType());
    EXPECT_EQ(c.pszName, file.GetName());
    EXPECT_EQ(c.bDoc, file.IsGoogleDoc());
    EXPECT_EQ("id_1", file.GetID());
    EXPECT_EQ(1456833600, file.GetModifiedTime());
    EXPECT_EQ(1454284800, file.GetCreatedTime());
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), file.GetParents());
    if (c.bDoc) {
      ExpectLinkText(file.GetDocContent(), "id_1", "o'brien@example.com");
      EXPECT_EQ(static_cast<int64_t>(file.GetDocContent().size()), file.GetSize());
    } else {
      EXPECT_EQ(c.type == FileInfo::File ? 1234 : 0, file.GetSize());
    }
    // Rebuilt from its own metadata text it is the same entry.
    Json jsonBack;
    jsonBack.Parse(file.strJsonData);
    GoogleFile back(jsonBack, "o'brien@example.com");
    EXPECT_EQ(file.GetName(), back.GetName());
    EXPECT_EQ(file.GetSize(), back.GetSize());
    EXPECT_EQ(file.GetDocContent(), back.GetDocContent());
  }
}

TEST(GoogleFileTest, MalformedMetadataFails) {
  const struct {
    const char* pszJson;
    const char* pszError;
  } kCases[] = {
      {"{\"kind\":\"drive#user\"}", "Kind error."},
      {"{\"kind\":\"drive#file\",\"name\":\"n\",\"mimeType\":\"text/plain\",\"id\":\"i\","
       "\"size\":\"1\",\"trashed\":\"no\",\"modifiedTime\":\"\",\"createdTime\":\"\"}",
       "ToBoolean Type error."},
      {"{\"kind\":\"drive#file\",\"name\":\"n\",\"mimeType\":\"text/plain\",\"id\":\"i\"}",
       "Key not exist 'trashed'."},
  };
  for (const auto& c : kCases) {
    Json json;
    json.Parse(c.pszJson);
    std::string str_error = ErrorOf([&] { GoogleFile file(json, "a@b"); });
    EXPECT_EQ(0u, str_error.find(c.pszError)) << str_error;
  }
}

// A size or time the Drive reports that is no real value makes the entry unreadable: never a value
// made up from it (0 bytes, the year 1900), and never a failure that would end a whole listing.
TEST(GoogleFileTest, UnreadableSizesAndTimesMakeAnUnreadableEntryNotAValue) {
  const std::string kGood =
      "\"size\":\"3\",\"modifiedTime\":\"2016-03-01T12:00:00.123Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"";
  const struct {
    const char* pszMime;
    std::string strFields;  // size and times
    const char* pszProblem;  // start of the problem; "" = none
    int64_t i64Size;
  } kCases[] = {
      {"text/plain", kGood, "", 3},
      {"text/plain", "\"size\":3,\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"", "", 3},
      {"text/plain", "\"size\":\"9223372036854775807\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "", INT64_MAX},
      {"text/plain", "\"size\":\"-5\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size '-5' of 'n', which is not a byte count.", -1},
      {"text/plain", "\"size\":-5,\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size -5 of 'n',", -1},
      {"text/plain", "\"size\":\"lots\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size 'lots' of 'n',", -1},
      {"text/plain", "\"size\":\"\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size '' of 'n',", -1},
      {"text/plain", "\"size\":\"3.5\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size '3.5' of 'n',", -1},
      {"text/plain", "\"size\":\"99999999999999999999\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size '99999999999999999999' of 'n',", -1},
      {"text/plain", "\"size\":null,\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size null of 'n',", -1},
      {"text/plain", "\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the size (none) of 'n',", -1},
      {"text/plain", "\"size\":\"3\",\"modifiedTime\":\"yesterday\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the modifiedTime 'yesterday' of 'n', which is not a valid time.", 3},
      {"text/plain", "\"size\":\"3\",\"modifiedTime\":\"2016-02-30T00:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the modifiedTime '2016-02-30T00:00:00Z' of 'n',", 3},
      {"text/plain", "\"size\":\"3\",\"modifiedTime\":1456833600,\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the modifiedTime 1456833600 of 'n',", 3},
      {"text/plain", "\"size\":\"3\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the modifiedTime (none) of 'n',", 3},
      {"text/plain", "\"size\":\"3\",\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"\"",
       "The Drive reports the createdTime '' of 'n',", 3},
      // A Google Doc's size is its link text's; its times are checked as a file's.
      {"application/vnd.google-apps.document", "\"modifiedTime\":\"2016-03-01T12:00:00Z\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "", -2},
      {"application/vnd.google-apps.document", "\"modifiedTime\":\"soon\",\"createdTime\":\"2016-02-01T00:00:00Z\"",
       "The Drive reports the modifiedTime 'soon' of 'n.gdoc',", -2},
      // A folder's times take no part in the sync.
      {"application/vnd.google-apps.folder", "\"modifiedTime\":\"\",\"createdTime\":\"garbage\"", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pszMime) + " " + c.strFields);
    Json json;
    json.Parse(std::string("{\"kind\":\"drive#file\",\"id\":\"id_1\",\"name\":\"n\",\"mimeType\":\"") +
               c.pszMime + "\",\"trashed\":false," + c.strFields + "}");
    GoogleFile file(json, "a@b");
    std::string str_problem = file.GetReadError();
    if (std::string(c.pszProblem).empty()) {
      EXPECT_EQ("", str_problem);
      EXPECT_NE(FileInfo::Other, file.GetFileType());
    } else {
      EXPECT_EQ(0u, str_problem.find(c.pszProblem)) << str_problem;
      EXPECT_EQ(FileInfo::Other, file.GetFileType());  // nothing is synced of it
    }
    if (c.i64Size == -2) {
      EXPECT_EQ(static_cast<int64_t>(file.GetDocContent().size()), file.GetSize());
    } else {
      EXPECT_EQ(c.i64Size, file.GetSize());
    }
    // Rebuilt from its own metadata text (the resume record) it has the same problem.
    Json jsonBack;
    jsonBack.Parse(file.strJsonData);
    EXPECT_EQ(str_problem, GoogleFile(jsonBack, "a@b").GetReadError());
  }
}

TEST(GoogleChangeTest, DeletedWhenRemovedOrTrashed) {
  const struct {
    const char* pszJson;
    bool bDeleted;
    bool bHasFile;
  } kCases[] = {
      {"{\"kind\":\"drive#change\",\"fileId\":\"f\",\"removed\":true,\"time\":\"2020-01-01T00:00:00Z\"}",
       true, false},
      {"{\"kind\":\"drive#change\",\"fileId\":\"f\",\"removed\":false,\"time\":\"2020-01-01T00:00:00Z\","
       "\"file\":{\"kind\":\"drive#file\",\"id\":\"f\",\"name\":\"n\",\"mimeType\":\"text/plain\","
       "\"size\":\"3\",\"trashed\":true,\"modifiedTime\":\"2020-01-01T00:00:00Z\",\"createdTime\":\"2020-01-01T00:00:00Z\"}}",
       true, true},
      {"{\"kind\":\"drive#change\",\"fileId\":\"f\",\"removed\":false,\"time\":\"2020-01-01T00:00:00Z\","
       "\"file\":{\"kind\":\"drive#file\",\"id\":\"f\",\"name\":\"n\",\"mimeType\":\"text/plain\","
       "\"size\":\"3\",\"trashed\":false,\"modifiedTime\":\"2020-01-01T00:00:00Z\",\"createdTime\":\"2020-01-01T00:00:00Z\"}}",
       false, true},
  };
  for (const auto& c : kCases) {
    Json json;
    json.Parse(c.pszJson);
    GoogleChange change(json, "a@b");
    EXPECT_EQ("f", change.GetFileID());
    EXPECT_EQ(1577836800, change.GetTime());
    EXPECT_EQ(c.bDeleted, change.IsDeleted()) << c.pszJson;
    EXPECT_EQ(c.bHasFile, change.GetFileInfo() != nullptr) << c.pszJson;
  }
  Json json;
  json.Parse("{\"kind\":\"drive#file\",\"fileId\":\"f\",\"removed\":true,\"time\":\"\"}");
  EXPECT_EQ("kind", ErrorOf([&] { GoogleChange change(json, "a@b"); }));
}

// ---------------------------------------------------------------------------------------------
// Paging
// ---------------------------------------------------------------------------------------------

TEST_F(DriveTest, ListingsWalkEveryPageOnce) {
  struct Row {
    const char* pszName;
    int iFiles;
    std::function<void()> fnSetup;
    std::function<void()> fnAfterFirstPage;
    std::string strAccount;  // "" = the fake's default
    int iRequests;           // files.list requests of the walk
    std::vector<unsigned> vSleeps;
  };
  std::vector<Row> rows = {
      {"empty folder", 0, [] {}, [] {}, "", 1, {}},
      {"three pages", 5, [] { fake().SetSwitch("max_page_size", "2"); }, [] {}, "", 3, {}},
      {"an empty first page that names a next page", 3,
       [] {
         fake().SetSwitch("max_page_size", "2");
         fake().SetSwitch("empty_list_page", "1");
       },
       [] {}, "", 3, {}},
      {"an empty page in the middle that names a next page", 3,
       [] { fake().SetSwitch("max_page_size", "2"); },
       [] { fake().SetSwitch("empty_list_page", "2"); }, "", 4, {}},
      {"rate limit 403 then 429", 2,
       [] {
         fake().RateLimit("files.list", 403);
         fake().RateLimit("files.list", 429);
       },
       [] {}, "", 3, {15, 15}},
      {"an apostrophe in the account", 2, [] {}, [] {}, "o'brien\\x@example.com", 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    if (!row.strAccount.empty()) {
      Json json;
      json.AddObject("account_email", Json(row.strAccount));
      fake().Configure(json.ToJsonString());
    }
    auto upDrive = MakeDrive();
    std::string str_folder = fake().SeedFolder("f");
    std::vector<std::string> vExpected;
    for (int i = 0; i < row.iFiles; ++i) {
      vExpected.push_back("file" + std::to_string(i));
      fake().SeedFile(vExpected.back(), str_folder, "x");
    }
    // Items that must not be listed: trashed, owned by someone else, in another folder.
    testenv::FakeSeed trashed;
    trashed.strName = "trashed";
    trashed.strParent = str_folder;
    trashed.bHasContent = true;
    trashed.bTrashed = true;
    fake().Seed(trashed);
    testenv::FakeSeed foreign = trashed;
    foreign.strName = "foreign";
    foreign.bTrashed = false;
    foreign.strOwner = "other@example.com";
    fake().Seed(foreign);
    fake().SeedFile("elsewhere", "root", "x");
    row.fnSetup();
    fake().ClearRequests();

    auto upList = upDrive->ListFolder(str_folder);
    row.fnAfterFirstPage();
    std::vector<std::string> vNames;
    Walk(*upList, [&](std::unique_ptr<FileInfo> up) { vNames.push_back(up->GetName()); });
    EXPECT_EQ(vExpected, vNames);
    EXPECT_EQ(row.iRequests, static_cast<int>(fake().Requests("files.list").size()));
    EXPECT_EQ(row.vSleeps, vSleeps);
    EXPECT_EQ("", upList->GetCursor());
    EXPECT_FALSE(upList->HasMore());
    EXPECT_EQ("Out of list range.", ErrorOf([&] { upList->Next(); }));
  }
}

TEST_F(DriveTest, ListingResumesFromItsCursorAndNextCrossesPages) {
  auto upDrive = MakeDrive();
  std::string str_folder = fake().SeedFolder("f");
  for (int i = 0; i < 4; ++i) fake().SeedFile("file" + std::to_string(i), str_folder, "x");
  fake().SetSwitch("max_page_size", "2");

  auto upFirst = upDrive->ListFolder(str_folder);
  std::string str_cursor = upFirst->GetCursor();
  ASSERT_NE("", str_cursor);
  // Next on a spent page with a next token yields the next page's first entry.
  upFirst->Next();
  upFirst->Next();
  EXPECT_EQ("file2", upFirst->Next()->GetName());

  fake().ClearRequests();
  auto upResumed = upDrive->ListFolder(str_folder, str_cursor);
  EXPECT_EQ("file2", upResumed->Next()->GetName());
  std::vector<FakeRequest> vRequests = fake().Requests("files.list");
  ASSERT_EQ(1u, vRequests.size());
  EXPECT_EQ(str_cursor, vRequests[0].Param("pageToken"));
}

TEST_F(DriveTest, ListingFailuresNameStatusAndBody) {
  auto upDrive = MakeDrive();
  fake().InjectError("files.list", 403, "Forbidden", "forbidden");
  std::string str_error = ErrorOf([&] { upDrive->ListFolder("root"); });
  EXPECT_EQ(0u, str_error.find("file_list error. 403 {")) << str_error;
  fake().Inject("files.list", 200, "{\"kind\":\"drive#x\",\"files\":[]}");
  EXPECT_EQ("file_list  kind error.", ErrorOf([&] { upDrive->ListFolder("root"); }));
}

// The daemon drops its cursor on the refusal's type, not its text: only the refusal has it.
TEST_F(DriveTest, ARefusedChangeCursorIsThrownAsItsOwnType) {
  auto upDrive = MakeDrive();
  auto upFeed = upDrive->ListChange();
  fake().InjectError("changes.list", 400, "Bad Request", "badRequest");
  bool bOtherError = false;
  try {
    upFeed->HasMore();
  } catch (const InvalidPageToken&) {
  } catch (const std::runtime_error&) {
    bOtherError = true;
  }
  EXPECT_TRUE(bOtherError);
  fake().SetSwitch("invalid_tokens_below", "99999");
  EXPECT_THROW(upFeed->HasMore(), InvalidPageToken);
}

TEST_F(DriveTest, ChangeFeedPagesAndCursor) {
  struct Row {
    const char* pszName;
    std::function<void()> fnSetup;
    std::string strError;  // "" = the walk succeeds
    std::vector<unsigned> vSleeps;
  };
  std::vector<Row> rows = {
      {"plain", [] {}, "", {}},
      {"three pages", [] { fake().SetSwitch("max_page_size", "2"); }, "", {}},
      {"an empty page that names a next page",
       [] {
         fake().SetSwitch("max_page_size", "2");
         fake().SetSwitch("empty_changes_page", "2");
       },
       "", {}},
      {"rate limited", [] { fake().RateLimit("changes.list", 429, 2); }, "", {15, 15}},
      {"refused token", [] { fake().SetSwitch("invalid_tokens_below", "99999"); },
       "Invalid pageToken", {}},
      {"other 400", [] { fake().InjectError("changes.list", 400, "Bad Request", "badRequest"); },
       "change error. 400 {", {}},
      {"no token", [] { fake().Inject("changes.list", 200, "{\"kind\":\"drive#changeList\",\"changes\":[]}"); },
       "no pagetoken", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    auto upDrive = MakeDrive();
    auto upFeed = upDrive->ListChange();
    EXPECT_EQ(1u, fake().Requests("changes.getStartPageToken").size());
    EXPECT_EQ(0u, fake().Requests("changes.list").size());
    std::vector<std::string> vIds;
    for (int i = 0; i < 5; ++i) vIds.push_back(fake().SeedFile("c" + std::to_string(i), "root", "x"));
    row.fnSetup();

    std::vector<std::string> vSeen;
    std::string str_error = ErrorOf([&] {
      Walk(*upFeed, [&](std::unique_ptr<FileChange> up) { vSeen.push_back(up->GetFileID()); });
    });
    EXPECT_EQ(row.vSleeps, vSleeps);
    if (!row.strError.empty()) {
      EXPECT_EQ(0u, str_error.find(row.strError)) << str_error;
      continue;
    }
    EXPECT_EQ("", str_error);
    EXPECT_EQ(vIds, vSeen);
    EXPECT_EQ(fake().ChangeHead(), upFeed->GetCursor());
    // A later pass from the same object sees what changed meanwhile.
    fake().ModifyItem(vIds[0], "{\"name\":\"renamed\"}");
    ASSERT_TRUE(upFeed->HasMore());
    auto upChange = upFeed->Next();
    EXPECT_EQ("renamed", upChange->GetFileInfo()->GetName());
    // A feed continued from the saved cursor starts there.
    std::string str_cursor = upFeed->GetCursor();
    fake().ClearRequests();
    auto upLater = upDrive->ListChange(str_cursor);
    EXPECT_FALSE(upLater->HasMore());
    EXPECT_EQ(0u, fake().Requests("changes.getStartPageToken").size());
    EXPECT_EQ(str_cursor, fake().Requests("changes.list").at(0).Param("pageToken"));
  }
}

// A change page or listing beyond its bound fails that request and leaves the list where it
// stood, so the page is asked for again later; a large page within the bound is read.
TEST_F(DriveTest, AnswerBeyondItsBoundIsAnErrorAndIsAskedForAgain) {
  const struct {
    const char* pszEndpoint;
    size_t iBytes;
    bool bFails;
  } kCases[] = {
      {"changes.list", GoogleDrive::kPageLimit + 1, true},
      {"changes.list", 2 * kMiB, false},
      {"files.list", GoogleDrive::kPageLimit + 1, true},
      {"files.get", GoogleDrive::kMetadataLimit + 1, true},
      {"files.get", 64 * 1024, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pszEndpoint) + " " + std::to_string(c.iBytes));
    fake().Reset();
    auto upDrive = MakeDrive();
    auto upFeed = upDrive->ListChange();
    std::string str_id = fake().SeedFile("big.txt", "root", "x");
    std::unique_ptr<FileList> upList;
    std::vector<std::string> vSeen;
    auto fnRead = [&] {
      if (std::string(c.pszEndpoint) == "changes.list") {
        Walk(*upFeed, [&](std::unique_ptr<FileChange> up) { vSeen.push_back(up->GetFileID()); });
      } else if (std::string(c.pszEndpoint) == "files.list") {
        if (!upList) upList = upDrive->ListFolder("root");
        Walk(*upList, [&](std::unique_ptr<FileInfo> up) { vSeen.push_back(up->GetID()); });
      } else {
        vSeen.push_back(upDrive->GetFileInfo(str_id)->GetID());
      }
    };
    fake().SetSwitch("pad_answer", std::string("{\"endpoint\": \"") + c.pszEndpoint +
                                       "\", \"count\": 1, \"bytes\": " +
                                       std::to_string(c.iBytes) + "}");
    std::string str_error = ErrorOf(fnRead);
    if (c.bFails) {
      EXPECT_EQ(0u, str_error.find("Response body exceeds")) << str_error;
      EXPECT_TRUE(vSeen.empty());
      // The next attempt gets the page as it should be.
      str_error = ErrorOf(fnRead);
    }
    EXPECT_EQ("", str_error);
    EXPECT_EQ(std::vector<std::string>{str_id}, vSeen);
  }
}

// The Drive refusing a token whose recorded expiry lies an hour ahead (revoked, or replaced by
// another client) has it refreshed at once and the request sent once more, for every kind of
// request: one refresh, two requests, the second with the new token. A download and an upload
// chunk go again whole.
TEST_F(DriveTest, ATokenTheDriveRefusesIsRefreshedAtOnceAndTheRequestSentAgain) {
  fake().WriteAuthFile(dir / "auth.json", static_cast<int64_t>(time(nullptr)) + 3600);
  upAuth = std::make_unique<GoogleOAuth>(Get_Current_User(), dir / "auth.json");
  auto upDrive = MakeDrive();
  GoogleDrive& drive = *upDrive;
  const std::string str_content = Content(300000);
  std::string str_file = fake().SeedFile("a.bin", "root", str_content, 1500000000);
  testenv::WriteFile(dir / "up", str_content);
  const struct {
    const char* pszName;
    const char* pszEndpoint;
    bool bInject;  // the endpoint alone answers 401 once; else every token in hand expires
    std::function<void()> fnAct;
  } kCases[] = {
      {"metadata", "files.get", false,
       [&] { EXPECT_EQ("a.bin", drive.GetFileInfo(str_file)->GetName()); }},
      {"listing", "files.list", false, [&] { EXPECT_TRUE(drive.ListFolder("root")->HasMore()); }},
      {"change feed", "changes.getStartPageToken", false, [&] { drive.ListChange(); }},
      {"download", "files.media", true,
       [&] {
         File_Media fm;
         drive.GetFile(fm, str_file);
         EXPECT_EQ(str_content, testenv::ReadFile(Path_Join(str_temp, str_file)));
       }},
      {"upload session", "upload.resumable", false,
       [&] {
         File_Media fm(dir / "up", File_Media::Upload);
         drive.PutFile(fm, "b.bin", "root");
       }},
      {"upload chunk", "upload.chunk", true,
       [&] {
         File_Media fm(dir / "up", File_Media::Upload);
         std::string str_id = drive.PutFile(fm, "c.bin", "root")->GetID();
         EXPECT_EQ(str_content, fake().Item(str_id).strContent);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    if (c.bInject) {
      fake().Inject(c.pszEndpoint, 401);
    } else {
      fake().ExpireTokens();
    }
    fake().ClearRequests();
    std::string str_error = ErrorOf(c.fnAct);
    EXPECT_EQ("", str_error);
    EXPECT_EQ(1u, fake().Requests("oauth.token").size());
    std::vector<FakeRequest> vRequests = fake().Requests(c.pszEndpoint);
    ASSERT_EQ(2u, vRequests.size());
    EXPECT_EQ(401, vRequests[0].iStatus);
    EXPECT_EQ(200, vRequests[1].iStatus);
    EXPECT_NE(vRequests[0].Header("Authorization"), vRequests[1].Header("Authorization"));
    EXPECT_EQ(vRequests[0].i64BodyLength, vRequests[1].i64BodyLength);
  }
  // A token refused again after its refresh ends the request: one refresh, one repeat.
  fake().Inject("files.get", 401, "", 2);
  fake().ClearRequests();
  EXPECT_NE("", ErrorOf([&] { drive.GetFileInfo(str_file); }));
  EXPECT_EQ(1u, fake().Requests("oauth.token").size());
  EXPECT_EQ(2u, fake().Requests("files.get").size());
}

// ---------------------------------------------------------------------------------------------
// Account, metadata, folders, trash
// ---------------------------------------------------------------------------------------------

TEST_F(DriveTest, AccountValuesAreCachedForSixtySeconds) {
  fake().Configure("{\"quota_limit\":1000,\"quota_usage\":300,\"quota_usage_in_drive\":200}");
  auto upDrive = MakeDrive();
  Json jsonInfo = upDrive->GetUserInfo();
  EXPECT_EQ(FakeGoogle::kAccountName, jsonInfo.Get("name").ToString());
  EXPECT_EQ(FakeGoogle::kAccountEmail, jsonInfo.Get("email").ToString());
  EXPECT_EQ(1000, jsonInfo.Get("quota").ToInt64());
  EXPECT_EQ(200, jsonInfo.Get("normal").ToInt64());
  EXPECT_EQ(700, jsonInfo.Get("available").ToInt64());
  EXPECT_EQ("https://drive.example.test/", jsonInfo.Get("link").ToString());
  EXPECT_EQ(0u, fake().Requests().size());

  fake().Configure("{\"quota_limit\":null}");
  tNow += 60;
  EXPECT_EQ(1000, upDrive->GetQuotaSpace());
  EXPECT_EQ(0u, fake().Requests("about.get").size());
  tNow += 1;
  EXPECT_EQ(-1, upDrive->GetQuotaSpace());
  EXPECT_EQ(INT64_MAX, upDrive->GetFreeSpace());
  EXPECT_EQ(200, upDrive->GetUsedSpace());
  EXPECT_EQ(1u, fake().Requests("about.get").size());
}

TEST_F(DriveTest, AccountFetchRetriesErrorsWithGrowingSleeps) {
  auto upDrive = MakeDrive();
  tNow += 100;
  fake().InjectError("about.get", 500, "Backend Error", "backendError", 6);
  EXPECT_EQ("Backend Error", ErrorOf([&] { upDrive->GetQuotaSpace(); }));
  EXPECT_EQ((std::vector<unsigned>{1, 2, 4, 8, 16}), vSleeps);
  vSleeps.clear();
  fake().Inject("about.get", 500, "{\"error\":\"plain\"}", 6);
  EXPECT_EQ("\"plain\"", ErrorOf([&] { upDrive->GetQuotaSpace(); }));
  vSleeps.clear();
  fake().InjectError("about.get", 500, "Backend Error", "backendError", 2);
  EXPECT_NO_THROW(upDrive->GetQuotaSpace());
  EXPECT_EQ((std::vector<unsigned>{1, 2}), vSleeps);
}

TEST_F(DriveTest, RootLookupIsTriedSevenTimes) {
  fake().InjectError("files.get", 500, "Backend Error", "backendError", 6);
  vSleeps.clear();
  GoogleDrive drive(*upAuth, str_temp, false, Timing());
  EXPECT_EQ(FakeGoogle::kRootId, drive.GetRootID());
  EXPECT_EQ(std::vector<unsigned>(6, 1), vSleeps);

  fake().InjectError("files.get", 500, "Backend Error", "backendError", 7);
  EXPECT_NE("", ErrorOf([&] { GoogleDrive again(*upAuth, str_temp, false, Timing()); }));
}

TEST_F(DriveTest, MetadataFolderAndTrash) {
  auto upDrive = MakeDrive();
  std::string str_file = fake().SeedFile("a.txt", "root", "abc");
  int iErrno = 0;

  EXPECT_EQ("a.txt", upDrive->GetFileInfo(str_file)->GetName());
  EXPECT_NE("", ErrorOf([&] { upDrive->GetFileInfo("nosuchid"); }, &iErrno));
  EXPECT_EQ(ENOENT, iErrno);

  fake().RateLimit("files.get", 403);
  EXPECT_EQ(3, upDrive->GetFileInfo(str_file)->GetSize());
  EXPECT_EQ(std::vector<unsigned>{15}, vSleeps);
  fake().InjectError("files.get", 500, "Backend Error", "backendError");
  EXPECT_EQ(str_file + " 500", ErrorOf([&] { upDrive->GetFileInfo(str_file); }, &iErrno));
  EXPECT_EQ(0, iErrno);

  auto upA = upDrive->CreatFolder("dir", upDrive->GetRootID());
  auto upB = upDrive->CreatFolder("dir", upDrive->GetRootID());
  EXPECT_NE(upA->GetID(), upB->GetID());
  EXPECT_EQ(FileInfo::Folder, upA->GetFileType());
  EXPECT_EQ(2u, fake().FindByName("dir", "root").size());
  fake().InjectError("upload.multipart", 403, "Insufficient permissions", "forbidden");
  EXPECT_EQ("Insufficient permissions", ErrorOf([&] { upDrive->CreatFolder("x", "root"); }));

  auto upTrashed = upDrive->Delete(str_file);
  ASSERT_NE(nullptr, upTrashed);
  EXPECT_TRUE(upTrashed->IsDeleted());
  EXPECT_TRUE(fake().Item(str_file).bTrashed);
  EXPECT_NE(nullptr, upDrive->Delete(str_file));
  EXPECT_TRUE(upDrive->GetFileInfo(str_file)->IsDeleted());
  EXPECT_EQ(nullptr, upDrive->Delete("nosuchid"));
  // A trash request is a PATCH of the item's metadata.
  fake().Inject("files.get", 500, "x");
  EXPECT_EQ("Delete file/folder failed. 500", ErrorOf([&] { upDrive->Delete(str_file); }));
}

TEST_F(DriveTest, RequestsWithoutOverallLimitEndWhenThePeerGoesSilent) {
  StallServer stall;
  GoogleApiConfig config = Google_Api();
  config.str_drive_url = stall.Url() + "/drive/v3/";
  config.str_upload_url = stall.Url() + "/upload/drive/v3/files";
  Set_Google_Api_Config(config);
  GoogleDrive drive(*upAuth, str_temp, false, Timing());
  testenv::WriteFile(dir / "five", "12345");
  long iSavedWindow = HttpClient::GetLowSpeedWindow();
  HttpClient::SetLowSpeedWindow(1);

  const struct {
    const char* pszName;
    bool bKeptConnection;  // sent over the kept connection of the lookup answered just before
    std::function<void()> fn;
  } kCases[] = {
      {"files get", false, [&] { drive.GetFileInfo("abc"); }},
      {"folder create", false, [&] { drive.CreatFolder("a", "r"); }},
      {"chunk", false, [&] {
         File_Media fm(dir / "five", File_Media::Upload);
         fm.Set_Leng(GoogleDrive::i64ChunkSize);
         drive.upload_resumable_chunk(stall.Url() + "/upload/drive/v3/files?upload_id=1", fm);
       }},
      {"files get on a kept connection", true, [&] { drive.GetFileInfo("abc"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    if (c.bKeptConnection) {
      stall.KeepAnswered();
      EXPECT_EQ("r", drive.GetRootInfo()->GetID());
    }
    int iAccepted = stall.Accepted();
    auto future = std::async(std::launch::async, [&] { return ErrorOf(c.fn); });
    // Far below the 120 s default: the window set above must hold on a handle taken from the pool.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      stall.Stop();  // ends the waiting request so the test can finish
      ADD_FAILURE() << "the request waited for ever";
    }
    EXPECT_NE("", future.get());
    // Sent once, on the kept connection or on one new one: a resend would open another.
    EXPECT_EQ(iAccepted + (c.bKeptConnection ? 0 : 1), stall.Accepted());
  }
  HttpClient::SetLowSpeedWindow(iSavedWindow);
}

// ---------------------------------------------------------------------------------------------
// Downloads
// ---------------------------------------------------------------------------------------------

TEST_F(DriveTest, DownloadsIntoTheTempFolderWithDrivesTimes) {
  struct Row {
    const char* pszName;
    std::function<std::string()> fnSeed;  // returns the id
    bool bAckAbuse;
    std::string strError;  // "" = success
    int iMediaRequests;
  };
  const int64_t kTime = 1500000000;
  std::vector<Row> rows = {
      {"normal", [&] { return fake().SeedFile("n.bin", "root", Content(100000), kTime); }, false, "", 1},
      {"zero bytes", [&] { return fake().SeedFile("z.bin", "root", "", kTime); }, false, "", 0},
      {"google doc",
       [&] { return fake().SeedDoc("Budget", "root", "application/vnd.google-apps.spreadsheet", kTime); },
       false, "", 0},
      {"malware with the setting on",
       [&] {
         std::string id = fake().SeedFile("m.exe", "root", "evil", kTime);
         fake().ModifyItem(id, "{\"malware\":true}");
         return id;
       },
       true, "", 2},
      {"malware with the setting off",
       [&] {
         std::string id = fake().SeedFile("m.exe", "root", "evil", kTime);
         fake().ModifyItem(id, "{\"malware\":true}");
         return id;
       },
       false, FakeGoogle::kMalwareMessage, 1},
      {"refused", [&] {
         std::string id = fake().SeedFile("r.bin", "root", "data", kTime);
         fake().Inject("files.media", 500, "<html>oops</html>");
         return id;
       },
       false, "Download file failed. 500", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    testenv::RemoveTree(str_temp);
    auto upDrive = MakeDrive(row.bAckAbuse);
    std::string str_id = row.fnSeed();
    fake().ClearRequests();
    File_Media fm;
    std::unique_ptr<FileInfo> upEntry;
    std::string str_error = ErrorOf([&] { upEntry = upDrive->GetFile(fm, str_id); });
    EXPECT_EQ(row.iMediaRequests, static_cast<int>(fake().Requests("files.media").size()));
    if (!row.strError.empty()) {
      EXPECT_EQ(row.strError, str_error);
      continue;
    }
    ASSERT_EQ("", str_error);
    std::string str_path = Path_Join(str_temp, str_id);
    struct stat st;
    ASSERT_EQ(0, stat(str_temp.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(str_path.c_str(), &st));
    EXPECT_EQ(kTime, st.st_mtime);
    auto* pFile = dynamic_cast<GoogleFile*>(upEntry.get());
    ASSERT_NE(nullptr, pFile);
    std::string str_expected = pFile->IsGoogleDoc() ? pFile->GetDocContent()
                                                    : fake().Item(str_id).strContent;
    EXPECT_EQ(str_expected, testenv::ReadFile(str_path));
    EXPECT_EQ(upEntry->GetSize(), static_cast<int64_t>(str_expected.size()));
    if (pFile->IsGoogleDoc()) {
      ExpectLinkText(testenv::ReadFile(str_path), str_id, FakeGoogle::kAccountEmail);
    }
  }
}

TEST_F(DriveTest, DownloadFailuresAreNotMistakenForVanishedItems) {
  auto upDrive = MakeDrive();
  std::string str_file = fake().SeedFile("a.txt", "root", "abc");
  int iErrno = 0;
  File_Media fm;

  // Missing or trashed on the Drive: ENOENT.
  ErrorOf([&] { upDrive->GetFile(fm, "nosuchid"); }, &iErrno);
  EXPECT_EQ(ENOENT, iErrno);
  std::string str_trashed = fake().SeedFile("t.txt", "root", "abc");
  fake().ModifyItem(str_trashed, "{\"trashed\":true}");
  std::string str_error = ErrorOf([&] { upDrive->GetFile(fm, str_trashed); }, &iErrno);
  EXPECT_EQ(0u, str_error.find(str_trashed + " is deleted. (" + strerror(ENOENT) + ")"))
      << str_error;
  EXPECT_EQ(ENOENT, iErrno);

  // An id that is no plain Drive id never becomes a file name, and asks nothing.
  fake().ClearRequests();
  for (const char* pszId : {"../escape", "a/b", "", ".."}) {
    EXPECT_NE("", ErrorOf([&] { upDrive->GetFile(fm, pszId); }, &iErrno)) << pszId;
    EXPECT_NE(ENOENT, iErrno) << pszId;
  }
  EXPECT_EQ(0u, fake().Requests().size());

  // The sync root itself is gone: a local failure, not ENOENT, and the root is not recreated.
  GoogleDrive lost(*upAuth, dir / "gone/temp", false, Timing());
  EXPECT_NE("", ErrorOf([&] { lost.GetFile(fm, str_file); }, &iErrno));
  EXPECT_NE(ENOENT, iErrno);
  EXPECT_FALSE(testenv::Exists(dir / "gone"));

  // A folder where the temporary file belongs cannot be replaced: a local failure, not ENOENT.
  ASSERT_EQ(0, mkdir(str_temp.c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path_Join(str_temp, str_file).c_str(), 0700));
  EXPECT_NE("", ErrorOf([&] { upDrive->GetFile(fm, str_file); }, &iErrno));
  EXPECT_NE(ENOENT, iErrno);
}

// Anyone who can write the sync root can put a link, or something else, where the temp folder or
// a temporary file belongs: the download never writes through it, and lands in a regular file of
// a folder of the daemon's own.
TEST_F(DriveTest, DownloadsNeverFollowALinkToTheTempFolderOrInIt) {
  const std::string str_outside = dir / "outside";
  const std::string str_victim = Path_Join(str_outside, "victim");
  struct Row {
    const char* pszName;
    std::function<void(const std::string& str_id)> fnPlant;
  };
  const Row rows[] = {
      {"link at the temporary file's name",
       [&](const std::string& str_id) {
         ASSERT_EQ(0, mkdir(str_temp.c_str(), 0700));
         ASSERT_EQ(0, symlink(str_victim.c_str(), Path_Join(str_temp, str_id).c_str()));
       }},
      {"temp folder is a link to another folder",
       [&](const std::string&) { ASSERT_EQ(0, symlink(str_outside.c_str(), str_temp.c_str())); }},
      {"temp folder is a dangling link",
       [&](const std::string&) { ASSERT_EQ(0, symlink((dir / "nowhere").c_str(), str_temp.c_str())); }},
      {"temp folder is a file", [&](const std::string&) { testenv::WriteFile(str_temp, "x"); }},
      {"temp folder is another user's",
       [&](const std::string&) {
         ASSERT_EQ(0, mkdir(str_temp.c_str(), 0777));
         if (geteuid() == 0) {
           ASSERT_EQ(0, chown(str_temp.c_str(), 12345, 12345));
         }
       }},
  };
  const int64_t kTime = 1500000000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    testenv::RemoveTree(str_temp);
    testenv::RemoveTree(str_outside);
    ASSERT_EQ(0, mkdir(str_outside.c_str(), 0700));
    ASSERT_NO_FATAL_FAILURE(WriteDated(str_victim, "outside", 1000000000));
    auto upDrive = MakeDrive();
    std::string str_id = fake().SeedFile("n.bin", "root", "drive bytes", kTime);
    ASSERT_NO_FATAL_FAILURE(row.fnPlant(str_id));

    File_Media fm;
    ASSERT_EQ("", ErrorOf([&] { upDrive->GetFile(fm, str_id); }));
    struct stat st;
    ASSERT_EQ(0, lstat(str_temp.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    std::string str_path = Path_Join(str_temp, str_id);
    ASSERT_EQ(0, lstat(str_path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kTime, st.st_mtime);
    EXPECT_EQ("drive bytes", testenv::ReadFile(str_path));
    EXPECT_EQ("outside", testenv::ReadFile(str_victim));
    ASSERT_EQ(0, stat(str_victim.c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtime);
    EXPECT_FALSE(testenv::Exists(Path_Join(str_outside, str_id)));
    EXPECT_FALSE(testenv::Exists(dir / "nowhere"));
  }
}

// A download the disk cannot take fails with the errno of the local write, not with the HTTP
// client's word for an aborted transfer: the sync engine waits for room on ENOSPC and does not
// try a file too large for the file system (EFBIG) again. No temporary file stays.
TEST_F(DriveTest, DownloadThatCannotBeWrittenFailsWithTheWritesErrno) {
  auto upDrive = MakeDrive();
  std::string str_file = fake().SeedFile("big.bin", "root", Content(2 * kMiB));

  // Too large: a file size limit stands in for a file system that keeps no file of this size.
  testenv::ChildEnd end = testenv::RunInChild(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(kMiB), static_cast<rlim_t>(kMiB)};
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        File_Media fm;
        int iErrno = 0;
        std::string str_error = ErrorOf([&] { upDrive->GetFile(fm, str_file); }, &iErrno);
        EXPECT_EQ(EFBIG, iErrno) << str_error;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(end.Clean()) << end.Describe();

  // No room: the temp folder on a 1 MiB tmpfs.
  ASSERT_EQ(0, mkdir((dir / "small").c_str(), 0755));
  testenv::TmpfsMount small(dir / "small", "size=1m");
  if (!small.Mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << small.Error();
  GoogleDrive drive(*upAuth, dir / "small/temp", false, Timing());
  {
    File_Media fm;
    int iErrno = 0;
    std::string str_error = ErrorOf([&] { drive.GetFile(fm, str_file); }, &iErrno);
    EXPECT_EQ(ENOSPC, iErrno) << str_error;
  }
  DIR* pDir = opendir((dir / "small/temp").c_str());
  ASSERT_NE(nullptr, pDir);
  std::vector<std::string> vLeft;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
      vLeft.push_back(pEntry->d_name);
    }
  }
  closedir(pDir);
  EXPECT_TRUE(vLeft.empty()) << vLeft[0];
}

// The Drive's refusal for a full storage quota is a lack of room: thrown at once as EDQUOT with
// the Drive's message, whether it refuses the session of a new file or of new content, or a
// chunk. Trying again within seconds changes nothing, so nothing is retried and nothing sleeps.
TEST_F(DriveTest, AFullStorageQuotaIsThrownAtOnceAsEdquot) {
  const char kMessage[] = "The user's Drive storage quota has been exceeded.";
  struct Case {
    const char* pszName;
    bool bUpdate;
    bool bChunk;
  } cases[] = {
      {"new file", false, false},
      {"new content", true, false},
      {"refused chunk", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    fake().Reset();
    auto upDrive = MakeDrive();
    std::string str_existing = fake().SeedFile("old.bin", "root", "old content", 1000);
    std::string str_local = dir / "local.bin";
    ASSERT_NO_FATAL_FAILURE(WriteDated(str_local, "new content", 1400000000));
    if (c.bChunk) {
      fake().InjectError("upload.chunk", 403, kMessage, "storageQuotaExceeded");
    } else {
      fake().SetSwitch("storage_quota_exceeded", "true");
    }
    File_Media fm(str_local, File_Media::Upload);
    int iErrno = 0;
    std::string str_error = ErrorOf(
        [&] {
          if (c.bUpdate) {
            upDrive->UpdateFile(fm, str_existing);
          } else {
            upDrive->PutFile(fm, "new.bin", "root");
          }
        },
        &iErrno);
    EXPECT_EQ(EDQUOT, iErrno) << str_error;
    EXPECT_EQ(0u, str_error.find(kMessage)) << str_error;
    EXPECT_TRUE(vSleeps.empty());
    EXPECT_EQ(1u, fake().Requests("upload.resumable").size());
    EXPECT_EQ(c.bChunk ? 1u : 0u, fake().Requests("upload.chunk").size());
    EXPECT_EQ("old content", fake().Item(str_existing).strContent);
  }
}

// The bytes of a download must be those the Drive's metadata describes, and the metadata must be
// real values: a body cut short or running long, bytes whose MD5 differs, a size or time that is
// no value, a time the local file system cannot keep, all fail the download and leave no file. A
// file changed between its metadata and its bytes fails once; the next try takes the new revision.
TEST_F(DriveTest, DownloadsAreCheckedAgainstTheDrivesSizeAndDigest) {
  const int64_t kTime = 1500000000;
  const std::string kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
  // What this file system does with a time beyond the year 2446 (ext4 keeps no later one).
  const int64_t kFarFuture = 253402300799;  // 9999-12-31T23:59:59Z
  testenv::WriteFile(dir / "probe", "");
  struct timespec times[2] = {{kTime, 0}, {static_cast<time_t>(kFarFuture), 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "probe").c_str(), times, 0));
  struct stat stProbe;
  ASSERT_EQ(0, stat((dir / "probe").c_str(), &stProbe));
  const bool bFarFutureKept = stProbe.st_mtime == kFarFuture;

  struct Row {
    const char* pszName;
    std::function<void(const std::string&)> fnBend;  // the item's id
    std::string strError;                            // start of the message; "" = success
    int iMediaRequests;
    int iErrno;
  };
  auto fnFault = [](const std::string& str_fault) {
    return [str_fault](const std::string& str_id) {
      fake().SetSwitch("media_faults", "{\"" + str_id + "\": " + str_fault + "}");
    };
  };
  auto fnModify = [](const std::string& str_json) {
    return [str_json](const std::string& str_id) { fake().ModifyItem(str_id, str_json); };
  };
  std::vector<Row> rows = {
      {"intact", [](const std::string&) {}, "", 1, 0},
      {"body one byte short", fnFault("{\"trim\": 1}"),
       "Download file failed. Received 2 of the 3 bytes of the file.", 1, 0},
      {"body two bytes long", fnFault("{\"extra\": 2}"),
       "Download file failed. Received 5 of the 3 bytes of the file.", 1, 0},
      {"body far too long", fnFault("{\"extra\": 300000}"),
       "Download file failed. The Drive sent more than the 3 bytes of the file.", 1, 0},
      {"wrong MD5", fnModify("{\"md5Checksum\": \"0123456789abcdef0123456789abcdef\"}"),
       "Download file failed. The MD5 " + kAbcMd5 + " of the bytes differs from the Drive's "
       "0123456789abcdef0123456789abcdef.", 1, 0},
      {"MD5 in capitals", fnModify("{\"md5Checksum\": \"900150983CD24FB0D6963F7D28E17F72\"}"), "", 1, 0},
      {"size one more than the bytes", fnModify("{\"size\": \"4\"}"),
       "Download file failed. Received 3 of the 4 bytes of the file.", 1, 0},
      {"size 0 for bytes", fnModify("{\"size\": \"0\"}"),
       "Download file failed. The Drive reports 0 bytes with the MD5 " + kAbcMd5 + ".", 0, 0},
      {"negative size", fnModify("{\"size\": \"-5\"}"),
       "Download file failed. The Drive reports the size '-5' of 'f.bin', which is not a byte count.", 0, 0},
      {"size not a number", fnModify("{\"size\": \"lots\"}"),
       "Download file failed. The Drive reports the size 'lots' of 'f.bin', which is not a byte count.", 0, 0},
      {"malformed modification time", fnModify("{\"modifiedTime_text\": \"2016-13-01T00:00:00Z\"}"),
       "Download file failed. The Drive reports the modifiedTime '2016-13-01T00:00:00Z' of 'f.bin', "
       "which is not a valid time.", 0, 0},
      {"malformed creation time", fnModify("{\"createdTime_text\": \"later\"}"),
       "Download file failed. The Drive reports the createdTime 'later' of 'f.bin',", 0, 0},
      {"time the local file system cannot keep",
       fnModify("{\"modifiedTime\": \"9999-12-31T23:59:59Z\"}"),
       bFarFutureKept ? "" : "The local file system cannot keep the modification time 9999-12-31T23:59:59Z",
       1, bFarFutureKept ? 0 : EOVERFLOW},
      {"changed between its metadata and its bytes",
       fnFault("{\"revise\": {\"content\": \"abcdef\", \"modifiedTime\": \"2020-09-13T12:26:40Z\"}}"),
       "Download file failed. Received 6 of the 3 bytes of the file.", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    testenv::RemoveTree(str_temp);
    auto upDrive = MakeDrive();
    std::string str_id = fake().SeedFile("f.bin", "root", "abc", kTime);
    row.fnBend(str_id);
    fake().ClearRequests();
    std::string str_error;
    int iErrno = 0;
    {
      File_Media fm;
      str_error = ErrorOf([&] { upDrive->GetFile(fm, str_id); }, &iErrno);
    }
    EXPECT_EQ(row.iMediaRequests, static_cast<int>(fake().Requests("files.media").size()));
    if (row.strError.empty()) {
      EXPECT_EQ("", str_error);
    } else {
      EXPECT_EQ(0u, str_error.find(row.strError)) << str_error;
      EXPECT_EQ(row.iErrno, iErrno);
    }
    // Nothing is left in the temp folder once the media is gone.
    EXPECT_FALSE(testenv::Exists(Path_Join(str_temp, str_id)));
  }

  // The next try of the changed file takes its new revision, whole and with its time.
  File_Media fm;
  std::string str_id = fake().FindByName("f.bin", "root").at(0).strId;
  auto upDrive = MakeDrive();
  ASSERT_EQ("", ErrorOf([&] { upDrive->GetFile(fm, str_id); }));
  EXPECT_EQ("abcdef", testenv::ReadFile(Path_Join(str_temp, str_id)));
  struct stat st;
  ASSERT_EQ(0, stat(Path_Join(str_temp, str_id).c_str(), &st));
  EXPECT_EQ(1600000000, st.st_mtime);
}

// One entry with an unreadable size or time does not end a listing or a change page: it is
// handed out as unreadable, with its reason, among the others.
TEST_F(DriveTest, ListingsAndChangesHandOutUnreadableEntriesWithTheirReason) {
  auto upDrive = MakeDrive();
  std::string str_start = fake().ChangeHead();
  fake().SeedFile("a.txt", "root", "a");
  std::string str_bad = fake().SeedFile("b.txt", "root", "b");
  fake().SeedFile("c.txt", "root", "c");
  fake().ModifyItem(str_bad, "{\"size\": \"lots\", \"modifiedTime_text\": \"never\"}");
  std::vector<std::string> vNames, vProblems;
  std::unique_ptr<FileList> upList = upDrive->ListFolder("root");
  Walk(*upList, [&](std::unique_ptr<FileInfo> upInfo) {
    vNames.push_back(upInfo->GetName());
    vProblems.push_back(upInfo->GetReadError());
  });
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "c.txt"}), vNames);
  EXPECT_EQ("", vProblems[0]);
  EXPECT_EQ("The Drive reports the size 'lots' of 'b.txt', which is not a byte count.", vProblems[1]);
  EXPECT_EQ("", vProblems[2]);

  std::unique_ptr<ChangeList> upChanges = upDrive->ListChange(str_start);
  std::string str_problem;
  Walk(*upChanges, [&](std::unique_ptr<FileChange> upChange) {
    std::unique_ptr<FileInfo> upInfo = upChange->GetFileInfo();
    if (upInfo && upInfo->GetID() == str_bad) str_problem = upInfo->GetReadError();
  });
  EXPECT_EQ("The Drive reports the size 'lots' of 'b.txt', which is not a byte count.", str_problem);
}

// ---------------------------------------------------------------------------------------------
// Uploads
// ---------------------------------------------------------------------------------------------

// A clock that moves only when a limiter waits on it. fnStep runs once, at the first wait for
// which fnWhen (when set) is true: with a limiter on this clock, every read of a transfer waits,
// so the step lands between two reads.
class StepClock : public TransferClock {
 public:
  timeval Now() const override { return tv; }
  void Sleep(unsigned int iSeconds) const override { Step(static_cast<int64_t>(iSeconds) * 1000000); }
  void USleep(unsigned int iMicros) const override { Step(iMicros); }
  mutable std::function<void()> fnStep;
  std::function<bool()> fnWhen;

 private:
  void Step(int64_t i64Micros) const {
    int64_t i64Now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + i64Micros;
    tv.tv_sec = static_cast<time_t>(i64Now / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(i64Now % 1000000);
    if (fnStep && (!fnWhen || fnWhen())) std::exchange(fnStep, nullptr)();
  }
  mutable timeval tv{1700000000, 0};
};

// An upload source opened at str_path, read through a limiter on a stepping clock.
struct SteppedSource {
  explicit SteppedSource(const std::string& str_path)
      : limiter(&clock), fm(str_path, File_Media::Upload) {
    limiter.SetBandwidth(100);  // KB/s on the stepping clock: every read waits
    fm.SetBandwidthLimiter(&limiter);
  }
  StepClock clock;
  BandwidthLimiter limiter;
  File_Media fm;
};

// A local file edited or truncated while it goes up ends its upload at once: no request waits
// for bytes that will not come, no round is sent again from the changed file, and no new Drive
// file or content is left behind.
TEST_F(DriveTest, UploadOfASourceThatChangesFailsAtOnce) {
  const int64_t kTime = 1400000000;
  const int64_t kSize = 300000;
  struct Row {
    const char* pszName;
    bool bUpdate;
    bool bBeforeFirstByte;  // else in the middle of the read
    std::function<void(const std::string&)> fnChange;
  };
  auto fnTruncate = [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 1000)); };
  auto fnTouch = [](const std::string& p) {
    struct timespec t[2] = {{kTime, 0}, {kTime + 1, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), t, 0));
  };
  const Row rows[] = {
      {"new file truncated before its first byte", false, true, fnTruncate},
      {"new file truncated while it is read", false, false, fnTruncate},
      {"new file touched while it is read", false, false, fnTouch},
      {"new content truncated while it is read", true, false, fnTruncate},
  };
  // A request left waiting for the promised bytes would end only at the low-speed abort.
  long iSavedWindow = HttpClient::GetLowSpeedWindow();
  HttpClient::SetLowSpeedWindow(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    auto upDrive = MakeDrive();
    std::string str_folder = fake().SeedFolder("up");
    std::string str_existing = fake().SeedFile("old.bin", str_folder, "old content", 1000);
    std::string str_local = dir / "local.bin";
    ASSERT_NO_FATAL_FAILURE(WriteDated(str_local, Content(kSize), kTime));
    fake().ClearRequests();

    SteppedSource source(str_local);
    File_Media& fm = source.fm;
    if (row.bBeforeFirstByte) {
      row.fnChange(str_local);
    } else {
      source.clock.fnStep = [&] { row.fnChange(str_local); };
    }
    auto tStart = std::chrono::steady_clock::now();
    std::string str_error = ErrorOf([&] {
      if (row.bUpdate) {
        upDrive->UpdateFile(fm, str_existing);
      } else {
        upDrive->PutFile(fm, "new.bin", str_folder);
      }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(3));
    EXPECT_EQ("Upload file failed. The local file changed during the upload.", str_error);
    EXPECT_EQ(std::vector<unsigned>{}, vSleeps);
    EXPECT_LE(fake().Requests("upload.chunk").size(), 1u);
    for (const FakeRequest& req : fake().Requests("upload.chunk")) {
      EXPECT_NE(0u, req.Header("Content-Range").find("bytes */")) << "the session was asked";
    }
    EXPECT_TRUE(fake().FindByName("new.bin", str_folder).empty());
    EXPECT_EQ("old content", fake().Item(str_existing).strContent);
  }
  HttpClient::SetLowSpeedWindow(iSavedWindow);
}

// A session that holds fewer bytes than it took before makes the upload read the file again
// from its start. A file touched or appended to since it was opened (after its last read, which
// saw nothing) is not read again: the upload fails at once, and none of its bytes are sent.
TEST_F(DriveTest, UploadWhoseSessionLostBytesFailsWhenTheSourceChangedMeanwhile) {
  const int64_t kTime = 1400000000;
  const int64_t kSize = GoogleDrive::i64ChunkSize + 100;
  const struct {
    const char* pszName;
    std::function<void(const std::string&)> fnChange;
  } kCases[] = {
      {"touched",
       [](const std::string& p) {
         struct timespec t[2] = {{kTime, 0}, {kTime + 1, 0}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), t, 0));
       }},
      {"appended to",
       [](const std::string& p) {
         int iFd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(iFd, 0);
         EXPECT_EQ(4, write(iFd, "more", 4));
         close(iFd);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    fake().Reset();
    auto upDrive = MakeDrive();
    std::string str_folder = fake().SeedFolder("up");
    std::string str_local = dir / "local.bin";
    ASSERT_NO_FATAL_FAILURE(WriteDated(str_local, Content(kSize), kTime));
    fake().ClearRequests();

    SteppedSource source(str_local);
    File_Media& fm = source.fm;
    // Once the first chunk is taken, while the last one is read: the session will answer that
    // it holds only 1000 bytes, and the file changes.
    bool bChanged = false;
    source.clock.fnWhen = [&] { return fm.Get_Pos() > 0; };
    source.clock.fnStep = [&] {
      fake().Inject("upload.chunk", 308, "", 1, {{"Range", "bytes=0-999"}});
      c.fnChange(str_local);
      bChanged = true;
    };
    std::string str_error = ErrorOf([&] { upDrive->PutFile(fm, "new.bin", str_folder); });
    ASSERT_TRUE(bChanged);
    EXPECT_EQ("Upload file failed. The local file changed during the upload.", str_error);
    std::vector<FakeRequest> vChunks = fake().Requests("upload.chunk");
    ASSERT_LE(2u, vChunks.size());
    for (size_t i = 2; i < vChunks.size(); ++i) EXPECT_EQ(0, vChunks[i].i64BodyLength) << i;
    EXPECT_TRUE(fake().FindByName("new.bin", str_folder).empty());
  }
}

// A resumed upload whose session holds less than the chunk before the one just sent reads the
// source again only through the descriptor it opened: the source's folder replaced meanwhile by a
// link to another folder, with a file of the same name, size and time there, is never read.
TEST_F(DriveTest, ResumedUploadReadsOnlyTheSourceItOpened) {
  const int64_t kTime = 1400000000;
  const int64_t kSize = 9 * kMiB;
  auto upDrive = MakeDrive();
  std::string str_folder = fake().SeedFolder("up");
  ASSERT_EQ(0, mkdir((dir / "src").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir / "outside").c_str(), 0700));
  ASSERT_NO_FATAL_FAILURE(WriteDated(dir / "src/local.bin", Content(kSize), kTime));
  ASSERT_NO_FATAL_FAILURE(WriteDated(dir / "outside/local.bin", std::string(kSize, 'X'), kTime));

  StepClock clock;
  BandwidthLimiter limiter(&clock);
  limiter.SetBandwidth(1024);  // KB/s on the stepping clock: every read waits
  File_Media fm(dir / "src/local.bin", File_Media::Upload);
  fm.SetBandwidthLimiter(&limiter);
  // While the second chunk is read: the session is to answer that it holds 1000 bytes, and the
  // source's folder becomes a link to the other folder.
  bool bSwapped = false;
  clock.fnWhen = [&] { return fm.Get_Pos() >= GoogleDrive::i64ChunkSize; };
  clock.fnStep = [&] {
    fake().Inject("upload.chunk", 308, "", 1, {{"Range", "bytes=0-999"}});
    ASSERT_EQ(0, rename((dir / "src").c_str(), (dir / "src.old").c_str()));
    ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "src").c_str()));
    bSwapped = true;
  };
  std::unique_ptr<FileInfo> upEntry;
  ASSERT_EQ("", ErrorOf([&] { upEntry = upDrive->PutFile(fm, "new.bin", str_folder); }));
  ASSERT_TRUE(bSwapped);
  std::vector<std::string> vRanges;
  for (const FakeRequest& req : fake().Requests("upload.chunk")) vRanges.push_back(req.Header("Content-Range"));
  const std::string k9 = "/9437184";
  EXPECT_EQ((std::vector<std::string>{"bytes 0-8388607" + k9, "bytes 8388608-9437183" + k9,
                                      "bytes 1000-8389607" + k9, "bytes 8389608-9437183" + k9}),
            vRanges);
  testenv::FakeItem item = fake().Item(upEntry->GetID());
  EXPECT_EQ(static_cast<size_t>(kSize), item.strContent.size());
  EXPECT_TRUE(item.strContent == Content(kSize)) << "bytes of another file went up";
}

TEST_F(DriveTest, ResumableUploadsFollowTheSessionProtocol) {
  struct Row {
    const char* pszName;
    int64_t i64Size;
    std::function<void()> fnSetup;  // switches set after the session start
    std::function<void()> fnBefore;  // before the upload starts
    std::string strError;            // "" = success
    std::vector<unsigned> vSleeps;
    std::vector<std::string> vRanges;  // Content-Range of every upload.chunk request; empty = skip
    bool bUpdate;
  };
  const std::string k20 = "/20971520";
  std::vector<Row> rows = {
      {"20 MiB in three chunks", 20 * kMiB, [] {}, [] {}, "", {},
       {"bytes 0-8388607" + k20, "bytes 8388608-16777215" + k20, "bytes 16777216-20971519" + k20}, false},
      {"500 then success resumes where the session stands", 20 * kMiB,
       [] { fake().SetSwitch("fail_chunk", "{\"chunk\":2,\"status\":500}"); }, [] {}, "", {2},
       {"bytes 0-8388607" + k20, "bytes 8388608-16777215" + k20, "bytes */20971520",
        "bytes 8388608-16777215" + k20, "bytes 16777216-20971519" + k20},
       false},
      {"a chunk taken only in part", 9 * kMiB,
       [] { fake().SetSwitch("partial_chunk", "{\"chunk\":1,\"accept\":1000}"); }, [] {}, "", {},
       {"bytes 0-8388607/9437184", "bytes 1000-8389607/9437184", "bytes 8389608-9437183/9437184"},
       false},
      {"session gone", 9 * kMiB, [] { fake().SetSwitch("session_gone", "{\"chunk\":2}"); }, [] {},
       "The upload session has expired.", {}, {}, false},
      {"five failures end the upload", 9 * kMiB,
       [] { fake().SetSwitch("fail_chunk", "{\"chunk\":1,\"status\":503,\"count\":5}"); }, [] {},
       "Service Unavailable", {2, 4, 8, 16}, {}, false},
      {"a refused chunk is sent again", 5,
       [] { fake().Inject("upload.chunk", 400, "", 1); }, [] {}, "", {2},
       {"bytes 0-4/5", "bytes 0-4/5"}, false},
      {"empty file", 0, [] {}, [] {}, "", {}, {"bytes */0"}, false},
      {"final answer 201", 5, [] { fake().SetSwitch("final_status", "201"); }, [] {}, "", {}, {}, false},
      {"size mismatch trashes the new file", 5, [] { fake().SetSwitch("wrong_final_size", "1"); },
       [] {}, "Uploaded file size not match.", {}, {}, false},
      {"time ignored and corrected", 5, [] {}, [] { fake().SetSwitch("ignore_upload_mtime", "true"); },
       "", {}, {}, false},
      {"time not settable trashes the new file", 5, [] {},
       [] {
         fake().SetSwitch("ignore_upload_mtime", "true");
         fake().SetSwitch("ignore_patch_mtime", "true");
       },
       "Upload file failed. 200", {}, {}, false},
      {"lower-case location", 5, [] {}, [] { fake().SetSwitch("lowercase_location", "true"); }, "",
       {}, {}, false},
      {"session start refused five times", 5, [] {},
       [] { fake().InjectError("upload.resumable", 403, "Forbidden", "forbidden", 5); }, "Forbidden",
       {2, 4, 8, 16}, {}, false},
      {"update of an existing file", 9 * kMiB, [] {}, [] {}, "", {}, {}, true},
      {"update with the time ignored", 5, [] {}, [] { fake().SetSwitch("ignore_upload_mtime", "true"); },
       "", {}, {}, true},
  };

  const int64_t kTime = 1400000000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pszName);
    fake().Reset();
    auto upDrive = MakeDrive();
    std::string str_folder = fake().SeedFolder("up");
    std::string str_existing = fake().SeedFile("old.bin", str_folder, "old content", 1000);
    std::string str_content = Content(row.i64Size);
    std::string str_local = dir / "local.bin";
    ASSERT_NO_FATAL_FAILURE(WriteDated(str_local, str_content, kTime));
    row.fnBefore();
    // Faults counted from the first chunk on; the session start goes through untouched.
    row.fnSetup();
    fake().ClearRequests();

    File_Media fm(str_local, File_Media::Upload);
    std::unique_ptr<FileInfo> upEntry;
    std::string str_error = ErrorOf([&] {
      upEntry = row.bUpdate ? upDrive->UpdateFile(fm, str_existing)
                            : upDrive->PutFile(fm, "new.bin", str_folder);
    });
    EXPECT_EQ(row.vSleeps, vSleeps);
    if (!row.vRanges.empty()) {
      std::vector<std::string> vRanges;
      for (const FakeRequest& req : fake().Requests("upload.chunk")) {
        vRanges.push_back(req.Header("Content-Range"));
      }
      EXPECT_EQ(row.vRanges, vRanges);
    }
    std::vector<testenv::FakeItem> vNew = fake().FindByName("new.bin", str_folder);
    if (!row.strError.empty()) {
      EXPECT_EQ(row.strError, str_error);
      // Nothing wrong stays in the folder.
      for (const auto& item : vNew) EXPECT_TRUE(item.bTrashed);
      continue;
    }
    ASSERT_EQ("", str_error);
    ASSERT_NE(nullptr, upEntry);
    EXPECT_EQ(kTime, upEntry->GetModifiedTime());
    EXPECT_EQ(row.i64Size, upEntry->GetSize());
    testenv::FakeItem item = fake().Item(upEntry->GetID());
    EXPECT_EQ(str_content.size(), item.strContent.size());
    EXPECT_TRUE(str_content == item.strContent);
    EXPECT_EQ(kTime, item.i64ModifiedTime);
    if (row.bUpdate) {
      EXPECT_EQ(str_existing, upEntry->GetID());
    } else {
      EXPECT_EQ(std::vector<std::string>{str_folder}, upEntry->GetParents());
    }
  }
}

}  // namespace

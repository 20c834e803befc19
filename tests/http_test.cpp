/*
 * Checks the HttpClient wrapper over libcurl, from its pure helpers up to real transfers on
 * loopback. The encoding, digest and header-parsing tests need no network, while the transport
 * tests talk to a dead port or to a server that stalls. The fixture tests send requests to a fake
 * Google server and then read back what it recorded, so both the bytes sent and the answer
 * received are compared. HttpClient draws its curl handles from a shared pool, so several tests
 * end one client's scope before the next client starts: only then is the handle, with its open
 * connection, free to be used again. The last test brings its own small server, which drops a kept
 * connection in the middle of an exchange.
 */
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_object.h"
#include "support/fake_google.h"
#include "support/stalling_server.h"
#include "support/test_env.h"
#include "tools/file_media.h"

namespace {

using testenv::FakeGoogle;
using testenv::StallingServer;
using testenv::TempDir;

// Gives the digest in lower-case hex, two digits per byte, so 64 characters for SHA-256. The
// upload test compares it with the digest the fake server took of the body it received.
std::string Sha256_Hex(const std::string& str_data) {
  unsigned char szDigest[EVP_MAX_MD_SIZE];
  unsigned int iLen = 0;
  EVP_Digest(str_data.data(), str_data.size(), szDigest, &iLen, EVP_sha256(), nullptr);
  std::string str_hex;
  // Two hex digits and the terminating NUL; "%02x" keeps the leading zero, so byte 0x0a becomes
  // "0a" and the text keeps its fixed length.
  char szHex[3];
  for (unsigned int i = 0; i < iLen; ++i) {
    snprintf(szHex, sizeof(szHex), "%02x", szDigest[i]);
    str_hex += szHex;
  }
  return str_hex;
}

// Returns the index of the first header with exactly this spelling, or -1 when there is none. The
// comparison is case-sensitive, so callers must pass the name as the client wrote it.
int HeaderPosition(const testenv::FakeRequest& request, const std::string& str_name) {
  for (size_t i = 0; i < request.headers.size(); ++i) {
    if (request.headers[i].first == str_name) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------

TEST(HttpClientEncode, EscapesEverythingButUnreservedCharacters) {
  // A space becomes %20 and not "+", and the hex digits are upper case. The case with the NUL byte
  // passes an explicit length of 2, because a plain C string would end before its first byte. The
  // slash is escaped too, so an encoded value can't add a path segment to a URL.
  const struct {
    std::string str_in;
    std::string str_out;
  } kCases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"4/0Ab+x/y?z#", "4%2F0Ab%2Bx%2Fy%3Fz%23"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"https://www.googleapis.com/auth/drive", "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive"},
  };
  for (const auto& c : kCases) EXPECT_EQ(HttpClient::Encode(c.str_in), c.str_out) << c.str_in;
}

// The expected values are the well-known MD5 results for these texts. The empty input has a digest
// of its own and is not an error.
TEST(HttpClientMd5, GivesLowerCaseHexDigest) {
  EXPECT_EQ(Get_MD5_Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Get_MD5_Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Get_MD5_Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(HttpClientHeaders, ParsesLinesAndFindsNamesInAnyCase) {
  // The client is never performed here. The lines are handed straight to the callback in the form
  // libcurl delivers them, one header line per call with its line end still attached.
  HttpClient client("http://127.0.0.1:1/");
  const char* kLines[] = {
      "HTTP/1.1 200 OK\r\n",
      "Location:   https://example.com/up?id=1\r\n",
      "content-type: text/plain\r\n",
      "X-Empty:\r\n",
      "X-Colon: a:b: c\r\n",
      "Repeated: first\r\n",
      "repeated: second\r\n",
      "\n",
      "\r\n",
  };
  for (const char* pszLine : kLines) {
    std::string str_line(pszLine);
    // The callback must report the whole length as consumed, even for lines it ignores: libcurl
    // takes any other return value as a write error and aborts the transfer. The copy into
    // str_line gives it a writable buffer.
    EXPECT_EQ(HttpClient::HeaderCallBack(&str_line[0], 1, str_line.size(), &client), str_line.size());
  }
  // Nine lines leave five entries: the status line and the two blank lines add none, and the two
  // spellings of Repeated fall together into one. The count is taken before the operator[] lookup
  // below, which would add an entry if the name were absent.
  EXPECT_EQ(client.resHeaders.size(), 5u);
  EXPECT_EQ(client.GetResponseHeader("Location"), "https://example.com/up?id=1");
  EXPECT_EQ(client.GetResponseHeader("LOCATION"), "https://example.com/up?id=1");
  // The line said "content-type", so this lookup shows that the map itself compares names without
  // regard to case, not just GetResponseHeader.
  EXPECT_EQ(client.resHeaders["Content-Type"], "text/plain");
  EXPECT_EQ(client.GetResponseHeader("x-empty"), "");
  EXPECT_EQ(client.GetResponseHeader("X-Colon"), "a:b: c");
  // A repeated header keeps the value that came last. An absent one reads as empty, the same as
  // X-Empty, so GetResponseHeader alone can't tell the two apart.
  EXPECT_EQ(client.GetResponseHeader("Repeated"), "second");
  EXPECT_EQ(client.GetResponseHeader("Absent"), "");
}

TEST(HttpClientTransport, ConnectionFailureThrowsAndKeepsStatusAndDetail) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and no timeout is involved.
  HttpClient client("http://127.0.0.1:1/nothing");
  EXPECT_EQ(client.GetHttpCode(), 0);
  try {
    client.Perform();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The exception carries curl's general text for the error code; the particulars, such as the
    // address tried, are in GetErrorText.
    EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  }
  EXPECT_EQ(client.GetHttpCode(), 0);
  // The detail stays readable after Perform returned: the buffer belongs to the client.
  EXPECT_NE(client.GetErrorText().find("127.0.0.1"), std::string::npos) << client.GetErrorText();
}

TEST(HttpClientTransport, StalledMediaDownloadIsAbortedAfterTheLowSpeedWindow) {
  // The head promises 1000 bytes of body but the answer holds none, so the transfer starts
  // properly and then makes no progress.
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  TempDir dir;
  File_Media media(dir / "download", File_Media::Download);
  // The window is a static setting that outlasts this client, so it is saved here and put back
  // below. It is shortened before the client is built, so that it already applies to this request.
  long iSavedWindow = HttpClient::GetLowSpeedWindow();
  HttpClient::SetLowSpeedWindow(1);
  HttpClient client(server.Url());
  client.SetMediaDownload(media);
  auto tStart = std::chrono::steady_clock::now();
  try {
    client.Perform();
    // ADD_FAILURE records the failure and goes on, where FAIL would return from the test and leave
    // the shortened window in force for the tests that follow.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  }
  HttpClient::SetLowSpeedWindow(iSavedWindow);
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
  // The server's head said 200, yet after a failed Perform the status reads 0, so a caller can't
  // mistake a broken transfer for a success.
  EXPECT_EQ(client.GetHttpCode(), 0);
}

TEST(HttpClientTransport, OverallTimeOutEndsAStalledRequest) {
  // With an empty answer not even a status line arrives, so it is the limit on the whole request
  // that has to end it. No media is set, unlike in the low-speed test.
  StallingServer server("");
  HttpClient client(server.Url());
  client.SetTimeOut(1);
  auto tStart = std::chrono::steady_clock::now();
  try {
    client.Perform();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  }
  // The bound is far above the limit of 1, which leaves room for a slow machine while still
  // catching a request that would hang.
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
}

// ---------------------------------------------------------------------------------------------
// Against the fake Google server.

class HttpClientFake : public ::testing::Test {
 protected:
  // Returns a copy of the newest request the fake recorded. At least one request must have been
  // performed, since back() on an empty list is undefined.
  testenv::FakeRequest LastRequest() { return fake.Requests().back(); }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own server
  // and its own folder and sees no requests of another test.
  FakeGoogle fake;
  TempDir dir;
};

// A handle goes back to the pool reset: a plain GET on it after any other request carries nothing
// of that request (method, headers, body, upload source, download target), and its answer comes
// to its own client. Run apart: a handle kept with the options of its last request points into
// that request's freed memory.
TEST_F(HttpClientFake, PooledHandleCarriesNothingOfItsLastRequest) {
  testenv::WriteFile(dir / "up", "uploaded body");
  std::string str_id = fake.SeedFile("file.bin", "root", "downloaded body");
  std::string str_body = "{\"name\":\"x\"}";
  const struct {
    const char* pszName;
    // Sets the request up; a media it uses goes into the owner, which outlives the client.
    std::function<void(HttpClient&, std::unique_ptr<File_Media>&)> fnSetUp;
  } kCases[] = {
      {"a PATCH with headers and a body",
       [&str_body](HttpClient& client, std::unique_ptr<File_Media>&) {
         client.SetHttpMethod("PATCH");
         client.AddHeader("X-Last", "patch");
         client.SetPostData(str_body);
       }},
      {"an upload from a file",
       [this](HttpClient& client, std::unique_ptr<File_Media>& upMedia) {
         upMedia = std::make_unique<File_Media>(dir / "up", File_Media::Upload);
         // The media sends as many bytes as its length says, so the file's full size is set before
         // the media is handed to the client.
         upMedia->Set_Leng(upMedia->Get_Size());
         client.AddHeader("X-Last", "upload");
         client.SetUpload(*upMedia);
       }},
      {"a download into a file",
       [this](HttpClient& client, std::unique_ptr<File_Media>& upMedia) {
         upMedia = std::make_unique<File_Media>(dir / "down", File_Media::Download);
         client.AddHeader("X-Last", "download");
         client.SetMediaDownload(*upMedia);
       }},
  };
  // The cases run in a child process, so a crash on a stale pointer ends only the child and is
  // reported as a failure of this test instead of ending the whole test program.
  testenv::ChildEnd end = testenv::RunInChild(
      [&] {
        for (const auto& c : kCases) {
          SCOPED_TRACE(std::string("after ") + c.pszName);
          {
            // Declared before the client so that it is destroyed after it: locals go in reverse
            // order, and the client must not be left with a pointer to a media that is gone.
            std::unique_ptr<File_Media> upMedia;
            HttpClient client(fake.BaseUrl() + "/drive/v3/files/" + str_id + "?alt=media");
            client.AddHeader("Authorization", std::string("Bearer ") + FakeGoogle::kAccessToken);
            c.fnSetUp(client, upMedia);
            client.Perform();
          }
          // The block above has ended, so the earlier client has already given its handle back and
          // this one can receive it. Building it inside that block would put two handles in use
          // and test nothing.
          HttpClient plain(fake.BaseUrl() + "/no/such/endpoint");
          plain.Perform();
          testenv::FakeRequest request = LastRequest();
          EXPECT_EQ(request.strMethod, "GET");
          EXPECT_EQ(request.strPath, "/no/such/endpoint");
          EXPECT_EQ(request.i64BodyLength, 0);
          EXPECT_FALSE(request.HasHeader("X-Last")) << request.Header("X-Last");
          EXPECT_FALSE(request.HasHeader("Authorization"));
          EXPECT_EQ(plain.GetHttpCode(), 404);
          // The body arriving in the client's own string shows that a download target set earlier
          // no longer takes the data.
          EXPECT_NE(plain.GetStringResponse().find("Not Found"), std::string::npos);
        }
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(end.Clean()) << end.Describe();
}

// Covers how the method is chosen. With none set, the presence of a body decides between GET and
// POST; a method that was set is sent as it is. The last case has a body that is present but
// empty, which is different from no body at all.
TEST_F(HttpClientFake, SendsMethodsAndBodies) {
  const struct {
    const char* pszMethod;  // "" = the default
    const char* pszBody;    // null = no body
    const char* pszSent;
  } kCases[] = {
      {"", nullptr, "GET"},
      {"", "a=1&b=2", "POST"},
      {"PATCH", "{\"name\":\"x\"}", "PATCH"},
      {"DELETE", nullptr, "DELETE"},
      {"POST", "", "POST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pszSent) + " " + (c.pszBody ? c.pszBody : "(none)"));
    HttpClient client(fake.BaseUrl() + "/echo/path?x=1");
    if (c.pszMethod[0] != '\0') client.SetHttpMethod(c.pszMethod);
    // Lives until after Perform, so the body remains valid for the whole transfer, and it also
    // serves as the expected text below.
    std::string str_body = c.pszBody ? c.pszBody : "";
    if (c.pszBody != nullptr) client.SetPostData(str_body);
    client.Perform();
    testenv::FakeRequest request = LastRequest();
    EXPECT_EQ(request.strMethod, c.pszSent);
    EXPECT_EQ(request.strPath, "/echo/path");
    EXPECT_EQ(request.strQuery, "x=1");
    EXPECT_EQ(request.strBody, str_body);
  }
}

TEST_F(HttpClientFake, BodyFromMemoryKeepsNulBytes) {
  HttpClient client(fake.BaseUrl() + "/echo");
  // The explicit length of 5 keeps the bytes after the first NUL. If the client measured the body
  // as a C string, only "a" would be sent.
  std::string str_body("a\0b\0c", 5);
  client.SetPostData(str_body);
  client.Perform();
  testenv::FakeRequest request = LastRequest();
  EXPECT_EQ(request.i64BodyLength, 5);
  EXPECT_EQ(request.strBody, str_body);
}

TEST_F(HttpClientFake, SendsHeadersInByteOrderAndReplacesRepeatedNames) {
  HttpClient client(fake.BaseUrl() + "/echo");
  // The names are added in the reverse of the expected order, so a client that just kept the order
  // of the calls would fail. By bytes, "A" comes before "C" and "C" before "X".
  client.AddHeader("X-Upload-Content-Length", "5");
  client.AddHeader("Content-Type", "text/plain");
  client.AddHeader("Authorization", "Bearer old");
  client.AddHeader("Authorization", "Bearer new");
  client.Perform();
  testenv::FakeRequest request = LastRequest();
  EXPECT_EQ(request.Header("Authorization"), "Bearer new");
  int iAuth = HeaderPosition(request, "Authorization");
  int iType = HeaderPosition(request, "Content-Type");
  int iLength = HeaderPosition(request, "X-Upload-Content-Length");
  // HeaderPosition gives -1 for a missing header, which would satisfy the less-than check below.
  // Checking the first one is enough, as the other two must then be greater still.
  ASSERT_GE(iAuth, 0);
  EXPECT_LT(iAuth, iType);
  EXPECT_LT(iType, iLength);
}

TEST_F(HttpClientFake, HttpErrorStatusIsNoFailure) {
  HttpClient client(fake.BaseUrl() + "/no/such/endpoint");
  // Perform throws for transport failures only. A 404 is a complete answer, so the caller has to
  // look at GetHttpCode, and the error body stays available for parsing.
  client.Perform();
  EXPECT_EQ(client.GetHttpCode(), 404);
  Json jsonBody = Json::ParseString(client.GetStringResponse());
  EXPECT_EQ(jsonBody["error"]["code"].ToInt(), 404);
}

TEST_F(HttpClientFake, FindsResponseHeadersWhateverTheirCase) {
  // The injected name is in lower case and its value starts with two spaces, so the lookup of
  // "Location" below needs both the case-blind match and the trimming.
  fake.Inject("unknown", 200, "ok", 1,
              {{"location", "  http://127.0.0.1/up?upload_id=7"}, {"X-Mixed-Case", "v"}});
  HttpClient client(fake.BaseUrl() + "/anything");
  client.Perform();
  EXPECT_EQ(client.GetHttpCode(), 200);
  EXPECT_EQ(client.GetStringResponse(), "ok");
  EXPECT_EQ(client.GetResponseHeader("Location"), "http://127.0.0.1/up?upload_id=7");
  ASSERT_NE(client.resHeaders.find("Location"), client.resHeaders.end());
  EXPECT_EQ(client.GetResponseHeader("x-mixed-case"), "v");
}

TEST_F(HttpClientFake, UploadsFromMediaWithExpectContinue) {
  std::string str_content;
  // 196608 repeats of 16 bytes make 3 MiB, too much for one read or one send, so the media is
  // asked for data many times.
  for (int i = 0; i < 3 * 1024 * 1024 / 16; ++i) str_content += "0123456789abcdef";
  testenv::WriteFile(dir / "up", str_content);
  File_Media media(dir / "up", File_Media::Upload);
  media.Set_Leng(media.Get_Size());
  HttpClient client(fake.BaseUrl() + "/echo/upload");
  client.AddHeader("Expect", "100-continue");
  client.SetUpload(media);
  client.Perform();
  testenv::FakeRequest request = LastRequest();
  // No method was set: SetUpload alone turns the request into a PUT.
  EXPECT_EQ(request.strMethod, "PUT");
  EXPECT_EQ(request.Header("Expect"), "100-continue");
  EXPECT_EQ(request.i64BodyLength, static_cast<int64_t>(str_content.size()));
  EXPECT_EQ(request.strBodySha256, Sha256_Hex(str_content));
  // The media's length counts down as data is read, so 0 means that the client took all of it.
  EXPECT_EQ(media.Get_Leng(), 0);
}

// A small body goes with the request at once: no round trip waiting for "100 Continue".
TEST_F(HttpClientFake, SmallUploadDoesNotWaitForContinue) {
  testenv::WriteFile(dir / "up", std::string(1024, 's'));
  File_Media media(dir / "up", File_Media::Upload);
  media.Set_Leng(media.Get_Size());
  HttpClient client(fake.BaseUrl() + "/echo/upload");
  client.SetUpload(media);
  client.Perform();
  testenv::FakeRequest request = LastRequest();
  // The body is only 1 KiB. The absence of the header is what shows that nothing was asked of the
  // server before sending.
  EXPECT_FALSE(request.HasHeader("Expect")) << request.Header("Expect");
  EXPECT_EQ(request.strBody, std::string(1024, 's'));
}

TEST_F(HttpClientFake, DownloadsBodyIntoMedia) {
  std::string str_content(200000, 'x');
  // Each seventh byte gets a letter that depends on its position: index 0 becomes 'a', 7 becomes
  // 'h' and 14 becomes 'o'. A chunk lost, doubled or written out of order would then change the
  // content, which a run of equal bytes would hide if the length matched.
  for (size_t i = 0; i < str_content.size(); i += 7) str_content[i] = static_cast<char>('a' + i % 26);
  std::string str_id = fake.SeedFile("file.bin", "root", str_content);

  File_Media media(dir / "down", File_Media::Download);
  HttpClient client(fake.BaseUrl() + "/drive/v3/files/" + str_id + "?alt=media");
  client.AddHeader("Authorization", std::string("Bearer ") + FakeGoogle::kAccessToken);
  client.SetMediaDownload(media);
  client.Perform();
  EXPECT_EQ(client.GetHttpCode(), 200);
  // With a download target set, the body goes to the file and the string stays empty.
  EXPECT_EQ(client.GetStringResponse(), "");
  // Closed before the file is read back, so that no data can still be waiting in the media.
  media.CloseFile();
  EXPECT_EQ(testenv::ReadFile(dir / "down"), str_content);
}

// A body kept in memory has a bound, the default one too: a body beyond it fails the request and
// nothing of it stays in memory; a body up to the bound arrives whole.
TEST_F(HttpClientFake, BodyBeyondItsBoundFailsTheRequest) {
  const size_t kDefault = HttpClient::kDefaultResponseLimit;
  // The first two cases stand one byte apart at the bound: 4096 bytes pass and 4097 fail, so the
  // limit is inclusive. The last two show that a client without a limit of its own still has one.
  const struct {
    const char* pszName;
    size_t iLimit;  // 0: the default
    size_t iBody;
    bool bFails;
  } kCases[] = {
      {"at the bound", 4096, 4096, false},
      {"one byte over", 4096, 4097, true},
      {"far over", 4096, 3 * 1024 * 1024, true},
      {"within the default", 0, 2 * 1024 * 1024, false},
      {"over the default", 0, kDefault + 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The switch makes the fake pad its answer to the given number of bytes in total. The size
    // check below relies on this being exact.
    fake.SetSwitch("pad_answer", "{\"endpoint\": \"about.get\", \"count\": 1, \"bytes\": " +
                                     std::to_string(c.iBody) + "}");
    HttpClient client(fake.BaseUrl() + "/drive/v3/about?fields=kind");
    client.AddHeader("Authorization", std::string("Bearer ") + FakeGoogle::kAccessToken);
    if (c.iLimit != 0) client.SetResponseLimit(c.iLimit);
    std::string str_error;
    try {
      client.Perform();
    } catch (const std::runtime_error& e) {
      str_error = e.what();
    }
    if (c.bFails) {
      size_t iLimit = c.iLimit != 0 ? c.iLimit : kDefault;
      // The message is the client's own and names the limit in force; curl's text for a write
      // callback that stopped the transfer would not tell the caller why.
      EXPECT_EQ(str_error, "Response body exceeds " + std::to_string(iLimit) + " bytes.");
      EXPECT_EQ(client.GetHttpCode(), 0);
      // Capacity is checked, not size: clearing a string usually keeps its memory, and a body of
      // megabytes must not stay allocated after the failure.
      EXPECT_LT(client.GetStringResponse().capacity(), 4096u);
    } else {
      EXPECT_EQ(str_error, "");
      EXPECT_EQ(client.GetHttpCode(), 200);
      EXPECT_EQ(client.GetStringResponse().size(), c.iBody);
      EXPECT_EQ(Json::ParseString(client.GetStringResponse())["kind"].ToString(), "drive#about");
    }
  }
}

TEST_F(HttpClientFake, MovedClientKeepsItsResponse) {
  auto fnRequest = [&]() {
    HttpClient client(fake.BaseUrl() + "/no/such/endpoint");
    return client;
  };
  HttpClient client = fnRequest();
  // The header callback is given the address of its client, as the parsing test shows. A client
  // moved before Perform must therefore have the answer delivered to the new object; an address
  // fixed before the move would still lead to the old one.
  HttpClient moved(std::move(client));
  moved.Perform();
  EXPECT_EQ(moved.GetHttpCode(), 404);
  EXPECT_NE(moved.GetStringResponse().find("Not Found"), std::string::npos);
  EXPECT_FALSE(moved.resHeaders.empty());
}

// Requests from several threads at once go over kept connections: no more connections than
// requests ever ran at the same time, instead of one per request. No cookie comes back.
TEST_F(HttpClientFake, ReusesConnectionsAcrossRequestsAndThreads) {
  // One answer sets a cookie. Since handles are used again by other clients, a cookie kept in one
  // would turn up in some later request, which the loop at the end looks for.
  fake.Inject("about.get", 200, "{}", 1, {{"Set-Cookie", "session=abc; Path=/"}});
  fake.Stats(true);
  const int kThreads = 6, kRequests = 40;
  std::atomic<int> iOk{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        // A new client for each request is the point of the test: 6 threads with 40 requests make
        // 240 clients, and only the pool can keep the number of connections down to 6 or fewer.
        HttpClient client(fake.DriveUrl() + "about?fields=user");
        client.AddHeader("Authorization", std::string("Bearer ") + FakeGoogle::kAccessToken);
        client.SetTimeOut(60);
        client.Perform();
        // The threads only count successes, in an atomic, and the checks wait until all of them
        // are joined.
        if (client.GetHttpCode() == 200) ++iOk;
      }
    });
  }
  for (std::thread& th : vThreads) th.join();
  EXPECT_EQ(iOk, kThreads * kRequests);
  testenv::FakeStats stats = fake.Stats();
  EXPECT_EQ(stats.requests["about.get"], kThreads * kRequests);
  EXPECT_GE(stats.i64Connections, 1);
  EXPECT_LE(stats.i64Connections, kThreads);
  for (const testenv::FakeRequest& request : fake.Requests()) {
    EXPECT_FALSE(request.HasHeader("Cookie")) << request.Header("Cookie");
  }
}

namespace {

// A peer that answers the first request of a connection and then closes that connection after
// reading the next request whole, without answering it: what a server does to an idle kept
// connection just as the client sends on it. The next connection is answered normally; the body
// of each request is kept.
class ClosingServer {
 public:
  // The socket is listening before the thread starts, so Url is usable as soon as the constructor
  // returns. The thread starts in the body, when the members declared after it, such as the mutex,
  // already exist.
  ClosingServer() {
    iListenFd = testenv::ListenOnLoopback(&iPort, "ClosingServer");
    thread = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the waits, the join makes sure the thread no longer uses the
  // socket, and only then is the descriptor closed, as its number could otherwise be given to
  // another file.
  ~ClosingServer() {
    bStop = true;
    thread.join();
    close(iListenFd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(iPort) + "/up"; }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex);
    return vBodies;
  }

 private:
  // Waits in steps of 20 ms, at most 500 of them, so about 10 seconds in all, and sees bStop after
  // one step at the latest. A hang-up counts as readable too; the read that follows then returns
  // 0.
  bool WaitReadable(int iFd) {
    pollfd pfd{iFd, POLLIN, 0};
    for (int i = 0; i < 500 && !bStop; ++i) {
      if (poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }
  // Reads one request (headers, then a body of Content-Length bytes); false when the peer went.
  bool ReadRequest(int iFd, std::string& str_pending, std::string& str_body) {
    char szBuf[65536];
    size_t iEnd;
    // str_pending belongs to the connection and not to the call: bytes read beyond this request
    // stay in it for the next one, so a read may end anywhere.
    while ((iEnd = str_pending.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(iFd)) return false;
      ssize_t n = read(iFd, szBuf, sizeof(szBuf));
      if (n <= 0) return false;
      str_pending.append(szBuf, static_cast<size_t>(n));
    }
    std::string str_head = str_pending.substr(0, iEnd);
    size_t iLength = 0;
    size_t iPos = str_head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". stoul stops at the line end, so "Content-Length:
    // 1000" followed by CR LF gives 1000. Without the header, as for a GET, the length stays 0 and
    // the body is empty.
    if (iPos != std::string::npos) iLength = std::stoul(str_head.substr(iPos + 16));
    str_pending.erase(0, iEnd + 4);
    while (str_pending.size() < iLength) {
      if (!WaitReadable(iFd)) return false;
      ssize_t n = read(iFd, szBuf, sizeof(szBuf));
      if (n <= 0) return false;
      str_pending.append(szBuf, static_cast<size_t>(n));
    }
    str_body = str_pending.substr(0, iLength);
    str_pending.erase(0, iLength);
    return true;
  }
  void Serve() {
    const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Serves two connections, one after the other. The second is accepted only once the first is
    // closed, so a client that comes back always meets the normal behaviour.
    for (int iConnection = 0; iConnection < 2 && !bStop; ++iConnection) {
      if (!WaitReadable(iListenFd)) return;
      int iFd = accept(iListenFd, nullptr, nullptr);
      if (iFd < 0) return;
      std::string str_pending, str_body;
      for (int iRequest = 0; ReadRequest(iFd, str_pending, str_body); ++iRequest) {
        {
          // The body is stored before the answer is written, so a client that has its answer can
          // be sure to find its request in Bodies. The lock is released before the write.
          std::lock_guard<std::mutex> lock(mutex);
          vBodies.push_back(str_body);
        }
        // Both counters start at 0, so this is the second request on the first connection.
        if (iConnection == 0 && iRequest == 1) break;  // closed without an answer
        (void)!write(iFd, kOk, sizeof(kOk) - 1);
      }
      close(iFd);
    }
  }

  int iListenFd = -1;
  int iPort = 0;
  std::atomic<bool> bStop{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> vBodies;
};

}  // namespace

// An upload on a kept connection that the server closed is sent again, whole, on a new one. (A
// small body leaves with the request's headers, before any answer could say the connection died.)
TEST(HttpClientReuse, UploadOnAConnectionClosedByThePeerIsSentAgainWhole) {
  TempDir dir;
  std::string str_content(1000, 'u');
  for (size_t i = 0; i < str_content.size(); i += 13) {
    str_content[i] = static_cast<char>('a' + i % 26);
  }
  testenv::WriteFile(dir / "up", str_content);
  ClosingServer server;
  {
    // This request opens the connection that the upload will use. The block ends the client's
    // life, which returns the handle with its open connection to the pool.
    HttpClient first(server.Url());
    first.SetTimeOut(20);
    first.Perform();
    ASSERT_EQ(first.GetHttpCode(), 200);
  }
  File_Media media(dir / "up", File_Media::Upload);
  media.Set_Leng(media.Get_Size());
  HttpClient client(server.Url());
  client.SetTimeOut(20);
  client.SetUpload(media);
  client.Perform();
  EXPECT_EQ(client.GetHttpCode(), 200);
  std::vector<std::string> vBodies = server.Bodies();
  // The first entry is the empty body of the GET; the upload then appears twice. For the second
  // try the media has to go back to its start, or that body would be short or empty.
  ASSERT_EQ(vBodies.size(), 3u);
  EXPECT_EQ(vBodies[1], str_content);  // the one left unanswered
  EXPECT_EQ(vBodies[2], str_content);  // sent again from the start
  EXPECT_EQ(media.Get_Leng(), 0);
}

}  // namespace

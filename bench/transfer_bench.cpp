// One large file up and down through the Drive back-end (GoogleDrive::PutFile / GetFile, resumable
// upload in chunks) against the fake Google server on loopback, beside one plain libcurl PUT (into
// a resumable session) and GET of the same file.
// Usage: transfer_bench [-m MiB]   (default 1024)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_curl.h"
#include "filesystem.h"
#include "google_api.h"
#include "google_drive.h"
#include "oauth.h"
#include "support/fake_google.h"
#include "tools/file_media.h"
#include "tools/helpers.h"

namespace {

using testenv::FakeGoogle;

// steady_clock never jumps when the system time is set, so an adjustment during a long transfer
// cannot distort the result.
double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Builds one 1 MiB block in memory and writes it over and over, so the content repeats every MiB
// and memory use does not grow with the file. Returns false when the file cannot be opened or a
// write falls short; a partly written file stays behind for main's cleanup.
bool WriteBigFile(const std::string& str_path, int64_t i64Bytes) {
  int iFD = open(str_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (iFD < 0) return false;
  std::vector<char> vBlock(1 << 20);
  // The fixed seed gives the same bytes on every run. Unsigned arithmetic wraps by definition, and
  // the top byte is taken because the low bits of such a generator repeat quickly.
  uint32_t u = 12345;
  for (char& c : vBlock) {
    u = u * 1103515245u + 12345u;
    c = static_cast<char>(u >> 24);
  }
  bool bOk = true;
  for (int64_t i = 0; bOk && i < i64Bytes; i += static_cast<int64_t>(vBlock.size())) {
    // The last write may be shorter: 2.5 MiB would go out as 1, 1 and 0.5 MiB.
    size_t n = static_cast<size_t>(std::min<int64_t>(vBlock.size(), i64Bytes - i));
    bOk = write(iFD, vBlock.data(), n) == static_cast<ssize_t>(n);
  }
  close(iFD);
  return bOk;
}

// The -1 for a file that cannot be examined never equals an expected size, so main's comparison
// fails for it too.
int64_t SizeOf(const std::string& str_path) {
  struct stat st;
  return stat(str_path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Plain PUT of the whole file into a fresh resumable session; returns the new file's id or "".
std::string PlainPut(const FakeGoogle& fake, const std::string& str_path, int64_t i64Bytes,
                     double& dSeconds) {
  using namespace bench;
  CurlPtr upCurl(curl_easy_init());
  CURL* pCurl = upCurl.get();
  std::string str_token = std::string("Authorization: Bearer ") + FakeGoogle::kAccessToken;
  // libcurl does not copy POSTFIELDS, so this string must live until the request is done.
  std::string str_body = "{\"name\":\"plain.bin\",\"parents\":[\"root\"]}";
  SlistPtr upStart = MakeHeaders({str_token, "Content-Type: application/json; charset=UTF-8",
                                  "X-Upload-Content-Length: " + std::to_string(i64Bytes)});
  std::string str_headers, str_reply;
  CommonOptions(pCurl);
  std::string str_url = fake.UploadUrl() + "?uploadType=resumable";
  curl_easy_setopt(pCurl, CURLOPT_URL, str_url.c_str());
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, str_body.c_str());
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upStart.get());
  // The session's address comes back in the reply's headers, so these are kept and the body is
  // dropped.
  curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, KeepHeader);
  curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &str_headers);
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, DiscardBody);
  if (curl_easy_perform(pCurl) != CURLE_OK) return "";
  std::string str_location;
  for (size_t i = 0; i < str_headers.size();) {
    size_t e = str_headers.find("\r\n", i);
    if (e == std::string::npos) break;
    std::string line = str_headers.substr(i, e - i);
    // Header names are case-insensitive. The 9 is the length of "location:"; what follows it is
    // the address, after optional spaces.
    if (strncasecmp(line.c_str(), "location:", 9) == 0) {
      str_location = line.substr(9);
      str_location.erase(0, str_location.find_first_not_of(' '));
    }
    i = e + 2;
  }
  // A reply without a Location header ends here, whatever its status was.
  if (str_location.empty()) return "";

  FILE* pFile = fopen(str_path.c_str(), "rb");
  if (pFile == nullptr) return "";
  // Clears the POST body and the header callback, which would otherwise carry over into the PUT.
  // Live connections survive a reset, but the common options do not and are set again.
  curl_easy_reset(pCurl);
  CommonOptions(pCurl);
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue", which could add a wait
  // before the body.
  SlistPtr upPut = MakeHeaders({str_token, "Expect:"});
  curl_easy_setopt(pCurl, CURLOPT_URL, str_location.c_str());
  curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(pCurl, CURLOPT_READDATA, pFile);
  curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, curl_off_t(i64Bytes));
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upPut.get());
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &str_reply);
  // The clock covers the PUT alone, not the request that opened the session.
  auto tStart = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(pCurl);
  dSeconds = Since(tStart);
  fclose(pFile);
  long iStatus = 0;
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &iStatus);
  // Integer division accepts the whole 2xx range: 201 gives 2, while 308 gives 3 and fails.
  if (rc != CURLE_OK || iStatus / 100 != 2) return "";
  // A plain text scan instead of a JSON parser. In {"id":"abc"} the key is found at 1, the colon
  // at 5 and the value's quotes at 6 and 10, so substr(7, 3) yields abc.
  size_t i = str_reply.find("\"id\"");
  if (i == std::string::npos) return "";
  i = str_reply.find('"', str_reply.find(':', i));
  size_t e = str_reply.find('"', i + 1);
  return str_reply.substr(i + 1, e - i - 1);
}

// Downloads into str_path, replacing what was there. An error reply's body lands in the file as
// well, and true says nothing about the length, so main also compares the size.
bool PlainGet(const FakeGoogle& fake, const std::string& str_id, const std::string& str_path,
              double& dSeconds) {
  using namespace bench;
  CurlPtr upCurl(curl_easy_init());
  CURL* pCurl = upCurl.get();
  FILE* pFile = fopen(str_path.c_str(), "wb");
  if (pFile == nullptr) return false;
  CommonOptions(pCurl);
  std::string str_url = fake.DriveUrl() + "files/" + str_id + "?alt=media";
  SlistPtr upHeaders =
      MakeHeaders({std::string("Authorization: Bearer ") + FakeGoogle::kAccessToken});
  curl_easy_setopt(pCurl, CURLOPT_URL, str_url.c_str());
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upHeaders.get());
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pFile);  // default writer: fwrite
  auto tStart = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(pCurl);
  dSeconds = Since(tStart);
  // Flushes what stdio still buffers; the size on disk is complete only after this.
  fclose(pFile);
  long iStatus = 0;
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &iStatus);
  return rc == CURLE_OK && iStatus == 200;
}

// Rates count 1048576 bytes to the MB. For 1024 MiB, 2 s against 1 s gives 512 and 1024, so 50%
// and "NOT met". The verdict uses the unrounded rates: 79.6% prints as 80% and still misses.
void Line(const char* pszWhat, int64_t i64Bytes, double dEngine, double dPlain) {
  double dMiB = i64Bytes / 1048576.0;
  double dE = dMiB / dEngine, dP = dMiB / dPlain;
  printf("transfer: %s: engine %.1f MB/s (%.2f s), plain curl %.1f MB/s (%.2f s): %.0f%% of "
         "plain; target at least 80%%: %s\n",
         pszWhat, dE, dEngine, dP, dPlain, 100 * dE / dP, dE >= 0.8 * dP ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t i64MiB = 1024;
  // Arguments are read in pairs: an unknown option is skipped with its value, and a final -m
  // without a value leaves the default.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-m") == 0) i64MiB = atoll(argv[i + 1]);
  }
  // atoll turns text that is no number into 0, which ends here as well.
  if (i64MiB <= 0) {
    fprintf(stderr, "usage: transfer_bench [-m MiB]\n");
    return 2;
  }
  const int64_t i64Bytes = i64MiB * 1048576;
  curl_global_init(CURL_GLOBAL_ALL);
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char szTemplate[] = "/tmp/transfer-bench-XXXXXX";
  if (mkdtemp(szTemplate) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string str_dir = szTemplate;
  std::string str_src = str_dir + "/big.bin";
  std::string str_temp = str_dir + "/temp";
  mkdir(str_temp.c_str(), 0700);
  // Stays a failure until the last statement of the try block, so any exception exits with 1.
  int iResult = 1;
  try {
    if (!WriteBigFile(str_src, i64Bytes)) throw std::runtime_error("cannot write " + str_src);
    FakeGoogle fake;
    // The API addresses and the credentials file are in place before auth and drive are built on
    // them.
    Set_Google_Api_Config(fake.ApiConfig());
    fake.WriteAuthFile(str_dir + "/auth.json");
    GoogleOAuth auth(Get_Current_User(), str_dir + "/auth.json");
    GoogleDrive drive(auth, str_temp, false);
    printf("transfer: %lld MiB file, fake Google server at %s\n",
           static_cast<long long>(i64MiB), fake.BaseUrl().c_str());
    fflush(stdout);

    // Engine up and down.
    auto tStart = std::chrono::steady_clock::now();
    std::string str_id;
    {
      // The inner block ends fm's life before the clock is read, so its clean-up counts towards
      // the engine's time.
      File_Media fm(str_src, File_Media::Upload);
      std::unique_ptr<FileInfo> upInfo = drive.PutFile(fm, "engine.bin", "root");
      str_id = upInfo->GetID();
    }
    double dEngineUp = Since(tStart);
    tStart = std::chrono::steady_clock::now();
    int64_t i64Down = -1;
    {
      File_Media fm;
      fm.SetPath(str_dir + "/engine.down", File_Media::Download);
      std::unique_ptr<FileInfo> upInfo = drive.GetFile(fm, str_id);
      i64Down = upInfo->GetSize();
    }
    double dEngineDown = Since(tStart);
    if (i64Down != i64Bytes) throw std::runtime_error("engine download has the wrong size");
    // Makes room before the plain download, so that no more than the source and one copy lie on
    // the disk at once.
    unlink((str_dir + "/engine.down").c_str());

    // Plain curl up and down.
    double dPlainUp = 0, dPlainDown = 0;
    std::string str_plain = PlainPut(fake, str_src, i64Bytes, dPlainUp);
    if (str_plain.empty()) throw std::runtime_error("plain PUT failed");
    if (!PlainGet(fake, str_plain, str_dir + "/plain.down", dPlainDown) ||
        SizeOf(str_dir + "/plain.down") != i64Bytes) {
      throw std::runtime_error("plain GET failed");
    }
    Line("upload", i64Bytes, dEngineUp, dPlainUp);
    Line("download", i64Bytes, dEngineDown, dPlainDown);
    // Reached even when a target is missed: the exit status tells whether the transfers worked,
    // not how fast they were.
    iResult = 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "transfer: failed: %s\n", e.what());
  }
  // Runs after success and after a caught exception alike; a failed removal is reported but leaves
  // the exit status as it is.
  std::string str_cleanup = "rm -rf '" + str_dir + "'";
  if (system(str_cleanup.c_str()) != 0) fprintf(stderr, "transfer: could not remove %s\n", str_dir.c_str());
  curl_global_cleanup();
  return iResult;
}

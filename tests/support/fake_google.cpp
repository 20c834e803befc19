/*
 * Starts a Python server as a child process, drives it through JSON requests under /_control/, and
 * turns its answers into plain structs for the tests. The constructor returns only when the server
 * has announced its port; the base address built from that port is what later requests go to, and
 * Stop ends the process on destruction or when starting fails. Control methods build a JSON body,
 * send it through Control and SimpleRequest, and read the answer with the Member functions.
 * FakeGoogleSettings points the project's own configuration at the server for as long as it exists
 * and then puts the previous one back.
 */
#include "support/fake_google.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "build_config.h"
#include "support/test_env.h"

extern char** environ;

namespace testenv {

const char* const FakeGoogle::kClientId =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const char* const FakeGoogle::kClientSecret = "FAKE-secret_0123456789abc";
const char* const FakeGoogle::kScope = "https://www.googleapis.com/auth/drive";
const char* const FakeGoogle::kAccessToken = "ya29.fake-access-token";
const char* const FakeGoogle::kRefreshToken = "1//fake-refresh-token";
const char* const FakeGoogle::kAccountEmail = "tester@example.com";
const char* const FakeGoogle::kAccountName = "Test User";
// FindByName compares parents with this id when it is asked for "root".
const char* const FakeGoogle::kRootId = "0AFakeRootFolderId0000Uk9PVA";
const char* const FakeGoogle::kMalwareMessage =
    "This file has been identified as malware or spam and cannot be downloaded.";

namespace {

// Drops one reference, which frees the whole tree when it was the last. JsonPtr therefore holds
// roots only; pointers got out of a tree are borrowed and end with it.
struct JsonDeleter {
  void operator()(json_object* pObj) const { json_object_put(pObj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

struct CurlDeleter {
  void operator()(CURL* pCurl) const { curl_easy_cleanup(pCurl); }
};
struct SlistDeleter {
  void operator()(curl_slist* pList) const { curl_slist_free_all(pList); }
};

JsonPtr ParseJson(const std::string& str_text) {
  // json-c returns a null pointer both for broken text and for the literal null, so an answer of
  // null is refused as well.
  JsonPtr jsonObj(json_tokener_parse(str_text.c_str()));
  if (!jsonObj) throw std::runtime_error("fake google: answer is not JSON: " + str_text);
  return jsonObj;
}

// Member lookups that tolerate absence: the control interface leaves out what does not apply.
json_object* Member(json_object* pObj, const char* pszKey) {
  // The result is borrowed from pObj and must not be released. A member that is present but JSON
  // null also comes back as a null pointer, so callers treat it like a missing one.
  json_object* pValue = nullptr;
  if (pObj == nullptr || !json_object_object_get_ex(pObj, pszKey, &pValue)) return nullptr;
  return pValue;
}
std::string MemberString(json_object* pObj, const char* pszKey) {
  json_object* pValue = Member(pObj, pszKey);
  // A value that is not a string comes back as its JSON text, so the number 5 reads "5".
  return pValue ? json_object_get_string(pValue) : "";
}
int64_t MemberInt(json_object* pObj, const char* pszKey) {
  json_object* pValue = Member(pObj, pszKey);
  // json-c also converts a string of digits, so "12" and 12 both read 12.
  return pValue ? json_object_get_int64(pValue) : 0;
}
bool MemberBool(json_object* pObj, const char* pszKey) {
  json_object* pValue = Member(pObj, pszKey);
  return pValue && json_object_get_boolean(pValue);
}
std::vector<std::string> MemberStrings(json_object* pObj, const char* pszKey) {
  std::vector<std::string> vOut;
  json_object* pArray = Member(pObj, pszKey);
  // A value that is not an array counts as absent and gives an empty list.
  if (pArray == nullptr || !json_object_is_type(pArray, json_type_array)) return vOut;
  for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
    vOut.push_back(json_object_get_string(json_object_array_get_idx(pArray, i)));
  }
  return vOut;
}

std::string ToText(json_object* pObj) {
  // The text belongs to pObj and is copied into the returned string before pObj can go. The flags
  // give one compact line in which "/" stays as it is instead of becoming "\/".
  return json_object_to_json_string_ext(pObj,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// A character's position is its 6-bit value: the encoder indexes with it and the decoder finds it
// with strchr.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& str_in) {
  std::string strOut;
  size_t i = 0;
  for (; i + 2 < str_in.size(); i += 3) {
    // Three bytes make a 24-bit number that is cut into four 6-bit pieces: "Man" is 0x4D616E,
    // pieces 19, 22, 5 and 46, giving "TWFu". The uint8_t casts keep bytes from 0x80 up from being
    // sign-extended over their neighbours.
    uint32_t n =
        (uint8_t(str_in[i]) << 16) | (uint8_t(str_in[i + 1]) << 8) | uint8_t(str_in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) strOut += kBase64[(n >> shift) & 63];
  }
  // One or two bytes are left over, padded with zero bits and then "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (i < str_in.size()) {
    uint32_t n = uint8_t(str_in[i]) << 16;
    if (i + 1 < str_in.size()) n |= uint8_t(str_in[i + 1]) << 8;
    strOut += kBase64[(n >> 18) & 63];
    strOut += kBase64[(n >> 12) & 63];
    strOut += i + 1 < str_in.size() ? kBase64[(n >> 6) & 63] : '=';
    strOut += '=';
  }
  return strOut;
}

std::string Base64Decode(const std::string& str_in) {
  std::string strOut;
  uint32_t n = 0;
  int bits = 0;
  for (char c : str_in) {
    // strchr would find the terminating NUL of the table for a NUL character and yield the value
    // 64, so NUL is kept away from it.
    const char* pszPos = c ? strchr(kBase64, c) : nullptr;
    if (pszPos == nullptr) continue;  // padding
    // Old bits run off the top of n without harm, since only the newest ones are read. For "TQ==",
    // 19 and 16 give 1232 with 12 bits; shifting off 4 leaves 77, "M", and the 4 spare bits are
    // dropped.
    n = (n << 6) | uint32_t(pszPos - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      strOut += char((n >> bits) & 0xff);
    }
  }
  return strOut;
}

int64_t ParseRfc3339(const std::string& str_time) {
  struct tm tmTime = {};
  // Reading stops after the seconds, so a fraction or a zone behind them is ignored and the time
  // is taken as UTC. Text that does not give all six numbers, the empty string of a missing member
  // included, yields 0.
  if (sscanf(str_time.c_str(), "%d-%d-%dT%d:%d:%d", &tmTime.tm_year, &tmTime.tm_mon,
             &tmTime.tm_mday, &tmTime.tm_hour, &tmTime.tm_min, &tmTime.tm_sec) != 6) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so year 1970 becomes 70 and January
  // becomes 0.
  tmTime.tm_year -= 1900;
  tmTime.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would make the result depend on the machine's time
  // zone.
  return timegm(&tmTime);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // The lengths are compared first because strncasecmp alone would only check that b begins with
  // a.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

size_t WriteToString(char* pszBuf, size_t size, size_t nmemb, void* pData) {
  // curl may deliver one body in many pieces, hence the append. Returning anything but the full
  // byte count would make it abort the transfer.
  static_cast<std::string*>(pData)->append(pszBuf, size * nmemb);
  return size * nmemb;
}

size_t CollectHeader(char* pszBuf, size_t size, size_t nmemb, void* pData) {
  auto* pHeaders = static_cast<std::vector<std::pair<std::string, std::string>>*>(pData);
  std::string strLine(pszBuf, size * nmemb);
  while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r')) strLine.pop_back();
  // Only the first colon separates name from value, so a value such as an address keeps its own
  // colons. The blank line that ends the headers has none and is ignored.
  size_t colon = strLine.find(':');
  if (strLine.compare(0, 5, "HTTP/") == 0) {
    pHeaders->clear();  // only the final response's headers count, not a 100 Continue's
  } else if (colon != std::string::npos) {
    // A header with nothing but spaces after the colon is kept with an empty value.
    size_t start = strLine.find_first_not_of(' ', colon + 1);
    pHeaders->emplace_back(strLine.substr(0, colon),
                           start == std::string::npos ? "" : strLine.substr(start));
  }
  return size * nmemb;
}

FakeItem ItemFromJson(json_object* pObj) {
  FakeItem item;
  item.strId = MemberString(pObj, "id");
  item.strName = MemberString(pObj, "name");
  item.strMimeType = MemberString(pObj, "mimeType");
  item.vParents = MemberStrings(pObj, "parents");
  json_object* pOwners = Member(pObj, "owners");
  for (size_t i = 0; pOwners && i < json_object_array_length(pOwners); ++i) {
    item.vOwners.push_back(MemberString(json_object_array_get_idx(pOwners, i), "emailAddress"));
  }
  item.bTrashed = MemberBool(pObj, "trashed");
  item.bMalware = MemberBool(pObj, "malware");
  // Tells an empty file, whose content is present but "", from an item that has no content at all;
  // both leave strContent empty.
  item.bHasContent = Member(pObj, "content_b64") != nullptr;
  item.strContent = Base64Decode(MemberString(pObj, "content_b64"));
  // A size a test made no number reads -1.
  std::string strSize = MemberString(pObj, "size");
  char* pEnd = nullptr;
  long long llSize = strtoll(strSize.c_str(), &pEnd, 10);
  // An absent size gives 0, "12" gives 12, and "12x" gives -1. The empty string needs its own
  // test: strtoll stops at once there, on the terminating NUL, just as it does after a complete
  // number.
  item.i64Size = !Member(pObj, "size") ? 0 : (strSize.empty() || *pEnd != '\0') ? -1 : llSize;
  item.strMd5 = MemberString(pObj, "md5Checksum");
  item.i64ModifiedTime = ParseRfc3339(MemberString(pObj, "modifiedTime"));
  item.i64CreatedTime = ParseRfc3339(MemberString(pObj, "createdTime"));
  // Keeps the whole description, so a test can look at members that have no field of their own.
  item.strJson = ToText(pObj);
  return item;
}

}  // namespace

// ---- SimpleRequest -------------------------------------------------------------------------

std::string SimpleResponse::Header(const std::string& str_name) const {
  // The loop runs to the end, so the last of several headers with the same name wins.
  // FakeRequest::Header returns the first one instead.
  std::string strValue;
  for (const auto& header : headers) {
    if (EqualsNoCase(header.first, str_name)) strValue = header.second;
  }
  return strValue;
}

SimpleResponse SimpleRequest(const std::string& str_method, const std::string& str_url,
                             const std::string& str_body, const std::vector<std::string>& headers) {
  // Throws only when the transfer itself fails. An HTTP error status is an ordinary result, which
  // HasItem relies on, and a redirect is returned as it is, since curl does not follow one unless
  // told to.
  std::unique_ptr<CURL, CurlDeleter> upCurl(curl_easy_init());
  if (!upCurl) throw std::runtime_error("curl_easy_init failed");
  CURL* pCurl = upCurl.get();
  SimpleResponse response;
  std::unique_ptr<curl_slist, SlistDeleter> upHeaders;
  for (const std::string& str_header : headers) {
    // On failure curl returns null and leaves the old list intact, still owned by upHeaders.
    curl_slist* pList = curl_slist_append(upHeaders.get(), str_header.c_str());
    if (pList == nullptr) throw std::runtime_error("curl_slist_append failed");
    // The list returned is usually the same pointer as before, so ownership is given up first;
    // resetting straight to it would free the list just extended.
    upHeaders.release();
    upHeaders.reset(pList);
  }
  curl_easy_setopt(pCurl, CURLOPT_URL, str_url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a test program with
  // several threads.
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  // The fake is on loopback; a proxy from the environment must not get in between.
  curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
  curl_easy_setopt(pCurl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, str_method.c_str());
  // These methods set a body even when it is empty, so that curl sends a length of 0 with them.
  if (!str_body.empty() || str_method == "POST" || str_method == "PUT" || str_method == "PATCH") {
    // The explicit size lets a body contain NUL bytes; without it curl would measure with strlen.
    // curl does not copy the data, which is fine here because str_body outlives the transfer.
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(str_body.size()));
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, str_body.data());
  }
  // CURLOPT_CUSTOMREQUEST changes only the method's name. Without this option curl would wait for
  // the body that a HEAD answer announces but does not carry.
  if (str_method == "HEAD") curl_easy_setopt(pCurl, CURLOPT_NOBODY, 1L);
  if (upHeaders) curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upHeaders.get());
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, WriteToString);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &response.strBody);
  curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &response.headers);
  CURLcode code = curl_easy_perform(pCurl);
  if (code != CURLE_OK) {
    throw std::runtime_error(str_method + " " + str_url + ": " + curl_easy_strerror(code));
  }
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &response.iStatus);
  return response;
}

// ---- FakeRequest -----------------------------------------------------------------------------

std::string FakeRequest::Header(const std::string& str_name) const {
  for (const auto& header : headers) {
    if (EqualsNoCase(header.first, str_name)) return header.second;
  }
  return "";
}

bool FakeRequest::HasHeader(const std::string& str_name) const {
  // Tells a header sent with an empty value from one not sent, for both of which Header returns
  // "".
  for (const auto& header : headers) {
    if (EqualsNoCase(header.first, str_name)) return true;
  }
  return false;
}

std::string FakeRequest::Param(const std::string& str_name) const {
  // find is used because operator[] would insert the missing name, and is not available on a const
  // map.
  auto it = params.find(str_name);
  return it == params.end() ? "" : it->second;
}

// ---- FakeGoogle: process -------------------------------------------------------------------

FakeGoogle::FakeGoogle() {
  int fdsIn[2], fdsOut[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. One that
  // inherited the write end would hold the server's input open after Stop closes it.
  if (pipe2(fdsIn, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(fdsOut, O_CLOEXEC) != 0) {
    close(fdsIn[0]);
    close(fdsIn[1]);
    throw std::runtime_error("pipe2 failed");
  }
  // Stored before anything else can fail, so that Stop can close them. The destructor does not run
  // for a constructor that throws, which is why the failures below call Stop themselves.
  fdStdin = fdsIn[1];
  fdStdout = fdsOut[0];

  std::string strScript = TARNWELL_SOURCE_DIR "/tests/support/fake_google.py";
  std::string strParent = std::to_string(getpid());
  std::vector<std::string> vArgs = {"python3", strScript, "--parent-pid", strParent};
  std::vector<char*> vArgv;
  // The pointers lead into the strings of vArgs, which must not change until the process has been
  // started.
  for (std::string& str_arg : vArgs) vArgv.push_back(&str_arg[0]);
  vArgv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two pipe ends reach
  // the server while the originals close. Standard error is not redirected and stays that of the
  // test.
  posix_spawn_file_actions_adddup2(&actions, fdsIn[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fdsOut[1], 1);
  // The system interpreter first: a version manager's shim on PATH costs a second per start.
  const char* pszPython = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The error number is returned, not put in errno, so strerror below takes iErr.
  int iErr = posix_spawnp(&pidServer, pszPython, &actions, nullptr, vArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the server's ends. With the write end of the output still open here,
  // a server that died early would never show as end of file, and the wait would last until the
  // deadline.
  close(fdsIn[0]);
  close(fdsOut[1]);
  if (iErr != 0) {
    // After a failed start the pid is not defined, and Stop would signal whatever number it found
    // there.
    pidServer = -1;
    Stop();
    throw std::runtime_error(std::string("cannot start python3: ") + strerror(iErr));
  }

  // The server prints "PORT <n>" once it listens.
  std::string strLine;
  // One deadline covers the whole wait, so output arriving in small pieces cannot extend it. A
  // steady clock is not moved by changes to the system time.
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A read may return only part of the line, so the pieces are collected until the newline is
  // there.
  while (strLine.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        tEnd - std::chrono::steady_clock::now());
    struct pollfd pfd = {fdStdout, POLLIN, 0};
    // Once the time is up poll is not called, because a negative timeout would make it wait for
    // ever. The 0 then leads to n = -1 and the failure below.
    int iReady = left.count() > 0 ? poll(&pfd, 1, int(left.count())) : 0;
    if (iReady < 0 && errno == EINTR) continue;
    char szBuf[64];
    ssize_t n = iReady > 0 ? read(fdStdout, szBuf, sizeof szBuf) : -1;
    // Covers the timeout, a failed poll or read, and n = 0, which means that the server closed its
    // output or ended before announcing a port.
    if (n <= 0) {
      Stop();
      throw std::runtime_error("fake google server did not start: " + strLine);
    }
    strLine.append(szBuf, size_t(n));
  }
  if (sscanf(strLine.c_str(), "PORT %d", &iPort) != 1 || iPort <= 0) {
    Stop();
    throw std::runtime_error("fake google server said: " + strLine);
  }
  strBaseUrl = "http://127.0.0.1:" + std::to_string(iPort);
}

FakeGoogle::~FakeGoogle() { Stop(); }

void FakeGoogle::Stop() noexcept {
  // Each handle is set to -1 once it is dealt with, so Stop may run again or after a start that
  // got only part of the way.
  if (fdStdin >= 0) close(fdStdin);  // the server also ends on end of file here
  fdStdin = -1;
  if (pidServer > 0) {
    kill(pidServer, SIGTERM);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool bReaped = false;
    while (!bReaped && std::chrono::steady_clock::now() < tEnd) {
      pid_t r = waitpid(pidServer, nullptr, WNOHANG);
      // A waitpid error other than an interruption means that there is no such child left to wait
      // for, so it counts as reaped.
      if (r == pidServer || (r < 0 && errno != EINTR)) {
        bReaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!bReaped) {
      // SIGKILL cannot be caught or ignored, so the wait that follows needs no deadline. It is
      // still required, as an unreaped child would remain a zombie.
      kill(pidServer, SIGKILL);
      while (waitpid(pidServer, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pidServer = -1;
  }
  // Closed only after the process is gone, so that anything it prints while ending does not meet a
  // broken pipe.
  if (fdStdout >= 0) close(fdStdout);
  fdStdout = -1;
}

// ---- FakeGoogle: control -------------------------------------------------------------------

std::string FakeGoogle::Control(const std::string& str_method, const std::string& str_path,
                                const std::string& str_body) {
  // str_path goes into the address unescaped, so ids and names in it must already be fit for a
  // URL.
  SimpleResponse response = SimpleRequest(str_method, strBaseUrl + "/_control/" + str_path,
                                          str_body, {"Content-Type: application/json"});
  // Any status but 200 throws with the server's answer in the message, so a mistaken control
  // request stops the test where it was made.
  if (response.iStatus != 200) {
    throw std::runtime_error("fake google control " + str_method + " " + str_path + ": " +
                             std::to_string(response.iStatus) + " " + response.strBody);
  }
  return response.strBody;
}

GoogleApiConfig FakeGoogle::ApiConfig() const {
  // Begins with the project's defaults, so a setting not replaced below keeps its normal value.
  GoogleApiConfig config = Google_Api_Defaults();
  config.str_client_id = kClientId;
  config.str_client_secret = kClientSecret;
  config.str_scope = kScope;
  config.str_redirect_uri = RedirectUri();
  config.str_auth_url = AuthUrl();
  config.str_token_url = TokenUrl();
  config.str_drive_url = DriveUrl();
  config.str_upload_url = UploadUrl();
  config.str_drive_web_url = DriveWebUrl();
  config.str_docs_url = DocsUrl();
  return config;
}

std::string FakeGoogle::WriteSettings(const std::string& str_dir) const {
  GoogleApiConfig config = ApiConfig();
  JsonPtr jsonObj(json_object_new_object());
  auto add = [&](const char* pszKey, const std::string& str_value) {
    // The object takes over the new value's reference, so only the root has to be released.
    json_object_object_add(jsonObj.get(), pszKey, json_object_new_string(str_value.c_str()));
  };
  add("client_id", config.str_client_id);
  add("client_secret", config.str_client_secret);
  add("scope", config.str_scope);
  add("redirect_uri", config.str_redirect_uri);
  add("auth_url", config.str_auth_url);
  add("token_url", config.str_token_url);
  add("drive_url", config.str_drive_url);
  add("upload_url", config.str_upload_url);
  add("drive_web_url", config.str_drive_web_url);
  add("docs_url", config.str_docs_url);
  std::string strPath = str_dir + "/google_api.json";
  std::ofstream out(strPath, std::ios::trunc);
  out << json_object_to_json_string_ext(jsonObj.get(), JSON_C_TO_STRING_PRETTY |
                                                           JSON_C_TO_STRING_NOSLASHESCAPE)
      << "\n";
  // A failed open leaves the stream in the same failed state, so this one check covers that too.
  if (!out) throw std::runtime_error("cannot write " + strPath);
  return strPath;
}

FakeGoogleSettings::FakeGoogleSettings(const FakeGoogle& fake, const std::string& str_etc_dir)
    : strPath(str_etc_dir + "/google_api.json"), saved(Google_Api()) {
  MakeDirs(str_etc_dir);
  bHadFile = Exists(strPath);
  // The old content must be read before WriteSettings below truncates the file.
  if (bHadFile) strSavedFile = ReadFile(strPath);
  fake.WriteSettings(str_etc_dir);
  // Loaded back from the file instead of taken from ApiConfig, so this process works with just
  // what a program reading that file gets.
  config = Load_Google_Api_Config(strPath);
  if (!config.str_load_error.empty()) throw std::runtime_error(strPath + ": " + config.str_load_error);
  // Comes last, so a file that did not load never becomes the configuration in use.
  Set_Google_Api_Config(config);
}

FakeGoogleSettings::~FakeGoogleSettings() {
  Set_Google_Api_Config(saved);
  // A file that was there gets its old content back; otherwise the one written is removed, so
  // later tests do not find settings for a server that has stopped.
  if (bHadFile) {
    WriteFile(strPath, strSavedFile);
  } else {
    unlink(strPath.c_str());
  }
}

void FakeGoogle::WriteAuthFile(const std::string& str_path, int64_t i64ExpiresAt) const {
  JsonPtr jsonObj(json_object_new_object());
  json_object_object_add(jsonObj.get(), "access_token", json_object_new_string(kAccessToken));
  json_object_object_add(jsonObj.get(), "refresh_token", json_object_new_string(kRefreshToken));
  // The expiry is written as given, so a test can also make a file whose access token has already
  // run out.
  json_object_object_add(jsonObj.get(), "expires_at", json_object_new_int64(i64ExpiresAt));
  std::ofstream out(str_path, std::ios::trunc);
  out << json_object_to_json_string(jsonObj.get());
  if (!out) throw std::runtime_error("cannot write " + str_path);
}

void FakeGoogle::Reset() { Control("POST", "reset"); }

void FakeGoogle::Configure(const std::string& str_json) { Control("POST", "config", str_json); }

namespace {

// The control interface's description of one item to seed; owned by the caller.
json_object* SeedObject(const FakeSeed& seed) {
  json_object* pObj = json_object_new_object();
  // Takes over the value passed in, so the json_object_new_* results need no release of their own.
  auto add = [&](const char* pszKey, json_object* pValue) {
    json_object_object_add(pObj, pszKey, pValue);
  };
  if (!seed.strId.empty()) add("id", json_object_new_string(seed.strId.c_str()));
  add("name", json_object_new_string(seed.strName.c_str()));
  // A non-empty vParents wins and strParent is then not sent at all. One parent goes as the string
  // "parent", several as the array "parents".
  if (seed.vParents.empty()) {
    add("parent", json_object_new_string(seed.strParent.c_str()));
  } else {
    json_object* pParents = json_object_new_array();
    for (const std::string& str_parent : seed.vParents) {
      json_object_array_add(pParents, json_object_new_string(str_parent.c_str()));
    }
    add("parents", pParents);
  }
  if (!seed.strMimeType.empty()) add("mimeType", json_object_new_string(seed.strMimeType.c_str()));
  if (seed.bFolder) add("folder", json_object_new_boolean(1));
  // Depends on the flag and not on the text, so an empty file can be seeded: its content is sent
  // as "".
  if (seed.bHasContent) {
    add("content_b64", json_object_new_string(Base64Encode(seed.strContent).c_str()));
  }
  // 0 stands for "not given" and leaves the member out, so a time of exactly 0 cannot be seeded.
  if (seed.i64ModifiedTime != 0) add("modifiedTime", json_object_new_int64(seed.i64ModifiedTime));
  if (seed.i64CreatedTime != 0) add("createdTime", json_object_new_int64(seed.i64CreatedTime));
  add("trashed", json_object_new_boolean(seed.bTrashed));
  add("malware", json_object_new_boolean(seed.bMalware));
  if (!seed.strOwner.empty()) add("owner", json_object_new_string(seed.strOwner.c_str()));
  // 0 is a real size to claim here; only a negative value means no override. The size need not
  // match the content.
  if (seed.i64SizeOverride >= 0) add("size", json_object_new_int64(seed.i64SizeOverride));
  add("record_change", json_object_new_boolean(seed.bRecordChange));
  return pObj;
}

}  // namespace

std::string FakeGoogle::Seed(const FakeSeed& seed) {
  JsonPtr jsonObj(SeedObject(seed));
  // One item is sent as an object and answered with "id", whereas SeedMany sends an array to the
  // same path and reads "ids".
  JsonPtr jsonAnswer = ParseJson(Control("POST", "items", ToText(jsonObj.get())));
  return MemberString(jsonAnswer.get(), "id");
}

std::vector<std::string> FakeGoogle::SeedMany(const std::vector<FakeSeed>& vSeeds) {
  JsonPtr jsonList(json_object_new_array());
  // SeedObject gives its result to the caller, and the array takes it over at once.
  for (const FakeSeed& seed : vSeeds) json_object_array_add(jsonList.get(), SeedObject(seed));
  JsonPtr jsonAnswer = ParseJson(Control("POST", "items", ToText(jsonList.get())));
  json_object* pIds = nullptr;
  std::vector<std::string> vIds;
  // An answer without the list throws here, as callers match the returned ids to their seeds by
  // position.
  if (!json_object_object_get_ex(jsonAnswer.get(), "ids", &pIds) ||
      !json_object_is_type(pIds, json_type_array)) {
    throw std::runtime_error("fake: no ids in the answer to a seed");
  }
  for (size_t i = 0; i < json_object_array_length(pIds); ++i) {
    vIds.push_back(json_object_get_string(json_object_array_get_idx(pIds, i)));
  }
  return vIds;
}

std::string FakeGoogle::SeedFolder(const std::string& str_name, const std::string& str_parent,
                                   int64_t i64ModifiedTime) {
  FakeSeed seed;
  seed.strName = str_name;
  seed.strParent = str_parent;
  // The folder flag is sent without a MIME type.
  seed.bFolder = true;
  seed.i64ModifiedTime = i64ModifiedTime;
  return Seed(seed);
}

std::string FakeGoogle::SeedFile(const std::string& str_name, const std::string& str_parent,
                                 const std::string& str_content, int64_t i64ModifiedTime) {
  FakeSeed seed;
  seed.strName = str_name;
  seed.strParent = str_parent;
  // Set whatever the text is, so str_content "" makes a file of no bytes and not an item without
  // content.
  seed.bHasContent = true;
  seed.strContent = str_content;
  seed.i64ModifiedTime = i64ModifiedTime;
  return Seed(seed);
}

std::string FakeGoogle::SeedDoc(const std::string& str_name, const std::string& str_parent,
                                const std::string& str_mime, int64_t i64ModifiedTime) {
  FakeSeed seed;
  seed.strName = str_name;
  seed.strParent = str_parent;
  // bHasContent is not set, so the item is described by its MIME type alone and no content is
  // sent.
  seed.strMimeType = str_mime;
  seed.i64ModifiedTime = i64ModifiedTime;
  return Seed(seed);
}

void FakeGoogle::ModifyItem(const std::string& str_id, const std::string& str_json) {
  Control("PATCH", "items/" + str_id, str_json);
}

void FakeGoogle::DeleteItem(const std::string& str_id) { Control("DELETE", "items/" + str_id); }

std::vector<FakeItem> FakeGoogle::Items() {
  JsonPtr jsonAnswer = ParseJson(Control("GET", "items"));
  std::vector<FakeItem> vItems;
  json_object* pItems = Member(jsonAnswer.get(), "items");
  // The array is borrowed from jsonAnswer, which has to live until the loop is done. An answer
  // without "items" gives an empty list.
  for (size_t i = 0; pItems && i < json_object_array_length(pItems); ++i) {
    vItems.push_back(ItemFromJson(json_object_array_get_idx(pItems, i)));
  }
  return vItems;
}

FakeItem FakeGoogle::Item(const std::string& str_id) {
  // An id that the server refuses throws from Control; HasItem is the way to ask without that.
  JsonPtr jsonAnswer = ParseJson(Control("GET", "items/" + str_id));
  return ItemFromJson(jsonAnswer.get());
}

bool FakeGoogle::HasItem(const std::string& str_id) {
  // Goes round Control because a missing item is an expected answer here and not an error. Any
  // status other than 200 counts as not there.
  return SimpleRequest("GET", strBaseUrl + "/_control/items/" + str_id).iStatus == 200;
}

std::vector<FakeItem> FakeGoogle::FindByName(const std::string& str_name,
                                             const std::string& str_parent) {
  // Items list their parents by id, so the word "root" is replaced before comparing. An empty
  // str_parent stays empty and matches in every folder.
  std::string strParent = str_parent == "root" ? kRootId : str_parent;
  std::vector<FakeItem> vFound;
  for (FakeItem& item : Items()) {
    if (item.strName != str_name) continue;
    // Only the first parent is compared, so an item with several is found under the first one
    // alone.
    if (!strParent.empty() && (item.vParents.empty() || item.vParents[0] != strParent)) continue;
    // Names need not be unique, so all matches are collected. Moving is fine because the list from
    // Items() is a temporary of this loop.
    vFound.push_back(std::move(item));
  }
  return vFound;
}

std::string FakeGoogle::ChangeHead() {
  JsonPtr jsonAnswer = ParseJson(Control("GET", "changes"));
  // Returned as text even if the server sends a number, see MemberString.
  return MemberString(jsonAnswer.get(), "head");
}

void FakeGoogle::AppendChange(const std::string& str_id, bool bRemoved) {
  JsonPtr jsonObj(json_object_new_object());
  json_object_object_add(jsonObj.get(), "fileId", json_object_new_string(str_id.c_str()));
  json_object_object_add(jsonObj.get(), "removed", json_object_new_boolean(bRemoved));
  Control("POST", "changes", ToText(jsonObj.get()));
}

std::string FakeGoogle::IssueCode() {
  JsonPtr jsonAnswer = ParseJson(Control("POST", "oauth/code", "{}"));
  return MemberString(jsonAnswer.get(), "code");
}

void FakeGoogle::ExpireTokens() { Control("POST", "oauth/expire", "{}"); }

void FakeGoogle::RevokeTokens() { Control("POST", "oauth/revoke", "{}"); }

void FakeGoogle::Inject(const std::string& str_endpoint, int iStatus, const std::string& str_body,
                        int count, const std::map<std::string, std::string>& headers) {
  JsonPtr jsonObj(json_object_new_object());
  json_object* pObj = jsonObj.get();
  json_object_object_add(pObj, "endpoint", json_object_new_string(str_endpoint.c_str()));
  json_object_object_add(pObj, "status", json_object_new_int(iStatus));
  // For an error status an empty text counts as "no body given" and the member is left out: 503
  // with "" sends none. Below 400 it is sent even when empty, so 200 with "" asks for an empty
  // body.
  if (!str_body.empty() || iStatus < 400) {
    // The length is passed so that a body with NUL bytes is not cut short at the first one.
    json_object_object_add(pObj, "body",
                           json_object_new_string_len(str_body.data(), int(str_body.size())));
  }
  json_object_object_add(pObj, "count", json_object_new_int(count));
  json_object* pHeaders = json_object_new_object();
  for (const auto& header : headers) {
    json_object_object_add(pHeaders, header.first.c_str(),
                           json_object_new_string(header.second.c_str()));
  }
  json_object_object_add(pObj, "headers", pHeaders);
  Control("POST", "inject", ToText(pObj));
}

void FakeGoogle::InjectError(const std::string& str_endpoint, int iStatus,
                             const std::string& str_message, const std::string& str_reason,
                             int count) {
  JsonPtr jsonObj(json_object_new_object());
  json_object* pObj = jsonObj.get();
  json_object_object_add(pObj, "endpoint", json_object_new_string(str_endpoint.c_str()));
  json_object_object_add(pObj, "status", json_object_new_int(iStatus));
  json_object_object_add(pObj, "count", json_object_new_int(count));
  // Sends the message and reason as parts under "error", where Inject sends a finished body.
  json_object* pError = json_object_new_object();
  json_object_object_add(pError, "message", json_object_new_string(str_message.c_str()));
  json_object_object_add(pError, "reason", json_object_new_string(str_reason.c_str()));
  json_object_object_add(pObj, "error", pError);
  Control("POST", "inject", ToText(pObj));
}

void FakeGoogle::RateLimit(const std::string& str_endpoint, int iStatus, int count) {
  InjectError(str_endpoint, iStatus, "Rate Limit Exceeded",
              iStatus == 403 ? "userRateLimitExceeded" : "rateLimitExceeded", count);
}

void FakeGoogle::SetSwitch(const std::string& str_name, const std::string& str_json_value) {
  JsonPtr jsonValue(json_tokener_parse(str_json_value.c_str()));
  // The parser returns a null pointer for the valid text null as well as for broken text, so null
  // is let through by comparing the text. A string value needs its own quotes: "\"x\"" is
  // accepted, "x" throws.
  if (!jsonValue && str_json_value != "null") {
    throw std::runtime_error("switch value is not JSON: " + str_json_value);
  }
  JsonPtr jsonObj(json_object_new_object());
  // Ownership moves to jsonObj, so release is needed to avoid freeing the value twice. A null
  // pointer is stored as JSON null.
  json_object_object_add(jsonObj.get(), str_name.c_str(), jsonValue.release());
  Control("POST", "switches", ToText(jsonObj.get()));
}

std::vector<FakeRequest> FakeGoogle::Requests() {
  JsonPtr jsonAnswer = ParseJson(Control("GET", "requests"));
  std::vector<FakeRequest> vRequests;
  json_object* pList = Member(jsonAnswer.get(), "requests");
  for (size_t i = 0; pList && i < json_object_array_length(pList); ++i) {
    json_object* pReq = json_object_array_get_idx(pList, i);
    FakeRequest req;
    req.iSeq = MemberInt(pReq, "seq");
    req.strEndpoint = MemberString(pReq, "endpoint");
    req.strMethod = MemberString(pReq, "method");
    req.strPath = MemberString(pReq, "path");
    req.strQuery = MemberString(pReq, "query");
    if (json_object* pParams = Member(pReq, "params")) {
      json_object_object_foreach(pParams, key, value) {
        req.params[key] = json_object_get_string(value);
      }
    }
    json_object* pHeaders = Member(pReq, "headers");
    // Headers come as an array of name and value pairs, not as an object, so their order and
    // repeated names are kept.
    for (size_t h = 0; pHeaders && h < json_object_array_length(pHeaders); ++h) {
      json_object* pPair = json_object_array_get_idx(pHeaders, h);
      req.headers.emplace_back(json_object_get_string(json_object_array_get_idx(pPair, 0)),
                               json_object_get_string(json_object_array_get_idx(pPair, 1)));
    }
    // The body travels as Base64 because JSON text cannot carry arbitrary bytes.
    req.strBody = Base64Decode(MemberString(pReq, "body_b64"));
    // Length and checksum are the server's own figures, not worked out from strBody.
    req.i64BodyLength = MemberInt(pReq, "body_length");
    req.strBodySha256 = MemberString(pReq, "body_sha256");
    req.iStatus = int(MemberInt(pReq, "status"));
    vRequests.push_back(std::move(req));
  }
  return vRequests;
}

std::vector<FakeRequest> FakeGoogle::Requests(const std::string& str_endpoint) {
  std::vector<FakeRequest> vOut;
  // Each call fetches the whole record and filters it here, so the order of the server's list is
  // kept.
  for (FakeRequest& req : Requests()) {
    if (req.strEndpoint == str_endpoint) vOut.push_back(std::move(req));
  }
  return vOut;
}

void FakeGoogle::ClearRequests() { Control("DELETE", "requests"); }

FakeStats FakeGoogle::Stats(bool bClear) {
  // Both methods are answered with the figures, so reading and clearing take one request and leave
  // no gap between them in which a count could be missed.
  JsonPtr jsonAnswer = ParseJson(Control(bClear ? "DELETE" : "GET", "stats"));
  FakeStats stats;
  stats.i64Connections = MemberInt(jsonAnswer.get(), "connections");
  if (json_object* pCounts = Member(jsonAnswer.get(), "requests")) {
    json_object_object_foreach(pCounts, key, value) {
      stats.requests[key] = json_object_get_int64(value);
    }
  }
  // Each of the three maps stays empty when the answer leaves it out.
  if (json_object* pFirst = Member(jsonAnswer.get(), "first")) {
    json_object_object_foreach(pFirst, key, value) stats.first[key] = json_object_get_double(value);
  }
  if (json_object* pLast = Member(jsonAnswer.get(), "last")) {
    json_object_object_foreach(pLast, key, value) stats.last[key] = json_object_get_double(value);
  }
  return stats;
}

}  // namespace testenv

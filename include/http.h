// The HTTP client of every request to Google (OAuth token requests, Drive REST calls), a thin owner
// of one libcurl easy handle for one request, and the OpenSSL lock table that lets requests run on
// several threads. Handles, with their open connections, are kept between requests in a
// process-wide pool, so requests reuse connections. Also the hex MD5 digest the web CGI needs.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class File_Media;

// Installs OpenSSL 1.0's thread-locking callbacks (one plain mutex per lock id) for the program's
// lifetime. OpenSSL 1.1 and later lock by themselves: there the table does nothing.
class Crypto_Lock {
 public:
  Crypto_Lock();
  ~Crypto_Lock();
  Crypto_Lock(const Crypto_Lock&) = delete;
  Crypto_Lock& operator=(const Crypto_Lock&) = delete;

  // Locks (mode has CRYPTO_LOCK, 1) or unlocks (CRYPTO_UNLOCK, 2) the mutex of lock id `type`.
  static void lock_callback(int mode, int type, const char* file, int line);
  // pthread_self() as an unsigned long.
  static unsigned long thread_id();
};

// Orders header names without regard to letter case: HTTP/2 sends them in lower case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One request: construct with the URL; set method, headers, body or upload source, time-outs and
// download target in any order; Perform() once; then read the status, body and headers.
// Used by one thread at a time. Movable (the handle is repointed at the new object), not copyable.
// The easy handle comes from the process-wide pool and goes back to it, reset, on destruction: a
// later request to the same host reuses its connection. No cookies are kept. Safe for any number of
// clients on any threads; a child of fork() starts with an empty pool.
class HttpClient {
 public:
  using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

  explicit HttpClient(std::string str_uri);
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sets request header str_key (a second call with the same name replaces the value). Sent in
  // ascending byte order of the names.
  void AddHeader(std::string str_key, std::string str_value);
  // A custom method text ("PATCH", "PUT", "DELETE", "POST").
  void SetHttpMethod(std::string str_method);
  // A request body from memory (copied; its whole length, NUL bytes included). Makes the request a
  // POST unless a method is set.
  void SetPostData(std::string& str_data);
  // Limit for the whole request, in seconds.
  void SetTimeOut(long iTimeOut);
  // Limit for setting up the connection, in seconds.
  void SetConnectTimeOut(long iTimeOut);
  // Sends the body from the media through File_Media::Upload_Callback; the upload size is
  // fmFile.Get_Leng() (-1: unknown). Makes the request a PUT unless a method is set. A body of
  // known size below kExpectThreshold is sent without waiting for "100 Continue" unless an
  // "Expect" header was added. The media must stay at its position until Perform returns.
  void SetUpload(File_Media& fmFile);
  static constexpr int64_t kExpectThreshold = 1024 * 1024;
  // Writes the response body into the media through File_Media::Download_Callback instead of the
  // string response, and aborts the transfer when it moves less than 1 byte per second for the
  // low-speed window (120 s; see SetLowSpeedWindow).
  void SetMediaDownload(File_Media& fmFile);
  // The same low-speed abort for a request that has no whole-request limit (metadata lookups,
  // uploads), so a dead peer cannot hold it for ever.
  void SetLowSpeedAbort();
  // Bound on the response body kept in memory (GetStringResponse), kDefaultResponseLimit unless
  // set: a longer body aborts the transfer and Perform throws. A body written into a File_Media
  // (SetMediaDownload) is not bounded here.
  void SetResponseLimit(size_t iBytes) { iResponseLimit = iBytes; }
  static constexpr size_t kDefaultResponseLimit = 16 * 1024 * 1024;

  // Sends the request. An HTTP error status is no failure. Throws std::runtime_error with libcurl's
  // text on a transport failure (logging libcurl's detail first); the status is then left as it was.
  // A body beyond the response limit throws "Response body exceeds N bytes." and is dropped.
  void Perform();

  int GetHttpCode() const { return iHttpCode; }
  std::string& GetStringResponse() { return str_reponse; }
  std::string GetUrl() const { return str_url; }
  // libcurl's detailed text of the last failed Perform ("" when none).
  std::string GetErrorText() const { return std::string(szErrorBuf.data()); }
  // The value of a response header, whatever the letter case of its name; "" when absent.
  std::string GetResponseHeader(const std::string& str_name) const;

  // Percent-encodes every byte except ASCII letters, digits, '-', '.', '_' and '~'. Throws
  // std::runtime_error when libcurl cannot.
  static std::string Encode(std::string str_in);

  // libcurl callbacks; never throw. They return nmemb (libcurl passes elements of one byte).
  // WritetoString's pClient is the client: it appends to the body up to the response limit and
  // returns 0 (aborting the transfer) beyond it.
  static size_t WritetoString(char* pszBuf, size_t size, size_t nmemb, void* pClient);
  static size_t HeaderCallBack(char* pszBuf, size_t size, size_t nmemb, void* pStr);
  // libcurl seek callback of an upload (pClient is the client): rewinds the media to the start of
  // the body, so that a request whose kept connection turned out dead can be sent again.
  static int RewindUpload(void* pClient, curl_off_t iOffset, int iOrigin);

  // Length of the low-speed window of media downloads, in seconds, for the whole process (default
  // 120). Lets tests observe a stalled download without waiting two minutes.
  static void SetLowSpeedWindow(long iSeconds);
  static long GetLowSpeedWindow();

  // Response headers by name as received; lookups ignore letter case (a repeated header keeps its
  // last value; the headers of an interim response stay).
  HeaderMap resHeaders;
  // Request headers by name.
  std::map<std::string, std::string> reqHeaders;

 private:
  // Hands the easy handle back to the pool.
  struct CurlRelease {
    void operator()(CURL* p) const;
  };
  struct SlistFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  };

  // Points the handle's callback data (and the error buffer) at this object.
  void Bind();

  static Crypto_Lock crypto_locker;

  std::unique_ptr<CURL, CurlRelease> upCurl;
  std::unique_ptr<curl_slist, SlistFree> upHeaderList;
  std::string str_reponse;
  bool bWriteToString = true;  // false once the body goes to a File_Media
  size_t iResponseLimit = kDefaultResponseLimit;
  bool bResponseTooLarge = false;  // the last Perform met a body beyond iResponseLimit
  int iHttpCode = 0;
  std::string str_url;
  // Lives as long as the handle: libcurl may write into it at any call, not only in Perform.
  std::array<char, CURL_ERROR_SIZE> szErrorBuf{};
  // The upload source and its body's window, for RewindUpload.
  File_Media* pUploadMedia = nullptr;
  int64_t i64UploadStart = 0;
  int64_t i64UploadLeng = -1;
};

// The MD5 digest of the text as 32 lower-case hexadecimal digits. Throws std::runtime_error when
// the digest cannot be computed.
std::string Get_MD5_Hex(const std::string& str_in);

#include "http.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "google_api.h"
#include "tools/file_media.h"
#include "tools/helpers.h"
#include "tools/log.h"

// ---------------------------------------------------------------------------------------------
// OpenSSL lock table. Constant-initialised, so it is ready before any dynamic initialiser runs.

namespace {
pthread_mutex_t* lockarray = nullptr;
bool bCryptoLocksInit = false;
pthread_mutex_t init_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<long> g_iLowSpeedWindow{120};

// Holds a pthread mutex for a scope; releases it on every path.
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t* pMutex) : pMutex(pMutex) { pthread_mutex_lock(pMutex); }
  ~PthreadLock() { pthread_mutex_unlock(pMutex); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t* pMutex;
};
}  // namespace

Crypto_Lock::Crypto_Lock() {
  PthreadLock lock(&init_mutex);
  if (bCryptoLocksInit) return;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  int iLocks = CRYPTO_num_locks();
  lockarray = static_cast<pthread_mutex_t*>(CRYPTO_malloc(iLocks * sizeof(pthread_mutex_t), __FILE__, __LINE__));
  if (lockarray == nullptr) return;
  memset(lockarray, 0, iLocks * sizeof(pthread_mutex_t));
  for (int i = 0; i < iLocks; ++i) pthread_mutex_init(&lockarray[i], nullptr);
  CRYPTO_set_id_callback(thread_id);
  CRYPTO_set_locking_callback(lock_callback);
#endif
  bCryptoLocksInit = true;
}

Crypto_Lock::~Crypto_Lock() {
  PthreadLock lock(&init_mutex);
  if (!bCryptoLocksInit) return;
#if OPENSSL_VERSION_NUMBER < 0x10100000L
  CRYPTO_set_locking_callback(nullptr);
  for (int i = 0; i < CRYPTO_num_locks(); ++i) pthread_mutex_destroy(&lockarray[i]);
  CRYPTO_free(lockarray);
#endif
  lockarray = nullptr;
  bCryptoLocksInit = false;
}

void Crypto_Lock::lock_callback(int mode, int type, const char* /*file*/, int /*line*/) {
  if (lockarray == nullptr) return;
  if (mode & 1) {
    pthread_mutex_lock(&lockarray[type]);
  } else if (mode & 2) {
    pthread_mutex_unlock(&lockarray[type]);
  }
}

unsigned long Crypto_Lock::thread_id() { return static_cast<unsigned long>(pthread_self()); }

Crypto_Lock HttpClient::crypto_locker;

// ---------------------------------------------------------------------------------------------
// Easy handles kept between requests. Each keeps the connections it opened, so the next request to
// the same host goes over one of them instead of a new TCP (and TLS) handshake. A handle serves one
// client at a time; the pool may hand it to another thread afterwards, never to two at once. The
// handles are reset on their way back (no options, headers or callback data of the last request
// stay; the cookie engine is never switched on). Constant-initialised and never destroyed, so
// clients on any thread may come and go until the process ends.

namespace {

class HandlePool {
 public:
  // An idle handle (most recently used first: its connection is the likeliest to be alive), or a
  // new one; null when libcurl cannot make one.
  CURL* Take() {
    std::call_once(onceFork, [] {
      pthread_atfork(&HandlePool::LockForFork, &HandlePool::UnlockAfterFork,
                     &HandlePool::ForgetInChild);
    });
    {
      PthreadLock lock(&mutex);
      if (iIdle > 0) return apIdle[--iIdle];
    }
    return curl_easy_init();
  }
  // Keeps the handle for the next request, or closes it when enough are kept.
  void Give(CURL* pCurl) {
    if (pCurl == nullptr) return;
    curl_easy_reset(pCurl);
    {
      PthreadLock lock(&mutex);
      if (iIdle < kMaxIdle) {
        apIdle[iIdle++] = pCurl;
        return;
      }
    }
    curl_easy_cleanup(pCurl);
  }

 private:
  // A child of fork must not use the parent's connections: their sockets are shared with the
  // parent (or closed in the child). The child forgets them without closing anything.
  static void LockForFork();
  static void UnlockAfterFork();
  static void ForgetInChild();

  static constexpr int kMaxIdle = 16;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  CURL* apIdle[kMaxIdle] = {};
  int iIdle = 0;
  std::once_flag onceFork;
};

HandlePool g_handlePool;

void HandlePool::LockForFork() { pthread_mutex_lock(&g_handlePool.mutex); }
void HandlePool::UnlockAfterFork() { pthread_mutex_unlock(&g_handlePool.mutex); }
void HandlePool::ForgetInChild() {
  g_handlePool.iIdle = 0;
  pthread_mutex_unlock(&g_handlePool.mutex);
}

}  // namespace

void HttpClient::CurlRelease::operator()(CURL* p) const { g_handlePool.Give(p); }

// ---------------------------------------------------------------------------------------------

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  size_t iLen = a.size() < b.size() ? a.size() : b.size();
  int iCmp = strncasecmp(a.data(), b.data(), iLen);
  if (iCmp != 0) return iCmp < 0;
  return a.size() < b.size();
}

HttpClient::HttpClient(std::string str_uri)
    : upCurl(g_handlePool.Take()), str_url(std::move(str_uri)) {
  if (!upCurl) THROW("curl_easy_init failed.");
  curl_easy_setopt(upCurl.get(), CURLOPT_WRITEFUNCTION, WritetoString);
  curl_easy_setopt(upCurl.get(), CURLOPT_HEADERFUNCTION, HeaderCallBack);
  curl_easy_setopt(upCurl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(upCurl.get(), CURLOPT_URL, str_url.c_str());
  std::string str_ca_file = Google_Api().str_ca_file;
  if (!str_ca_file.empty()) curl_easy_setopt(upCurl.get(), CURLOPT_CAINFO, str_ca_file.c_str());
  Bind();
}

HttpClient::~HttpClient() {
  // Back to the pool while the error buffer and header list it points to still exist.
  upCurl.reset();
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : resHeaders(std::move(other.resHeaders)),
      reqHeaders(std::move(other.reqHeaders)),
      upCurl(std::move(other.upCurl)),
      upHeaderList(std::move(other.upHeaderList)),
      str_reponse(std::move(other.str_reponse)),
      bWriteToString(other.bWriteToString),
      iResponseLimit(other.iResponseLimit),
      bResponseTooLarge(other.bResponseTooLarge),
      iHttpCode(other.iHttpCode),
      str_url(std::move(other.str_url)),
      szErrorBuf(other.szErrorBuf),
      pUploadMedia(other.pUploadMedia),
      i64UploadStart(other.i64UploadStart),
      i64UploadLeng(other.i64UploadLeng) {
  Bind();
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    resHeaders = std::move(other.resHeaders);
    reqHeaders = std::move(other.reqHeaders);
    upCurl = std::move(other.upCurl);
    upHeaderList = std::move(other.upHeaderList);
    str_reponse = std::move(other.str_reponse);
    bWriteToString = other.bWriteToString;
    iResponseLimit = other.iResponseLimit;
    bResponseTooLarge = other.bResponseTooLarge;
    iHttpCode = other.iHttpCode;
    str_url = std::move(other.str_url);
    szErrorBuf = other.szErrorBuf;
    pUploadMedia = other.pUploadMedia;
    i64UploadStart = other.i64UploadStart;
    i64UploadLeng = other.i64UploadLeng;
    Bind();
  }
  return *this;
}

void HttpClient::Bind() {
  if (!upCurl) return;
  if (bWriteToString) curl_easy_setopt(upCurl.get(), CURLOPT_WRITEDATA, this);
  if (pUploadMedia != nullptr) curl_easy_setopt(upCurl.get(), CURLOPT_SEEKDATA, this);
  curl_easy_setopt(upCurl.get(), CURLOPT_HEADERDATA, this);
  curl_easy_setopt(upCurl.get(), CURLOPT_ERRORBUFFER, szErrorBuf.data());
}

void HttpClient::AddHeader(std::string str_key, std::string str_value) {
  reqHeaders[str_key] = std::move(str_value);
}

void HttpClient::SetHttpMethod(std::string str_method) {
  curl_easy_setopt(upCurl.get(), CURLOPT_CUSTOMREQUEST, str_method.c_str());
}

void HttpClient::SetPostData(std::string& str_data) {
  // The size first, so that COPYPOSTFIELDS copies the whole text rather than up to a NUL byte.
  curl_easy_setopt(upCurl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(str_data.size()));
  curl_easy_setopt(upCurl.get(), CURLOPT_COPYPOSTFIELDS, str_data.c_str());
}

void HttpClient::SetTimeOut(long iTimeOut) {
  curl_easy_setopt(upCurl.get(), CURLOPT_TIMEOUT, iTimeOut);
}

void HttpClient::SetConnectTimeOut(long iTimeOut) {
  curl_easy_setopt(upCurl.get(), CURLOPT_CONNECTTIMEOUT, iTimeOut);
}

void HttpClient::SetUpload(File_Media& fmFile) {
  curl_easy_setopt(upCurl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(upCurl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fmFile.Get_Leng()));
  curl_easy_setopt(upCurl.get(), CURLOPT_READDATA, &fmFile);
  curl_easy_setopt(upCurl.get(), CURLOPT_READFUNCTION, File_Media::Upload_Callback);
  // A kept connection that the server closed while it was idle is noticed only once the body is
  // on its way; libcurl then sends the request again on a new one, from the body's start.
  i64UploadStart = fmFile.Get_Pos();
  i64UploadLeng = fmFile.Get_Leng();
  curl_easy_setopt(upCurl.get(), CURLOPT_SEEKDATA, this);
  curl_easy_setopt(upCurl.get(), CURLOPT_SEEKFUNCTION, RewindUpload);
  pUploadMedia = &fmFile;
}

int HttpClient::RewindUpload(void* pClient, curl_off_t iOffset, int iOrigin) {
  HttpClient* pThis = static_cast<HttpClient*>(pClient);
  if (pThis == nullptr || pThis->pUploadMedia == nullptr || iOffset != 0 || iOrigin != SEEK_SET) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  try {
    File_Media& fmFile = *pThis->pUploadMedia;
    if (fmFile.Get_Pos() != pThis->i64UploadStart) return CURL_SEEKFUNC_CANTSEEK;
    fmFile.Reset_Pos();
    fmFile.Set_Leng(pThis->i64UploadLeng);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

void HttpClient::SetMediaDownload(File_Media& fmFile) {
  bWriteToString = false;
  curl_easy_setopt(upCurl.get(), CURLOPT_WRITEDATA, &fmFile);
  curl_easy_setopt(upCurl.get(), CURLOPT_WRITEFUNCTION, File_Media::Download_Callback);
  curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_TIME, g_iLowSpeedWindow.load());
  curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
}

void HttpClient::SetLowSpeedAbort() {
  curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_TIME, g_iLowSpeedWindow.load());
  curl_easy_setopt(upCurl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
}

void HttpClient::SetLowSpeedWindow(long iSeconds) { g_iLowSpeedWindow = iSeconds; }
long HttpClient::GetLowSpeedWindow() { return g_iLowSpeedWindow.load(); }

void HttpClient::Perform() {
  // libcurl asks for "100 Continue" before every PUT body, a round trip per request; as it does
  // for a POST, a body below 1 MiB goes at once unless the caller asked to wait.
  bool bNoExpect = pUploadMedia != nullptr && i64UploadLeng >= 0 &&
                   i64UploadLeng < kExpectThreshold && reqHeaders.count("Expect") == 0;
  if (!reqHeaders.empty() || bNoExpect) {
    upHeaderList.reset();
    curl_slist* pList = nullptr;
    auto fnAppend = [&](const std::string& str_line) {
      curl_slist* pNext = curl_slist_append(pList, str_line.c_str());
      if (pNext == nullptr) {
        curl_slist_free_all(pList);
        THROW("curl_slist_append failed.");
      }
      pList = pNext;
    };
    for (const auto& header : reqHeaders) fnAppend(header.first + ": " + header.second);
    if (bNoExpect) fnAppend("Expect:");  // an empty value removes libcurl's own header
    upHeaderList.reset(pList);
    curl_easy_setopt(upCurl.get(), CURLOPT_HTTPHEADER, upHeaderList.get());
  }

  szErrorBuf.fill('\0');
  bResponseTooLarge = false;
  CURLcode eCode = curl_easy_perform(upCurl.get());
  if (bResponseTooLarge) {
    // What came so far is no answer; its memory goes at once.
    std::string().swap(str_reponse);
    LOG("Response body of %s exceeds %zu bytes\n", str_url.c_str(), iResponseLimit);
    THROW("Response body exceeds " << iResponseLimit << " bytes.");
  }
  if (eCode != CURLE_OK) {
    if (szErrorBuf[0] != '\0') LOG("%s\n", szErrorBuf.data());
    LOG("%s\n", curl_easy_strerror(eCode));
    THROW(curl_easy_strerror(eCode));
  }
  long lCode = 0;
  eCode = curl_easy_getinfo(upCurl.get(), CURLINFO_RESPONSE_CODE, &lCode);
  if (eCode != CURLE_OK) THROW(curl_easy_strerror(eCode));
  iHttpCode = static_cast<int>(lCode);
}

std::string HttpClient::GetResponseHeader(const std::string& str_name) const {
  auto it = resHeaders.find(str_name);
  return it == resHeaders.end() ? std::string() : it->second;
}

std::string HttpClient::Encode(std::string str_in) {
  std::unique_ptr<CURL, CurlRelease> upTemp(g_handlePool.Take());
  if (!upTemp) THROW("curl_easy_init failed.");
  if (str_in.size() > static_cast<size_t>(INT32_MAX)) THROW("Encode: text too long.");
  char* pszOut = curl_easy_escape(upTemp.get(), str_in.data(), static_cast<int>(str_in.size()));
  if (pszOut == nullptr) THROW("curl_easy_escape failed.");
  std::string str_out(pszOut);
  curl_free(pszOut);
  return str_out;
}

size_t HttpClient::WritetoString(char* pszBuf, size_t size, size_t nmemb, void* pClient) {
  HttpClient* pThis = static_cast<HttpClient*>(pClient);
  size_t iLen = size * nmemb;
  if (iLen > pThis->iResponseLimit - std::min(pThis->iResponseLimit, pThis->str_reponse.size())) {
    pThis->bResponseTooLarge = true;
    return 0;
  }
  try {
    pThis->str_reponse.append(pszBuf, iLen);
  } catch (...) {
    return 0;  // out of memory: a short count makes libcurl abort the transfer
  }
  return nmemb;
}

size_t HttpClient::HeaderCallBack(char* pszBuf, size_t size, size_t nmemb, void* pStr) {
  size_t iLen = size * nmemb;
  if (iLen <= 1) return nmemb;
  try {
    std::string str_line(pszBuf, iLen);
    size_t iEnd = str_line.find("\r\n");
    if (iEnd != std::string::npos) str_line.resize(iEnd);
    size_t iColon = str_line.find(':');
    if (iColon == std::string::npos) return nmemb;
    size_t iValue = str_line.find_first_not_of(' ', iColon + 1);
    std::string str_value = iValue == std::string::npos ? std::string() : str_line.substr(iValue);
    static_cast<HttpClient*>(pStr)->resHeaders[str_line.substr(0, iColon)] = str_value;
  } catch (...) {
    return 0;
  }
  return nmemb;
}

// ---------------------------------------------------------------------------------------------

std::string Get_MD5_Hex(const std::string& str_in) {
  unsigned char szDigest[EVP_MAX_MD_SIZE];
  unsigned int iLen = 0;
  if (EVP_Digest(str_in.data(), str_in.size(), szDigest, &iLen, EVP_md5(), nullptr) != 1) {
    THROW("MD5 digest failed.");
  }
  return Hex_Text(szDigest, iLen);
}

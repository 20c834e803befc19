// Plain libcurl requests for the benchmarks: the yardstick the system's own transfers are held
// against. Header-only; bench/*.h are not programs.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct PlainRequest {
  std::string strMethod;
  std::string strUrl;
  std::string strBody;
  std::vector<std::string> headers;
};

inline size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }
inline size_t KeepBody(char* p, size_t size, size_t nmemb, void* pUser) {
  static_cast<std::string*>(pUser)->append(p, size * nmemb);
  return size * nmemb;
}
inline size_t KeepHeader(char* p, size_t size, size_t nmemb, void* pUser) {
  static_cast<std::string*>(pUser)->append(p, size * nmemb);
  return size * nmemb;
}

struct CurlDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

inline void CommonOptions(CURL* pCurl) {
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
  curl_easy_setopt(pCurl, CURLOPT_NOPROXY, "*");
}

inline SlistPtr MakeHeaders(const std::vector<std::string>& headers) {
  curl_slist* pList = nullptr;
  for (const std::string& h : headers) pList = curl_slist_append(pList, h.c_str());
  return SlistPtr(pList);
}

// One request on a handle that keeps its connection for the next one. Returns the HTTP status,
// or 0 on a transport failure; the body and the header block go where asked.
inline long Perform(CURL* pCurl, const PlainRequest& req, std::string* pBody = nullptr,
                    std::string* pHeaders = nullptr) {
  curl_easy_reset(pCurl);
  CommonOptions(pCurl);
  curl_easy_setopt(pCurl, CURLOPT_URL, req.strUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, req.strMethod.c_str());
  if (!req.strBody.empty() || req.strMethod == "POST" || req.strMethod == "PUT") {
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.strBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, req.strBody.data());
  }
  SlistPtr upHeaders = MakeHeaders(req.headers);
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upHeaders.get());
  if (pBody) {
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pBody);
  } else {
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, DiscardBody);
  }
  if (pHeaders) {
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, KeepHeader);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, pHeaders);
  }
  long iStatus = 0;
  if (curl_easy_perform(pCurl) != CURLE_OK ||
      curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &iStatus) != CURLE_OK) {
    return 0;
  }
  return iStatus;
}

// The value of a header in a header block ("" when absent); names compared without case.
inline std::string HeaderValue(const std::string& str_block, const std::string& str_name) {
  std::string str_value;
  size_t i = 0;
  while (i < str_block.size()) {
    size_t e = str_block.find("\r\n", i);
    if (e == std::string::npos) e = str_block.size();
    std::string str_line = str_block.substr(i, e - i);
    size_t c = str_line.find(':');
    if (c == str_name.size() && strncasecmp(str_line.c_str(), str_name.c_str(), c) == 0) {
      size_t v = str_line.find_first_not_of(' ', c + 1);
      str_value = v == std::string::npos ? "" : str_line.substr(v);
    }
    i = e + 2;
  }
  return str_value;
}

// Runs fnOne(handle, i) for every i below n over iConnections threads, each with one handle that
// it reuses (so each thread keeps one keep-alive connection). Returns the seconds taken; iOk
// counts the calls that returned true.
inline double RunParallel(size_t n, int iConnections, const std::function<bool(CURL*, size_t)>& fnOne,
                          int& iOk) {
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  auto tStart = std::chrono::steady_clock::now();
  std::vector<std::thread> vThreads;
  for (int t = 0; t < iConnections; ++t) {
    vThreads.emplace_back([&] {
      CurlPtr upCurl(curl_easy_init());
      if (!upCurl) return;
      for (size_t i = next++; i < n; i = next++) {
        if (fnOne(upCurl.get(), i)) ++ok;
      }
    });
  }
  for (std::thread& th : vThreads) th.join();
  iOk = ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

// Sends every request over iConnections keep-alive connections; returns the seconds taken. iOk
// counts the answers of status 2xx.
inline double SendParallel(const std::vector<PlainRequest>& vRequests, int iConnections, int& iOk) {
  return RunParallel(
      vRequests.size(), iConnections,
      [&](CURL* pCurl, size_t i) { return Perform(pCurl, vRequests[i]) / 100 == 2; }, iOk);
}

// The multipart upload request of a small file named str_name into the folder.
inline PlainRequest MultipartUpload(const std::string& str_upload_url, const std::string& str_token,
                                    const std::string& str_name, const std::string& str_parent,
                                    const std::string& str_content) {
  PlainRequest req;
  req.strMethod = "POST";
  req.strUrl = str_upload_url + "?uploadType=multipart";
  req.strBody = "--bench_boundary\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                "{\"name\":\"" + str_name + "\",\"parents\":[\"" + str_parent + "\"]}\r\n"
                "--bench_boundary\r\nContent-Type: application/octet-stream\r\n\r\n" +
                str_content + "\r\n--bench_boundary--\r\n";
  req.headers = {"Authorization: Bearer " + str_token,
                 "Content-Type: multipart/related; boundary=bench_boundary"};
  return req;
}

}  // namespace bench

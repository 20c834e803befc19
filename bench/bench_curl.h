// Plain libcurl requests for the benchmarks: the yardstick the system's own transfers are held
// against. Header-only; bench/*.h are not programs.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

// Sends every request over iConnections connections at once (one thread and one reused handle
// each); returns the seconds taken. iOk counts the answers of status 2xx.
inline double SendParallel(const std::vector<PlainRequest>& vRequests, int iConnections, int& iOk) {
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  auto tStart = std::chrono::steady_clock::now();
  std::vector<std::thread> vThreads;
  for (int t = 0; t < iConnections; ++t) {
    vThreads.emplace_back([&] {
      CurlPtr upCurl(curl_easy_init());
      if (!upCurl) return;
      for (size_t i = next++; i < vRequests.size(); i = next++) {
        const PlainRequest& req = vRequests[i];
        CURL* pCurl = upCurl.get();
        curl_easy_reset(pCurl);
        CommonOptions(pCurl);
        curl_easy_setopt(pCurl, CURLOPT_URL, req.strUrl.c_str());
        curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, req.strMethod.c_str());
        if (!req.strBody.empty()) {
          curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.strBody.size()));
          curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, req.strBody.data());
        }
        SlistPtr upHeaders = MakeHeaders(req.headers);
        curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, upHeaders.get());
        curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, DiscardBody);
        long iStatus = 0;
        if (curl_easy_perform(pCurl) == CURLE_OK &&
            curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &iStatus) == CURLE_OK &&
            iStatus / 100 == 2) {
          ++ok;
        }
      }
    });
  }
  for (std::thread& th : vThreads) th.join();
  iOk = ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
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

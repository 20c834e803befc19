#include "error_manager.h"

#include <algorithm>
#include <utility>

#include "tools/log.h"

namespace {

// An item is skipped and reported from its third failure on.
constexpr int kFailingCount = 2;
// The list answered to the web page stays small.
constexpr int kMaxListed = 100;

}  // namespace

Error::Error() : tTime(time(nullptr)) {}

Error::Error(std::string type, std::string id, std::string info, std::string msg, int64_t size)
    : str_type(std::move(type)),
      str_id(std::move(id)),
      str_info(std::move(info)),
      str_errormsg(std::move(msg)),
      iSize(size),
      tTime(time(nullptr)) {}

Json Error::toJson() const {
  Json json;
  json.AddObject("type", Json(str_type))
      .AddObject("id", Json(str_id))
      .AddObject("info", Json(str_info))
      .AddObject("msg", Json(str_errormsg))
      .AddObject("size", Json(static_cast<int64_t>(iSize)));
  return json;
}

void ErrorManager::Add(std::string type, std::string id, std::string info, std::string msg,
                       int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Error error(std::move(type), id, info, std::move(msg), size);
  LOG("AddError ID %s\n", id.c_str());
  LOG("AddError Info %s\n", info.c_str());
  mapIdError[info] = std::move(error);
  int iCount = ++mapIdCount[info];
  time_t tWake = Now() + RetryPause(iCount);
  mapRestUntil[info] = tWake;
  // The pass that tries the item again is due at its wake even when a change forgets the record
  // meanwhile: what the failure held back still has to be done.
  if (iCount <= kFailingCount) msWakes.insert(tWake);
}

void ErrorManager::Report(std::string type, std::string id, std::string info, std::string msg) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto itError = mapIdError.find(info);
  int& iCount = mapIdCount[info];
  bool bSame = itError != mapIdError.end() && iCount > kFailingCount &&
               itError->second.str_type == type && itError->second.str_id == id &&
               itError->second.str_errormsg == msg;
  if (bSame) return;
  LOG("AddError ID %s\n", id.c_str());
  LOG("AddError Info %s\n", info.c_str());
  mapIdError[info] = Error(std::move(type), std::move(id), info, std::move(msg), 0);
  iCount = std::max(iCount, kFailingCount + 1);
  mapRestUntil.erase(info);
}

int ErrorManager::RetryPause(int iCount) { return iCount <= 1 ? 3 : 10; }

time_t ErrorManager::Now() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return fnClock ? fnClock() : time(nullptr);
}

void ErrorManager::SetClock(std::function<time_t()> fnNow) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  fnClock = std::move(fnNow);
}

bool ErrorManager::IsResting(std::string info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapIdCount.find(info);
  if (it == mapIdCount.end() || it->second > kFailingCount) return false;
  auto itRest = mapRestUntil.find(info);
  return itRest != mapRestUntil.end() && Now() < itRest->second;
}

bool ErrorManager::AnyResting() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return !msWakes.empty() && *msWakes.rbegin() > Now();
}

bool ErrorManager::RetryDue(time_t tSince) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Wakes before tSince were served by the pass begun then.
  msWakes.erase(msWakes.begin(), msWakes.upper_bound(tSince));
  return !msWakes.empty() && *msWakes.begin() <= Now();
}

bool ErrorManager::Check(std::string info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapIdCount.find(info);
  return it != mapIdCount.end() && it->second > kFailingCount;
}

bool ErrorManager::HasError() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (const auto& entry : mapIdCount) {
    if (entry.second > kFailingCount) return true;
  }
  return false;
}

Json ErrorManager::GetJsonList() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Json jsonList(Json::Type_Array);
  int iListed = 0;
  for (const auto& entry : mapIdError) {
    if (iListed >= kMaxListed) break;
    auto itCount = mapIdCount.find(entry.first);
    if (itCount == mapIdCount.end() || itCount->second <= kFailingCount) continue;
    jsonList.ArrayAdd(entry.second.toJson());
    ++iListed;
  }
  return jsonList;
}

void ErrorManager::ForgetCount(const std::string& str_info) {
  auto it = mapIdCount.find(str_info);
  if (it == mapIdCount.end()) return;
  // The passes skipped what the failing record named (its counterpart too), and no event will
  // come for that: a full pass after this one looks at it again.
  if (it->second > kFailingCount) msWakes.insert(Now() + 1);
  mapIdCount.erase(it);
}

void ErrorManager::ResetID(std::string str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (auto it = mapIdError.begin(); it != mapIdError.end();) {
    if (it->second.str_id == str_id) {
      ForgetCount(it->first);
      mapRestUntil.erase(it->first);
      it = mapIdError.erase(it);
      LOG("ResetError ID %s\n", str_id.c_str());
    } else {
      ++it;
    }
  }
}

void ErrorManager::ResetInfo(std::string str_info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapIdError.find(str_info);
  if (it == mapIdError.end()) return;
  LOG("ResetError INFO %s\n", str_info.c_str());
  ForgetCount(str_info);
  mapRestUntil.erase(str_info);
  mapIdError.erase(it);
}

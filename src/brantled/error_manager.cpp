/*
 * Decides whether an item that failed is left to rest, tried again or skipped. The state is keyed
 * by the item's info text: a failure count, the time it rests until, the current wait pause and
 * the error record. Add and AddWaiting fill these and queue a wake time; IsResting and Check then
 * answer for one item, and RetryDue tells whether a new pass is due. The Reset methods clear an
 * item's state but leave queued wakes in place. One recursive mutex guards it all, so methods may
 * call one another while holding it.
 */
#include "error_manager.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "tools/log.h"

namespace {

// An item is skipped and reported from its third failure on.
constexpr int kFailingCount = 2;
// The list answered to the web page stays small.
constexpr int kMaxListed = 100;

}  // namespace

// The maps' operator[] needs a default constructor before a record is assigned into the new slot.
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
  if (bWaiting) json.AddObject("waiting", Json(true));
  return json;
}

// Example: a first failure at second 100 rests the item until 103, a second at 103 until 113. A
// third makes the count 3, so Check turns true and no wake is queued.
void ErrorManager::Add(std::string type, std::string id, std::string info, std::string msg,
                       int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Error error(std::move(type), id, info, std::move(msg), size);
  LOG("AddError ID %s\n", id.c_str());
  LOG("AddError Info %s\n", info.c_str());
  mapIdError[info] = std::move(error);
  // An ordinary failure ends a series of waits; the next wait starts again at iWaitFirst.
  mapWaitPause.erase(info);
  int iCount = ++mapIdCount[info];
  time_t tWake = Now() + RetryPause(iCount);
  mapRestUntil[info] = tWake;
  // The pass that tries the item again is due at its wake even when a change forgets the record
  // meanwhile: what the failure held back still has to be done.
  if (iCount <= kFailingCount) msWakes.insert(tWake);
}

// Makes the item failing at once, without the two retries that Add allows.
void ErrorManager::Report(std::string type, std::string id, std::string info, std::string msg) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto itError = mapIdError.find(info);
  int& iCount = mapIdCount[info];
  // A repeat of the same report changes and logs nothing. A count above the threshold is required,
  // so the early return never leaves behind a zero count that the line above created.
  bool bSame = itError != mapIdError.end() && iCount > kFailingCount &&
               itError->second.str_type == type && itError->second.str_id == id &&
               itError->second.str_errormsg == msg;
  if (bSame) return;
  LOG("AddError ID %s\n", id.c_str());
  LOG("AddError Info %s\n", info.c_str());
  mapIdError[info] = Error(std::move(type), std::move(id), info, std::move(msg), 0);
  // A count of 0 to 2 becomes 3; a higher one is kept.
  iCount = std::max(iCount, kFailingCount + 1);
  mapRestUntil.erase(info);
  mapWaitPause.erase(info);
}

void ErrorManager::AddWaiting(std::string type, std::string id, std::string info, std::string msg,
                              int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  LOG("AddError ID %s\n", id.c_str());
  LOG("AddError Info %s\n", info.c_str());
  Error error(std::move(type), std::move(id), info, std::move(msg), size);
  error.bWaiting = true;
  mapIdError[info] = std::move(error);
  // A wait is not counted as a failure, and earlier failures are forgotten, so waiting alone never
  // makes Check true.
  mapIdCount.erase(info);
  auto itPause = mapWaitPause.find(info);
  // The pause doubles up to the limit: with iWaitFirst 10 and iWaitLast 35 it runs 10, 20, 35, 35.
  int64_t iPause = itPause == mapWaitPause.end() ? iWaitFirst
                                                 : std::min(itPause->second * 2, iWaitLast);
  mapWaitPause[info] = iPause;
  time_t tWake = Now() + static_cast<time_t>(iPause);
  mapRestUntil[info] = tWake;
  msWaitWakes.insert(tWake);
}

ErrorManager::Cause ErrorManager::CauseOf(const std::exception& e) {
  const auto* pSystem = dynamic_cast<const std::system_error*>(&e);
  // Only these two categories carry errno values; the same number in another category means
  // something else.
  if (pSystem == nullptr || (pSystem->code().category() != std::system_category() &&
                             pSystem->code().category() != std::generic_category())) {
    return Cause::Retried;
  }
  switch (pSystem->code().value()) {
    case ENOSPC:
    case EDQUOT:
      return Cause::Waiting;
    case EFBIG:
      return Cause::TooLarge;
    default:
      return Cause::Retried;
  }
}

void ErrorManager::AddFailure(std::string type, std::string id, std::string info,
                              const std::exception& e, int64_t size) {
  switch (CauseOf(e)) {
    case Cause::Waiting:
      AddWaiting(std::move(type), std::move(id), std::move(info), e.what(), size);
      return;
    case Cause::TooLarge: {
      // Every try would fetch the whole file again to fail at the same byte.
      std::lock_guard<std::recursive_mutex> lock(mutex);
      // Report consumes info, so the key is copied first. The lock spans both steps because Report
      // stores size 0, which no other thread should see, and the record must still exist when its
      // size is set.
      std::string str_key = info;
      Report(std::move(type), std::move(id), std::move(info),
             std::string("The file is too large for the file system of the sync folder. (") +
                 e.what() + ")");
      mapIdError[str_key].iSize = size;
      return;
    }
    case Cause::Retried:
      break;
  }
  Add(std::move(type), std::move(id), std::move(info), e.what(), size);
}

int ErrorManager::RetryPause(int iCount) { return iCount <= 1 ? 3 : 10; }

// The clock function runs with the mutex held. An empty one falls back to the system time.
time_t ErrorManager::Now() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return fnClock ? fnClock() : time(nullptr);
}

void ErrorManager::SetClock(std::function<time_t()> fnNow) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  fnClock = std::move(fnNow);
}

// Stays true after the pause has run out, until a failure, a report or a reset ends the wait.
bool ErrorManager::IsWaiting(std::string info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return mapWaitPause.count(info) != 0;
}

// Out-of-range values are raised: (0, -5) gives 1 and 1, so a doubled pause never sticks at zero.
void ErrorManager::SetWaitPauses(int64_t iFirst, int64_t iLast) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  iWaitFirst = std::max<int64_t>(iFirst, 1);
  iWaitLast = std::max(iLast, iWaitFirst);
}

bool ErrorManager::IsResting(std::string info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapIdCount.find(info);
  // A failing item is skipped through Check, so its leftover rest time no longer matters.
  if (it != mapIdCount.end() && it->second > kFailingCount) return false;
  auto itRest = mapRestUntil.find(info);
  return itRest != mapRestUntil.end() && Now() < itRest->second;
}

// Looks at the latest queued retry only. Waits do not count, and a wake whose item was reset still
// does.
bool ErrorManager::AnyResting() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return !msWakes.empty() && *msWakes.rbegin() > Now();
}

// Discards wakes up to and including tSince, then looks for one that has come. With wakes 103 and
// 113, tSince 103 and the time 110, the first is dropped and the second is still ahead: false.
bool ErrorManager::RetryDue(time_t tSince) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Wakes before tSince were served by the pass begun then.
  msWakes.erase(msWakes.begin(), msWakes.upper_bound(tSince));
  msWaitWakes.erase(msWaitWakes.begin(), msWaitWakes.upper_bound(tSince));
  time_t tNow = Now();
  return (!msWakes.empty() && *msWakes.begin() <= tNow) ||
         (!msWaitWakes.empty() && *msWaitWakes.begin() <= tNow);
}

bool ErrorManager::Check(std::string info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapIdCount.find(info);
  return it != mapIdCount.end() && it->second > kFailingCount;
}

bool ErrorManager::HasError() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!mapWaitPause.empty()) return true;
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
    // Items still within their retries are left out and do not use up the limit.
    auto itCount = mapIdCount.find(entry.first);
    bool bFailing = itCount != mapIdCount.end() && itCount->second > kFailingCount;
    if (!bFailing && !entry.second.bWaiting) continue;
    jsonList.ArrayAdd(entry.second.toJson());
    ++iListed;
  }
  return jsonList;
}

// The caller holds the mutex. The wake is set one second ahead because RetryDue drops wakes equal
// to tSince: a pass begun at 200 would discard 200 but keeps 201.
void ErrorManager::ForgetCount(const std::string& str_info) {
  // The wake of a wait stays: what it held back still has to be done.
  mapWaitPause.erase(str_info);
  auto it = mapIdCount.find(str_info);
  if (it == mapIdCount.end()) return;
  // The passes skipped what the failing record named (its counterpart too), and no event will
  // come for that: a full pass after this one looks at it again.
  if (it->second > kFailingCount) msWakes.insert(Now() + 1);
  mapIdCount.erase(it);
}

// Records are keyed by info, so all are searched, and several may share one id.
void ErrorManager::ResetID(std::string str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (auto it = mapIdError.begin(); it != mapIdError.end();) {
    if (it->second.str_id == str_id) {
      // The key belongs to the record, so the other maps are cleared before it is erased.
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

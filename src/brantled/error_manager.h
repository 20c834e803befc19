// Failure records of the sync daemon: the last failure and the failure count of every item,
// keyed by the item's text (its local path). The sync module adds failures from its task-failure
// callback and its immediate steps, the indexers and successful steps forget them, the passes skip
// items that failed more than twice, and the status server lists them. In memory only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "json_object.h"

// One recorded failure. Plain copyable value.
class Error {
 public:
  // Empty texts, size 0, stamped now.
  Error();
  // Copies the texts and the size, stamped now (whole seconds).
  Error(std::string type, std::string id, std::string info, std::string msg, int64_t size);

  // {"type", "id", "info", "msg", "size"} in this order; "size" is a 64-bit JSON integer.
  Json toJson() const;

  std::string str_type;      // kind of the failed work, a Task::TypeName word such as "Upload"
  std::string str_id;        // the item's id on its side (local path or Drive id); may be empty
  std::string str_info;      // the item's text: the key it is filed under
  std::string str_errormsg;  // the failure's message
  int64_t iSize = 0;         // the item's size in bytes; 0 where unknown
  time_t tTime = 0;          // when the record was made; not reported
};

// The failure records of one sync module. Every operation takes the manager's recursive mutex for
// its whole run, so any thread may call any operation; callers that hold the database lock or
// the task pool's locks take them before this one. Nothing is called out of the manager while the
// mutex is held, apart from logging.
class ErrorManager {
 public:
  ErrorManager() = default;
  ErrorManager(const ErrorManager&) = delete;
  ErrorManager& operator=(const ErrorManager&) = delete;

  // Records one failure of item `info`: logs "AddError ID %s\n" and "AddError Info %s\n",
  // replaces its last record and raises its count by one.
  void Add(std::string type, std::string id, std::string info, std::string msg, int64_t size);
  // Records item `info` as failing at once (listed, counted by HasError, skipped by the passes):
  // for a state that trying again soon would not change, such as an item that cannot be read.
  // No retry pause is set. Logs "AddError ..." only when the record is new or its message changed.
  void Report(std::string type, std::string id, std::string info, std::string msg);
  // True when item `info` has failed more than twice.
  bool Check(std::string info);
  // True when any item has failed more than twice.
  bool HasError();
  // JSON array of the records of the items that failed more than twice, in ascending byte order of
  // their keys, at most the first 100.
  Json GetJsonList();
  // Forgets every item recorded with id str_id, logging "ResetError ID %s\n" once per item.
  void ResetID(std::string str_id);
  // Forgets item str_info, logging "ResetError INFO %s\n"; an unrecorded item logs nothing.
  // Forgetting a failing item (here or by ResetID) makes a pass due a second later (RetryDue):
  // the passes skipped it and its counterpart, and no event may come for them.
  void ResetInfo(std::string str_info);

  // A failed item is not tried again at once: the passes that follow a failure come within
  // moments, and three failures of one burst would mark an item failing for a cause that had no
  // time to pass. The pause after the first failure, and after the second, in seconds.
  static int RetryPause(int iCount);
  // True while item `info` has failed once or twice and the pause since its last failure runs.
  bool IsResting(std::string info);
  // True while the pause after some failure of an item that may still be tried (failed once or
  // twice) runs, whether or not the item's record was forgotten meanwhile.
  bool AnyResting();
  // True when such a pause ended after tSince and by now: a pass begun at tSince has not tried
  // the item again. Pauses that ended by tSince are forgotten.
  bool RetryDue(time_t tSince);
  // Whole seconds of the pauses' clock.
  time_t Now();
  // The pauses' clock; null: time(2). Tests set their own.
  void SetClock(std::function<time_t()> fnNow);

 private:
  // Drops the item's count; a failing one makes a pass due. The caller holds mutex.
  void ForgetCount(const std::string& str_info);

  // Both maps hold the same keys; a recorded item's count is at least 1.
  std::map<std::string, Error> mapIdError;
  std::map<std::string, int> mapIdCount;
  // When each recorded item's pause ends.
  std::map<std::string, time_t> mapRestUntil;
  // When the pauses of failures that may still be tried end, until a pass has followed them.
  std::multiset<time_t> msWakes;
  std::function<time_t()> fnClock;
  std::recursive_mutex mutex;
};

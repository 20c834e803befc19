// Failure records of the sync daemon: the last failure and the failure count of every item,
// keyed by the item's text (its local path). The sync module adds failures from its task-failure
// callback and its immediate steps, the indexers and successful steps forget them, the passes skip
// items that failed more than twice and rest those that wait for room, and the status server lists
// them. In memory only.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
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

  // {"type", "id", "info", "msg", "size"} in this order; "size" is a 64-bit JSON integer. A record
  // that waits for room (ErrorManager::AddWaiting) adds "waiting": true.
  Json toJson() const;

  std::string str_type;      // kind of the failed work, a Task::TypeName word such as "Upload"
  std::string str_id;        // the item's id on its side (local path or Drive id); may be empty
  std::string str_info;      // the item's text: the key it is filed under
  std::string str_errormsg;  // the failure's message
  int64_t iSize = 0;         // the item's size in bytes; 0 where unknown
  time_t tTime = 0;          // when the record was made; not reported
  bool bWaiting = false;     // waits for room: tried again after a pause, never failing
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
  // Records a failure that waits for room (no space left on the NAS, EDQUOT, the Drive's storage
  // quota used up): trying again changes nothing until room is made, and nothing may tell of that.
  // The item is listed at once ("waiting": true; HasError counts it) but never failing, and its
  // failure count is dropped: it rests for a pause (the first wait pause after its first such
  // failure, doubled after every one that follows, up to the last) and is tried again after each
  // (RetryDue), for as long as the cause lasts. Logs "AddError ..." as Add does.
  void AddWaiting(std::string type, std::string id, std::string info, std::string msg,
                  int64_t size);

  // What a failure asks for, by its cause.
  enum class Cause {
    Retried,   // tried again after a short rest, failing from the third failure (Add)
    Waiting,   // no room, ENOSPC or EDQUOT: tried again while it lasts (AddWaiting)
    TooLarge,  // EFBIG, the file is too large for the NAS's file system: failing at once
  };
  // The cause of a failure: the code of a std::system_error decides; anything else is Retried.
  static Cause CauseOf(const std::exception& e);
  // Records a failure of item `info` as its cause asks: Add, AddWaiting, or for TooLarge a record
  // that fails at once (as Report, with the size) and says why. Logs as they do.
  void AddFailure(std::string type, std::string id, std::string info, const std::exception& e,
                  int64_t size);

  // True when item `info` has failed more than twice.
  bool Check(std::string info);
  // True when any item has failed more than twice, or waits for room.
  bool HasError();
  // JSON array of the records of the items that failed more than twice or wait for room, in
  // ascending byte order of their keys, at most the first 100.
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
  // True while item `info` has failed once or twice, or waits for room, and the pause since its
  // last failure runs.
  bool IsResting(std::string info);
  // True while the pause after some failure of an item that may still be tried (failed once or
  // twice) runs, whether or not the item's record was forgotten meanwhile. Waits for room do not
  // count.
  bool AnyResting();
  // True when such a pause, or the pause of an item that waits for room, ended after tSince and
  // by now: a pass begun at tSince has not tried the item again. Pauses that ended by tSince are
  // forgotten.
  bool RetryDue(time_t tSince);
  // True while item `info` is recorded as waiting for room.
  bool IsWaiting(std::string info);
  // The first and the longest pause of an item that waits for room, in seconds: 5 and 300 unless
  // set. Test layouts shorten them.
  void SetWaitPauses(int64_t iFirst, int64_t iLast);
  // Whole seconds of the pauses' clock.
  time_t Now();
  // The pauses' clock; null: time(2). Tests set their own.
  void SetClock(std::function<time_t()> fnNow);

 private:
  // Drops the item's count or wait; a failing one makes a pass due. The caller holds mutex.
  void ForgetCount(const std::string& str_info);

  // Every recorded item has a count (at least 1) or a wait pause, never both.
  std::map<std::string, Error> mapIdError;
  std::map<std::string, int> mapIdCount;
  // The last pause of each item that waits for room, in seconds.
  std::map<std::string, int64_t> mapWaitPause;
  int64_t iWaitFirst = 5;
  int64_t iWaitLast = 300;
  // When each recorded item's pause ends.
  std::map<std::string, time_t> mapRestUntil;
  // When the pauses of failures that may still be tried end, until a pass has followed them.
  std::multiset<time_t> msWakes;
  // The same for the pauses of items that wait for room. Kept apart: a long wait for room does
  // not keep the loop from being idle (AnyResting).
  std::multiset<time_t> msWaitWakes;
  std::function<time_t()> fnClock;
  std::recursive_mutex mutex;
};

// Failure records: counting, the more-than-twice threshold, the capped list, forgetting items, and
// the causes that wait for room or fail at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "error_manager.h"

using testenv::StderrCapture;

namespace {

void AddTimes(ErrorManager& manager, const std::string& str_info, int iTimes,
              const std::string& str_id = "id") {
  for (int i = 0; i < iTimes; ++i) manager.Add("Upload", str_id, str_info, "failed", 0);
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(ErrorManager, ItemFailsFromItsThirdFailure) {
  struct Case {
    int adds;
    bool failing;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adds);
    StderrCapture cap;
    ErrorManager manager;
    AddTimes(manager, "/a", c.adds);
    AddTimes(manager, "/b", 2);  // another item below the threshold never counts
    EXPECT_EQ(manager.Check("/a"), c.failing);
    EXPECT_FALSE(manager.Check("/b"));
    EXPECT_EQ(manager.HasError(), c.failing);
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), c.failing ? 1 : 0);
  }
}

TEST(ErrorManager, AddLogsAndLaterAddReplacesTheRecord) {
  ErrorManager manager;
  StderrCapture cap;
  manager.Add("Upload", "id-1", "/f", "first", 1);
  manager.Add("Upload", "id-1", "/f", "second", 2);
  manager.Add("Download", "id-2", "/f", "third", 3);
  std::string str_log = cap.Take();
  EXPECT_EQ(Count(str_log, "]->\tAddError ID id-1\n"), 2u);
  EXPECT_EQ(Count(str_log, "]->\tAddError ID id-2\n"), 1u);
  EXPECT_EQ(Count(str_log, "]->\tAddError Info /f\n"), 3u);
  Json list = manager.GetJsonList();
  ASSERT_EQ(list.GetArraySize(), 1);
  // json-c's default text escapes "/".
  EXPECT_EQ(list[0].ToJsonString(),
            "{ \"type\": \"Download\", \"id\": \"id-2\", \"info\": \"\\/f\", \"msg\": \"third\", "
            "\"size\": 3 }");
}

// A state that trying again would not change (an item that cannot be read) is reported at once,
// logged once while it stays the same, and forgotten like any record.
TEST(ErrorManager, ReportedItemFailsAtOnceUntilForgotten) {
  ErrorManager manager;
  StderrCapture cap;
  manager.Report("LocalIndex", "/l", "/l", "Permission denied");
  manager.Report("LocalIndex", "/l", "/l", "Permission denied");
  EXPECT_TRUE(manager.Check("/l"));
  EXPECT_TRUE(manager.HasError());
  EXPECT_FALSE(manager.IsResting("/l"));
  EXPECT_FALSE(manager.AnyResting());
  Json list = manager.GetJsonList();
  ASSERT_EQ(list.GetArraySize(), 1);
  EXPECT_EQ(list[0]["type"].ToString(), "LocalIndex");
  EXPECT_EQ(list[0]["info"].ToString(), "/l");
  EXPECT_EQ(list[0]["msg"].ToString(), "Permission denied");
  manager.Report("LocalIndex", "/l", "/l", "Not a directory");
  EXPECT_EQ(manager.GetJsonList()[0]["msg"].ToString(), "Not a directory");
  EXPECT_EQ(Count(cap.Take(), "]->\tAddError Info /l\n"), 2u);
  manager.ResetInfo("/l");
  EXPECT_FALSE(manager.Check("/l"));
  EXPECT_FALSE(manager.HasError());
  // An item that failed once before is failing at once when reported.
  manager.Add("Upload", "/m", "/m", "timeout", 1);
  manager.Report("LocalIndex", "/m", "/m", "Permission denied");
  EXPECT_TRUE(manager.Check("/m"));
}

TEST(ErrorManager, SizeAboveTwoToThe31StaysAnInteger) {
  const int64_t llSize = 3000000000LL;
  Error error("Upload", "id", "/big", "msg", llSize);
  Json json = error.toJson();
  EXPECT_EQ(json.Get("size").GetType(), Json::Type_Integer);
  EXPECT_EQ(json.Get("size").ToInt64(), llSize);
  EXPECT_NE(json.ToJsonString().find("\"size\": 3000000000 }"), std::string::npos);

  Error empty;
  EXPECT_EQ(empty.toJson().ToJsonString(),
            "{ \"type\": \"\", \"id\": \"\", \"info\": \"\", \"msg\": \"\", \"size\": 0 }");
  EXPECT_GT(empty.tTime, 0);
}

TEST(ErrorManager, ListHoldsTheHundredSmallestFailingKeysInByteOrder) {
  StderrCapture cap;
  ErrorManager manager;
  // Keys whose byte order differs from numeric order and from case-blind order.
  std::vector<std::string> vecKeys;
  for (int i = 0; i < 150; ++i) vecKeys.push_back((i % 2 ? "/F" : "/f") + std::to_string(i));
  std::vector<std::string> vecShuffled = vecKeys;
  std::shuffle(vecShuffled.begin(), vecShuffled.end(), std::mt19937(42));
  for (const auto& key : vecShuffled) AddTimes(manager, key, 3);
  // Items that failed twice sort first but take no place in the list.
  AddTimes(manager, "/A", 2);
  AddTimes(manager, "/0", 1);

  std::sort(vecKeys.begin(), vecKeys.end());
  Json list = manager.GetJsonList();
  ASSERT_EQ(list.GetArraySize(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i].Get("info").ToString(), vecKeys[i]) << i;
}

TEST(ErrorManager, ResetIDRemovesEveryItemWithThatId) {
  ErrorManager manager;
  {
    StderrCapture cap;
    AddTimes(manager, "/a", 3, "shared");
    AddTimes(manager, "/b", 3, "shared");
    AddTimes(manager, "/c", 3, "other");
  }
  StderrCapture cap;
  manager.ResetID("shared");
  std::string str_log = cap.Take();
  EXPECT_EQ(Count(str_log, "]->\tResetError ID shared\n"), 2u) << str_log;
  EXPECT_EQ(Count(str_log, "\n"), 2u) << str_log;
  EXPECT_FALSE(manager.Check("/a"));
  EXPECT_FALSE(manager.Check("/b"));
  EXPECT_TRUE(manager.Check("/c"));

  // The count starts again from nothing.
  {
    StderrCapture quiet;
    AddTimes(manager, "/a", 2, "shared");
  }
  EXPECT_FALSE(manager.Check("/a"));

  StderrCapture capNone;
  manager.ResetID("nobody");
  EXPECT_EQ(capNone.Take(), "");
  EXPECT_TRUE(manager.Check("/c"));
}

TEST(ErrorManager, ResetInfoForgetsOneItem) {
  ErrorManager manager;
  {
    StderrCapture cap;
    AddTimes(manager, "/a", 3);
    AddTimes(manager, "/b", 3);
  }
  StderrCapture cap;
  manager.ResetInfo("/a");
  manager.ResetInfo("/unrecorded");
  std::string str_log = cap.Take();
  EXPECT_EQ(Count(str_log, "]->\tResetError INFO /a\n"), 1u) << str_log;
  EXPECT_EQ(Count(str_log, "\n"), 1u) << str_log;
  EXPECT_FALSE(manager.Check("/a"));
  EXPECT_TRUE(manager.Check("/b"));
  {
    StderrCapture quiet;
    AddTimes(manager, "/a", 2);
  }
  EXPECT_FALSE(manager.Check("/a"));
  Json list = manager.GetJsonList();
  ASSERT_EQ(list.GetArraySize(), 1);
  EXPECT_EQ(list[0].Get("info").ToString(), "/b");
}

TEST(ErrorManager, ThreadsAddAndReadAtOnce) {
  StderrCapture cap;
  ErrorManager manager;
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < 4; ++t) {
    vecThreads.emplace_back([&manager, t] {
      for (int i = 0; i < 50; ++i) {
        std::string str_key = "/t" + std::to_string(t) + "/" + std::to_string(i);
        AddTimes(manager, str_key, 3);
        manager.HasError();
        manager.GetJsonList();
      }
    });
  }
  for (auto& thread : vecThreads) thread.join();
  EXPECT_EQ(manager.GetJsonList().GetArraySize(), 100);
  EXPECT_TRUE(manager.Check("/t3/49"));
}

// An item that failed once or twice rests (3 s, then 10 s) before it is tried again; the rest ends
// and is then due for a pass begun before its end, also when a change forgot the record meanwhile.
// A failing item rests no more.
TEST(ErrorManager, AFailedItemRestsBeforeItIsTriedAgain) {
  StderrCapture cap;
  ErrorManager manager;
  time_t tNow = 5000;
  manager.SetClock([&] { return tNow; });
  EXPECT_FALSE(manager.IsResting("/a"));
  EXPECT_FALSE(manager.RetryDue(0));

  AddTimes(manager, "/a", 1);
  EXPECT_TRUE(manager.IsResting("/a"));
  EXPECT_TRUE(manager.AnyResting());
  EXPECT_FALSE(manager.RetryDue(5000));
  tNow += ErrorManager::RetryPause(1) - 1;
  EXPECT_TRUE(manager.IsResting("/a"));
  tNow += 1;
  EXPECT_FALSE(manager.IsResting("/a"));
  EXPECT_FALSE(manager.AnyResting());
  EXPECT_TRUE(manager.RetryDue(5000));
  EXPECT_FALSE(manager.RetryDue(tNow));  // a pass begun now tries it

  AddTimes(manager, "/a", 1);
  EXPECT_EQ(ErrorManager::RetryPause(2), 10);
  tNow += 9;
  EXPECT_TRUE(manager.IsResting("/a"));
  tNow += 1;
  EXPECT_FALSE(manager.IsResting("/a"));

  EXPECT_FALSE(manager.RetryDue(tNow));

  AddTimes(manager, "/a", 1);
  EXPECT_TRUE(manager.Check("/a"));
  EXPECT_FALSE(manager.IsResting("/a"));
  EXPECT_FALSE(manager.AnyResting());
  tNow += 100;
  EXPECT_FALSE(manager.RetryDue(0));

  AddTimes(manager, "/b", 1, "id-b");
  manager.ResetID("id-b");
  EXPECT_FALSE(manager.IsResting("/b"));
  EXPECT_TRUE(manager.AnyResting());
  tNow += ErrorManager::RetryPause(1);
  EXPECT_FALSE(manager.AnyResting());
  EXPECT_TRUE(manager.RetryDue(tNow - 100));
  EXPECT_FALSE(manager.RetryDue(tNow));
}

// The passes skip a failing item and whatever stands at its path on the other side; no event may
// come for the counterpart once the record goes, so forgetting it makes a pass due.
TEST(ErrorManager, ForgettingAFailingItemMakesAPassDue) {
  StderrCapture cap;
  ErrorManager manager;
  time_t tNow = 5000;
  manager.SetClock([&] { return tNow; });
  struct Case {
    const char* pszHow;
    std::function<void()> fnFail;
    std::function<void()> fnForget;
  } cases[] = {
      {"reported, forgotten by key", [&] { manager.Report("LocalIndex", "/u", "/u", "EIO"); },
       [&] { manager.ResetInfo("/u"); }},
      {"failed thrice, forgotten by id", [&] { AddTimes(manager, "/f", 3, "id-f"); },
       [&] { manager.ResetID("id-f"); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.pszHow);
    c.fnFail();
    tNow += 100;
    time_t tPass = tNow;
    EXPECT_FALSE(manager.RetryDue(tPass));
    c.fnForget();
    EXPECT_FALSE(manager.RetryDue(tPass));  // not before the pass that follows
    tNow += 1;
    EXPECT_TRUE(manager.RetryDue(tPass));
    EXPECT_FALSE(manager.RetryDue(tNow));
  }
  // An item that was only resting adds no second wake.
  AddTimes(manager, "/r", 1);
  manager.ResetInfo("/r");
  tNow += 100;
  EXPECT_TRUE(manager.RetryDue(tNow - 100));
  EXPECT_FALSE(manager.RetryDue(tNow));
}

// A failure is recorded by its cause. No room (no space left, a disk quota, the Drive's full
// storage quota, which the Drive back-end throws as EDQUOT) waits: listed at once and marked so,
// never failing however often it recurs, and tried again after pauses of 5 s doubling up to
// 300 s. A file too large for the file system fails at once and says so. Anything else, a
// message that merely reads like a full disk included, counts as before.
TEST(ErrorManager, FailuresAreRecordedByTheirCause) {
  struct Case {
    const char* pszName;
    std::function<void()> fnThrow;
    ErrorManager::Cause cause;
  } cases[] = {
      {"no space", [] { throw std::system_error(ENOSPC, std::system_category(), "full"); },
       ErrorManager::Cause::Waiting},
      {"quota", [] { throw std::system_error(EDQUOT, std::generic_category(), "quota"); },
       ErrorManager::Cause::Waiting},
      {"too large", [] { throw std::system_error(EFBIG, std::system_category(), "File too large"); },
       ErrorManager::Cause::TooLarge},
      {"other errno", [] { throw std::system_error(EIO, std::system_category(), "EIO"); },
       ErrorManager::Cause::Retried},
      {"message only", [] { throw std::runtime_error("No space left on device"); },
       ErrorManager::Cause::Retried},
  };
  const int64_t kPauses[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    StderrCapture cap;
    ErrorManager manager;
    time_t tNow = 5000;
    manager.SetClock([&] { return tNow; });
    auto fnFail = [&] {
      try {
        c.fnThrow();
      } catch (const std::exception& e) {
        EXPECT_EQ(c.cause, ErrorManager::CauseOf(e));
        manager.AddFailure("Download", "id", "/a", e, 7);
      }
    };
    if (c.cause == ErrorManager::Cause::Retried) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(manager.Check("/a"));
        fnFail();
      }
      EXPECT_TRUE(manager.Check("/a"));
      EXPECT_FALSE(manager.IsWaiting("/a"));
      continue;
    }
    if (c.cause == ErrorManager::Cause::TooLarge) {
      fnFail();
      EXPECT_TRUE(manager.Check("/a"));
      EXPECT_FALSE(manager.IsResting("/a"));
      Json list = manager.GetJsonList();
      ASSERT_EQ(list.GetArraySize(), 1);
      EXPECT_NE(list[0]["msg"].ToString().find("too large for the file system"), std::string::npos)
          << list[0]["msg"].ToString();
      EXPECT_EQ(list[0]["size"].ToInt64(), 7);
      EXPECT_FALSE(list[0].Has("waiting"));
      continue;
    }
    // Waiting: every pause runs out and makes a pass due; the item never fails.
    time_t tPass = tNow;
    for (int64_t iPause : kPauses) {
      fnFail();
      EXPECT_FALSE(manager.Check("/a"));
      EXPECT_TRUE(manager.IsWaiting("/a"));
      EXPECT_TRUE(manager.HasError());
      EXPECT_FALSE(manager.AnyResting());  // a long wait for room leaves the loop idle
      Json list = manager.GetJsonList();
      ASSERT_EQ(list.GetArraySize(), 1);
      EXPECT_EQ(list[0]["info"].ToString(), "/a");
      EXPECT_TRUE(list[0]["waiting"].ToBoolean());
      tNow += iPause - 1;
      EXPECT_TRUE(manager.IsResting("/a"));
      EXPECT_FALSE(manager.RetryDue(tPass));
      tNow += 1;
      EXPECT_FALSE(manager.IsResting("/a"));
      EXPECT_TRUE(manager.RetryDue(tPass));
      tPass = tNow;
    }
    // Done once there was room: the record goes, and a new wait starts from the first pause.
    manager.ResetInfo("/a");
    EXPECT_FALSE(manager.HasError());
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);
    fnFail();
    tNow += 5;
    EXPECT_FALSE(manager.IsResting("/a"));
  }
}

// Test layouts shorten the pauses of a wait for room; an ordinary failure after a wait counts
// from one again.
TEST(ErrorManager, WaitPausesCanBeShortenedAndAFailureEndsTheWait) {
  StderrCapture cap;
  ErrorManager manager;
  time_t tNow = 5000;
  manager.SetClock([&] { return tNow; });
  manager.SetWaitPauses(1, 2);
  std::system_error full(ENOSPC, std::system_category(), "full");
  for (time_t tPause : {1, 2, 2}) {
    manager.AddFailure("Upload", "/u", "/u", full, 0);
    EXPECT_TRUE(manager.IsResting("/u"));
    tNow += tPause;
    EXPECT_FALSE(manager.IsResting("/u"));
  }
  manager.Add("Upload", "/u", "/u", "timeout", 0);
  EXPECT_FALSE(manager.IsWaiting("/u"));
  EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);
  EXPECT_FALSE(manager.HasError());
}

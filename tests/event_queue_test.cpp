// Event types and the de-duplicating event queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_queue.h"
#include "support/test_env.h"

using testenv::StderrCapture;

namespace {

// Joins side, state and id with single spaces, so a case can compare a whole event as one string.
// Both name tables are indexed by the enum values.
std::string Text(const SyncEvent& e) {
  return std::string(FileTableName[e.tableType]) + " " + SyncStateName[e.syncState] + " " +
         e.str_fid;
}

// Empties the queue as it reads. The loop has to ask empty(), because pop_front on an empty queue
// still returns an event, so its result cannot mark the end.
std::vector<std::string> Drain(EventQueue& queue) {
  std::vector<std::string> v;
  while (!queue.empty()) v.push_back(Text(queue.pop_front()));
  return v;
}

}  // namespace

TEST(EventTypes, NamesAndOppositeSides) {
  EXPECT_EQ(GetNextType(Local), Remote);
  EXPECT_EQ(GetNextType(Remote), Local);
  // Other has no opposite side; it maps to Local.
  EXPECT_EQ(GetNextType(Other), Local);
  EXPECT_STREQ(SyncStateName[Moved], "Moved");
  EXPECT_STREQ(FileTableName[Other], "Other");
  // Capturing starts before the first event is built, because constructors write the lines that
  // are counted below.
  StderrCapture cap;
  SyncEvent e;
  EXPECT_EQ(Text(e), "Other NoChanged 0");
  EXPECT_EQ(Text(SyncEvent(Remote, New, int64_t{42})), "Remote New 42");
  // Beyond 32 bits and negative: the text is the full 64-bit number.
  EXPECT_EQ(SyncEvent(Local, New, int64_t{1} << 40).str_fid, "1099511627776");
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negated the number
  // first would break here.
  EXPECT_EQ(SyncEvent(Local, New, INT64_MIN).str_fid, "-9223372036854775808");
  SyncEvent copy = e;
  std::string str_log = cap.Take();
  EXPECT_NE(str_log.find("Creat Event Other NoChanged fid 0\n"), std::string::npos);
  EXPECT_NE(str_log.find("Creat Event Remote New fid 42\n"), std::string::npos);
  // Four constructions, no line for the copy.
  size_t n = 0;
  // Stepping p one past each match start keeps find from returning the same line again. The four
  // are the default event, fid 42, 2^40 and INT64_MIN.
  for (size_t p = 0; (p = str_log.find("Creat Event", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 4u);
}

TEST(EventQueue, DeduplicatesByTheTable) {
  struct Case {
    const char* name;
    // These events are built with the table, before capCase exists, so their construction lines
    // stay out of the captured log.
    std::vector<SyncEvent> pushes;
    std::vector<std::string> expected;
    const char* log;  // a line the case must log, or null
  };
  const Case cases[] = {
      {"same event twice", {{Local, New, "7"}, {Local, New, "7"}}, {"Local New 7"},
       "Find same event drop new\n"},
      {"changed after new keeps new", {{Local, New, "7"}, {Local, Changed, "7"}}, {"Local New 7"},
       "Find event drop new\n"},
      {"new after changed keeps changed", {{Local, Changed, "7"}, {Local, New, "7"}},
       {"Local Changed 7"}, nullptr},
      {"deleted replaces new and moves to the back",
       {{Local, New, "7"}, {Local, New, "8"}, {Local, Deleted, "7"}},
       {"Local New 8", "Local Deleted 7"}, "Find deleted event drop old\n"},
      {"new replaces deleted at the back",
       {{Local, Deleted, "7"}, {Remote, Changed, "1"}, {Local, New, "7"}},
       {"Remote Changed 1", "Local New 7"}, nullptr},
      {"deleted twice keeps the first", {{Local, Deleted, "7"}, {Local, Deleted, "7"}},
       {"Local Deleted 7"}, nullptr},
      {"sides are different keys", {{Local, New, "7"}, {Remote, New, "7"}},
       {"Local New 7", "Remote New 7"}, nullptr},
      {"error events collapse by text", {{Other, Error, "boom"}, {Other, Error, "boom"}},
       {"Other Error boom"}, nullptr},
      {"error replaced by deleted of the same key",
       {{Other, Error, "5"}, {Other, Deleted, "5"}}, {"Other Deleted 5"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue for each case, so keys queued by one case cannot drop events of the next.
    EventQueue queue;
    StderrCapture capCase;
    for (const SyncEvent& e : c.pushes) queue.push_back(e);
    // The size is checked first because Drain leaves the queue empty.
    EXPECT_EQ(queue.size(), c.expected.size());
    EXPECT_EQ(Drain(queue), c.expected);
    std::string str_log = capCase.Take();
    // A null log means the case makes no claim about the log, not that it must stay silent.
    if (c.log) {
      EXPECT_NE(str_log.find(c.log), std::string::npos) << str_log;
    }
  }
}

TEST(EventQueue, PopOnEmptyGivesSentinelAndStaysEmpty) {
  StderrCapture cap;
  EventQueue queue;
  EXPECT_EQ(Text(queue.pop_front()), "Other NoChanged 0");
  EXPECT_EQ(Text(queue.pop_front()), "Other NoChanged 0");
  EXPECT_TRUE(queue.empty());
  // Pops on the empty queue must not upset its bookkeeping: a later push and pop still work, with
  // 0 events left.
  queue.push_back(SyncEvent(Local, New, "3"));
  queue.pop_front();
  EXPECT_NE(cap.Take().find("Event Left 0\n"), std::string::npos);
}

TEST(EventQueue, ClearForgetsQueuedKeys) {
  StderrCapture cap;
  EventQueue queue;
  queue.push_back(SyncEvent(Local, New, "7"));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  // If clear() kept the old key, this push would be dropped as a duplicate and the drain would
  // return nothing.
  queue.push_back(SyncEvent(Local, New, "7"));
  EXPECT_EQ(Drain(queue), std::vector<std::string>{"Local New 7"});
  // A popped key is forgotten too.
  queue.push_back(SyncEvent(Local, New, "7"));
  EXPECT_EQ(Drain(queue).size(), 1u);
}

TEST(EventQueue, OverflowsAtTheBoundary) {
  StderrCapture cap;
  EventQueue queue;
  // The ids 0 to 10238 all differ, so no push is dropped as a duplicate and the size is exactly
  // 10239.
  for (int i = 0; i < 10239; ++i) queue.push_back(SyncEvent(Local, New, std::to_string(i)));
  ASSERT_EQ(queue.size(), 10239u);
  queue.push_back(SyncEvent(Remote, New, "x"));  // onto 10239: appended
  ASSERT_EQ(queue.size(), 10240u);
  queue.push_back(SyncEvent(Remote, New, "y"));  // onto 10240: overflow
  EXPECT_NE(cap.Take().find("Event Overflow\n"), std::string::npos);
  // Only the overflow marker is left: the 10240 queued events and the "y" that did not fit are all
  // gone.
  ASSERT_EQ(queue.size(), 1u);
  // The keys of the dropped events are forgotten; the marker has no key of its own, so an Error
  // event with its text queues behind it and is not swallowed when the marker is popped.
  queue.push_back(SyncEvent(Local, New, "0"));
  queue.push_back(SyncEvent(Other, Error, "0"));
  // This is the marker, which reads the same as the event pushed behind it. Popping it must leave
  // that event's key registered, or the next push would be queued twice.
  EXPECT_EQ(Text(queue.pop_front()), "Other Error 0");
  queue.push_back(SyncEvent(Other, Error, "0"));  // still queued: dropped
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"Local New 0", "Other Error 0"}));
}

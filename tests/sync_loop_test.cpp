// The event pass and the main sync loop, driven through the module's test access over two
// in-memory back-ends. The loop's waits go through an injected sleep that scripts what happens
// meanwhile (indexes finishing, events arriving) and stops the loop by clearing the run flag.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "support/sync_scenario.h"

using testenv::Sorted;
using testenv::SyncScenario;

namespace {

// The messages of the log lines in `log` that are one of `marks`, in order.
std::vector<std::string> Marks(const std::string& str_log, const std::set<std::string>& marks) {
  std::vector<std::string> vOut;
  std::istringstream iss(str_log);
  std::string str_line;
  while (std::getline(iss, str_line)) {
    size_t iPos = str_line.find("->\t");
    if (iPos == std::string::npos) continue;
    std::string str_msg = str_line.substr(iPos + 3);
    if (marks.count(str_msg)) vOut.push_back(str_msg);
  }
  return vOut;
}

std::string NewLocalFile(SyncScenario& s, const std::string& str_parent, const std::string& str_name) {
  return s.Index(Local, s.File(Local, str_parent, str_name, "x", 7));
}

// ---------------------------------------------------------------------------------------------
// EventSync: one table over the rules of the event pass.

struct EventCase {
  const char* pszName;
  // Lays out the tables and queues the events.
  std::function<void(SyncScenario&)> fnSetUp;
  std::vector<std::string> vOps;  // "{r}" stands for the Drive file "f.txt" in the root
  const char* pszThrow;           // "" when the pass ends normally
  std::function<void(SyncScenario&)> fnCheck;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.pszName; }

void Push(SyncScenario& s, FileTableType side, SyncState state, const std::string& str_text) {
  s.Queue().push_back(SyncEvent(side, state, str_text));
}

// A mapped file pair "f.txt" in the roots; the local copy changed. Returns {lfid, rfid, mid}.
std::vector<std::string> ChangedLocalPair(SyncScenario& s, const std::string& str_name = "f.txt") {
  std::string str_lfid = s.Index(Local, s.File(Local, "/", str_name, "new", 2));
  std::string str_rfid = s.Index(Remote, s.File(Remote, "root", str_name, "x", 1));
  s.SetCol(Remote, str_rfid, "CHANGED", "0");
  return {str_lfid, str_rfid, s.Map(str_lfid, str_rfid)};
}

const EventCase kEventCases[] = {
    {"MappedRowIsReconciled",
     [](SyncScenario& s) { Push(s, Local, Changed, ChangedLocalPair(s)[0]); },
     {"R:UpdateFile:{r}"}, "", nullptr},
    {"UnmappedLocalFileIsUploaded",
     [](SyncScenario& s) { Push(s, Local, New, NewLocalFile(s, "/", "a.txt")); },
     {"R:PutFile:root"}, "", nullptr},
    {"UnmappedDriveFileIsDownloaded",
     [](SyncScenario& s) {
       Push(s, Remote, New, s.Index(Remote, s.File(Remote, "root", "a.txt", "x", 1)));
     },
     {"L:PutFile:/"}, "", nullptr},
    {"UploadOffLeavesIt",
     [](SyncScenario& s) {
       s.Setting().bEnableUpload = false;
       Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
     },
     {}, "", nullptr},
    {"DownloadOffLeavesIt",
     [](SyncScenario& s) {
       s.Setting().bEnableDownload = false;
       Push(s, Remote, New, s.Index(Remote, s.File(Remote, "root", "a.txt", "x", 1)));
     },
     {}, "", nullptr},
    {"ExcludedRowKeepsItsMapping",
     [](SyncScenario& s) {
       s.Setting().listExExtendName = {"*.tmp"};
       Push(s, Local, Changed, ChangedLocalPair(s, "f.tmp")[0]);
     },
     {}, "",
     [](SyncScenario& s) { EXPECT_EQ(s.DB().SendQuery("SELECT MID FROM MapTable;").size(), 2u); }},
    {"SizeLimitExcludes",
     [](SyncScenario& s) {
       s.Setting().iFileSizeLimit = 1;
       Push(s, Local, New, s.Index(Local, s.File(Local, "/", "big", std::string((1 << 20) + 1, 'b'), 1)));
     },
     {}, "", nullptr},
    {"PathRuleAppliesToFiles",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "x");
       s.Setting().listExPath = {"/x"};
       Push(s, Local, New, NewLocalFile(s, v[0], "in.txt"));
     },
     {}, "", nullptr},
    {"HalfFolderRule",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "x");
       s.Setting().listExPath = {"/x/y"};
       Push(s, Local, New, NewLocalFile(s, v[0], "in.txt"));
     },
     {}, "", nullptr},
    {"NewFolderIsCreatedNotWalked",
     [](SyncScenario& s) {
       std::string str_d = s.Folder(Local, "/", "d");
       Push(s, Local, New, s.Index(Local, str_d));
       NewLocalFile(s, str_d, "in.txt");
     },
     {"R:CreatFolder:root"}, "", nullptr},
    {"DeletedEventOfAGoneRowIsDropped",
     [](SyncScenario& s) {
       Push(s, Local, Deleted, "999");
       Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
     },
     {"R:PutFile:root"}, "", nullptr},
    {"NewEventOfAGoneRowFails", [](SyncScenario& s) { Push(s, Local, New, "999"); }, {},
     "FileInfo isn't in table.", nullptr},
    {"UnmappedParentFails",
     [](SyncScenario& s) {
       std::string str_d = s.Folder(Local, "/", "d");
       s.Index(Local, str_d);
       Push(s, Local, New, NewLocalFile(s, str_d, "in.txt"));
     },
     {}, "Can't find parent MapInfo", nullptr},
    {"ParentMappedToAGoneRowFails",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "d");
       s.DropRow(Remote, s.DB().GetFileInfoByIDParents(v[1], "root", Remote).at("FID"));
       Push(s, Local, New, NewLocalFile(s, v[0], "in.txt"));
     },
     {}, "Can't find MapInfo", nullptr},
    {"ErrorEventStopsThePass",
     [](SyncScenario& s) {
       Push(s, Other, Error, "boom");
       Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
     },
     {}, "",
     [](SyncScenario& s) {
       EXPECT_FALSE(SyncModulePeer::EventMode(s.M()));
       EXPECT_EQ(s.Queue().size(), 1u);
     }},
    {"OtherSideEventIsSkipped",
     [](SyncScenario& s) {
       Push(s, Other, New, "5");
       Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
     },
     {"R:PutFile:root"}, "", nullptr},
    {"FailedThreeTimesIsSkipped",
     [](SyncScenario& s) {
       for (int i = 0; i < 3; ++i) {
         SyncModulePeer::Errors(s.M()).Add("Upload", "/a.txt", "/a.txt", "boom", 0);
       }
       Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
     },
     {}, "", nullptr},
    // Mend: a folder marked deleted (its deletion not reconciled yet) takes nothing new; an
    // unmapped row marked deleted is no new item.
    {"DestinationFolderMarkedDeletedTakesNothing",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "d");
       s.FS(Local).Remove(v[0]);
       s.DB().DeleteByFileID(v[0], Local, nullptr);
       Push(s, Remote, New, s.Index(Remote, s.File(Remote, v[1], "new.txt", "n", 1)));
     },
     {}, "", nullptr},
    {"UnmappedRowMarkedDeletedIsNotCreated",
     [](SyncScenario& s) {
       std::string str_fid = NewLocalFile(s, "/", "a.txt");
       s.SetCol(Local, str_fid, "DELETED", "1");
       Push(s, Local, Changed, str_fid);
     },
     {}, "", nullptr},
    // Mend: a Drive row whose item still has a pair on its old row (renamed or moved, the old
    // row's event not handled yet) follows that pair: the NAS copy is renamed, not downloaded.
    {"RenamedDriveFileFollowsItsOldPair",
     [](SyncScenario& s) {
       std::string str_lfid = s.Index(Local, s.File(Local, "/", "f.txt", "x", 1));
       std::string str_rid = s.File(Remote, "root", "f.txt", "x", 1);
       s.DB().UpdateChangedState(s.Map(str_lfid, s.Index(Remote, str_rid)));
       s.FS(Remote).Rename(str_rid, "g.txt");
       EventQueue events;
       std::unique_ptr<FileInfo> upInfo = s.FS(Remote).GetFileInfo(str_rid);
       s.DB().UpdateFileInfo(*upInfo, Remote, &events);
       Push(s, Remote, New, s.DB().GetFileInfoByIDParents(str_rid, "root", Remote).at("FID"));
     },
     {"L:Rename:/f.txt"}, "",
     [](SyncScenario& s) {
       EXPECT_EQ(s.Tree(Local), (std::vector<std::string>{"/g.txt=x"}));
     }},
    // Mend: a row that lost its mapping while the other copy stayed unchanged is paired with that
    // copy, not created a second time beside it.
    {"UnchangedUnmappedCopyIsPairedNotDuplicated",
     [](SyncScenario& s) {
       std::vector<std::string> v = ChangedLocalPair(s);
       s.DB().DeleteMID(v[2]);
       Push(s, Local, Changed, v[0]);
     },
     {"R:UpdateFile:{r}"}, "",
     [](SyncScenario& s) { EXPECT_EQ(s.Count(Remote, "root", "f.txt"), 1); }},
};

class EventSyncTable : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventSyncTable, FollowsTheEventRules) {
  const EventCase& c = GetParam();
  SyncScenario s{Sync_Setting()};
  c.fnSetUp(s);
  SyncModulePeer::EventMode(s.M()) = true;
  s.Record();

  std::string str_thrown;
  try {
    s.M().EventSync();
  } catch (const std::runtime_error& e) {
    str_thrown = e.what();
  }

  std::vector<std::string> vExpected;
  for (std::string str_op : c.vOps) {
    size_t iPos = str_op.find("{r}");
    if (iPos != std::string::npos) str_op.replace(iPos, 3, s.FS(Remote).Find("root", "f.txt"));
    vExpected.push_back(str_op);
  }
  EXPECT_EQ(s.Ops(), Sorted(vExpected));
  EXPECT_EQ(str_thrown, c.pszThrow);
  if (c.fnCheck) c.fnCheck(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventSyncTable, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                           return std::string(info.param.pszName);
                         });

// ---------------------------------------------------------------------------------------------
// Sync: the loop, with a scripted sleep.

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : s(Sync_Setting()) {}

  // Runs Sync(); fnScript is called at each of its sleeps with the call number (from 1) and the
  // duration, and returns false to stop the loop.
  void Run(std::function<bool(int, std::chrono::milliseconds)> fnScript) {
    int iCalls = 0;
    SyncModulePeer::LoopSleep(s.M()) = [&](std::chrono::milliseconds ms) {
      vSleeps.push_back(ms);
      // A loop that does not end is stopped after many waits (and fails the expectations).
      if (!fnScript(++iCalls, ms) || iCalls >= 1000) SyncModulePeer::Running(s.M()) = false;
    };
    // A loop that spins without sleeping is stopped from outside after a deadline.
    std::atomic<bool> bReturned{false};
    std::thread watchdog([&] {
      testenv::WaitFor([&] { return bReturned.load(); }, std::chrono::seconds(20));
      SyncModulePeer::Running(s.M()) = false;
    });
    testenv::StderrCapture capture;
    s.M().Sync();
    bReturned = true;
    watchdog.join();
    str_log = capture.Take();
  }

  std::vector<std::string> LogMarks() {
    return Marks(str_log, {"Sync Over", "First Sync Over", "Enable EventSync", "Disable EventSync",
                           "Sync Idle", "indexing...0 0", "indexing...0 1"});
  }

  SyncScenario s;
  std::vector<std::chrono::milliseconds> vSleeps;
  std::string str_log;
};

TEST_F(LoopTest, FirstPhaseEndsAfterAPassBegunWithBothSidesIndexed) {
  s.SetIndexed(false, false);
  // A Drive folder to create: the Drive's index completes while the first pass is running.
  s.Index(Remote, s.Folder(Remote, "root", "d"));
  s.Record();
  s.OnOp([this](const std::string& str_op) {
    if (str_op == "L:CreatFolder") SyncModulePeer::Indexed(s.M())[Remote] = true;
  });

  Run([this](int iCall, std::chrono::milliseconds) {
    if (iCall == 2) SyncModulePeer::Indexed(s.M())[Local] = true;
    return iCall < 3;
  });

  EXPECT_EQ(LogMarks(), (std::vector<std::string>{"indexing...0 0", "indexing...0 0", "Sync Over",
                                                  "Sync Over", "First Sync Over",
                                                  "Enable EventSync", "Sync Idle"}));
  EXPECT_TRUE(SyncModulePeer::EventMode(s.M()));
  EXPECT_FALSE(SyncModulePeer::Syncing(s.M()));
  EXPECT_TRUE(s.FS(Local).Has("/d"));
}

TEST_F(LoopTest, FirstPhaseWaitsAMinuteBetweenPassesWhileTheDriveIsIndexed) {
  s.SetIndexed(true, false);
  Run([this](int iCall, std::chrono::milliseconds) {
    if (iCall == 70) SyncModulePeer::Indexed(s.M())[Remote] = true;
    return iCall <= 75;
  });
  // Pass, 60 one-second waits, pass, waits until the Drive's index completes (the 70th), at once
  // the pass with both indexed, then the idle checks.
  EXPECT_EQ(vSleeps.size(), 76u);
  for (auto ms : vSleeps) EXPECT_EQ(ms.count(), 1000);
  EXPECT_EQ(LogMarks(), (std::vector<std::string>{"Sync Over", "Sync Over", "Sync Over",
                                                  "First Sync Over", "Enable EventSync",
                                                  "Sync Idle"}));
}

TEST_F(LoopTest, EventModeWorksOffEventsWithoutFullPasses) {
  s.Record();
  Run([this](int iCall, std::chrono::milliseconds) {
    if (iCall == 1) Push(s, Local, New, NewLocalFile(s, "/", "a.txt"));
    if (iCall == 2) NewLocalFile(s, "/", "unnoticed.txt");  // no event: no pass finds it
    return iCall < 3;
  });
  EXPECT_EQ(s.Ops(), Sorted({"R:PutFile:root"}));
  EXPECT_EQ(LogMarks(), (std::vector<std::string>{"Sync Over", "First Sync Over",
                                                  "Enable EventSync", "Sync Idle", "Sync Idle"}));
}

TEST_F(LoopTest, ErrorEventSwitchesBackToFullPasses) {
  s.Record();
  Run([this](int iCall, std::chrono::milliseconds) {
    if (iCall == 1) {
      NewLocalFile(s, "/", "a.txt");  // no event of its own: only a full pass finds it
      Push(s, Other, Error, "upload failed");
    }
    return iCall < 2;
  });
  EXPECT_EQ(s.Ops(), Sorted({"R:PutFile:root"}));
  EXPECT_EQ(LogMarks(),
            (std::vector<std::string>{"Sync Over", "First Sync Over", "Enable EventSync",
                                      "Sync Idle", "Disable EventSync", "Sync Over",
                                      "Enable EventSync", "Sync Idle"}));
}

TEST_F(LoopTest, FailedEventPassSwitchesBackToFullPasses) {
  s.Record();
  Run([this](int iCall, std::chrono::milliseconds) {
    if (iCall == 1) {
      NewLocalFile(s, "/", "a.txt");
      Push(s, Local, New, "999");  // its row is gone
    }
    return iCall < 2;
  });
  EXPECT_EQ(s.Ops(), Sorted({"R:PutFile:root"}));
  EXPECT_NE(str_log.find("Exception EventSync FileInfo isn't in table."), std::string::npos);
  EXPECT_EQ(LogMarks(),
            (std::vector<std::string>{"Sync Over", "First Sync Over", "Enable EventSync",
                                      "Sync Idle", "Disable EventSync", "Sync Over",
                                      "Enable EventSync", "Sync Idle"}));
}

// Mend: the passes that follow a failure come within moments; a failed item rests before it is
// tried again, so its three failures never come from one burst, and a pass is started for it when
// its rest is over (no event may ever come for it).
TEST_F(LoopTest, AFailedItemIsTriedAgainOnlyAfterItsRest) {
  auto spNow = std::make_shared<time_t>(1000);
  SyncModulePeer::Errors(s.M()).SetClock([spNow] { return *spNow; });
  NewLocalFile(s, "/", "a.txt");
  s.Record();
  s.Fail("R:PutFile", 100);
  std::vector<time_t> vTries;
  int iSeen = 0;
  Run([&](int iCall, std::chrono::milliseconds ms) {
    // The idle loop does not wait for transfers; the scripted clock must not run ahead of them.
    SyncModulePeer::Pool(s.M()).Wait();
    for (int iNow = s.FS(Remote).Calls("PutFile"); iSeen < iNow; ++iSeen) vTries.push_back(*spNow);
    *spNow += std::max<time_t>(1, ms.count() / 1000);
    return iCall < 60;
  });
  ASSERT_EQ(vTries.size(), 3u) << str_log;
  EXPECT_GE(vTries[1] - vTries[0], 3);
  EXPECT_GE(vTries[2] - vTries[1], 10);
  EXPECT_TRUE(SyncModulePeer::Errors(s.M()).Check("/a.txt"));
}

// Mend: a full pass that keeps failing pauses 1 s, doubling up to 60 s, instead of spinning; a
// pass that completes starts the count again.
TEST_F(LoopTest, FailingFullPassesBackOff) {
  auto breakTables = [this] { s.DB().SendQuery("ALTER TABLE RemoteFiles RENAME TO Broken;"); };
  auto mendTables = [this] { s.DB().SendQuery("ALTER TABLE Broken RENAME TO RemoteFiles;"); };
  Run([&](int iCall, std::chrono::milliseconds) {
    // Idle in event mode: an Error event leads to full passes, which fail until mended.
    if (iCall == 1 || iCall == 10) {
      breakTables();
      Push(s, Other, Error, "boom");
    }
    if (iCall == 9 || iCall == 11) mendTables();
    return iCall < 12;
  });
  std::vector<long> vMs;
  for (auto ms : vSleeps) vMs.push_back(static_cast<long>(ms.count()));
  // Idle; eight failed attempts; idle; one failed attempt; idle.
  EXPECT_EQ(vMs, (std::vector<long>{1000, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                    1000, 1000, 1000}));
  EXPECT_EQ(Marks(str_log, {"Sync Over"}).size(), 3u);
}

}  // namespace

// Without an injected sleep the wait for the local side's first index ends as soon as the
// indexer reports it, not at the next full second: the first pass follows at once.
TEST(LoopWaits, FirstPassStartsAsSoonAsTheLocalSideIsIndexed) {
  SyncScenario s{Sync_Setting()};
  s.SetIndexed(false, false);
  testenv::StderrCapture capture;
  std::thread loop([&] { s.M().Sync(); });
  // The loop logs this line just before it waits for the local side.
  EXPECT_TRUE(testenv::WaitFor([&] { return capture.Peek().find("indexing...0 0\n") != std::string::npos; }))
      << "the loop never waited for the first index";
  auto tIndexed = std::chrono::steady_clock::now();
  SyncModulePeer::Indexed(s.M())[Remote] = true;
  SyncModulePeer::Indexed(s.M())[Local] = true;
  SyncModulePeer::NotifyIndexed(s.M());
  // The first pass has ended once the loop is idle in its second phase.
  bool bPassed = testenv::WaitFor([&] { return !SyncModulePeer::Syncing(s.M()).load(); },
                                  std::chrono::seconds(5));
  auto msTaken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - tIndexed);
  SyncModulePeer::Running(s.M()) = false;
  loop.join();
  capture.Take();
  EXPECT_TRUE(bPassed);
  EXPECT_LT(msTaken.count(), 500);  // the next full second was nearly a second away
}

// The sync module's lifecycle: construction around in-memory back-ends, failure unwinding, teardown
// with transfers running, the task-failure callback and the settings-file watcher.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_fs.h"
#include "support/platform_fixture.h"
#include "support/sync_module_peer.h"
#include "support/test_env.h"
#include "sync_module.h"

using Peer = SyncModulePeer;
using testenv::MemoryFS;
using testenv::TempDir;
using testenv::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Events in the order they happened, from any thread.
class EventLog {
 public:
  void Add(const std::string& str_event) {
    std::lock_guard<std::mutex> lock(mutex);
    vEvents.push_back(str_event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return vEvents;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> vEvents;
};

// A settings object whose file loads: the test user's default roots plus the given limits.
Sync_Setting LoadableSetting(int iUpload, int iDownload) {
  testenv::MakeHome(testenv::kTestUser1);
  Sync_Setting setting;
  EXPECT_EQ(0, setting.SetDefault(testenv::kTestUser1));
  setting.iUploadLimit = iUpload;
  setting.iDownloadLimit = iDownload;
  return setting;
}

// Saves through a temporary file and rename, as the programs that edit the settings do.
void SaveByRename(Sync_Setting setting, const std::string& str_path) {
  std::string str_tmp = str_path + ".new";
  ASSERT_EQ(0, setting.Save(str_tmp));
  ASSERT_EQ(0, rename(str_tmp.c_str(), str_path.c_str()));
}

SyncModule::Options MemoryOptions(const std::string& str_conf) {
  SyncModule::Options options;
  options.str_conf_folder = str_conf;
  options.setting = Sync_Setting();
  options.upLocal = std::make_unique<MemoryFS>(MemoryFS::PathIds);
  options.upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
  return options;
}

}  // namespace

TEST(SideFlags, OtherSharesTheRemoteSlotAndEverySlotIsSafeAcrossThreads) {
  SideFlags flags;
  EXPECT_FALSE(flags[Local]);
  EXPECT_FALSE(flags[Remote]);
  flags[Remote] = true;
  EXPECT_TRUE(flags[Other]);
  EXPECT_FALSE(flags[Local]);

  // Readers of every side, Other included, while writers flip Local and Remote: nothing may be
  // inserted or rebalanced under the readers' feet.
  std::atomic<bool> bStop{false};
  std::atomic<long> aRounds[4] = {{0}, {0}, {0}, {0}};
  std::vector<std::thread> vThreads;
  for (int i = 0; i < 4; ++i) {
    vThreads.emplace_back([&flags, &bStop, &aRounds, i] {
      FileTableType type = static_cast<FileTableType>(i % 3);
      while (!bStop) {
        if (i % 2 == 0) flags[type] = !flags[type];
        (void)flags[Other].load();
        ++aRounds[i];
      }
    });
  }
  // Until every thread has gone round often enough to meet the others.
  EXPECT_TRUE(WaitFor([&] {
    for (const std::atomic<long>& rounds : aRounds) {
      if (rounds < 10000) return false;
    }
    return true;
  }));
  bStop = true;
  for (std::thread& t : vThreads) t.join();
}

TEST(SyncModule, BuildsAroundGivenBackEndsWithRootsPathsAndSides) {
  TempDir conf;
  testenv::TestModule tm = testenv::MakeTestModule(conf.path(), Sync_Setting());
  SyncModule& m = *tm.upModule;

  EXPECT_EQ(Peer::FS(m, Local), tm.pLocal);
  EXPECT_EQ(Peer::FS(m, Remote), tm.pRemote);
  EXPECT_EQ(Peer::FS(m, Other), tm.pRemote);

  struct {
    const std::string& str_actual;
    std::string str_name;
  } aPaths[] = {
      {Peer::SettingPath(m), "sync_setting"}, {Peer::OauthPath(m), "auth.json"},
      {Peer::SocketPath(m), "local_socket"},  {Peer::SqlitePath(m), "db.sqlite"},
  };
  for (auto& path : aPaths) EXPECT_EQ(path.str_actual, conf / path.str_name);
  EXPECT_TRUE(testenv::Exists(conf / "db.sqlite"));

  std::map<FileTableType, DBRow> pair = Peer::DB(m).ListByMID("1");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[Local]["ID"], "/");
  EXPECT_EQ(pair[Remote]["ID"], "root");

  EXPECT_TRUE(Peer::Running(m));
  EXPECT_TRUE(Peer::Syncing(m));
  EXPECT_FALSE(Peer::NoFolder(m));
  EXPECT_FALSE(Peer::Indexed(m)[Local]);
  EXPECT_FALSE(Peer::IsIndexing(m)[Remote]);
}

TEST(SyncModule, UnloadableSettingsFailBeforeAnyBackEndIsBuilt) {
  TempDir conf;
  testenv::WriteFile(conf / "sync_setting", "{ \"local_root\": ");
  bool bLocalBuilt = false;
  SyncModule::Options options;
  options.str_conf_folder = conf.path();
  options.bStartStatusServer = true;
  options.fnMakeLocal = [&](SyncModule&) {
    bLocalBuilt = true;
    return std::unique_ptr<FileSystem>(new MemoryFS(MemoryFS::PathIds));
  };
  try {
    SyncModule module(std::move(options));
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Load Setting Error.");
  }
  EXPECT_FALSE(bLocalBuilt);
  EXPECT_FALSE(testenv::Exists(conf / "db.sqlite"));
}

TEST(SyncModule, MissingSyncRootHoldsNoFolderThenFailsWithoutTouchingTheRest) {
  TempDir conf;
  bool bRemoteBuilt = false;
  SyncModule::Options options = MemoryOptions(conf.path());
  options.upLocal.reset();
  options.upRemote.reset();
  options.bStartStatusServer = true;
  options.msNoFolderHold = milliseconds(300);
  options.fnMakeLocal = [](SyncModule&) -> std::unique_ptr<FileSystem> {
    throw std::system_error(ENOENT, std::system_category(), "no sync root");
  };
  options.fnMakeRemote = [&](SyncModule&) {
    bRemoteBuilt = true;
    return std::unique_ptr<FileSystem>(new MemoryFS(MemoryFS::OpaqueIds));
  };
  auto tStart = Clock::now();
  EXPECT_THROW(SyncModule module(std::move(options)), std::system_error);
  EXPECT_GE(Clock::now() - tStart, milliseconds(300));
  EXPECT_FALSE(bRemoteBuilt);
  EXPECT_FALSE(testenv::Exists(conf / "db.sqlite"));
}

// A failing step after the status server started must stop and join the server and its client
// threads before the members they read are destroyed.
TEST(SyncModule, FailedConstructionWaitsForStatusClientsBeforeReleasingMembers) {
  TempDir conf;
  std::atomic<bool> bClientDone{false};
  SyncModule::Options options = MemoryOptions(conf.path());
  options.upRemote.reset();
  options.bStartStatusServer = true;
  options.bStartWatcher = true;
  options.fnMakeRemote = [&](SyncModule& m) -> std::unique_ptr<FileSystem> {
    Peer::StartStatusClient(m, [&m, &bClientDone] {
      std::this_thread::sleep_for(milliseconds(300));
      // What a status client reads while it answers.
      (void)Peer::Errors(m).HasError();
      (void)Peer::NoFolder(m).load();
      (void)Peer::Pool(m).GetJsonStatus();
      bClientDone = true;
    });
    throw std::runtime_error("refused token");
  };
  try {
    auto upModule = std::make_unique<SyncModule>(std::move(options));
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused token");
    EXPECT_TRUE(bClientDone.load()) << "the module was released while a status client ran";
  }
}

TEST(SyncModule, ChangedDriveRootFailsConstructionWithoutHanging) {
  TempDir conf;
  { testenv::MakeTestModule(conf.path(), Sync_Setting()); }
  SyncModule::Options options = MemoryOptions(conf.path());
  options.upRemote = std::make_unique<MemoryFS>(MemoryFS::PathIds);  // root id "/", not "root"
  options.bStartStatusServer = true;
  options.bStartIndexers = true;
  options.bStartWatcher = true;
  try {
    SyncModule module(std::move(options));
    ADD_FAILURE() << "construction succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "root_id is changed.");
  }
}

namespace {


}  // namespace

// An idle module's threads (indexers between passes, status server, settings watcher, task pool)
// sleep until there is something to do instead of waking every 100 ms to look at the run flag;
// a stop still ends every wait at once.
TEST(SyncModule, IdleThreadsSleepUntilWokenAndStopAtOnce) {
  TempDir conf;
  ASSERT_EQ(0, LoadableSetting(0, 0).Save(conf / "sync_setting"));
  SyncModule::Options options = MemoryOptions(conf.path());
  options.bStartStatusServer = true;
  options.bStartIndexers = true;
  options.bStartWatcher = true;
  auto upModule = std::make_unique<SyncModule>(std::move(options));
  SideFlags& indexed = Peer::Indexed(*upModule);
  ASSERT_TRUE(WaitFor([&] { return indexed[Local] && indexed[Remote]; }));
  // The last thread to settle is the watcher, once its watch is placed.
  ASSERT_TRUE(WaitFor([&] { return testenv::InotifyWatched(conf / "sync_setting"); }));

  std::map<std::string, long> mapBefore = testenv::ThreadContextSwitches();
  std::this_thread::sleep_for(milliseconds(2000));
  std::map<std::string, long> mapAfter = testenv::ThreadContextSwitches();
  long lWakeups = 0;
  for (const auto& entry : mapAfter) {
    auto it = mapBefore.find(entry.first);
    if (it != mapBefore.end()) lWakeups += entry.second - it->second;
  }
  // Polling every 100 ms, the status server, the watcher and the two indexers alone woke 80 times
  // in two seconds; each thread now wakes about once a second at most.
  EXPECT_LT(lWakeups, 30) << "context switches in 2 s";

  auto tStart = Clock::now();
  upModule.reset();
  EXPECT_LT(Clock::now() - tStart, milliseconds(500));
}

// Teardown stops the pool before it releases what the tasks use: running transfers finish first,
// waiting ones are dropped.
TEST(SyncModule, TeardownLetsRunningTasksFinishBeforeReleasingBackEnds) {
  TempDir conf;
  EventLog log;
  testenv::TestModule tm = testenv::MakeTestModule(conf.path(), Sync_Setting());
  tm.pRemote->SetOnDestroy([&log] { log.Add("remote released"); });
  SyncModule& m = *tm.upModule;
  std::atomic<int> iStarted{0};
  std::atomic<bool> bWaitingRan{false};
  for (int i = 0; i < 7; ++i) {
    Task::body_t body([&, i](Task* pTask) {
      if (i == 6) {
        bWaitingRan = true;
        return;
      }
      ++iStarted;
      pTask->SetMsg("/file" + std::to_string(i));
      std::this_thread::sleep_for(milliseconds(300));
      // Uses the back-end, the failure records and the limiter, as a transfer does.
      (void)Peer::FS(m, Remote)->GetFreeSpace();
      (void)Peer::Errors(m).Check("/file");
      (void)Peer::UploadBL(m).GetBandwidth();
      log.Add("task end");
    });
    Peer::Pool(m).AddTask(std::move(body), Task::Upload, "/file" + std::to_string(i));
  }
  ASSERT_TRUE(WaitFor([&] { return iStarted.load() == 6; }));
  tm.upModule.reset();

  std::vector<std::string> vEvents = log.Events();
  ASSERT_EQ(vEvents.size(), 7u);
  EXPECT_EQ(vEvents.back(), "remote released");
  EXPECT_FALSE(bWaitingRan.load());
}

TEST(SyncModule, FailedUploadReachesFailureRecordsAndQueueOnce) {
  TempDir conf;
  testenv::TestModule tm = testenv::MakeTestModule(conf.path(), Sync_Setting());
  SyncModule& m = *tm.upModule;
  auto FailOnce = [&m](const std::string& str_path, int iErrno) {
    Task::body_t body([str_path, iErrno](Task* pTask) {
      pTask->SetMsg(str_path);
      pTask->SetSize(int64_t(5) << 30);
      throw std::system_error(iErrno, std::system_category());
    });
    Peer::Pool(m).AddTask(std::move(body), Task::Upload, str_path);
    Peer::Pool(m).Wait();
  };

  const std::string str_error = std::system_error(EIO, std::system_category()).what();
  FailOnce("/docs/report.pdf", EIO);
  EXPECT_EQ(Peer::Queue(m).size(), 1u);
  SyncEvent event = Peer::Queue(m).pop_front();
  EXPECT_EQ(event.tableType, Other);
  EXPECT_EQ(event.syncState, Error);
  EXPECT_EQ(event.str_fid, str_error);
  EXPECT_TRUE(Peer::Queue(m).empty());
  EXPECT_FALSE(Peer::Errors(m).Check("/docs/report.pdf"));

  FailOnce("/docs/report.pdf", EIO);
  FailOnce("/docs/report.pdf", EIO);
  ASSERT_TRUE(Peer::Errors(m).Check("/docs/report.pdf"));
  Json list = Peer::Errors(m).GetJsonList();
  ASSERT_EQ(list.GetArraySize(), 1);
  EXPECT_EQ(list[0]["type"].ToString(), "Upload");
  EXPECT_EQ(list[0]["id"].ToString(), "/docs/report.pdf");
  EXPECT_EQ(list[0]["info"].ToString(), "/docs/report.pdf");
  EXPECT_EQ(list[0]["msg"].ToString(), str_error);
  EXPECT_EQ(list[0]["size"].ToInt64(), int64_t(5) << 30);
  // Two more failures with the same text while the first event is still queued collapse into it.
  EXPECT_EQ(Peer::Queue(m).size(), 1u);

  // The pool hands the body's own exception on, so its errno decides: no space waits however
  // often it recurs, a file too large fails at once.
  for (int i = 0; i < 4; ++i) FailOnce("/full.bin", ENOSPC);
  EXPECT_TRUE(Peer::Errors(m).IsWaiting("/full.bin"));
  EXPECT_FALSE(Peer::Errors(m).Check("/full.bin"));
  FailOnce("/huge.bin", EFBIG);
  EXPECT_TRUE(Peer::Errors(m).Check("/huge.bin"));
}

// ---- The settings watcher ---------------------------------------------------------------------

class SettingsWatcher : public ::testing::Test {
 protected:
  static constexpr int kQuietMs = 1000;

  // The settings name the test user's home.
  void SetUp() override { SKIP_WITHOUT_TEST_LAYOUT(); }

  void Start(bool bWriteFileFirst) {
    if (bWriteFileFirst) {
      ASSERT_EQ(0, LoadableSetting(100, 200).Save(str_path));
    }
    SyncModule::Options options = MemoryOptions(conf.path());
    if (bWriteFileFirst) options.setting.reset();  // load the file itself
    options.bStartWatcher = true;
    options.msWatcherQuiet = milliseconds(kQuietMs);
    upModule = std::make_unique<SyncModule>(std::move(options));
  }
  // The limits in KB/s, as the settings give them (the limiter keeps bytes per second).
  double Upload() { return Peer::UploadBL(*upModule).GetBandwidth() / 1024; }
  double Download() { return Peer::DownloadBL(*upModule).GetBandwidth() / 1024; }
  // Waits until the watcher watches the settings file as it is now (after a replace, the new one).
  bool WatchPlaced() { return WaitFor([&] { return testenv::InotifyWatched(str_path); }); }
  // True once the watcher has read the events of the last write to the file: it is then in its
  // quiet wait.
  bool EventsRead() {
    struct stat st;
    if (stat(str_path.c_str(), &st) != 0) return false;
    for (const testenv::InotifyInstance& instance : testenv::InotifyInstances()) {
      for (unsigned long long ullInode : instance.vInodes) {
        if (ullInode == st.st_ino && instance.iPending == 0) return true;
      }
    }
    return false;
  }

  TempDir conf;
  std::string str_path = conf / "sync_setting";
  std::unique_ptr<SyncModule> upModule;
};

TEST_F(SettingsWatcher, AppliesOnlyTheLimitsOnceTheFileHasBeenQuiet) {
  Start(true);
  EXPECT_EQ(Upload(), 100);
  EXPECT_EQ(Download(), 200);
  ASSERT_TRUE(WatchPlaced());

  Sync_Setting changed = LoadableSetting(50, 200);
  changed.bEnableUpload = false;
  changed.iFileSizeLimit = 7;
  ASSERT_EQ(0, changed.Save(str_path));
  auto tWritten = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Upload() == 50; }));
  EXPECT_GE(Clock::now() - tWritten, milliseconds(kQuietMs));
  EXPECT_EQ(Download(), 200);
  EXPECT_TRUE(Peer::Setting(*upModule).IsUploadEnabled());
  EXPECT_NE(Peer::Setting(*upModule).GetFileSizeLimit(), 7u);
}

TEST_F(SettingsWatcher, BurstOfWritesCausesOneReloadAfterTheLast) {
  Start(true);
  ASSERT_TRUE(WatchPlaced());
  std::vector<double> vSeen;
  std::atomic<bool> bStop{false};
  double dLast = Upload();
  std::thread watcher([&] {
    while (!bStop) {
      double d = Upload();
      if (d != dLast) vSeen.push_back(d);
      dLast = d;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  // The writes come well inside the quiet time, so that a loaded machine cannot stretch a gap
  // between two of them past it.
  constexpr int kGapMs = kQuietMs / 20;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(0, LoadableSetting(i, 200).Save(str_path));
    std::this_thread::sleep_for(milliseconds(kGapMs));
  }
  auto tLast = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return Upload() == 5; }));
  EXPECT_GE(Clock::now() - tLast + milliseconds(kGapMs), milliseconds(kQuietMs));
  bStop = true;
  watcher.join();
  if (Upload() != dLast) vSeen.push_back(Upload());  // the observer may have stopped just before
  EXPECT_EQ(vSeen, std::vector<double>{5});
}

TEST_F(SettingsWatcher, UnloadableFileChangesNothingAndRenamedFileIsStillWatched) {
  Start(true);
  ASSERT_TRUE(WatchPlaced());
  // Put in place by a rename, as the programs that edit the settings do: the watcher watches the
  // new file only once it has tried to load it.
  testenv::WriteFile(str_path + ".new", "{ \"local_root\": ");
  ASSERT_EQ(0, rename((str_path + ".new").c_str(), str_path.c_str()));
  ASSERT_TRUE(WatchPlaced());
  EXPECT_EQ(Upload(), 100);

  SaveByRename(LoadableSetting(30, 40), str_path);
  ASSERT_TRUE(WaitFor([&] { return Upload() == 30 && Download() == 40; }));
  ASSERT_TRUE(WatchPlaced());
  SaveByRename(LoadableSetting(31, 41), str_path);
  EXPECT_TRUE(WaitFor([&] { return Upload() == 31 && Download() == 41; }));
}

// The file may be absent for a moment while it is replaced; the watcher must keep trying.
TEST_F(SettingsWatcher, WatchThatCannotBePlacedIsRetried) {
  Start(false);  // no settings file yet
  // The watcher met the absent file: its instance holds no watch while it waits to try again.
  ASSERT_TRUE(WaitFor([] {
    for (const testenv::InotifyInstance& instance : testenv::InotifyInstances()) {
      if (instance.vInodes.empty()) return true;
    }
    return false;
  }));
  ASSERT_EQ(0, LoadableSetting(70, 80).Save(str_path));
  ASSERT_TRUE(WatchPlaced());
  ASSERT_EQ(0, LoadableSetting(71, 81).Save(str_path));
  EXPECT_TRUE(WaitFor([&] { return Upload() == 71 && Download() == 81; }));
}

TEST_F(SettingsWatcher, TeardownEndsTheWatcherPromptly) {
  Start(true);
  ASSERT_TRUE(WatchPlaced());
  ASSERT_EQ(0, LoadableSetting(1, 2).Save(str_path));
  ASSERT_TRUE(WaitFor([&] { return EventsRead(); }));  // the watcher is now in its quiet wait
  auto tStart = Clock::now();
  upModule.reset();
  EXPECT_LT(Clock::now() - tStart, milliseconds(kQuietMs));
}

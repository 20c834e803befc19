// Convergence of the whole engine: seeded random batches of user actions on both sides (new,
// overwritten and appended files, renamed, moved, deleted, trashed and purged items, same-name
// items and names the NAS cleans), restarts and kills of the engine, failing back-end calls and
// actions that land while a transfer is on its way; then the engine runs until it is quiet and the
// two trees are judged (tests/support/convergence.h says by which rules).
//
// The engine is the real SyncModule with its real indexers, sync loop and task pool, over two
// in-memory back-ends that outlive it (as the NAS folder and the Drive outlive the daemon). Its
// three workers are held at their waits, so the test decides what runs when: an indexer pass of
// either side, or the sync loop up to its next wait (with every transfer it queued). A kill takes
// the database and the cursor files as they stand at that moment, lets every later back-end call
// of the dying engine fail, and starts the next engine from what was taken.
//
// Environment:
//   CONVERGENCE_SEEDS=200 (seeds 1..200), =5-9, =3,17: the random seeds to run (default 100)
//   CONVERGENCE_SHRINK=1: shrink each failing seed (or script) to a shortest failing step list
//     and print it
//   CONVERGENCE_SCRIPT=<file>: run the steps of a file (first line "mode <name>")
//   CONVERGENCE_VERBOSE=1: print every run's steps and verdict, and keep its log
// A failing run prints its seed, its settings, its steps (replayable as a fixed case) and the
// verdict, and keeps the engine's log under <build>/convergence-failures/. Every failing seed
// counts, also one that fails only in some interleavings of the transfers and the loop.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "support/convergence.h"
#include "support/convergence_scenario.h"
#include "support/convergence_script.h"
#include "support/memory_fs.h"
#include "support/sync_module_peer.h"
#include "support/test_env.h"
#include "tools/helpers.h"

namespace cv = testenv::convergence;
using cv::Step;
using testenv::MemoryFS;

namespace {

using namespace std::chrono_literals;

constexpr int64_t kClock0 = 1600000000;
// Longest time one worker may take from one wait to the next.
constexpr std::chrono::milliseconds kStepDeadline = 30s;
// Longest time a held call waits for the call it waits for (which may never come: the engine may
// take another way, as it does once a fault is mended).
constexpr std::chrono::milliseconds kHoldDeadline = 1s;
// Rounds of (both indexers, the loop until idle) before the engine counts as never quiet.
constexpr int kSettleRounds = 30;
// Loop steps of one settling round (the first phase waits 60 of them between passes).
constexpr int kLoopSteps = 70;
// Idle loop steps (seconds of the engine's time) after which the loop counts as quiet: longer
// than the longest pause of an item after a failure.
constexpr int kQuietSteps = 12;

std::string Env(const char* pszName) {
  const char* psz = std::getenv(pszName);
  return psz ? psz : "";
}
bool EnvOn(const char* pszName) { return Env(pszName) == "1"; }

// ---------------------------------------------------------------------------------------------
// Settings of a run: which deletions are carried over.

struct Mode {
  const char* pszName;
  bool bDeleteLocal;   // Drive deletions are carried to the NAS
  bool bDeleteRemote;  // NAS deletions are carried to the Drive
};
const Mode kKeep{"keep", false, false};
const Mode kDelete{"delete", true, true};
const Mode kModes[] = {kKeep, kDelete, {"delete-local-only", true, false},
                       {"delete-remote-only", false, true}};

// ---------------------------------------------------------------------------------------------
// Faults at back-end operations: failures, a kill, user actions while a transfer is on its way.

std::string Key(FileTableType side, const std::string& str_op) {
  return (side == Local ? "L:" : "R:") + str_op;
}

// Set on a thread whose current operation ends the engine once it has been carried out.
thread_local bool t_bKillAfter = false;

class Controller {
 public:
  using Fn = std::function<void()>;

  // At the start of every operation of a back-end, from any thread (the memory back-end's hook).
  void Before(FileTableType side, const std::string& str_op, const std::string& str_id) {
    Fn fnFire;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (bDead) throw std::runtime_error("killed");
      std::string str_key = Key(side, str_op);
      auto itFail = mapFail.find(str_key);
      if (itFail != mapFail.end() && itFail->second.pClock != nullptr &&
          itFail->second.i64Until >= 0 && itFail->second.pClock->load() > itFail->second.i64Until) {
        mapFail.erase(itFail);  // the burst is over
        itFail = mapFail.end();
      }
      if (itFail != mapFail.end() && itFail->second.iLeft > 0) {
        --itFail->second.iLeft;
        Failure& failure = itFail->second;
        if (failure.pClock != nullptr && failure.i64Until < 0) {
          failure.i64Until = failure.pClock->load() + failure.iWithin;
        }
        const std::string& str_kind = itFail->second.str_kind;
        if (str_kind == "EIO") throw std::system_error(EIO, std::system_category(), "injected I/O error");
        throw std::runtime_error("HTTP " + str_kind + " (injected)");
      }
      if (bKillArmed && str_kill_key == str_key && --iKillLeft == 0) {
        bKillArmed = false;
        if (bKillAfter) {
          t_bKillAfter = true;
        } else {
          DieLocked();
          throw std::runtime_error("killed");
        }
      }
      fnFire = TakeTrigger(str_key, str_id, false);
    }
    if (fnFire) fnFire();
    WaitIfHeld(Key(side, str_op), str_id, false);
  }

  // After an operation of the engine's back-end returned (the proxies).
  void After(FileTableType side, const std::string& str_op, const std::string& str_id) {
    Fn fnFire;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (t_bKillAfter) {
        t_bKillAfter = false;
        if (!bDead) DieLocked();
      }
      // A call that was under way when the engine died reached its side, but the engine never
      // learns of it.
      if (bDead) throw std::runtime_error("killed");
      if (str_op == "Delete") ++aDeletes[side];
      fnFire = TakeTrigger(Key(side, str_op), str_id, true);
      for (Hold& hold : vHolds) {
        if (hold.str_until_key == Key(side, str_op) && hold.str_until_id == str_id) {
          hold.bReleased = true;
        }
      }
      cvHold.notify_all();
    }
    if (fnFire) fnFire();
    WaitIfHeld(Key(side, str_op), str_id, true);
  }

  // The next iCount such calls fail; with pClock, only those within iWithin seconds of the
  // engines' clock from the first of them (a burst).
  void ArmFail(const std::string& str_key, int iCount, const std::string& str_kind,
               const std::atomic<int64_t>* pClock = nullptr, int iWithin = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    mapFail[str_key] = {str_kind, iCount, pClock, iWithin, -1};
  }
  // Whether failures armed earlier are still waiting for their calls.
  bool FailureArmed() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : mapFail) {
      if (entry.second.iLeft > 0) return true;
    }
    return false;
  }
  void ArmKill(const std::string& str_key, int iNth, bool bAfter, Fn fnSnapshot) {
    std::lock_guard<std::mutex> lock(mutex);
    bKillArmed = true;
    str_kill_key = str_key;
    iKillLeft = iNth;
    bKillAfter = bAfter;
    fnDie = std::move(fnSnapshot);
  }
  void ArmTrigger(const std::string& str_key, const std::string& str_id, bool bAfter, Fn fn) {
    std::lock_guard<std::mutex> lock(mutex);
    vTriggers.push_back({str_key, str_id, bAfter, std::move(fn)});
  }
  // The next call of str_key on str_id waits when it begins (bAfter: once it has ended) until a
  // call of str_until_key on str_until_id has ended (also one that ended before), at most
  // kHoldDeadline.
  void ArmHold(const std::string& str_key, const std::string& str_id, bool bAfter,
               const std::string& str_until_key, const std::string& str_until_id) {
    std::lock_guard<std::mutex> lock(mutex);
    vHolds.push_back({str_key, str_id, bAfter, str_until_key, str_until_id, false, false});
  }
  // Failures, the kill, the triggers and the holds that did not happen are called off.
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    mapFail.clear();
    bKillArmed = false;
    vTriggers.clear();
    ReleaseHoldsLocked();
  }
  bool Dead() {
    std::lock_guard<std::mutex> lock(mutex);
    return bDead;
  }
  void Revive() {
    std::lock_guard<std::mutex> lock(mutex);
    bDead = false;
  }
  int Deletes(FileTableType side) {
    std::lock_guard<std::mutex> lock(mutex);
    return aDeletes[side == Local ? 0 : 1];
  }

 private:
  struct Trigger {
    std::string str_key;
    std::string str_id;
    bool bAfter;
    Fn fn;
  };

  void DieLocked() {
    if (fnDie) fnDie();
    bDead = true;
    ReleaseHoldsLocked();
  }
  void ReleaseHoldsLocked() {
    for (Hold& hold : vHolds) hold.bReleased = true;
    cvHold.notify_all();
  }
  // A call that a hold is armed for waits (once) until the hold is released.
  void WaitIfHeld(const std::string& str_key, const std::string& str_id, bool bAfter) {
    std::unique_lock<std::mutex> lock(mutex);
    for (size_t i = 0; i < vHolds.size(); ++i) {
      Hold& hold = vHolds[i];
      if (hold.bTaken || hold.bAfter != bAfter || hold.str_key != str_key ||
          hold.str_id != str_id) {
        continue;
      }
      hold.bTaken = true;
      // By index: the list may grow while this call waits.
      cvHold.wait_for(lock, kHoldDeadline, [&] { return vHolds[i].bReleased; });
      if (bDead) throw std::runtime_error("killed");
      return;
    }
  }
  Fn TakeTrigger(const std::string& str_key, const std::string& str_id, bool bAfter) {
    for (auto it = vTriggers.begin(); it != vTriggers.end(); ++it) {
      if (it->str_key == str_key && it->str_id == str_id && it->bAfter == bAfter) {
        Fn fn = std::move(it->fn);
        vTriggers.erase(it);
        return fn;
      }
    }
    return nullptr;
  }

  std::mutex mutex;
  bool bDead = false;
  struct Failure {
    std::string str_kind;
    int iLeft;
    const std::atomic<int64_t>* pClock;  // null: until used up
    int iWithin;
    int64_t i64Until;  // -1 until the first failure
  };
  std::map<std::string, Failure> mapFail;
  bool bKillArmed = false;
  std::string str_kill_key;
  int iKillLeft = 0;
  bool bKillAfter = false;
  Fn fnDie;
  std::vector<Trigger> vTriggers;
  struct Hold {
    std::string str_key;
    std::string str_id;
    bool bAfter;
    std::string str_until_key;
    std::string str_until_id;
    bool bReleased;
    bool bTaken;
  };
  std::vector<Hold> vHolds;
  std::condition_variable cvHold;
  int aDeletes[2] = {0, 0};
};

// The engine's view of a side that outlives the engine: every call goes to the side's memory
// back-end; the calls that carry data or change the side also report their end.
class ProxyFS : public FileSystem {
 public:
  ProxyFS(MemoryFS& fs, Controller& ctl, FileTableType side) : fs(fs), ctl(ctl), side(side) {}
  int64_t GetQuotaSpace() override { return fs.GetQuotaSpace(); }
  int64_t GetFreeSpace() override { return fs.GetFreeSpace(); }
  int64_t GetUsedSpace() override { return fs.GetUsedSpace(); }
  std::string GetRootID() override { return fs.GetRootID(); }
  std::unique_ptr<FileInfo> CreatFolder(std::string str_name, std::string str_parent) override {
    auto up = fs.CreatFolder(str_name, str_parent);
    ctl.After(side, "CreatFolder", str_parent);
    return up;
  }
  std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) override {
    auto up = fs.GetFileInfo(str_id);
    ctl.After(side, "GetFileInfo", str_id);
    return up;
  }
  std::unique_ptr<FileInfo> GetRootInfo() override { return fs.GetRootInfo(); }
  std::unique_ptr<FileInfo> GetFile(File_Media& fm, std::string str_id) override {
    auto up = fs.GetFile(fm, str_id);
    ctl.After(side, "GetFile", str_id);
    return up;
  }
  std::unique_ptr<FileInfo> PutFile(File_Media& fm, std::string str_name,
                                    std::string str_parent) override {
    auto up = fs.PutFile(fm, str_name, str_parent);
    ctl.After(side, "PutFile", str_parent);
    return up;
  }
  std::unique_ptr<FileInfo> UpdateFile(File_Media& fm, std::string str_id) override {
    auto up = fs.UpdateFile(fm, str_id);
    ctl.After(side, "UpdateFile", str_id);
    return up;
  }
  std::unique_ptr<FileInfo> UpdateFileIf(File_Media& fm, std::string str_id, int64_t iSize,
                                         int64_t iMtime) override {
    auto up = fs.UpdateFileIf(fm, str_id, iSize, iMtime);
    ctl.After(side, "UpdateFile", str_id);
    return up;
  }
  using FileSystem::ListFolder;
  std::unique_ptr<FileList> ListFolder(std::string str_folder) override {
    return fs.ListFolder(str_folder);
  }
  std::unique_ptr<ChangeList> ListChange() override { return fs.ListChange(); }
  std::unique_ptr<ChangeList> ListChange(std::string str_cursor) override {
    return fs.ListChange(str_cursor);
  }
  std::unique_ptr<FileInfo> Delete(std::string str_id) override {
    auto up = fs.Delete(str_id);
    ctl.After(side, "Delete", str_id);
    return up;
  }
  std::unique_ptr<FileInfo> Rename(std::string str_id, std::string str_new_name,
                                   std::string str_new_parent) override {
    auto up = fs.Rename(str_id, str_new_name, str_new_parent);
    ctl.After(side, "Rename", str_id);
    return up;
  }
  std::string CleanName(std::string str_name, std::string str_parent) override {
    return fs.CleanName(str_name, str_parent);
  }

 private:
  MemoryFS& fs;
  Controller& ctl;
  FileTableType side;
};

// ---------------------------------------------------------------------------------------------
// One engine: the sync module and its three workers, each held at its waits.

// Where a worker waits until the test lets it go on.
class Gate {
 public:
  // Worker side.
  void Park() {
    std::unique_lock<std::mutex> lock(mutex);
    ++iParks;
    cv.notify_all();
    cv.wait(lock, [&] { return bGo || bOpen; });
    bGo = false;
  }
  // Test side: lets the parked worker go on and waits until it parks again or ends; false when it
  // did neither within the deadline.
  bool Step() {
    std::unique_lock<std::mutex> lock(mutex);
    int iBefore = iParks;
    bGo = true;
    cv.notify_all();
    return cv.wait_for(lock, kStepDeadline, [&] { return iParks > iBefore || bEnded; });
  }
  bool WaitFirstPark() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kStepDeadline, [&] { return iParks > 0 || bEnded; });
  }
  // Every wait from now on returns at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    bOpen = true;
    cv.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    bEnded = true;
    cv.notify_all();
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex);
    return bEnded;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int iParks = 0;
  bool bGo = false;
  bool bOpen = false;
  bool bEnded = false;
};

enum Worker { kLocalIndexer = 0, kRemoteIndexer = 1, kSyncLoop = 2 };
const char* const kWorkerNames[] = {"local indexer", "remote indexer", "sync loop"};

// Which indexer a thread is (the indexers share one sleep seam).
thread_local int t_iIndexer = 0;

class Engine {
 public:
  // The engine's waits pass time on clock (whole seconds), which its failure records read: time
  // goes by only while a worker waits, by as much as it waits.
  Engine(SyncModule::Options options, std::atomic<int64_t>& clock,
         std::function<void(const std::string&)> fnProblem)
      : fnProblem(std::move(fnProblem)) {
    upModule = std::make_unique<SyncModule>(std::move(options));
    SyncModule& m = *upModule;
    auto fnPass = [&clock](std::chrono::milliseconds ms) {
      clock += std::max<int64_t>(1, static_cast<int64_t>(ms.count() / 1000));
    };
    SyncModulePeer::Errors(m).SetClock([&clock] { return static_cast<time_t>(clock.load()); });
    // An entry that could not be read is looked at again after a pause on the same clock.
    SyncModulePeer::IndexNow(m) = [&clock] { return static_cast<int64_t>(clock.load()); };
    SyncModulePeer::LoopSleep(m) = [this, fnPass](std::chrono::milliseconds ms) {
      fnPass(ms);
      aGates[kSyncLoop].Park();
    };
    SyncModulePeer::IndexSleep(m) = [this, fnPass](std::chrono::milliseconds ms) {
      fnPass(ms);
      aGates[t_iIndexer].Park();
    };
    for (int iSide : {kLocalIndexer, kRemoteIndexer}) {
      aThreads[iSide] = std::thread([this, iSide] {
        t_iIndexer = iSide;
        aGates[iSide].Park();
        Guarded(iSide, [&] {
          if (SyncModulePeer::Running(*upModule)) {
            SyncModulePeer::DoUpdate(*upModule, static_cast<FileTableType>(iSide));
          }
        });
      });
    }
    aThreads[kSyncLoop] = std::thread([this] { Guarded(kSyncLoop, [&] { upModule->Sync(); }); });
    for (Gate& gate : aGates) {
      if (!gate.WaitFirstPark()) this->fnProblem("a worker of a new engine never reached its wait");
    }
  }
  ~Engine() { Stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  SyncModule& M() { return *upModule; }

  // Lets the worker run to its next wait; false when it hangs.
  bool Step(Worker worker) {
    if (aGates[worker].Ended()) return true;
    if (aGates[worker].Step()) return true;
    fnProblem(std::string("the ") + kWorkerNames[worker] + " did not come back to its wait within " +
              std::to_string(kStepDeadline.count()) + " ms");
    return false;
  }
  // The loop waits with nothing to do.
  bool Idle() {
    SyncModule& m = *upModule;
    return SyncModulePeer::Queue(m).empty() && !SyncModulePeer::Syncing(m) &&
           SyncModulePeer::EventMode(m);
  }
  void Stop() {
    if (!upModule) return;
    SyncModulePeer::Running(*upModule) = false;
    for (Gate& gate : aGates) gate.Open();
    for (std::thread& thread : aThreads) {
      if (thread.joinable()) thread.join();
    }
    upModule.reset();
  }

 private:
  void Guarded(int iWorker, const std::function<void()>& fnBody) {
    try {
      fnBody();
    } catch (const std::exception& e) {
      if (SyncModulePeer::Running(*upModule)) {
        fnProblem(std::string("the ") + kWorkerNames[iWorker] + " ended with: " + e.what());
      }
    }
    aGates[iWorker].End();
  }

  std::function<void(const std::string&)> fnProblem;
  std::unique_ptr<SyncModule> upModule;
  Gate aGates[3];
  std::thread aThreads[3];
};

// ---------------------------------------------------------------------------------------------
// The two sides, the users acting on them and the engines syncing them.

// What a kill leaves: the database and the cursor files as they stood.
struct Snapshot {
  bool bTaken = false;
  std::map<std::string, std::optional<std::string>> mapFiles;
};

class Rig {
 public:
  explicit Rig(const Mode& mode) : mode(mode) {
    str_conf = dir / "conf";
    str_root = dir / "root";
    ::mkdir(str_conf.c_str(), 0700);
    ::mkdir(str_root.c_str(), 0700);
    local.SetHook([this](const std::string& op, const std::string& id) { ctl.Before(Local, op, id); });
    remote.SetHook([this](const std::string& op, const std::string& id) { ctl.Before(Remote, op, id); });
    upEngine = NewEngine();
  }
  ~Rig() { upEngine.reset(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs one step of the script language (tests/support/convergence_script.h, and below).
  void Do(const Step& step) {
    {
      std::lock_guard<std::recursive_mutex> lock(userMutex);
      vDone.push_back(step.ToString());
    }
    const std::string& str_first = step.Word(0);
    if (str_first == "L" || str_first == "R") {
      if (!DoUser(step)) Note("  # skipped: nothing fits");
    } else if (str_first == "step") {
      const std::string& str_what = step.Word(1);
      Worker worker = str_what == "L" ? kLocalIndexer : str_what == "R" ? kRemoteIndexer : kSyncLoop;
      StepWorker(worker);
    } else if (str_first == "settle") {
      Settle();
    } else if (str_first == "restart") {
      upEngine.reset();
      upEngine = NewEngine();
    } else if (str_first == "kill") {
      // kill <side> <op> <n> <before|after>: the engine dies at the n-th such call from now.
      ctl.ArmKill(Key(Side(step.Word(1)), step.Word(2)), std::stoi(step.Word(3)),
                  step.Word(4) == "after", [this] { TakeSnapshot(); });
    } else if (str_first == "fail") {
      // fail <side> <op> <n> <503|429|EIO> [within <s>]: the next n such calls fail (only those
      // within s seconds of the engines' time from the first: a burst). One armed failure at a
      // time: two of them may meet in one item's transfer, and three failures of an item mark it
      // failing by design.
      if (ctl.FailureArmed()) {
        Note("  # skipped: a failure is still armed");
      } else if (step.Word(5) == "within") {
        ctl.ArmFail(Key(Side(step.Word(1)), step.Word(2)), std::stoi(step.Word(3)), step.Word(4),
                    &clock, std::stoi(step.Word(6)));
      } else {
        ctl.ArmFail(Key(Side(step.Word(1)), step.Word(2)), std::stoi(step.Word(3)), step.Word(4));
      }
    } else if (str_first == "hold") {
      // hold <side> <op> "<path>" [after] until <side> <op> "<path>": the engine's next call of
      // that operation on that item waits when it begins (or once it has ended) until a call of
      // the other operation on the other item has ended; so two transfers that run side by side
      // meet in one order.
      size_t iUntil = step.Word(4) == "after" ? 5 : 4;
      FileTableType side = Side(step.Word(1));
      FileTableType untilSide = Side(step.Word(iUntil + 1));
      std::string str_id = side == Local ? LocalItem(step.Word(3)) : RemoteItem(step.Word(3));
      std::string str_until_id = untilSide == Local ? LocalItem(step.Word(iUntil + 3))
                                                    : RemoteItem(step.Word(iUntil + 3));
      if (step.Word(iUntil) != "until") {
        throw std::invalid_argument("hold without until: " + step.ToString());
      }
      if (str_id.empty() || str_until_id.empty()) {
        Note("  # skipped: nothing fits");
        return;
      }
      ctl.ArmHold(Key(side, step.Word(2)), str_id, iUntil == 5,
                  Key(untilSide, step.Word(iUntil + 2)), str_until_id);
    } else if (str_first == "on") {
      // on <side> <op> "<path>" <before|after> <user step>: a user acts when the engine's call of
      // that operation on that item begins or has ended.
      FileTableType side = Side(step.Word(1));
      std::string str_id = side == Local ? LocalItem(step.Word(3)) : RemoteItem(step.Word(3));
      if (str_id.empty()) {
        Note("  # skipped: nothing fits");
        return;
      }
      Step nested = step.Tail(5);
      ctl.ArmTrigger(Key(side, step.Word(2)), str_id, step.Word(4) == "after", [this, nested] {
        Note("  # now: " + nested.ToString());
        if (!DoUser(nested)) Note("  # skipped: nothing fits");
      });
    } else if (!str_first.empty() && str_first[0] != '#') {
      throw std::invalid_argument("unknown step: " + step.ToString());
    }
  }

  // Runs the engine until nothing is left to do: both indexers, then the loop until it waits idle
  // with every transfer done, until a round changes neither side. False when it never got there.
  bool Settle() {
    for (int iRound = 0; iRound < kSettleRounds; ++iRound) {
      int64_t iSeq = local.ChangeSeq() + remote.ChangeSeq();
      if (!StepWorker(kLocalIndexer) || !StepWorker(kRemoteIndexer)) return false;
      // Idle for a while: an item resting after a failure is tried again once its pause is over.
      // A loop still in its first phase waits for an index that may have failed this round: the
      // indexers go again before the loop's minute of waits is up.
      int iIdle = 0;
      for (int i = 0; i < kLoopSteps && iIdle < kQuietSteps && !bRevived; ++i) {
        if (!StepWorker(kSyncLoop)) return false;
        iIdle = !bRevived && upEngine->Idle() ? iIdle + 1 : 0;
      }
      if (iIdle >= kQuietSteps && local.ChangeSeq() + remote.ChangeSeq() == iSeq) return true;
    }
    Problem("the engine was not quiet after " + std::to_string(kSettleRounds) + " rounds");
    return false;
  }

  // The last settling of a run: what is still armed may happen during the first one; nothing
  // is injected in the second, which must find the engine quiet at once or bring it there.
  bool FinalSettle() {
    Note("settle");
    if (!Settle()) return false;
    ctl.Disarm();
    if (FailingOnlyByInjection()) {
      // Three failures mark an item failing until it changes or the engine starts again, as
      // designed, and the failures of several fail steps may add up so on one item. The next
      // engine tries it again: the test judges the sync, not how often it was made to fail.
      Note("  # restarted: only injected failures left items failing");
      upEngine.reset();
      upEngine = NewEngine();
    }
    return Settle();
  }

  // Whether the engine lists items as failing, each for a failure the test injected.
  bool FailingOnlyByInjection() {
    Json list = SyncModulePeer::Errors(upEngine->M()).GetJsonList();
    for (int i = 0; i < list.GetArraySize(); ++i) {
      if (list[i]["msg"].ToString().find("injected") == std::string::npos) return false;
    }
    return list.GetArraySize() > 0;
  }

  cv::Verdict Judge() {
    cv::Node nas = Tree(local, local.GetRootID());
    cv::Node drive = Tree(remote, remote.GetRootID());
    cv::Switches switches;
    switches.bCarryNasRemovals = mode.bDeleteRemote;
    switches.bCarryDriveRemovals = mode.bDeleteLocal;
    cv::Verdict verdict = cv::Judge(nas, drive, history, switches);
    if (!mode.bDeleteLocal && ctl.Deletes(Local) > 0) {
      verdict.vFindings.push_back({"deleted", "", std::to_string(ctl.Deletes(Local)) +
                                                      " deletions on the NAS with local deletion off"});
    }
    if (!mode.bDeleteRemote && ctl.Deletes(Remote) > 0) {
      verdict.vFindings.push_back({"deleted", "", std::to_string(ctl.Deletes(Remote)) +
                                                      " deletions on the Drive with remote deletion off"});
    }
    for (cv::Finding& finding : verdict.vFindings) {
      if (finding.str_kind == "lost" && InTrash(finding.str_detail)) {
        finding.str_detail += " (the Drive's trash holds it)";
      }
    }
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    for (const std::string& str_problem : vProblems) verdict.vFindings.push_back({"engine", "", str_problem});
    return verdict;
  }

  // Whether a trashed Drive file holds the content quoted in a finding's text.
  bool InTrash(const std::string& str_detail) {
    for (const std::string& str_id : remote.AllIds()) {
      MemoryFS::Item item = remote.Get(str_id);
      if (!item.bFolder && !item.str_content.empty() &&
          str_detail.find("\"" + item.str_content + "\"") != std::string::npos && item.bDeleted) {
        return true;
      }
    }
    return false;
  }

  std::string Trees() {
    return "NAS:\n" + cv::Render(Tree(local, local.GetRootID())) + "Drive:\n" +
           cv::Render(Tree(remote, remote.GetRootID()));
  }
  std::vector<std::string> Done() {
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    return vDone;
  }
  bool Hung() {
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    return bHung;
  }

  // --- what the random scenario needs to pick its steps ---
  // Live items below the root, by path (parents first); Drive paths by names. Not in the order
  // of the Drive's ids: the engine's transfers run side by side, so the order in which they made
  // items differs from run to run, and a seed must pick the same steps in every run.
  std::vector<cv::Picker::Item> Items(cv::Side who) {
    std::vector<cv::Picker::Item> vItems;
    MemoryFS& fs = who == cv::Nas ? local : remote;
    std::function<void(const std::string&, const std::string&)> fnWalk =
        [&](const std::string& str_id, const std::string& str_path) {
          for (auto& spChild : fs.ListLive(str_id)) {
            std::string str_child = Path_Join(str_path, spChild->str_name);
            vItems.push_back({str_child, spChild->bFolder});
            if (spChild->bFolder) fnWalk(spChild->str_id, str_child);
          }
        };
    fnWalk(fs.GetRootID(), "/");
    std::sort(vItems.begin(), vItems.end(),
              [](const cv::Picker::Item& a, const cv::Picker::Item& b) {
                return a.str_path != b.str_path ? a.str_path < b.str_path : a.bFolder < b.bFolder;
              });
    return vItems;
  }

 private:
  static FileTableType Side(const std::string& str_word) { return str_word == "L" ? Local : Remote; }
  // Drive ids "idN" in the order they were made.
  static bool IdLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

  std::unique_ptr<Engine> NewEngine() {
    SyncModule::Options options;
    options.str_conf_folder = str_conf;
    Sync_Setting setting;
    setting.str_LocalPath = str_root;
    setting.bDeleteLocal = mode.bDeleteLocal;
    setting.bDeleteRemote = mode.bDeleteRemote;
    options.setting = setting;
    options.upLocal = std::make_unique<ProxyFS>(local, ctl, Local);
    options.upRemote = std::make_unique<ProxyFS>(remote, ctl, Remote);
    bRevived = true;
    return std::make_unique<Engine>(std::move(options), clock,
                                    [this](const std::string& str_problem) { Problem(str_problem); });
  }

  // Lets a worker go on; a kill on the way is followed by the next engine. False on a hang.
  bool StepWorker(Worker worker) {
    bRevived = false;
    if (!upEngine->Step(worker)) {
      std::lock_guard<std::recursive_mutex> lock(userMutex);
      bHung = true;
      return false;
    }
    if (worker == kSyncLoop && !ctl.Dead()) SyncModulePeer::Pool(upEngine->M()).Wait();
    if (ctl.Dead()) Revive();
    return true;
  }

  void Revive() {
    Note("  # killed here");
    upEngine.reset();
    RestoreSnapshot();
    ctl.Revive();
    upEngine = NewEngine();
  }

  // The files a kill leaves as they are at that moment.
  std::vector<std::string> StateFiles() {
    return {str_conf + "/" + Cursor_File_Name, str_conf + "/" + Record_Stack_File_Name};
  }
  void TakeSnapshot() {
    snapshot = Snapshot();
    std::string str_db = str_conf + "/" + Sqlite_File_Name;
    std::string str_copy = str_conf + "/snapshot.sqlite";
    sqlite3* pFrom = nullptr;
    sqlite3* pTo = nullptr;
    bool bOk = sqlite3_open_v2(str_db.c_str(), &pFrom, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
               sqlite3_open(str_copy.c_str(), &pTo) == SQLITE_OK;
    if (bOk) {
      sqlite3_busy_timeout(pFrom, 5000);
      sqlite3_backup* pBackup = sqlite3_backup_init(pTo, "main", pFrom, "main");
      bOk = pBackup != nullptr && sqlite3_backup_step(pBackup, -1) == SQLITE_DONE;
      if (pBackup) sqlite3_backup_finish(pBackup);
    }
    sqlite3_close(pFrom);
    sqlite3_close(pTo);
    if (!bOk) {
      Problem("the database could not be copied at the kill");
      return;
    }
    snapshot.mapFiles[str_db] = testenv::ReadFile(str_copy);
    unlink(str_copy.c_str());
    for (const std::string& str_file : StateFiles()) {
      snapshot.mapFiles[str_file] =
          testenv::Exists(str_file) ? std::optional<std::string>(testenv::ReadFile(str_file)) : std::nullopt;
    }
    snapshot.bTaken = true;
  }
  void RestoreSnapshot() {
    if (!snapshot.bTaken) return;
    std::string str_db = str_conf + "/" + Sqlite_File_Name;
    for (const char* pszSuffix : {"-journal", "-wal", "-shm"}) unlink((str_db + pszSuffix).c_str());
    for (auto& entry : snapshot.mapFiles) {
      if (entry.second) {
        testenv::WriteFile(entry.first, *entry.second);
      } else {
        unlink(entry.first.c_str());
      }
    }
    snapshot = Snapshot();
  }

  void Problem(const std::string& str_problem) {
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    vProblems.push_back(str_problem);
  }
  void Note(const std::string& str_note) {
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    vDone.push_back(str_note);
  }

  // --- user actions ---
  std::string NewContent() { return "v" + std::to_string(++iVersion); }
  int64_t Tick() { return ++iClock; }

  cv::Node Tree(MemoryFS& fs, const std::string& str_id) {
    MemoryFS::Item item = fs.Get(str_id);
    cv::Node node;
    node.str_name = item.str_name;
    node.bFolder = item.bFolder;
    node.str_content = item.str_content;
    if (item.bFolder) {
      for (auto& spChild : fs.ListLive(str_id)) node.vChildren.push_back(Tree(fs, spChild->str_id));
    }
    return node;
  }
  bool IsLive(MemoryFS& fs, const std::string& str_id) {
    return !str_id.empty() && fs.Has(str_id) && !fs.Get(str_id).bDeleted;
  }
  // The local item of a path, "" when there is none.
  std::string LocalItem(const std::string& str_path) {
    return IsLive(local, str_path) ? str_path : "";
  }
  // The Drive item of a path of names: of several items of one name the oldest (a folder, where
  // the path goes on below it); "" when none.
  std::string RemoteItem(const std::string& str_path) {
    std::string str_id = remote.GetRootID();
    size_t iStart = 1;
    while (iStart < str_path.size()) {
      size_t iEnd = str_path.find('/', iStart);
      if (iEnd == std::string::npos) iEnd = str_path.size();
      std::string str_name = str_path.substr(iStart, iEnd - iStart);
      bool bFolderOnly = iEnd < str_path.size();
      iStart = iEnd + 1;
      std::string str_found;
      for (auto& spChild : remote.ListLive(str_id)) {
        if (bFolderOnly && !spChild->bFolder) continue;
        if (spChild->str_name == str_name && (str_found.empty() || IdLess(spChild->str_id, str_found))) {
          str_found = spChild->str_id;
        }
      }
      if (str_found.empty()) return "";
      str_id = str_found;
    }
    return str_id;
  }
  // The trashed Drive item of a path of names whose folder is live: of several the oldest; "".
  std::string RemoteTrashed(const std::string& str_path) {
    std::string str_parent =
        Dirname(str_path) == "/" ? remote.GetRootID() : RemoteItem(Dirname(str_path));
    if (str_parent.empty()) return "";
    std::string str_found;
    for (const std::string& str_id : remote.AllIds()) {
      MemoryFS::Item item = remote.Get(str_id);
      if (!item.bDeleted || item.str_name != Basename(str_path)) continue;
      if (std::find(item.vParents.begin(), item.vParents.end(), str_parent) ==
          item.vParents.end()) {
        continue;
      }
      if (str_found.empty() || IdLess(str_id, str_found)) str_found = str_id;
    }
    return str_found;
  }
  bool Inside(MemoryFS& fs, const std::string& str_id, const std::string& str_ancestor) {
    std::string str_cur = str_id;
    for (int i = 0; i < 100 && str_cur != fs.GetRootID(); ++i) {
      if (str_cur == str_ancestor) return true;
      str_cur = fs.Get(str_cur).vParents.at(0);
    }
    return str_cur == str_ancestor;
  }

  static FileTableType OtherSide(FileTableType side) { return side == Local ? Remote : Local; }
  // The folder of the other side at the path of folder str_folder of `side`, names compared as the
  // judge compares them (of several, the first listed); "" when there is none.
  std::string Mirror(FileTableType side, const std::string& str_folder) {
    MemoryFS& fs = side == Local ? local : remote;
    std::vector<std::string> vNames;
    for (std::string str_cur = str_folder; str_cur != fs.GetRootID();) {
      MemoryFS::Item item = fs.Get(str_cur);
      vNames.insert(vNames.begin(), item.str_name);
      str_cur = item.vParents.at(0);
    }
    MemoryFS& other = side == Local ? remote : local;
    std::string str_mirror = other.GetRootID();
    for (const std::string& str_name : vNames) {
      std::string str_next;
      for (auto& spChild : other.ListLive(str_mirror)) {
        if (spChild->bFolder &&
            cv::CanonicalName(spChild->str_name) == cv::CanonicalName(str_name)) {
          str_next = spChild->str_id;
          break;
        }
      }
      if (str_next.empty()) return "";
      str_mirror = str_next;
    }
    return str_mirror;
  }
  // Whether folder str_folder of `side` holds a file other than str_except of that name (as the
  // judge compares names) and content.
  bool HoldsFile(FileTableType side, const std::string& str_folder, const std::string& str_name,
                 const std::string& str_content, const std::string& str_except) {
    if (str_folder.empty()) return false;
    for (auto& spChild : (side == Local ? local : remote).ListLive(str_folder)) {
      if (spChild->str_id != str_except && !spChild->bFolder &&
          cv::CanonicalName(spChild->str_name) == cv::CanonicalName(str_name) &&
          spChild->str_content == str_content) {
        return true;
      }
    }
    return false;
  }

  // A user action; false when its target is not there (or the action does not fit it).
  bool DoUser(const Step& step) {
    std::lock_guard<std::recursive_mutex> lock(userMutex);
    FileTableType side = Side(step.Word(0));
    cv::Side who = side == Local ? cv::Nas : cv::Drive;
    MemoryFS& fs = side == Local ? local : remote;
    const std::string& str_verb = step.Word(1);
    const std::string& str_path = step.Word(2);
    auto fnItem = [&](const std::string& str_p) { return side == Local ? LocalItem(str_p) : RemoteItem(str_p); };

    if (str_verb == "new" || str_verb == "mkdir") {
      std::string str_parent = fnItem(Dirname(str_path));
      if (str_parent.empty() && Dirname(str_path) == "/") str_parent = fs.GetRootID();
      if (str_parent.empty() || !fs.Get(str_parent).bFolder) return false;
      std::string str_name = Basename(str_path);
      if (side == Local && local.Has(str_path)) return false;
      if (str_verb == "mkdir") {
        fs.AddFolder(str_parent, str_name);
      } else {
        std::string str_content = NewContent();
        fs.AddFile(str_parent, str_name, str_content, Tick());
        history.Wrote(str_content);
      }
      return true;
    }

    if (side == Remote && str_verb == "restore") {
      std::string str_trashed = RemoteTrashed(str_path);
      if (str_trashed.empty()) return false;
      try {
        remote.Restore(str_trashed);
      } catch (const std::logic_error&) {
        return false;  // its folder is in the trash too
      }
      history.Restored(who, Tree(remote, str_trashed));
      return true;
    }
    std::string str_id = fnItem(str_path);
    if (str_id.empty()) return false;
    MemoryFS::Item item = fs.Get(str_id);
    if (str_verb == "touch") {
      if (item.bFolder) return false;
      fs.SetContent(str_id, item.str_content, Tick());
      return true;
    }
    if (str_verb == "write" || str_verb == "append") {
      if (item.bFolder) return false;
      std::string str_content =
          str_verb == "write" ? NewContent() : item.str_content + "+" + NewContent();
      fs.SetContent(str_id, str_content, Tick());
      history.Replaced(who, item.str_content, str_content);
      history.Wrote(str_content);
      return true;
    }
    if (str_verb == "rename" || str_verb == "move") {
      std::string str_parent = item.vParents.at(0);
      std::string str_name = item.str_name;
      if (str_verb == "rename") {
        str_name = step.Word(3);
      } else {
        std::string str_dest = step.Word(3) == "/" ? fs.GetRootID() : fnItem(step.Word(3));
        if (str_dest.empty() || !fs.Get(str_dest).bFolder || Inside(fs, str_dest, str_id)) return false;
        str_parent = str_dest;
      }
      if (side == Local && local.Has(Path_Join(str_parent, str_name))) return false;
      cv::Node node = Tree(fs, str_id);
      if (!item.bFolder && (HoldsFile(side, str_parent, str_name, item.str_content, str_id) ||
                            HoldsFile(OtherSide(side), Mirror(side, str_parent), str_name,
                                      item.str_content, ""))) {
        // Beside another copy of its content on this side, or where the other side's user put
        // that content under that name and the engine has yet to bring it over: the users made
        // the two copies, whichever side the sync then shows both on.
        history.MadeTwin(who, str_name, item.str_content);
      }
      if (str_verb == "rename") {
        fs.Rename(str_id, str_name);
      } else {
        fs.Move(str_id, str_parent);
      }
      history.MovedAway(who, node, str_name);
      return true;
    }
    if ((side == Local && str_verb == "del") || (side == Remote && (str_verb == "trash" || str_verb == "purge"))) {
      cv::Node node = Tree(fs, str_id);
      if (str_verb == "trash") {
        remote.Trash(str_id);
      } else {
        fs.Remove(str_id);
      }
      history.Removed(who, node);
      return true;
    }
    throw std::invalid_argument("unknown user step: " + step.ToString());
  }

  const Mode mode;
  testenv::TempDir dir;
  std::string str_conf;
  std::string str_root;
  // The sides outlive every engine.
  MemoryFS local{MemoryFS::PathIds};
  MemoryFS remote{MemoryFS::OpaqueIds};
  Controller ctl;
  cv::History history;
  // User actions come from the test and, through triggers, from transfer threads.
  std::recursive_mutex userMutex;
  int64_t iClock = kClock0;
  int iVersion = 0;
  std::vector<std::string> vDone;
  std::vector<std::string> vProblems;
  bool bHung = false;
  bool bRevived = false;
  Snapshot snapshot;
  // The engines' time (see Engine).
  std::atomic<int64_t> clock{kClock0 + 100000000};
  std::unique_ptr<Engine> upEngine;
};

// ---------------------------------------------------------------------------------------------
// The random scenario of a seed.

class Scenario {
 public:
  Scenario(uint32_t iSeed, Rig& rig)
      : rig(rig), picker(iSeed, [&rig](cv::Side side) { return rig.Items(side); }) {}

  void Run() {
    int iStart = picker.Between(3, 7);
    for (int i = 0; i < iStart; ++i) Do(picker.Create(AnySide()));
    Do(Words({"settle"}));
    int iRounds = picker.Between(5, 9);
    for (int iRound = 0; iRound < iRounds && !rig.Hung(); ++iRound) {
      std::vector<std::function<Step()>> vBatch;
      int iUser = picker.Between(1, 5);
      for (int i = 0; i < iUser; ++i) vBatch.push_back([this] { return picker.User(AnySide()); });
      if (picker.Chance(0.25)) vBatch.push_back([this] { return Trigger(); });
      if (picker.Chance(0.2)) vBatch.push_back([this] { return Fail(); });
      double dRestart = picker.Uniform();
      if (dRestart < 0.12) {
        vBatch.push_back([] { return Words({"restart"}); });
      } else if (dRestart < 0.3) {
        vBatch.push_back([this] { return Kill(); });
      }
      std::shuffle(vBatch.begin(), vBatch.end(), picker.Rng());
      for (auto& fnMake : vBatch) Do(fnMake());
      // Both users at one item before the engine has seen either.
      if (picker.Chance(0.35)) {
        for (const Step& step : picker.Both()) Do(step);
      }
      if (picker.Chance(0.12)) {
        for (const Step& step : picker.TrashAndRestore()) Do(step);
      }
      if (picker.Chance(0.12)) {
        for (const Step& step : picker.RenameThenEdit()) Do(step);
      }
      if (picker.Chance(0.4)) {
        Do(Words({"settle"}));
      } else {
        int iSteps = picker.Between(0, 4);
        for (int i = 0; i < iSteps; ++i) {
          double d = picker.Uniform();
          Do(Words({"step", d < 0.5 ? "S" : d < 0.8 ? "L" : "R"}));
        }
      }
    }
  }

 private:
  void Do(const Step& step) {
    if (!rig.Hung()) rig.Do(step);
  }
  static Step Words(std::initializer_list<const char*> words) {
    Step step;
    for (const char* psz : words) step.Add(psz);
    return step;
  }
  cv::Side AnySide() { return picker.Chance(0.5) ? cv::Nas : cv::Drive; }

  // A user acts on an item while a transfer of it is on its way.
  Step Trigger() {
    cv::Side side = AnySide();
    std::vector<cv::Picker::Item> vFiles = picker.Of(side, 0);
    if (vFiles.empty()) return picker.Create(side);
    std::string str_path = vFiles[static_cast<size_t>(picker.Between(0, static_cast<int>(vFiles.size()) - 1))].str_path;
    Step step;
    step.Add("on");
    step.Add(cv::Picker::SideWord(side));
    step.Add(picker.Chance(0.7) ? "GetFile" : "UpdateFile");
    step.Add(str_path, true);
    step.Add(picker.Chance(0.7) ? "after" : "before");
    // The same item, or the item of the same path on the other side.
    cv::Side actor = picker.Chance(0.5) ? side : side == cv::Nas ? cv::Drive : cv::Nas;
    step.Add(cv::Picker::SideWord(actor));
    double d = picker.Uniform();
    if (d < 0.4) {
      step.Add(picker.Chance(0.5) ? "append" : "write");
      step.Add(str_path, true);
    } else if (d < 0.7) {
      step.Add("rename");
      step.Add(str_path, true);
      step.Add(picker.Name(actor, Dirname(str_path), false), true);
    } else {
      step.Add(actor == cv::Nas ? "del" : picker.Chance(0.5) ? "trash" : "purge");
      step.Add(str_path, true);
    }
    return step;
  }

  Step Fail() {
    static const std::vector<std::string> kOps = {"GetFile",    "PutFile",     "UpdateFile",
                                                  "CreatFolder", "Delete",     "GetFileInfo",
                                                  "ListFolder", "ChangePage", "ListChange"};
    bool bRemote = picker.Chance(0.75);
    const char* pszKind = !bRemote ? "EIO" : picker.Chance(0.5) ? "503" : "429";
    Step step;
    step.Add("fail");
    step.Add(bRemote ? "R" : "L");
    step.Add(picker.Pick(kOps));
    // Passing failures: at most two in a row, which the failure records tolerate.
    step.Add(std::to_string(picker.Between(1, 2)));
    step.Add(pszKind);
    return step;
  }

  Step Kill() {
    static const std::vector<std::string> kOps = {"GetFile", "PutFile", "UpdateFile", "CreatFolder",
                                                  "Delete"};
    Step step;
    step.Add("kill");
    step.Add(picker.Chance(0.5) ? "L" : "R");
    step.Add(picker.Pick(kOps));
    step.Add(std::to_string(picker.Between(1, 3)));
    step.Add(picker.Chance(0.6) ? "after" : "before");
    return step;
  }

  Rig& rig;
  cv::Picker picker;
};

// ---------------------------------------------------------------------------------------------
// The judge on its own: what it allows and what it finds.

cv::Node File(const std::string& str_name, const std::string& str_content) {
  cv::Node node;
  node.str_name = str_name;
  node.str_content = str_content;
  return node;
}
cv::Node Folder(const std::string& str_name, std::vector<cv::Node> vChildren) {
  cv::Node node;
  node.str_name = str_name;
  node.bFolder = true;
  node.vChildren = std::move(vChildren);
  return node;
}

struct JudgeCase {
  const char* pszName;
  std::function<void(cv::History&)> fnHistory;
  cv::Node nas;
  cv::Node drive;
  cv::Switches switches;
  std::vector<std::string> vKinds;  // kinds of the findings, in order
};

TEST(ConvergenceJudge, AllowsWhatTheSettingsLeaveAndFindsTheRest) {
  cv::Switches keep;
  cv::Switches both{true, true};
  const JudgeCase cases[] = {
      {"CleanedNamesAndCopySuffixesCompareEqual", [](cv::History&) {},
       Folder("/", {File("lt_gt_9.txt", "1"), File("a (1).txt", "2"), File("a.txt", "3")}),
       Folder("/", {File("lt<gt>9.txt", "1"), File("a.txt", "3"), File("a.txt", "2")}), keep, {}},
      {"SameNameFoldersPairByContent", [](cv::History&) {},
       Folder("/", {Folder("d (1)", {File("x", "2")}), Folder("d", {File("x", "1")})}),
       Folder("/", {Folder("d", {File("x", "1")}), Folder("d", {File("x", "2")})}), keep, {}},
      // Seed 44: the NAS renamed away one of two Drive folders "A" in keep mode; the other one,
      // "A (1)" on the NAS, pairs with the Drive folder it holds the same items as.
      {"SameNameFoldersPairWithTheFolderTheyResemble",
       [](cv::History& h) { h.MovedAway(cv::Nas, Folder("A", {}), "C"); },
       Folder("/", {Folder("A (1)", {File("x", "1"), File("y", "2")}), Folder("C", {})}),
       Folder("/", {Folder("A", {}), Folder("A", {File("x", "1"), File("y", "3")}), Folder("C", {})}),
       keep, {"missing", "missing"}},
      {"KeptByASwitchedOffDeletion",
       [](cv::History& h) { h.Removed(cv::Drive, Folder("A", {File("x", "1")})); },
       Folder("/", {Folder("A", {File("x", "1")})}), Folder("/", {}), keep, {}},
      {"AnEarlierVersionIsKeptToo",
       [](cv::History& h) {
         h.Replaced(cv::Drive, "1", "2");
         h.Removed(cv::Drive, File("x", "2"));
       },
       Folder("/", {File("x", "1")}), Folder("/", {}), keep, {}},
      {"AFolderRenamedOnTheSideThatKeptIt",
       [](cv::History& h) {
         h.Removed(cv::Nas, Folder("B", {}));
         h.MovedAway(cv::Drive, Folder("B", {}), "C");
       },
       Folder("/", {}), Folder("/", {Folder("C", {})}), keep, {}},
      {"ACarriedDeletionMustHappen",
       [](cv::History& h) { h.Removed(cv::Drive, File("x", "1")); },
       Folder("/", {File("x", "1")}), Folder("/", {}), both, {"missing"}},
      {"NewContentBesideADeletionIsNotExcused",
       [](cv::History& h) {
         h.Removed(cv::Drive, Folder("A", {}));
         h.Wrote("9");
       },
       Folder("/", {Folder("A", {File("new", "9")})}), Folder("/", {}), keep, {"missing"}},
      {"ContentOnNeitherSideIsLost",
       [](cv::History& h) {
         h.Wrote("1");
         h.Wrote("2");
         h.Removed(cv::Nas, File("x", "2"));
       },
       Folder("/", {}), Folder("/", {}), both, {"lost"}},
      // Seed 300: the Drive user renamed a file that a switched-off deletion left next to its
      // own copy, under the copy's name.
      {"TwinsAUserMadeAreNotADuplicate",
       [](cv::History& h) {
         h.MovedAway(cv::Nas, File("a.txt", "1"), "d.bin");
         h.MadeTwin(cv::Drive, "d.bin", "1");
       },
       Folder("/", {File("d.bin", "1")}), Folder("/", {File("d.bin", "1"), File("d.bin", "1")}),
       keep, {}},
      {"ARestoredVersionIsOwedAgain",
       [](cv::History& h) {
         h.Wrote("1");
         h.Removed(cv::Drive, File("x", "1"));
         h.Restored(cv::Drive, File("x", "1"));
       },
       Folder("/", {}), Folder("/", {}), keep, {"lost"}},
      // Seed 1560: the NAS user overwrote a file whose Drive item was renamed, trashed and
      // restored within one Drive poll. Google's change list gives only a file's latest state, so
      // the sync may see no more than a rename, and the NAS version replaces the restored one as
      // it would replace an unchanged one.
      {"ARestoreOwesNoVersionOverwrittenSinceTheTrash",
       [](cv::History& h) {
         h.Wrote("1");
         h.Removed(cv::Drive, File("d.bin", "1"));
         h.Replaced(cv::Nas, "1", "2");
         h.Wrote("2");
         h.Restored(cv::Drive, File("d.bin", "1"));
       },
       Folder("/", {File("d.bin", "2")}), Folder("/", {File("d.bin", "2")}), keep, {}},
      {"OneContentTwiceUnderOneName", [](cv::History&) {},
       Folder("/", {File("x.txt", "1"), File("x (1).txt", "1")}), Folder("/", {File("x.txt", "1")}),
       keep, {"duplicate", "missing"}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    cv::History history;
    c.fnHistory(history);
    cv::Verdict verdict = cv::Judge(c.nas, c.drive, history, c.switches);
    std::vector<std::string> vKinds;
    for (const cv::Finding& finding : verdict.vFindings) vKinds.push_back(finding.str_kind);
    EXPECT_EQ(vKinds, c.vKinds) << verdict.ToString();
  }
}

// ---------------------------------------------------------------------------------------------
// Running, reporting, shrinking.

struct Outcome {
  bool bOk = true;
  std::string str_report;
  std::vector<std::string> vScript;
  std::string str_first_kind;
  int iConflicts = 0;
};

int CountOf(const std::string& str_text, const std::string& str_what) {
  int iCount = 0;
  for (size_t i = str_text.find(str_what); i != std::string::npos; i = str_text.find(str_what, i + 1)) {
    ++iCount;
  }
  return iCount;
}

std::string KeepLog(const std::string& str_name, const std::string& str_log) {
  std::string str_dir = std::string(TARNWELL_BINARY_DIR) + "/convergence-failures";
  ::mkdir(str_dir.c_str(), 0755);
  std::string str_path = str_dir + "/" + str_name + ".log";
  testenv::WriteFile(str_path, str_log);
  return str_path;
}

// Runs fnScenario on a fresh rig (then the last settling) and judges the result.
Outcome Execute(const Mode& mode, const std::string& str_name,
                const std::function<void(Rig&)>& fnScenario) {
  Outcome outcome;
  testenv::StderrCapture capture;
  cv::Verdict verdict;
  std::string str_trees;
  {
    Rig rig(mode);
    fnScenario(rig);
    if (!rig.Hung()) rig.FinalSettle();
    verdict = rig.Judge();
    outcome.vScript = rig.Done();
    if (rig.Hung()) {
      // A worker that never comes back cannot be joined: say what happened before anything else.
      std::string str_log = capture.Take();
      std::cout << "HANG in " << str_name << " (" << mode.pszName << "):\n";
      for (const std::string& str_step : outcome.vScript) std::cout << "  " << str_step << "\n";
      std::cout << verdict.ToString() << "log: " << KeepLog(str_name, str_log) << std::endl;
      std::abort();
    }
    str_trees = rig.Trees();
  }
  std::string str_log = capture.Take();
  outcome.iConflicts = CountOf(str_log, "file conflict ");
  outcome.bOk = verdict.Ok();
  if (!verdict.vFindings.empty()) outcome.str_first_kind = verdict.vFindings[0].str_kind;
  if (!outcome.bOk || EnvOn("CONVERGENCE_VERBOSE")) {
    std::ostringstream oss;
    oss << str_name << " (" << mode.pszName << "), steps:\n";
    for (const std::string& str_step : outcome.vScript) oss << "  " << str_step << "\n";
    oss << "verdict:\n" << verdict.ToString() << str_trees;
    oss << outcome.iConflicts << " conflicts in the log";
    oss << "; log: " << KeepLog(str_name, str_log);
    oss << "\n";
    outcome.str_report = oss.str();
  }
  return outcome;
}

Outcome RunSeed(uint32_t iSeed) {
  const Mode& mode = kModes[iSeed % 4];
  return Execute(mode, "seed-" + std::to_string(iSeed), [iSeed](Rig& rig) { Scenario(iSeed, rig).Run(); });
}

Outcome RunScript(const Mode& mode, const std::string& str_name, const std::vector<std::string>& vLines) {
  return Execute(mode, str_name, [&vLines](Rig& rig) {
    for (const std::string& str_line : vLines) {
      if (rig.Hung()) break;
      cv::Step step = cv::ParseStep(str_line);
      if (step.vWords.empty() || step.Word(0)[0] == '#') continue;
      rig.Do(step);
    }
  });
}

// The steps of a script that a replay runs (no notes, no last settling).
std::vector<std::string> Replayable(const std::vector<std::string>& vScript) {
  std::vector<std::string> vOut;
  for (const std::string& str_line : vScript) {
    if (!str_line.empty() && str_line[0] != ' ' && str_line[0] != '#') vOut.push_back(str_line);
  }
  if (!vOut.empty() && vOut.back() == "settle") vOut.pop_back();
  return vOut;
}

// A shortest step list that still fails the same way (twice in a row), by removing chunks.
std::vector<std::string> Shrink(const Mode& mode, std::vector<std::string> vSteps,
                                const std::string& str_kind) {
  auto fnFails = [&](const std::vector<std::string>& v) {
    for (int i = 0; i < 2; ++i) {
      Outcome outcome = RunScript(mode, "shrinking", v);
      if (outcome.bOk || outcome.str_first_kind != str_kind) return false;
    }
    return true;
  };
  for (size_t iChunk = std::max<size_t>(1, vSteps.size() / 2); iChunk >= 1; iChunk /= 2) {
    for (size_t i = 0; i < vSteps.size();) {
      std::vector<std::string> vTry = vSteps;
      vTry.erase(vTry.begin() + static_cast<long>(i),
                 vTry.begin() + static_cast<long>(std::min(vSteps.size(), i + iChunk)));
      if (fnFails(vTry)) {
        vSteps = vTry;
      } else {
        i += iChunk;
      }
    }
    if (iChunk == 1) break;
  }
  return vSteps;
}

std::vector<uint32_t> SeedsToRun() {
  std::string str_seeds = Env("CONVERGENCE_SEEDS");
  std::vector<uint32_t> vSeeds;
  if (str_seeds.empty()) str_seeds = "100";
  std::stringstream ss(str_seeds);
  std::string str_part;
  while (std::getline(ss, str_part, ',')) {
    size_t iDash = str_part.find('-');
    if (iDash != std::string::npos) {
      for (uint32_t i = std::stoul(str_part.substr(0, iDash)); i <= std::stoul(str_part.substr(iDash + 1)); ++i) {
        vSeeds.push_back(i);
      }
    } else if (str_seeds.find(',') == std::string::npos) {
      for (uint32_t i = 1; i <= std::stoul(str_part); ++i) vSeeds.push_back(i);
    } else {
      vSeeds.push_back(std::stoul(str_part));
    }
  }
  return vSeeds;
}

// ---------------------------------------------------------------------------------------------
// Fixed cases: the shortest step lists of the seeds that found a fault, and a few that guard what
// works.

struct FixedCase {
  const char* pszName;
  const char* pszMode;
  std::vector<std::string> vSteps;
  // When not negative, the most conflict copies the case may make.
  int iMaxConflicts = -1;
};

void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.pszName; }

const FixedCase kFixedCases[] = {
    {"DriveFolderRenameReachesTheNas", "delete",
     {R"(R mkdir "/A")", R"(settle)", R"(R rename "/A" "C")"}},
    {"DriveRenameOfANasFolderReachesTheNas", "keep",
     {R"(L mkdir "/B")", R"(L mkdir "/B/B")", R"(settle)", R"(R rename "/B/B" "A")"}},
    {"DriveFolderMoveReachesTheNas", "delete",
     {R"(R mkdir "/A")", R"(R mkdir "/A/A")", R"(L mkdir "/C")", R"(step L)", R"(step R)",
      R"(step S)", R"(R move "/C" "/A/A")"}},
    // The issue's steps, both directions, deletions on.
    {"DriveItemAddedInAFolderDeletedOnTheNasComesBack", "delete",
     {R"(R mkdir "/B")", R"(settle)", R"(L del "/B")", R"(R new "/B/new.txt")"}},
    {"NasItemAddedInAFolderPurgedOnTheDriveGoesBack", "delete",
     {R"(R mkdir "/s:t.txt")", R"(settle)", R"(R purge "/s:t.txt")", R"(L new "/s_t.txt/e")"}},
    {"DriveItemAddedInAFolderDeletedOnTheNasComesBackInKeepMode", "keep",
     {R"(R mkdir "/A")", R"(settle)", R"(L del "/A")", R"(R new "/A/e")"}},
    {"NasItemAddedInAFolderPurgedOnTheDriveGoesBackInKeepMode", "keep",
     {R"(R mkdir "/B")", R"(settle)", R"(R purge "/B")", R"(L new "/B/b.txt")"}},
    {"DriveEditInAFolderDeletedOnTheNasComesBack", "delete-local-only",
     {R"(R mkdir "/A")", R"(settle)", R"(L new "/A/a.txt")", R"(settle)", R"(L del "/A")",
      R"(R append "/A/a.txt")"}},
    {"NasItemMovedIntoAFolderPurgedOnTheDriveGoesBack", "delete-remote-only",
     {R"(R new "/e")", R"(R mkdir "/lt<gt>9.txt")", R"(settle)", R"(L move "/e" "/lt_gt_9.txt")",
      R"(R purge "/lt<gt>9.txt")"}},
    // The issue's steps: the local change is seen before the Drive's deletion.
    {"NasEditWhoseDriveCopyWasPurgedIsUploadedAgain", "delete",
     {R"(L new "/report.txt")", R"(settle)", R"(L append "/report.txt")", R"(R purge "/report.txt")",
      R"(step L)", R"(step S)"}},
    // The issue's steps: the Drive file is renamed while its new content is on its way down.
    {"DriveRenameDuringAnUpdateReachesTheNas", "delete",
     {R"(R new "/x.txt")", R"(settle)", R"(R write "/x.txt")",
      R"(on R GetFile "/x.txt" before R rename "/x.txt" "lt<gt>9.txt")"}},
    // The daemon's seed 5 met this: a download failing three times within a second (Error event,
    // immediate full pass, again) is skipped for good. (Three failures spread over the pauses
    // after each still skip it, as the failure records intend.)
    {"ThreeFailedDownloadsInABurstDoNotSkipTheFile", "delete",
     {R"(R new "/a.txt")", R"(settle)", R"(fail R GetFile 3 503 within 1)", R"(R new "/b.txt")"}},
    {"DriveDeletionKeepsANasEditMadeSinceTheSync", "delete-local-only",
     {R"(L new "/f.txt")", R"(settle)", R"(L append "/f.txt")", R"(R trash "/f.txt")", R"(step R)",
      R"(step S)"}},
    {"NasDeletionKeepsADriveEditMadeSinceTheSync", "delete",
     {R"(L new "/b.txt")", R"(settle)", R"(R append "/b.txt")", R"(L del "/b.txt")", R"(step L)",
      R"(step S)"}},
    {"DriveRenameBeforeADownloadReachesTheNas", "delete",
     {R"(R new "/f.txt")", R"(settle)", R"(R new "/g.txt")", R"(step R)", R"(R rename "/g.txt" "h.txt")",
      R"(step S)"}},
    {"DownloadIntoAPathFreedUnnoticedIsNotDeletedWithItsOldPair", "delete",
     {R"(R new "/a.txt")", R"(settle)", R"(R new "/a.txt")", R"(L rename "/a.txt" "c.txt")",
      R"(step R)", R"(step S)", R"(R trash "/a.txt")", R"(step R)", R"(step S)"}},
    {"DriveRenameAndBackLeavesOneCopy", "keep",
     {R"(L new "/b.txt")", R"(settle)", R"(R rename "/b.txt" "e")", R"(R rename "/e" "b.txt")"}},
    {"KilledDownloadOfASameNameItemPairsAfterTheRestart", "delete-local-only",
     {R"(R new "/b.txt")", R"(R new "/b.txt")", R"(kill L PutFile 2 after)"}},
    {"DriveFolderMoveKeepsTheFileThatMovedOutOfIt", "delete",
     {R"(R mkdir "/B")", R"(L mkdir "/A")", R"(L new "/A/f.txt")", R"(settle)",
      R"(R move "/A/f.txt" "/")", R"(R move "/A" "/B")"}},
    {"DeletionHeldBackByAFailureIsCarriedOverLater", "delete-remote-only",
     {R"(R new "/c.md")", R"(L new "/f.txt")", R"(settle)", R"(fail R GetFileInfo 1 429)",
      R"(L rename "/c.md" "e")", R"(step L)", R"(step S)", R"(L del "/f.txt")",
      R"(R rename "/f.txt" "c.md")"}},
    // What works today.
    {"ConflictKeepsBothVersions", "delete",
     {R"(L new "/a.txt")", R"(settle)", R"(L write "/a.txt")", R"(R write "/a.txt")"}},
    {"KilledAfterAnUploadBeforeItsRecordPairsAfterTheRestart", "keep",
     {R"(L new "/a.txt")", R"(L mkdir "/D")", R"(L new "/D/b.txt")", R"(kill R PutFile 2 after)"}},
    {"CleanedNamesAndSameNameItemsStayPaired", "delete",
     {R"(R new "/q?.txt")", R"(R new "/a.txt")", R"(R new "/a.txt")", R"(settle)",
      R"(L append "/q_.txt")", R"(L write "/a (1).txt")", R"(restart)", R"(settle)",
      R"(R append "/q?.txt")"}},
    {"SwitchedOffDeletionsLeaveTheOtherCopy", "keep",
     {R"(L new "/a.txt")", R"(R new "/b.txt")", R"(settle)", R"(L del "/a.txt")",
      R"(R trash "/b.txt")"}},
    // Found against the mends, shortened. Seed 3: relisting a moved Drive folder met the old row
    // of a file that had moved out of it and deleted the file's new row with it.
    {"FileMovedOutOfAFolderThatMovesTooKeepsItsNewRow", "delete-remote-only",
     {R"(R mkdir "/B")", R"(L mkdir "/A")", R"(L mkdir "/A/A")", R"(L new "/A/A/f.txt")",
      R"(settle)", R"(R move "/A/A/f.txt" "/")", R"(R move "/A" "/B")"}},
    // Seed 6: a folder left on the Drive by a switched-off deletion, and later given a new item.
    {"NewItemInAFolderASwitchedOffDeletionLeftComesBack", "delete-local-only",
     {R"(R mkdir "/A")", R"(settle)", R"(L del "/A")", R"(settle)", R"(R mkdir "/A/C")"}},
    // Seed 27: a download into the path of a pair whose deletion waits after a failure; the
    // deletion still reaches the Drive when the record is forgotten meanwhile.
    {"DownloadIntoThePathOfAPairWaitingToBeDeleted", "delete-remote-only",
     {R"(R new "/c.md")", R"(L new "/f.txt")", R"(settle)", R"(fail R GetFileInfo 1 429)",
      R"(L rename "/c.md" "e")", R"(step L)", R"(step S)", R"(L del "/f.txt")",
      R"(R rename "/f.txt" "c.md")"}},
    // Seed 227: a Drive folder created on the NAS under the name of a folder the user renamed
    // away meanwhile, whose Drive copy was renamed too.
    {"FolderCreatedInThePathOfARenamedFolder", "delete-remote-only",
     {R"(R mkdir "/A")", R"(settle)", R"(restart)", R"(L rename "/A" "C")", R"(R mkdir "/A")",
      R"(R rename "/A" "q?.txt")"}},
    // Seed 211: a NAS deletion that keeps a Drive file edited and renamed since the sync (the
    // deletion's re-read gives it a new row) left its old row behind, marked deleted and unmapped;
    // every later update of the file took that row for a change of its destination and waited.
    {"NasEditReachesADriveFileThatADeletionKeptAfterARename", "delete-remote-only",
     {R"(L new "/f.txt")", R"(settle)", R"(R append "/f.txt")", R"(R rename "/f.txt" "d.bin")",
      R"(L del "/f.txt")", R"(step L)", R"(step S)", R"(settle)", R"(L append "/d.bin")"}},
    // Seed 43: a conflict's two copies travel side by side, and the NAS user deletes the file as
    // its Drive version comes down, which then lands in the freed path. Depending on which copy
    // is recorded first, the upload of the deleted version overwrote the download's row with
    // what it had read, or paired that row with its copy too: either way one side stayed apart.
    // (The interleaving is the threads' choice: this failed in about one run of five.)
    {"ConflictUploadOfAFileDeletedAsTheDriveVersionComesDown", "delete-remote-only",
     {R"(L new "/a.txt")", R"(settle)", R"(on R GetFile "/a.txt" before L del "/a.txt")",
      R"(L write "/a.txt")", R"(R append "/a.txt")"}},
    // A Drive rename or move met by a NAS touch or edit of the old path ends as one pair at the
    // new path, with the NAS edit on both sides and no conflict copy.
    {"DriveRenameMetByANasTouch", "delete",
     {R"(L new "/a.txt")", R"(settle)", R"(R rename "/a.txt" "b.txt")", R"(L touch "/a.txt")"},
     0},
    {"DriveRenameMetByANasEdit", "delete",
     {R"(L new "/a.txt")", R"(settle)", R"(R rename "/a.txt" "b.txt")", R"(L write "/a.txt")"},
     0},
    {"DriveMoveMetByANasEdit", "keep",
     {R"(L mkdir "/A")", R"(R new "/a.txt")", R"(settle)", R"(R move "/a.txt" "/A")",
      R"(L append "/a.txt")"},
     0},
    {"DriveFolderRenameMetByANasTouchInIt", "delete",
     {R"(L mkdir "/A")", R"(L new "/A/a.txt")", R"(settle)", R"(R rename "/A" "B")",
      R"(L touch "/A/a.txt")"},
     0},
    // Seed 165, against a rename taken as no content change without comparing the times: a
    // Drive rename followed by a Drive edit that keeps the size ("v1" to "v2") and changes the
    // time, both met by one pass.
    {"DriveRenameThenADriveEditOfTheSameSize", "delete",
     {R"(L new "/e")", R"(settle)", R"(R rename "/e" "d.bin")", R"(R write "/d.bin")"}, 0},
    // The rename and the edit within one Drive poll: the NAS change is passed first.
    {"DriveRenameThenNasEditWithinOnePoll", "delete-remote-only",
     {R"(R new "/a.txt")", R"(settle)", R"(R rename "/a.txt" "c.md")", R"(L write "/a.txt")",
      R"(step L)", R"(step S)"},
     0},
    // Keep mode: a Drive file trashed and restored stays one NAS copy, with or without a
    // restart in between, and whether the engine saw the trash or not.
    {"KeepModeDriveFileTrashedAndRestored", "keep",
     {R"(R new "/a.txt")", R"(settle)", R"(R trash "/a.txt")", R"(settle)",
      R"(R restore "/a.txt")"}},
    {"KeepModeDriveFileTrashedAndRestoredAcrossARestart", "keep",
     {R"(L new "/a.txt")", R"(settle)", R"(R trash "/a.txt")", R"(settle)", R"(restart)",
      R"(R restore "/a.txt")"}},
    {"KeepModeDriveFileTrashedAndRestoredWithinOnePoll", "keep",
     {R"(R new "/a.txt")", R"(settle)", R"(R trash "/a.txt")", R"(R restore "/a.txt")"}},
    {"KeepModeDriveFolderTrashedAndRestored", "keep",
     {R"(R mkdir "/A")", R"(R new "/A/a.txt")", R"(settle)", R"(R trash "/A")", R"(settle)",
      R"(R restore "/A")"}},
    // Seed 234: a download queued for a NAS folder that the same pass then moved after its Drive
    // folder's rename was dropped (a repeat of the task queued for the new place) and lost. (An
    // interleaving of the threads: this failed in about one run of five.)
    {"Seed234DownloadWhoseFolderTheEngineMovedInTheSamePass", "delete-local-only",
     {R"(L mkdir "/B")", R"(R new "/a.txt")", R"(settle)", R"(R rename "/B" "A")",
      R"(R move "/a.txt" "/A")", R"(R append "/A/a.txt")", R"(restart)"}},
    // Seed 326: an update found its NAS destination gone while a download of another Drive file
    // took the path: the update marked the download's rows, or wrote over it. (An interleaving:
    // this failed in about one run of five.)
    {"Seed326UpdateIntoAPathADownloadTook", "delete-local-only",
     {R"(R new "/b.txt")", R"(R new "/c.md")", R"(L new "/a.txt")", R"(L new "/d.bin")",
      R"(L rename "/d.bin" "c.md")", R"(L rename "/a.txt" "b.txt")", R"(L del "/b.txt")",
      R"(on L GetFile "/c.md" before L rename "/c.md" "f.txt")", R"(fail L GetFileInfo 1 EIO)",
      R"(R append "/c.md")", R"(step L)", R"(L append "/e")", R"(L del "/c.md")",
      R"(L del "/f.txt")", R"(on R GetFile "/a.txt" after L rename "/a.txt" "e")",
      R"(L rename "/d.bin" "f.txt")", R"(L rename "/f.txt" "e")"}},
    // Seed 34: a NAS folder moved away (a deletion not carried over, its pair left waiting) and
    // its path taken by the NAS folder that follows a Drive rename: new items below were created
    // in both Drive folders.
    {"Seed34NewItemsInAPathWhosePairWasLeftWaiting", "delete-local-only",
     {R"(R mkdir "/B")", R"(L mkdir "/C")", R"(settle)", R"(L move "/C" "/B")",
      R"(L new "/a.txt")", R"(L new "/B/b.txt")", R"(R rename "/B" "C")", R"(step R)",
      R"(settle)", R"(fail R PutFile 2 429)", R"(L new "/C/e")"}},
    // Seed 362: a NAS file deleted (not carried over: its pair waits), and a download of another
    // Drive file of that name written there as the daemon stopped: the file found there at the
    // restart was taken for the deleted one back and edited, and went up over the kept Drive
    // file. (An interleaving: this failed in about four runs of five.)
    {"Seed362DownloadWrittenWhereADeletionWasLeftThenAStop", "delete-local-only",
     {R"(L mkdir "/A")", R"(R mkdir "/C")", R"(settle)", R"(L new "/f.txt")", R"(L new "/e")",
      R"(R move "/A" "/C")", R"(settle)", R"(L del "/e")", R"(R move "/f.txt" "/C/A")",
      R"(R trash "/C/A/f.txt")", R"(settle)", R"(R restore "/C/A/f.txt")", R"(R new "/e")",
      R"(kill L PutFile 2 after)"}},
    // Seed 307: a NAS file edited then removed, its path taken by a download of a Drive file
    // that a NAS deletion could not remove (edited there): the update of the removed file read
    // the download and sent it up over its Drive copy, which was then kept as a second copy.
    // (An interleaving: this failed in about two runs of three.)
    {"Seed307UpdateOfARemovedFileReadsADownloadAtItsPath", "delete-remote-only",
     {R"(L new "/b.txt")", R"(R new "/f.txt")", R"(R rename "/f.txt" "b.txt")", R"(settle)",
      R"(L del "/b (1).txt")", R"(L append "/b.txt")", R"(R write "/b.txt")", R"(step L)",
      R"(L del "/b.txt")", R"(step S)", R"(R append "/b.txt")"}},
    {"TrashedAndRestoredDriveFileGetsTheNasEdit", "delete-remote-only",
     {R"(L mkdir "/C")", R"(L new "/C/b.txt")", R"(settle)", R"(L write "/C/b.txt")",
      R"(R trash "/C/b.txt")", R"(R restore "/C/b.txt")"}},
    // Found against the mends: a deletion left as it is keeps the pair, so that an item that comes
    // back renamed or moved, or edited, pairs with the copy that stayed.
    {"DriveFileRenamedTrashedAndRestoredPairsWithTheKeptCopy", "keep",
     {R"(R mkdir "/B")", R"(R new "/B/b.txt")", R"(settle)", R"(R rename "/B/b.txt" "s:t.txt")",
      R"(R trash "/B/s:t.txt")", R"(settle)", R"(R restore "/B/s:t.txt")"}},
    {"DriveFileMovedTrashedAndRestoredPairsWithTheKeptCopy", "delete-remote-only",
     {R"(L mkdir "/A")", R"(R new "/a.txt")", R"(settle)", R"(R move "/a.txt" "/A")",
      R"(R trash "/A")", R"(settle)", R"(R restore "/A")"}},
    {"DriveFolderRenamedTrashedAndRestoredPairsWithTheKeptCopy", "keep",
     {R"(L mkdir "/B")", R"(L new "/B/c.md")", R"(settle)", R"(R rename "/B" "C")",
      R"(R trash "/C")", R"(settle)", R"(R restore "/C")"}},
    {"DriveFileRenamedTrashedAndRestoredWithinOnePass", "delete-remote-only",
     {R"(L new "/f.txt")", R"(settle)", R"(R rename "/f.txt" "x<y")", R"(R trash "/x<y")",
      R"(step R)", R"(step S)", R"(R restore "/x<y")"}},
    {"RenamedCopyOfASameNameFileTrashedAndRestored", "delete-remote-only",
     {R"(L new "/d.bin")", R"(R new "/d.bin")", R"(settle)", R"(L rename "/d (1).bin" "c.md")",
      R"(settle)", R"(R rename "/c.md" "w\"w.txt")", R"(R trash "/w\"w.txt")", R"(settle)",
      R"(R restore "/w\"w.txt")"}},
    {"DriveFileRestoredAndEditedUpdatesTheKeptCopy", "keep",
     {R"(R new "/e")", R"(settle)", R"(R trash "/e")", R"(settle)", R"(R restore "/e")",
      R"(R write "/e")"}},
    {"DriveFileEditedAndTrashedThenRestoredComesDown", "delete-remote-only",
     {R"(L new "/e")", R"(settle)", R"(R append "/e")", R"(R trash "/e")", R"(settle)",
      R"(R restore "/e")"}},
    {"DriveFolderTrashedWithAnEditedFileThenRestored", "delete-remote-only",
     {R"(R mkdir "/q?.txt")", R"(R mkdir "/q?.txt/B")", R"(R new "/q?.txt/B/x<y")", R"(settle)",
      R"(R append "/q?.txt/B/x<y")", R"(R trash "/q?.txt/B")", R"(settle)",
      R"(R restore "/q?.txt/B")", R"(L append "/q_.txt/B/x_y")"}},
    {"DriveMoveIntoAFolderWhoseNasDeletionWasLeft", "keep",
     {R"(R mkdir "/C")", R"(L new "/d.bin")", R"(settle)", R"(L rename "/C" "A")", R"(settle)",
      R"(R move "/d.bin" "/C")"}},
    // Found with the new steps (faults older than the mends): a NAS path taken by an item of
    // another folder revived the old pair below it.
    {"NasPathTakenByAnotherFolderDoesNotReviveTheOldPair", "delete",
     {R"(L mkdir "/C")", R"(L mkdir "/C/B")", R"(L rename "/C" "B")", R"(settle)",
      R"(R new "/B/e")", R"(R mkdir "/B")", R"(L del "/B")", R"(step R)", R"(restart)", R"(step L)",
      R"(step S)", R"(L mkdir "/B/B")"}},
    // An upload into a Drive folder trashed meanwhile failed three times and was skipped for good.
    {"UploadIntoADriveFolderTrashedMeanwhileIsNoFailure", "delete-remote-only",
     {R"(L mkdir "/C")", R"(settle)", R"(L rename "/C" "B")", R"(R rename "/C" "B")", R"(settle)",
      R"(R rename "/B" "A")", R"(fail R ListFolder 2 429)", R"(L new "/B/a.txt")",
      R"(R trash "/B")"}},
    // A Drive folder's pair followed to its new row was not walked in that pass.
    {"DriveFolderAndFileRenamedAcrossAFullDriveIndex", "delete",
     {R"(L mkdir "/C")", R"(L new "/C/a.txt")", R"(L rename "/C" "B")", R"(settle)",
      R"(fail R ListChange 1 503)", R"(R rename "/B/a.txt" "d.bin")", R"(R rename "/B" "C")",
      R"(restart)"}},
    // The engine moved a NAS copy into a path whose file the user had just removed: two live rows.
    {"DriveRenameIntoAPathTheNasJustFreed", "delete-local-only",
     {R"(L new "/f.txt")", R"(L new "/a.txt")", R"(settle)", R"(L del "/a.txt")",
      R"(R rename "/a.txt" "w\"w.txt")", R"(step R)", R"(step L)", R"(step S)",
      R"(R rename "/w\"w.txt" "f.txt")", R"(L del "/f.txt")", R"(step R)", R"(step S)"}},
    // A NAS file renamed over a deleted one was taken for that one's new version.
    {"NasFileRenamedOverADeletedOneIsANewItem", "keep",
     {R"(L new "/c.md")", R"(R new "/c.md")", R"(settle)", R"(L del "/c.md")", R"(settle)",
      R"(L rename "/c (1).md" "c.md")"}},
    // A pair split by a failed move went on only at the next full pass.
    {"DriveMoveIntoAFolderTheNasRenamedMeanwhile", "delete",
     {R"(L mkdir "/B")", R"(R new "/e")", R"(settle)", R"(R move "/e" "/B")",
      R"(L rename "/B" "C")", R"(step R)", R"(step S)"}},
    // A folder that came back to the NAS was walked only for its changed items.
    {"FolderRenamedOnBothSidesWithADriveFileRestoredInIt", "delete",
     {R"(L mkdir "/B")", R"(L new "/B/b.txt")", R"(R new "/e")", R"(settle)", R"(R move "/e" "/B")",
      R"(R trash "/B/e")", R"(restart)", R"(R restore "/B/e")", R"(step L)", R"(L rename "/B" "C")",
      R"(R rename "/B" "A")", R"(step R)", R"(step S)"}},
    // An update waited for ever on another item's row marked deleted at its path.
    {"UpdateIgnoresTheRowOfAPairWaitingForItsItem", "delete-local-only",
     {R"(L new "/b.txt")", R"(settle)", R"(L rename "/b.txt" "c.md")", R"(settle)",
      R"(R rename "/c.md" "f.txt")", R"(R rename "/f.txt" "b.txt")", R"(settle)",
      R"(on R GetFile "/b.txt" after R append "/b.txt")", R"(R append "/b.txt")",
      R"(L rename "/b.txt" "f.txt")"}},
    // A NAS file renamed onto the name of a deleted twin was left as a copy of a Drive file about
    // to be deleted.
    {"NasFileRenamedOntoItsDeletedTwinsName", "delete-remote-only",
     {R"(R new "/d.bin")", R"(R new "/d.bin")", R"(settle)", R"(L del "/d.bin")",
      R"(L rename "/d (1).bin" "b.txt")", R"(L rename "/b.txt" "d.bin")"}},
    // The judge: twins a user made on the Drive come to the NAS as well.
    {"TwinsMadeOnTheDriveAreMirroredOnTheNas", "keep",
     {R"(L mkdir "/A")", R"(R new "/b.txt")", R"(settle)", R"(R move "/b.txt" "/A")",
      R"(L rename "/b.txt" "a.txt")", R"(settle)", R"(R rename "/a.txt" "b.txt")",
      R"(R move "/A/b.txt" "/")"}},
    // The judge: contents are compared, not items.
    {"ContentRestoredOnOneItemStillExcusesAnotherThatWent", "delete-remote-only",
     {R"(R new "/d.bin")", R"(settle)", R"(R rename "/d.bin" "e")", R"(L rename "/d.bin" "a.txt")",
      R"(step L)", R"(step S)", R"(R purge "/a.txt")", R"(R restore "/e")"}},
    // The judge: a NAS overwrite made while the Drive item was in the trash replaces the version
    // restored in the same Drive poll, with no copy.
    {"NasOverwriteReplacesAVersionTrashedAndRestoredMeanwhile", "keep",
     {R"(R mkdir "/st*r.txt")", R"(R new "/st*r.txt/b.txt")", R"(settle)",
      R"(R rename "/st*r.txt/b.txt" "d.bin")", R"(R trash "/st*r.txt/d.bin")",
      R"(L write "/st_r.txt/b.txt")", R"(R restore "/st*r.txt/d.bin")"}, 0},
    // The judge: the NAS moves leave a second Drive copy of "e" in this mode; the Drive trashes
    // that one, the NAS overwrites the other, and the Drive trashes and restores its folder.
    {"NasOverwriteOfAVersionWhoseOtherCopyTheDriveTrashed", "delete-local-only",
     {R"(R mkdir "/st*r.txt")", R"(L new "/e")", R"(R mkdir "/st*r.txt/B")", R"(settle)",
      R"(L move "/st_r.txt/B" "/")", R"(L move "/e" "/B")", R"(settle)", R"(R trash "/e")",
      R"(L write "/B/e")", R"(R trash "/B")", R"(R restore "/B")"}, 0},
    // A full pass left the Drive's trashing of a folder but never walked into it: the pairs below
    // still waited, and a NAS edit in the kept folder was never uploaded.
    {"NasEditInAKeptFolderWhoseDriveTrashAFullPassLeftGoesBack", "delete-remote-only",
     {R"(R mkdir "/B")", R"(R mkdir "/B/B")", R"(R new "/B/B/a.txt")", R"(settle)", R"(restart)",
      R"(R trash "/B")", R"(settle)", R"(L write "/B/B/a.txt")"}},
    // The NAS move was uploaded as a new file before the Drive's same move was indexed; the moved
    // Drive file was then taken for a copy of that upload, and stayed unknown to the NAS when the
    // NAS file moved on and the upload was deleted.
    {"DriveFileTakenForACopyOfAnUploadComesDownWhenTheUploadIsDeleted", "delete",
     {R"(L mkdir "/A")", R"(L mkdir "/C")", R"(L new "/A/a.txt")", R"(settle)",
      R"(fail R ListFolder 1 503)", R"(L move "/A/a.txt" "/C")", R"(R trash "/A")",
      R"(R restore "/A")", R"(R move "/A/a.txt" "/C")", R"(settle)", R"(L move "/C/a.txt" "/")"}},
    // A folder kept for a NAS edit came back to the Drive; the pair of a file whose deletion had
    // failed and rested stayed in the folder that went, and no later pass tried it again.
    {"FailedNasDeletionInAFolderKeptForAnEditIsTriedAgain", "delete",
     {R"(L mkdir "/C")", R"(L new "/C/e")", R"(L new "/C/a.txt")", R"(settle)",
      R"(L append "/C/a.txt")", R"(fail L Delete 2 EIO)", R"(R purge "/C")"}},
    // Seed 611: the Drive's feed handed out the file's older versions after the newest had come
    // down; taken as changes, they met a NAS touch as a conflict: two copies of one content on
    // each side.
    {"Seed611DriveFeedEntriesOlderThanADownloadMakeNoCopy", "delete-remote-only",
     {R"(L new "/f.txt")", R"(L rename "/f.txt" "b.txt")", R"(settle)", R"(R append "/b.txt")",
      R"(L rename "/b.txt" "c.md")", R"(R write "/b.txt")", R"(step L)", R"(step S)",
      R"(L touch "/b.txt")"},
     0},
    // Seed 2640 (shortened by hand from its shrunk steps): both users moved one file into one
    // folder before the engine saw the Drive's move. With deletions off, the NAS move is a new
    // file and a kept one, and the new file goes up beside the Drive's copy moved there: the
    // users put that content there on both sides, so the Drive holds it twice.
    {"Seed2640OneFileMovedIntoOneFolderOnBothSides", "keep",
     {R"(R new "/f.txt")", R"(R mkdir "/A")", R"(settle)", R"(L move "/f.txt" "/A")",
      R"(R move "/f.txt" "/A")", R"(step L)", R"(step S)"}},
    // Seed 2405: failures of two fail steps added up to three on one upload, which then stays
    // failing until the engine starts again (as designed).
    {"Seed2405FailuresOfTwoStepsAddUpOnOneUpload", "delete",
     {R"(R new "/st*r.txt")", R"(settle)", R"(fail R PutFile 1 429)",
      R"(L rename "/st_r.txt" "a.txt")", R"(step L)", R"(step S)", R"(fail R PutFile 2 503)"}},
    // Seeds 1408 and 38: a Drive folder moved into a folder whose NAS deletion was left, and
    // moved on before the loop looked: every full pass queued the left folder's pair again, and
    // the loop started the next pass at once for it, for ever (in the first phase, and in the
    // second after an Error event).
    {"PassThatQueuesAPairAgainWaitsInTheFirstPhase", "keep",
     {R"(R mkdir "/B")", R"(R mkdir "/C")", R"(settle)", R"(L del "/B")", R"(R move "/C" "/B")",
      R"(step R)", R"(R move "/B/C" "/")", R"(restart)", R"(step L)", R"(step S)"}},
    {"PassThatQueuesAPairAgainGoesOnInEventMode", "keep",
     {R"(R mkdir "/B")", R"(R mkdir "/C")", R"(settle)", R"(L del "/B")", R"(R move "/C" "/B")",
      R"(step R)", R"(R move "/B/C" "/")", R"(L new "/y.txt")", R"(fail R PutFile 1 503)",
      R"(step L)", R"(step S)"}},
    // Seed 1152: a NAS deletion kept a Drive file edited and moved since the sync; the kept file's
    // new row waited for an event that only the feed's older entries of the file had brought.
    {"Seed1152DriveFileKeptByANasDeletionAfterAMoveComesDown", "keep",
     {R"(R new "/a.txt")", R"(L mkdir "/C")", R"(R rename "/a.txt" "f.txt")", R"(settle)",
      R"(R rename "/f.txt" "p|p.txt")", R"(L rename "/f.txt" "e")", R"(R move "/p|p.txt" "/C")",
      R"(R write "/C/p|p.txt")", R"(fail R ChangePage 1 503)"}},
    // Seeds 299 and 2744: a folder created in a destination folder that went before its change
    // was indexed (removed on the NAS, trashed on the Drive) failed three times and was skipped
    // for good, though its folder's pair would take it along.
    {"Seed299FolderCreatedInANasFolderRemovedUnnoticed", "delete-remote-only",
     {R"(R mkdir "/B")", R"(settle)", R"(R mkdir "/B/B")", R"(fail L ChangePage 1 EIO)",
      R"(L del "/B")"}},
    {"Seed2744FolderMovedIntoADriveFolderTrashedUnnoticed", "keep",
     {R"(L mkdir "/C")", R"(R mkdir "/B")", R"(settle)", R"(R trash "/B")",
      R"(fail R ChangePage 2 429)", R"(L move "/C" "/B")"}},
    // Seed 1341: a Drive file moved into a folder that the NAS renamed and the Drive trashed; the
    // folder's pair left the table, and the file's deletion event failed on a path that could no
    // longer be built, so the NAS copy stayed for good (no walk reaches the pair).
    {"Seed1341DeletionOfAFileWhoseDriveFolderLeftTheTable", "delete",
     {R"(L mkdir "/A")", R"(R new "/s:t.txt")", R"(settle)", R"(R move "/s:t.txt" "/A")",
      R"(step R)", R"(L rename "/A" "C")", R"(R trash "/A")", R"(step L)", R"(step S)"}},
    // Seed 179: a Drive file moved into a Drive folder the NAS did not have yet; its pair waited
    // for the folder, and the event pass that created the folder never looked at it again.
    {"Seed179DriveFileMovedIntoANewDriveFolderFollowsOnceTheFolderIsMade", "delete-remote-only",
     {R"(L mkdir "/B")", R"(R new "/f.txt")", R"(L mkdir "/B/B")", R"(L new "/f.txt")",
      R"(settle)", R"(R append "/f.txt")", R"(R rename "/f.txt" "e")", R"(R rename "/B" "C")",
      R"(R mkdir "/C/B/C")", R"(step R)", R"(R mkdir "/C/B/C/B")", R"(R move "/e" "/C/B/C/B")",
      R"(step S)"}},
    // Seed 1341 again: the folder's pair went on both sides first; the file's pair below it
    // waited with its Drive row in the folder that left the table, where no walk reaches it.
    {"Seed1341FilePairBelowAFolderGoneOnBothSides", "delete",
     {R"(R new "/e")", R"(L mkdir "/A")", R"(R new "/s:t.txt")", R"(settle)",
      R"(R move "/e" "/A")", R"(R move "/s:t.txt" "/A")", R"(step R)", R"(L rename "/A" "C")",
      R"(R trash "/A")", R"(L append "/e")", R"(step L)", R"(step S)"}},
    // Seed 179 again: the conflict copy of the moved file failed its event on the Drive folder
    // the table did not have yet, and the event pass that then made that folder on the NAS never
    // looked at it again.
    {"Seed179ConflictCopyInANewDriveFolderComesDownOnceTheFolderIsMade", "delete-remote-only",
     {R"(L mkdir "/B")", R"(R new "/f.txt")", R"(L mkdir "/B/B")", R"(L new "/f.txt")",
      R"(settle)", R"(R append "/f.txt")", R"(R rename "/f.txt" "e")", R"(R rename "/B" "C")",
      R"(R mkdir "/C/B/C")", R"(L write "/f (1).txt")", R"(step R)", R"(step L)",
      R"(R mkdir "/C/B/C/B")", R"(R move "/e" "/C/B/C/B")", R"(step S)"}},
    // A NAS file replaced by a folder, and the folder removed while no engine ran: the start's
    // walk met the file's row (its pair waiting) first and left the folder's rows live, and a new
    // Drive file below never came down ("Destination folder /X/A is gone").
    {"FolderGoneWhereAFileWasReplacedWhileStoppedLetsANewDriveFileComeDown", "keep",
     {R"(L new "/X")", R"(settle)", R"(L del "/X")", R"(L mkdir "/X")", R"(L mkdir "/X/A")",
      R"(L new "/X/A/in.txt")", R"(settle)", R"(R new "/X/A/new.txt")", R"(L del "/X")",
      R"(restart)"}},
    // Seed 2062: a conflict whose NAS version the user removed before it went up; the download of
    // the Drive version wrote into the freed path before the upload read it, and the upload took
    // the download for the NAS version: a second Drive copy of the Drive file. One run in a few
    // hundred met that order; the holds bring it about every time.
    {"Seed2062UploadOfAConflictNeverReadsTheDownloadThatTookItsPath", "delete-local-only",
     {R"(R new "/lt<gt>9.txt")", R"(settle)", R"(L append "/lt_gt_9.txt")",
      R"(R append "/lt<gt>9.txt")", R"(step L)", R"(step R)",
      R"(hold L GetFile "/lt_gt_9.txt" until L PutFile "/")",
      R"(hold L PutFile "/" after until R PutFile "/")", R"(L del "/lt_gt_9.txt")", R"(step S)"}},
    // Seed 2892: the Drive renamed a file, and a new Drive file took its old name; the NAS user
    // removed the file. The new file's download took the freed NAS path (marking the old row
    // deleted) while the event pass of the rename, which had read the pair before, moved the file
    // it found there: the download, renamed to the other file's name, went up as a second copy
    // and its own name stayed empty on the NAS. (An interleaving: this failed in about one run of
    // four.)
    {"Seed2892DownloadIntoAPathFreedOnTheNasIsNotMovedForARename", "keep",
     {R"(R new "/a.txt")", R"(R new "/b.txt")", R"(R new "/c.md")", R"(settle)",
      R"(R new "/a.txt")", R"(R rename "/a.txt" "d.bin")", R"(R new "/b.txt")",
      R"(R rename "/b.txt" "e")", R"(R new "/c.md")", R"(R rename "/c.md" "f.txt")",
      R"(L del "/a.txt")", R"(L del "/b.txt")", R"(L del "/c.md")", R"(step R)", R"(step S)"}},
    // Seed 2333: the Drive swapped the names of two folders, and a Drive file of one came back
    // to the NAS after a NAS deletion. The pass queued the download into the NAS folder, then
    // moved that folder (to "A (1)") and the other one into its path: the download landed in the
    // other folder and was paired across folders. (An interleaving: this failed in about one run
    // of two.)
    {"Seed2333DownloadQueuedIntoAFolderWhosePathAnotherFolderTook", "delete",
     {R"(R mkdir "/A")", R"(R mkdir "/B")", R"(R new "/B/x.txt")", R"(settle)",
      R"(R write "/B/x.txt")", R"(L del "/B/x.txt")", R"(R rename "/B" "A")",
      R"(R rename "/A" "B")", R"(step L)", R"(step R)", R"(step S)"}},
    // Seed 2597, shrunk: both users renamed "b.txt" to "d.bin", and the NAS user made a new
    // "b.txt". By its path the NAS file reads as edited: the Drive rename takes it along, to
    // "d (1).bin" beside the NAS "d.bin", and its content goes up. The NAS "d.bin" was taken for
    // a copy of the Drive file that this update was about to overwrite, and never went up. (An
    // interleaving: this failed in about three runs of five.)
    {"Seed2597NasFileIsNoCopyOfADriveFileAnUpdateIsOnItsWayTo", "delete",
     {R"(L new "/b.txt")", R"(L new "/d.bin")", R"(settle)", R"(R new "/f.txt")",
      R"(R trash "/d.bin")", R"(settle)", R"(R rename "/b.txt" "d.bin")",
      R"(L rename "/b.txt" "a.txt")", R"(L rename "/a.txt" "d.bin")", R"(L new "/b.txt")",
      R"(step L)"}},
};

class FixedCases : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedCases, Converge) {
  const FixedCase& c = GetParam();
  const Mode* pMode = nullptr;
  for (const Mode& mode : kModes) {
    if (std::string(mode.pszName) == c.pszMode) pMode = &mode;
  }
  ASSERT_NE(pMode, nullptr);
  Outcome outcome = RunScript(*pMode, c.pszName, c.vSteps);
  if (!outcome.bOk) ADD_FAILURE() << outcome.str_report;
  if (c.iMaxConflicts >= 0) {
    EXPECT_LE(outcome.iConflicts, c.iMaxConflicts) << outcome.str_report;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FixedCases, ::testing::ValuesIn(kFixedCases),
                         [](const ::testing::TestParamInfo<FixedCase>& info) {
                           return std::string(info.param.pszName);
                         });

constexpr int kShards = 8;

class RandomSeeds : public ::testing::TestWithParam<int> {};

TEST_P(RandomSeeds, BothSidesConvergeAfterRandomActions) {
  int iRun = 0;
  int iConflicts = 0;
  for (uint32_t iSeed : SeedsToRun()) {
    if (static_cast<int>(iSeed % kShards) != GetParam()) continue;
    ++iRun;
    Outcome outcome = RunSeed(iSeed);
    iConflicts += outcome.iConflicts;
    if (outcome.bOk) {
      if (!outcome.str_report.empty()) std::cout << outcome.str_report;
      continue;
    }
    std::cout << outcome.str_report;
    if (EnvOn("CONVERGENCE_SHRINK")) {
      std::vector<std::string> vShort =
          Shrink(kModes[iSeed % 4], Replayable(outcome.vScript), outcome.str_first_kind);
      std::cout << "seed " << iSeed << " shrunk (" << kModes[iSeed % 4].pszName << "):\n";
      for (const std::string& str_step : vShort) std::cout << "    R\"(" << str_step << ")\",\n";
    }
    // Transfers run beside each other and beside the loop, as in the daemon, so some faults show
    // only in some interleavings: such a seed counts as well (its shortest step list, run many
    // times, shows the fault; kept as a fixed case once mended).
    ADD_FAILURE() << "seed " << iSeed << " does not converge (see above)";
  }
  std::cout << "shard " << GetParam() << ": " << iRun << " seeds, " << iConflicts
            << " conflicts kept both versions\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomSeeds, ::testing::Range(0, kShards));

const Mode* ModeNamed(const std::string& str_name) {
  for (const Mode& mode : kModes) {
    if (str_name == mode.pszName) return &mode;
  }
  return nullptr;
}

// CONVERGENCE_SCRIPT=<file>: runs the steps in the file, whose first line is "mode <name>".
TEST(ConvergenceScript, RunsTheStepsOfAFile) {
  std::string str_file = Env("CONVERGENCE_SCRIPT");
  if (str_file.empty()) GTEST_SKIP() << "CONVERGENCE_SCRIPT is not set";
  std::istringstream iss(testenv::ReadFile(str_file));
  std::string str_line;
  std::vector<std::string> vLines;
  const Mode* pMode = nullptr;
  while (std::getline(iss, str_line)) {
    if (str_line.compare(0, 5, "mode ") == 0) {
      pMode = ModeNamed(str_line.substr(5));
    } else {
      vLines.push_back(str_line);
    }
  }
  ASSERT_NE(pMode, nullptr) << "the first line must be: mode keep|delete|delete-local-only|delete-remote-only";
  Outcome outcome = RunScript(*pMode, "script", vLines);
  std::cout << outcome.str_report;
  EXPECT_TRUE(outcome.bOk);
  if (!outcome.bOk && EnvOn("CONVERGENCE_SHRINK")) {
    std::cout << "script shrunk (" << pMode->pszName << "):\n";
    std::vector<std::string> vShort =
        Shrink(*pMode, Replayable(outcome.vScript), outcome.str_first_kind);
    for (const std::string& str_step : vShort) std::cout << "    R\"(" << str_step << ")\",\n";
  }
}

}  // namespace

// The main sync loop and the event pass. The loop runs full passes of the tree walk until one that
// began with both sides indexed has completed, then works off queued change events one row at a
// time, falling back to full passes after an Error event or a failed event pass.
#include <algorithm>
#include <set>
#include <thread>

#include "sync_module.h"
#include "sync_rules.h"
#include "tools/helpers.h"
#include "tools/log.h"

using sync_rules::Col;

namespace {

constexpr std::chrono::milliseconds kOneSecond{1000};
// Waits of the first phase for queued work, in seconds.
constexpr int kFirstPhaseWaits = 60;
// Longest pause between attempts of a full pass that keeps failing.
constexpr std::chrono::milliseconds kMaxRetryPause{60000};

}  // namespace

void SyncModule::Sync() {
  auto sleep = [this](std::chrono::milliseconds ms) {
    if (fnLoopSleep) {
      fnLoopSleep(ms);
    } else {
      std::this_thread::sleep_for(ms);
    }
  };

  upDB->ClearMid();

  // The loop ends only when the module stops running (in the daemon: never, it ends with the
  // process); each wait below looks at the run flag.
  while (!mTableIndexed[Local]) {
    if (!bRunning) return;
    LOG("indexing...%d %d\n", mTableIndexed[Local] ? 1 : 0, mTableIndexed[Remote] ? 1 : 0);
    if (fnLoopSleep) {
      fnLoopSleep(kOneSecond);
    } else {
      // The first pass starts as soon as the local side is indexed, not at the next full second.
      std::unique_lock<std::mutex> lock(indexedMutex);
      indexedCv.wait_for(lock, kOneSecond, [this] { return mTableIndexed[Local] || !bRunning; });
    }
  }

  // First phase: full passes until one that began with both sides indexed completes.
  std::chrono::milliseconds msRetryPause = kOneSecond;
  bool bBreak = false;
  while (true) {
    if (!bRunning) return;
    if (mTableIndexed[Local] && mTableIndexed[Remote]) bBreak = true;
    bool bFailed = false;
    try {
      event_queue.clear();
      tLastFullPass = errorManager.Now();
      TreeSync("1", true);
      LOG("Sync Over\n");
      msRetryPause = kOneSecond;
      if (bBreak) break;
    } catch (const std::runtime_error& e) {
      LOG("Exception TreeSync %s\n", e.what());
      bFailed = true;
    }
    if (bFailed) {
      // A pass that keeps failing must not spin: what it queued before it failed would end the
      // waits below at once.
      LOG("Retry TreeSync in %lld ms\n", static_cast<long long>(msRetryPause.count()));
      sleep(msRetryPause);
      msRetryPause = std::min(msRetryPause * 2, kMaxRetryPause);
    }
    for (int i = 0; !bFailed && i < kFirstPhaseWaits && bRunning; ++i) {
      // At least one wait before queued work starts the next pass: a pass may queue work that
      // waits for the tables to change (a pair to look at again once the other side's index has
      // moved on), and starting the next pass at once for it would never leave that time.
      if (i > 0 && (!event_queue.empty() || errorManager.RetryDue(tLastFullPass))) break;
      // The Drive's index completing queues nothing, yet the pass that ends this phase (and
      // uploads what waited for it) can start now rather than up to a minute later.
      if (!bBreak && mTableIndexed[Local] && mTableIndexed[Remote]) break;
      sleep(kOneSecond);
    }
    taskManager.Wait();
  }
  LOG("First Sync Over\n");

  // Second phase.
  msRetryPause = kOneSecond;
  while (bRunning) {
    // Items that rested after a failure are tried again by a full pass once their pause is over:
    // no event may ever come for them.
    bool bRetry = event_queue.empty() && errorManager.RetryDue(tLastFullPass);
    if (bRetry) {
      LOG("Retry after failures\n");
      bEventSync = false;
    }
    if (event_queue.empty() && !bRetry) {
      if (!bEventSync) {
        bEventSync = true;
        LOG("Enable EventSync\n");
      }
      // Not idle while a failed item waits to be tried again.
      if (bSyncing && !errorManager.AnyResting()) {
        LOG("Sync Idle\n");
        bSyncing = false;
      }
      sleep(kOneSecond);
      continue;
    }

    bSyncing = true;
    if (bEventSync) {
      try {
        EventSync();
      } catch (const std::runtime_error& e) {
        LOG("Exception EventSync %s\n", e.what());
        bEventSync = false;
        LOG("Disable EventSync\n");
      }
      if (bEventSync) continue;
      taskManager.Wait();
    }

    // Event mode is off: the tables say everything the dropped events said.
    event_queue.clear();
    while (bRunning) {
      try {
        taskManager.Wait();
        tLastFullPass = errorManager.Now();
        TreeSync("1", true);
        LOG("Sync Over\n");
        taskManager.Wait();
        upDB->ClearMid();
        msRetryPause = kOneSecond;
        // What the pass queued (a pair to look at again) is worked off event by event: another
        // full pass for it would queue it again, for ever while the tables stay as they are.
        bEventSync = true;
        LOG("Enable EventSync\n");
        break;
      } catch (const std::runtime_error& e) {
        LOG("Exception TreeSync %s\n", e.what());
      }
      // A pass that keeps failing (the Drive unreachable, the database locked) must not spin.
      LOG("Retry TreeSync in %lld ms\n", static_cast<long long>(msRetryPause.count()));
      sleep(msRetryPause);
      msRetryPause = std::min(msRetryPause * 2, kMaxRetryPause);
    }
  }
}

void SyncModule::EventSync() {
  while (bEventSync) {
    SyncEvent event;
    event = event_queue.pop_front();
    if (event.syncState == NoChanged) break;
    LOG("Event %s %s fid %s\n", FileTableName[event.tableType], SyncStateName[event.syncState],
        event.str_fid.c_str());
    if (event.syncState == Error) {
      bEventSync = false;
      LOG("Disable EventSync\n");
      break;
    }
    if (event.tableType == Other) {
      LOG("Skip Type Event\n");
      continue;
    }
    const FileTableType side = event.tableType;

    DBRow fileInfo;
    try {
      fileInfo = upDB->GetFileInfoByFID(event.str_fid, side);
    } catch (const std::runtime_error&) {
      // The row of a deletion may already be gone; anything else needs a full pass.
      if (event.syncState == Deleted) continue;
      throw;
    }

    const std::string str_id = Col(fileInfo, "ID");
    const std::string str_parent = Col(fileInfo, "PARENT");
    DBRows mapinfos = upDB->GetMapInfoByFID(event.str_fid, side);
    // The paths the exclusions are judged by. A Drive row that waits with its pair while its
    // folder's rows left the table (the folder gone on both sides) has none of its own, and no
    // walk reaches it: its pair's NAS path stands for it.
    std::string str_path;
    std::string str_folder_path;  // "" until needed, unless taken from the pair
    try {
      str_path = upDB->GetPathByID(str_id, side);
    } catch (const std::runtime_error&) {
      if (side != Remote || mapinfos.empty()) throw;
      DBRow localRow = upDB->GetFileInfoByFID(Col(mapinfos[0], "LFID"), Local);
      str_path = Col(localRow, "ID");
      str_folder_path = Col(localRow, "PARENT");
    }
    bool bExcluded = sync_rules::IsExcludedFileBy(setting, fileInfo, [&] {
      return str_folder_path.empty() ? upDB->GetPathByID(str_parent, side) : str_folder_path;
    });
    if (!bExcluded) bExcluded = setting.CheckExcludePath(str_path);
    if (bExcluded) {
      LOG("Exclude Event\n");
      continue;
    }

    if (!mapinfos.empty()) {
      LOG("Find mapinfos\n");
      for (DBRow& mapinfo : mapinfos) {
        std::string str_mid = Col(mapinfo, "MID");
        LOG("MapedSync mid %s\n", str_mid.c_str());
        MapedSync(str_mid);
      }
      continue;
    }

    if ((side == Local && !setting.IsUploadEnabled()) ||
        (side == Remote && !setting.IsDownloadEnabled())) {
      LOG("Exclude Event\n");
      continue;
    }
    // An unmapped row marked deleted is on its way out of the table: never a new item. A Drive
    // row whose item still has an old pair (renamed or moved) follows that pair.
    if (Col(fileInfo, "DELETED") != "0") {
      LOG("Deleted row %s\n", event.str_fid.c_str());
      continue;
    }
    if (FollowMovedPair(fileInfo, side)) continue;

    LOG("mapinfos is empty\n");
    std::vector<std::string> mids = upDB->GetParentMidByFID(event.str_fid, side);
    LOG("mids %zu\n", mids.size());
    if (mids.empty()) THROW("Can't find parent MapInfo");

    DBRows infos = upDB->GetMapedFileInfobyID(str_parent, side);
    LOG("Creat @ %s\n", str_parent.c_str());
    if (infos.empty()) THROW("Can't find MapInfo");

    // The same item may already stand unmapped and unchanged in a destination folder (it lost its
    // mapping while unchanged): pair with it instead of creating a second copy.
    std::set<std::string> sPairedParents;
    for (DBRow& parent : infos) {
      std::string str_dest_parent = Col(parent, "ID");
      // A destination folder marked deleted takes nothing new; its own pair decides its fate
      // (one whose deletion was left as it is comes back with what is new in it).
      if (Col(parent, "DELETED") != "0") {
        sPairedParents.insert(str_dest_parent);
        ReconcileLeftFolder(parent, GetNextType(side));
      }
      if (sPairedParents.count(str_dest_parent) != 0) continue;
      DBRows otherRows = upDB->GetInfoByParentID(str_dest_parent, GetNextType(side));
      std::string str_twin = FindUnmappedTwin(fileInfo, side, str_dest_parent, otherRows);
      if (str_twin.empty()) continue;
      std::string str_mid = upDB->AddMap(side, event.str_fid, str_twin);
      LOG("Pair unmapped %s %s <-> %s mid %s\n", Col(fileInfo, "NAME").c_str(),
          event.str_fid.c_str(), str_twin.c_str(), str_mid.c_str());
      sPairedParents.insert(str_dest_parent);
      MapedSync(str_mid);
    }

    for (DBRow& parent : infos) {
      std::string str_dest_parent = Col(parent, "ID");
      LOG("Dest Parent ID %s\n", str_dest_parent.c_str());
      if (sPairedParents.count(str_dest_parent) != 0) continue;
      std::string strPath =
          side == Local ? str_id : Path_Join(str_dest_parent, Col(fileInfo, "NAME"));
      if (SkipByErrors(strPath)) continue;
      if (Col(fileInfo, "ISFOLDER") == "0") {
        SyncNewFile(fileInfo, side, str_dest_parent);
      } else {
        std::string str_new_mid = SyncNewFolder(fileInfo, side, str_dest_parent);
        // What the Drive placed in this folder before the NAS had it is looked at again now: a
        // pair whose item moved in waits for the folder, and an item's own event may have failed
        // on the folder it could not find (neither comes again).
        if (str_new_mid.empty() || side != Remote) continue;
        for (DBRow& row : upDB->GetInfoByParentID(str_id, Remote)) {
          if (Col(row, "DELETED") != "0") continue;
          bool bMapped = !upDB->GetMapInfoByFID(Col(row, "FID"), Remote).empty();
          event_queue.push_back(SyncEvent(Remote, bMapped ? Changed : New, Col(row, "FID")));
        }
      }
    }
  }
  // Every transfer queued by this pass is done before the next one reads the tables.
  taskManager.Wait();
}

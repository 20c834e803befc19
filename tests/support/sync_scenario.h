// A sync module around two in-memory back-ends with helpers to lay out items, their rows and their
// mappings, and a recorder of the back-end operations that change a side. Used by the tree-walk and
// main-loop tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/memory_fs.h"
#include "support/sync_module_peer.h"
#include "support/test_env.h"

namespace testenv {

class SyncScenario {
 public:
  explicit SyncScenario(Sync_Setting setting) {
    setting.str_LocalPath = dir.path();
    ::mkdir((dir / "conf").c_str(), 0700);
    tm = MakeTestModule(dir / "conf", std::move(setting));
    SetIndexed(true, true);
  }
  ~SyncScenario() {
    // The hooks capture this scenario; tasks still running must not call them after it is gone.
    SyncModulePeer::Pool(M()).Stop();
  }

  SyncModule& M() { return *tm.upModule; }
  FileDB& DB() { return SyncModulePeer::DB(M()); }
  MemoryFS& FS(FileTableType side) { return side == Local ? *tm.pLocal : *tm.pRemote; }
  Sync_Setting& Setting() { return SyncModulePeer::Setting(M()); }
  EventQueue& Queue() { return SyncModulePeer::Queue(M()); }
  std::string RootID(FileTableType side) { return FS(side).GetRootID(); }

  void SetIndexed(bool bLocal, bool bRemote) {
    SyncModulePeer::Indexed(M())[Local] = bLocal;
    SyncModulePeer::Indexed(M())[Remote] = bRemote;
  }

  // Records the row of an item of the side as the indexers would (CHANGED 1), without events.
  std::string Index(FileTableType side, const std::string& str_id) {
    std::unique_ptr<FileInfo> upInfo = FS(side).GetFileInfo(str_id);
    DB().UpdateFileInfo(*upInfo, side, nullptr);
    return DB().GetFileInfoByIDParents(str_id, upInfo->GetParents().at(0), side).at("FID");
  }
  // A file on a side with its row; returns the item's id.
  std::string File(FileTableType side, const std::string& str_parent, const std::string& str_name,
                   const std::string& str_content, int64_t iMtime) {
    return FS(side).AddFile(str_parent, str_name, str_content, iMtime);
  }
  std::string Folder(FileTableType side, const std::string& str_parent,
                     const std::string& str_name) {
    return FS(side).AddFolder(str_parent, str_name);
  }
  std::string Map(std::string str_lfid, std::string str_rfid) {
    return DB().AddMap(str_lfid, str_rfid);
  }
  // A folder on both sides, indexed, mapped and in step; returns {local id, remote id, mid}.
  std::vector<std::string> MappedFolder(const std::string& str_lparent,
                                        const std::string& str_rparent,
                                        const std::string& str_name) {
    std::string str_lid = Folder(Local, str_lparent, str_name);
    std::string str_rid = Folder(Remote, str_rparent, str_name);
    std::string str_mid = Map(Index(Local, str_lid), Index(Remote, str_rid));
    DB().UpdateChangedState(str_mid);
    return {str_lid, str_rid, str_mid};
  }
  void SetCol(FileTableType side, const std::string& str_fid, const std::string& str_col,
              const std::string& str_value) {
    DB().SendQuery("UPDATE %q SET %q = '%q' WHERE FID = '%q';",
                   FileDB::GetFileTableName(side).c_str(), str_col.c_str(), str_value.c_str(),
                   str_fid.c_str());
  }
  void DropRow(FileTableType side, const std::string& str_fid) {
    DB().SendQuery("DELETE FROM %q WHERE FID = '%q';", FileDB::GetFileTableName(side).c_str(),
                   str_fid.c_str());
  }
  bool HasRow(FileTableType side, const std::string& str_fid) {
    return !DB().SendQuery("SELECT FID FROM %q WHERE FID = '%q';",
                           FileDB::GetFileTableName(side).c_str(), str_fid.c_str())
                .empty();
  }
  std::string ColOf(FileTableType side, const std::string& str_fid, const std::string& str_col) {
    DBRow row = DB().GetFileInfoByFID(str_fid, side);
    auto it = row.find(str_col);
    return it == row.end() ? "" : it->second;
  }
  bool HasMap(const std::string& str_mid) {
    return !DB().SendQuery("SELECT MID FROM MapTable WHERE MID = '%q';", str_mid.c_str()).empty();
  }
  bool Mapped(FileTableType side, const std::string& str_fid) {
    return !DB().GetMapInfoByFID(str_fid, side).empty();
  }
  // Live children of a folder of a side with that name.
  int Count(FileTableType side, const std::string& str_parent, const std::string& str_name) {
    int iCount = 0;
    for (auto& spItem : FS(side).ListLive(str_parent)) {
      if (spItem->str_name == str_name) ++iCount;
    }
    return iCount;
  }

  // From now on, every Delete, PutFile, UpdateFile, CreatFolder and Rename is recorded as
  // "L:op:id" / "R:op:id" (the id is the item, or the parent for PutFile and CreatFolder).
  void Record() {
    for (FileTableType side : {Local, Remote}) {
      std::string str_tag = side == Local ? "L:" : "R:";
      FS(side).SetHook([this, str_tag](const std::string& str_op, const std::string& str_id) {
        std::function<void(const std::string&)> fnCall;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto itFail = mapFail.find(str_tag + str_op);
          if (itFail != mapFail.end() && itFail->second > 0) {
            --itFail->second;
            throw std::runtime_error("injected " + str_op + " failure");
          }
          static const std::set<std::string> kRecorded = {"Delete", "PutFile", "UpdateFile",
                                                          "CreatFolder", "Rename"};
          if (kRecorded.count(str_op)) vOps.push_back(str_tag + str_op + ":" + str_id);
          fnCall = fnOnOp;
        }
        if (fnCall) fnCall(str_tag + str_op);
      });
    }
  }
  // Called (outside the recorder's lock, so it may act on the back-ends) with "L:op" / "R:op" for
  // every operation once recording.
  void OnOp(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    fnOnOp = std::move(fn);
  }
  // The next iTimes calls of an operation ("L:CreatFolder") throw.
  void Fail(const std::string& str_op, int iTimes) {
    std::lock_guard<std::mutex> lock(mutex);
    mapFail[str_op] = iTimes;
  }
  // The recorded operations so far, sorted, after every queued transfer has finished.
  std::vector<std::string> Ops() {
    SyncModulePeer::Pool(M()).Wait();
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> vSorted = vOps;
    std::sort(vSorted.begin(), vSorted.end());
    return vSorted;
  }

  // Calls through the module's test access.
  void MapedSync(const std::string& str_mid) { SyncModulePeer::MapedSync(M(), str_mid); }
  void TreeSync(const std::string& str_mid = "1") { SyncModulePeer::TreeSync(M(), str_mid, true); }

  // One run of a side's indexer, ended at its first wait: a full index where the side has no
  // cursor (the local side always has none), then its change feed; rows and events as in the
  // daemon.
  void RunIndexer(FileTableType side) {
    std::atomic<bool>& bRunning = SyncModulePeer::Running(M());
    SyncModulePeer::IndexSleep(M()) = [&bRunning](std::chrono::milliseconds) { bRunning = false; };
    bRunning = true;
    SyncModulePeer::UpdateFileTable(M(), side);
    bRunning = true;
  }
  // Event passes as the sync loop's event mode runs them, each waiting for its transfers, until
  // the queue stays empty (at most iMax passes). A pass that fails is followed by a full pass, as
  // in the loop.
  void EventPasses(int iMax = 20) {
    for (int i = 0; i < iMax && !Queue().empty(); ++i) {
      SyncModulePeer::EventMode(M()) = true;
      try {
        M().EventSync();
      } catch (const std::runtime_error&) {
        SyncModulePeer::Pool(M()).Wait();
        FullPass();
      }
      SyncModulePeer::Pool(M()).Wait();
    }
  }
  // A full pass from the roots, as after an Error event, with its transfers.
  void FullPass() {
    Queue().clear();
    TreeSync();
    SyncModulePeer::Pool(M()).Wait();
  }
  // The live items of a side as sorted "/path" (folders) and "/path=content" (files).
  std::vector<std::string> Tree(FileTableType side) {
    std::vector<std::string> vOut;
    std::function<void(const std::string&, const std::string&)> fnWalk =
        [&](const std::string& str_id, const std::string& str_path) {
          for (auto& spItem : FS(side).ListLive(str_id)) {
            std::string str_item = str_path + "/" + spItem->str_name;
            vOut.push_back(spItem->bFolder ? str_item : str_item + "=" + spItem->str_content);
            if (spItem->bFolder) fnWalk(spItem->str_id, str_item);
          }
        };
    fnWalk(RootID(side), "");
    std::sort(vOut.begin(), vOut.end());
    return vOut;
  }

 private:
  TempDir dir;
  // Before tm: the hooks use them until the module (and its back-ends) are gone.
  std::mutex mutex;
  std::vector<std::string> vOps;
  std::map<std::string, int> mapFail;
  std::function<void(const std::string&)> fnOnOp;
  TestModule tm;
};

// Sorted copy, for comparing with Ops().
inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace testenv

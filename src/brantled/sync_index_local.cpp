// The local side's part of the indexers: items that cannot be read (reported, looked at again
// later), a file renamed over the path of another synced file, and a sync root that moved.
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "sync_index_internal.h"
#include "sync_module.h"
#include "tools/helpers.h"
#include "tools/log.h"

using index_detail::GetInfoValue;
using index_detail::SameRowInt;
using index_detail::SetInfoValue;

namespace {

// Pauses before a local item that could not be read is looked at again: the first, doubled after
// every look that finds it so, up to the last. A link's target can become readable without any
// change under the sync root to tell of it.
constexpr int64_t kUnreadableFirstPause = 5;
constexpr int64_t kUnreadableLastPause = 300;
// Key of the sync root among the engine's own records in the database.
const char kKeyLocalRoot[] = "local_root";

// A second look at a local item that could not be read, taken in as a change of it.
class RecheckChange : public FileChange {
 public:
  RecheckChange(FileSystem& fs, std::string str_id, bool bGone, int64_t i64Time)
      : fs(fs), str_id(std::move(str_id)), bGone(bGone), i64Time(i64Time) {}
  std::string GetFileID() override { return str_id; }
  bool IsDeleted() override { return bGone; }
  int64_t GetTime() override { return i64Time; }
  std::unique_ptr<FileInfo> GetFileInfo() override { return bGone ? nullptr : fs.GetFileInfo(str_id); }

 private:
  FileSystem& fs;
  std::string str_id;
  bool bGone;
  int64_t i64Time;
};

}  // namespace

void SyncModule::ReportUnreadable(FileTableType tableType, const std::string& str_id,
                                  const std::string& str_why, bool bListing) {
  LOG("Unreadable %s %s\n", str_id.c_str(), str_why.c_str());
  std::string str_key = str_id;
  if (tableType == Local) {
    Unreadable& entry = mapUnreadable[str_id];
    entry.bListing = bListing;
    if (entry.i64Pause == 0) {
      entry.i64Pause = kUnreadableFirstPause;
      entry.i64NextCheck = (fnIndexNow ? fnIndexNow() : time(nullptr)) + entry.i64Pause;
    }
  } else {
    try {
      str_key = upDB->GetPathByID(str_id, tableType);
    } catch (const std::runtime_error&) {
    }
  }
  errorManager.Report(Task::TypeName[tableType == Local ? Task::LocalIndex : Task::RemoteIndex],
                      str_id, str_key, str_why);
}

void SyncModule::ForgetUnreadable(const std::string& str_id) {
  auto it = mapUnreadable.find(str_id);
  if (it == mapUnreadable.end()) return;
  LOG("Readable again %s\n", str_id.c_str());
  mapUnreadable.erase(it);
  errorManager.ResetInfo(str_id);
}

void SyncModule::RecheckUnreadable() {
  if (mapUnreadable.empty()) return;
  int64_t i64Now = fnIndexNow ? fnIndexNow() : static_cast<int64_t>(time(nullptr));
  FileSystem* pFS = GetFileSystem(Local);
  std::vector<std::pair<std::string, bool>> vReady;  // id, gone
  for (auto& entry : mapUnreadable) {
    const std::string& str_id = entry.first;
    Unreadable& state = entry.second;
    if (i64Now < state.i64NextCheck) continue;
    bool bGone = false;
    try {
      if (state.bListing) pFS->ListFolder(str_id);
      std::unique_ptr<FileInfo> upInfo = pFS->GetFileInfo(str_id);
      bGone = !upInfo || upInfo->IsDeleted();
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) {
        // Still so. The report stays (made again should a change of its counterpart have
        // forgotten it), and the next look comes later.
        errorManager.Report(Task::TypeName[Task::LocalIndex], str_id, str_id, e.what());
        state.i64Pause = std::min(state.i64Pause * 2, kUnreadableLastPause);
        state.i64NextCheck = i64Now + state.i64Pause;
        continue;
      }
      bGone = true;
    }
    vReady.emplace_back(str_id, bGone);
  }
  if (vReady.empty()) return;
  FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
  for (auto& ready : vReady) {
    mapUnreadable.erase(ready.first);
    errorManager.ResetInfo(ready.first);
    RecheckChange change(*pFS, ready.first, ready.second, i64Now);
    ApplyChange(change, Local);
  }
}

bool SyncModule::TakenByAnotherSyncedFile(FileInfo& info) {
  if (info.GetFileType() != FileInfo::File || info.GetParents().empty()) return false;
  const std::string str_id = info.GetID();
  // Only a path with rows of another item (live and not as the file is, or marked deleted): a
  // new path has nothing that could be overwritten.
  DBRows vRows =
      upDB->Query("SELECT * FROM " + FileDB::LocalFileTable + " WHERE ID = ?;", {str_id});
  if (vRows.empty()) return false;
  for (DBRow& row : vRows) {
    if (row["DELETED"] == "0" && SameRowInt(row["SIZE"], info.GetSize()) &&
        SameRowInt(row["MTIME"], info.GetModifiedTime())) {
      return false;
    }
  }
  // Rows of the folder's files of that size and time, also those marked deleted already (the
  // rename's report of the old path may have come first).
  for (DBRow& row : upDB->Query("SELECT FID, NAME FROM " + FileDB::LocalFileTable +
                                    " WHERE PARENT = ? AND CAST(ISFOLDER AS TEXT) = '0'"
                                    " AND CAST(SIZE AS TEXT) = ? AND CAST(MTIME AS TEXT) = ?;",
                                {info.GetParents()[0], std::to_string(info.GetSize()),
                                 std::to_string(info.GetModifiedTime())})) {
    std::string str_other = Path_Join(info.GetParents()[0], row["NAME"]);
    if (str_other == str_id || upDB->GetMapInfoByFID(row["FID"], Local).empty()) continue;
    std::unique_ptr<FileInfo> upOther;
    try {
      upOther = upLFS->GetFileInfo(str_other);
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
    }
    if (!upOther || upOther->IsDeleted()) return true;
  }
  return false;
}

void SyncModule::CheckLocalRoot() {
  // The back-end's own resolution of the root when it has one; the configured path otherwise.
  std::string str_root = upLFS->GetRootPath();
  if (str_root.empty()) {
    str_root = strLocalRoot;
    try {
      str_root = Realpath(strLocalRoot);
    } catch (const std::runtime_error&) {
    }
  }
  FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
  std::string str_recorded = GetInfoValue(*upDB, kKeyLocalRoot);
  if (str_recorded == str_root) return;
  if (!str_recorded.empty()) {
    // Another folder: its items are paired again by name. Nothing may be deleted on either side
    // because the old folder's items are not in the new one.
    LOG("Local root changed %s -> %s\n", str_recorded.c_str(), str_root.c_str());
    upDB->SendQuery("DELETE FROM %q WHERE FID <> 1;", FileDB::LocalFileTable.c_str());
    upDB->SendQuery("DELETE FROM %q WHERE MID <> 1;", FileDB::MapTable.c_str());
    // Rows kept only for their pairing have none now; the rest must be looked at again.
    upDB->SendQuery("DELETE FROM %q WHERE DELETED = 1 AND FID <> 1;", FileDB::RemoteFileTable.c_str());
    upDB->SendQuery("UPDATE %q SET CHANGED = 1 WHERE FID <> 1;", FileDB::RemoteFileTable.c_str());
  }
  SetInfoValue(*upDB, kKeyLocalRoot, str_root);
}

// The indexers of both sides, the Drive's change-feed cursor and the resume record of its first
// index. Each side's indexer thread keeps its file table current: a full index when it has no
// cursor (the local tree at every run, the Drive depth-first over a resumable stack of folders),
// then the change feed, one database transaction per page.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <set>
#include <thread>

#include "google_drive.h"
#include "sync_module.h"
#include "tools/file_replace.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

// Longest sleep of an indexer's pause before it looks at the run flag again; a stop of the module
// ends the pause at once.
constexpr std::chrono::milliseconds kFlagCheckStep{1000};
constexpr std::chrono::milliseconds kLocalPassWait{1000};
constexpr int kMaxBackOff = 5;
constexpr int64_t kBackOffResetSeconds = 601;
// Pauses before a local item that could not be read is looked at again: the first, doubled after
// every look that finds it so, up to the last. A link's target can become readable without any
// change under the sync root to tell of it.
constexpr int64_t kUnreadableFirstPause = 5;
constexpr int64_t kUnreadableLastPause = 300;

const char kFolderMime[] = "application/vnd.google-apps.folder";
// Keys of the engine's own records in the database.
const char kKeyLocalRoot[] = "local_root";
const char kKeyPageCursor[] = "change_cursor";

// A SIZE or MTIME text of a row as a number; false for a text that is not one.
bool ParseRowInt(const std::string& str_text, int64_t* pValue) {
  if (str_text.empty()) return false;
  errno = 0;
  char* pEnd = nullptr;
  long long llValue = strtoll(str_text.c_str(), &pEnd, 10);
  if (errno != 0 || pEnd == nullptr || *pEnd != '\0') return false;
  *pValue = llValue;
  return true;
}

// Whether a row's number text stands for iValue; a text that is no number never does.
bool SameRowInt(const std::string& str_text, int64_t iValue) {
  int64_t iRow = 0;
  return ParseRowInt(str_text, &iRow) && iRow == iValue;
}

// The Drive metadata text of a folder for the resume record: the entry's own text when it keeps
// one (a Drive entry), else an equivalent object built from the entry (other back-ends in tests).
std::string FolderJson(FileInfo& info) {
  std::string str_metadata = info.GetMetadataJson();
  if (!str_metadata.empty()) return str_metadata;
  Json json;
  json.AddObject("kind", Json("drive#file"));
  json.AddObject("id", Json(info.GetID()));
  json.AddObject("name", Json(info.GetName()));
  json.AddObject("mimeType", Json(kFolderMime));
  Json jsonParents(Json::Type_Array);
  for (const std::string& str_parent : info.GetParents()) jsonParents.ArrayAdd(Json(str_parent));
  json.AddObject("parents", jsonParents);
  json.AddObject("trashed", Json(info.IsDeleted()));
  json.AddObject("modifiedTime", Json(TimeToString(info.GetModifiedTime())));
  json.AddObject("createdTime", Json(TimeToString(info.GetCreatedTime())));
  return json.ToJsonString();
}

// Whether the account owns a Drive entry. The listings hold only the account's own items, so the
// change feed must not add others: they would appear and vanish again at every full index.
bool IsOwnedByAccount(FileInfo& info, const std::string& str_account) {
  std::string str_metadata = info.GetMetadataJson();
  if (str_metadata.empty()) return true;
  Json json = Json::ParseString(str_metadata);
  if (!json || json.GetType() != Json::Type_Object) return true;
  if (json.Has("ownedByMe") && json.Get("ownedByMe").GetType() == Json::Type_Boolean) {
    return json.Get("ownedByMe").ToBoolean();
  }
  if (str_account.empty() || !json.Has("owners")) return true;
  Json jsonOwners = json.Get("owners");
  if (jsonOwners.GetType() != Json::Type_Array) return true;
  for (int i = 0; i < jsonOwners.GetArraySize(); ++i) {
    Json jsonOwner = jsonOwners.GetArrayIndex(i);
    if (jsonOwner.GetType() == Json::Type_Object && jsonOwner.Has("emailAddress") &&
        jsonOwner.Get("emailAddress").GetType() == Json::Type_String &&
        jsonOwner.Get("emailAddress").ToString() == str_account) {
      return true;
    }
  }
  return false;
}

// Writes json to str_path through a temporary sibling and a rename, so that a stop never leaves a
// half-written file. Throws std::system_error when it cannot.
void WriteJsonAtomically(const Json& json, const std::string& str_path) {
  ReplaceOptions options;
  options.str_temp = str_path + ".tmp";
  options.mode = 0644;
  int iRet = Replace_File(str_path, json.ToJsonString(JSON_C_TO_STRING_PLAIN), options);
  if (iRet != 0) THROW_SYSTEM_MSG(-iRet, strerror(-iRet));
}

// The engine's own small records in the database (sync root, last committed change cursor).
void EnsureInfoTable(FileDB& db) {
  db.SendQuery("CREATE TABLE IF NOT EXISTS SyncInfo (KEY TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL);");
}

std::string GetInfoValue(FileDB& db, const std::string& str_key) {
  EnsureInfoTable(db);
  DBRows rows = db.SendQuery("SELECT VALUE FROM SyncInfo WHERE KEY = '%q';", str_key.c_str());
  return rows.empty() ? std::string() : rows[0]["VALUE"];
}

void SetInfoValue(FileDB& db, const std::string& str_key, const std::string& str_value) {
  EnsureInfoTable(db);
  db.SendQuery("INSERT OR REPLACE INTO SyncInfo (KEY, VALUE) VALUES ('%q', '%q');", str_key.c_str(),
               str_value.c_str());
}

// Every event left in a queue, oldest first.
std::vector<SyncEvent> DrainQueue(EventQueue& queue) {
  std::vector<SyncEvent> vEvents;
  while (!queue.empty()) vEvents.push_back(queue.pop_front());
  return vEvents;
}

// Rolls a savepoint back unless it was released: the work of one change either stands whole or
// not at all, whatever the enclosing page's transaction does.
class Savepoint {
 public:
  explicit Savepoint(FileDB& db) : db(db) { db.SendQuery("SAVEPOINT index_change;"); }
  ~Savepoint() {
    if (bDone) return;
    try {
      db.SendQuery("ROLLBACK TO index_change;");
      db.SendQuery("RELEASE index_change;");
    } catch (const std::exception& e) {
      LOG("Rollback of change failed %s\n", e.what());
    }
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void Release() {
    db.SendQuery("RELEASE index_change;");
    bDone = true;
  }

 private:
  FileDB& db;
  bool bDone = false;
};

// After a Drive folder's row was replaced (renamed or moved: the write path deletes the old row
// and inserts a new one), moves the old row's mappings to the new row and removes the old row, so
// the pair and everything mapped below it survive. Returns the FIDs of the removed rows.
std::set<std::string> KeepFolderPairs(FileDB& db, const std::string& str_id, const DBRows& vBefore) {
  std::set<std::string> sRemoved;
  std::set<std::string> sBefore;
  for (const DBRow& row : vBefore) sBefore.insert(row.at("FID"));
  DBRows vNow = db.SendQuery("SELECT * FROM %q WHERE ID='%q';", FileDB::RemoteFileTable.c_str(),
                             str_id.c_str());
  std::vector<DBRow> vNew;
  std::map<std::string, DBRow> mapNow;
  for (DBRow& row : vNow) {
    mapNow[row["FID"]] = row;
    if (!sBefore.count(row["FID"]) && row["DELETED"] == "0") vNew.push_back(row);
  }
  std::set<std::string> sTaken;
  for (const DBRow& rowOld : vBefore) {
    const std::string& str_old_fid = rowOld.at("FID");
    if (rowOld.at("DELETED") != "0") continue;
    auto itNow = mapNow.find(str_old_fid);
    if (itNow != mapNow.end() && itNow->second["DELETED"] == "0") continue;  // not replaced
    DBRows vMaps = db.GetMapInfoByFID(str_old_fid, Remote);
    if (vMaps.empty()) continue;
    // The new row in the same folder (a rename), else any new row not yet taken (a move).
    const DBRow* pTarget = nullptr;
    for (const DBRow& rowNew : vNew) {
      if (!sTaken.count(rowNew.at("FID")) && rowNew.at("PARENT") == rowOld.at("PARENT")) {
        pTarget = &rowNew;
        break;
      }
    }
    for (size_t i = 0; pTarget == nullptr && i < vNew.size(); ++i) {
      if (!sTaken.count(vNew[i].at("FID"))) pTarget = &vNew[i];
    }
    if (pTarget == nullptr) continue;
    std::string str_new_fid = pTarget->at("FID");
    sTaken.insert(str_new_fid);
    for (DBRow& rowMap : vMaps) {
      std::string str_lfid = rowMap["LFID"];
      std::string str_mid = db.AddMap(str_lfid, str_new_fid);
      LOG("Folder %s keeps mid %s as %s\n", str_id.c_str(), str_mid.c_str(), rowMap["MID"].c_str());
      if (str_mid != rowMap["MID"]) db.DeleteMID(rowMap["MID"]);
    }
    // Only this row: its children are the new row's children now (same folder id).
    db.SendQuery("DELETE FROM %q WHERE FID = %q;", FileDB::RemoteFileTable.c_str(),
                 str_old_fid.c_str());
    sRemoved.insert(str_old_fid);
  }
  return sRemoved;
}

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

void SyncModule::IndexSleep(std::chrono::milliseconds msTotal) {
  if (fnIndexSleep) {
    fnIndexSleep(msTotal);
    return;
  }
  auto tEnd = std::chrono::steady_clock::now() + msTotal;
  while (bRunning) {
    auto tNow = std::chrono::steady_clock::now();
    if (tNow >= tEnd) return;
    stopSignal.Wait(std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(kFlagCheckStep, tEnd - tNow)));
  }
}

void SyncModule::DoUpdate(SyncModule* pSync, FileTableType tableType) {
  int iBackOff = 0;
  auto fnNow = [pSync]() -> int64_t {
    return pSync->fnIndexNow ? pSync->fnIndexNow() : static_cast<int64_t>(time(nullptr));
  };
  while (pSync->bRunning) {
    int64_t tLastStart = fnNow();
    auto fnFailed = [&](const std::runtime_error& e) {
      if (fnNow() - tLastStart >= kBackOffResetSeconds) iBackOff = 0;
      LOG("DoUpdate Catched Exception %s\n", e.what());
    };
    try {
      pSync->UpdateFileTable(tableType);
      if (!pSync->bRunning) break;
      // A run that returns while the daemon still runs stopped early; start it again.
      continue;
    } catch (const InvalidPageToken& e) {
      // The feed refused the saved cursor: the next run indexes the side afresh.
      pSync->SetCursor(tableType, "");
      fnFailed(e);
    } catch (const std::runtime_error& e) {
      fnFailed(e);
    }
    int iSeconds = 1 << iBackOff;
    LOG("Sleep %d\n", iSeconds);
    // Watches the run flag, so that a stopping daemon is not held for up to 32 s.
    pSync->IndexSleep(std::chrono::seconds(iSeconds));
    iBackOff = std::min(iBackOff + 1, kMaxBackOff);
  }
}

void SyncModule::UpdateFileTable(FileTableType tableType) {
  LOG("UpdateFileTable\n");
  mTableIsIndexing[tableType] = true;
  FileSystem* pFS = GetFileSystem(tableType);
  std::string str_cursor = GetCursor(tableType);

  std::unique_ptr<ChangeList> changelist;
  try {
    changelist = pFS->ListChange(str_cursor);
  } catch (const std::runtime_error& e) {
    LOG("%s\n", e.what());
    changelist = pFS->ListChange();
    str_cursor = "";
  }

  if (tableType == Local) CheckLocalRoot();

  if (str_cursor.empty()) {
    if (tableType == Remote) {
      std::string str_account = pFS->GetAccount();
      std::vector<std::string> vStack;
      try {
        GetStackRecord(vStack, str_cursor);
        if (str_cursor.empty()) THROW("Record without cursor.");
        // Every entry must rebuild into a folder; a record that does not is not used at all.
        for (const std::string& str_entry : vStack) GoogleFile(Json::ParseString(str_entry), str_account);
        changelist = pFS->ListChange(str_cursor);
        changelist->HasMore();
      } catch (const std::runtime_error& e) {
        LOG("Recover from stack failed %s\n", e.what());
        CleanStackRecord();
        // Start over from a fresh feed: the record's cursor may be the very thing that failed.
        vStack.clear();
        changelist = pFS->ListChange();
        str_cursor = changelist->GetCursor();
        std::unique_ptr<FileInfo> upRoot = pFS->GetRootInfo();
        vStack.push_back(FolderJson(*upRoot));
      }

      while (!vStack.empty()) {
        // A stop keeps the record; the next start resumes from it.
        if (!bRunning) return;
        std::string strJson = vStack.back();
        try {
          GoogleFile file(Json::ParseString(strJson), str_account);
          std::vector<std::string> vNewStack;
          StackUpdate(file, Remote, vNewStack);
          vStack.pop_back();
          for (std::string& str_entry : vNewStack) vStack.push_back(std::move(str_entry));
          WriteStackRecord(vStack, str_cursor);
        } catch (const std::runtime_error&) {
          LOG("Exception %s\n", strJson.c_str());
          // The entry stays in the record; the run's back-off paces the next attempt.
          throw;
        }
      }
      LOG("StackUpdate over\n");
      SetCursor(Remote, str_cursor);
      CleanStackRecord();
    } else {
      std::unique_ptr<FileInfo> upRoot = pFS->GetRootInfo();
      TreeUpdate(*upRoot, tableType, true);
    }
  }

  // The local feed reports a change only once it has settled; the page never waits for that
  // while it holds the database, and the thread never blocks in it at all.
  auto fnHasMore = [&]() { return tableType == Local ? changelist->HasMoreNow() : changelist->HasMore(); };
  auto fnHasNext = [&]() { return tableType == Local ? changelist->HasMoreNow() : changelist->HasNext(); };

  while (bRunning) {
    while (bRunning && fnHasMore()) {
      std::string str_page_cursor;
      {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        mTableIsIndexing[tableType] = true;
        while (fnHasNext()) {
          std::unique_ptr<FileChange> upChange = changelist->Next();
          if (!upChange) break;
          ApplyChange(*upChange, tableType);
        }
        str_page_cursor = changelist->GetCursor();
        if (tableType == Remote) SetInfoValue(*upDB, kKeyPageCursor, str_page_cursor);
      }
      if (tableType == Remote) {
        // The cursor moves on only once the page is in the database: a failed COMMIT rolled the
        // page back, and it must be read again.
        if (GetInfoValue(*upDB, kKeyPageCursor) != str_page_cursor) THROW("Change page was not committed.");
        SetCursor(tableType, str_page_cursor);
      }
    }
    if (!bRunning) break;
    if (!mTableIndexed[tableType]) {
      mTableIndexed[tableType] = true;
      LOG("%s Index over\n", FileTableName[tableType]);
      NotifyIndexed();
    }
    if (tableType == Local) RecheckUnreadable();
    mTableIsIndexing[tableType] = false;
    IndexSleep(tableType == Local ? kLocalPassWait : msDrivePoll);
  }
}

void SyncModule::ApplyChange(FileChange& change, FileTableType tableType) {
  std::string str_id = change.GetFileID();
  LOG("change id:%s deleted:%s\n", str_id.c_str(), change.IsDeleted() ? "true" : "false");
  FileSystem* pFS = GetFileSystem(tableType);

  // The failure records of the item's counterparts, as they stand before the change: a record
  // is filed under the local path whichever side failed (an upload's under its source, a
  // download's under its destination), so a change on either side must reach it.
  std::vector<std::string> vCounterparts;
  for (DBRow& row : upDB->GetMapedFileInfobyID(str_id, tableType)) vCounterparts.push_back(row["ID"]);
  auto fnForget = [&](const std::string& str_info_id) {
    if (tableType == Local) {
      errorManager.ResetInfo(str_id);
      if (!str_info_id.empty() && str_info_id != str_id) errorManager.ResetInfo(str_info_id);
    } else {
      errorManager.ResetID(str_id);
    }
    for (const std::string& str_counterpart : vCounterparts) {
      if (tableType == Remote) {
        errorManager.ResetInfo(str_counterpart);
      } else {
        errorManager.ResetID(str_counterpart);
      }
    }
  };
  auto fnDeleteRows = [&]() {
    // The sync root never leaves the table because of a change: that would carry the deletion of
    // everything to the other side.
    if (str_id == pFS->GetRootID()) {
      LOG("Keep root %s\n", str_id.c_str());
      return;
    }
    upDB->DeleteByFileID(str_id, tableType, &event_queue);
  };

  std::unique_ptr<FileInfo> upThere;
  if (change.IsDeleted()) {
    // A local path is an item's id only while the item is there: a path removed and taken again
    // since (a download into a path the user freed, a file replaced by a rename over it) holds
    // another item now, which its rows must describe; deleting them would take it along.
    if (tableType == Local && str_id != pFS->GetRootID()) {
      try {
        upThere = pFS->GetFileInfo(str_id);
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) {
          // Something is there that cannot be read: nothing is known to be gone.
          ReportUnreadable(tableType, str_id, e.what(), false);
          return;
        }
      }
      if (upThere && (upThere->IsDeleted() || upThere->GetFileType() == FileInfo::Other)) {
        upThere.reset();
      }
    }
    if (!upThere) {
      LOG("Deleting\n");
      if (tableType == Local) ForgetUnreadable(str_id);
      fnForget("");
      fnDeleteRows();
      return;
    }
    LOG("Taken again %s\n", str_id.c_str());
    if (TakenByAnotherSyncedFile(*upThere)) {
      // Another synced file of this folder was renamed over this path (its own path is empty
      // now): not a new version of the file that was here, whose copy on the other side must
      // not be overwritten with it. The file that was here left; what took its path is a new
      // item (its copy on the other side, if any, is found as a copy, not made again).
      LOG("%s is another synced file now\n", str_id.c_str());
      fnForget(str_id);
      upDB->DeleteByFileID(str_id, tableType, &event_queue);
      upDB->AddNewRows(*upThere, tableType, &event_queue);
      return;
    }
  }

  try {
    std::unique_ptr<FileInfo> upInfo = upThere ? std::move(upThere) : change.GetFileInfo();
    if (upInfo && !upInfo->GetReadError().empty()) {
      ReportUnreadable(tableType, str_id, upInfo->GetReadError(), false);
      return;
    }
    if (tableType == Local) ForgetUnreadable(str_id);
    if (!upInfo || upInfo->GetFileType() == FileInfo::Other) return;
    if (tableType == Remote && !IsOwnedByAccount(*upInfo, pFS->GetAccount())) {
      LOG("Not owned %s\n", str_id.c_str());
      fnForget("");
      fnDeleteRows();
      return;
    }
    LOG("Updating\n");
    if (tableType == Local && !upThere && TakenByAnotherSyncedFile(*upInfo)) {
      // As above, for a path whose item's leaving was reported already.
      LOG("%s is another synced file now\n", str_id.c_str());
      fnForget(str_id);
      upDB->DeleteByFileID(str_id, tableType, &event_queue);
      upDB->AddNewRows(*upInfo, tableType, &event_queue);
      return;
    }
    std::vector<SyncEvent> vEvents;
    if (tableType == Remote && upInfo->GetFileType() == FileInfo::Folder) {
      // A renamed, moved or restored Drive folder: its row is replaced or revived, and the write
      // path took every row below it away. The folder keeps its pairing and its children are
      // listed again; all of it stands or falls together.
      DBRows vBefore = upDB->SendQuery("SELECT * FROM %q WHERE ID='%q';",
                                       FileDB::RemoteFileTable.c_str(), upInfo->GetID().c_str());
      Savepoint savepoint(*upDB);
      EventQueue tempQueue;
      upDB->UpdateFileInfo(*upInfo, tableType, &tempQueue);
      vEvents = DrainQueue(tempQueue);
      bool bReplaced = false;
      for (const SyncEvent& event : vEvents) {
        if (event.syncState == New || event.syncState == Changed) bReplaced = true;
      }
      if (bReplaced && !upInfo->IsDeleted()) {
        std::set<std::string> sRemoved = KeepFolderPairs(*upDB, upInfo->GetID(), vBefore);
        std::vector<SyncEvent> vKept;
        for (SyncEvent& event : vEvents) {
          if (!sRemoved.count(event.str_fid)) vKept.push_back(std::move(event));
        }
        vEvents = std::move(vKept);
        IndexFolder(*upInfo, Remote, false, tempQueue, nullptr);
        // A listing cut short by a stop must not stand as the folder's content.
        if (!bRunning) THROW("Stopped while listing " << upInfo->GetID());
        for (SyncEvent& event : DrainQueue(tempQueue)) vEvents.push_back(std::move(event));
      }
      savepoint.Release();
    } else {
      EventQueue tempQueue;
      upDB->UpdateFileInfo(*upInfo, tableType, &tempQueue);
      vEvents = DrainQueue(tempQueue);
    }
    if (!upInfo->IsDeleted()) {
      // Its folders' events go first: the sync loop creates a folder before what is in it.
      std::vector<SyncEvent> vParents = IndexMissingParents(*upInfo, tableType);
      vEvents.insert(vEvents.begin(), std::make_move_iterator(vParents.begin()),
                     std::make_move_iterator(vParents.end()));
    }
    bool bForgotten = false;
    for (SyncEvent& event : vEvents) {
      if (event.syncState == NoChanged) continue;
      if (!bForgotten) {
        fnForget(upInfo->GetID());
        bForgotten = true;
      }
      event_queue.push_back(std::move(event));
    }
    LOG("Updated\n");
    if (tableType == Local && str_id == upInfo->GetID()) TreeUpdate(*upInfo, Local, true);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) {
      LOG("Get fileinfo error %s\n", e.what());
      // A local item that cannot be read costs only itself: its rows stay, the feed goes on.
      if (tableType != Local) throw;
      ReportUnreadable(tableType, str_id, e.what(), false);
      return;
    }
    LOG("FileInfo not found Deleting\n");
    if (tableType == Local) ForgetUnreadable(str_id);
    fnForget("");
    fnDeleteRows();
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

std::vector<SyncEvent> SyncModule::IndexMissingParents(FileInfo& info, FileTableType tableType) {
  std::vector<SyncEvent> vOut;
  FileSystem* pFS = GetFileSystem(tableType);
  const std::string str_select =
      "SELECT FID FROM " + FileDB::GetFileTableName(tableType) + " WHERE ID = ? LIMIT 1;";
  std::vector<std::string> vTodo = info.GetParents();
  std::set<std::string> sSeen;
  while (!vTodo.empty() && sSeen.size() < static_cast<size_t>(FileDB::kMaxPathDepth)) {
    std::string str_parent = vTodo.back();
    vTodo.pop_back();
    if (str_parent.empty() || !sSeen.insert(str_parent).second) continue;
    if (!upDB->Query(str_select, {str_parent}).empty()) continue;
    std::unique_ptr<FileInfo> upParent;
    try {
      upParent = pFS->GetFileInfo(str_parent);
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
      continue;
    }
    if (!upParent || upParent->IsDeleted() || upParent->GetFileType() != FileInfo::Folder) continue;
    if (tableType == Remote && !IsOwnedByAccount(*upParent, pFS->GetAccount())) continue;
    LOG("Folder %s comes back into the table\n", str_parent.c_str());
    EventQueue queue;
    upDB->UpdateFileInfo(*upParent, tableType, &queue);
    std::vector<SyncEvent> vEvents = DrainQueue(queue);
    vOut.insert(vOut.begin(), std::make_move_iterator(vEvents.begin()),
                std::make_move_iterator(vEvents.end()));
    for (const std::string& str_up : upParent->GetParents()) vTodo.push_back(str_up);
  }
  return vOut;
}

void SyncModule::TreeUpdate(FileInfo& fileInfo, FileTableType tableType, bool bUpdateRoot) {
  IndexFolder(fileInfo, tableType, bUpdateRoot, event_queue, nullptr);
}

void SyncModule::StackUpdate(FileInfo& fileInfo, FileTableType tableType,
                             std::vector<std::string>& vStack) {
  IndexFolder(fileInfo, tableType, true, event_queue, &vStack);
}

void SyncModule::IndexFolder(FileInfo& fileInfo, FileTableType tableType, bool bUpdateRoot,
                             EventQueue& queue, std::vector<std::string>* pStack) {
  if (!bRunning) return;
  if (fileInfo.GetFileType() == FileInfo::Other) return;
  if (bUpdateRoot) upDB->UpdateFileInfo(fileInfo, tableType, &queue);
  if (fileInfo.GetFileType() != FileInfo::Folder) return;

  FileSystem* pFS = GetFileSystem(tableType);
  std::string str_folder = fileInfo.GetID();
  std::map<std::string, std::unique_ptr<FileInfo>> mapIDtoInfo;
  // Listed, but what they are could not be read: their rows stay as they are.
  std::set<std::string> sUnreadable;
  try {
    std::unique_ptr<FileList> upList = pFS->ListFolder(str_folder);
    LOG("List %s\n", str_folder.c_str());
    while (upList->HasNext() || upList->HasMore()) {
      while (upList->HasNext()) {
        std::unique_ptr<FileInfo> upChild = upList->Next();
        if (!upChild) break;
        std::string str_why = upChild->GetReadError();
        if (!str_why.empty()) {
          sUnreadable.insert(upChild->GetID());
          ReportUnreadable(tableType, upChild->GetID(), str_why, false);
          continue;
        }
        if (pStack && upChild->GetFileType() == FileInfo::Other) continue;
        std::string str_child = upChild->GetID();
        mapIDtoInfo[str_child] = std::move(upChild);
      }
      LOG("Check hasmore %s \n", str_folder.c_str());
    }
    LOG("List %s over\n", str_folder.c_str());
  } catch (const std::system_error& e) {
    // The root that cannot be listed fails the whole run, and its rows stay.
    if (str_folder == pFS->GetRootID()) {
      if (tableType == Local && e.code().value() != ENOENT) {
        ReportUnreadable(tableType, str_folder, e.what(), true);
      }
      throw;
    }
    if (e.code().value() == ENOENT) {
      // Only the folder that vanished leaves the table; its ancestors are alive.
      LOG("Folder vanished %s\n", str_folder.c_str());
      if (tableType == Local) ForgetUnreadable(str_folder);
      upDB->DeleteByFileID(str_folder, tableType, &queue);
      return;
    }
    // An unreadable or looping folder keeps its rows and does not hold up the rest of the index.
    LOG("Skip folder %s %s\n", str_folder.c_str(), e.what());
    if (tableType == Local) {
      ReportUnreadable(tableType, str_folder, e.what(), true);
      return;
    }
    std::string str_key = str_folder;
    if (tableType != Local) {
      try {
        str_key = upDB->GetPathByID(str_folder, tableType);
      } catch (const std::runtime_error&) {
      }
    }
    errorManager.Add(Task::TypeName[tableType == Local ? Task::LocalIndex : Task::RemoteIndex],
                     str_folder, str_key, e.what(), 0);
    return;
  }

  if (tableType == Local && !mapUnreadable.empty()) {
    ForgetUnreadable(str_folder);
    for (const auto& entry : mapIDtoInfo) ForgetUnreadable(entry.first);
  }

  // The folder's rows are brought in line with its listing in one transaction: one commit per
  // folder instead of one per item, and a kill loses at most this folder, which the next start
  // lists again. Nothing inside reaches a back-end: sub-folders are listed after the commit.
  std::deque<std::unique_ptr<FileInfo>> dqFolder;
  std::vector<std::unique_ptr<FileInfo>> vNewFolders;
  {
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    // An unreadable entry is not known to be gone: a row of it here that the write path marked
    // deleted just before this listing (the rows below a Drive folder that was renamed or moved
    // are taken away and listed again) stands for it again, so that its pair carries no deletion.
    const std::string& str_table = FileDB::GetFileTableName(tableType);
    for (const std::string& str_id : sUnreadable) {
      DBRows vRows = upDB->SendQuery(
          "SELECT FID, DELETED FROM %q WHERE ID='%q' AND PARENT='%q' ORDER BY FID DESC;",
          str_table.c_str(), str_id.c_str(), str_folder.c_str());
      bool bLive = false;
      for (DBRow& row : vRows) bLive = bLive || row["DELETED"] == "0";
      if (vRows.empty() || bLive) continue;
      LOG("Unreadable %s keeps row %s\n", str_id.c_str(), vRows[0]["FID"].c_str());
      upDB->SendQuery("UPDATE %q SET DELETED = 0 WHERE FID = %q;", str_table.c_str(),
                      vRows[0]["FID"].c_str());
    }
    DBRows vDBInfos = upDB->GetInfoByParentID(str_folder, tableType);
    // An id whose rows were already handled here: a duplicate row of it must not delete the item.
    std::set<std::string> sHandled;
    for (DBRow& row : vDBInfos) {
      std::string str_id = row["ID"];
      if (!sHandled.insert(str_id).second) continue;
      // Not known to be gone, nor to have changed.
      if (sUnreadable.count(str_id)) continue;
      auto it = mapIDtoInfo.find(str_id);
      if (it == mapIDtoInfo.end()) {
        // A row already marked deleted is known to have left; the item may live on in a row of
        // another folder (moved), which must not go with it.
        if (row["DELETED"] == "1") continue;
        upDB->DeleteByFileID(str_id, tableType, &queue);
        continue;
      }
      FileInfo& info = *it->second;
      bool bInfoFolder = info.GetFileType() == FileInfo::Folder;
      if (bInfoFolder != (row["ISFOLDER"] == "1")) {
        // Recorded again as a new item below.
        upDB->DeleteByFileID(str_id, tableType, &queue);
        continue;
      }
      bool bDeletedDiffers = (row["DELETED"] == "1") != info.IsDeleted();
      if (bInfoFolder) {
        if (row["NAME"] != info.GetName() || bDeletedDiffers) upDB->UpdateFileInfo(info, tableType, &queue);
        dqFolder.push_back(std::move(it->second));
      } else if (row["NAME"] != info.GetName() || !SameRowInt(row["SIZE"], info.GetSize()) ||
                 !SameRowInt(row["MTIME"], info.GetModifiedTime()) || bDeletedDiffers) {
        if (info.GetFileType() != FileInfo::Other) upDB->UpdateFileInfo(info, tableType, &queue);
      }
      mapIDtoInfo.erase(it);
    }

    for (auto& entry : mapIDtoInfo) {
      FileInfo& info = *entry.second;
      if (info.GetFileType() == FileInfo::Other) continue;
      if (info.GetFileType() != FileInfo::Folder) {
        upDB->UpdateFileInfo(info, tableType, &queue);
      } else if (pStack) {
        // Recorded when it is taken from the stack.
        pStack->push_back(FolderJson(info));
      } else if (bRunning) {
        // Recorded now, listed once this folder is committed.
        upDB->UpdateFileInfo(info, tableType, &queue);
        vNewFolders.push_back(std::move(entry.second));
      }
    }
  }

  // New sub-folders first, then the known ones: every one is descended into, changed or not.
  for (std::unique_ptr<FileInfo>& upFolder : vNewFolders) {
    IndexFolder(*upFolder, tableType, false, queue, nullptr);
  }
  for (std::unique_ptr<FileInfo>& upFolder : dqFolder) {
    if (pStack) {
      pStack->push_back(FolderJson(*upFolder));
    } else {
      IndexFolder(*upFolder, tableType, false, queue, nullptr);
    }
  }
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

std::string SyncModule::GetCursor(FileTableType type) {
  if (type != Remote) return "";
  try {
    Json json = Json::ParseFromFile(Path_Join(str_conf_folder, Cursor_File_Name));
    if (json && json.GetType() == Json::Type_String) return json.ToString();
  } catch (const std::runtime_error& e) {
    LOG("Load Cursor Error %s\n", e.what());
  }
  return "";
}

void SyncModule::SetCursor(FileTableType type, std::string str_cursor) {
  if (type != Remote) return;
  try {
    WriteJsonAtomically(Json(str_cursor), Path_Join(str_conf_folder, Cursor_File_Name));
  } catch (const std::runtime_error& e) {
    LOG("Save Cursor Error %s\n", e.what());
  }
}

void SyncModule::WriteStackRecord(std::vector<std::string>& vStack, std::string str_cursor) {
  try {
    Json jsonRecord;
    Json jsonStack(Json::Type_Array);
    for (const std::string& str_entry : vStack) jsonStack.ArrayAdd(Json(str_entry));
    jsonRecord.AddObject("stack", jsonStack);
    jsonRecord.AddObject("cursor", Json(str_cursor));
    WriteJsonAtomically(jsonRecord, Path_Join(str_conf_folder, Record_Stack_File_Name));
  } catch (const std::runtime_error& e) {
    LOG("Save Record Stack Error %s\n", e.what());
  }
}

void SyncModule::GetStackRecord(std::vector<std::string>& vStack, std::string& str_cursor) {
  Json jsonRecord = Json::ParseFromFile(Path_Join(str_conf_folder, Record_Stack_File_Name));
  str_cursor = jsonRecord.Get("cursor").ToString();
  Json jsonStack = jsonRecord.Get("stack");
  if (jsonStack.GetType() != Json::Type_Array) THROW("Record stack is not an array.");
  for (int i = 0; i < jsonStack.GetArraySize(); ++i) {
    vStack.push_back(jsonStack.GetArrayIndex(i).ToString());
  }
}

void SyncModule::CleanStackRecord() {
  LOG("unlink StackRecord\n");
  unlink(Path_Join(str_conf_folder, Record_Stack_File_Name).c_str());
}

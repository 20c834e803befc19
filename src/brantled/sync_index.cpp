// The indexer threads of both sides: the run and its back-off, the change feed read one database
// transaction per page, the changes taken in, and the folder walk of a full index. What only one
// side does lies in sync_index_local.cpp and sync_index_drive.cpp. Each side's indexer thread
// keeps its file table current: a full index when it has no cursor (the local tree at every run,
// the Drive depth-first over a resumable stack of folders), then the change feed.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <set>

#include "sync_index_internal.h"
#include "sync_module.h"
#include "tools/helpers.h"
#include "tools/log.h"

using index_detail::DrainQueue;
using index_detail::FolderJson;
using index_detail::GetInfoValue;
using index_detail::IsOwnedByAccount;
using index_detail::SameRowInt;
using index_detail::SetInfoValue;

namespace {

// Longest sleep of an indexer's pause before it looks at the run flag again; a stop of the module
// ends the pause at once.
constexpr std::chrono::milliseconds kFlagCheckStep{1000};
constexpr std::chrono::milliseconds kLocalPassWait{1000};
constexpr int kMaxBackOff = 5;
constexpr int64_t kBackOffResetSeconds = 601;
// Key of the last committed change cursor among the engine's own records in the database.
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

// The engine's own small records in the database (sync root, last committed change cursor).
void EnsureInfoTable(FileDB& db) {
  db.SendQuery("CREATE TABLE IF NOT EXISTS SyncInfo (KEY TEXT PRIMARY KEY NOT NULL, VALUE TEXT NOT NULL);");
}

}  // namespace

namespace index_detail {

bool SameRowInt(const std::string& str_text, int64_t iValue) {
  int64_t iRow = 0;
  return ParseRowInt(str_text, &iRow) && iRow == iValue;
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

std::vector<SyncEvent> DrainQueue(EventQueue& queue) {
  std::vector<SyncEvent> vEvents;
  while (!queue.empty()) vEvents.push_back(queue.pop_front());
  return vEvents;
}

}  // namespace index_detail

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
      // A stop keeps the resume record; the next start resumes from it.
      if (!DriveFullIndex(changelist)) return;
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
  // Another synced file of this folder was renamed over this path (its own path is empty now):
  // not a new version of the file that was here, whose copy on the other side must not be
  // overwritten with it. The file that was here left; what took its path is a new item (its copy
  // on the other side, if any, is found as a copy, not made again).
  auto fnTakenByAnother = [&](FileInfo& info) {
    LOG("%s is another synced file now\n", str_id.c_str());
    fnForget(str_id);
    upDB->DeleteByFileID(str_id, tableType, &event_queue);
    upDB->AddNewRows(info, tableType, &event_queue);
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
      fnTakenByAnother(*upThere);
      return;
    }
  }

  try {
    // A path taken again was looked at for another synced file above already.
    bool bLookedAt = upThere != nullptr;
    std::unique_ptr<FileInfo> upInfo = upThere ? std::move(upThere) : change.GetFileInfo();
    if (tableType == Remote && upInfo &&
        upDB->HasLaterRow(str_id, upInfo->GetModifiedTime(), Remote)) {
      // The feed may hand out an entry older than what a transfer or an earlier entry recorded.
      // Taken as it is, it would bring the older version back as a change of the item (a
      // conflict, a copy); the item as it stands now is what counts.
      LOG("Stale change %s: read again\n", str_id.c_str());
      upInfo = pFS->GetFileInfo(str_id);
    }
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
    // Also for a path whose item's leaving was reported already.
    if (tableType == Local && !bLookedAt && TakenByAnotherSyncedFile(*upInfo)) {
      fnTakenByAnother(*upInfo);
      return;
    }
    std::vector<SyncEvent> vEvents;
    if (tableType == Remote && upInfo->GetFileType() == FileInfo::Folder) {
      vEvents = ApplyDriveFolder(*upInfo);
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
    // One row per id stands for it: its live one when it has one. Its other rows are an item
    // that left this path before (marked deleted, its pair waiting) or a duplicate, which must
    // not delete the item; judged by a row of the item that left, a live row of a path that is
    // gone would stay live, and everything below it.
    DBRows vDBInfos;
    std::map<std::string, size_t> mapRowOfID;
    for (DBRow& row : upDB->GetInfoByParentID(str_folder, tableType)) {
      auto itRow = mapRowOfID.emplace(row["ID"], vDBInfos.size());
      if (itRow.second) {
        vDBInfos.push_back(std::move(row));
      } else if (vDBInfos[itRow.first->second]["DELETED"] == "1" && row["DELETED"] == "0") {
        vDBInfos[itRow.first->second] = std::move(row);
      }
    }
    for (DBRow& row : vDBInfos) {
      std::string str_id = row["ID"];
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

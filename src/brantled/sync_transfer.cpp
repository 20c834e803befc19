// Transfers queued on the task pool (new files and updates, both directions), folder creation and
// deletions on either side. Called on the sync thread by the tree walk and the event pass; the
// transfer bodies run on task threads.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "sync_module.h"
#include "sync_rules.h"
#include "tools/helpers.h"
#include "tools/log.h"

namespace {

// A SIZE or MTIME text of a row as a number. Throws std::runtime_error for a text that is not
// one, so that the failure takes the way of every other transfer failure.
int64_t RowInt(const std::string& str_text, const char* pszColumn) {
  errno = 0;
  char* pEnd = nullptr;
  long long llValue = strtoll(str_text.c_str(), &pEnd, 10);
  if (str_text.empty() || errno != 0 || pEnd == nullptr || *pEnd != '\0') {
    THROW(pszColumn << " is not a number: '" << str_text << "'");
  }
  return llValue;
}

bool SameRowInt(const std::string& str_text, int64_t iValue) {
  try {
    return RowInt(str_text, "value") == iValue;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Every row of an id on one side. A cached statement: this runs for every file transferred,
// inside its transaction.
DBRows RowsOfID(FileDB& db, const std::string& str_id, FileTableType type) {
  return db.Query("SELECT * FROM " + FileDB::GetFileTableName(type) + " WHERE ID=?;", {str_id});
}

// An item as it is now, or null when it is not there (absent, trashed, deleted for good). Any
// other failure to look is thrown.
std::unique_ptr<FileInfo> PresentInfo(FileSystem& fs, const std::string& str_id) {
  std::unique_ptr<FileInfo> upNow;
  try {
    upNow = fs.GetFileInfo(str_id);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
  if (upNow && upNow->IsDeleted()) upNow.reset();
  return upNow;
}

enum class DestState { AsRecorded, Changed, Gone, NoRows, Replaced };

// Whether a destination file still is what its row says (not deleted, same size and modification
// time, no change waiting to be reconciled). A change that is not indexed yet must not be
// overwritten: the next pass, once it is indexed, keeps both versions. A destination that is gone
// (trashed, deleted for good, removed) is no failure of the update: the reconciliation creates
// the file again. NoRows: the path has no rows (the engine moved them, or they left the table).
// Replaced: a live row of the path is none of sFids (the rows the update was queued for): another
// item took the path. Any other failure to read it is thrown.
DestState DestinationState(FileDB& db, FileSystem& destFS, FileTableType destType,
                           const std::string& str_dest_id, const std::set<std::string>& sFids) {
  std::unique_ptr<FileInfo> upNow = PresentInfo(destFS, str_dest_id);
  if (!upNow) return DestState::Gone;
  DBRows rows = RowsOfID(db, str_dest_id, destType);
  if (rows.empty()) return DestState::NoRows;
  for (DBRow& row : rows) {
    if (row["DELETED"] == "0" && sFids.count(row["FID"]) == 0) return DestState::Replaced;
  }
  for (DBRow& row : rows) {
    // A row marked deleted of another item that left this path (a pair waiting for its item to
    // come back) is none of this update's business.
    if (row["DELETED"] == "1" && sFids.count(row["FID"]) == 0) continue;
    if (row["DELETED"] == "1" || row["CHANGED"] != "0") return DestState::Changed;
    if (!SameRowInt(row["SIZE"], upNow->GetSize()) ||
        !SameRowInt(row["MTIME"], upNow->GetModifiedTime())) {
      return DestState::Changed;
    }
  }
  return DestState::AsRecorded;
}

// Whether every row of a set is still in the table and not marked deleted.
bool RowsLive(FileDB& db, FileTableType type, const std::set<std::string>& sFids) {
  FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
  for (const std::string& str_fid : sFids) {
    try {
      if (db.GetFileInfoByFID(str_fid, type)["DELETED"] != "0") return false;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  return true;
}

// What MarkGone found.
enum class GoneRows { Marked, NoRows, Back };

// Marks the rows of an item a transfer found gone deleted (with events). A NAS path is looked at
// again while the database is held: freed meanwhile, it may have been taken by another transfer
// whose rows are recorded by now, and those stand for the new occupant (Back: nothing is marked).
// A Drive id is never taken again. NoRows: the id has no rows (the engine moved them to a new
// path, or they left the table).
GoneRows MarkGone(FileDB& db, FileSystem& fs, FileTableType type, const std::string& str_id,
                  EventQueue& queue) {
  FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
  if (type == Local && PresentInfo(fs, str_id)) return GoneRows::Back;
  if (RowsOfID(db, str_id, type).empty()) return GoneRows::NoRows;
  db.DeleteByFileID(str_id, type, &queue);
  return GoneRows::Marked;
}

// Whether a folder is gone (removed, trashed, or no folder any more). A failure to look is
// thrown.
bool FolderGone(FileSystem& fs, const std::string& str_id) {
  std::unique_ptr<FileInfo> upNow = PresentInfo(fs, str_id);
  return !upNow || upNow->GetFileType() != FileInfo::Folder;
}

// Whether an item's live rows place it elsewhere than it is now: another name, or not in each of
// its folders.
bool PlaceChanged(FileDB& db, FileInfo& info, FileTableType type) {
  std::vector<std::string> vParents = info.GetParents();
  size_t iLive = 0;
  for (DBRow& row : RowsOfID(db, info.GetID(), type)) {
    if (row["DELETED"] != "0") continue;
    ++iLive;
    if (row["NAME"] != info.GetName() ||
        std::find(vParents.begin(), vParents.end(), row["PARENT"]) == vParents.end()) {
      return true;
    }
  }
  return iLive != vParents.size();
}

// Whether a listed item was synced and its counterpart is gone since: it has a row in this folder,
// that row agrees with the item (a file also unchanged since it was reconciled), it is mapped, and
// every mapped counterpart is missing or marked deleted. Anything else was never synced, or has
// changed since, and must stay.
bool IsSyncedAndGone(FileDB& db, FileInfo& info, const std::string& str_parent, FileTableType type) {
  DBRow rowItem;
  bool bFound = false;
  for (DBRow& row : RowsOfID(db, info.GetID(), type)) {
    if (row["PARENT"] == str_parent) {
      rowItem = row;
      bFound = true;
      break;
    }
  }
  if (!bFound || rowItem["DELETED"] == "1") return false;
  bool bFolder = info.GetFileType() == FileInfo::Folder;
  if (bFolder != (rowItem["ISFOLDER"] == "1")) return false;
  if (!bFolder && (rowItem["CHANGED"] != "0" || !SameRowInt(rowItem["SIZE"], info.GetSize()) ||
                   !SameRowInt(rowItem["MTIME"], info.GetModifiedTime()))) {
    return false;
  }
  DBRows vMaps = db.GetMapInfoByFID(rowItem["FID"], type);
  if (vMaps.empty()) return false;
  FileTableType otherType = GetNextType(type);
  for (DBRow& rowMap : vMaps) {
    std::string str_other = rowMap[type == Local ? "RFID" : "LFID"];
    try {
      if (db.GetFileInfoByFID(str_other, otherType)["DELETED"] != "1") return false;
    } catch (const std::runtime_error&) {
      // A counterpart without a row is gone.
    }
  }
  return true;
}

// Whether the live row of an item that is being copied as new is mapped already: for a local
// file, a download into its path, recorded while the file travelled, took it over; for a Drive
// file, another copy of it was recorded since this one was queued.
bool SourceRowTaken(FileDB& db, FileTableType type, const std::string& str_id,
                    const std::string& str_parent) {
  for (DBRow& row : RowsOfID(db, str_id, type)) {
    if (row["DELETED"] != "0" || row["PARENT"] != str_parent) continue;
    if (!db.GetMapInfoByFID(row["FID"], type).empty()) return true;
  }
  return false;
}

// The row of a local file being copied as new, when the engine moved it while the file travelled
// (a Drive folder move carried to the NAS gives the rows below the folder their new paths in
// place); empty when the row is still at its path, marked deleted or gone from the table.
DBRow MovedSourceRow(FileDB& db, DBRow& rowQueued) {
  DBRow rowNow;
  try {
    rowNow = db.GetFileInfoByFID(rowQueued["FID"], Local);
  } catch (const std::runtime_error&) {
    return DBRow();
  }
  if (rowNow["DELETED"] != "0" || rowNow["ID"] == rowQueued["ID"]) return DBRow();
  return rowNow;
}

// Whether a local folder is paired with the Drive folder str_remote_id.
bool FolderPairedWith(FileDB& db, const std::string& str_local_id, const std::string& str_remote_id) {
  for (DBRow& row : db.GetMapedFileInfobyID(str_local_id, Local)) {
    if (row["DELETED"] == "0" && row["ID"] == str_remote_id) return true;
  }
  return false;
}

// Whether a local folder has a live row under that path.
bool LiveFolderRow(FileDB& db, const std::string& str_id) {
  for (DBRow& row : RowsOfID(db, str_id, Local)) {
    if (row["DELETED"] == "0" && row["ISFOLDER"] == "1") return true;
  }
  return false;
}

// Whether the live local folder at a path stands for another Drive folder than str_remote_id: the
// engine moved the folder a download was queued for (it followed a Drive rename), and another
// folder took its path.
bool FolderTakenByAnother(FileDB& db, const std::string& str_local_id,
                          const std::string& str_remote_id) {
  if (!LiveFolderRow(db, str_local_id)) return false;
  bool bOther = false;
  for (DBRow& row : db.GetMapedFileInfobyID(str_local_id, Local)) {
    if (row["ID"] == str_remote_id) return false;
    bOther = true;
  }
  return bOther;
}

// A downloaded file whose local folder moved after it was written: the same file (name, size and
// time) in a live local folder paired with its Drive folder, or null.
std::unique_ptr<FileInfo> FindMovedDownload(FileDB& db, FileSystem& localFS,
                                            const std::string& str_drive_folder, FileInfo& written) {
  for (DBRow& folder : db.GetMapedFileInfobyID(str_drive_folder, Remote)) {
    if (folder["DELETED"] != "0" || folder["ISFOLDER"] != "1") continue;
    std::unique_ptr<FileInfo> upThere;
    try {
      upThere = localFS.GetFileInfo(Path_Join(folder["ID"], written.GetName()));
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
      continue;
    }
    if (upThere && !upThere->IsDeleted() && upThere->GetFileType() == FileInfo::File &&
        upThere->GetSize() == written.GetSize() &&
        upThere->GetModifiedTime() == written.GetModifiedTime()) {
      return upThere;
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<DBRow> SyncModule::Copy_Map(DBRow& map_info) {
  LOG("Copy_Map\n");
  LOG("map_info %zu\n", map_info.size());
  return std::make_unique<DBRow>(map_info);
}

void SyncModule::PrepareMedia(File_Media& fm, FileTableType srcType) {
  fm.SetBandwidthLimiter(srcType == Local ? &uploadBL : &downloadBL);
  // A download is stamped in the transfer folder, on the sync root's file system.
  fm.SetTimeKeeping(upLFS->GetTimeKeeping());
}

void SyncModule::SyncNewFile(DBRow& mFileInfo, FileTableType srcType, std::string& str_dest_parent) {
  LOG("SyncNewFile\n");
  std::unique_ptr<DBRow> upRow = Copy_Map(mFileInfo);
  LOG("Coping file %s -> %s\n", (*upRow)["ID"].c_str(), str_dest_parent.c_str());
  std::string str_parent = str_dest_parent;
  std::string str_src_id = (*upRow)["ID"];
  // The key the failure records and every later Check use: the item's local path (for a download,
  // the one it will create).
  std::string str_key = srcType == Local ? str_src_id : Path_Join(str_parent, (*upRow)["NAME"]);
  if (SkipByErrors(str_key)) return;
  if (CopyExists(*upRow, srcType, str_parent)) return;

  Task::body_t body([this, upRow = std::move(upRow), srcType, str_parent, str_key](Task* pTask) {
    DBRow& row = *upRow;
    FileTableType destType = GetNextType(srcType);
    FileSystem* srcFS = GetFileSystem(srcType);
    FileSystem* destFS = GetFileSystem(destType);
    File_Media& fm = pTask->GetFileMedia();
    PrepareMedia(fm, srcType);
    const std::string str_id = row["ID"];
    // Shown in the status and filed with a failure: the same key SyncNewFile checks.
    pTask->SetMsg(str_key);
    // Queued again while an earlier copy of the same item ran (the pool holds it until that one
    // is reaped): once that copy is recorded, there is nothing to fetch.
    if (SourceRowTaken(*upDB, srcType, str_id, row["PARENT"])) {
      LOG("Source row %s paired meanwhile, not copied\n", str_id.c_str());
      return;
    }

    if (destFS->GetFreeSpace() < RowInt(row["SIZE"], "SIZE")) THROW_SYSTEM_MSG(ENOSPC, strerror(ENOSPC));

    LOG("Getting File %s\n", str_id.c_str());
    std::string str_name = row["NAME"];
    try {
      std::unique_ptr<FileInfo> upFile = srcFS->GetFile(fm, str_id);
      {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        // A local path freed since this file was read may have been taken by a download that is
        // recorded already: its row stands for that download now and is not overwritten with what
        // was read here. What was read was removed, or is indexed anew where it went. A Drive
        // file whose row is mapped by now has its copy already (a pass that met a stale event of
        // it queued this one): a second copy would only repeat it.
        if (SourceRowTaken(*upDB, srcType, str_id, row["PARENT"])) {
          LOG("Source row %s taken by another copy, not copied\n", str_id.c_str());
          pTask->ResetFileMedia();
          return;
        }
        // A local file whose folder the engine moved since it was read: recorded under the path
        // it was read from, it would get a row of its own there, be paired with the copy, and
        // take the copy along when that path is reported gone. It is copied from its new path.
        if (srcType == Local) {
          DBRow rowMoved = MovedSourceRow(*upDB, row);
          if (!rowMoved.empty()) {
            LOG("Source %s moved to %s, not copied\n", str_id.c_str(), rowMoved["ID"].c_str());
            event_queue.push_back(SyncEvent(Local, Changed, rowMoved["FID"]));
            pTask->ResetFileMedia();
            return;
          }
          // A NAS file whose row was marked deleted or left the table since it was queued: its
          // path was freed, and what was read there is another item (a download marks the rows
          // of the path it takes before it writes there, and records itself afterwards). The
          // download, or the local index, records what is there now; the update path checks its
          // source rows the same way.
          if (!RowsLive(*upDB, Local, {row["FID"]})) {
            LOG("Source %s left its path, not copied\n", str_id.c_str());
            pTask->ResetFileMedia();
            return;
          }
        }
        // The source as it is now. A change the indexer has not reported yet reaches the sync
        // loop as events: a rename is taken along; a source that left the folder is created in
        // its new place by the pass that follows, not here.
        upDB->UpdateFileInfo(*upFile, srcType, &event_queue);
      }
      std::vector<std::string> vParents = upFile->GetParents();
      if (std::find(vParents.begin(), vParents.end(), row["PARENT"]) == vParents.end()) {
        LOG("Source %s left %s, not copied\n", str_id.c_str(), row["PARENT"].c_str());
        pTask->ResetFileMedia();
        return;
      }
      str_name = upFile->GetName();
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT) MarkGone(*upDB, *srcFS, srcType, str_id, event_queue);
      LOG("%s\n", e.what());
      throw;
    } catch (const std::runtime_error& e) {
      LOG("%s\n", e.what());
      throw;
    }

    // A NAS path whose item left it (removed by the user, not yet reported) is taken at once by
    // this copy: its rows are marked deleted before the copy is written, so that a transfer of
    // the item that left, reading the path meanwhile, sees it gone (not this copy as its content).
    if (destType == Local) {
      {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        if (FolderTakenByAnother(*upDB, str_parent, row["PARENT"])) {
          // Written there, the file would land in the other folder and be paired across folders.
          LOG("Destination %s is another folder now, %s looked at again\n", str_parent.c_str(),
              str_id.c_str());
          event_queue.push_back(SyncEvent(srcType, Changed, row["FID"]));
          pTask->ResetFileMedia();
          return;
        }
      }
      std::string str_target = Path_Join(str_parent, destFS->CleanName(str_name, str_parent));
      bool bLive = false;
      for (DBRow& rowThere : RowsOfID(*upDB, str_target, Local)) {
        if (rowThere["DELETED"] == "0") bLive = true;
      }
      if (bLive) MarkGone(*upDB, *destFS, Local, str_target, event_queue);
    }

    LOG("Putting File %s\n", str_id.c_str());
    std::unique_ptr<FileInfo> upNew;
    try {
      upNew = destFS->PutFile(fm, str_name, str_parent);
    } catch (const std::runtime_error& e) {
      // The destination folder went (trashed on the Drive, removed on the NAS) before its change
      // was indexed: no failure of this file. The folder's rows are marked deleted, with events,
      // so that its pair is reconciled, and this file with it.
      if (!FolderGone(*destFS, str_parent)) throw;
      LOG("Destination folder %s is gone: %s\n", str_parent.c_str(), e.what());
      if (MarkGone(*upDB, *destFS, destType, str_parent, event_queue) == GoneRows::NoRows) {
        // The engine moved the folder (it followed a Drive rename) after this copy was queued,
        // and a copy queued for its new place was dropped as a repeat of this one: the item is
        // looked at again where its folder is now.
        event_queue.push_back(SyncEvent(srcType, Changed, row["FID"]));
      }
      pTask->ResetFileMedia();
      return;
    }

    LOG("Waitting sqlite lock\n");
    {
      FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
      LOG("Get sqlite lock\n");
      // A local path freed while its file travelled up may have been taken by a download that
      // is recorded already: the row stands for that download now, and pairing it with this copy
      // too would tie one file to two (and hide that they differ). The copy stays unmapped and
      // is reconciled like any new Drive item, in this run.
      // A local folder the engine moved (or the user renamed) after the download was put in it,
      // its path maybe taken by another folder since: the file is no longer at the path PutFile
      // gave, and recorded there it would get a row that is reported gone at once, taking its
      // pair along. It is recorded where it is now, in the local folder paired with its Drive
      // folder; when it is not found there, the local index reports it and it is paired with its
      // source then.
      std::string str_dest_folder = str_parent;
      if (destType == Local && (!LiveFolderRow(*upDB, str_parent) ||
                                FolderTakenByAnother(*upDB, str_parent, row["PARENT"]))) {
        std::unique_ptr<FileInfo> upThere = FindMovedDownload(*upDB, *destFS, row["PARENT"], *upNew);
        if (!upThere) {
          LOG("Destination %s moved, %s left to the local index\n", str_parent.c_str(),
              upNew->GetID().c_str());
          pTask->ResetFileMedia();
          return;
        }
        LOG("Destination %s moved, %s recorded as %s\n", str_parent.c_str(), upNew->GetID().c_str(),
            upThere->GetID().c_str());
        str_dest_folder = upThere->GetParents().empty() ? str_parent : upThere->GetParents()[0];
        upNew = std::move(upThere);
      }
      bool bTaken = srcType == Local && SourceRowTaken(*upDB, Local, str_id, row["PARENT"]);
      if (bTaken) LOG("Source row %s taken by another copy, not mapped\n", str_id.c_str());
      RecordCreated(*upNew, destType, bTaken ? &event_queue : nullptr);
      std::string str_new_id = upNew->GetID();
      LOG("New ID %s\n", str_new_id.c_str());
      DBRow destInfo = upDB->GetFileInfoByIDParents(str_new_id, str_dest_folder, destType);
      // The source row as it stands now: the copy may be stale, and a row that left the table
      // while the file travelled must not be mapped.
      DBRow srcInfo;
      bool bSource = !bTaken;
      try {
        srcInfo = upDB->GetFileInfoByIDParents(str_id, row["PARENT"], srcType);
      } catch (const std::runtime_error& e) {
        // Moved by the engine while the copy was made, into a folder paired with the copy's: the
        // same file, the pair is recorded under its new path.
        DBRow rowMoved = srcType == Local ? MovedSourceRow(*upDB, row) : DBRow();
        if (!rowMoved.empty() && upDB->GetMapInfoByFID(rowMoved["FID"], Local).empty() &&
            FolderPairedWith(*upDB, rowMoved["PARENT"], str_parent)) {
          LOG("Source %s moved to %s while copied\n", str_id.c_str(), rowMoved["ID"].c_str());
          srcInfo = rowMoved;
        } else {
          // The copy is an item of its own now: it is reconciled as a new one in this run (left
          // without an event, it would wait unpaired for the next full pass).
          LOG("Source row gone %s %s\n", str_id.c_str(), e.what());
          bSource = false;
          event_queue.push_back(SyncEvent(destType, New, destInfo["FID"]));
        }
      }
      if (bSource) {
        std::string str_src_fid = srcInfo["FID"];
        std::string str_dest_fid = destInfo["FID"];
        std::string str_mid = srcType == Local ? upDB->AddMap(str_src_fid, str_dest_fid)
                                               : upDB->AddMap(str_dest_fid, str_src_fid);
        LOG("new mid %s %s <-> %s\n", str_mid.c_str(), str_src_fid.c_str(), str_dest_fid.c_str());
        upDB->UpdateChangedState(str_mid);
      }
      pTask->ResetFileMedia();
    }
    LOG("SyncNewFile File %s Over\n", str_id.c_str());
    errorManager.ResetInfo(str_key);
    errorManager.ResetID(str_id);
  });
  taskManager.AddTask(std::move(body), srcType == Local ? Task::Upload : Task::Download, str_src_id);
}

void SyncModule::SyncUpdateFile(FileTableType srcType, std::string str_src_id, std::string str_dest_id) {
  LOG("Update file %s -> %s\n", str_src_id.c_str(), str_dest_id.c_str());
  std::string str_key = srcType == Local ? str_src_id : str_dest_id;
  if (SkipByErrors(str_key)) return;
  // The destination rows this update is for. A NAS path freed and taken by another item while
  // the task waits holds rows of that item, which must not be overwritten.
  std::set<std::string> sDestFids;
  for (DBRow& row : RowsOfID(*upDB, str_dest_id, GetNextType(srcType))) {
    if (row["DELETED"] == "0") sDestFids.insert(row["FID"]);
  }
  // Likewise the source rows paired with the destination: a NAS path freed and taken by a
  // download before this update was asked for or while it waits or reads holds the download
  // (rows of its own), not this item.
  std::set<std::string> sSrcFids;
  for (DBRow& row : RowsOfID(*upDB, str_src_id, srcType)) {
    if (row["DELETED"] != "0") continue;
    for (DBRow& rowMap : upDB->GetMapInfoByFID(row["FID"], srcType)) {
      DBRow rowDest;
      try {
        rowDest = upDB->GetFileInfoByFID(rowMap[srcType == Local ? "RFID" : "LFID"],
                                         GetNextType(srcType));
      } catch (const std::runtime_error&) {
        continue;
      }
      if (rowDest["ID"] == str_dest_id) sSrcFids.insert(row["FID"]);
    }
  }

  Task::body_t body([this, srcType, str_src_id, str_dest_id, str_key, sDestFids,
                     sSrcFids](Task* pTask) {
    FileTableType destType = GetNextType(srcType);
    FileSystem* srcFS = GetFileSystem(srcType);
    FileSystem* destFS = GetFileSystem(destType);
    File_Media& fm = pTask->GetFileMedia();
    pTask->SetMsg(str_key);

    // Queued again while an earlier update of the same item ran (the pool holds it until that one
    // is reaped): nothing is left to do once the source is in step.
    bool bPending = false;
    for (DBRow& row : RowsOfID(*upDB, str_src_id, srcType)) {
      if (row["DELETED"] != "0" || row["CHANGED"] != "0") bPending = true;
    }
    if (!bPending) {
      LOG("Source %s is in step, no update\n", str_src_id.c_str());
      return;
    }

    // A NAS source whose rows were marked deleted (its path freed, maybe taken by a download)
    // before this update was queued or since: the path holds no version of this item.
    if (srcType == Local && (sSrcFids.empty() || !RowsLive(*upDB, Local, sSrcFids))) {
      LOG("Source %s left its path, left to the reconciliation\n", str_src_id.c_str());
      return;
    }
    std::unique_ptr<FileInfo> fileInfo = srcFS->GetFileInfo(str_src_id);
    if (fileInfo->IsDeleted()) {
      if (MarkGone(*upDB, *srcFS, srcType, str_src_id, event_queue) == GoneRows::Back) {
        LOG("Source %s is another item now, left to its own report\n", str_src_id.c_str());
        return;
      }
      THROW_SYSTEM_MSG(ENOENT, str_src_id << " is deleted. " << "(" << strerror(ENOENT) << ")");
    }
    pTask->SetSize(fileInfo->GetSize());
    if (fileInfo->GetSize() > destFS->GetFreeSpace()) THROW_SYSTEM_MSG(ENOSPC, strerror(ENOSPC));

    // The engine moved the destination (its folder followed a Drive rename) after this update
    // was queued: the pair is reconciled again where it is now.
    auto fnMovedAway = [&]() {
      LOG("Destination %s has no rows, the pair is reconciled again\n", str_dest_id.c_str());
      for (DBRow& row : RowsOfID(*upDB, str_src_id, srcType)) {
        if (row["DELETED"] != "0" || upDB->GetMapInfoByFID(row["FID"], srcType).empty()) continue;
        event_queue.push_back(SyncEvent(srcType, Changed, row["FID"]));
      }
    };
    // The destination is checked before the content is fetched and again before it is written:
    // it may be edited or removed while the content travels.
    auto fnDestinationReady = [&]() {
      DestState state = DestinationState(*upDB, *destFS, destType, str_dest_id, sDestFids);
      if (state == DestState::Changed) {
        LOG("Destination %s changed since indexed, left for a later pass\n", str_dest_id.c_str());
      } else if (state == DestState::Replaced) {
        // The rows of the pair were marked deleted when the other item was recorded there.
        LOG("Destination %s holds another item, left to the reconciliation\n", str_dest_id.c_str());
      } else if (state == DestState::NoRows) {
        fnMovedAway();
      } else if (state == DestState::Gone) {
        // Its rows are marked deleted at once (with events), so the pair is reconciled as one
        // whose destination is gone, in this run: a changed source is created there again.
        LOG("Destination %s is gone, left to the reconciliation\n", str_dest_id.c_str());
        if (MarkGone(*upDB, *destFS, destType, str_dest_id, event_queue) == GoneRows::NoRows) {
          fnMovedAway();
        }
      }
      return state == DestState::AsRecorded;
    };
    if (!fnDestinationReady()) return;
    PrepareMedia(fm, srcType);
    std::unique_ptr<FileInfo> upSrc = srcFS->GetFile(fm, str_src_id);
    if (srcType == Local && !RowsLive(*upDB, Local, sSrcFids)) {
      LOG("Source %s was taken by another item, left to the reconciliation\n", str_src_id.c_str());
      pTask->ResetFileMedia();
      return;
    }
    if (!fnDestinationReady()) {
      pTask->ResetFileMedia();
      return;
    }
    // Replaced only if still as its row says, in one step where the back-end can: an edit that
    // comes after the check above must not be overwritten either.
    int64_t iDestSize = 0, iDestMtime = 0;
    for (DBRow& row : RowsOfID(*upDB, str_dest_id, destType)) {
      if (row["DELETED"] != "0") continue;
      iDestSize = RowInt(row["SIZE"], "SIZE");
      iDestMtime = RowInt(row["MTIME"], "MTIME");
    }
    std::unique_ptr<FileInfo> upDest = destFS->UpdateFileIf(fm, str_dest_id, iDestSize, iDestMtime);
    pTask->ResetFileMedia();
    if (!upDest) {
      LOG("Destination %s changed while written, left for a later pass\n", str_dest_id.c_str());
      return;
    }

    // Recorded at once, so that later passes do not queue the same transfer again before the
    // indexers report the new state. A source renamed or moved meanwhile changes its rows: those
    // events reach the sync loop, so that the pair follows it in this run.
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    if (upSrc) upDB->UpdateFileInfo(*upSrc, srcType, &event_queue);
    // The answer may show the Drive file renamed or moved since it was indexed: that reaches the
    // sync loop as the change feed's report would, so that the NAS copy follows in this run (the
    // feed's later report of the same state changes nothing).
    bool bMoved = PlaceChanged(*upDB, *upDest, destType);
    upDB->UpdateFileInfo(*upDest, destType, bMoved ? &event_queue : nullptr);
    for (DBRow& row : RowsOfID(*upDB, str_dest_id, destType)) {
      for (DBRow& rowMap : upDB->GetMapInfoByFID(row["FID"], destType)) {
        upDB->UpdateChangedState(rowMap["MID"]);
      }
    }
    // Through: an earlier failure (one that waited for room, say) is no longer listed.
    errorManager.ResetInfo(str_key);
  });
  taskManager.AddTask(std::move(body), srcType == Local ? Task::Upload : Task::Download, str_src_id);
}

std::string SyncModule::SyncNewFolder(DBRow& mFileInfo, FileTableType srcType,
                                      std::string& str_dest_parent) {
  LOG("Creat Folder %s -> @%s\n", mFileInfo["ID"].c_str(), str_dest_parent.c_str());
  FileTableType destType = GetNextType(srcType);
  FileSystem* destFS = GetFileSystem(destType);
  if (mFileInfo["ISFOLDER"] != "1") THROW("Not Folder");

  std::string str_key =
      Path_Join(srcType == Local ? mFileInfo["PARENT"] : str_dest_parent, mFileInfo["NAME"]);
  std::unique_ptr<FileInfo> upFile;
  try {
    LOG("Creating Folder %s\n", mFileInfo["NAME"].c_str());
    upFile = destFS->CreatFolder(mFileInfo["NAME"], str_dest_parent);
    LOG("Created Folder ID %s\n", upFile->GetID().c_str());
  } catch (const std::runtime_error& e) {
    // As for a file: a destination folder that went before its change was indexed is no failure
    // of this folder, which its folder's pair takes along when it is reconciled.
    if (FolderGone(*destFS, str_dest_parent)) {
      LOG("Destination folder %s is gone: %s\n", str_dest_parent.c_str(), e.what());
      MarkGone(*upDB, *destFS, destType, str_dest_parent, event_queue);
      return "";
    }
    errorManager.AddFailure(destType == Remote ? "Upload" : "Download", "", str_key, e, 0);
    throw;
  }

  RecordCreated(*upFile, destType, &event_queue);
  DBRow infos = upDB->GetFileInfoByIDParents(upFile->GetID(), str_dest_parent, destType);
  std::string str_new_fid = infos["FID"];
  LOG("Created FID %s\n", str_new_fid.c_str());

  DBRows midResult = upDB->GetMapInfoByFID(str_new_fid, destType);
  std::string str_mid;
  if (midResult.empty()) {
    std::string str_src_fid = mFileInfo["FID"];
    str_mid = srcType == Local ? upDB->AddMap(str_src_fid, str_new_fid)
                               : upDB->AddMap(str_new_fid, str_src_fid);
    LOG("new mid %s %s <-> %s\n", str_mid.c_str(), str_src_fid.c_str(), str_new_fid.c_str());
    upDB->UpdateChangedState(str_mid);
  } else if (midResult.size() == 1) {
    str_mid = midResult[0]["MID"];
    LOG("Find mid %s\n", str_mid.c_str());
    upDB->UpdateChangedState(str_mid);
  } else {
    LOG("FID map dup.\n");
    throw std::runtime_error("FID map dup.");
  }
  return str_mid;
}

void SyncModule::RecordCreated(FileInfo& info, FileTableType type, EventQueue* pQueue) {
  FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
  // The item took an id that was free on its side; a mapped row of that id stands for an item
  // that left it (a local path renamed or removed, reported already and its row marked deleted,
  // or not yet). Such a row is marked deleted, so that its pair is reconciled as gone, and the
  // new item gets rows of its own: merged into the old row (or reviving it) it would take the old
  // item's pair and be deleted with it.
  bool bIdReused = false;
  for (DBRow& rowOld : RowsOfID(*upDB, info.GetID(), type)) {
    if (upDB->GetMapInfoByFID(rowOld["FID"], type).empty()) continue;
    LOG("Path %s was freed\n", info.GetID().c_str());
    if (rowOld["DELETED"] == "0") upDB->DeleteByFID(rowOld["FID"], type, &event_queue);
    bIdReused = true;
  }
  if (bIdReused) {
    upDB->AddNewRows(info, type, pQueue);
  } else {
    upDB->UpdateFileInfo(info, type, pQueue);
  }
}

bool SyncModule::SkipByErrors(const std::string& str_key) {
  if (errorManager.Check(str_key)) {
    LOG("Skip by ErrorManager. %s\n", str_key.c_str());
    return true;
  }
  if (errorManager.IsResting(str_key)) {
    LOG("Rest after failure %s\n", str_key.c_str());
    return true;
  }
  return false;
}

bool SyncModule::CopyExists(DBRow& srcRow, FileTableType srcType,
                            const std::string& str_dest_parent) {
  if (srcRow["ISFOLDER"] != "0") return false;
  FileTableType destType = GetNextType(srcType);
  std::string str_local_parent = srcType == Local ? srcRow["PARENT"] : str_dest_parent;
  std::string str_name = CleanLocalName(srcRow, srcType, str_local_parent);
  // Only live files of the same size and time can be a copy: the folder's other rows (all of them
  // while a large folder is uploaded) are never read out of the database.
  for (DBRow& row :
       upDB->GetFileCopiesInFolder(str_dest_parent, srcRow["SIZE"], srcRow["MTIME"], destType)) {
    // A name that a taken name turned into "name (n)" on either side is the same name.
    std::string str_row_name = CleanLocalName(row, destType, str_local_parent);
    if (!sync_rules::NameAgrees(str_row_name, str_name) &&
        !sync_rules::NameAgrees(str_name, str_row_name)) {
      continue;
    }
    DBRows vMaps = upDB->GetMapInfoByFID(row["FID"], destType);
    if (!vMaps.empty()) {
      // The copy's own item left its place on the source's side (every counterpart is marked
      // deleted): this file is that item, renamed or moved here (or back). It takes the pair over,
      // rather than leave the copy to be deleted with the row that left and itself never copied.
      bool bCounterpartsLeft = true;
      bool bCopyReplaced = false;
      for (DBRow& map : vMaps) {
        std::string str_other = map[srcType == Local ? "LFID" : "RFID"];
        try {
          DBRow rowOther = upDB->GetFileInfoByFID(str_other, srcType);
          if (rowOther["DELETED"] == "0") {
            bCounterpartsLeft = false;
            if (rowOther["CHANGED"] == "1") bCopyReplaced = true;
          }
        } catch (const std::runtime_error&) {
        }
      }
      // The copy's own item has a newer version on its way to it (an update waits or runs): it
      // holds these bytes no longer, and this file would be left behind.
      if (bCopyReplaced) continue;
      if (!bCounterpartsLeft) {
        // Another item's copy with these very bytes: a second one would only repeat it.
        LOG("Copy exists %s in %s\n", srcRow["ID"].c_str(), str_dest_parent.c_str());
        return true;
      }
      for (DBRow& map : vMaps) {
        upDB->DeleteMID(map["MID"]);
        upDB->DeleteByFID(map[srcType == Local ? "LFID" : "RFID"], srcType, nullptr);
      }
      LOG("Copy %s of an item that left takes %s\n", row["ID"].c_str(), srcRow["ID"].c_str());
    }
    std::string str_mid = upDB->AddMap(srcType, srcRow["FID"], row["FID"]);
    LOG("Pair with copy %s <-> %s mid %s\n", srcRow["FID"].c_str(), row["FID"].c_str(),
        str_mid.c_str());
    upDB->UpdateChangedState(str_mid);
    return true;
  }
  return false;
}

SyncModule::DeleteResult SyncModule::DeleteFile(std::string str_id, FileTableType tableType,
                                                bool bLookOnly) {
  bool bAllowed = tableType == Local
                      ? setting.IsDownloadEnabled() && setting.IsLocalDeleteEnabled()
                      : setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled();
  if (!bAllowed && !bLookOnly) return DeleteResult::NotAllowed;
  FileSystem* pFS = GetFileSystem(tableType);
  const char* pszType = tableType == Local ? "Download" : "Upload";
  std::string strPath = str_id;
  if (tableType == Remote) {
    try {
      strPath = upDB->GetPathByID(str_id, Remote);
    } catch (const std::runtime_error&) {
    }
  }
  if (!bLookOnly && SkipByErrors(strPath)) return DeleteResult::Later;

  try {
    // Only what is still as it was synced goes: an edit that the indexer has not reported yet
    // (or a row still waiting to be reconciled) is newer than the deletion. The update path
    // checks its destination the same way.
    std::unique_ptr<FileInfo> upNow;
    try {
      upNow = pFS->GetFileInfo(str_id);
    } catch (const std::system_error& e) {
      if (e.code().value() != ENOENT) throw;
    }
    if (!upNow || upNow->IsDeleted()) {
      LOG("Already gone %s\n", str_id.c_str());
    } else {
      bool bAsSynced = upNow->GetFileType() == FileInfo::File;
      DBRows rows = RowsOfID(*upDB, str_id, tableType);
      bool bLive = false;
      for (DBRow& row : rows) {
        if (row["DELETED"] != "0") continue;
        bLive = true;
        if (row["CHANGED"] != "0" || row["ISFOLDER"] != "0" ||
            !SameRowInt(row["SIZE"], upNow->GetSize()) ||
            !SameRowInt(row["MTIME"], upNow->GetModifiedTime())) {
          bAsSynced = false;
        }
      }
      if (!bLive || !bAsSynced) {
        LOG("Keep %s: changed since it was synced\n", str_id.c_str());
        if (bLive) upDB->UpdateFileInfo(*upNow, tableType, nullptr);
        return DeleteResult::Kept;
      }
      if (bLookOnly) return DeleteResult::Deleted;
      pFS->Delete(str_id);
    }
  } catch (const std::runtime_error& e) {
    errorManager.AddFailure(pszType, str_id, strPath, e, 0);
    throw;
  }
  errorManager.ResetInfo(strPath);
  errorManager.ResetID(str_id);
  return DeleteResult::Deleted;
}

SyncModule::DeleteResult SyncModule::DeleteFolder(std::string str_id, FileTableType tableType,
                                                  std::vector<std::string>* pDeleted,
                                                  bool bLookOnly) {
  FileSystem* pFS = GetFileSystem(tableType);
  auto fnKey = [&](const std::string& str_item) {
    if (tableType == Local) return str_item;
    try {
      return upDB->GetPathByID(str_item, Remote);
    } catch (const std::runtime_error&) {
      return str_item;
    }
  };
  bool bAllowed = tableType == Local
                      ? setting.IsDownloadEnabled() && setting.IsLocalDeleteEnabled()
                      : setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled();
  if (!bLookOnly && SkipByErrors(fnKey(str_id))) return DeleteResult::Later;
  if (!bAllowed && !bLookOnly) return DeleteResult::NotAllowed;

  bool bAnyKept = false;
  bool bAnyLater = false;
  // Deletes what was synced below the folder, then the folder when nothing is left in it; returns
  // whether the folder went. Items never synced (excluded, too large, newer than the last index,
  // never downloaded) stay, and so does every folder above them, without a failure record.
  std::function<bool(const std::string&)> fnDelete = [&](const std::string& str_folder) -> bool {
    std::string strPath = fnKey(str_folder);
    if (!bLookOnly && SkipByErrors(strPath)) {
      bAnyLater = true;
      return false;
    }

    bool bKept = false;
    std::unique_ptr<FileList> listFolder = pFS->ListFolder(str_folder);
    while (listFolder->HasNext() || listFolder->HasMore()) {
      while (listFolder->HasNext()) {
        std::unique_ptr<FileInfo> fileInfo = listFolder->Next();
        if (!fileInfo) break;
        std::string str_child = fileInfo->GetID();
        if (fileInfo->GetFileType() == FileInfo::Other ||
            !IsSyncedAndGone(*upDB, *fileInfo, str_folder, tableType)) {
          LOG("Keep %s\n", str_child.c_str());
          bKept = true;
          bAnyKept = true;
          // An edit its row does not know yet: recorded, so that it is created again.
          if (fileInfo->GetFileType() == FileInfo::File) {
            for (DBRow& row : RowsOfID(*upDB, str_child, tableType)) {
              if (row["PARENT"] == str_folder && row["DELETED"] == "0" && row["ISFOLDER"] == "0" &&
                  (!SameRowInt(row["SIZE"], fileInfo->GetSize()) ||
                   !SameRowInt(row["MTIME"], fileInfo->GetModifiedTime()))) {
                upDB->UpdateFileInfo(*fileInfo, tableType, nullptr);
                break;
              }
            }
          }
        } else if (fileInfo->GetFileType() == FileInfo::Folder) {
          if (!fnDelete(str_child)) bKept = true;
        } else {
          switch (DeleteFile(str_child, tableType, bLookOnly)) {
            case DeleteResult::Deleted:
              if (pDeleted) pDeleted->push_back(str_child);
              break;
            case DeleteResult::Kept:
              bKept = true;
              bAnyKept = true;
              break;
            default:
              bKept = true;
              bAnyLater = true;
              break;
          }
        }
      }
    }
    if (bKept) {
      LOG("Keep folder %s\n", str_folder.c_str());
      return false;
    }
    if (bLookOnly) return true;
    try {
      pFS->Delete(str_folder);
    } catch (const std::runtime_error& e) {
      errorManager.AddFailure(tableType == Local ? "Download" : "Upload", str_folder, strPath, e, 0);
      throw;
    }
    errorManager.ResetID(str_folder);
    errorManager.ResetInfo(strPath);
    if (pDeleted) pDeleted->push_back(str_folder);
    return true;
  };
  if (fnDelete(str_id)) return DeleteResult::Deleted;
  return bAnyKept ? DeleteResult::Kept : DeleteResult::Later;
}

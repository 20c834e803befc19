// The write path of the state database: reconciling an item's rows with what its back-end reports,
// deleting rows with their mappings, and keeping one mapping per pair. Events go to the caller's
// queue while the database mutex is held (FileDB before EventQueue).
#include <cstdlib>
#include <map>
#include <set>

#include "filedatabase.h"
#include "filesystem.h"
#include "tools/log.h"

namespace {

std::string Field(const DBRow& row, const char* pszKey) {
  auto it = row.find(pszKey);
  return it == row.end() ? std::string() : it->second;
}

bool ParseRowId(const std::string& str_id, int64_t* pValue) {
  if (str_id.empty() || str_id.size() > 19) return false;
  size_t i = (str_id[0] == '-') ? 1 : 0;
  if (i == str_id.size()) return false;
  for (; i < str_id.size(); ++i) {
    if (str_id[i] < '0' || str_id[i] > '9') return false;
  }
  *pValue = strtoll(str_id.c_str(), nullptr, 10);
  return true;
}

void Push(EventQueue* pEventQueue, FileTableType type, SyncState state, int64_t iFid) {
  if (pEventQueue) pEventQueue->push_back(SyncEvent(type, state, iFid));
}

void Push(EventQueue* pEventQueue, FileTableType type, SyncState state, const std::string& str_fid) {
  if (pEventQueue) pEventQueue->push_back(SyncEvent(type, state, str_fid));
}

}  // namespace

int64_t FileDB::InsertRow(FileTableType tableType, const std::string& str_id,
                          const std::string& str_name, const std::string& str_parent, int64_t iSize,
                          int64_t iMtime, int iFolder) {
  int64_t iFid = 0;
  Query("INSERT INTO " + GetFileTableName(tableType) +
            " (ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED) VALUES "
            "(?, ?, ?, ?, ?, ?, 1, 0);",
        {str_id, str_name, str_parent, iSize, iMtime, iFolder}, &iFid);
  return iFid;
}

void FileDB::UpdateFileInfo(FileInfo& fileInfo, FileTableType tableType, EventQueue* pEventQueue) {
  SqliteBeginGuard guard(this);
  const std::string& str_table = GetFileTableName(tableType);
  const std::string str_id = fileInfo.GetID();
  const std::string str_select = "SELECT * FROM " + str_table + " WHERE ID = ?;";
  DBRows rows = Query(str_select, {str_id});

  if (fileInfo.GetFileType() == FileInfo::Other) {
    LOG("Skip Other FileInfo\n");
    return;
  }
  const std::string str_name = fileInfo.GetName();
  const int64_t iSize = fileInfo.GetSize();
  const int64_t iMtime = fileInfo.GetModifiedTime();
  const int iFolder = fileInfo.GetFileType() == FileInfo::Folder ? 1 : 0;
  const std::vector<std::string> vParents = RecordedParents(fileInfo, tableType, rows);
  const bool bDeleted = fileInfo.IsDeleted();

  if (rows.empty()) {
    if (bDeleted) {
      LOG("Skip Deleted FileInfo\n");
      return;
    }
    for (const std::string& str_parent : vParents) {
      int64_t iFid = InsertRow(tableType, str_id, str_name, str_parent, iSize, iMtime, iFolder);
      Push(pEventQueue, tableType, New, iFid);
    }
    return;
  }

  if (bDeleted) {
    for (const DBRow& row : rows) DeleteByFID(Field(row, "FID"), tableType, pEventQueue);
    return;
  }

  // Duplicates of (ID, PARENT) are looked for among live rows only: a renamed or moved mapped item
  // leaves its old row marked deleted beside the new live one, and that pair is not a duplicate.
  // A duplicate goes through the delete rules (so its mapping and event are kept right), but a
  // folder's duplicate row takes nothing with it: the rows placed in the folder belong to the ID,
  // which still lives.
  std::set<std::string> setParents, setLiveParents;
  for (const DBRow& row : rows) {
    std::string str_parent = Field(row, "PARENT");
    if (str_parent.empty()) continue;
    if (Field(row, "DELETED") == "0" && !setLiveParents.insert(str_parent).second) {
      LOG("Dup fileinfo %s %s\n", str_id.c_str(), str_parent.c_str());
      LOG("Dup FID %s\n", Field(row, "FID").c_str());
      DeleteRow(Field(row, "FID"), tableType, pEventQueue, false);
      continue;
    }
    setParents.insert(str_parent);
  }

  std::set<std::string> setNew, setUnchanged;
  for (const std::string& str_parent : vParents) {
    if (setParents.erase(str_parent)) {
      setUnchanged.insert(str_parent);
    } else if (!setUnchanged.count(str_parent)) {
      setNew.insert(str_parent);
    }
  }
  const std::set<std::string>& setLost = setParents;

  if (!setLost.empty()) {
    for (const DBRow& row : Query(str_select, {str_id})) {
      if (setLost.count(Field(row, "PARENT"))) {
        DeleteByFID(Field(row, "FID"), tableType, pEventQueue);
      }
    }
  }

  for (const std::string& str_parent : setNew) {
    LOG("INSERT WHERE ID = '%s' AND PARENT = '%s';\n", str_id.c_str(), str_parent.c_str());
    int64_t iFid = InsertRow(tableType, str_id, str_name, str_parent, iSize, iMtime, iFolder);
    Push(pEventQueue, tableType, New, iFid);
  }

  if (setUnchanged.empty()) return;
  // One row per unchanged parent is brought in line: the live one, or else (the item came back)
  // the marked one that matches by name and kind, or else the first marked one. Other marked rows
  // of that parent wait for the reconciliation; handling them too would add live duplicates.
  std::map<std::string, DBRow> mapTargets;
  std::vector<std::string> vOrder;  // parents in the order of their first row
  for (const DBRow& row : Query(str_select, {str_id})) {
    std::string str_parent = Field(row, "PARENT");
    if (!setUnchanged.count(str_parent)) continue;
    auto it = mapTargets.find(str_parent);
    if (it == mapTargets.end()) {
      mapTargets.emplace(str_parent, row);
      vOrder.push_back(str_parent);
      continue;
    }
    const DBRow& chosen = it->second;
    if (Field(chosen, "DELETED") == "0") continue;
    bool bLive = Field(row, "DELETED") == "0";
    bool bMatches = Field(row, "NAME") == str_name && Field(row, "ISFOLDER") == std::to_string(iFolder);
    bool bChosenMatches =
        Field(chosen, "NAME") == str_name && Field(chosen, "ISFOLDER") == std::to_string(iFolder);
    if (bLive || (bMatches && !bChosenMatches)) it->second = row;
  }
  for (const std::string& str_parent : vOrder) {
    const DBRow& row = mapTargets[str_parent];
    std::string str_fid = Field(row, "FID");
    bool bSameContent = iFolder == 1 || (iSize == std::stoll(Field(row, "SIZE")) &&
                                         iMtime == std::stoll(Field(row, "MTIME")));
    // (CHANGED 0 or 3 on a marked row: its deletion was left as it is, and the pair waits.)
    bool bLeftAsItIs = Field(row, "CHANGED") == "0" || Field(row, "CHANGED") == "3";
    if (Field(row, "DELETED") == "1" &&
        (!InItsPairsFolder(row, tableType) ||
         (tableType == Local && bLeftAsItIs && !bSameContent))) {
      // A NAS path taken again in a folder that is another one now (its path was freed and
      // taken by a folder made for another Drive folder), or by a file of other content where
      // a deleted file's pair waits (a NAS path names no item: the other copy is kept as it
      // is): a new item; the row that left stays for its pair's reconciliation.
      int64_t iFid = InsertRow(tableType, str_id, str_name, str_parent, iSize, iMtime, iFolder);
      Push(pEventQueue, tableType, New, iFid);
      continue;
    }
    if (Field(row, "NAME") != str_name || std::stoi(Field(row, "ISFOLDER")) != iFolder) {
      // A rename or a change of kind is a deletion plus a new item.
      DeleteByFID(str_fid, tableType, pEventQueue);
      int64_t iFid = InsertRow(tableType, str_id, str_name, str_parent, iSize, iMtime, iFolder);
      Push(pEventQueue, tableType, New, iFid);
      continue;
    }
    bool bChanged = Field(row, "DELETED") == "1" || !bSameContent;
    if (!bChanged) continue;
    // An item back where it was, as it was when it left in step with its pair (a Drive folder
    // renamed or moved lists its children again; a trashed item restored): still in step, and
    // its pair is looked at again.
    bool bLeftInStep = Field(row, "CHANGED") == "2" || Field(row, "CHANGED") == "0";
    int iChanged = Field(row, "DELETED") == "1" && bLeftInStep && bSameContent ? 2 : 1;
    // Only this row: the item's rows of lost parents were marked deleted above and must stay so.
    int64_t iFid = 0;
    ParseRowId(str_fid, &iFid);
    Query("UPDATE " + str_table +
              " SET NAME = ?, SIZE = ?, MTIME = ?, ISFOLDER = ?, CHANGED = ?, DELETED = 0"
              "  WHERE FID = ?;",
          {str_name, iSize, iMtime, iFolder, iChanged, iFid});
    Push(pEventQueue, tableType, Changed, str_fid);
  }
}

std::vector<std::string> FileDB::RecordedParents(FileInfo& fileInfo, FileTableType tableType,
                                                 const DBRows& rows) {
  std::vector<std::string> vParents = fileInfo.GetParents();
  if (vParents.size() <= 1) return vParents;
  std::string str_chosen;
  for (const std::string& str_parent : vParents) {
    for (const DBRow& row : rows) {
      if (Field(row, "DELETED") == "0" && Field(row, "PARENT") == str_parent) str_chosen = str_parent;
    }
    if (!str_chosen.empty()) break;
  }
  for (size_t i = 0; str_chosen.empty() && i < vParents.size(); ++i) {
    if (!Query("SELECT FID FROM " + GetFileTableName(tableType) +
                   " WHERE ID = ? AND DELETED = 0 AND ISFOLDER = 1 LIMIT 1;",
               {vParents[i]})
             .empty()) {
      str_chosen = vParents[i];
    }
  }
  if (str_chosen.empty()) str_chosen = vParents[0];
  LOG("Item %s has %zu parents, recorded under %s\n", fileInfo.GetID().c_str(), vParents.size(),
      str_chosen.c_str());
  return {str_chosen};
}

bool FileDB::InItsPairsFolder(const DBRow& row, FileTableType tableType) {
  // Drive ids never stand for another item.
  if (tableType != Local) return true;
  std::set<std::string> sFolderFids;
  for (const DBRow& folder :
       Query("SELECT FID FROM " + LocalFileTable + " WHERE ID = ? AND DELETED = 0;",
             {Field(row, "PARENT")})) {
    sFolderFids.insert(Field(folder, "FID"));
  }
  // The folders the live local folder of that path is paired with.
  std::set<std::string> sPairedDriveFolders;
  for (const std::string& str_folder_fid : sFolderFids) {
    for (const DBRow& map : GetMapInfoByFID(str_folder_fid, Local)) {
      DBRow drive;
      if (FindRowByFID(Field(map, "RFID"), Remote, &drive)) {
        sPairedDriveFolders.insert(Field(drive, "ID"));
      }
    }
  }
  if (sPairedDriveFolders.empty()) return true;  // nothing tells otherwise
  for (const DBRow& map : GetMapInfoByFID(Field(row, "FID"), Local)) {
    DBRow counterpart;
    if (!FindRowByFID(Field(map, "RFID"), Remote, &counterpart)) return true;
    if (sPairedDriveFolders.count(Field(counterpart, "PARENT")) != 0) return true;
  }
  return false;
}

void FileDB::DeleteByFID(std::string str_fid, FileTableType tableType, EventQueue* pEventQueue) {
  DeleteRow(str_fid, tableType, pEventQueue, true);
}

void FileDB::DeleteRow(const std::string& str_fid, FileTableType tableType,
                       EventQueue* pEventQueue, bool bCascade, std::set<std::string>* pFolders) {
  SqliteBeginGuard guard(this);
  const std::string& str_table = GetFileTableName(tableType);
  int64_t iFid = 0;
  DBRow row;
  if (!ParseRowId(str_fid, &iFid) || !FindRowByFID(str_fid, tableType, &row)) return;

  if (bCascade && Field(row, "ISFOLDER") == "1") {
    const std::string str_folder = Field(row, "ID");
    // The rows placed in a folder belong to its ID: while the folder still lives in another place
    // (a live row under another parent) they stay.
    bool bElsewhere = !Query("SELECT FID FROM " + str_table +
                                 " WHERE ID = ? AND FID <> ? AND DELETED = 0;",
                             {str_folder, iFid})
                           .empty();
    std::set<std::string> sOwn;
    std::set<std::string>& sOpen = pFolders ? *pFolders : sOwn;
    if (bElsewhere) {
      LOG("Folder %s lives on elsewhere\n", str_folder.c_str());
    } else if (!sOpen.insert(str_folder).second) {
      // Its content is already being deleted further up: a cycle of PARENT links.
      LOG("Folder cycle at %s\n", str_folder.c_str());
    } else {
      for (const DBRow& child :
           Query("SELECT FID FROM " + str_table + " WHERE PARENT=?;", {str_folder})) {
        DeleteRow(Field(child, "FID"), tableType, pEventQueue, true, &sOpen);
      }
      sOpen.erase(str_folder);
    }
    // Through a cycle the row itself may have been handled below.
    if (!FindRowByFID(str_fid, tableType, &row)) return;
  }

  DBRows maps = GetMapInfoByFID(str_fid, tableType);
  if (maps.empty()) {
    Query("DELETE FROM " + str_table + " WHERE FID = ?;", {iFid});
    LOG("Deleted the not maped fid %s.\n", str_fid.c_str());
    if (Field(row, "DELETED") == "0") Push(pEventQueue, tableType, Deleted, str_fid);
    return;
  }
  if (Field(row, "DELETED") == "0") {
    // CHANGED 2 records that the row was in step with its pair when it left (its size and time
    // are those of the last reconciliation); 1 that a change of it was still waiting.
    Query("UPDATE " + str_table +
              " SET CHANGED = CASE WHEN CHANGED = 1 THEN 1 ELSE 2 END, DELETED = 1 WHERE FID = ?;",
          {iFid});
    Push(pEventQueue, tableType, Deleted, str_fid);
    return;
  }

  // Already marked: the row and its mappings go once no counterpart lives any more.
  FileTableType other = GetNextType(tableType);
  const char* pszOtherColumn = tableType == Local ? "RFID" : "LFID";
  std::vector<std::string> vOtherFids;
  for (const DBRow& map : maps) {
    std::string str_other_fid = Field(map, pszOtherColumn);
    DBRow counterpart;
    if (FindRowByFID(str_other_fid, other, &counterpart) && Field(counterpart, "DELETED") == "0") {
      return;
    }
    vOtherFids.push_back(str_other_fid);
  }
  for (const DBRow& map : maps) DeleteMID(Field(map, "MID"));
  for (const std::string& str_other_fid : vOtherFids) DeleteByFID(str_other_fid, other, pEventQueue);
  DeleteRow(str_fid, tableType, pEventQueue, bCascade, pFolders);
}

void FileDB::DeleteByFileID(std::string str_id, FileTableType tableType, EventQueue* pEventQueue) {
  SqliteBeginGuard guard(this);
  for (const DBRow& row :
       Query("SELECT * FROM " + GetFileTableName(tableType) + " WHERE ID=?;", {str_id})) {
    DeleteByFID(Field(row, "FID"), tableType, pEventQueue);
  }
}

std::string FileDB::AddMap(std::string& str_lfid, std::string& str_rfid) {
  // The scans, the insert and the reading of its row id form one step: another thread's insert in
  // between would either duplicate the mapping or hand back its row id as our MID.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  LOG("AddMap %s %s\n", str_lfid.c_str(), str_rfid.c_str());
  int64_t iLfid = 0, iRfid = 0;
  if (!ParseRowId(str_lfid, &iLfid) || !ParseRowId(str_rfid, &iRfid)) {
    THROW("AddMap bad FID " << str_lfid << " " << str_rfid);
  }
  std::string str_mid;
  bool bFound = false;
  for (const DBRow& map : Query("SELECT * FROM " + MapTable + " WHERE LFID = ?;", {iLfid})) {
    if (bFound) {
      DeleteMID(Field(map, "MID"));
    } else if (std::stoll(Field(map, "RFID")) == iRfid) {
      bFound = true;
      str_mid = Field(map, "MID");
    }
  }
  bool bFoundRemote = false;
  for (const DBRow& map : Query("SELECT * FROM " + MapTable + " WHERE RFID = ?;", {iRfid})) {
    std::string str_this_mid = Field(map, "MID");
    if (bFoundRemote) {
      if (str_this_mid != str_mid) DeleteMID(str_this_mid);
    } else if (std::stoll(Field(map, "LFID")) == iLfid) {
      bFoundRemote = true;
      str_mid = str_this_mid;
    }
  }
  if (bFound || bFoundRemote) return str_mid;
  int64_t iMid = 0;
  Query("INSERT INTO " + MapTable + " (LFID, RFID) VALUES (?, ?);", {iLfid, iRfid}, &iMid);
  return std::to_string(static_cast<long long>(iMid));
}

std::string FileDB::AddMap(FileTableType tableType, std::string str_fid, std::string str_other_fid) {
  if (tableType == Local) return AddMap(str_fid, str_other_fid);
  return AddMap(str_other_fid, str_fid);
}

void FileDB::UpdateChangedState(std::string str_mid) {
  SqliteBeginGuard guard(this);
  std::map<FileTableType, DBRow> pair = ListByMID(str_mid);
  auto itLocal = pair.find(Local);
  auto itRemote = pair.find(Remote);
  if (itLocal == pair.end() || itRemote == pair.end()) return;
  const DBRow& local = itLocal->second;
  const DBRow& remote = itRemote->second;
  std::string str_lfid = Field(local, "FID");
  std::string str_rfid = Field(remote, "FID");
  // A row marked deleted keeps CHANGED: clearing it would hide the deletion from every later
  // pass, which lists changed rows only.
  if (Field(local, "DELETED") != "0" || Field(remote, "DELETED") != "0") {
    LOG("LFID %s RFID %s has a deleted side\n", str_lfid.c_str(), str_rfid.c_str());
    return;
  }
  if (!PairAgrees(local, remote)) {
    LOG("LFID %s RFID %s is not match\n", str_lfid.c_str(), str_rfid.c_str());
    return;
  }
  int64_t iLfid = 0, iRfid = 0;
  ParseRowId(str_lfid, &iLfid);
  ParseRowId(str_rfid, &iRfid);
  Query("UPDATE " + LocalFileTable + " SET CHANGED = 0 WHERE FID = ?;", {iLfid});
  Query("UPDATE " + RemoteFileTable + " SET CHANGED = 0 WHERE FID = ?;", {iRfid});
}

bool FileDB::PairAgrees(const DBRow& local, const DBRow& remote) const {
  if (Field(local, "ISFOLDER") != Field(remote, "ISFOLDER")) return false;
  // Two folders of one name are always the same folder.
  if (Field(local, "ISFOLDER") == "1") return true;
  if (Field(local, "SIZE") != Field(remote, "SIZE")) return false;
  // Every transfer gives the copy its source's time, as far as the local file system keeps it.
  std::string str_local = Field(local, "MTIME");
  std::string str_remote = Field(remote, "MTIME");
  if (str_local == str_remote) return true;
  int64_t iLocal = 0, iRemote = 0;
  return ParseRowId(str_local, &iLocal) && ParseRowId(str_remote, &iRemote) &&
         localTimes.Agrees(iLocal, iRemote);
}

void FileDB::DeleteMIDTree(std::string str_mid) {
  std::set<std::string> sVisited;
  DeleteMIDTree(str_mid, sVisited);
}

void FileDB::DeleteMIDTree(const std::string& str_mid, std::set<std::string>& sVisited) {
  // A mapping met again further down is a PARENT cycle.
  if (!sVisited.insert(str_mid).second) return;
  std::map<FileTableType, DBRow> pair = ListByMID(str_mid);
  for (FileTableType side : {Local, Remote}) {
    auto it = pair.find(side);
    if (it == pair.end()) continue;
    for (const DBRow& child : ListByParentsFID(Field(it->second, "FID"), side)) {
      std::string str_child_fid = Field(child, "FID");
      DBRows maps = GetMapInfoByFID(str_child_fid, side);
      if (maps.empty()) continue;
      DBRow childRow = GetFileInfoByFID(str_child_fid, side);
      bool bFolder = Field(childRow, "ISFOLDER") == "1";
      for (const DBRow& map : maps) {
        if (bFolder) {
          DeleteMIDTree(Field(map, "MID"), sVisited);
        } else {
          DeleteMID(Field(map, "MID"));
        }
      }
    }
  }
  DeleteMID(str_mid);
}

void FileDB::MovePathRows(FileTableType tableType, const std::string& str_fid,
                          const std::string& str_new_id, const std::string& str_new_name,
                          const std::string& str_new_parent) {
  SqliteBeginGuard guard(this);
  const std::string& str_table = GetFileTableName(tableType);
  DBRow row;
  int64_t iFid = 0;
  if (!ParseRowId(str_fid, &iFid) || !FindRowByFID(str_fid, tableType, &row)) {
    THROW("FileInfo isn't in table.");
  }
  const std::string str_old_id = Field(row, "ID");
  Query("UPDATE " + str_table + " SET ID = ?, NAME = ?, PARENT = ? WHERE FID = ?;",
        {str_new_id, str_new_name, str_new_parent, iFid});
  if (str_old_id == str_new_id || str_old_id == "/") return;
  LOG("Move rows %s -> %s\n", str_old_id.c_str(), str_new_id.c_str());
  // Every id below the old path lies in ["<old>/", "<old>0"): '0' follows '/'.
  const std::string str_old_prefix = str_old_id + "/";
  const std::string str_old_end = str_old_id + "0";
  const std::string str_new_prefix = str_new_id + "/";
  Query("UPDATE " + str_table + " SET ID = ? || substr(ID, length(?) + 1) WHERE ID >= ? AND ID < ?;",
        {str_new_prefix, str_old_prefix, str_old_prefix, str_old_end});
  Query("UPDATE " + str_table + " SET PARENT = ? WHERE PARENT = ?;", {str_new_id, str_old_id});
  Query("UPDATE " + str_table +
            " SET PARENT = ? || substr(PARENT, length(?) + 1) WHERE PARENT >= ? AND PARENT < ?;",
        {str_new_prefix, str_old_prefix, str_old_prefix, str_old_end});
}

void FileDB::SetChanged(const std::string& str_fid, FileTableType tableType) {
  int64_t iFid = 0;
  if (!ParseRowId(str_fid, &iFid)) return;
  Query("UPDATE " + GetFileTableName(tableType) + " SET CHANGED = 1 WHERE FID = ?;", {iFid});
}

void FileDB::SetSubtreeChanged(const std::string& str_fid, FileTableType tableType) {
  SqliteBeginGuard guard(this);
  const std::string& str_table = GetFileTableName(tableType);
  DBRow row;
  if (!FindRowByFID(str_fid, tableType, &row)) return;
  SetChanged(str_fid, tableType);
  if (Field(row, "ISFOLDER") != "1") return;
  std::vector<std::string> vFolders{Field(row, "ID")};
  std::set<std::string> sSeen(vFolders.begin(), vFolders.end());
  while (!vFolders.empty()) {
    std::string str_folder = vFolders.back();
    vFolders.pop_back();
    Query("UPDATE " + str_table + " SET CHANGED = 1 WHERE PARENT = ?;", {str_folder});
    for (const DBRow& child :
         Query("SELECT ID FROM " + str_table + " WHERE PARENT = ? AND ISFOLDER = 1;", {str_folder})) {
      if (sSeen.insert(Field(child, "ID")).second) vFolders.push_back(Field(child, "ID"));
    }
  }
}

void FileDB::SetInStep(const std::string& str_fid, FileTableType tableType) {
  int64_t iFid = 0;
  if (!ParseRowId(str_fid, &iFid)) return;
  Query("UPDATE " + GetFileTableName(tableType) + " SET CHANGED = 2 WHERE FID = ? AND DELETED = 0;",
        {iFid});
}

void FileDB::ClearInStep(const std::string& str_fid, FileTableType tableType) {
  int64_t iFid = 0;
  if (!ParseRowId(str_fid, &iFid)) return;
  Query("UPDATE " + GetFileTableName(tableType) + " SET CHANGED = 0 WHERE FID = ? AND CHANGED = 2;",
        {iFid});
}

void FileDB::LeaveDeletion(const std::string& str_fid, FileTableType tableType) {
  int64_t iFid = 0;
  if (!ParseRowId(str_fid, &iFid)) return;
  SqliteBeginGuard guard(this);
  const std::string& str_table = GetFileTableName(tableType);
  Query("UPDATE " + str_table +
            " SET CHANGED = CASE WHEN CHANGED = 1 THEN 3 ELSE 0 END WHERE FID = ? AND DELETED = 1;",
        {iFid});
  DBRow row;
  if (!FindRowByFID(str_fid, tableType, &row) || Field(row, "ISFOLDER") != "1" ||
      Field(row, "DELETED") != "1") {
    return;
  }
  // The pairs below a folder whose deletion is left went with it and are left as well, as their
  // own reconciliation would leave them: a full pass never walks into the folder, and a pair
  // still waiting to be looked at would keep an edit of its surviving copy from bringing the
  // folder back. Rows already looked at (0, 3) stay as they are.
  const std::string str_mapped = std::string(" AND FID IN (SELECT ") +
                                 (tableType == Local ? "LFID" : "RFID") + " FROM " + MapTable + ")";
  std::vector<std::string> vFolders{Field(row, "ID")};
  std::set<std::string> sSeen(vFolders.begin(), vFolders.end());
  while (!vFolders.empty()) {
    std::string str_folder = vFolders.back();
    vFolders.pop_back();
    Query("UPDATE " + str_table +
              " SET CHANGED = CASE WHEN CHANGED = 1 THEN 3 ELSE 0 END"
              " WHERE PARENT = ? AND DELETED = 1 AND CHANGED IN (1, 2)" + str_mapped + ";",
          {str_folder});
    for (const DBRow& child : Query("SELECT ID FROM " + str_table +
                                        " WHERE PARENT = ? AND DELETED = 1 AND ISFOLDER = 1;",
                                    {str_folder})) {
      if (sSeen.insert(Field(child, "ID")).second) vFolders.push_back(Field(child, "ID"));
    }
  }
}

void FileDB::MoveWaitingRows(const std::string& str_old_parent, const std::string& str_new_parent,
                             FileTableType tableType) {
  if (str_old_parent == str_new_parent) return;
  Query("UPDATE " + GetFileTableName(tableType) + " SET PARENT = ? WHERE PARENT = ? AND DELETED = 1" +
            " AND FID IN (SELECT " + (tableType == Local ? "LFID" : "RFID") + " FROM " + MapTable +
            ");",
        {str_new_parent, str_old_parent});
}

bool FileDB::HasNewBelow(const std::string& str_fid, FileTableType tableType) {
  const std::string& str_table = GetFileTableName(tableType);
  DBRow row;
  if (!FindRowByFID(str_fid, tableType, &row)) return false;
  std::vector<std::string> vFolders{Field(row, "ID")};
  std::set<std::string> sSeen(vFolders.begin(), vFolders.end());
  while (!vFolders.empty()) {
    std::string str_folder = vFolders.back();
    vFolders.pop_back();
    for (const DBRow& child : Query("SELECT FID, ID, ISFOLDER, CHANGED FROM " + str_table +
                                        " WHERE PARENT = ? AND DELETED = 0;",
                                    {str_folder})) {
      if (Field(child, "CHANGED") != "0" ||
          GetMapInfoByFID(Field(child, "FID"), tableType).empty()) {
        return true;
      }
      if (Field(child, "ISFOLDER") == "1" && sSeen.insert(Field(child, "ID")).second) {
        vFolders.push_back(Field(child, "ID"));
      }
    }
  }
  return false;
}

void FileDB::AddNewRows(FileInfo& fileInfo, FileTableType tableType, EventQueue* pEventQueue) {
  SqliteBeginGuard guard(this);
  const int iFolder = fileInfo.GetFileType() == FileInfo::Folder ? 1 : 0;
  // The rows the ID has stand for an item that left: none of their parents is preferred.
  for (const std::string& str_parent : RecordedParents(fileInfo, tableType, DBRows())) {
    int64_t iFid = InsertRow(tableType, fileInfo.GetID(), fileInfo.GetName(), str_parent,
                             fileInfo.GetSize(), fileInfo.GetModifiedTime(), iFolder);
    Push(pEventQueue, tableType, New, iFid);
  }
}

// The tree walk over mapped folder pairs and the reconciliation of one mapped pair. Both work from
// the state database alone; transfers are only queued, folder creations and deletions run at once.
// No transaction is held: the indexers and transfer tasks may change the tables between two
// statements of one decision.
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "sync_module.h"
#include "sync_rules.h"
#include "tools/helpers.h"
#include "tools/log.h"

using sync_rules::Col;
using sync_rules::SideRow;

namespace {

// "\tNAME->value" for every column, in ascending column order.
std::string RenderRow(const DBRow& row) {
  std::string str_out;
  for (const auto& column : row) {
    str_out += "\t";
    str_out += column.first;
    str_out += "->";
    str_out += column.second;
  }
  return str_out;
}

// Absent, or marked deleted.
bool IsGone(const DBRow* pRow) { return pRow == nullptr || Col(*pRow, "DELETED") == "1"; }

// The FID list of a name, empty when the name has none (the map is not touched).
std::vector<std::string> ListOf(const std::map<std::string, std::vector<std::string>>& mvNameMap,
                                const std::string& str_name) {
  auto it = mvNameMap.find(str_name);
  return it == mvNameMap.end() ? std::vector<std::string>() : it->second;
}

}  // namespace

bool SyncModule::IsFileMatch(DBRow& lFile, DBRow& rFild) {
  LOG("IsFileMatch %s %s\n", Col(lFile, "ID").c_str(), Col(rFild, "ID").c_str());
  return upDB->PairAgrees(lFile, rFild);
}

std::string SyncModule::FindUnmappedTwin(const DBRow& row, FileTableType side,
                                         const std::string& str_other_parent,
                                         const DBRows& otherRows) {
  if (Col(row, "DELETED") != "0") return "";
  FileTableType other = GetNextType(side);
  // The folder path the half-folder rule looks at is the local one; names compare as the local
  // side gives them.
  std::string str_folder_path = side == Local ? Col(row, "PARENT") : str_other_parent;
  std::string str_name = CleanLocalName(row, side, str_folder_path);
  std::vector<DBRow> vCandidates;
  for (const DBRow& candidate : otherRows) {
    if (CleanLocalName(candidate, other, str_folder_path) != str_name) continue;
    if (Col(candidate, "ISFOLDER") != Col(row, "ISFOLDER")) continue;
    // Only rows that were in step with a counterpart once and have not changed since; the walk
    // lists every other row itself.
    if (Col(candidate, "CHANGED") != "0" || Col(candidate, "DELETED") != "0") continue;
    if (!upDB->GetMapInfoByFID(Col(candidate, "FID"), other).empty()) continue;
    if (sync_rules::IsExcludedFile(setting, candidate, str_folder_path)) continue;
    vCandidates.push_back(candidate);
  }
  DBRow rowCopy = row;
  for (DBRow& candidate : vCandidates) {
    bool bMatch = side == Local ? IsFileMatch(rowCopy, candidate) : IsFileMatch(candidate, rowCopy);
    if (bMatch) return Col(candidate, "FID");
  }
  // One unchanged copy of that name: the changed row is its newer version. Several: which one it
  // is cannot be told, so none is paired.
  if (vCandidates.size() == 1) return Col(vCandidates[0], "FID");
  return "";
}

void SyncModule::MapedSync(std::string str_mid) {
  std::map<FileTableType, DBRow> pair = upDB->ListByMID(str_mid);
  const DBRow* pLocal = SideRow(pair, Local);
  const DBRow* pRemote = SideRow(pair, Remote);
  if (pLocal) LOG("MapedSync Local %s\n", RenderRow(*pLocal).c_str());
  if (pRemote) LOG("MapedSync Remote %s\n", RenderRow(*pRemote).c_str());
  if (pair.empty()) {
    upDB->DeleteMID(str_mid);
    return;
  }

  // Copies: the steps below change the tables the pair was read from.
  DBRow lRow = pLocal ? *pLocal : DBRow();
  DBRow rRow = pRemote ? *pRemote : DBRow();
  bool bLocal = pLocal != nullptr;
  bool bRemote = pRemote != nullptr;
  bool bLocalGone = IsGone(pLocal);
  bool bRemoteGone = IsGone(pRemote);
  std::string str_lfid = Col(lRow, "FID");
  std::string str_rfid = Col(rRow, "FID");

  // Nothing left on either side: forget the pair; there is nothing to delete or re-create.
  if (bLocalGone && bRemoteGone) {
    LOG("MapedSync mid %s both gone\n", str_mid.c_str());
    upDB->DeleteMID(str_mid);
    // The pairs of the Drive rows placed in the folder whose other copy lives elsewhere (moved
    // out of it, or waiting for the folder) are reconciled first: with the folder's rows gone, no
    // walk would reach them, and a failed event of theirs would never come again.
    if (bRemote && Col(rRow, "ISFOLDER") == "1") {
      std::vector<std::string> vChildMids;
      for (DBRow& child : upDB->GetInfoByParentID(Col(rRow, "ID"), Remote)) {
        for (DBRow& map : upDB->GetMapInfoByFID(Col(child, "FID"), Remote)) {
          vChildMids.push_back(Col(map, "MID"));
        }
      }
      for (const std::string& str_child_mid : vChildMids) MapedSync(str_child_mid);
    }
    if (bRemote) upDB->DeleteByFID(str_rfid, Remote, nullptr);
    if (bLocal) upDB->DeleteByFID(str_lfid, Local, nullptr);
    return;
  }

  // A Drive item renamed or moved leaves its old row marked deleted beside a live row of the same
  // id: that is no deletion, and the pair follows the item.
  if (!bLocalGone && bRemote && bRemoteGone && CarryRemoteMove(str_mid, lRow, rRow)) return;

  // The item is gone on one side and unchanged on the other: the deletion is carried over as far
  // as the switches allow. What the deletion keeps (changed or new since the last sync) stays
  // known and comes back to the side that deleted it; a deletion held back by a failure record
  // keeps the pair for a later pass.
  auto fnCarryDeletion = [&](FileTableType side, const DBRow& liveRow, const DBRow* pGoneRow,
                             bool bAllowed) {
    DeleteResult result = DeleteResult::NotAllowed;
    std::vector<std::string> vDeleted;
    bool bFolder = Col(liveRow, "ISFOLDER") == "1";
    if (bAllowed) {
      result = bFolder ? DeleteFolder(Col(liveRow, "ID"), side, &vDeleted)
                       : DeleteFile(Col(liveRow, "ID"), side);
    } else if ((bFolder ? DeleteFolder(Col(liveRow, "ID"), side, nullptr, true)
                        : DeleteFile(Col(liveRow, "ID"), side, true)) == DeleteResult::Kept) {
      // Nothing is deleted here; what is newer than the last sync still goes to the other side.
      result = DeleteResult::Kept;
    }
    if (result == DeleteResult::Later) {
      LOG("MapedSync mid %s waits for its failure record\n", str_mid.c_str());
      return;
    }
    if (result == DeleteResult::Kept) {
      KeepAfterDeletion(str_mid, side, liveRow, pGoneRow, vDeleted);
      return;
    }
    if (result == DeleteResult::NotAllowed && pGoneRow != nullptr) {
      // The pair stays, with the deletion left as it is: the copy that survived stays known and
      // tied to the item that went, so that the item pairs with it again when it comes back (a
      // Drive file restored from the trash, renamed or edited meanwhile or not) instead of being
      // copied beside it, whether or not the daemon restarted meanwhile.
      LOG("MapedSync mid %s: deletion not carried over, %s kept\n", str_mid.c_str(),
          Col(liveRow, "ID").c_str());
      upDB->LeaveDeletion(Col(*pGoneRow, "FID"), GetNextType(side));
      return;
    }
    upDB->DeleteMID(str_mid);
    upDB->DeleteByFID(Col(liveRow, "FID"), side, nullptr);
    if (pGoneRow) upDB->DeleteByFID(Col(*pGoneRow, "FID"), GetNextType(side), nullptr);
    if (result == DeleteResult::Deleted && !bFolder && pGoneRow != nullptr) {
      RequeueCopiesOf(liveRow, side,
                      side == Local ? Col(liveRow, "PARENT") : Col(*pGoneRow, "PARENT"));
    }
  };

  // A deletion left as it is (not carried over) while the copy that survived is as it was, with
  // nothing new below it: the pair waits for the item to come back.
  auto fnLeftAlone = [&](const DBRow& goneRow, const DBRow& liveRow, FileTableType liveSide) {
    if (Col(goneRow, "DELETED") != "1") return false;
    if (Col(goneRow, "CHANGED") != "0" && Col(goneRow, "CHANGED") != "3") return false;
    if (Col(liveRow, "CHANGED") != "0") return false;
    return Col(liveRow, "ISFOLDER") != "1" || !upDB->HasNewBelow(Col(liveRow, "FID"), liveSide);
  };
  if (bLocal && bRemote && bLocalGone != bRemoteGone &&
      (bLocalGone ? fnLeftAlone(lRow, rRow, Remote) : fnLeftAlone(rRow, lRow, Local))) {
    return;
  }

  if (bLocalGone) {
    if (Col(rRow, "CHANGED") == "0") {
      // Local gone, Drive unchanged. Until the Drive is indexed its row may be stale: keep the
      // pair so that a later pass carries the deletion over.
      if (!mTableIndexed[Remote]) {
        LOG("MapedSync mid %s waits for the Remote index\n", str_mid.c_str());
        return;
      }
      fnCarryDeletion(Remote, rRow, bLocal ? &lRow : nullptr,
                      setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled());
    } else {
      // Local gone, Drive changed: the Drive's version comes back. A folder comes back whole:
      // the walk of the new copy looks at everything in it, also what was in step with the NAS
      // items that went with the folder (their rows went silently, their pairs never come up).
      upDB->DeleteMID(str_mid);
      if (bLocal) upDB->DeleteByFID(str_lfid, Local, nullptr);
      if (mTableIndexed[Local] && setting.IsDownloadEnabled()) {
        if (Col(rRow, "ISFOLDER") == "1") upDB->SetSubtreeChanged(str_rfid, Remote);
        Recreate(rRow, Remote);
      }
    }
    return;
  }

  if (bRemoteGone) {
    if (Col(lRow, "CHANGED") == "0") {
      fnCarryDeletion(Local, lRow, bRemote ? &rRow : nullptr,
                      mTableIndexed[Local] && setting.IsDownloadEnabled() &&
                          setting.IsLocalDeleteEnabled());
    } else {
      upDB->DeleteMID(str_mid);
      if (bRemote) upDB->DeleteByFID(str_rfid, Remote, nullptr);
      if (mTableIndexed[Remote] && setting.IsUploadEnabled()) {
        if (Col(lRow, "ISFOLDER") == "1") upDB->SetSubtreeChanged(str_lfid, Local);
        Recreate(lRow, Local);
      }
    }
    return;
  }

  // A Drive item renamed or moved: the local copy follows it first.
  if (Col(rRow, "CHANGED") != "0" && Col(lRow, "ISFOLDER") == Col(rRow, "ISFOLDER") &&
      !PlaceLocalCopy(str_mid, lRow, rRow)) {
    return;
  }
  {
    // Placing may have changed the local row.
    std::map<FileTableType, DBRow> pairNow = upDB->ListByMID(str_mid);
    const DBRow* pLocalNow = SideRow(pairNow, Local);
    if (pLocalNow == nullptr) return;
    lRow = *pLocalNow;
  }
  // A side whose content is as at the last reconciliation (a Drive item renamed or moved, now in
  // place; an item back where it left) is no change: a rename never makes a conflict of an edit
  // on the other side.
  if (Col(lRow, "ISFOLDER") == Col(rRow, "ISFOLDER")) {
    if (Col(rRow, "CHANGED") == "2") {
      upDB->ClearInStep(str_rfid, Remote);
      rRow["CHANGED"] = "0";
    }
    if (Col(lRow, "CHANGED") == "2") {
      upDB->ClearInStep(Col(lRow, "FID"), Local);
      lRow["CHANGED"] = "0";
    }
  }

  bool bLocalChanged = Col(lRow, "CHANGED") != "0";
  bool bRemoteChanged = Col(rRow, "CHANGED") != "0";
  if (!bLocalChanged && !bRemoteChanged) return;
  if (Col(lRow, "ISFOLDER") != Col(rRow, "ISFOLDER")) {
    LOG("Error ISFOLDER type\n");
    upDB->DeleteMID(str_mid);
    return;
  }
  if (IsFileMatch(lRow, rRow)) {
    upDB->UpdateChangedState(str_mid);
    return;
  }
  if (!bLocalChanged) {
    if (setting.IsDownloadEnabled()) SyncUpdateFile(Remote, Col(rRow, "ID"), Col(lRow, "ID"));
    return;
  }
  if (!bRemoteChanged) {
    if (setting.IsUploadEnabled()) SyncUpdateFile(Local, Col(lRow, "ID"), Col(rRow, "ID"));
    return;
  }

  // Both changed: keep both versions, each as a new file beside the other side's copy.
  LOG("file conflict %s %s\n", Col(lRow, "ID").c_str(), Col(rRow, "ID").c_str());
  upDB->DeleteMID(str_mid);
  if (setting.IsUploadEnabled()) {
    DBRows remoteParents = upDB->GetMapedFileInfobyID(Col(lRow, "PARENT"), Local);
    if (remoteParents.size() != 1) THROW("Parent map error");
    std::string str_parent = Col(remoteParents[0], "ID");
    SyncNewFile(lRow, Local, str_parent);
  }
  if (setting.IsDownloadEnabled()) {
    DBRows localParents = upDB->GetMapedFileInfobyID(Col(rRow, "PARENT"), Remote);
    if (localParents.size() != 1) THROW("Parent map error");
    std::string str_parent = Col(localParents[0], "ID");
    SyncNewFile(rRow, Remote, str_parent);
  }
}

void SyncModule::ReconcileLeftFolder(const DBRow& goneFolder, FileTableType side) {
  if (Col(goneFolder, "CHANGED") != "0" && Col(goneFolder, "CHANGED") != "3") return;
  for (DBRow& map : upDB->GetMapInfoByFID(Col(goneFolder, "FID"), side)) {
    LOG("Folder %s whose deletion was left gets something new\n", Col(goneFolder, "ID").c_str());
    MapedSync(Col(map, "MID"));
  }
}

void SyncModule::RequeueCopiesOf(const DBRow& deletedRow, FileTableType side,
                                 const std::string& str_local_parent) {
  std::string str_name = CleanLocalName(deletedRow, side, str_local_parent);
  for (DBRow& row : upDB->GetFileCopiesInFolder(Col(deletedRow, "PARENT"), Col(deletedRow, "SIZE"),
                                                Col(deletedRow, "MTIME"), side)) {
    if (Col(row, "FID") == Col(deletedRow, "FID")) continue;
    std::string str_row_name = CleanLocalName(row, side, str_local_parent);
    if (!sync_rules::NameAgrees(str_row_name, str_name) &&
        !sync_rules::NameAgrees(str_name, str_row_name)) {
      continue;
    }
    // Only a row never reconciled (still new); one that lost its pair while unchanged waits for
    // a NAS row of its name to pair with.
    if (!upDB->GetMapInfoByFID(Col(row, "FID"), side).empty()) continue;
    try {
      if (Col(upDB->GetFileInfoByFID(Col(row, "FID"), side), "CHANGED") != "1") continue;
    } catch (const std::runtime_error&) {
      continue;  // gone meanwhile
    }
    LOG("Copy %s of a deleted file is new again\n", Col(row, "FID").c_str());
    event_queue.push_back(SyncEvent(side, Changed, Col(row, "FID")));
  }
}

void SyncModule::Recreate(DBRow& srcRow, FileTableType srcType) {
  DBRows destParents = upDB->GetMapedFileInfobyID(Col(srcRow, "PARENT"), srcType);
  if (destParents.empty()) {
    LOG("Parent ID %s\n", Col(srcRow, "PARENT").c_str());
    THROW("Parent map error");
  }
  for (DBRow& destParent : destParents) {
    std::string str_parent = Col(destParent, "ID");
    // A folder marked deleted holds nothing new; its own pair is reconciled by itself, now when
    // its deletion was left as it is (something new below it may bring the folder back).
    if (Col(destParent, "DELETED") != "0") {
      LOG("Parent %s is deleted\n", str_parent.c_str());
      ReconcileLeftFolder(destParent, GetNextType(srcType));
      continue;
    }
    std::string str_key =
        srcType == Remote ? Path_Join(str_parent, Col(srcRow, "NAME")) : Col(srcRow, "ID");
    if (SkipByErrors(str_key)) continue;
    if (Col(srcRow, "ISFOLDER") == "1") {
      std::string str_new_mid = SyncNewFolder(srcRow, srcType, str_parent);
      if (!str_new_mid.empty()) TreeSync(str_new_mid, true);
    } else {
      SyncNewFile(srcRow, srcType, str_parent);
    }
  }
}

std::string SyncModule::CleanLocalName(const DBRow& row, FileTableType side,
                                       const std::string& str_local_parent) {
  if (side == Local) return Col(row, "NAME");
  return upLFS->CleanName(Col(row, "NAME"), str_local_parent);
}

void SyncModule::KeepAfterDeletion(const std::string& str_mid, FileTableType side,
                                   const DBRow& keptRow, const DBRow* pGoneRow,
                                   const std::vector<std::string>& vDeleted) {
  FileTableType other = GetNextType(side);
  LOG("MapedSync mid %s keeps %s\n", str_mid.c_str(), Col(keptRow, "ID").c_str());
  // What went is marked first, so that the rows of its counterparts can go with the pair.
  for (const std::string& str_id : vDeleted) upDB->DeleteByFileID(str_id, side, nullptr);
  upDB->DeleteMID(str_mid);
  if (pGoneRow) upDB->DeleteByFID(Col(*pGoneRow, "FID"), other, nullptr);
  DBRow row;
  try {
    row = upDB->GetFileInfoByFID(Col(keptRow, "FID"), side);
  } catch (const std::runtime_error&) {
    return;
  }
  if (Col(row, "DELETED") != "0") {
    // Renamed or moved since it was synced (the deletion's re-read gave the item a new row beside
    // this one): unmapped now, the old row would stand for the item for good and hold back every
    // later update of it. The live row is reconciled as an unmapped one, queued for it: the
    // re-read recorded it without an event, and the feed may bring none (its entries of the
    // item tell nothing newer than that row).
    DBRows vLive = upDB->SendQuery("SELECT FID FROM %q WHERE ID='%q' AND DELETED = 0;",
                                   FileDB::GetFileTableName(side).c_str(), Col(row, "ID").c_str());
    if (!vLive.empty()) upDB->DeleteByFID(Col(row, "FID"), side, nullptr);
    for (DBRow& live : vLive) event_queue.push_back(SyncEvent(side, New, Col(live, "FID")));
    return;
  }
  // Unmapped and changed: a later pass creates it on the other side when this one cannot.
  upDB->SetChanged(Col(row, "FID"), side);
  row["CHANGED"] = "1";
  bool bCan = side == Remote ? mTableIndexed[Local] && setting.IsDownloadEnabled()
                             : mTableIndexed[Remote] && setting.IsUploadEnabled();
  if (!bCan) return;
  Recreate(row, side);
  if (Col(row, "ISFOLDER") != "1" || pGoneRow == nullptr) return;
  // Pairs below the folder that wait for a failure record (a deletion that failed and rests) have
  // their gone rows in the folder that went, which no walk reaches: they follow the folder's new
  // copy, so that the pass that tries them again meets them.
  for (DBRow& map : upDB->GetMapInfoByFID(Col(row, "FID"), side)) {
    std::map<FileTableType, DBRow> pairNew = upDB->ListByMID(Col(map, "MID"));
    const DBRow* pCopy = SideRow(pairNew, other);
    if (pCopy == nullptr || IsGone(pCopy)) continue;
    upDB->MoveWaitingRows(Col(*pGoneRow, "ID"), Col(*pCopy, "ID"), other);
    break;
  }
}

bool SyncModule::CarryRemoteMove(const std::string& str_mid, const DBRow& lRow,
                                 const DBRow& rRow) {
  const DBRow* pTarget = nullptr;
  const std::string str_rid = Col(rRow, "ID");
  DBRows vRows =
      upDB->Query("SELECT * FROM " + FileDB::RemoteFileTable + " WHERE ID=? AND DELETED = 0;",
                  {str_rid});
  // The live row in the same folder (a rename), else another one (a move); an unmapped one.
  for (int iPass = 0; iPass < 2 && pTarget == nullptr; ++iPass) {
    for (const DBRow& row : vRows) {
      if (iPass == 0 && Col(row, "PARENT") != Col(rRow, "PARENT")) continue;
      if (Col(row, "ISFOLDER") != Col(rRow, "ISFOLDER")) continue;
      if (!upDB->GetMapInfoByFID(Col(row, "FID"), Remote).empty()) continue;
      pTarget = &row;
      break;
    }
  }
  if (pTarget == nullptr) return false;
  std::string str_lfid = Col(lRow, "FID");
  std::string str_rfid = Col(*pTarget, "FID");
  // A rename or a move alone changes no content: an item that left in step with its pair and
  // still has its size and time is in step where it is now.
  // (CHANGED 2: it left in step; 0: its deletion was left as it is, and it comes back.)
  bool bInStep = (Col(rRow, "CHANGED") == "2" || Col(rRow, "CHANGED") == "0") &&
                 Col(rRow, "ISFOLDER") == "0" &&
                 Col(*pTarget, "SIZE") == Col(rRow, "SIZE") &&
                 Col(*pTarget, "MTIME") == Col(rRow, "MTIME");
  std::string str_new_mid;
  {
    // One step: stopped halfway, the new row would stand paired and changed, and meet a change
    // of the NAS copy as a conflict.
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    str_new_mid = upDB->AddMap(str_lfid, str_rfid);
    LOG("Drive %s moved: mid %s -> %s%s\n", Col(rRow, "ID").c_str(), str_mid.c_str(),
        str_new_mid.c_str(), bInStep ? ", in step" : "");
    upDB->DeleteMID(str_mid);
    upDB->DeleteByFID(Col(rRow, "FID"), Remote, nullptr);
    if (bInStep) upDB->SetInStep(str_rfid, Remote);
  }
  MapedSync(str_new_mid);
  return true;
}

bool SyncModule::FollowMovedPair(const DBRow& row, FileTableType side) {
  if (side != Remote || Col(row, "DELETED") != "0") return false;
  // A cached statement: this runs for every new Drive file a pass meets.
  const std::string str_id = Col(row, "ID");
  DBRows vOld = upDB->Query("SELECT FID FROM " + FileDB::RemoteFileTable +
                                " WHERE ID=? AND DELETED = 1;",
                            {str_id});
  bool bFollowed = false;
  for (DBRow& old : vOld) {
    for (DBRow& map : upDB->GetMapInfoByFID(Col(old, "FID"), Remote)) {
      LOG("Follow moved pair mid %s\n", Col(map, "MID").c_str());
      MapedSync(Col(map, "MID"));
      bFollowed = true;
    }
  }
  return bFollowed && !upDB->GetMapInfoByFID(Col(row, "FID"), Remote).empty();
}


bool SyncModule::PlaceLocalCopy(const std::string& str_mid, const DBRow& lRow, const DBRow& rRow) {
  if (!setting.IsDownloadEnabled() || !mTableIndexed[Local]) return true;
  const std::string str_lid = Col(lRow, "ID");
  if (str_lid == "/" || Col(lRow, "FID") == "1") return true;
  // The local folder the Drive folder stands for: where the copy is, when that is one of them.
  std::string str_parent;
  std::vector<std::string> vLeftFolders;
  for (DBRow& parent : upDB->GetMapedFileInfobyID(Col(rRow, "PARENT"), Remote)) {
    if (Col(parent, "DELETED") != "0") {
      vLeftFolders.push_back(Col(parent, "FID"));
      continue;
    }
    if (str_parent.empty() || Col(parent, "ID") == Col(lRow, "PARENT")) str_parent = Col(parent, "ID");
  }
  if (str_parent.empty()) {
    // The new folder has no local copy yet; a later pass places the item. A local copy that was
    // deleted, its deletion left as it is, comes back with what moved into the Drive folder: its
    // pair is reconciled again.
    LOG("MapedSync mid %s waits for the folder of %s\n", str_mid.c_str(), Col(rRow, "ID").c_str());
    for (const std::string& str_fid : vLeftFolders) {
      event_queue.push_back(SyncEvent(Local, Changed, str_fid));
    }
    return false;
  }
  std::string str_want = upLFS->CleanName(Col(rRow, "NAME"), str_parent);
  if (str_parent == Col(lRow, "PARENT") && sync_rules::NameAgrees(Col(lRow, "NAME"), str_want)) {
    return true;
  }

  // Only a local copy that is still where its row says is moved; one the user moved or removed
  // meanwhile is left to the local indexer's report. Looked at while the database is held, up to
  // the rename: a download may have taken the path the user freed since the pair was read (it
  // marks the row deleted before it writes), and its file is no copy of this item.
  FileDB::SqliteBeginGuard guardPlace = upDB->GetBeginGuard();
  bool bRowThere = false;
  try {
    DBRow rowNow = upDB->GetFileInfoByFID(Col(lRow, "FID"), Local);
    bRowThere = Col(rowNow, "DELETED") == "0" && Col(rowNow, "ID") == str_lid;
  } catch (const std::runtime_error&) {
  }
  std::unique_ptr<FileInfo> upNow;
  try {
    upNow = upLFS->GetFileInfo(str_lid);
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) throw;
  }
  bool bFolder = Col(lRow, "ISFOLDER") == "1";
  if (!bRowThere || !upNow || upNow->IsDeleted() ||
      (upNow->GetFileType() == FileInfo::Folder) != bFolder) {
    LOG("MapedSync mid %s: local %s changed, not moved\n", str_mid.c_str(), str_lid.c_str());
    return false;
  }
  std::string str_new_id;
  try {
    // The rename and the rows' new paths form one step for the local indexer, which reads the
    // local tree while it holds the database (guardPlace): its report of the move then changes
    // nothing.
    std::unique_ptr<FileInfo> upMoved = upLFS->Rename(str_lid, Col(rRow, "NAME"), str_parent);
    str_new_id = upMoved->GetID();
    // The name was free on the NAS, yet rows of it may stand for an item the user removed and
    // the local indexer has not reported yet: that item left, and its pair is reconciled so.
    for (DBRow& rowOld : upDB->Query("SELECT FID FROM " + FileDB::LocalFileTable +
                                         " WHERE ID = ? AND DELETED = 0;",
                                     {str_new_id})) {
      if (Col(rowOld, "FID") == Col(lRow, "FID")) continue;
      LOG("Path %s was freed\n", str_new_id.c_str());
      upDB->DeleteByFID(Col(rowOld, "FID"), Local, &event_queue);
    }
    upDB->MovePathRows(Local, Col(lRow, "FID"), str_new_id, upMoved->GetName(), str_parent);
  } catch (const std::runtime_error& e) {
    // The names cannot be brought together: the two copies go their own ways, each created on
    // the other side, rather than stay paired under different names.
    LOG("Rename of %s failed %s; the pair is split\n", str_lid.c_str(), e.what());
    upDB->DeleteMIDTree(str_mid);
    upDB->SetSubtreeChanged(Col(lRow, "FID"), Local);
    upDB->SetSubtreeChanged(Col(rRow, "FID"), Remote);
    // Both go on as new items in this run; what lies below split folders is reached by a full
    // pass (an Error event ends event mode).
    event_queue.push_back(SyncEvent(Local, Changed, Col(lRow, "FID")));
    event_queue.push_back(SyncEvent(Remote, Changed, Col(rRow, "FID")));
    if (Col(lRow, "ISFOLDER") == "1") {
      event_queue.push_back(SyncEvent(Other, Error, "split " + str_lid));
    }
    return false;
  }
  LOG("Moved local %s -> %s after Drive %s\n", str_lid.c_str(), str_new_id.c_str(),
      Col(rRow, "ID").c_str());
  return true;
}

void SyncModule::TreeSync(std::string str_mid, bool bRecursive) {
  LOG("Sync mid %s\n", str_mid.c_str());
  std::map<FileTableType, DBRow> midResult = upDB->ListByMID(str_mid);
  const DBRow* pLocal = SideRow(midResult, Local);
  const DBRow* pRemote = SideRow(midResult, Remote);
  // A folder marked deleted is not walked either: what would be created in it has no place.
  if (pLocal == nullptr || pRemote == nullptr || IsGone(pLocal) || IsGone(pRemote)) {
    LOG("Sync mid %s miss\n", str_mid.c_str());
    return;
  }
  if (Col(*pLocal, "ISFOLDER") != "1" || Col(*pRemote, "ISFOLDER") != "1") {
    LOG("Sync mid %s not folder\n", str_mid.c_str());
    return;
  }
  const std::string str_local_id = Col(*pLocal, "ID");
  const std::string str_remote_id = Col(*pRemote, "ID");
  const std::string str_local_fid = Col(*pLocal, "FID");
  const std::string str_remote_fid = Col(*pRemote, "FID");
  LOG("%s <-> %s\n", str_local_id.c_str(), str_remote_id.c_str());

  std::set<std::string> sChildrenMID;
  std::set<std::string> sChildrenFolderMID;
  std::set<std::string> sUnmappedName;
  std::map<std::string, std::vector<std::string>> mvLNameMap;
  std::map<std::string, std::vector<std::string>> mvRNameMap;

  auto classify = [&](DBRow& child, FileTableType side) {
    std::string str_fid = Col(child, "FID");
    DBRows r = upDB->GetMapInfoByFID(str_fid, side);
    DBRow fileInfo = upDB->GetFileInfoByFID(str_fid, side);
    const std::string& str_name = Col(fileInfo, "NAME");
    // The local path of the folder being walked.
    std::string str_folder_path = side == Local ? Col(fileInfo, "PARENT") : str_local_id;
    if (sync_rules::IsExcludedFile(setting, fileInfo, str_folder_path)) {
      LOG("%s is excluded\n", str_name.c_str());
      for (DBRow& map : r) upDB->DeleteMID(Col(map, "MID"));
      return;
    }
    if (Col(fileInfo, "ISFOLDER") == "1") {
      std::string str_path =
          side == Local ? Col(fileInfo, "ID") : Path_Join(str_local_id, str_name);
      if (setting.CheckExcludePath(str_path)) {
        for (DBRow& map : r) upDB->DeleteMIDTree(Col(map, "MID"));
        return;
      }
    }
    if (!r.empty()) {
      if (Col(fileInfo, "ISFOLDER") == "0") {
        sChildrenMID.insert(Col(r[0], "MID"));
      } else {
        sChildrenFolderMID.insert(Col(r[0], "MID"));
      }
      return;
    }
    // An unmapped row marked deleted is on its way out of the table: never a new item.
    if (Col(fileInfo, "DELETED") != "0") return;
    // Items of both sides meet under the name the local side gives them.
    std::string str_key = CleanLocalName(fileInfo, side, str_local_id);
    sUnmappedName.insert(str_key);
    (side == Local ? mvLNameMap : mvRNameMap)[str_key].push_back(str_fid);
  };

  // Whether each side was indexed is taken once, before the children are read: a side indexed
  // only later may have been read without items its index had not reached yet, and an item that
  // looks unmatched against such a listing is no new item. It waits for a later pass.
  const bool bLocalIndexed = mTableIndexed[Local];
  const bool bRemoteIndexed = mTableIndexed[Remote];
  DBRows lChildren = upDB->ListChangedByParentsFID(str_local_fid, Local);
  LOG("lChildren %zu\n", lChildren.size());
  for (DBRow& child : lChildren) classify(child, Local);
  DBRows rChildren = upDB->ListChangedByParentsFID(str_remote_fid, Remote);
  LOG("rChildren %zu\n", rChildren.size());
  for (DBRow& child : rChildren) classify(child, Remote);

  LOG("Sync mapped files %zu\n", sChildrenMID.size());
  for (const std::string& str_child_mid : sChildrenMID) {
    if (!(bRemoteIndexed && bLocalIndexed)) continue;
    LOG("MapedSync mid %s\n", str_child_mid.c_str());
    MapedSync(str_child_mid);
    LOG("MapedSync mid %s end\n", str_child_mid.c_str());
  }

  LOG("Sync unmapped files %zu\n", sUnmappedName.size());
  // The pairs of this folder's unmapped names are recorded in one transaction; nothing in it
  // reaches a back-end or the task pool. Folders paired here are walked afterwards, name by name.
  std::map<std::string, std::vector<std::string>> mvPairedFolderMIDs;
  {
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    for (const std::string& str_name : sUnmappedName) {
      std::vector<std::string>& vLocal = mvLNameMap[str_name];
      std::vector<std::string>& vRemote = mvRNameMap[str_name];
      LOG("Trysync %s %zu %zu\n", str_name.c_str(), vLocal.size(), vRemote.size());

      // First fit, remote outer; after a match the scan of the locals starts again from the first.
      for (size_t iRemote = 0; iRemote < vRemote.size();) {
        bool bMatched = false;
        for (size_t iLocal = 0; iLocal < vLocal.size(); ++iLocal) {
          DBRow lFileInfo = upDB->GetFileInfoByFID(vLocal[iLocal], Local);
          DBRow rFileInfo = upDB->GetFileInfoByFID(vRemote[iRemote], Remote);
          if (!IsFileMatch(lFileInfo, rFileInfo)) continue;
          std::string str_lfid = vLocal[iLocal];
          std::string str_rfid = vRemote[iRemote];
          LOG("Find match %s %s <-> %s\n", str_name.c_str(), str_lfid.c_str(), str_rfid.c_str());
          std::string str_new_mid = upDB->AddMap(str_lfid, str_rfid);
          LOG("new mid %s %s <-> %s\n", str_new_mid.c_str(), str_lfid.c_str(), str_rfid.c_str());
          // The two rows agree: confirmed now, as the pair's reconciliation would do next pass.
          upDB->UpdateChangedState(str_new_mid);
          vRemote.erase(vRemote.begin() + iRemote);
          vLocal.erase(vLocal.begin() + iLocal);
          LOG("%s %s\n", str_name.c_str(), str_new_mid.c_str());
          if (Col(lFileInfo, "ISFOLDER") == "1") mvPairedFolderMIDs[str_name].push_back(str_new_mid);
          bMatched = true;
          break;
        }
        if (!bMatched) ++iRemote;
      }
      LOG("Search match over\n");
    }
  }

  std::map<FileTableType, DBRows> mOtherRows;
  for (const std::string& str_name : sUnmappedName) {
    std::vector<std::string>& vLocal = mvLNameMap[str_name];
    std::vector<std::string>& vRemote = mvRNameMap[str_name];
    for (const std::string& str_new_mid : ListOf(mvPairedFolderMIDs, str_name)) {
      TreeSync(str_new_mid, true);
    }

    // An unmapped row that lost its mapping while it was unchanged (an exclusion that came and
    // went, a kind mismatch) is not listed; pair a listed row of its name with it rather than
    // create a second copy beside it.
    auto pairWithTwin = [&](std::vector<std::string>& vFids, FileTableType side) {
      if (vFids.empty() || !(bLocalIndexed && bRemoteIndexed)) return;
      const std::string& str_other_parent = side == Local ? str_remote_id : str_local_id;
      // The other side's rows of this folder, read once per walk of it.
      auto itRows = mOtherRows.find(side);
      if (itRows == mOtherRows.end()) {
        itRows = mOtherRows
                     .emplace(side, upDB->GetInfoByParentID(str_other_parent, GetNextType(side)))
                     .first;
      }
      for (size_t i = 0; i < vFids.size();) {
        DBRow fileInfo = upDB->GetFileInfoByFID(vFids[i], side);
        std::string str_twin = FindUnmappedTwin(fileInfo, side, str_other_parent, itRows->second);
        if (str_twin.empty()) {
          ++i;
          continue;
        }
        std::string str_fid = vFids[i];
        std::string str_new_mid = upDB->AddMap(side, str_fid, str_twin);
        LOG("Pair unmapped %s %s <-> %s mid %s\n", str_name.c_str(), str_fid.c_str(),
            str_twin.c_str(), str_new_mid.c_str());
        vFids.erase(vFids.begin() + i);
        MapedSync(str_new_mid);
      }
    };
    pairWithTwin(vLocal, Local);
    pairWithTwin(vRemote, Remote);

    // A row paired meanwhile (a moved item followed, a copy found) is no new item any more.
    auto fnStillUnmapped = [&](const std::string& str_fid, FileTableType side) {
      return upDB->GetMapInfoByFID(str_fid, side).empty();
    };

    if (setting.IsUploadEnabled()) {
      for (std::string& str_fid : vLocal) {
        if (!bRemoteIndexed) continue;
        if (!fnStillUnmapped(str_fid, Local)) continue;
        DBRow fileInfo = upDB->GetFileInfoByFID(str_fid, Local);
        const std::string str_id = Col(fileInfo, "ID");
        LOG("New File %s\n", str_id.c_str());
        if (SkipByErrors(str_id)) continue;
        std::string str_parent = str_remote_id;
        if (Col(fileInfo, "ISFOLDER") == "1") {
          std::string str_new_mid = SyncNewFolder(fileInfo, Local, str_parent);
          if (!str_new_mid.empty()) TreeSync(str_new_mid, true);
        } else {
          SyncNewFile(fileInfo, Local, str_parent);
        }
      }
    }
    if (setting.IsDownloadEnabled()) {
      for (std::string& str_fid : vRemote) {
        if (!bLocalIndexed) continue;
        if (!fnStillUnmapped(str_fid, Remote)) continue;
        DBRow fileInfo = upDB->GetFileInfoByFID(str_fid, Remote);
        LOG("New File %s\n", Col(fileInfo, "ID").c_str());
        // A renamed or moved item whose old pair is still waiting is not new; a folder is walked
        // with the mapped folders below, in this pass.
        if (FollowMovedPair(fileInfo, Remote)) {
          if (Col(fileInfo, "ISFOLDER") == "1") {
            for (DBRow& map : upDB->GetMapInfoByFID(str_fid, Remote)) {
              sChildrenFolderMID.insert(Col(map, "MID"));
            }
          }
          continue;
        }
        std::string str_key = Path_Join(str_local_id, Col(fileInfo, "NAME"));
        if (SkipByErrors(str_key)) continue;
        std::string str_parent = str_local_id;
        if (Col(fileInfo, "ISFOLDER") == "1") {
          // Walked with the mapped folders below, not at once.
          std::string str_new_mid = SyncNewFolder(fileInfo, Remote, str_parent);
          if (!str_new_mid.empty()) sChildrenFolderMID.insert(str_new_mid);
        } else {
          SyncNewFile(fileInfo, Remote, str_parent);
        }
      }
    }
  }

  if (bRemoteIndexed || bLocalIndexed) {
    for (const std::string& str_child_mid : sChildrenFolderMID) {
      const DBRow* pLocalBefore = nullptr;
      std::map<FileTableType, DBRow> before = upDB->ListByMID(str_child_mid);
      pLocalBefore = SideRow(before, Local);
      MapedSync(str_child_mid);
      if (!bRecursive) continue;
      // A Drive folder renamed or moved: its pair went over to the folder's new row, which is
      // walked instead, in this pass.
      std::string str_walk = str_child_mid;
      if (pLocalBefore != nullptr && upDB->ListByMID(str_child_mid).empty()) {
        DBRows vMaps = upDB->GetMapInfoByFID(Col(*pLocalBefore, "FID"), Local);
        if (!vMaps.empty()) str_walk = Col(vMaps[0], "MID");
      }
      TreeSync(str_walk, true);
    }
  }
  LOG("Sync mid %s end\n", str_mid.c_str());
}

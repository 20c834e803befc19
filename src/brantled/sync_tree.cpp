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
  if (Col(lFile, "ISFOLDER") != Col(rFild, "ISFOLDER")) return false;
  // Two folders of one name are always the same folder.
  if (Col(lFile, "ISFOLDER") == "1") return true;
  // Content is never compared: every transfer gives the copy its source's time.
  return Col(lFile, "MTIME") == Col(rFild, "MTIME") && Col(lFile, "SIZE") == Col(rFild, "SIZE");
}

std::string SyncModule::FindUnmappedTwin(const DBRow& row, FileTableType side,
                                         const std::string& str_other_parent,
                                         const DBRows& otherRows) {
  if (Col(row, "DELETED") != "0") return "";
  FileTableType other = GetNextType(side);
  // The folder path the half-folder rule looks at is the local one.
  std::string str_folder_path = side == Local ? Col(row, "PARENT") : str_other_parent;
  std::vector<DBRow> vCandidates;
  for (const DBRow& candidate : otherRows) {
    if (Col(candidate, "NAME") != Col(row, "NAME")) continue;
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
    if (bRemote) upDB->DeleteByFID(str_rfid, Remote, nullptr);
    if (bLocal) upDB->DeleteByFID(str_lfid, Local, nullptr);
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
      if (setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled()) {
        if (Col(rRow, "ISFOLDER") == "1") {
          DeleteFolder(Col(rRow, "ID"), Remote);
        } else {
          DeleteFile(Col(rRow, "ID"), Remote);
        }
      }
      upDB->DeleteMID(str_mid);
      upDB->DeleteByFID(str_rfid, Remote, nullptr);
      if (bLocal) upDB->DeleteByFID(str_lfid, Local, nullptr);
    } else {
      // Local gone, Drive changed: the Drive's version comes back.
      upDB->DeleteMID(str_mid);
      if (bLocal) upDB->DeleteByFID(str_lfid, Local, nullptr);
      if (mTableIndexed[Local] && setting.IsDownloadEnabled()) Recreate(rRow, Remote);
    }
    return;
  }

  if (bRemoteGone) {
    if (Col(lRow, "CHANGED") == "0") {
      if (mTableIndexed[Local] && setting.IsDownloadEnabled() && setting.IsLocalDeleteEnabled()) {
        if (Col(lRow, "ISFOLDER") == "1") {
          DeleteFolder(Col(lRow, "ID"), Local);
        } else {
          DeleteFile(Col(lRow, "ID"), Local);
        }
      }
      upDB->DeleteMID(str_mid);
      upDB->DeleteByFID(str_lfid, Local, nullptr);
      if (bRemote) upDB->DeleteByFID(str_rfid, Remote, nullptr);
    } else {
      upDB->DeleteMID(str_mid);
      if (bRemote) upDB->DeleteByFID(str_rfid, Remote, nullptr);
      if (mTableIndexed[Remote] && setting.IsUploadEnabled()) Recreate(lRow, Local);
    }
    return;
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

void SyncModule::Recreate(DBRow& srcRow, FileTableType srcType) {
  DBRows destParents = upDB->GetMapedFileInfobyID(Col(srcRow, "PARENT"), srcType);
  if (destParents.empty()) {
    LOG("Parent ID %s\n", Col(srcRow, "PARENT").c_str());
    THROW("Parent map error");
  }
  for (DBRow& destParent : destParents) {
    std::string str_parent = Col(destParent, "ID");
    std::string str_key =
        srcType == Remote ? Path_Join(str_parent, Col(srcRow, "NAME")) : Col(srcRow, "ID");
    if (errorManager.Check(str_key)) {
      LOG("Skip by ErrorManager. %s\n", str_key.c_str());
      continue;
    }
    if (Col(srcRow, "ISFOLDER") == "1") {
      std::string str_new_mid = SyncNewFolder(srcRow, srcType, str_parent);
      TreeSync(str_new_mid, true);
    } else {
      SyncNewFile(srcRow, srcType, str_parent);
    }
  }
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
    sUnmappedName.insert(str_name);
    (side == Local ? mvLNameMap : mvRNameMap)[str_name].push_back(str_fid);
  };

  DBRows lChildren = upDB->ListChangedByParentsFID(str_local_fid, Local);
  LOG("lChildren %zu\n", lChildren.size());
  for (DBRow& child : lChildren) classify(child, Local);
  DBRows rChildren = upDB->ListChangedByParentsFID(str_remote_fid, Remote);
  LOG("rChildren %zu\n", rChildren.size());
  for (DBRow& child : rChildren) classify(child, Remote);

  LOG("Sync mapped files %zu\n", sChildrenMID.size());
  for (const std::string& str_child_mid : sChildrenMID) {
    if (!(mTableIndexed[Remote] && mTableIndexed[Local])) continue;
    LOG("MapedSync mid %s\n", str_child_mid.c_str());
    MapedSync(str_child_mid);
    LOG("MapedSync mid %s end\n", str_child_mid.c_str());
  }

  LOG("Sync unmapped files %zu\n", sUnmappedName.size());
  std::map<FileTableType, DBRows> mOtherRows;
  for (const std::string& str_name : sUnmappedName) {
    std::vector<std::string> vLocal = ListOf(mvLNameMap, str_name);
    std::vector<std::string> vRemote = ListOf(mvRNameMap, str_name);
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
        vRemote.erase(vRemote.begin() + iRemote);
        vLocal.erase(vLocal.begin() + iLocal);
        LOG("%s %s\n", str_name.c_str(), str_new_mid.c_str());
        if (Col(lFileInfo, "ISFOLDER") == "1") TreeSync(str_new_mid, true);
        bMatched = true;
        break;
      }
      if (!bMatched) ++iRemote;
    }
    LOG("Search match over\n");

    // An unmapped row that lost its mapping while it was unchanged (an exclusion that came and
    // went, a kind mismatch) is not listed; pair a listed row of its name with it rather than
    // create a second copy beside it.
    auto pairWithTwin = [&](std::vector<std::string>& vFids, FileTableType side) {
      if (vFids.empty() || !(mTableIndexed[Local] && mTableIndexed[Remote])) return;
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

    if (setting.IsUploadEnabled()) {
      for (std::string& str_fid : vLocal) {
        if (!mTableIndexed[Remote]) continue;
        DBRow fileInfo = upDB->GetFileInfoByFID(str_fid, Local);
        const std::string str_id = Col(fileInfo, "ID");
        LOG("New File %s\n", str_id.c_str());
        if (errorManager.Check(str_id)) {
          LOG("Skip by ErrorManager. %s\n", str_id.c_str());
          continue;
        }
        std::string str_parent = str_remote_id;
        if (Col(fileInfo, "ISFOLDER") == "1") {
          std::string str_new_mid = SyncNewFolder(fileInfo, Local, str_parent);
          TreeSync(str_new_mid, true);
        } else {
          SyncNewFile(fileInfo, Local, str_parent);
        }
      }
    }
    if (setting.IsDownloadEnabled()) {
      for (std::string& str_fid : vRemote) {
        if (!mTableIndexed[Local]) continue;
        DBRow fileInfo = upDB->GetFileInfoByFID(str_fid, Remote);
        LOG("New File %s\n", Col(fileInfo, "ID").c_str());
        std::string str_key = Path_Join(str_local_id, Col(fileInfo, "NAME"));
        if (errorManager.Check(str_key)) {
          LOG("Skip by ErrorManager. %s\n", str_key.c_str());
          continue;
        }
        std::string str_parent = str_local_id;
        if (Col(fileInfo, "ISFOLDER") == "1") {
          // Walked with the mapped folders below, not at once.
          sChildrenFolderMID.insert(SyncNewFolder(fileInfo, Remote, str_parent));
        } else {
          SyncNewFile(fileInfo, Remote, str_parent);
        }
      }
    }
  }

  if (mTableIndexed[Remote] || mTableIndexed[Local]) {
    for (const std::string& str_child_mid : sChildrenFolderMID) {
      MapedSync(str_child_mid);
      if (bRecursive) TreeSync(str_child_mid, true);
    }
  }
  LOG("Sync mid %s end\n", str_mid.c_str());
}

// The Drive side's part of the indexers: the full index over a resumable stack of folders and its
// resume record, the change-feed cursor, and a renamed, moved or restored Drive folder taken in
// with its pairing kept.
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "google_drive.h"
#include "sync_index_internal.h"
#include "sync_module.h"
#include "tools/file_replace.h"
#include "tools/helpers.h"
#include "tools/log.h"

using index_detail::DrainQueue;
using index_detail::FolderJson;

namespace {

const char kFolderMime[] = "application/vnd.google-apps.folder";

// Writes json to str_path through a temporary sibling and a rename, so that a stop never leaves a
// half-written file. Throws std::system_error when it cannot.
void WriteJsonAtomically(const Json& json, const std::string& str_path) {
  ReplaceOptions options;
  options.str_temp = str_path + ".tmp";
  options.mode = 0644;
  int iRet = Replace_File(str_path, json.ToJsonString(JSON_C_TO_STRING_PLAIN), options);
  if (iRet != 0) THROW_SYSTEM_MSG(-iRet, strerror(-iRet));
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

}  // namespace

namespace index_detail {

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

}  // namespace index_detail

bool SyncModule::DriveFullIndex(std::unique_ptr<ChangeList>& changelist) {
  FileSystem* pFS = GetFileSystem(Remote);
  std::string str_cursor;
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
    if (!bRunning) return false;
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
  return true;
}

std::vector<SyncEvent> SyncModule::ApplyDriveFolder(FileInfo& info) {
  std::vector<SyncEvent> vEvents;
  // A renamed, moved or restored Drive folder: its row is replaced or revived, and the write
  // path took every row below it away. The folder keeps its pairing and its children are
  // listed again; all of it stands or falls together.
  DBRows vBefore = upDB->SendQuery("SELECT * FROM %q WHERE ID='%q';",
                                   FileDB::RemoteFileTable.c_str(), info.GetID().c_str());
  Savepoint savepoint(*upDB);
  EventQueue tempQueue;
  upDB->UpdateFileInfo(info, Remote, &tempQueue);
  vEvents = DrainQueue(tempQueue);
  bool bReplaced = false;
  for (const SyncEvent& event : vEvents) {
    if (event.syncState == New || event.syncState == Changed) bReplaced = true;
  }
  if (bReplaced && !info.IsDeleted()) {
    std::set<std::string> sRemoved = KeepFolderPairs(*upDB, info.GetID(), vBefore);
    std::vector<SyncEvent> vKept;
    for (SyncEvent& event : vEvents) {
      if (!sRemoved.count(event.str_fid)) vKept.push_back(std::move(event));
    }
    vEvents = std::move(vKept);
    IndexFolder(info, Remote, false, tempQueue, nullptr);
    // A listing cut short by a stop must not stand as the folder's content.
    if (!bRunning) THROW("Stopped while listing " << info.GetID());
    for (SyncEvent& event : DrainQueue(tempQueue)) vEvents.push_back(std::move(event));
  }
  savepoint.Release();
  return vEvents;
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

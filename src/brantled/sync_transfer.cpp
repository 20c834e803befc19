// Transfers queued on the task pool, folder creation and deletions on either side.
// (Placeholder definitions until the transfers are built.)
#include "sync_module.h"
#include "tools/log.h"

void SyncModule::SyncNewFile(DBRow& /*mFileInfo*/, FileTableType /*srcType*/,
                             std::string& /*str_dest_parent*/) {
  THROW("SyncNewFile not built.");
}

void SyncModule::SyncUpdateFile(FileTableType /*srcType*/, std::string /*str_src_id*/,
                                std::string /*str_dest_id*/) {
  THROW("SyncUpdateFile not built.");
}

std::string SyncModule::SyncNewFolder(DBRow& /*mFileInfo*/, FileTableType /*srcType*/,
                                      std::string& /*str_dest_parent*/) {
  THROW("SyncNewFolder not built.");
}

void SyncModule::DeleteFile(std::string /*str_id*/, FileTableType /*tableType*/) {
  THROW("DeleteFile not built.");
}

void SyncModule::DeleteFolder(std::string /*str_id*/, FileTableType /*tableType*/) {
  THROW("DeleteFolder not built.");
}

std::unique_ptr<DBRow> SyncModule::Copy_Map(DBRow& map_info) {
  return std::make_unique<DBRow>(map_info);
}

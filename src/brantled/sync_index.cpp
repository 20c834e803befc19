// The indexers of both sides, the Drive's change-feed cursor and the resume record of its first
// index. (Placeholder definitions until the indexers are built.)
#include <chrono>
#include <thread>

#include "sync_module.h"
#include "tools/log.h"

void SyncModule::DoUpdate(SyncModule* pSync, FileTableType /*tableType*/) {
  while (pSync->bRunning) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void SyncModule::UpdateFileTable(FileTableType /*tableType*/) { THROW("UpdateFileTable not built."); }

void SyncModule::TreeUpdate(FileInfo& /*fileInfo*/, FileTableType /*tableType*/, bool /*bUpdateRoot*/) {
  THROW("TreeUpdate not built.");
}

void SyncModule::StackUpdate(FileInfo& /*fileInfo*/, FileTableType /*tableType*/,
                             std::vector<std::string>& /*vStack*/) {
  THROW("StackUpdate not built.");
}

std::string SyncModule::GetCursor(FileTableType /*type*/) { return ""; }

void SyncModule::SetCursor(FileTableType /*type*/, std::string /*str_cursor*/) {}

void SyncModule::WriteStackRecord(std::vector<std::string>& /*vStack*/, std::string /*str_cursor*/) {}

void SyncModule::GetStackRecord(std::vector<std::string>& /*vStack*/, std::string& /*str_cursor*/) {
  THROW("GetStackRecord not built.");
}

void SyncModule::CleanStackRecord() {}

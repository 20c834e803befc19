// Helpers shared by the indexers' sources (sync_index*.cpp); not part of the engine's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Through the engine's header, which orders the failure records before the event types.
#include "sync_module.h"

class FileInfo;

namespace index_detail {

// Whether a row's number text stands for iValue; a text that is no number never does.
bool SameRowInt(const std::string& str_text, int64_t iValue);

// The Drive metadata text of a folder for the resume record: the entry's own text when it keeps
// one (a Drive entry), else an equivalent object built from the entry (other back-ends in tests).
std::string FolderJson(FileInfo& info);

// Whether the account owns a Drive entry. The listings hold only the account's own items, so the
// change feed must not add others: they would appear and vanish again at every full index.
bool IsOwnedByAccount(FileInfo& info, const std::string& str_account);

// The engine's own small records in the database (sync root, last committed change cursor):
// the value of a key ("" when it has none), and its setting. SQL errors are thrown.
std::string GetInfoValue(FileDB& db, const std::string& str_key);
void SetInfoValue(FileDB& db, const std::string& str_key, const std::string& str_value);

// Every event left in a queue, oldest first.
std::vector<SyncEvent> DrainQueue(EventQueue& queue);

}  // namespace index_detail

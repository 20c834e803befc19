// The state database: schema and upgrade, statement runners, transaction guard, root rows and the
// read-only lookups. The write path is in filedatabase_write.cpp.
#include "filedatabase.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>

#include "tools/helpers.h"
#include "tools/log.h"

const std::string FileDB::LocalFileTable = "LocalFiles";
const std::string FileDB::RemoteFileTable = "RemoteFiles";
const std::string FileDB::MapTable = "MapTable";

namespace {

// FIDs and MIDs travel as decimal texts; they reach SQL only as integers. A text that is not a
// number binds as NULL, which equals nothing.
FileDB::SqlArg RowIdArg(const std::string& str_id) {
  if (str_id.empty() || str_id.size() > 19) return FileDB::SqlArg(nullptr);
  size_t i = (str_id[0] == '-') ? 1 : 0;
  if (i == str_id.size()) return FileDB::SqlArg(nullptr);
  for (; i < str_id.size(); ++i) {
    if (str_id[i] < '0' || str_id[i] > '9') return FileDB::SqlArg(nullptr);
  }
  return FileDB::SqlArg(static_cast<int64_t>(strtoll(str_id.c_str(), nullptr, 10)));
}

const char* MapColumn(FileTableType type) { return type == Local ? "LFID" : "RFID"; }

std::string Field(const DBRow& row, const char* pszKey) {
  auto it = row.find(pszKey);
  return it == row.end() ? std::string() : it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

FileDB::FileDB(std::string str_db_path) : pDB(nullptr), bInBegin(false) {
  int iRet = sqlite3_open(str_db_path.c_str(), &pDB);
  try {
    if (iRet != SQLITE_OK) {
      // sqlite3_open hands out a handle even when it fails; its message names the failure.
      std::string str_msg = pDB ? sqlite3_errmsg(pDB) : sqlite3_errstr(iRet);
      THROW(str_msg);
    }
    sqlite3_commit_hook(
        pDB,
        [](void* pThis) {
          ++static_cast<FileDB*>(pThis)->i64Commits;
          return 0;  // the commit goes ahead
        },
        this);
    // Another process reading the file (a tool, a test) briefly holds a shared lock; wait for it
    // instead of failing a COMMIT and losing the work of the whole guard.
    sqlite3_busy_timeout(pDB, 2000);
    UseWriteAheadLog();
    CreateFileTable(LocalFileTable);
    CreateFileTable(RemoteFileTable);
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name='%q';",
                  MapTable.c_str()).empty()) {
      SendQuery("CREATE TABLE %s(MID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,LFID\tINTEGER\tNOT NULL,"
                "RFID\tINTEGER\tNOT NULL);",
                MapTable.c_str());
    }
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_LFID';",
                  MapTable.c_str()).empty()) {
      SendQuery("CREATE INDEX %q_LFID ON %q ('LFID');", MapTable.c_str(), MapTable.c_str());
    }
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_RFID';",
                  MapTable.c_str()).empty()) {
      SendQuery("CREATE INDEX %q_RFID ON %q ('RFID');", MapTable.c_str(), MapTable.c_str());
    }
    SizeForDatabase();
  } catch (...) {
    CloseHandle();
    throw;
  }
}

FileDB::~FileDB() { CloseHandle(); }

void FileDB::UseWriteAheadLog() {
  // With a write-ahead log a COMMIT appends to the log and does not wait for the disk; only the
  // checkpoints that copy the log into the file do. A killed process loses no committed
  // transaction (the log is in the system's cache); a power cut may lose the last ones but never
  // corrupts the file. Readers elsewhere no longer block a COMMIT either. The log and its index
  // ("db.sqlite-wal", "db.sqlite-shm") get the database file's owner and mode.
  std::string str_mode;
  try {
    DBRows rows = SendQuery("PRAGMA journal_mode=WAL;");
    if (!rows.empty() && !rows[0].empty()) str_mode = rows[0].begin()->second;
  } catch (const std::runtime_error& e) {
    str_mode = e.what();
  }
  if (str_mode != "wal") {
    // A file system without shared memory, or a lock held elsewhere: every commit then syncs,
    // as the rollback journal needs to stay safe.
    LOG("No write-ahead log (%s): commits wait for the disk\n", str_mode.c_str());
    return;
  }
  SendQuery("PRAGMA synchronous=NORMAL;");
  // A checkpoint (copying the log into the file, with two syncs) runs inside the COMMIT that
  // crosses the threshold, holding the database mutex and every thread that waits for it; by
  // default it came every 1000 pages, about every hundred small files transferred. Every 4000
  // pages it costs a quarter as often (most pages are written again between checkpoints) and the
  // log stays within 16 MiB. A larger database gets a larger log (SizeForDatabase).
  SendQuery("PRAGMA wal_autocheckpoint=%d;", kCheckpointPages);
  SendQuery("PRAGMA journal_size_limit=%d;", kCheckpointPages * 4096);
  bWriteAheadLog = true;
  i64CheckpointPages = kCheckpointPages;
}

void FileDB::SizeForDatabase() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  iCommitsSinceSizing = 0;
  DBRows vCount = Query("PRAGMA page_count;", {});
  DBRows vSize = Query("PRAGMA page_size;", {});
  if (vCount.empty() || vSize.empty() || vCount[0].empty() || vSize[0].empty()) return;
  int64_t i64Pages = strtoll(vCount[0].begin()->second.c_str(), nullptr, 10);
  int64_t i64PageSize = strtoll(vSize[0].begin()->second.c_str(), nullptr, 10);
  int64_t i64Bytes = i64Pages * i64PageSize;
  // In whole MiB, a little ahead of the database, so that a growing one is not sized at every
  // check. The cache takes memory only for pages that were read.
  int64_t i64Want = ((i64Bytes + i64Bytes / 8) >> 20 << 20) + (1 << 20);
  i64Want = std::max(kMinCacheBytes, std::min(kMaxCacheBytes, i64Want));
  if (i64Want != i64CacheBytes) {
    // A negative cache_size is in KiB.
    SendQuery("PRAGMA cache_size=-%lld;", static_cast<long long>(i64Want >> 10));
    i64CacheBytes = i64Want;
  }
  if (!bWriteAheadLog) return;
  // In steps of kCheckpointPages, likewise. Each checkpoint copies every page the log holds, a
  // page written by many commits once; with a log as large as the database the pages of an
  // index that every commit writes again are copied a bounded number of times.
  int64_t i64Log = std::max<int64_t>(kCheckpointPages,
                                     std::min(kMaxCheckpointPages,
                                              i64Pages / kCheckpointPages * kCheckpointPages));
  if (i64Log == i64CheckpointPages) return;
  SendQuery("PRAGMA wal_autocheckpoint=%lld;", static_cast<long long>(i64Log));
  SendQuery("PRAGMA journal_size_limit=%lld;", static_cast<long long>(i64Log * i64PageSize));
  i64CheckpointPages = i64Log;
}

void FileDB::CloseHandle() {
  for (auto& entry : mStatements) sqlite3_finalize(entry.second);
  mStatements.clear();
  if (pDB == nullptr) return;
  while (sqlite3_close(pDB) == SQLITE_BUSY) {
    LOG("close sqlite busy. waiting");
    sleep(1);
  }
  pDB = nullptr;
}

void FileDB::CreateFileTable(const std::string& str_table_name) {
  const char* pszTable = str_table_name.c_str();
  if (SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name='%q';", pszTable)
          .empty()) {
    SendQuery("CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,ID \t\tTEXT NOT NULL,"
              "NAME\t\tTEXT\tNOT NULL,PARENT\tTEXT\t,SIZE\t\tINT\t\tDEFAULT 0 NOT NULL,"
              "MTIME\t\tINT\t\tDEFAULT 0 NOT NULL,ISFOLDER\tBOOLEAN\t\tNOT NULL,"
              "CHANGED\tBOOLEAN\t\tDEFAULT 1 NOT NULL,DELETED\tBOOLEAN\t\tDEFAULT 0 NOT NULL);",
              pszTable);
  } else {
    bool bHasDeleted = false;
    for (const DBRow& row : SendQuery("PRAGMA table_info('%q');", pszTable)) {
      if (Field(row, "name") == "DELETED") bHasDeleted = true;
    }
    if (!bHasDeleted) {
      LOG("Upgrad table\n");
      SendQuery("ALTER TABLE %q ADD COLUMN DELETED BOOLEAN DEFAULT 0 NOT NULL;", pszTable);
    }
  }
  if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_ID';", pszTable)
          .empty()) {
    SendQuery("CREATE INDEX %q_ID ON %q ('ID');", pszTable, pszTable);
  }
  if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_PARENT';",
                pszTable).empty()) {
    SendQuery("CREATE INDEX %q_PARENT ON %q ('PARENT');", pszTable, pszTable);
  }
}

// ---------------------------------------------------------------------------------------------
// Statement runners

int FileDB::SetTable(void* pResult, int argc, char** argv, char** azColName) {
  try {
    DBRow row;
    for (int i = 0; i < argc; ++i) {
      std::string str_key = (azColName && azColName[i]) ? azColName[i] : std::to_string(i);
      row[str_key] = (argv && argv[i]) ? argv[i] : "";
    }
    static_cast<DBRows*>(pResult)->push_back(std::move(row));
    return 0;
  } catch (std::exception& e) {
    LOG("exception SetTable %s\n", e.what());
    return -1;
  }
}

DBRows FileDB::SendQuery(const char* pszSqlFmt, ...) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  va_list args;
  va_start(args, pszSqlFmt);
  char* pszSql = sqlite3_vmprintf(pszSqlFmt, args);
  va_end(args);
  if (pszSql == nullptr) THROW("out of memory");
  DBRows rows;
  char* pszErr = nullptr;
  int iRet = sqlite3_exec(pDB, pszSql, &FileDB::SetTable, &rows, &pszErr);
  if (iRet != SQLITE_OK) {
    std::string str_err = pszErr ? pszErr : sqlite3_errstr(iRet);
    LOG("SQL error: %s\n", str_err.c_str());
    LOG("%s\n", pszSql);
    sqlite3_free(pszErr);
    sqlite3_free(pszSql);
    THROW(str_err);
  }
  sqlite3_free(pszSql);
  return rows;
}

sqlite3_stmt* FileDB::Prepare(const std::string& str_sql) {
  auto it = mStatements.find(str_sql);
  if (it != mStatements.end()) return it->second;
  sqlite3_stmt* pStmt = nullptr;
  int iRet = sqlite3_prepare_v2(pDB, str_sql.c_str(), -1, &pStmt, nullptr);
  if (iRet != SQLITE_OK) {
    std::string str_err = sqlite3_errmsg(pDB);
    sqlite3_finalize(pStmt);
    LOG("SQL error: %s\n", str_err.c_str());
    LOG("%s\n", str_sql.c_str());
    THROW(str_err);
  }
  mStatements.emplace(str_sql, pStmt);
  return pStmt;
}

DBRows FileDB::Query(const std::string& str_sql, std::initializer_list<SqlArg> args,
                     int64_t* pRowId) {
  return RunQuery(str_sql, args, pRowId, nullptr);
}

DBRows FileDB::RunQuery(const std::string& str_sql, std::initializer_list<SqlArg> args,
                        int64_t* pRowId, const std::function<bool(sqlite3_stmt*)>& fnKeep) {
  // The column names and the texts of the kept rows are copied out under the lock; the rows are
  // built after it is released (with the lock held further out, inside a guard, still under it).
  std::vector<std::string> vNames;
  std::vector<std::string> vValues;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    sqlite3_stmt* pStmt = Prepare(str_sql);
    // Leave the cached statement reset and unbound however this call ends.
    struct Resetter {
      sqlite3_stmt* p;
      ~Resetter() {
        sqlite3_reset(p);
        sqlite3_clear_bindings(p);
      }
    } resetter{pStmt};

    int iIndex = 1;
    for (const SqlArg& arg : args) {
      int iRet = SQLITE_OK;
      switch (arg.kind) {
        case SqlArg::kNull: iRet = sqlite3_bind_null(pStmt, iIndex); break;
        case SqlArg::kInt: iRet = sqlite3_bind_int64(pStmt, iIndex, arg.iInt); break;
        case SqlArg::kText:
          iRet = sqlite3_bind_text(pStmt, iIndex, arg.pText->data(),
                                   static_cast<int>(arg.pText->size()), SQLITE_STATIC);
          break;
      }
      if (iRet != SQLITE_OK) {
        std::string str_err = sqlite3_errmsg(pDB);
        LOG("SQL error: %s\n", str_err.c_str());
        LOG("%s\n", str_sql.c_str());
        THROW(str_err);
      }
      ++iIndex;
    }

    int iColumns = sqlite3_column_count(pStmt);
    int iRet;
    while ((iRet = sqlite3_step(pStmt)) == SQLITE_ROW) {
      if (fnKeep && !fnKeep(pStmt)) continue;
      if (vNames.empty()) {
        for (int i = 0; i < iColumns; ++i) {
          const char* pszName = sqlite3_column_name(pStmt, i);
          vNames.push_back(pszName ? pszName : std::to_string(i));
        }
      }
      for (int i = 0; i < iColumns; ++i) {
        const unsigned char* pszValue = sqlite3_column_text(pStmt, i);
        if (pszValue == nullptr) {
          vValues.emplace_back();
        } else {
          vValues.emplace_back(reinterpret_cast<const char*>(pszValue),
                               static_cast<size_t>(sqlite3_column_bytes(pStmt, i)));
        }
      }
    }
    if (iRet != SQLITE_DONE) {
      std::string str_err = sqlite3_errmsg(pDB);
      char* pszExpanded = sqlite3_expanded_sql(pStmt);
      LOG("SQL error: %s\n", str_err.c_str());
      LOG("%s\n", pszExpanded ? pszExpanded : str_sql.c_str());
      sqlite3_free(pszExpanded);
      THROW(str_err);
    }
    if (pRowId) *pRowId = sqlite3_last_insert_rowid(pDB);
  }

  DBRows rows;
  const size_t iColumns = vNames.size();
  if (iColumns == 0) return rows;
  rows.reserve(vValues.size() / iColumns);
  for (size_t i = 0; i < vValues.size(); i += iColumns) {
    DBRow row;
    // A later column of the same name wins, as it always has.
    for (size_t c = 0; c < iColumns; ++c) row[vNames[c]] = std::move(vValues[i + c]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Transactions

FileDB::SqliteBeginGuard::SqliteBeginGuard(FileDB* pFileDB_in)
    : pFileDB(pFileDB_in), bRelease(false),
      uplock(new std::lock_guard<std::recursive_mutex>(pFileDB_in->mutex)) {
  if (pFileDB->bInBegin) return;
  // Prepared once, like every statement of the methods: parsed again each time it cost more than it
  // took to run, with the lock held.
  pFileDB->Query("BEGIN;", {});
  pFileDB->bInBegin = true;
  bRelease = true;
}

FileDB::SqliteBeginGuard::SqliteBeginGuard(SqliteBeginGuard&& other) noexcept
    : pFileDB(other.pFileDB), bRelease(other.bRelease), uplock(std::move(other.uplock)) {
  other.bRelease = false;
}

FileDB::SqliteBeginGuard::~SqliteBeginGuard() {
  if (!uplock || !bRelease) return;
  try {
    pFileDB->Query("COMMIT;", {});
  } catch (std::exception& e) {
    // The runner has logged the SQL error. A COMMIT that failed with the transaction still open
    // (busy, for one) would make the next guard's BEGIN fail forever: give the work up instead.
    LOG("Commit failed %s\n", e.what());
    if (!sqlite3_get_autocommit(pFileDB->pDB)) {
      try {
        pFileDB->SendQuery("ROLLBACK;");
        LOG("Rolled back\n");
      } catch (std::exception& e2) {
        LOG("Rollback failed %s\n", e2.what());
      }
    }
  } catch (...) {
    LOG("Commit failed\n");
  }
  pFileDB->bInBegin = false;
  bRelease = false;
  if (++pFileDB->iCommitsSinceSizing >= kCacheSizingCommits) {
    try {
      pFileDB->SizeForDatabase();
    } catch (std::exception& e) {
      LOG("Sizing for the database failed %s\n", e.what());
    }
  }
}

FileDB::SqliteBeginGuard FileDB::GetBeginGuard() { return SqliteBeginGuard(this); }

// ---------------------------------------------------------------------------------------------
// Names and roots

const std::string& FileDB::GetFileTableName(FileTableType type) {
  return type == Local ? LocalFileTable : RemoteFileTable;
}

void FileDB::SetRoot(std::string str_local_id, FileTableType tableType) {
  const std::string& str_table = GetFileTableName(tableType);
  DBRows rows = Query("SELECT * FROM " + str_table + " WHERE FID = 1;", {});
  if (rows.empty()) {
    LOG("Insert %s root = %s\n", str_table.c_str(), str_local_id.c_str());
    Query("INSERT INTO " + str_table +
              " (FID, ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED) VALUES "
              "(1, ?, 'root', NULL, 0, 0, 1 ,0 ,0);",
          {str_local_id});
    return;
  }
  std::string str_stored = Field(rows[0], "ID");
  if (str_stored != str_local_id) {
    LOG("Insert root error %s\n", str_stored.c_str());
    THROW("root_id is changed.");
  }
}

void FileDB::SetRootMap() {
  if (Query("SELECT * FROM " + MapTable + " WHERE MID = 1;", {}).empty()) {
    Query("INSERT INTO " + MapTable + " (MID, LFID, RFID) VALUES (1, 1 ,1);", {});
  }
}

// ---------------------------------------------------------------------------------------------
// Lookups

DBRows FileDB::GetMapInfoByFID(std::string str_fid, FileTableType type) {
  return Query("SELECT * FROM " + MapTable + " WHERE " + MapColumn(type) + " = ?;",
               {RowIdArg(str_fid)});
}

DBRows FileDB::GetInfoByParentID(std::string str_parent_id, FileTableType type) {
  return Query("SELECT * FROM " + GetFileTableName(type) + " WHERE PARENT = ?;", {str_parent_id});
}

DBRows FileDB::GetFileCopiesInFolder(const std::string& str_parent_id, const std::string& str_size,
                                     const std::string& str_mtime, FileTableType type) {
  // Compared as texts, as a row's values read: the same rows a scan of the folder's rows keeps;
  // the time as a number (a text that is not one binds as NULL and matches nothing), within the
  // local file system's step.
  SqlArg mtime = RowIdArg(str_mtime);
  int64_t iSlack = localTimes.iStep - 1;
  return Query("SELECT FID, NAME FROM " + GetFileTableName(type) +
                   " WHERE PARENT = ? AND CAST(DELETED AS TEXT) = '0' AND CAST(ISFOLDER AS TEXT) = '0'"
                   " AND CAST(SIZE AS TEXT) = ? AND MTIME >= ? - ? AND MTIME <= ? + ?;",
               {str_parent_id, str_size, mtime, iSlack, mtime, iSlack});
}

DBRows FileDB::ListByParentsFID(std::string str_parent_fid, FileTableType type) {
  const std::string& str_table = GetFileTableName(type);
  return Query("SELECT FID, NAME FROM " + str_table + " WHERE PARENT IN (SELECT ID FROM " +
                   str_table + " WHERE FID=?);",
               {RowIdArg(str_parent_fid)});
}

DBRows FileDB::ListChangedByParentsFID(std::string str_parent_fid, FileTableType type) {
  const std::string& str_table = GetFileTableName(type);
  return Query("SELECT FID, NAME FROM " + str_table +
                   " WHERE (CHANGED <> 0 OR ISFOLDER=1) AND PARENT IN (SELECT ID FROM " +
                   str_table + " WHERE FID=?);",
               {RowIdArg(str_parent_fid)});
}

bool FileDB::FindRowByFID(const std::string& str_fid, FileTableType type, DBRow* pRow) {
  DBRows rows =
      Query("SELECT * FROM " + GetFileTableName(type) + " WHERE FID = ?;", {RowIdArg(str_fid)});
  if (rows.empty()) return false;
  *pRow = std::move(rows[0]);
  return true;
}

DBRow FileDB::GetFileInfoByFID(std::string str_fid, FileTableType type) {
  DBRow row;
  if (!FindRowByFID(str_fid, type, &row)) THROW("FileInfo isn't in table.");
  return row;
}

DBRow FileDB::GetFileInfoByIDParents(std::string str_id, std::string str_parent_id,
                                     FileTableType type) {
  // A row marked deleted stands for an item that left this place (renamed or moved away, its
  // mapping waiting for the reconciliation): it is not the item that lives here now.
  // Looked up by the ID index: left to itself, SQLite takes the PARENT index and reads every row
  // of the folder ("+" keeps PARENT out of the index choice).
  DBRows rows = Query("SELECT * FROM " + GetFileTableName(type) +
                          " WHERE ID = ? AND +PARENT = ? AND DELETED = 0;",
                      {str_id, str_parent_id});
  if (rows.empty()) THROW("FileInfo isn't in table.");
  if (rows.size() > 1) THROW("Dup FileInfo.");
  return rows[0];
}

std::vector<std::string> FileDB::GetParentMidByFID(std::string str_fid, FileTableType type) {
  const std::string& str_table = GetFileTableName(type);
  DBRows rows = Query("SELECT MID From " + MapTable + " WHERE " + MapColumn(type) +
                          " IN (SELECT FID FROM " + str_table + " WHERE ID IN (SELECT PARENT FROM " +
                          str_table + " WHERE FID = ?));",
                      {RowIdArg(str_fid)});
  std::vector<std::string> vMids;
  vMids.reserve(rows.size());
  for (const DBRow& row : rows) vMids.push_back(Field(row, "MID"));
  return vMids;
}

bool FileDB::HasLaterRow(const std::string& str_id, int64_t i64Mtime, FileTableType type) {
  return !Query("SELECT FID FROM " + GetFileTableName(type) +
                    " WHERE ID = ? AND MTIME > ? LIMIT 1;",
                {str_id, i64Mtime})
              .empty();
}

DBRows FileDB::GetMapedFileInfobyID(std::string str_id, FileTableType type) {
  FileTableType other = GetNextType(type);
  const char* pszOtherColumn = MapColumn(other);
  DBRows live;
  DBRows marked;
  for (const DBRow& row : Query("SELECT * FROM " + GetFileTableName(type) + " WHERE ID = ?;",
                                {str_id})) {
    DBRows& result = Field(row, "DELETED") == "0" ? live : marked;
    for (const DBRow& map : GetMapInfoByFID(Field(row, "FID"), type)) {
      DBRow counterpart;
      if (FindRowByFID(Field(map, pszOtherColumn), other, &counterpart)) {
        result.push_back(std::move(counterpart));
      }
    }
  }
  return live.empty() ? marked : live;
}

std::map<FileTableType, DBRow> FileDB::ListByMID(std::string str_mid) {
  std::map<FileTableType, DBRow> result;
  DBRows maps = Query("SELECT * FROM " + MapTable + " WHERE MID = ?;", {RowIdArg(str_mid)});
  if (maps.empty()) return result;
  DBRow row;
  if (FindRowByFID(Field(maps[0], "LFID"), Local, &row)) result[Local] = row;
  if (FindRowByFID(Field(maps[0], "RFID"), Remote, &row)) result[Remote] = row;
  return result;
}

std::string FileDB::GetPathByID(std::string str_id, FileTableType type) {
  if (type == Local) return str_id;
  SqliteBeginGuard guard(this);
  const std::string str_sql = "SELECT * FROM " + GetFileTableName(type) + " WHERE ID = ?;";
  // Walk up the PARENT chain; names are collected leaf first. A cycle of PARENT links (never made
  // by the Drive, but a damaged table could hold one) ends at the depth cap instead of looping.
  std::vector<std::string> vNames;
  std::string str_cur = str_id;
  for (int iDepth = 0;; ++iDepth) {
    if (iDepth > kMaxPathDepth) {
      LOG("Path too deep %s\n", str_id.c_str());
      THROW("Path error " << str_id);
    }
    DBRows rows = Query(str_sql, {str_cur});
    if (rows.empty()) THROW("Path error " << str_cur);
    const DBRow& row = rows[0];
    if (Field(row, "FID") == "1") break;
    vNames.push_back(Field(row, "NAME"));
    str_cur = Field(row, "PARENT");
  }
  std::string str_path = "/";
  for (auto it = vNames.rbegin(); it != vNames.rend(); ++it) str_path = Path_Join(str_path, *it);
  return str_path;
}

// ---------------------------------------------------------------------------------------------
// Mapping housekeeping

void FileDB::DeleteMID(std::string str_mid) {
  Query("DELETE FROM " + MapTable + " WHERE MID = ?;", {RowIdArg(str_mid)});
}

void FileDB::ClearMid() {
  LOG("Clear Mid\n");
  Timer timer;
  Query("DELETE FROM " + MapTable + " WHERE MID IN (SELECT m.mid FROM " + MapTable +
            " m LEFT OUTER JOIN " + LocalFileTable + " l ON m.LFID = l.FID LEFT OUTER JOIN " +
            RemoteFileTable + " r ON m.RFID = r.FID WHERE l.FID IS NULL and r.FID IS NULL);",
        {});
  timer.print("Clear Mid\n");
}

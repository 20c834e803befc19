// The sync daemon's state: the SQLite database of both trees and their pairings (FileDB). Its
// writers tell the sync loop what changed through an EventQueue (event_queue.h). Used by the
// indexers, the transfers and the reconciliation of the daemon.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_queue.h"
#include "tools/time_keeping.h"

class FileInfo;

// A row as every lookup returns it: column name to text; numbers as decimal text, NULL as "".
typedef std::map<std::string, std::string> DBRow;
typedef std::vector<DBRow> DBRows;

// The state database "db.sqlite": LocalFiles and RemoteFiles (a row per item and parent folder,
// an item recorded under one parent; FID 1 is the side's root) and MapTable (pairs of a local and
// a remote row; MID 1 pairs the roots).
// The file runs with a write-ahead log beside it ("db.sqlite-wal" and "db.sqlite-shm"): a COMMIT
// does not wait for the disk, a killed daemon loses no committed transaction.
// One connection shared by every thread of the daemon; every call is serialised by the recursive
// `mutex`, and a transaction guard holds it from BEGIN to COMMIT. Lock order: FileDB before
// EventQueue and before the failure records. SQL errors are logged and thrown as
// std::runtime_error with SQLite's message.
class FileDB {
 public:
  static const std::string LocalFileTable;   // "LocalFiles"
  static const std::string RemoteFileTable;  // "RemoteFiles"
  static const std::string MapTable;         // "MapTable"

  // Holds the database mutex for its whole life. The outermost guard of a thread runs "BEGIN;" and
  // at its end "COMMIT;" (also when it ends by an exception: what ran stays committed); nested guards
  // join the open transaction. A failed COMMIT is logged and rolled back; the end never throws.
  class SqliteBeginGuard {
   public:
    // Throws the SQL error when "BEGIN;" fails, holding no lock afterwards.
    explicit SqliteBeginGuard(FileDB* pFileDB);
    SqliteBeginGuard(SqliteBeginGuard&& other) noexcept;
    SqliteBeginGuard(const SqliteBeginGuard&) = delete;
    SqliteBeginGuard& operator=(const SqliteBeginGuard&) = delete;
    SqliteBeginGuard& operator=(SqliteBeginGuard&&) = delete;
    ~SqliteBeginGuard();

   private:
    FileDB* pFileDB;
    bool bRelease;
    std::unique_ptr<std::lock_guard<std::recursive_mutex>> uplock;
  };

  // Opens (creating when missing) the database file and creates or upgrades the tables and indexes.
  // Throws std::runtime_error with SQLite's message; the connection is closed on every failure.
  explicit FileDB(std::string str_db_path);
  // Closes the connection, waiting while SQLite reports it busy. Call after every user has ended.
  ~FileDB();
  FileDB(const FileDB&) = delete;
  FileDB& operator=(const FileDB&) = delete;

  // A value bound to a "?" of a statement: NULL, a 64-bit integer or a text (not copied: it must
  // outlive the call it is passed to).
  class SqlArg {
   public:
    SqlArg(std::nullptr_t) : kind(kNull) {}
    SqlArg(int64_t iValue) : kind(kInt), iInt(iValue) {}
    SqlArg(int iValue) : kind(kInt), iInt(iValue) {}
    SqlArg(const std::string& str_value) : kind(kText), pText(&str_value) {}

   private:
    friend class FileDB;
    enum Kind { kNull, kInt, kText } kind;
    int64_t iInt = 0;
    const std::string* pText = nullptr;
  };

  // The statement runner for ad hoc statements: formats pszSqlFmt with SQLite's printf (use '%q'
  // inside quotes for every value) and runs it. Takes the mutex for the call; returns the result
  // rows; on an SQL error logs "SQL error: %s\n" and the statement and throws.
  DBRows SendQuery(const char* pszSqlFmt, ...);
  // The bound-statement runner every method uses: runs str_sql (prepared once and cached) with the
  // values bound in order. With pRowId, stores the connection's last inserted row id read under the
  // same lock. Errors as for SendQuery.
  DBRows Query(const std::string& str_sql, std::initializer_list<SqlArg> args,
               int64_t* pRowId = nullptr);
  // Row callback of SendQuery: appends one row to the DBRows that pResult points to.
  static int SetTable(void* pResult, int argc, char** argv, char** azColName);

  // A guard over this database (see SqliteBeginGuard). Blocks while another thread holds one.
  SqliteBeginGuard GetBeginGuard();
  // Transactions that wrote to the database since it was opened; a writing statement outside a
  // guard is one of its own. Any thread; takes no lock.
  int64_t CommitCount() const { return i64Commits.load(); }

  // "LocalFiles" for Local, "RemoteFiles" otherwise.
  static const std::string& GetFileTableName(FileTableType type);

  // Inserts the side's root row (FID 1, NAME "root", NULL PARENT) when missing. Throws
  // "root_id is changed." when the stored root has another ID; nothing is changed then.
  void SetRoot(std::string str_local_id, FileTableType tableType);
  // Inserts the mapping MID 1 = (1, 1) when missing.
  void SetRootMap();

  // Lookups. FID and MID arguments are decimal texts; a text that is not a number matches nothing.
  // Every mapping that names row str_fid on that side.
  DBRows GetMapInfoByFID(std::string str_fid, FileTableType type);
  // Every row placed in the folder with ID str_parent_id.
  DBRows GetInfoByParentID(std::string str_parent_id, FileTableType type);
  // FID and NAME of the rows of that folder that are live files (DELETED and ISFOLDER read "0")
  // whose SIZE reads as str_size and whose MTIME agrees with str_mtime as a copy's time on the
  // other side does (the local time keeping), in the order GetInfoByParentID lists them: the rows
  // a copy of a file can be, picked inside SQLite instead of every row read out whole.
  DBRows GetFileCopiesInFolder(const std::string& str_parent_id, const std::string& str_size,
                               const std::string& str_mtime, FileTableType type);
  // FID and NAME of every row placed in the folder of row str_parent_fid.
  DBRows ListByParentsFID(std::string str_parent_fid, FileTableType type);
  // The same, restricted to changed rows (CHANGED other than 0) and folder rows.
  DBRows ListChangedByParentsFID(std::string str_parent_fid, FileTableType type);
  // The row; throws "FileInfo isn't in table." when missing.
  DBRow GetFileInfoByFID(std::string str_fid, FileTableType type);
  // The one live (not marked deleted) row of (ID, PARENT); throws "FileInfo isn't in table." or
  // "Dup FileInfo.".
  DBRow GetFileInfoByIDParents(std::string str_id, std::string str_parent_id, FileTableType type);
  // MIDs of the mappings of every row of the parent folder of row str_fid.
  std::vector<std::string> GetParentMidByFID(std::string str_fid, FileTableType type);
  // The other side's rows mapped to the rows of ID str_id on side type: to its live rows when one
  // of them is mapped (a pair left waiting for an item that went is not the pair of the item
  // that took its path), else to its rows marked deleted.
  DBRows GetMapedFileInfobyID(std::string str_id, FileTableType type);
  // Whether a row of ID str_id (live or marked deleted) records a modification time later than
  // i64Mtime: the table knows a later state of the item than an entry of that time.
  bool HasLaterRow(const std::string& str_id, int64_t i64Mtime, FileTableType type);
  // Local -> local row, Remote -> remote row of the mapping, each only when found.
  std::map<FileTableType, DBRow> ListByMID(std::string str_mid);
  // The item's path from the sync root: a local id is its own path; a remote one is rebuilt from
  // its PARENT chain. Throws "Path error <id>" when a row of the chain is missing or the chain
  // is deeper than kMaxPathDepth (a cycle).
  std::string GetPathByID(std::string str_id, FileTableType type);

  // Mapping housekeeping (no events).
  void DeleteMID(std::string str_mid);
  // Removes every mapping whose local and remote rows are both gone.
  void ClearMid();

  // The write path. Each runs in one guard (joining an open one) and pushes New, Changed and
  // Deleted events with the row's FID into pEventQueue when it is given.
  //
  // Brings the rows of fileInfo's ID in line with it: inserts rows for new parents, deletes rows
  // of lost parents, replaces a renamed row, updates a changed or revived row (CHANGED 1; 2 for
  // a row that comes back as it left in step with its pair). An item with several parents is
  // recorded under one of them (see RecordedParents).
  void UpdateFileInfo(FileInfo& fileInfo, FileTableType tableType, EventQueue* pEventQueue);
  // Removes one row (and, for a folder, every row placed in it first, unless the folder still
  // lives in another place: a live row of its ID under another parent). A mapped row is only
  // marked deleted (CHANGED as below) until every counterpart is marked deleted or gone; then it
  // goes with its mappings. A cycle of PARENT links is followed once.
  void DeleteByFID(std::string str_fid, FileTableType tableType, EventQueue* pEventQueue);
  // DeleteByFID of every row of the ID.
  void DeleteByFileID(std::string str_id, FileTableType tableType, EventQueue* pEventQueue);
  // Makes sure the mapping (lfid, rfid) exists exactly once, drops the other mappings of either row
  // that come after it, and returns its MID. Takes no transaction of its own, but holds the mutex
  // from its first read to its insert. Throws std::runtime_error for a FID that is not a number.
  std::string AddMap(std::string& str_lfid, std::string& str_rfid);
  // The same with a FID of side tableType and a FID of the other side.
  std::string AddMap(FileTableType tableType, std::string str_fid, std::string str_other_fid);
  // Clears CHANGED on both rows of the mapping when they agree (PairAgrees). A pair with a row
  // marked deleted is left alone: its deletion still waits to be reconciled.
  void UpdateChangedState(std::string str_mid);
  // Whether a local and a Drive row stand for the same content: both folders, or both files of
  // the same SIZE whose MTIMEs agree as the local file system keeps times (SetLocalTimeKeeping).
  // Content itself is never compared. Takes no lock.
  bool PairAgrees(const DBRow& local, const DBRow& remote) const;
  // How the local file system keeps the times set on files (a FAT drive keeps even seconds): a
  // local file whose time it rounded still agrees with its Drive copy. Set before the database
  // is shared between threads; to the second by default.
  void SetLocalTimeKeeping(const TimeKeeping& keeping) { localTimes = keeping; }
  // Removes the mapping and every mapping below it on both sides; no rows, no events. A cycle of
  // PARENT links is followed once.
  void DeleteMIDTree(std::string str_mid);
  // Records fileInfo as a new item: a fresh row for its parent (one of several, as
  // RecordedParents picks it), whatever rows its ID has already (they stand for an item that left
  // that path); a New event into pEventQueue when given.
  void AddNewRows(FileInfo& fileInfo, FileTableType tableType, EventQueue* pEventQueue = nullptr);
  // Marks the row changed (CHANGED = 1); no event.
  void SetChanged(const std::string& str_fid, FileTableType tableType);
  // CHANGED, beside 0 (in step with its pair, or unchanged since indexed) and 1 (changed):
  // 2 on a live row: its content is as at the last reconciliation, but its pair must look at it
  // again (a Drive item renamed or moved whose NAS copy has yet to follow; an item back where it
  // left in step). Listed with the changed rows.
  // On a row marked deleted: 2, it left while in step with its pair; 1, while a change of it
  // waited; 0 and 3, its deletion was looked at and left as it is (not carried over) while the
  // pair waits for the item to come back: 0 (not listed again) when it had left in step, 3 when
  // a change of it waited.
  // SetInStep gives a live row CHANGED 2; no event.
  void SetInStep(const std::string& str_fid, FileTableType tableType);
  // CHANGED 2 becomes 0; a row changed meanwhile (1) stays so. No event.
  void ClearInStep(const std::string& str_fid, FileTableType tableType);
  // Row str_fid is marked deleted and its deletion is not carried over: CHANGED 0 or 3 (above).
  // For a folder, so are the mapped rows marked deleted below it that were not looked at yet.
  // No event.
  void LeaveDeletion(const std::string& str_fid, FileTableType tableType);
  // Whether folder row str_fid has a live row below it that is changed or unmapped: something new
  // or changed in a folder whose counterpart's deletion was left as it is.
  bool HasNewBelow(const std::string& str_fid, FileTableType tableType);
  // The mapped rows marked deleted in folder str_old_parent (pairs still waiting, for a failure
  // record to end) are placed in folder str_new_parent instead, where a walk meets them. No event.
  void MoveWaitingRows(const std::string& str_old_parent, const std::string& str_new_parent,
                       FileTableType tableType);
  // Marks the row and every row below it changed; no events. A cycle is followed once.
  void SetSubtreeChanged(const std::string& str_fid, FileTableType tableType);
  // A side whose ids are paths (Local): row str_fid now stands for the item str_new_id, named
  // str_new_name in folder str_new_parent, and every row below its old path moves with it (ID and
  // PARENT rewritten). FIDs, mappings, CHANGED and DELETED stay; no events. One transaction.
  void MovePathRows(FileTableType tableType, const std::string& str_fid,
                    const std::string& str_new_id, const std::string& str_new_name,
                    const std::string& str_new_parent);

  // Deepest PARENT chain GetPathByID follows.
  static const int kMaxPathDepth = 1024;

 private:
  void CreateFileTable(const std::string& str_table_name);
  // Switches the file to a write-ahead log with commits that do not sync; keeps the rollback
  // journal (and full syncs) where the log cannot be used.
  void UseWriteAheadLog();
  // Size of the log, in pages, at which a COMMIT copies it into the file: at least
  // kCheckpointPages, as many as the database has pages, at most kMaxCheckpointPages.
  static const int kCheckpointPages = 4000;
  static constexpr int64_t kMaxCheckpointPages = 65536;
  // Sizes the connection for the database as it stands: the page cache to the size of the
  // database, within kMinCacheBytes and kMaxCacheBytes, so that a walk over a large tree is
  // answered from memory rather than read again at every miss; and the log's checkpoint threshold
  // to the database's pages, so that a large database's pages, written again and again by the
  // commits of its indexing, are copied into the file a bounded number of times rather than once
  // per 16 MiB of log. The outermost guards size it again every kCacheSizingCommits commits, as
  // the database grows. Under the mutex; throws SQL errors.
  void SizeForDatabase();
  static constexpr int64_t kMinCacheBytes = 2 << 20;
  static constexpr int64_t kMaxCacheBytes = 32 << 20;
  static constexpr int kCacheSizingCommits = 16;
  void CloseHandle();
  sqlite3_stmt* Prepare(const std::string& str_sql);
  // Query, keeping only the rows for which fnKeep (when set) returns true; it sees the statement
  // on its current row, under the lock, and must not step or reset it.
  DBRows RunQuery(const std::string& str_sql, std::initializer_list<SqlArg> args, int64_t* pRowId,
                  const std::function<bool(sqlite3_stmt*)>& fnKeep);
  // DeleteByFID with the choice to leave the rows placed in a folder row alone. pFolders holds
  // the IDs of the folders whose content is being deleted further up the recursion (null: none).
  void DeleteRow(const std::string& str_fid, FileTableType tableType, EventQueue* pEventQueue,
                 bool bCascade, std::set<std::string>* pFolders = nullptr);
  void DeleteMIDTree(const std::string& str_mid, std::set<std::string>& sVisited);
  // Whether a local row marked deleted may stand for an item that appears at its path again: the
  // live folder of its folder's path is paired with its counterpart's Drive folder (or nothing
  // says otherwise). Always true for the Drive side.
  bool InItsPairsFolder(const DBRow& row, FileTableType tableType);
  // The parents an item is recorded under: those it has, but only one of several (a Drive item
  // may be in more than one folder): a folder's copies on the other side could not all be paired
  // with the one set of rows its content has, and its content would reach one copy alone. The
  // one is the parent the item has a live row under already (rows: the ID's rows), else the
  // first live folder of the table among them, else the first. Logs the choice.
  std::vector<std::string> RecordedParents(FileInfo& fileInfo, FileTableType tableType,
                                           const DBRows& rows);
  bool FindRowByFID(const std::string& str_fid, FileTableType type, DBRow* pRow);
  int64_t InsertRow(FileTableType tableType, const std::string& str_id, const std::string& str_name,
                    const std::string& str_parent, int64_t iSize, int64_t iMtime, int iFolder);

  sqlite3* pDB;
  bool bInBegin;
  TimeKeeping localTimes;
  std::recursive_mutex mutex;
  int64_t i64CacheBytes = 0;
  bool bWriteAheadLog = false;
  int64_t i64CheckpointPages = 0;
  int iCommitsSinceSizing = 0;
  std::atomic<int64_t> i64Commits{0};
  std::unordered_map<std::string, sqlite3_stmt*> mStatements;
};

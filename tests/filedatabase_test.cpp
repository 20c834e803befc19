// The state database: schema, upgrade, statement runners, guards, lookups and the write path.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "filedatabase.h"
#include "filesystem.h"
#include "support/test_env.h"

using testenv::StderrCapture;
using testenv::TempDir;
using testenv::WaitFor;

namespace {

// An item as a back-end would report it.
class TestInfo : public FileInfo {
 public:
  TestInfo(std::string id, std::string name, int64_t size, int64_t mtime,
           std::vector<std::string> parents, bool deleted = false, FileType type = File)
      : str_id(std::move(id)), str_name(std::move(name)), iSize(size), iMtime(mtime),
        vParents(std::move(parents)), bDeleted(deleted), eType(type) {}
  std::string GetID() override { return str_id; }
  std::string GetName() override { return str_name; }
  int64_t GetSize() override { return iSize; }
  int64_t GetCreatedTime() override { return iMtime; }
  int64_t GetModifiedTime() override { return iMtime; }
  std::vector<std::string> GetParents() override { return vParents; }
  bool IsDeleted() override { return bDeleted; }
  FileType GetFileType() override { return eType; }

  std::string str_id, str_name;
  int64_t iSize, iMtime;
  std::vector<std::string> vParents;
  bool bDeleted;
  FileType eType;
};

int CountOpenFds() {
  int n = 0;
  DIR* pDir = opendir("/proc/self/fd");
  while (readdir(pDir) != nullptr) ++n;
  closedir(pDir);
  return n;
}

// Rows of one side as "FID ID NAME PARENT SIZE MTIME ISFOLDER CHANGED DELETED", FID above iAbove.
std::vector<std::string> Dump(FileDB& db, FileTableType side, int iAbove) {
  std::vector<std::string> v;
  for (const DBRow& r : db.Query("SELECT * FROM " + FileDB::GetFileTableName(side) +
                                     " WHERE FID > ? ORDER BY FID;",
                                 {iAbove})) {
    v.push_back(r.at("FID") + " " + r.at("ID") + " " + r.at("NAME") + " " + r.at("PARENT") + " " +
                r.at("SIZE") + " " + r.at("MTIME") + " " + r.at("ISFOLDER") + " " +
                r.at("CHANGED") + " " + r.at("DELETED"));
  }
  return v;
}

// Mappings as "MID:LFID-RFID", MID above iAbove.
std::vector<std::string> DumpMaps(FileDB& db, int iAbove) {
  std::vector<std::string> v;
  for (const DBRow& r : db.Query("SELECT * FROM MapTable WHERE MID > ? ORDER BY MID;", {iAbove})) {
    v.push_back(r.at("MID") + ":" + r.at("LFID") + "-" + r.at("RFID"));
  }
  return v;
}

std::vector<std::string> DrainEvents(EventQueue& queue) {
  std::vector<std::string> v;
  while (!queue.empty()) {
    SyncEvent e = queue.pop_front();
    v.push_back(std::string(FileTableName[e.tableType]) + " " + SyncStateName[e.syncState] + " " +
                e.str_fid);
  }
  return v;
}

void InsertRow(FileDB& db, FileTableType side, int64_t fid, const std::string& id,
               const std::string& name, const std::string& parent, int64_t size, int64_t mtime,
               int folder, int changed, int deleted) {
  db.Query("INSERT INTO " + FileDB::GetFileTableName(side) +
               " (FID, ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED)"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
           {fid, id, name, parent, size, mtime, folder, changed, deleted});
}

void InsertMap(FileDB& db, int64_t mid, int64_t lfid, int64_t rfid) {
  db.Query("INSERT INTO MapTable (MID, LFID, RFID) VALUES (?, ?, ?);", {mid, lfid, rfid});
}

// Rows of LocalFiles as another connection sees them.
int CountLocalRows(sqlite3* pOther) {
  int n = -1;
  sqlite3_exec(pOther, "SELECT COUNT(*) FROM LocalFiles;",
               [](void* p, int, char** argv, char**) {
                 *static_cast<int*>(p) = atoi(argv[0]);
                 return 0;
               },
               &n, nullptr);
  return n;
}

class FileDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    str_path = dir / "db.sqlite";
    upDB.reset(new FileDB(str_path));
    upDB->SetRoot("/", Local);
    upDB->SetRoot("r0", Remote);
    upDB->SetRootMap();
  }
  TempDir dir;
  std::string str_path;
  std::unique_ptr<FileDB> upDB;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schema

TEST_F(FileDBTest, CreatesTablesIndexesAndRoots) {
  FileDB& db = *upDB;
  const char* fileColumns[][5] = {
      // name, type, notnull, dflt_value, pk
      {"FID", "INTEGER", "0", "", "1"},      {"ID", "TEXT", "1", "", "0"},
      {"NAME", "TEXT", "1", "", "0"},        {"PARENT", "TEXT", "0", "", "0"},
      {"SIZE", "INT", "1", "0", "0"},        {"MTIME", "INT", "1", "0", "0"},
      {"ISFOLDER", "BOOLEAN", "1", "", "0"}, {"CHANGED", "BOOLEAN", "1", "1", "0"},
      {"DELETED", "BOOLEAN", "1", "0", "0"},
  };
  for (const char* table : {"LocalFiles", "RemoteFiles"}) {
    SCOPED_TRACE(table);
    DBRows cols = db.SendQuery("PRAGMA table_info('%q');", table);
    ASSERT_EQ(cols.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(cols[i]["name"], fileColumns[i][0]);
      EXPECT_EQ(cols[i]["type"], fileColumns[i][1]);
      EXPECT_EQ(cols[i]["notnull"], fileColumns[i][2]);
      EXPECT_EQ(cols[i]["dflt_value"], fileColumns[i][3]);
      EXPECT_EQ(cols[i]["pk"], fileColumns[i][4]);
    }
    std::set<std::string> indexes;
    for (DBRow& r : db.SendQuery("PRAGMA index_list('%q');", table)) indexes.insert(r["name"]);
    EXPECT_EQ(indexes, (std::set<std::string>{std::string(table) + "_ID",
                                              std::string(table) + "_PARENT"}));
    // Each index covers its own column.
    DBRows info = db.SendQuery("PRAGMA index_info('%q_PARENT');", table);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["name"], "PARENT");
  }
  DBRows mapCols = db.SendQuery("PRAGMA table_info('MapTable');");
  ASSERT_EQ(mapCols.size(), 3u);
  EXPECT_EQ(mapCols[0]["name"], "MID");
  EXPECT_EQ(mapCols[0]["pk"], "1");
  EXPECT_EQ(mapCols[1]["name"], "LFID");
  EXPECT_EQ(mapCols[1]["notnull"], "1");
  EXPECT_EQ(mapCols[2]["name"], "RFID");
  std::set<std::string> mapIndexes;
  for (DBRow& r : db.SendQuery("PRAGMA index_list('MapTable');")) mapIndexes.insert(r["name"]);
  EXPECT_EQ(mapIndexes, (std::set<std::string>{"MapTable_LFID", "MapTable_RFID"}));
  EXPECT_FALSE(db.SendQuery("SELECT * FROM sqlite_master WHERE name='sqlite_sequence';").empty());

  DBRow localRoot = db.GetFileInfoByFID("1", Local);
  EXPECT_EQ(localRoot["ID"], "/");
  EXPECT_EQ(localRoot["NAME"], "root");
  EXPECT_EQ(localRoot["PARENT"], "");  // NULL reads as the empty text
  EXPECT_EQ(localRoot["ISFOLDER"], "1");
  EXPECT_EQ(localRoot["CHANGED"], "0");
  EXPECT_EQ(db.GetFileInfoByFID("1", Remote)["ID"], "r0");
  std::map<FileTableType, DBRow> roots = db.ListByMID("1");
  EXPECT_EQ(roots[Local]["FID"], "1");
  EXPECT_EQ(roots[Remote]["FID"], "1");
}

TEST_F(FileDBTest, ReopenWithSameRootsChangesNothingAndAnotherRootFails) {
  upDB.reset(new FileDB(str_path));
  upDB->SetRoot("/", Local);
  upDB->SetRoot("r0", Remote);
  upDB->SetRootMap();
  EXPECT_EQ(Dump(*upDB, Local, 0).size(), 1u);
  EXPECT_EQ(DumpMaps(*upDB, 0), std::vector<std::string>{"1:1-1"});
  StderrCapture cap;
  try {
    upDB->SetRoot("other-root", Remote);
    FAIL() << "no throw";
  } catch (std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "root_id is changed.");
  }
  EXPECT_NE(cap.Take().find("Insert root error r0\n"), std::string::npos);
  EXPECT_EQ(upDB->GetFileInfoByFID("1", Remote)["ID"], "r0");
}

// The connection is sized for the database: the page cache is SQLite's default of 2 MiB for a
// small one, the size of the database as it grows, and no more than the bound for a large one;
// the log is copied into the file every 4000 pages, or every as many pages as a larger database
// has.
TEST_F(FileDBTest, PageCacheAndLogFollowTheDatabaseSizeWithinTheirBounds) {
  auto fnCacheBytes = [](FileDB& db) {
    // A negative setting is in KiB.
    return -std::stoll(db.SendQuery("PRAGMA cache_size;").at(0).begin()->second) * 1024;
  };
  auto fnDatabaseBytes = [](FileDB& db) {
    return std::stoll(db.SendQuery("PRAGMA page_count;").at(0).begin()->second) *
           std::stoll(db.SendQuery("PRAGMA page_size;").at(0).begin()->second);
  };
  auto fnPragma = [](FileDB& db, const char* pszName) {
    return std::stoll(db.SendQuery("PRAGMA %s;", pszName).at(0).begin()->second);
  };
  EXPECT_EQ(fnCacheBytes(*upDB), 2 << 20);
  EXPECT_EQ(fnPragma(*upDB, "wal_autocheckpoint"), 4000);
  EXPECT_EQ(fnPragma(*upDB, "journal_size_limit"), 4000 * 4096);

  // About 6 MB of rows, in more guards than the cache is sized after.
  const std::string str_long(1000, 'n');
  int64_t i64Fid = 2;
  for (int g = 0; g < 32; ++g) {
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    for (int i = 0; i < 200; ++i, ++i64Fid) {
      InsertRow(*upDB, Local, i64Fid, "/f" + std::to_string(i64Fid), str_long, "/", 1, 1, 0, 1, 0);
    }
  }
  int64_t i64Db = fnDatabaseBytes(*upDB);
  ASSERT_GT(i64Db, 5 << 20);
  EXPECT_GE(fnCacheBytes(*upDB), i64Db);
  EXPECT_LE(fnCacheBytes(*upDB), i64Db + (2 << 20));

  // A large database gets the bound, from the start.
  upDB->SendQuery("CREATE TABLE Filler (B BLOB);");
  upDB->SendQuery("INSERT INTO Filler VALUES (zeroblob(%d));", 40 << 20);
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(fnCacheBytes(*upDB), 32 << 20);
  int64_t i64Pages = fnPragma(*upDB, "page_count");
  ASSERT_GT(i64Pages, 10000);
  EXPECT_EQ(fnPragma(*upDB, "wal_autocheckpoint"), i64Pages / 4000 * 4000);
  EXPECT_EQ(fnPragma(*upDB, "journal_size_limit"), i64Pages / 4000 * 4000 * 4096);
}

TEST(FileDBSchema, UpgradesTablesWithoutDeletedAndRestoresIndexes) {
  TempDir dir;
  std::string str_path = dir / "db.sqlite";
  {
    // A database of the first schema: no DELETED column and no indexes at all.
    sqlite3* pRaw = nullptr;
    ASSERT_EQ(sqlite3_open(str_path.c_str(), &pRaw), SQLITE_OK);
    const char* pszFixture =
        "CREATE TABLE LocalFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT, ID TEXT NOT NULL,"
        " NAME TEXT NOT NULL, PARENT TEXT, SIZE INT DEFAULT 0 NOT NULL,"
        " MTIME INT DEFAULT 0 NOT NULL, ISFOLDER BOOLEAN NOT NULL, CHANGED BOOLEAN DEFAULT 1 NOT NULL);"
        "CREATE TABLE RemoteFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT, ID TEXT NOT NULL,"
        " NAME TEXT NOT NULL, PARENT TEXT, SIZE INT DEFAULT 0 NOT NULL,"
        " MTIME INT DEFAULT 0 NOT NULL, ISFOLDER BOOLEAN NOT NULL, CHANGED BOOLEAN DEFAULT 1 NOT NULL);"
        "CREATE TABLE MapTable(MID INTEGER PRIMARY KEY AUTOINCREMENT, LFID INTEGER NOT NULL,"
        " RFID INTEGER NOT NULL);"
        "INSERT INTO LocalFiles VALUES (1, '/', 'root', NULL, 0, 0, 1, 0);"
        "INSERT INTO LocalFiles VALUES (2, '/a.txt', 'a.txt', '/', 12, 345, 0, 1);"
        "INSERT INTO RemoteFiles VALUES (1, 'r0', 'root', NULL, 0, 0, 1, 0);"
        "INSERT INTO MapTable VALUES (1, 1, 1);";
    ASSERT_EQ(sqlite3_exec(pRaw, pszFixture, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pRaw);
  }
  StderrCapture cap;
  FileDB db(str_path);
  std::string str_log = cap.Take();
  size_t n = 0;
  for (size_t p = 0; (p = str_log.find("Upgrad table\n", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Dump(db, Local, 0),
            (std::vector<std::string>{"1 / root  0 0 1 0 0", "2 /a.txt a.txt / 12 345 0 1 0"}));
  for (const char* pszIndex :
       {"LocalFiles_ID", "LocalFiles_PARENT", "RemoteFiles_ID", "RemoteFiles_PARENT",
        "MapTable_LFID", "MapTable_RFID"}) {
    EXPECT_EQ(db.SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q';",
                           pszIndex).size(), 1u) << pszIndex;
  }
  db.SetRoot("/", Local);
  db.SetRoot("r0", Remote);
  db.SetRootMap();
  // The upgraded table takes the write path.
  TestInfo info("/b", "b", 1, 2, {"/"});
  db.UpdateFileInfo(info, Local, nullptr);
  EXPECT_EQ(db.GetFileInfoByIDParents("/b", "/", Local)["DELETED"], "0");
}

TEST_F(FileDBTest, DroppedIndexesComeBackOnNextStart) {
  upDB->SendQuery("DROP INDEX LocalFiles_PARENT;");
  upDB->SendQuery("DROP INDEX MapTable_RFID;");
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(upDB->SendQuery("SELECT name FROM sqlite_master WHERE type='index';").size(), 6u);
  EXPECT_EQ(Dump(*upDB, Local, 0).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Construction failures release the connection

TEST(FileDBOpen, FailedConstructionClosesTheConnection) {
  TempDir dir;
  std::string str_garbage = dir / "garbage.sqlite";
  testenv::WriteFile(str_garbage, std::string(4096, 'x'));
  {
    // Warm SQLite's global state up so that only a leaked connection changes the figures.
    FileDB warm(dir / "warm.sqlite");
  }
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"not a database", str_garbage, "file is not a database"},
      {"folder missing", dir / "missing/db.sqlite", "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int iFds = CountOpenFds();
    sqlite3_int64 iMem = sqlite3_memory_used();
    StderrCapture cap;
    try {
      FileDB db(c.path);
      FAIL() << "no throw";
    } catch (std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    cap.Take();
    EXPECT_EQ(CountOpenFds(), iFds);
    EXPECT_EQ(sqlite3_memory_used(), iMem);
  }
}

// ---------------------------------------------------------------------------------------------
// Statement runners and quoting

TEST_F(FileDBTest, SqlErrorIsLoggedAndThrownWithSqlitesMessage) {
  StderrCapture cap;
  EXPECT_THROW(upDB->SendQuery("SELECT * FROM NoSuchTable;"), std::runtime_error);
  try {
    upDB->Query("SELECT nope FROM LocalFiles;", {});
    FAIL();
  } catch (std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no such column: nope");
  }
  std::string str_log = cap.Take();
  EXPECT_NE(str_log.find("SQL error: no such table: NoSuchTable\n"), std::string::npos);
  EXPECT_NE(str_log.find("SELECT * FROM NoSuchTable;\n"), std::string::npos);
  // The connection and its mutex are usable afterwards.
  EXPECT_EQ(upDB->GetFileInfoByFID("1", Local)["ID"], "/");
}

TEST_F(FileDBTest, QuotingHazardsAreStoredAndFoundUnchanged) {
  FileDB& db = *upDB;
  const std::string names[] = {
      "it's",        "a''b",       "'; DROP TABLE RemoteFiles; --", "%s%q%d%%", "back\\slash",
      "\"dq\"",      "new\nline",  "tab\there",                     "\xC3\xA9t\xC3\xA9", "?",
  };
  InsertRow(db, Remote, 2, "d'1", "it's a folder", "r0", 0, 0, 1, 1, 0);
  int i = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string id = "id'" + std::to_string(i++) + name;
    TestInfo info(id, name, 7, 8, {"d'1"});
    db.UpdateFileInfo(info, Remote, nullptr);
    DBRow row = db.GetFileInfoByIDParents(id, "d'1", Remote);
    EXPECT_EQ(row["NAME"], name);
    EXPECT_EQ(row["ID"], id);
    EXPECT_EQ(db.GetPathByID(id, Remote), "/it's a folder/" + name);
    // A second update with the same values finds the row and changes nothing.
    db.UpdateFileInfo(info, Remote, nullptr);
    EXPECT_EQ(db.GetFileInfoByIDParents(id, "d'1", Remote)["FID"], row["FID"]);
    // Through the ad hoc runner with %q.
    EXPECT_EQ(db.SendQuery("SELECT * FROM RemoteFiles WHERE NAME='%q';", name.c_str()).size(), 1u);
  }
  EXPECT_EQ(db.GetInfoByParentID("d'1", Remote).size(), std::size(names));
  db.DeleteByFileID("d'1", Remote, nullptr);
  EXPECT_EQ(Dump(db, Remote, 1).size(), 0u);
}

TEST_F(FileDBTest, RowIdsThatAreNotNumbersMatchNothing) {
  FileDB& db = *upDB;
  for (const char* fid : {"", "abc", "1 OR 1=1", "1;", "-", "99999999999999999999"}) {
    SCOPED_TRACE(fid);
    StderrCapture cap;
    try {
      db.GetFileInfoByFID(fid, Local);
      FAIL() << "no throw";
    } catch (std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FileInfo isn't in table.");
    }
    EXPECT_TRUE(db.GetMapInfoByFID(fid, Local).empty());
    EXPECT_TRUE(db.GetMapInfoByFID(fid, Remote).empty());
    EXPECT_TRUE(db.ListByParentsFID(fid, Remote).empty());
    EXPECT_TRUE(db.ListChangedByParentsFID(fid, Local).empty());
    EXPECT_TRUE(db.GetParentMidByFID(fid, Local).empty());
    EXPECT_TRUE(db.ListByMID(fid).empty());
    db.DeleteMID(fid);
    db.DeleteByFID(fid, Local, nullptr);
    db.UpdateChangedState(fid);
    db.DeleteMIDTree(fid);
    EXPECT_THROW(db.AddMap(Local, fid, "1"), std::runtime_error);
    EXPECT_EQ(cap.Take().find("SQL error"), std::string::npos);
  }
  EXPECT_EQ(DumpMaps(db, 0), std::vector<std::string>{"1:1-1"});
  EXPECT_EQ(Dump(db, Local, 0).size(), 1u);
}

TEST_F(FileDBTest, SizesBeyond32BitsRoundTrip) {
  const int64_t iBig = (int64_t{1} << 40) + 3;
  TestInfo info("/big", "big", iBig, iBig + 1, {"/"});
  upDB->UpdateFileInfo(info, Local, nullptr);
  DBRow row = upDB->GetFileInfoByIDParents("/big", "/", Local);
  EXPECT_EQ(row["SIZE"], "1099511627779");
  EXPECT_EQ(row["MTIME"], "1099511627780");
  EventQueue queue;
  upDB->UpdateFileInfo(info, Local, &queue);  // equal values: no change
  EXPECT_TRUE(queue.empty());
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(FileDBTest, NestedGuardsRunOneTransaction) {
  FileDB& db = *upDB;
  sqlite3* pOther = nullptr;
  ASSERT_EQ(sqlite3_open(str_path.c_str(), &pOther), SQLITE_OK);
  auto otherCount = [&]() { return CountLocalRows(pOther); };
  {
    FileDB::SqliteBeginGuard outer = db.GetBeginGuard();
    {
      FileDB::SqliteBeginGuard inner = db.GetBeginGuard();
      InsertRow(db, Local, 2, "/x", "x", "/", 0, 0, 0, 1, 0);
    }
    // The inner guard did not commit: another connection does not see the row yet.
    EXPECT_EQ(otherCount(), 1);
    FileDB::SqliteBeginGuard moved(std::move(outer));
    InsertRow(db, Local, 3, "/y", "y", "/", 0, 0, 0, 1, 0);
    EXPECT_EQ(otherCount(), 1);
  }
  EXPECT_EQ(otherCount(), 3);
  sqlite3_close(pOther);
}

// Commits go to a write-ahead log and do not wait for the disk one by one.
TEST_F(FileDBTest, RunsWithAWriteAheadLogThatDoesNotSyncEachCommit) {
  EXPECT_EQ(upDB->SendQuery("PRAGMA journal_mode;").at(0).at("journal_mode"), "wal");
  EXPECT_EQ(upDB->SendQuery("PRAGMA synchronous;").at(0).at("synchronous"), "1");  // NORMAL
  // A second start keeps it.
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(upDB->SendQuery("PRAGMA journal_mode;").at(0).at("journal_mode"), "wal");
}

// The log is copied into the file from time to time: it does not grow without bound, and a closed
// database leaves no log behind.
TEST_F(FileDBTest, LogIsCheckpointedAndGoesOnClose) {
  const int64_t kRows = 3000;  // each commit adds about four pages (16 KiB) to the log
  for (int64_t i = 2; i < 2 + kRows; ++i) {
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    InsertRow(*upDB, Local, i, "/f" + std::to_string(i), "f", "/", 1, 1, 0, 1, 0);
  }
  struct stat st;
  ASSERT_EQ(stat((str_path + "-wal").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 16 << 20);  // unchecked it would hold about 48 MiB
  upDB.reset();
  EXPECT_FALSE(testenv::Exists(str_path + "-wal"));
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(upDB->Query("SELECT COUNT(*) AS N FROM LocalFiles WHERE FID > 1;", {}).at(0).at("N"),
            std::to_string(kRows));
}

// Another process using the file for a moment must not cost the guard its work: a reader never
// blocks the COMMIT, and a writer's brief lock is waited for.
TEST_F(FileDBTest, GuardWaitsForABriefLockElsewhere) {
  const struct {
    const char* pszName;
    const char* pszHold;
  } kCases[] = {
      {"reader", "BEGIN; SELECT COUNT(*) FROM LocalFiles;"},
      {"writer", "BEGIN IMMEDIATE; INSERT INTO MapTable (LFID, RFID) VALUES (7, 7);"},
  };
  int64_t iFid = 2;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    FileDB& db = *upDB;
    sqlite3* pOther = nullptr;
    ASSERT_EQ(sqlite3_open(str_path.c_str(), &pOther), SQLITE_OK);
    // The other connection holds its lock for 300 ms while the guard works and commits.
    ASSERT_EQ(sqlite3_exec(pOther, c.pszHold, nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sqlite3_exec(pOther, "COMMIT;", nullptr, nullptr, nullptr);
    });
    {
      FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
      InsertRow(db, Local, iFid, "/x" + std::to_string(iFid), "x", "/", 0, 0, 0, 1, 0);
    }
    other.join();
    EXPECT_EQ(CountLocalRows(pOther), static_cast<int>(iFid));
    sqlite3_close(pOther);
    ++iFid;
  }
}

// A daemon killed at any moment loses no committed row: a child commits one guard after another
// and reports each COMMIT; it is killed (SIGKILL) at a random moment, and every row it reported
// must be in the file when it is opened again.
TEST(FileDBKill, KilledProcessLosesNoCommittedRow) {
  unsigned int iSeed = static_cast<unsigned int>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(iSeed);
  for (int iRound = 0; iRound < 3; ++iRound) {
    TempDir dir;
    std::string str_path = dir / "db.sqlite";
    int iReportAfter = 1 + static_cast<int>(rng() % 400);
    SCOPED_TRACE("seed " + std::to_string(iSeed) + " round " + std::to_string(iRound) +
                 ": killed after " + std::to_string(iReportAfter) + " reported commits");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      int iNull = open("/dev/null", O_WRONLY);
      dup2(iNull, 2);
      FileDB db(str_path);
      db.SetRoot("/", Local);
      for (int64_t i = 2;; ++i) {
        {
          FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
          InsertRow(db, Local, i, "/f" + std::to_string(i), "f", "/", 1, 1, 0, 1, 0);
          InsertMap(db, i, i, i);
        }
        if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(1);
      }
    }
    close(fds[1]);
    int64_t iLast = 0, iValue = 0;
    int iReports = 0;
    while (iReports < iReportAfter && read(fds[0], &iValue, sizeof(iValue)) == sizeof(iValue)) {
      iLast = iValue;
      ++iReports;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Commits reported after the moment of the kill count too.
    while (read(fds[0], &iValue, sizeof(iValue)) == sizeof(iValue)) iLast = iValue;
    close(fds[0]);
    ASSERT_GE(iLast, 2);
    FileDB db(str_path);
    DBRow row =
        db.Query("SELECT COUNT(*) AS N, MAX(FID) AS M FROM LocalFiles WHERE FID > 1;", {}).at(0);
    int64_t iRows = atoll(row.at("N").c_str()), iMax = atoll(row.at("M").c_str());
    // Every reported commit is there, each whole (its row and its mapping), and nothing else.
    EXPECT_GE(iMax, iLast);
    EXPECT_EQ(iRows, iMax - 1);
    EXPECT_EQ(db.Query("SELECT COUNT(*) AS N FROM MapTable;", {}).at(0).at("N"), row.at("N"));
  }
}

TEST_F(FileDBTest, GuardOnAnotherThreadWaitsForTheCommit) {
  FileDB& db = *upDB;
  std::atomic<bool> bEntered(false);
  std::atomic<int> iSeen(-1);
  std::thread other;
  {
    FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
    InsertRow(db, Local, 2, "/x", "x", "/", 0, 0, 0, 1, 0);
    other = std::thread([&]() {
      try {
        FileDB::SqliteBeginGuard guard2 = db.GetBeginGuard();
        bEntered = true;
        iSeen = static_cast<int>(db.GetInfoByParentID("/", Local).size());
      } catch (...) {
        iSeen = -2;
      }
    });
    // While the first guard lives, the second thread stays blocked.
    EXPECT_FALSE(WaitFor([&]() { return bEntered.load(); }, std::chrono::milliseconds(200)));
    InsertRow(db, Local, 3, "/y", "y", "/", 0, 0, 0, 1, 0);
  }
  EXPECT_TRUE(WaitFor([&]() { return bEntered.load(); }));
  other.join();
  EXPECT_EQ(iSeen.load(), 2);
}

TEST_F(FileDBTest, GuardEndedByAnExceptionCommitsWhatRan) {
  try {
    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    InsertRow(*upDB, Local, 2, "/x", "x", "/", 0, 0, 0, 1, 0);
    StderrCapture cap;
    upDB->SendQuery("SELECT * FROM NoSuchTable;");
  } catch (std::runtime_error&) {
  }
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(Dump(*upDB, Local, 1).size(), 1u);
}

TEST_F(FileDBTest, FailedCommitIsRolledBackAndTheConnectionStaysUsable) {
  FileDB& db = *upDB;
  // Where the write-ahead log cannot be used the file keeps a rollback journal; there another
  // connection in a read transaction holds a shared lock, so our COMMIT is busy.
  db.SendQuery("PRAGMA journal_mode=DELETE;");
  sqlite3* pOther = nullptr;
  ASSERT_EQ(sqlite3_open(str_path.c_str(), &pOther), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(pOther, "BEGIN; SELECT COUNT(*) FROM LocalFiles;", nullptr, nullptr,
                         nullptr), SQLITE_OK);
  StderrCapture cap;
  {
    FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
    InsertRow(db, Local, 2, "/x", "x", "/", 0, 0, 0, 1, 0);
  }  // must not throw
  std::string str_log = cap.Take();
  EXPECT_NE(str_log.find("SQL error: database is locked\n"), std::string::npos) << str_log;
  EXPECT_NE(str_log.find("Commit failed"), std::string::npos);
  sqlite3_exec(pOther, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(pOther);
  // The next transaction begins and commits normally.
  {
    FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
    InsertRow(db, Local, 3, "/y", "y", "/", 0, 0, 0, 1, 0);
  }
  upDB.reset(new FileDB(str_path));
  EXPECT_EQ(Dump(*upDB, Local, 1), std::vector<std::string>{"3 /y y / 0 0 0 1 0"});
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST_F(FileDBTest, PathsFollowTheParentChain) {
  FileDB& db = *upDB;
  InsertRow(db, Remote, 2, "fA", "A", "r0", 0, 0, 1, 1, 0);
  InsertRow(db, Remote, 3, "x", "file.txt", "fA", 0, 0, 0, 1, 0);
  InsertRow(db, Remote, 4, "orphan", "o", "gone", 0, 0, 0, 1, 0);
  const struct {
    const char* pszId;
    FileTableType side;
    const char* pszPath;   // null when the lookup throws
    const char* pszError;  // what it throws
  } kCases[] = {
      {"r0", Remote, "/", nullptr},
      {"fA", Remote, "/A", nullptr},
      {"x", Remote, "/A/file.txt", nullptr},
      {"/no/such", Local, "/no/such", nullptr},  // a NAS id is its path
      {"nope", Remote, nullptr, "Path error nope"},
      {"orphan", Remote, nullptr, "Path error gone"},
  };
  StderrCapture cap;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszId);
    try {
      std::string str_path = db.GetPathByID(c.pszId, c.side);
      EXPECT_EQ(str_path, c.pszPath ? c.pszPath : "(a throw)");
    } catch (std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.pszError ? c.pszError : "(no throw)");
    }
  }
}

// Run apart: without the bound the lookup climbs the cycle for ever.
TEST_F(FileDBTest, PathOfAParentCycleFailsInsteadOfLooping) {
  testenv::ChildEnd end = testenv::RunInChild(
      [&] {
        FileDB db(dir / "cycle.sqlite");
        db.SetRoot("/", Local);
        db.SetRoot("r0", Remote);
        InsertRow(db, Remote, 2, "c1", "one", "c2", 0, 0, 1, 1, 0);
        InsertRow(db, Remote, 3, "c2", "two", "c1", 0, 0, 1, 1, 0);
        InsertRow(db, Remote, 4, "f", "f", "c1", 0, 0, 0, 1, 0);
        StderrCapture cap;
        try {
          db.GetPathByID("f", Remote);
          ADD_FAILURE() << "no throw";
        } catch (std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Path error f");
        }
        EXPECT_NE(cap.Take().find("Path too deep f\n"), std::string::npos);
        // The guard of the failed lookup is gone.
        FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(end.Clean()) << end.Describe();
}

TEST_F(FileDBTest, LookupsByParentMappingAndPair) {
  FileDB& db = *upDB;
  InsertRow(db, Local, 2, "/A", "A", "/", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 3, "/A/f", "f", "/A", 5, 6, 0, 1, 0);
  InsertRow(db, Local, 4, "/A/g", "g", "/A", 5, 6, 0, 0, 0);
  InsertRow(db, Local, 5, "/A/D", "D", "/A", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 2, "fA", "A", "r0", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 3, "fA2", "A", "r0", 0, 0, 1, 0, 0);
  InsertMap(db, 2, 2, 2);
  InsertMap(db, 3, 2, 3);
  InsertMap(db, 4, 3, 9);

  auto fids = [](const DBRows& rows) {
    std::vector<std::string> v;
    for (const DBRow& r : rows) v.push_back(r.at("FID"));
    return v;
  };
  EXPECT_EQ(fids(db.ListByParentsFID("2", Local)), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(db.ListByParentsFID("2", Local)[0].size(), 2u);  // FID and NAME only
  EXPECT_EQ(fids(db.ListChangedByParentsFID("2", Local)), (std::vector<std::string>{"3", "5"}));
  EXPECT_EQ(fids(db.GetInfoByParentID("/A", Local)), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(db.GetMapInfoByFID("2", Local).size(), 2u);
  EXPECT_EQ(db.GetMapInfoByFID("3", Remote).at(0).at("MID"), "3");
  EXPECT_EQ(db.GetParentMidByFID("3", Local), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(fids(db.GetMapedFileInfobyID("/A", Local)), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(fids(db.GetMapedFileInfobyID("fA2", Remote)), (std::vector<std::string>{"2"}));
  std::map<FileTableType, DBRow> pair = db.ListByMID("4");  // remote row 9 is missing
  EXPECT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[Local]["ID"], "/A/f");
  EXPECT_TRUE(db.ListByMID("77").empty());

  StderrCapture cap;
  InsertRow(db, Local, 6, "/A/f", "f", "/A", 5, 6, 0, 1, 0);
  for (std::pair<const char*, const char*> c : {std::make_pair("/A/f", "Dup FileInfo."),
                                               std::make_pair("/A/zz", "FileInfo isn't in table.")}) {
    try {
      db.GetFileInfoByIDParents(c.first, "/A", Local);
      FAIL() << c.first;
    } catch (std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

// A path whose pair was left waiting (its row marked deleted, still mapped) and that another
// folder took since: the folder there now is the one paired, and the waiting pair only counts
// while nothing live there is paired.
TEST_F(FileDBTest, MappedRowsOfAPathAreThoseOfItsLiveRowsFirst) {
  FileDB& db = *upDB;
  InsertRow(db, Local, 2, "/C", "C", "/", 0, 0, 1, 0, 1);  // left waiting
  InsertRow(db, Local, 3, "/C", "C", "/", 0, 0, 1, 0, 0);  // took the path, not paired yet
  InsertRow(db, Remote, 2, "fOld", "C", "r0", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 3, "fNew", "C", "r0", 0, 0, 1, 0, 0);
  InsertMap(db, 2, 2, 2);
  auto ids = [](const DBRows& rows) {
    std::vector<std::string> v;
    for (const DBRow& r : rows) v.push_back(r.at("ID"));
    return v;
  };
  EXPECT_EQ(ids(db.GetMapedFileInfobyID("/C", Local)), (std::vector<std::string>{"fOld"}));
  InsertMap(db, 3, 3, 3);
  EXPECT_EQ(ids(db.GetMapedFileInfobyID("/C", Local)), (std::vector<std::string>{"fNew"}));
  EXPECT_EQ(ids(db.GetMapedFileInfobyID("fOld", Remote)), (std::vector<std::string>{"/C"}));
}

// The rows a copy of a file can be are picked inside SQLite: the same rows, in the same order, as
// reading the whole folder and keeping the live files whose SIZE and MTIME texts match.
TEST_F(FileDBTest, CopyCandidatesAreTheFoldersLiveFilesOfTheSameSizeAndTime) {
  FileDB& db = *upDB;
  InsertRow(db, Remote, 2, "fA", "A", "r0", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 9, "x1", "a.txt", "fA", 1024, 1600000000, 0, 1, 0);  // kept
  InsertRow(db, Remote, 3, "x2", "b.txt", "fA", 1024, 1600000000, 1, 0, 0);  // a folder
  InsertRow(db, Remote, 4, "x3", "c.txt", "fA", 1024, 1600000000, 0, 0, 1);  // marked deleted
  InsertRow(db, Remote, 5, "x4", "d.txt", "fA", 1025, 1600000000, 0, 0, 0);  // other size
  InsertRow(db, Remote, 6, "x5", "e.txt", "fA", 1024, 1600000001, 0, 0, 0);  // other time
  InsertRow(db, Remote, 7, "x6", "f's.txt", "fA", 1024, 1600000000, 0, 0, 0);  // kept
  InsertRow(db, Remote, 8, "x7", "g.txt", "r0", 1024, 1600000000, 0, 0, 0);  // other folder

  std::vector<std::string> vWant;
  for (const DBRow& row : db.GetInfoByParentID("fA", Remote)) {
    if (row.at("DELETED") != "0" || row.at("ISFOLDER") != "0") continue;
    if (row.at("SIZE") != "1024" || row.at("MTIME") != "1600000000") continue;
    vWant.push_back(row.at("FID") + " " + row.at("NAME"));
  }
  std::vector<std::string> vGot;
  for (const DBRow& row : db.GetFileCopiesInFolder("fA", "1024", "1600000000", Remote)) {
    EXPECT_EQ(row.size(), 2u);  // FID and NAME only
    vGot.push_back(row.at("FID") + " " + row.at("NAME"));
  }
  EXPECT_EQ(vWant, (std::vector<std::string>{"7 f's.txt", "9 a.txt"}));
  EXPECT_EQ(vGot, vWant);
  EXPECT_TRUE(db.GetFileCopiesInFolder("fA", "1024", "", Remote).empty());
  EXPECT_TRUE(db.GetFileCopiesInFolder("fA", "01024", "1600000000", Remote).empty());
  EXPECT_TRUE(db.GetFileCopiesInFolder("fA'", "1024", "1600000000", Remote).empty());

  // Mend: on a local file system that keeps even seconds, a copy's time agrees within the step.
  db.SetLocalTimeKeeping(TimeKeeping{2, true});
  auto fnNames = [&](const char* pszMtime) {
    std::vector<std::string> vNames;
    for (const DBRow& row : db.GetFileCopiesInFolder("fA", "1024", pszMtime, Remote)) {
      vNames.push_back(row.at("NAME"));
    }
    std::sort(vNames.begin(), vNames.end());
    return vNames;
  };
  EXPECT_EQ(fnNames("1600000001"), (std::vector<std::string>{"a.txt", "e.txt", "f's.txt"}));
  EXPECT_EQ(fnNames("1600000002"), std::vector<std::string>{"e.txt"});
  EXPECT_TRUE(fnNames("").empty());
}

TEST_F(FileDBTest, ClearMidDropsOnlyMappingsWithBothRowsGone) {
  FileDB& db = *upDB;
  InsertRow(db, Local, 2, "/a", "a", "/", 0, 0, 0, 0, 0);
  InsertRow(db, Remote, 3, "b", "b", "r0", 0, 0, 0, 0, 0);
  InsertMap(db, 2, 2, 2);  // local row only
  InsertMap(db, 3, 3, 3);  // remote row only
  InsertMap(db, 4, 4, 4);  // both gone
  StderrCapture cap;
  db.ClearMid();
  EXPECT_EQ(DumpMaps(db, 0), (std::vector<std::string>{"1:1-1", "2:2-2", "3:3-3"}));
  EXPECT_NE(cap.Take().find("Timer Clear Mid\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Write path

namespace {

struct RowSpec {
  FileTableType side;
  int64_t fid;
  const char* id;
  const char* name;
  const char* parent;
  int64_t size, mtime;
  int folder, changed, deleted;
};

struct Op {
  enum Kind { Update, DeleteFID, DeleteFileID, AddMap } kind;
  FileTableType side;
  const char* id;  // item id, or FID for DeleteFID and AddMap (of side)
  const char* name;
  int64_t size, mtime;
  std::vector<std::string> parents;
  bool deleted;
  FileInfo::FileType type;
  const char* other_fid;  // AddMap: FID on the other side
};

Op Update(FileTableType side, const char* id, const char* name, int64_t size, int64_t mtime,
          std::vector<std::string> parents, FileInfo::FileType type = FileInfo::File) {
  return Op{Op::Update, side, id, name, size, mtime, std::move(parents), false, type, nullptr};
}
Op Gone(FileTableType side, const char* id) {
  return Op{Op::Update, side, id, "", 0, 0, {}, true, FileInfo::File, nullptr};
}
Op DelFID(FileTableType side, const char* fid) {
  return Op{Op::DeleteFID, side, fid, "", 0, 0, {}, false, FileInfo::File, nullptr};
}
Op DelID(FileTableType side, const char* id) {
  return Op{Op::DeleteFileID, side, id, "", 0, 0, {}, false, FileInfo::File, nullptr};
}
Op Map(const char* lfid, const char* rfid) {
  return Op{Op::AddMap, Local, lfid, "", 0, 0, {}, false, FileInfo::File, rfid};
}

struct WriteCase {
  const char* name;
  std::vector<RowSpec> rows;
  std::vector<std::vector<int64_t>> maps;  // {MID, LFID, RFID}
  std::vector<Op> ops;
  bool bQueue;
  std::vector<std::string> local, remote, mappings, events;  // rows and mappings above FID/MID 3
};

// Both sides hold folders A (FID 2) and B (FID 3) under the root, mapped as MID 2 and 3.
void BaseRows(FileDB& db) {
  InsertRow(db, Local, 2, "/A", "A", "/", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 3, "/B", "B", "/", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 2, "fA", "A", "r0", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 3, "fB", "B", "r0", 0, 0, 1, 0, 0);
  InsertMap(db, 2, 2, 2);
  InsertMap(db, 3, 3, 3);
}

const FileTableType R = Remote;
const FileTableType L = Local;

}  // namespace

TEST_F(FileDBTest, WritePathCases) {
  const WriteCase cases[] = {
      // Mend: an item with several parents is recorded under one of them; under each, a
      // folder's content could reach only one of its copies on the NAS.
      {"new file with two parents: under the first", {}, {},
       {Update(R, "x", "f", 5, 100, {"fA", "fB"})}, true,
       {}, {"4 x f fA 5 100 0 1 0"}, {}, {"Remote New 4"}},
      {"without a queue the same rows and no events", {}, {},
       {Update(R, "x", "f", 5, 100, {"fA", "fB"})}, false,
       {}, {"4 x f fA 5 100 0 1 0"}, {}, {}},
      {"two parents, the first no known folder: under the known one", {}, {},
       {Update(R, "x", "f", 5, 100, {"fZ", "fB"})}, true,
       {}, {"4 x f fB 5 100 0 1 0"}, {}, {"Remote New 4"}},
      {"two parents, neither known: under the first", {}, {},
       {Update(R, "x", "f", 5, 100, {"fY", "fZ"})}, true,
       {}, {"4 x f fY 5 100 0 1 0"}, {}, {"Remote New 4"}},
      {"a second parent added: stays where it is recorded",
       {{R, 4, "x", "f", "fB", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "f", 5, 100, {"fA", "fB"})}, true,
       {}, {"4 x f fB 5 100 0 0 0"}, {}, {}},
      {"a folder with two parents: under one, its content once",
       {{R, 4, "y", "y", "d", 1, 1, 0, 0, 0}}, {},
       {Update(R, "d", "D", 0, 0, {"fA", "fB"}, FileInfo::Folder)}, true,
       {}, {"4 y y d 1 1 0 0 0", "5 d D fA 0 0 1 1 0"}, {}, {"Remote New 5"}},
      {"item without parents gets no row", {}, {}, {Update(R, "x", "f", 5, 100, {})}, true,
       {}, {}, {}, {}},
      {"deleted item without rows is skipped", {}, {}, {Gone(R, "x")}, true, {}, {}, {}, {}},
      {"item of kind Other changes nothing",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "g", 9, 9, {"fB"}, FileInfo::Other),
        Update(R, "y", "y", 9, 9, {"fB"}, FileInfo::Other)}, true,
       {}, {"4 x f fA 5 100 0 0 0"}, {}, {}},
      {"move of an unmapped file",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "f", 5, 100, {"fB"})}, true,
       {}, {"5 x f fB 5 100 0 1 0"}, {}, {"Remote Deleted 4", "Remote New 5"}},
      {"move of a mapped file keeps the old row marked",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(R, "x", "f", 5, 100, {"fB"})}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 2 1", "5 x f fB 5 100 0 1 0"}, {"4:4-4"},
       {"Remote Deleted 4", "Remote New 5"}},
      {"rename of a mapped file, then the same item again",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(R, "x", "g", 5, 100, {"fA"}), Update(R, "x", "g", 5, 100, {"fA"})}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 2 1", "5 x g fA 5 100 0 1 0"}, {"4:4-4"},
       {"Remote Deleted 4", "Remote New 5"}},
      {"rename of a mapped file, new row mapped, then the same item again",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0},
        {L, 5, "/A/g", "g", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(R, "x", "g", 5, 100, {"fA"}), Map("5", "5"), Update(R, "x", "g", 5, 100, {"fA"})},
       true,
       {"4 /A/f f /A 5 100 0 0 0", "5 /A/g g /A 5 100 0 0 0"},
       {"4 x f fA 5 100 0 2 1", "5 x g fA 5 100 0 1 0"}, {"4:4-4", "5:5-5"},
       {"Remote Deleted 4", "Remote New 5"}},
      {"changed size while a mapped parent is lost",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {R, 5, "x", "f", "fB", 5, 100, 0, 0, 0},
        {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(R, "x", "f", 9, 100, {"fB"})}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 2 1", "5 x f fB 9 100 0 1 0"}, {"4:4-4"},
       {"Remote Deleted 4", "Remote Changed 5"}},
      {"changed file recorded under two parents (an older record): kept under one",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {R, 5, "x", "f", "fB", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "f", 5, 200, {"fA", "fB"})}, true,
       {}, {"4 x f fA 5 200 0 1 0"}, {},
       {"Remote Deleted 5", "Remote Changed 4"}},
      {"folder with a new time is not changed",
       {{R, 4, "d", "D", "fA", 0, 100, 1, 0, 0}}, {},
       {Update(R, "d", "D", 0, 200, {"fA"}, FileInfo::Folder)}, true,
       {}, {"4 d D fA 0 100 1 0 0"}, {}, {}},
      {"file that became a folder is replaced",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "f", 0, 100, {"fA"}, FileInfo::Folder)}, true,
       {}, {"5 x f fA 0 100 1 1 0"}, {}, {"Remote Deleted 4", "Remote New 5"}},
      {"soft-deleted file that comes back is revived",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 1, 1}, {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(R, "x", "f", 5, 100, {"fA"})}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 1 0"}, {"4:4-4"}, {"Remote Changed 4"}},
      // A NAS file whose deletion was left as it is (its pair waits): the same file back is the
      // item come back in step; a file of other content at its path is a new item.
      {"NAS file back where its deletion was left: revived in step",
       {{L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 1}, {R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(L, "/A/f", "f", 5, 100, {"/A"})}, true,
       {"4 /A/f f /A 5 100 0 2 0"}, {"4 x f fA 5 100 0 0 0"}, {"4:4-4"}, {"Local Changed 4"}},
      {"other NAS file where a deletion was left: a new item",
       {{L, 4, "/A/f", "f", "/A", 5, 100, 0, 3, 1}, {R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Update(L, "/A/f", "f", 5, 200, {"/A"})}, true,
       {"4 /A/f f /A 5 100 0 3 1", "5 /A/f f /A 5 200 0 1 0"}, {"4 x f fA 5 100 0 0 0"},
       {"4:4-4"}, {"Local New 5"}},
      {"item back after two renames: only the matching marked row is revived",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 1, 1}, {R, 5, "x", "g", "fA", 5, 100, 0, 1, 1},
        {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}, {L, 5, "/A/g", "g", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}, {5, 5, 5}},
       {Update(R, "x", "g", 5, 100, {"fA"})}, true,
       {"4 /A/f f /A 5 100 0 0 0", "5 /A/g g /A 5 100 0 0 0"},
       {"4 x f fA 5 100 0 1 1", "5 x g fA 5 100 0 1 0"}, {"4:4-4", "5:5-5"},
       {"Remote Changed 5"}},
      {"deleted item with rows goes through the delete rules",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {R, 5, "x", "f", "fB", 5, 100, 0, 0, 0},
        {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {Gone(R, "x")}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 2 1"}, {"4:4-4"},
       {"Remote Deleted 4", "Remote Deleted 5"}},
      {"double delete waits for the counterpart, then removes silently",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 4}},
       {DelFID(R, "4"), DelFID(R, "4"), DelFID(L, "4"), DelFID(R, "4")}, true,
       {}, {}, {}, {"Remote Deleted 4", "Local Deleted 4"}},
      {"double delete with the counterpart missing",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}}, {{4, 9, 4}},
       {DelFID(R, "4"), DelFID(R, "4")}, true, {}, {}, {}, {"Remote Deleted 4"}},
      {"duplicate rows of one parent: the later one goes",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {R, 5, "x", "f", "fA", 5, 100, 0, 0, 0}}, {},
       {Update(R, "x", "f", 5, 100, {"fA"})}, true,
       {}, {"4 x f fA 5 100 0 0 0"}, {}, {"Remote Deleted 5"}},
      {"duplicate mapped row is marked, not dropped with its mapping",
       {{R, 4, "x", "f", "fA", 5, 100, 0, 0, 0}, {R, 5, "x", "f", "fA", 5, 100, 0, 0, 0},
        {L, 4, "/A/f", "f", "/A", 5, 100, 0, 0, 0}},
       {{4, 4, 5}},
       {Update(R, "x", "f", 5, 100, {"fA"})}, true,
       {"4 /A/f f /A 5 100 0 0 0"}, {"4 x f fA 5 100 0 0 0", "5 x f fA 5 100 0 2 1"}, {"4:4-5"},
       {"Remote Deleted 5"}},
      {"duplicate folder row goes without the folder's children",
       {{R, 4, "d", "D", "fA", 0, 0, 1, 0, 0}, {R, 5, "d", "D", "fA", 0, 0, 1, 0, 0},
        {R, 6, "y", "y", "d", 1, 1, 0, 0, 0}}, {},
       {Update(R, "d", "D", 0, 0, {"fA"}, FileInfo::Folder)}, true,
       {}, {"4 d D fA 0 0 1 0 0", "6 y y d 1 1 0 0 0"}, {}, {"Remote Deleted 5"}},
      {"unmapped folder is removed bottom-up",
       {{L, 4, "/A/D", "D", "/A", 0, 0, 1, 0, 0}, {L, 5, "/A/D/y", "y", "/A/D", 1, 1, 0, 0, 0},
        {L, 6, "/A/D/E", "E", "/A/D", 0, 0, 1, 0, 0},
        {L, 7, "/A/D/E/z", "z", "/A/D/E", 1, 1, 0, 0, 0}}, {},
       {DelID(L, "/A/D")}, true, {}, {}, {},
       {"Local Deleted 5", "Local Deleted 7", "Local Deleted 6", "Local Deleted 4"}},
      // Mend: the rows placed in a folder belong to its id, which still lives in its other place.
      {"one place of a folder with two parents goes: its content stays",
       {{R, 4, "d", "D", "fA", 0, 0, 1, 0, 0}, {R, 5, "d", "D", "fB", 0, 0, 1, 0, 0},
        {R, 6, "y", "y", "d", 1, 1, 0, 0, 0}, {R, 7, "z", "z", "d", 1, 1, 0, 0, 0},
        {L, 4, "/A/D", "D", "/A", 0, 0, 1, 0, 0}, {L, 5, "/A/D/z", "z", "/A/D", 1, 1, 0, 0, 0}},
       {{4, 4, 4}, {5, 5, 7}},
       {Update(R, "d", "D", 0, 0, {"fB"}, FileInfo::Folder)}, true,
       {"4 /A/D D /A 0 0 1 0 0", "5 /A/D/z z /A/D 1 1 0 0 0"},
       {"4 d D fA 0 0 1 2 1", "5 d D fB 0 0 1 0 0", "6 y y d 1 1 0 0 0", "7 z z d 1 1 0 0 0"},
       {"4:4-4", "5:5-7"}, {"Remote Deleted 4"}},
      {"the last place of a folder goes: its content goes too",
       {{R, 4, "d", "D", "fA", 0, 0, 1, 0, 0}, {R, 5, "d", "D", "fB", 0, 0, 1, 0, 0},
        {R, 6, "y", "y", "d", 1, 1, 0, 0, 0}}, {},
       {DelID(R, "d")}, true,
       {}, {}, {}, {"Remote Deleted 4", "Remote Deleted 6", "Remote Deleted 5"}},
      {"renamed mapped Drive folder: contents marked, folder replaced",
       {{R, 4, "d", "D", "fA", 0, 0, 1, 0, 0}, {R, 5, "y", "y", "d", 1, 1, 0, 0, 0},
        {R, 6, "z", "z", "d", 1, 1, 0, 0, 0},
        {L, 4, "/A/D", "D", "/A", 0, 0, 1, 0, 0}, {L, 5, "/A/D/y", "y", "/A/D", 1, 1, 0, 0, 0}},
       {{4, 4, 4}, {5, 5, 5}},
       {Update(R, "d", "E", 0, 0, {"fA"}, FileInfo::Folder)}, true,
       {"4 /A/D D /A 0 0 1 0 0", "5 /A/D/y y /A/D 1 1 0 0 0"},
       {"4 d D fA 0 0 1 2 1", "5 y y d 1 1 0 2 1", "7 d E fA 0 0 1 1 0"}, {"4:4-4", "5:5-5"},
       {"Remote Deleted 5", "Remote Deleted 6", "Remote Deleted 4", "Remote New 7"}},
  };

  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    FileDB db(caseDir / "db.sqlite");
    db.SetRoot("/", Local);
    db.SetRoot("r0", Remote);
    db.SetRootMap();
    BaseRows(db);
    for (const RowSpec& r : c.rows) {
      InsertRow(db, r.side, r.fid, r.id, r.name, r.parent, r.size, r.mtime, r.folder, r.changed,
                r.deleted);
    }
    for (const std::vector<int64_t>& m : c.maps) InsertMap(db, m[0], m[1], m[2]);
    EventQueue queue;
    EventQueue* pQueue = c.bQueue ? &queue : nullptr;
    StderrCapture cap;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::Update: {
          TestInfo info(op.id, op.name, op.size, op.mtime, op.parents, op.deleted, op.type);
          db.UpdateFileInfo(info, op.side, pQueue);
          break;
        }
        case Op::DeleteFID: db.DeleteByFID(op.id, op.side, pQueue); break;
        case Op::DeleteFileID: db.DeleteByFileID(op.id, op.side, pQueue); break;
        case Op::AddMap: db.AddMap(op.side, op.id, op.other_fid); break;
      }
    }
    std::string str_log = cap.Take();
    EXPECT_EQ(Dump(db, Local, 3), c.local);
    EXPECT_EQ(Dump(db, Remote, 3), c.remote);
    EXPECT_EQ(DumpMaps(db, 3), c.mappings);
    EXPECT_EQ(DrainEvents(queue), c.events) << str_log;
    // The base rows and mappings are untouched.
    EXPECT_EQ(Dump(db, Remote, 0).size(), 3 + c.remote.size());
    EXPECT_EQ(DumpMaps(db, 0).size(), 3 + c.mappings.size());
  }
}

TEST_F(FileDBTest, AddMapKeepsOneMappingPerPair) {
  FileDB& db = *upDB;
  InsertMap(db, 2, 5, 6);
  InsertMap(db, 3, 5, 7);  // pair under test
  InsertMap(db, 4, 5, 8);  // later mapping of the local row
  InsertMap(db, 5, 9, 7);  // later mapping of the remote row
  InsertMap(db, 6, 5, 7);  // a second copy of the pair
  std::string l = "5", r = "7";
  StderrCapture cap;
  EXPECT_EQ(db.AddMap(l, r), "3");
  EXPECT_EQ(DumpMaps(db, 1), (std::vector<std::string>{"2:5-6", "3:5-7"}));
  // From the remote side the FIDs are swapped into Local, Remote order.
  EXPECT_EQ(db.AddMap(Remote, "7", "5"), "3");
  EXPECT_EQ(db.AddMap(Local, "10", "11"), "7");
  EXPECT_EQ(DumpMaps(db, 1), (std::vector<std::string>{"2:5-6", "3:5-7", "7:10-11"}));
  EXPECT_NE(cap.Take().find("AddMap 10 11\n"), std::string::npos);
}

TEST_F(FileDBTest, AddMapFromManyThreadsGivesOneMappingAndTheRightMid) {
  FileDB& db = *upDB;
  const int kThreads = 8, kRounds = 150;
  db.SendQuery("PRAGMA synchronous=OFF;");  // the race is the point here, not the disk
  std::atomic<int> iBad(0), iArrived(0);
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int round = 0; round < kRounds; ++round) {
        // All threads start each round together and map the same pair.
        iArrived++;
        while (iArrived.load() < kThreads * (round + 1)) std::this_thread::yield();
        try {
          std::string l = std::to_string(1000 + round), r = std::to_string(5000 + round);
          std::string mid = db.AddMap(l, r);
          DBRows maps =
              db.Query("SELECT * FROM MapTable WHERE MID = ?;", {static_cast<int64_t>(std::stoll(mid))});
          if (maps.empty() || maps[0]["LFID"] != l || maps[0]["RFID"] != r) ++iBad;
          // Inserts into another table racing with the mapping's insert.
          TestInfo info("/t" + std::to_string(t) + "_" + std::to_string(round), "n", 1, 1, {"/"});
          db.UpdateFileInfo(info, Local, nullptr);
        } catch (...) {
          ++iBad;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  cap.Take();
  EXPECT_EQ(iBad.load(), 0);
  EXPECT_EQ(DumpMaps(db, 1).size(), static_cast<size_t>(kRounds));
}

TEST_F(FileDBTest, UpdateChangedStateClearsOnlyAgreeingPairs) {
  FileDB& db = *upDB;
  struct Case {
    const char* name;
    RowSpec local, remote;
    bool bCleared;
    int64_t iStep = 1;  // of the local file system's times
  } cases[] = {
      {"equal files", {L, 2, "/a", "a", "/", 5, 9, 0, 1, 0}, {R, 2, "a", "a", "r0", 5, 9, 0, 1, 0},
       true},
      {"other mtime", {L, 2, "/a", "a", "/", 5, 9, 0, 1, 0}, {R, 2, "a", "a", "r0", 5, 8, 0, 1, 0},
       false},
      {"other size", {L, 2, "/a", "a", "/", 5, 9, 0, 1, 0}, {R, 2, "a", "a", "r0", 6, 9, 0, 1, 0},
       false},
      {"file and folder", {L, 2, "/a", "a", "/", 0, 0, 0, 1, 0},
       {R, 2, "a", "a", "r0", 0, 0, 1, 1, 0}, false},
      {"folders with other times", {L, 2, "/a", "a", "/", 0, 1, 1, 1, 0},
       {R, 2, "a", "a", "r0", 4, 2, 1, 1, 0}, true},
      // Mend: the time a FAT kept (the even second before) is the Drive copy's.
      {"time kept by FAT", {L, 2, "/a", "a", "/", 5, 8, 0, 1, 0},
       {R, 2, "a", "a", "r0", 5, 9, 0, 1, 0}, true, 2},
      {"a step apart on FAT", {L, 2, "/a", "a", "/", 5, 8, 0, 1, 0},
       {R, 2, "a", "a", "r0", 5, 10, 0, 1, 0}, false, 2},
      {"other size on FAT", {L, 2, "/a", "a", "/", 5, 8, 0, 1, 0},
       {R, 2, "a", "a", "r0", 6, 9, 0, 1, 0}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.SetLocalTimeKeeping(TimeKeeping{c.iStep, true});
    db.SendQuery("DELETE FROM LocalFiles WHERE FID > 1;");
    db.SendQuery("DELETE FROM RemoteFiles WHERE FID > 1;");
    db.SendQuery("DELETE FROM MapTable WHERE MID > 1;");
    for (const RowSpec& r : {c.local, c.remote}) {
      InsertRow(db, r.side, r.fid, r.id, r.name, r.parent, r.size, r.mtime, r.folder, r.changed,
                r.deleted);
    }
    InsertMap(db, 2, 2, 2);
    StderrCapture cap;
    db.UpdateChangedState("2");
    std::string str_expected = c.bCleared ? "0" : "1";
    EXPECT_EQ(db.GetFileInfoByFID("2", Local)["CHANGED"], str_expected);
    EXPECT_EQ(db.GetFileInfoByFID("2", Remote)["CHANGED"], str_expected);
    EXPECT_EQ(cap.Take().find("LFID 2 RFID 2 is not match\n") != std::string::npos, !c.bCleared);
  }
  // A mapping with a missing side is left alone.
  db.SendQuery("DELETE FROM RemoteFiles WHERE FID = 2;");
  db.SendQuery("UPDATE LocalFiles SET CHANGED = 1 WHERE FID = 2;");
  db.UpdateChangedState("2");
  EXPECT_EQ(db.GetFileInfoByFID("2", Local)["CHANGED"], "1");
}

// Mend: a cycle of PARENT links (never made by the Drive, but a damaged table may hold one) ends
// the delete cascades instead of recursing without end. Run apart: without the guard the
// recursion ends only when the stack runs out.
TEST_F(FileDBTest, DeleteCascadesStopOnAParentCycle) {
  testenv::ChildEnd end = testenv::RunInChild(
      [&] {
        FileDB db(dir / "cycle.sqlite");
        db.SetRoot("/", Local);
        db.SetRoot("r0", Remote);
        db.SetRootMap();
        InsertRow(db, Remote, 2, "c1", "one", "c2", 0, 0, 1, 0, 0);
        InsertRow(db, Remote, 3, "c2", "two", "c1", 0, 0, 1, 0, 0);
        InsertRow(db, Remote, 4, "f", "f", "c1", 1, 1, 0, 0, 0);
        InsertRow(db, Local, 2, "/one", "one", "/", 0, 0, 1, 0, 0);
        InsertRow(db, Local, 3, "/one/two", "two", "/one", 0, 0, 1, 0, 0);
        InsertMap(db, 2, 2, 2);
        InsertMap(db, 3, 3, 3);
        StderrCapture cap;
        // The mapping cascade: both mappings of the cycle go, once each.
        db.DeleteMIDTree("2");
        EXPECT_EQ(DumpMaps(db, 0), (std::vector<std::string>{"1:1-1"}));
        // The row cascade: every row of the cycle goes, one event each.
        EventQueue queue;
        db.DeleteByFileID("c1", Remote, &queue);
        EXPECT_EQ(Dump(db, Remote, 1), std::vector<std::string>{});
        EXPECT_EQ(DrainEvents(queue), (std::vector<std::string>{
                                          "Remote Deleted 2", "Remote Deleted 3",
                                          "Remote Deleted 4"}));
        EXPECT_NE(cap.Take().find("Folder cycle at c1\n"), std::string::npos);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(end.Clean()) << end.Describe();
}

// Mend: a row marked deleted stands for an item that left its place (renamed, moved or removed,
// its mapping waiting for the reconciliation). Lookups of the live item never take it, and
// clearing CHANGED never hides its deletion.
TEST_F(FileDBTest, RowsMarkedDeletedAreNeverTakenForTheLiveItem) {
  FileDB& db = *upDB;
  InsertRow(db, Remote, 2, "x", "old", "r0", 5, 9, 0, 1, 1);
  InsertRow(db, Remote, 3, "x", "new", "r0", 5, 9, 0, 1, 0);
  InsertRow(db, Remote, 4, "y", "gone", "r0", 5, 9, 0, 1, 1);
  InsertRow(db, Local, 2, "/old", "old", "/", 5, 9, 0, 1, 0);
  InsertMap(db, 2, 2, 2);
  EXPECT_EQ(db.GetFileInfoByIDParents("x", "r0", Remote)["FID"], "3");
  EXPECT_THROW(db.GetFileInfoByIDParents("y", "r0", Remote), std::runtime_error);
  InsertRow(db, Remote, 5, "x", "new", "r0", 5, 9, 0, 1, 0);
  try {
    db.GetFileInfoByIDParents("x", "r0", Remote);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dup FileInfo.");
  }
  // A pair whose Drive row is marked deleted agrees in size and time, yet stays changed.
  StderrCapture cap;
  db.UpdateChangedState("2");
  EXPECT_EQ(db.GetFileInfoByFID("2", Remote)["CHANGED"], "1");
  EXPECT_EQ(db.GetFileInfoByFID("2", Local)["CHANGED"], "1");
  EXPECT_NE(cap.Take().find("LFID 2 RFID 2 has a deleted side\n"), std::string::npos);
}

TEST_F(FileDBTest, MovePathRowsCarriesTheSubtreeWithItsPairs) {
  FileDB& db = *upDB;
  InsertRow(db, Local, 2, "/A", "A", "/", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 3, "/A/f", "f", "/A", 1, 1, 0, 0, 0);
  InsertRow(db, Local, 4, "/A/S", "S", "/A", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 5, "/A/S/g", "g", "/A/S", 1, 1, 0, 1, 0);
  InsertRow(db, Local, 6, "/AB", "AB", "/", 0, 0, 1, 0, 0);  // shares the prefix, not the folder
  InsertRow(db, Local, 7, "/AB/h", "h", "/AB", 1, 1, 0, 0, 0);
  InsertRow(db, Local, 8, "/P", "P", "/", 0, 0, 1, 0, 0);
  InsertMap(db, 2, 2, 2);
  InsertMap(db, 3, 5, 5);
  db.MovePathRows(Local, "2", "/P/B", "B", "/P");
  EXPECT_EQ(Dump(db, Local, 1),
            (std::vector<std::string>{"2 /P/B B /P 0 0 1 0 0", "3 /P/B/f f /P/B 1 1 0 0 0",
                                      "4 /P/B/S S /P/B 0 0 1 0 0", "5 /P/B/S/g g /P/B/S 1 1 0 1 0",
                                      "6 /AB AB / 0 0 1 0 0", "7 /AB/h h /AB 1 1 0 0 0",
                                      "8 /P P / 0 0 1 0 0"}));
  EXPECT_EQ(DumpMaps(db, 1), (std::vector<std::string>{"2:2-2", "3:5-5"}));
}

// A Drive folder trashed, its deletion left: the pairs below it that had not been looked at are
// left with it; rows looked at already, live rows, unmapped rows and rows elsewhere stay as they are.
TEST_F(FileDBTest, LeftDeletionOfAFolderLeavesThePairsBelowIt) {
  FileDB& db = *upDB;
  InsertRow(db, Remote, 2, "d", "D", "r0", 0, 0, 1, 2, 1);
  InsertRow(db, Remote, 3, "s", "S", "d", 0, 0, 1, 2, 1);
  InsertRow(db, Remote, 4, "f", "f", "s", 1, 1, 0, 2, 1);   // in step when it went
  InsertRow(db, Remote, 5, "g", "g", "s", 1, 1, 0, 1, 1);   // a change of it waited
  InsertRow(db, Remote, 6, "h", "h", "d", 1, 1, 0, 2, 1);   // unmapped
  InsertRow(db, Remote, 7, "k", "k", "d", 1, 1, 0, 1, 0);   // live
  InsertRow(db, Remote, 8, "m", "m", "d", 1, 1, 0, 3, 1);   // looked at already
  InsertRow(db, Remote, 9, "n", "n", "r0", 1, 1, 0, 2, 1);  // elsewhere
  for (int64_t fid : {2, 3, 4, 5, 7, 8, 9}) InsertMap(db, fid, fid, fid);
  db.LeaveDeletion("2", Remote);
  EXPECT_EQ(Dump(db, Remote, 1),
            (std::vector<std::string>{"2 d D r0 0 0 1 0 1", "3 s S d 0 0 1 0 1",
                                      "4 f f s 1 1 0 0 1", "5 g g s 1 1 0 3 1",
                                      "6 h h d 1 1 0 2 1", "7 k k d 1 1 0 1 0",
                                      "8 m m d 1 1 0 3 1", "9 n n r0 1 1 0 2 1"}));
  // A file's left deletion touches that row only.
  db.LeaveDeletion("9", Remote);
  EXPECT_EQ(Dump(db, Remote, 8), (std::vector<std::string>{"9 n n r0 1 1 0 0 1"}));
}

// The gone rows of pairs still waiting move to the folder's new copy; nothing else moves.
TEST_F(FileDBTest, WaitingRowsFollowAFoldersNewCopy) {
  FileDB& db = *upDB;
  InsertRow(db, Remote, 2, "e", "e", "old", 1, 1, 0, 2, 1);  // waiting pair
  InsertRow(db, Remote, 3, "u", "u", "old", 1, 1, 0, 2, 1);  // unmapped
  InsertRow(db, Remote, 4, "v", "v", "old", 1, 1, 0, 1, 0);  // live
  InsertRow(db, Remote, 5, "w", "w", "other", 1, 1, 0, 2, 1);
  InsertMap(db, 2, 2, 2);
  InsertMap(db, 4, 4, 4);
  InsertMap(db, 5, 5, 5);
  db.MoveWaitingRows("old", "new", Remote);
  EXPECT_EQ(Dump(db, Remote, 1),
            (std::vector<std::string>{"2 e e new 1 1 0 2 1", "3 u u old 1 1 0 2 1",
                                      "4 v v old 1 1 0 1 0", "5 w w other 1 1 0 2 1"}));
  EXPECT_EQ(DumpMaps(db, 1), (std::vector<std::string>{"2:2-2", "4:4-4", "5:5-5"}));
}

TEST_F(FileDBTest, DeleteMIDTreeRemovesTheSubtreesMappingsAndKeepsRows) {
  FileDB& db = *upDB;
  InsertRow(db, Local, 2, "/D", "D", "/", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 3, "/D/f", "f", "/D", 1, 1, 0, 0, 0);
  InsertRow(db, Local, 4, "/D/E", "E", "/D", 0, 0, 1, 0, 0);
  InsertRow(db, Local, 5, "/D/E/g", "g", "/D/E", 1, 1, 0, 0, 0);
  InsertRow(db, Local, 6, "/other", "other", "/", 1, 1, 0, 0, 0);
  InsertRow(db, Remote, 2, "d", "D", "r0", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 3, "f", "f", "d", 1, 1, 0, 0, 0);
  InsertRow(db, Remote, 4, "e", "E", "d", 0, 0, 1, 0, 0);
  InsertRow(db, Remote, 5, "g", "g", "e", 1, 1, 0, 0, 0);
  InsertRow(db, Remote, 6, "h", "h", "e", 1, 1, 0, 0, 0);  // remote-only child, mapped oddly
  InsertRow(db, Remote, 7, "o", "other", "r0", 1, 1, 0, 0, 0);
  InsertMap(db, 2, 2, 2);
  InsertMap(db, 3, 3, 3);
  InsertMap(db, 4, 4, 4);
  InsertMap(db, 5, 5, 5);
  InsertMap(db, 6, 99, 6);
  InsertMap(db, 7, 6, 7);
  db.DeleteMIDTree("2");
  EXPECT_EQ(DumpMaps(db, 0), (std::vector<std::string>{"1:1-1", "7:6-7"}));
  EXPECT_EQ(Dump(db, Local, 0).size(), 6u);
  EXPECT_EQ(Dump(db, Remote, 0).size(), 7u);
}

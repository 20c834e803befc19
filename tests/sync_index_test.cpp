// Tests of the indexers: back-off, change pages and the cursor, the Drive's resumable first index,
// the local change feed's settling, folders that cannot be listed, Drive folder renames, a changed
// sync root and items of other owners.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "google_api.h"
#include "google_drive.h"
#include "local_fs.h"
#include "oauth.h"
#include "support/fake_google.h"
#include "support/memory_fs.h"
#include "support/sync_module_peer.h"
#include "support/sync_scenario.h"
#include "support/test_env.h"
#include "tools/helpers.h"

using Peer = SyncModulePeer;
using testenv::MemoryFS;

namespace {

std::system_error SystemError(int iCode, const std::string& str_msg) {
  return std::system_error(iCode, std::system_category(), str_msg);
}

// A change of a NAS path as the local feed reports it: the item is read when the indexer asks.
class PathChange : public FileChange {
 public:
  PathChange(FileSystem& fs, std::string str_id, bool bDeleted)
      : fs(fs), str_id(std::move(str_id)), bDeleted(bDeleted) {}
  std::string GetFileID() override { return str_id; }
  bool IsDeleted() override { return bDeleted; }
  int64_t GetTime() override { return 0; }
  std::unique_ptr<FileInfo> GetFileInfo() override { return fs.GetFileInfo(str_id); }

 private:
  FileSystem& fs;
  std::string str_id;
  bool bDeleted;
};

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "conf").c_str(), 0700);
    mkdir((dir / "rootA").c_str(), 0700);
    mkdir((dir / "rootB").c_str(), 0700);
    Build(dir / "rootA");
  }

  // A module over fresh in-memory back-ends on the sync root; the database in dir/conf stays.
  void Build(const std::string& str_root) {
    tm.upModule.reset();
    unlink((dir / "conf/cursor.json").c_str());
    unlink((dir / "conf/record_stack.json").c_str());
    Sync_Setting setting;
    setting.str_LocalPath = str_root;
    tm = testenv::MakeTestModule(dir / "conf", setting);
    // By default a pass wait stops the run: one call of UpdateFileTable is one pass.
    Peer::IndexSleep(M()) = [this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> lock(sleepMutex);
      vSleeps.push_back(ms);
      if (ms == std::chrono::milliseconds(1000) || ms == std::chrono::milliseconds(120000)) {
        Peer::Running(M()) = false;
      }
    };
    Peer::IndexNow(M()) = [this] { return i64Now.load(); };
  }

  // A module whose local side is the real folder str_root (the Drive in memory); a pass wait
  // stops the run.
  void BuildOnRealRoot(const std::string& str_root) {
    SyncModule::Options options = testenv::LocalRootOptions(dir / "conf", str_root);
    options.upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
    tm.upModule = std::make_unique<SyncModule>(std::move(options));
    Peer::IndexSleep(M()) = [&](std::chrono::milliseconds) { Peer::Running(M()) = false; };
  }

  SyncModule& M() { return *tm.upModule; }
  FileDB& DB() { return Peer::DB(M()); }

  // One indexer run that stops at its first pass wait.
  void RunOnce(FileTableType type) {
    Peer::Running(M()) = true;
    Peer::UpdateFileTable(M(), type);
    Peer::Running(M()) = true;
  }

  DBRows Rows(FileTableType type, const std::string& str_where = "1") {
    return DB().SendQuery("SELECT * FROM %q WHERE %s ORDER BY FID;",
                          FileDB::GetFileTableName(type).c_str(), str_where.c_str());
  }
  DBRows RowsOf(FileTableType type, const std::string& str_id) {
    return DB().SendQuery("SELECT * FROM %q WHERE ID='%q';", FileDB::GetFileTableName(type).c_str(),
                          str_id.c_str());
  }
  std::string Fid(FileTableType type, const std::string& str_id) {
    DBRows rows = RowsOf(type, str_id);
    return rows.size() == 1 ? rows[0]["FID"] : "";
  }
  std::string CursorText() { return testenv::ReadFile(dir / "conf/cursor.json"); }
  std::string SavedCursor() { return Peer::GetCursor(M(), Remote); }
  bool RecordExists() { return testenv::Exists(dir / "conf/record_stack.json"); }

  std::vector<SyncEvent> Events() {
    std::vector<SyncEvent> vEvents;
    while (!Peer::Queue(M()).empty()) vEvents.push_back(Peer::Queue(M()).pop_front());
    return vEvents;
  }

  std::vector<int64_t> SleepSeconds() {
    std::lock_guard<std::mutex> lock(sleepMutex);
    std::vector<int64_t> v;
    for (auto ms : vSleeps) v.push_back(ms.count() / 1000);
    return v;
  }

  testenv::TempDir dir;
  testenv::TestModule tm;
  std::mutex sleepMutex;
  std::vector<std::chrono::milliseconds> vSleeps;
  std::atomic<int64_t> i64Now{1700000000};
};

// ---------------------------------------------------------------------------------------------
// Back-off and the cursor reset
// ---------------------------------------------------------------------------------------------

TEST_F(IndexTest, FailedRunsBackOffAndALongRunStartsTheCountAgain) {
  struct Case {
    const char* pszName;
    std::vector<int64_t> vRunSeconds;  // how long each failing run lasts
    std::vector<int64_t> vExpected;    // the pauses that follow
  } cases[] = {
      {"immediate failures", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 4, 8, 16, 32, 32, 32}},
      {"a run of 601 s", {0, 0, 0, 601, 0, 0}, {1, 2, 4, 1, 2, 4}},
      {"a run of 600 s", {0, 0, 600, 0}, {1, 2, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Build(dir / "rootA");
    size_t iRun = 0;
    tm.pLocal->SetHook([&](const std::string& str_op, const std::string&) {
      if (str_op != "GetRootInfo") return;
      i64Now += c.vRunSeconds[iRun++];
      throw std::runtime_error("root unreadable");
    });
    Peer::IndexSleep(M()) = [&](std::chrono::milliseconds ms) {
      vSleeps.push_back(ms);
      if (vSleeps.size() == c.vExpected.size()) Peer::Running(M()) = false;
    };
    vSleeps.clear();
    Peer::DoUpdate(M(), Local);
    EXPECT_EQ(c.vExpected, SleepSeconds());
  }
}

TEST_F(IndexTest, InvalidPageTokenClearsTheCursorAndTheNextRunIndexesAfresh) {
  // Only the feed's own refusal of the cursor counts, not an error that merely reads the same.
  struct Case {
    const char* pszName;
    bool bRefused;            // the feed refuses the saved cursor
    const char* pszMessage;   // else the first change page fails with this std::runtime_error
    bool bCleared;
  } cases[] = {{"cursor refused", true, "", true},
               {"error of the same text", false, "Invalid pageToken", false},
               {"error of a longer text", false, "Invalid pageToken ", false},
               {"timeout", false, "timeout", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Build(dir / "rootA");
    tm.pRemote->AddFolder("root", "F");
    RunOnce(Remote);
    std::string str_old = SavedCursor();
    ASSERT_NE("", str_old);
    if (c.bRefused) {
      // A change after the saved cursor, then every cursor before it refused.
      tm.pRemote->AddFolder("root", "G");
      tm.pRemote->InvalidateCursors();
    }
    bool bFailed = c.bRefused;
    tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
      if (str_op == "ChangePage" && !bFailed) {
        bFailed = true;
        throw std::runtime_error(c.pszMessage);
      }
    });
    // Stop at the back-off: the cursor is what the failure left.
    Peer::IndexSleep(M()) = [&](std::chrono::milliseconds) { Peer::Running(M()) = false; };
    Peer::DoUpdate(M(), Remote);
    EXPECT_EQ(c.bCleared ? "\"\"" : "\"" + str_old + "\"", CursorText());
  }
  // The next run after a cleared cursor lists the Drive again and saves a fresh cursor.
  Peer::IndexSleep(M()) = [&](std::chrono::milliseconds) { Peer::Running(M()) = false; };
  tm.pRemote->SetHook(nullptr);
  testenv::WriteFile(dir / "conf/cursor.json", "\"\"");
  int iLists = tm.pRemote->Calls("ListFolder");
  RunOnce(Remote);
  EXPECT_GT(tm.pRemote->Calls("ListFolder"), iLists);
  EXPECT_NE("", SavedCursor());
}

// ---------------------------------------------------------------------------------------------
// The Drive's first index and its resume record
// ---------------------------------------------------------------------------------------------

TEST_F(IndexTest, FirstDriveIndexSavesTheCursorTakenBeforeItAndRemovesTheRecord) {
  std::string str_a = tm.pRemote->AddFolder("root", "A");
  std::string str_b = tm.pRemote->AddFolder(str_a, "B");
  tm.pRemote->AddFile(str_b, "deep.txt", "deep", 100);
  tm.pRemote->AddFile("root", "top.txt", "top", 200);
  std::string str_before = tm.pRemote->ListChange()->GetCursor();
  // A change made while the index runs is read from the feed afterwards.
  bool bAdded = false;
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && str_id == str_b && !bAdded) {
      bAdded = true;
      tm.pRemote->AddFile(str_a, "late.txt", "late", 300);
    }
  });
  RunOnce(Remote);
  EXPECT_FALSE(RecordExists());
  EXPECT_TRUE(Peer::Indexed(M())[Remote].load());
  for (const char* pszName : {"A", "B", "deep.txt", "top.txt", "late.txt"}) {
    EXPECT_EQ(1u, Rows(Remote, std::string("NAME='") + pszName + "'").size()) << pszName;
  }
  // Saved after the page that brought late.txt: beyond the cursor taken before the index.
  EXPECT_GT(std::stoll(SavedCursor()), std::stoll(str_before));
}

// A first index writes each listed folder's rows in one transaction (the Drive's also records
// each folder taken from its stack by itself), not one per item.
TEST_F(IndexTest, FirstIndexCommitsOncePerFolderNotPerItem) {
  const int kFiles = 25;
  for (FileTableType side : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[side]);
    MemoryFS& fs = side == Local ? *tm.pLocal : *tm.pRemote;
    std::string str_root = fs.GetRootID();
    std::vector<std::string> vFolders{str_root};
    for (const char* pszName : {"d0", "d1", "d2"}) vFolders.push_back(fs.AddFolder(str_root, pszName));
    vFolders.push_back(fs.AddFolder(vFolders[1], "s"));
    for (size_t i = 1; i < vFolders.size(); ++i) {
      for (int f = 0; f < kFiles; ++f) {
        fs.AddFile(vFolders[i], "f" + std::to_string(f) + ".txt", "x", 100 + f);
      }
    }
    int64_t i64Before = DB().CommitCount();
    RunOnce(side);
    int64_t i64Commits = DB().CommitCount() - i64Before;
    EXPECT_EQ(Rows(side, "ISFOLDER = 0").size(), 4u * kFiles);
    EXPECT_EQ(Rows(side, "ISFOLDER = 1").size(), vFolders.size());
    EXPECT_LE(i64Commits, 2 * static_cast<int64_t>(vFolders.size()) + 2);
  }
}

TEST_F(IndexTest, ResumeRecordIsTakenUpOrStartedOverWhenUnusable) {
  std::string str_a = tm.pRemote->AddFolder("root", "A");
  std::string str_b = tm.pRemote->AddFolder(str_a, "B");
  tm.pRemote->AddFile(str_b, "in_b.txt", "b", 100);
  tm.pRemote->AddFile("root", "top.txt", "t", 100);
  std::string str_valid = tm.pRemote->ListChange()->GetCursor();
  std::string str_folder_b =
      "{\"kind\":\"drive#file\",\"id\":\"" + str_b + "\",\"name\":\"B\",\"mimeType\":"
      "\"application/vnd.google-apps.folder\",\"parents\":[\"" + str_a + "\"],\"trashed\":false,"
      "\"modifiedTime\":\"2024-01-01T00:00:00Z\",\"createdTime\":\"2024-01-01T00:00:00Z\"}";
  auto fnRecord = [](const std::string& str_stack, const std::string& str_cursor) {
    return "{\"stack\":[" + str_stack + "],\"cursor\":\"" + str_cursor + "\"}";
  };
  std::string str_entry_b = Json(str_folder_b).ToJsonString();
  struct Case {
    const char* pszName;
    std::string str_record;
    bool bInvalidate;       // cursors before now are refused by the feed
    bool bFromRoot;         // the index starts over at the root
    bool bKeepsCursor;      // the saved cursor is the record's
  } cases[] = {
      {"interrupted index", fnRecord(str_entry_b, str_valid), false, false, true},
      {"empty stack", fnRecord("", str_valid), false, false, true},
      {"refused cursor", fnRecord(str_entry_b, "1"), true, true, false},
      {"malformed entry", fnRecord("\"{not json\"", str_valid), false, true, false},
      {"entry of wrong kind", fnRecord("5", str_valid), false, true, false},
      {"no cursor", "{\"stack\":[]}", false, true, false},
      {"not JSON", "stack", false, true, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Build(dir / "rootA");
    // Build gave fresh back-ends: seed the same tree again under the same ids.
    str_a = tm.pRemote->AddFolder("root", "A");
    str_b = tm.pRemote->AddFolder(str_a, "B");
    tm.pRemote->AddFile(str_b, "in_b.txt", "b", 100);
    tm.pRemote->AddFile("root", "top.txt", "t", 100);
    if (c.bInvalidate) tm.pRemote->InvalidateCursors();
    DB().SendQuery("DELETE FROM RemoteFiles WHERE FID <> 1;");
    testenv::WriteFile(dir / "conf/record_stack.json", c.str_record);

    RunOnce(Remote);
    EXPECT_FALSE(RecordExists());
    EXPECT_EQ(c.bFromRoot ? 1u : 0u, Rows(Remote, "NAME='top.txt'").size());
    bool bEmptyStack = std::string(c.pszName) == "empty stack";
    EXPECT_EQ(bEmptyStack ? 0u : 1u, Rows(Remote, "NAME='in_b.txt'").size());
    if (c.bKeepsCursor) {
      EXPECT_EQ(str_valid, SavedCursor());
    } else {
      // A fresh cursor that the feed accepts.
      EXPECT_NE("", SavedCursor());
      EXPECT_NO_THROW(tm.pRemote->ListChange(SavedCursor())->HasMore());
    }
  }
}

TEST_F(IndexTest, StackEntryThatKeepsFailingWaitsOutTheBackOffAndStaysInTheRecord) {
  std::string str_a = tm.pRemote->AddFolder("root", "A");
  tm.pRemote->AddFile(str_a, "a.txt", "a", 100);
  int iFailures = 0;
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && str_id == str_a && iFailures < 3) {
      ++iFailures;
      throw std::runtime_error("HTTP 500");
    }
  });
  std::vector<bool> vRecordHeldA;
  Peer::IndexSleep(M()) = [&](std::chrono::milliseconds ms) {
    vSleeps.push_back(ms);
    if (ms.count() < 120000) {
      vRecordHeldA.push_back(testenv::ReadFile(dir / "conf/record_stack.json").find(str_a) !=
                             std::string::npos);
    } else {
      Peer::Running(M()) = false;
    }
  };
  Peer::DoUpdate(M(), Remote);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 120}), SleepSeconds());
  EXPECT_EQ((std::vector<bool>{true, true, true}), vRecordHeldA);
  EXPECT_EQ(1u, Rows(Remote, "NAME='a.txt'").size());
  EXPECT_FALSE(RecordExists());
}

TEST_F(IndexTest, StopDuringTheFirstIndexKeepsTheRecordForTheNextStart) {
  std::string str_a = tm.pRemote->AddFolder("root", "A");
  std::string str_b = tm.pRemote->AddFolder("root", "B");
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && (str_id == str_a || str_id == str_b)) Peer::Running(M()) = false;
  });
  Peer::UpdateFileTable(M(), Remote);
  ASSERT_TRUE(RecordExists());
  EXPECT_FALSE(Peer::Indexed(M())[Remote].load());
  EXPECT_EQ("", SavedCursor());
  tm.pRemote->SetHook(nullptr);
  int iRootLists = 0;
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && str_id == "root") ++iRootLists;
  });
  RunOnce(Remote);
  EXPECT_EQ(0, iRootLists);
  EXPECT_EQ(1u, Rows(Remote, "NAME='A'").size());
  EXPECT_EQ(1u, Rows(Remote, "NAME='B'").size());
  EXPECT_FALSE(RecordExists());
}

// ---------------------------------------------------------------------------------------------
// Change pages
// ---------------------------------------------------------------------------------------------

// Holds a read lock on the database from another connection: the indexer's COMMIT fails.
class ReaderLock {
 public:
  explicit ReaderLock(const std::string& str_path) {
    if (sqlite3_open(str_path.c_str(), &pDB) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_exec(pDB, "BEGIN; SELECT COUNT(*) FROM RemoteFiles;", nullptr, nullptr, nullptr);
  }
  ~ReaderLock() {
    sqlite3_exec(pDB, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(pDB);
  }

 private:
  sqlite3* pDB = nullptr;
};

TEST_F(IndexTest, CursorMovesOnlyAfterThePageIsCommitted) {
  // A COMMIT fails only where the database keeps a rollback journal (no write-ahead log on the
  // file system): there a reader elsewhere makes it busy.
  DB().SendQuery("PRAGMA journal_mode=DELETE;");
  RunOnce(Remote);
  std::string str_before = SavedCursor();
  ASSERT_NE("", str_before);
  tm.pRemote->AddFile("root", "new.txt", "n", 100);

  std::unique_ptr<ReaderLock> upLock;
  int iPages = 0;
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    if (str_op != "ChangePage") return;
    // The first page's COMMIT meets a reader; later pages commit.
    if (iPages++ == 0) {
      upLock = std::make_unique<ReaderLock>(Peer::SqlitePath(M()));
    } else {
      upLock.reset();
    }
  });
  std::vector<std::string> vCursorAtSleep;
  Peer::IndexSleep(M()) = [&](std::chrono::milliseconds ms) {
    vCursorAtSleep.push_back(SavedCursor());
    if (ms.count() == 120000) Peer::Running(M()) = false;
  };
  Peer::DoUpdate(M(), Remote);
  upLock.reset();
  ASSERT_GE(vCursorAtSleep.size(), 2u);
  // After the failed COMMIT (the back-off) the cursor had not moved ...
  EXPECT_EQ(str_before, vCursorAtSleep[0]);
  // ... and the page read again is in the table.
  EXPECT_EQ(1u, Rows(Remote, "NAME='new.txt'").size());
  EXPECT_NE(str_before, SavedCursor());
}

TEST_F(IndexTest, CursorFileIsReplacedWholeAndReadBack) {
  Peer::SetCursor(M(), Remote, "tok\"en");
  EXPECT_EQ("\"tok\\\"en\"", CursorText());
  EXPECT_FALSE(testenv::Exists(dir / "conf/cursor.json.tmp"));
  EXPECT_EQ("tok\"en", SavedCursor());
  for (const char* pszText : {"5", "{}", "nonsense", "[\"a\"]"}) {
    testenv::WriteFile(dir / "conf/cursor.json", pszText);
    EXPECT_EQ("", SavedCursor()) << pszText;
  }
  EXPECT_EQ("", Peer::GetCursor(M(), Local));
}

TEST_F(IndexTest, DeletedChangeForgetsFailuresAndOtherKindsChangeNothing) {
  RunOnce(Remote);
  std::string str_f = tm.pRemote->AddFile("root", "f.txt", "f", 100);
  RunOnce(Remote);
  ASSERT_EQ(1u, RowsOf(Remote, str_f).size());
  Peer::Errors(M()).Add("Download", str_f, "/f.txt", "boom", 0);
  tm.pRemote->Remove(str_f);
  RunOnce(Remote);
  EXPECT_EQ(0u, RowsOf(Remote, str_f).size());
  Peer::Errors(M()).Add("Download", str_f, "/f.txt", "boom", 0);
  Peer::Errors(M()).Add("Download", str_f, "/f.txt", "boom", 0);
  EXPECT_FALSE(Peer::Errors(M()).Check("/f.txt"));
}

// Mend: the Drive's feed may hand out entries older than what a transfer recorded of the item
// since. Such an entry is no new version: the row keeps the version recorded, in step with its
// pair, and no change reaches the sync loop (seen: a conflict, and two copies of one content on
// each side). A later version that carries an older time (set by a client) still comes in.
TEST_F(IndexTest, DriveEntryOlderThanTheRecordedVersionIsNoChange) {
  RunOnce(Remote);
  std::string str_f = tm.pRemote->AddFile("root", "f.txt", "v1", 100);
  RunOnce(Remote);
  tm.pRemote->SetContent(str_f, "v2", 200);
  tm.pRemote->SetContent(str_f, "v3.", 300);
  // A download of the newest version recorded it before the feed was read.
  DB().UpdateFileInfo(*tm.pRemote->GetFileInfo(str_f), Remote, nullptr);
  DB().SendQuery("UPDATE RemoteFiles SET CHANGED = 0;");
  Events();
  RunOnce(Remote);
  DBRows rows = RowsOf(Remote, str_f);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("300", rows[0]["MTIME"]);
  EXPECT_EQ("0", rows[0]["CHANGED"]);
  EXPECT_TRUE(Events().empty());

  tm.pRemote->SetContent(str_f, "v4 with an older time", 250);
  RunOnce(Remote);
  rows = RowsOf(Remote, str_f);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("250", rows[0]["MTIME"]);
  EXPECT_EQ("1", rows[0]["CHANGED"]);
  EXPECT_EQ(1u, Events().size());
}

// Mend: failures are filed under the local path whichever side failed (an upload's under its
// source); a change of the Drive copy must forget them too, or an item stays skipped after its
// cause is gone.
TEST_F(IndexTest, AChangeOfTheDriveCopyForgetsTheUploadsFailures) {
  struct Case {
    const char* pszName;
    std::function<void(MemoryFS&, const std::string&)> fnChange;
  } cases[] = {
      {"Drive copy edited",
       [](MemoryFS& fs, const std::string& str_id) { fs.SetContent(str_id, "edited", 300); }},
      {"Drive copy deleted for good",
       [](MemoryFS& fs, const std::string& str_id) { fs.Remove(str_id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Build(dir / "rootA");
    DB().SendQuery("DELETE FROM LocalFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM RemoteFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM MapTable WHERE MID <> 1;");
    std::string str_l = tm.pLocal->AddFile("/", "r.txt", "r", 100);
    std::string str_r = tm.pRemote->AddFile("root", "r.txt", "r", 100);
    RunOnce(Local);
    RunOnce(Remote);
    std::string str_lfid = Fid(Local, str_l), str_rfid = Fid(Remote, str_r);
    DB().UpdateChangedState(DB().AddMap(str_lfid, str_rfid));
    // An upload's failures, as the failure callback records them: under the local path, with
    // the local id.
    Peer::Errors(M()).Add("Upload", str_l, "/r.txt", "boom", 0);
    Peer::Errors(M()).Add("Upload", str_l, "/r.txt", "boom", 0);
    ASSERT_TRUE(Peer::Errors(M()).IsResting("/r.txt"));

    c.fnChange(*tm.pRemote, str_r);
    RunOnce(Remote);

    EXPECT_FALSE(Peer::Errors(M()).IsResting("/r.txt"));
    Peer::Errors(M()).Add("Upload", str_l, "/r.txt", "boom", 0);
    EXPECT_FALSE(Peer::Errors(M()).Check("/r.txt"));
  }
}

// A changed item whose information cannot be read (anything but ENOENT) keeps its rows, and the
// run ends to be tried again; an item that is gone (ENOENT) leaves the table.
TEST_F(IndexTest, ChangedItemWhoseInfoCannotBeReadKeepsItsRows) {
  for (int iErr : {EIO, ENOENT}) {
    SCOPED_TRACE(iErr);
    Build(dir / "rootA");
    DB().SendQuery("DELETE FROM RemoteFiles WHERE FID <> 1;");
    RunOnce(Remote);
    std::string str_f = tm.pRemote->AddFile("root", "f.txt", "f", 100);
    RunOnce(Remote);
    ASSERT_EQ(1u, RowsOf(Remote, str_f).size());
    tm.pRemote->SetContent(str_f, "changed", 200);
    tm.pRemote->SetHook([iErr](const std::string& str_op, const std::string&) {
      if (str_op == "ChangeInfo") throw SystemError(iErr, "cannot read");
    });
    bool bThrown = false;
    try {
      RunOnce(Remote);
    } catch (const std::system_error&) {
      bThrown = true;
    }
    tm.pRemote->SetHook(nullptr);
    Peer::Running(M()) = true;
    EXPECT_EQ(iErr != ENOENT, bThrown);
    DBRows rows = RowsOf(Remote, str_f);
    if (iErr == ENOENT) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(1u, rows.size());
      EXPECT_EQ("1", rows[0]["SIZE"]);
      EXPECT_EQ("0", rows[0]["DELETED"]);
    }
  }
}

// The local feed as the settling rule makes it: HasNext and HasMore wait until the front change
// is ripe; HasMoreNow never waits.
class RipeningFS : public MemoryFS {
 public:
  struct Pending {
    std::string str_id;
    std::shared_ptr<std::atomic<bool>> spRipe;
    bool bDeleted;
  };
  RipeningFS() : MemoryFS(MemoryFS::PathIds) {}
  std::shared_ptr<std::atomic<bool>> Push(const std::string& str_id, bool bRipe,
                                          bool bDeleted = false) {
    auto spRipe = std::make_shared<std::atomic<bool>>(bRipe);
    std::lock_guard<std::mutex> lock(pendingMutex);
    dqPending.push_back({str_id, spRipe, bDeleted});
    return spRipe;
  }
  std::unique_ptr<ChangeList> ListChange() override { return std::make_unique<List>(*this); }
  std::unique_ptr<ChangeList> ListChange(std::string) override { return ListChange(); }

 private:
  class List : public ChangeList {
   public:
    explicit List(RipeningFS& fs) : fs(fs) {}
    bool HasNext() override { return Wait(); }
    bool HasMore() override { return Wait(); }
    bool HasMoreNow() override {
      std::lock_guard<std::mutex> lock(fs.pendingMutex);
      return !fs.dqPending.empty() && fs.dqPending.front().spRipe->load();
    }
    std::unique_ptr<FileChange> Next() override {
      std::lock_guard<std::mutex> lock(fs.pendingMutex);
      if (fs.dqPending.empty()) return nullptr;
      Pending pending = fs.dqPending.front();
      fs.dqPending.pop_front();
      return std::make_unique<PathChange>(fs, pending.str_id, pending.bDeleted);
    }

   private:
    bool Wait() {
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard<std::mutex> lock(fs.pendingMutex);
          if (fs.dqPending.empty()) return false;
          if (fs.dqPending.front().spRipe->load()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    }
    RipeningFS& fs;
  };

  std::mutex pendingMutex;
  std::deque<Pending> dqPending;
};

TEST_F(IndexTest, LocalPageEndsAtAChangeThatHasNotSettled) {
  tm.upModule.reset();
  auto upLocal = std::make_unique<RipeningFS>();
  RipeningFS* pLocal = upLocal.get();
  pLocal->AddFile("/", "a.txt", "a", 100);
  pLocal->AddFile("/", "b.txt", "b", 100);
  SyncModule::Options options;
  options.str_conf_folder = dir / "conf";
  Sync_Setting setting;
  setting.str_LocalPath = dir / "rootA";
  options.setting = setting;
  options.upLocal = std::move(upLocal);
  options.upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
  tm.upModule = std::make_unique<SyncModule>(std::move(options));
  Peer::IndexSleep(M()) = [](std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::thread indexer([&] { Peer::UpdateFileTable(M(), Local); });
  ASSERT_TRUE(testenv::WaitFor([&] { return Peer::Indexed(M())[Local].load(); }));

  pLocal->SetContent("/a.txt", "a changed", 200);
  pLocal->SetContent("/b.txt", "b changed", 200);
  pLocal->Push("/a.txt", true);
  auto spRipeB = pLocal->Push("/b.txt", false);

  // The ripe change is committed while the other one settles: the database is free meanwhile.
  bool bHeld = false;
  EXPECT_TRUE(testenv::WaitFor([&] {
    auto fRows = std::async(std::launch::async, [&] { return RowsOf(Local, "/a.txt"); });
    if (fRows.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      // Held: let the page end so that the query (and the test) can finish.
      bHeld = true;
      spRipeB->store(true);
      return false;
    }
    DBRows rows = fRows.get();
    return rows.size() == 1 && rows[0]["SIZE"] == "9";
  }));
  EXPECT_FALSE(bHeld);
  EXPECT_EQ("1", RowsOf(Local, "/b.txt")[0]["SIZE"]);
  spRipeB->store(true);
  EXPECT_TRUE(testenv::WaitFor([&] { return RowsOf(Local, "/b.txt")[0]["SIZE"] == "9"; }));
  Peer::Running(M()) = false;
  indexer.join();
}

// ---------------------------------------------------------------------------------------------
// Folders that cannot be listed
// ---------------------------------------------------------------------------------------------

TEST_F(IndexTest, VanishedSubFolderInAChangePageKeepsTheChangedFolder) {
  tm.pLocal->AddFolder("/", "a");
  tm.pLocal->AddFolder("/a", "b");
  tm.pLocal->AddFile("/a/b", "f.txt", "f", 100);
  tm.pLocal->AddFile("/a", "g.txt", "g", 100);
  RunOnce(Local);
  // The full index of the run lists /a/b; the change of /a lists it again, just after it vanished.
  int iLists = 0;
  tm.pLocal->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op != "ListFolder" || str_id != "/a/b") return;
    // A change of the folder /a itself, made while the run's full index is under way.
    if (++iLists == 1) tm.pLocal->SetContent("/a", "", 500);
    if (iLists == 2) {
      tm.pLocal->Remove("/a/b");
      throw SystemError(ENOENT, "/a/b is gone");
    }
  });
  RunOnce(Local);
  EXPECT_EQ(1u, RowsOf(Local, "/a").size());
  EXPECT_EQ(1u, RowsOf(Local, "/a/g.txt").size());
  EXPECT_EQ(0u, RowsOf(Local, "/a/b").size());
  EXPECT_EQ(0u, RowsOf(Local, "/a/b/f.txt").size());
}

// Mend: a synced file replaced by a folder leaves its row marked deleted (its pair waits) beside
// the folder's live row of the same path. When the folder is gone at the next start, the walk
// must take the folder's rows out, below it too, not judge the path by the file's row alone.
TEST_F(IndexTest, FolderGoneWhereASyncedFileLeftBeforeLeavesTheTable) {
  tm.pLocal->AddFile("/", "X", "x", 100);
  std::string str_r = tm.pRemote->AddFile("root", "X", "x", 100);
  RunOnce(Local);
  RunOnce(Remote);
  std::string str_l = Fid(Local, "/X"), str_rfid = Fid(Remote, str_r);
  DB().UpdateChangedState(DB().AddMap(str_l, str_rfid));

  tm.pLocal->Remove("/X");
  tm.pLocal->AddFolder("/", "X");
  tm.pLocal->AddFolder("/X", "A");
  tm.pLocal->AddFile("/X/A", "in.txt", "i", 100);
  RunOnce(Local);
  ASSERT_EQ(1u, Rows(Local, "ID = '/X' AND DELETED = 1 AND ISFOLDER = 0").size());
  ASSERT_EQ(1u, Rows(Local, "ID = '/X' AND DELETED = 0 AND ISFOLDER = 1").size());
  ASSERT_EQ(1u, Rows(Local, "ID = '/X/A/in.txt' AND DELETED = 0").size());

  // Removed while no engine ran: only the walk of the next run can see it.
  tm.pLocal->Remove("/X");
  RunOnce(Local);
  EXPECT_EQ(0u, Rows(Local, "ID LIKE '/X%' AND DELETED = 0").size());
  // The file's row still waits for its pair.
  EXPECT_EQ(1u, DB().GetMapInfoByFID(str_l, Local).size());
}

TEST_F(IndexTest, UnreadableOrLoopingFolderIsSkippedAndRecorded) {
  for (int iCode : {EACCES, ELOOP}) {
    SCOPED_TRACE(iCode);
    Build(dir / "rootA");
    DB().SendQuery("DELETE FROM LocalFiles WHERE FID <> 1;");
    tm.pLocal->AddFolder("/", "a");
    tm.pLocal->AddFolder("/a", "locked");
    tm.pLocal->AddFile("/a/locked", "x.txt", "x", 100);
    tm.pLocal->AddFolder("/", "b");
    RunOnce(Local);
    ASSERT_EQ(1u, RowsOf(Local, "/a/locked/x.txt").size());

    // Items walked after the bad folder still reach the table.
    tm.pLocal->AddFile("/b", "later.txt", "l", 100);
    tm.pLocal->SetHook([&](const std::string& str_op, const std::string& str_id) {
      if (str_op == "ListFolder" && str_id == "/a/locked") throw SystemError(iCode, "cannot list");
    });
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(RunOnce(Local));
    EXPECT_EQ(1u, RowsOf(Local, "/b/later.txt").size());
    // Its rows are untouched, and after three failures the tree walk skips it.
    EXPECT_EQ(1u, RowsOf(Local, "/a/locked").size());
    EXPECT_EQ(1u, RowsOf(Local, "/a/locked/x.txt").size());
    EXPECT_TRUE(Peer::Errors(M()).Check("/a/locked"));
  }
}

TEST_F(IndexTest, RootThatCannotBeListedFailsTheRunAndKeepsItsRows) {
  tm.pLocal->AddFile("/", "keep.txt", "k", 100);
  RunOnce(Local);
  tm.pLocal->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && str_id == "/") throw SystemError(ENOENT, "root gone");
  });
  EXPECT_THROW(RunOnce(Local), std::system_error);
  EXPECT_EQ(1u, RowsOf(Local, "/keep.txt").size());
  EXPECT_EQ(1u, RowsOf(Local, "/").size());
}

TEST_F(IndexTest, SymbolicLinkLoopsDoNotStopTheLocalIndex) {
  tm.upModule.reset();
  std::string str_root = dir / "rootB";
  testenv::WriteFile(str_root + "/f.txt", "f");
  mkdir((str_root + "/sub").c_str(), 0700);
  testenv::WriteFile(str_root + "/sub/g.txt", "g");
  ASSERT_EQ(0, symlink("loop2", (str_root + "/loop1").c_str()));
  ASSERT_EQ(0, symlink("loop1", (str_root + "/loop2").c_str()));
  ASSERT_EQ(0, symlink("..", (str_root + "/sub/up").c_str()));
  BuildOnRealRoot(str_root);
  RunOnce(Local);
  EXPECT_TRUE(Peer::Indexed(M())[Local].load());
  EXPECT_EQ(1u, RowsOf(Local, "/f.txt").size());
  EXPECT_EQ(1u, RowsOf(Local, "/sub/g.txt").size());
  EXPECT_EQ(0u, RowsOf(Local, "/sub/up/f.txt").size());
}

// A local entry that cannot be read (here a link through a file: ENOTDIR, whoever asks) does not
// stop the index: it is reported at once, its rows stay as they were (nothing is taken as
// deleted), the change feed goes on past it, and the report goes once it reads again or is gone.
TEST_F(IndexTest, LocalEntriesThatCannotBeReadAreReportedAndKeepTheirRows) {
  tm.upModule.reset();
  std::string str_root = dir / "rootB";
  testenv::WriteFile(str_root + "/f.txt", "f");
  mkdir((str_root + "/sub").c_str(), 0700);
  testenv::WriteFile(str_root + "/sub/g.txt", "g");
  ASSERT_EQ(0, symlink("/etc/passwd/x", (str_root + "/bad").c_str()));
  BuildOnRealRoot(str_root);
  Peer::IndexNow(M()) = [this] { return i64Now.load(); };
  ErrorManager& errors = Peer::Errors(M());
  auto fnMsg = [&](const std::string& str_info) {
    Json list = errors.GetJsonList();
    for (int i = 0; i < list.GetArraySize(); ++i) {
      if (list[i]["info"].ToString() == str_info) {
        return list[i]["type"].ToString() + " " + list[i]["msg"].ToString();
      }
    }
    return std::string();
  };

  ASSERT_NO_THROW(RunOnce(Local));
  EXPECT_TRUE(Peer::Indexed(M())[Local].load());
  EXPECT_EQ(1u, RowsOf(Local, "/f.txt").size());
  EXPECT_EQ(1u, RowsOf(Local, "/sub/g.txt").size());
  EXPECT_EQ(0u, RowsOf(Local, "/bad").size());
  EXPECT_NE(fnMsg("/bad").find("LocalIndex "), std::string::npos) << fnMsg("/bad");
  EXPECT_NE(fnMsg("/bad").find(strerror(ENOTDIR)), std::string::npos) << fnMsg("/bad");
  Events();

  // A synced folder that turns into such an entry keeps its rows and those below it.
  ASSERT_EQ(0, rename((str_root + "/sub").c_str(), (str_root + "/sub.real").c_str()));
  ASSERT_EQ(0, symlink("/etc/passwd/y", (str_root + "/sub").c_str()));
  ASSERT_NO_THROW(RunOnce(Local));
  EXPECT_TRUE(errors.Check("/sub"));
  for (const char* pszId : {"/sub", "/sub/g.txt"}) {
    DBRows rows = RowsOf(Local, pszId);
    ASSERT_EQ(1u, rows.size()) << pszId;
    EXPECT_EQ(rows[0]["DELETED"], "0") << pszId;
  }
  for (const SyncEvent& event : Events()) EXPECT_NE(event.syncState, Deleted) << event.str_fid;

  // A change of such an entry is reported and the feed goes on.
  ASSERT_EQ(0, symlink("/etc/passwd/z", (str_root + "/bad2").c_str()));
  LocalChange change("/bad2", Realpath(str_root), false, i64Now.load());
  {
    FileDB::SqliteBeginGuard guard = DB().GetBeginGuard();
    ASSERT_NO_THROW(Peer::ApplyChange(M(), change, Local));
  }
  EXPECT_TRUE(errors.Check("/bad2"));
  EXPECT_EQ(0u, RowsOf(Local, "/bad2").size());

  // Gone, or readable again: looked at a few seconds later, the reports go; the rest stays.
  ASSERT_EQ(0, unlink((str_root + "/bad").c_str()));
  ASSERT_EQ(0, unlink((str_root + "/sub").c_str()));
  ASSERT_EQ(0, rename((str_root + "/sub.real").c_str(), (str_root + "/sub").c_str()));
  Peer::RecheckUnreadable(M());
  EXPECT_TRUE(errors.Check("/bad"));  // not yet looked at again
  i64Now += 5;
  Peer::RecheckUnreadable(M());
  EXPECT_FALSE(errors.Check("/bad"));
  EXPECT_FALSE(errors.Check("/sub"));
  EXPECT_TRUE(errors.Check("/bad2"));
  EXPECT_EQ(1u, RowsOf(Local, "/sub/g.txt").size());
  EXPECT_EQ(0u, RowsOf(Local, "/bad").size());
}

// An entry that stays unreadable is looked at again 5 s after its report, then after twice the
// last pause each time, at most 5 minutes apart: its link's target may become readable without a
// change under the root to tell of it, and every look costs the NAS a lookup.
TEST_F(IndexTest, UnreadableEntryIsLookedAtAgainAfterDoublingPausesOfAtMostFiveMinutes) {
  tm.pLocal->AddFile("/", "bad", "x", 100);
  const int64_t i64Reported = i64Now.load();
  std::vector<int64_t> vLooks;  // seconds after the report
  tm.pLocal->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op != "GetFileInfo" || str_id != "/bad") return;
    vLooks.push_back(i64Now.load() - i64Reported);
    throw SystemError(EIO, "cannot read /bad");
  });
  PathChange change(*tm.pLocal, "/bad", false);
  {
    FileDB::SqliteBeginGuard guard = DB().GetBeginGuard();
    Peer::ApplyChange(M(), change, Local);
  }
  ASSERT_EQ(std::vector<int64_t>{0}, vLooks);
  ASSERT_TRUE(Peer::Errors(M()).Check("/bad"));
  vLooks.clear();
  // A local pass every second for a little over half an hour.
  for (int i = 0; i < 2000; ++i) {
    ++i64Now;
    Peer::RecheckUnreadable(M());
  }
  EXPECT_EQ((std::vector<int64_t>{5, 15, 35, 75, 155, 315, 615, 915, 1215, 1515, 1815}), vLooks);
  EXPECT_TRUE(Peer::Errors(M()).Check("/bad"));
}

// ---------------------------------------------------------------------------------------------
// Drive folder renames and moves
// ---------------------------------------------------------------------------------------------

TEST_F(IndexTest, RenamedOrMovedDriveFolderKeepsItsPairAndChildren) {
  for (bool bMove : {false, true}) {
    SCOPED_TRACE(bMove ? "move" : "rename");
    Build(dir / "rootA");
    DB().SendQuery("DELETE FROM LocalFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM RemoteFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM MapTable WHERE MID <> 1;");
    std::string str_other = tm.pRemote->AddFolder("root", "Other");
    std::string str_f = tm.pRemote->AddFolder("root", "F");
    std::string str_sub = tm.pRemote->AddFolder(str_f, "S");
    std::string str_c = tm.pRemote->AddFile(str_f, "c.txt", "c", 100);
    std::string str_d = tm.pRemote->AddFile(str_sub, "d.txt", "d", 100);
    tm.pLocal->AddFolder("/", "F");
    tm.pLocal->AddFolder("/F", "S");
    tm.pLocal->AddFile("/F", "c.txt", "c", 100);
    tm.pLocal->AddFile("/F/S", "d.txt", "d", 100);
    RunOnce(Local);
    RunOnce(Remote);
    std::vector<std::pair<std::string, std::string>> vPairs = {
        {"/F", str_f}, {"/F/S", str_sub}, {"/F/c.txt", str_c}, {"/F/S/d.txt", str_d}};
    for (auto& pair : vPairs) {
      std::string str_l = Fid(Local, pair.first), str_r = Fid(Remote, pair.second);
      ASSERT_NE("", str_l);
      ASSERT_NE("", str_r);
      std::string str_mid = DB().AddMap(str_l, str_r);  // both are lvalues
      DB().UpdateChangedState(str_mid);
    }
    Events();

    if (bMove) {
      tm.pRemote->Move(str_f, str_other);
    } else {
      tm.pRemote->Rename(str_f, "G");
    }
    RunOnce(Remote);

    EXPECT_EQ(0u, Rows(Remote, "DELETED = 1").size());
    DBRows rowsF = RowsOf(Remote, str_f);
    ASSERT_EQ(1u, rowsF.size());
    EXPECT_EQ(bMove ? "F" : "G", rowsF[0]["NAME"]);
    EXPECT_EQ(bMove ? str_other : "root", rowsF[0]["PARENT"]);
    for (auto& pair : vPairs) {
      SCOPED_TRACE(pair.first);
      DBRows vMaps = DB().GetMapInfoByFID(Fid(Remote, pair.second), Remote);
      ASSERT_EQ(1u, vMaps.size());
      EXPECT_EQ(Fid(Local, pair.first), vMaps[0]["LFID"]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A changed sync root
// ---------------------------------------------------------------------------------------------

TEST_F(IndexTest, ChangedSyncRootPairsItemsAgainAndDeletesNothing) {
  tm.pLocal->AddFile("/", "same.txt", "s", 100);
  tm.pLocal->AddFile("/", "only_a.txt", "a", 100);
  std::string str_same = tm.pRemote->AddFile("root", "same.txt", "s", 100);
  std::string str_only = tm.pRemote->AddFile("root", "only_a.txt", "a", 100);
  RunOnce(Local);
  RunOnce(Remote);
  std::string str_ls = Fid(Local, "/same.txt"), str_rs = Fid(Remote, str_same);
  DB().AddMap(str_ls, str_rs);
  std::string str_l = Fid(Local, "/only_a.txt"), str_r = Fid(Remote, str_only);
  DB().AddMap(str_l, str_r);

  // The same database under another root holding other files.
  Build(dir / "rootB");
  tm.pLocal->AddFile("/", "same.txt", "s", 100);
  tm.pLocal->AddFile("/", "only_b.txt", "b", 100);
  RunOnce(Local);

  EXPECT_EQ(1u, DB().SendQuery("SELECT * FROM MapTable;").size());
  EXPECT_EQ(0u, Rows(Local, "DELETED = 1").size());
  EXPECT_EQ(0u, RowsOf(Local, "/only_a.txt").size());
  EXPECT_EQ(1u, RowsOf(Local, "/only_b.txt").size());
  EXPECT_EQ(0u, Rows(Remote, "DELETED = 1").size());
  EXPECT_EQ(2u, Rows(Remote, "FID <> 1 AND CHANGED = 1").size());
  for (const SyncEvent& event : Events()) EXPECT_NE(Deleted, event.syncState);

  // The same root again changes nothing.
  str_ls = Fid(Local, "/same.txt");
  DB().AddMap(str_ls, str_rs);
  Build(dir / "rootB");
  tm.pLocal->AddFile("/", "same.txt", "s", 100);
  tm.pLocal->AddFile("/", "only_b.txt", "b", 100);
  RunOnce(Local);
  EXPECT_EQ(2u, DB().SendQuery("SELECT * FROM MapTable;").size());
}

// ---------------------------------------------------------------------------------------------
// Against the Drive back-end over the fake Google server
// ---------------------------------------------------------------------------------------------

class DriveIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upFake = std::make_unique<testenv::FakeGoogle>(); }
  static void TearDownTestSuite() { upFake.reset(); }

  void SetUp() override {
    upFake->Reset();
    Set_Google_Api_Config(upFake->ApiConfig());
    mkdir((dir / "conf").c_str(), 0700);
    mkdir((dir / "root").c_str(), 0700);
    upFake->WriteAuthFile(dir / "conf/auth.json");
    upAuth = std::make_unique<GoogleOAuth>(Get_Current_User(), dir / "conf/auth.json");
    GoogleDrive::Timing timing;
    timing.fnSleep = [](unsigned) {};
    SyncModule::Options options;
    options.str_conf_folder = dir / "conf";
    Sync_Setting setting;
    setting.str_LocalPath = dir / "root";
    options.setting = setting;
    options.upLocal = std::make_unique<MemoryFS>(MemoryFS::PathIds);
    options.upRemote = std::make_unique<GoogleDrive>(*upAuth, dir / "root/.@tarnwell_temp", false, timing);
    upModule = std::make_unique<SyncModule>(std::move(options));
    Peer::IndexSleep(*upModule) = [this](std::chrono::milliseconds) { Peer::Running(*upModule) = false; };
  }
  void TearDown() override { upModule.reset(); }

  void RunOnce() {
    Peer::Running(*upModule) = true;
    Peer::UpdateFileTable(*upModule, Remote);
  }
  DBRows Named(const std::string& str_name) {
    return Peer::DB(*upModule).SendQuery("SELECT * FROM RemoteFiles WHERE NAME='%q';", str_name.c_str());
  }

  static std::unique_ptr<testenv::FakeGoogle> upFake;
  testenv::TempDir dir;
  std::unique_ptr<GoogleOAuth> upAuth;
  std::unique_ptr<SyncModule> upModule;
};
std::unique_ptr<testenv::FakeGoogle> DriveIndexTest::upFake;

TEST_F(DriveIndexTest, FirstIndexWalksTheDriveAndTheFeedFollows) {
  std::string str_a = upFake->SeedFolder("A");
  std::string str_b = upFake->SeedFolder("B", str_a);
  upFake->SeedFile("deep.txt", str_b, "deep");
  upFake->SeedDoc("Notes", str_a);
  RunOnce();
  EXPECT_EQ(1u, Named("deep.txt").size());
  EXPECT_EQ(1u, Named("Notes.gdoc").size());
  EXPECT_FALSE(testenv::Exists(dir / "conf/record_stack.json"));
  upFake->SeedFile("later.txt", str_a, "later");
  RunOnce();
  EXPECT_EQ(1u, Named("later.txt").size());
}

// A Drive entry whose size or time is no real value is never recorded, and a recorded one that
// turns so keeps its row as it was, whether a listing or the change feed reports it: nothing is
// taken as deleted or changed, and each such entry is reported as failing at once.
TEST_F(DriveIndexTest, UnreadableDriveEntriesAreReportedAndKeepTheirRows) {
  ErrorManager& errors = Peer::Errors(*upModule);
  FileDB& db = Peer::DB(*upModule);
  std::string str_f = upFake->SeedFolder("F");
  std::string str_ok = upFake->SeedFile("ok.txt", "root", "ok", 1500000000);
  std::string str_keep = upFake->SeedFile("keep.txt", str_f, "keep", 1500000000);
  std::string str_first = upFake->SeedFile("first.txt", str_f, "first", 1500000000);
  upFake->ModifyItem(str_first, R"({"size": "-5"})");
  RunOnce();
  EXPECT_EQ(0u, Named("first.txt").size());
  EXPECT_TRUE(errors.Check(str_first));
  // keep.txt was synced: its row is paired with a local one.
  ASSERT_EQ(1u, Named("keep.txt").size());
  db.SendQuery("INSERT INTO LocalFiles (ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED) "
               "VALUES ('/F/keep.txt', 'keep.txt', '/F', 4, 1500000000, 0, 0, 0);");
  std::string str_lfid = db.SendQuery("SELECT FID FROM LocalFiles WHERE ID='/F/keep.txt';")[0]["FID"];
  std::string str_rfid = Named("keep.txt")[0]["FID"];
  std::string str_mid = db.AddMap(str_lfid, str_rfid);
  db.UpdateChangedState(str_mid);
  const DBRow rowKeep = Named("keep.txt")[0];
  const DBRow rowOk = Named("ok.txt")[0];
  while (!Peer::Queue(*upModule).empty()) Peer::Queue(*upModule).pop_front();

  // The folder's rename takes the rows below it away and lists it again (no change of its files
  // is in the feed); a new file in it is unreadable from the start.
  upFake->ModifyItem(str_keep, R"({"size": "lots", "record_change": false})");
  std::string str_new = upFake->SeedFile("new.txt", str_f, "new", 1500000000);
  upFake->ModifyItem(str_new, R"({"modifiedTime_text": "2017-07-14", "record_change": false})");
  upFake->ModifyItem(str_f, R"({"name": "G"})");
  // The change feed reports another.
  upFake->ModifyItem(str_ok, R"({"content": "changed", "createdTime_text": "x"})");
  RunOnce();

  EXPECT_EQ(0u, Named("new.txt").size());
  ASSERT_EQ(1u, Named("keep.txt").size());
  DBRow rowKeepNow = Named("keep.txt")[0];
  rowKeepNow["CHANGED"] = rowKeep.at("CHANGED");  // looked at again: the pair agrees
  EXPECT_EQ(rowKeep, rowKeepNow);
  ASSERT_EQ(1u, db.GetMapInfoByFID(str_rfid, Remote).size());
  ASSERT_EQ(1u, Named("ok.txt").size());
  EXPECT_EQ(rowOk, Named("ok.txt")[0]);
  EXPECT_EQ("G", db.SendQuery("SELECT NAME FROM RemoteFiles WHERE ID='%q';", str_f.c_str())[0]["NAME"]);
  // Reported under their paths where they have rows, else under their ids.
  EXPECT_TRUE(errors.Check("/G/keep.txt"));
  EXPECT_TRUE(errors.Check("/ok.txt"));
  EXPECT_TRUE(errors.Check(str_new));
  Json list = errors.GetJsonList();
  ASSERT_EQ(4, list.GetArraySize());
  for (int i = 0; i < list.GetArraySize(); ++i) {
    EXPECT_EQ("RemoteIndex", list[i]["type"].ToString());
    if (list[i]["id"].ToString() == str_keep) {
      EXPECT_EQ("The Drive reports the size 'lots' of 'keep.txt', which is not a byte count.",
                list[i]["msg"].ToString());
    }
  }
}

TEST_F(DriveIndexTest, ItemsOfOtherOwnersAreNotRecordedFromTheFeed) {
  RunOnce();
  testenv::FakeSeed seed;
  seed.strName = "theirs.txt";
  seed.bHasContent = true;
  seed.strContent = "t";
  seed.strOwner = "someone@example.com";
  upFake->Seed(seed);
  std::string str_mine = upFake->SeedFile("mine.txt", "root", "m");
  RunOnce();
  EXPECT_EQ(0u, Named("theirs.txt").size());
  ASSERT_EQ(1u, Named("mine.txt").size());
  // Handed over to someone else: it leaves the table as a listing would leave it out.
  upFake->ModifyItem(str_mine, "{\"owners\":[\"someone@example.com\"]}");
  RunOnce();
  EXPECT_EQ(0u, Named("mine.txt").size());
}

}  // namespace

namespace {

// An engine over a NAS back-end whose feed the test drives and an in-memory Drive, both taken as
// indexed, with one file a.txt synced between them.
class LocalFeed : public ::testing::Test {
 protected:
  // Builds a new engine (in a new folder) whose a.txt holds str_content.
  void Build(const std::string& str_content) {
    upModule.reset();
    upDir = std::make_unique<testenv::TempDir>();
    mkdir((*upDir / "conf").c_str(), 0700);
    auto upLocal = std::make_unique<RipeningFS>();
    auto upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
    pLocal = upLocal.get();
    pRemote = upRemote.get();
    SyncModule::Options options;
    options.str_conf_folder = *upDir / "conf";
    Sync_Setting setting;
    setting.str_LocalPath = upDir->path();
    setting.bDeleteLocal = true;
    setting.bDeleteRemote = true;
    options.setting = setting;
    options.upLocal = std::move(upLocal);
    options.upRemote = std::move(upRemote);
    upModule = std::make_unique<SyncModule>(std::move(options));
    Peer::Indexed(M())[Local] = true;
    Peer::Indexed(M())[Remote] = true;
    pLocal->AddFile("/", "a.txt", str_content, 100);
    str_r = pRemote->AddFile("root", "a.txt", str_content, 100);
    for (FileTableType side : {Local, Remote}) {
      MemoryFS& fs = side == Local ? static_cast<MemoryFS&>(*pLocal) : *pRemote;
      std::unique_ptr<FileInfo> upInfo = fs.GetFileInfo(side == Local ? "/a.txt" : str_r);
      DB().UpdateFileInfo(*upInfo, side, nullptr);
    }
    str_lfid = DB().GetFileInfoByIDParents("/a.txt", "/", Local)["FID"];
    std::string str_rfid = DB().GetFileInfoByIDParents(str_r, "root", Remote)["FID"];
    DB().UpdateChangedState(DB().AddMap(str_lfid, str_rfid));
  }
  SyncModule& M() { return *upModule; }
  FileDB& DB() { return Peer::DB(M()); }

  std::unique_ptr<testenv::TempDir> upDir;
  std::unique_ptr<SyncModule> upModule;  // declared after its folder: gone before it
  RipeningFS* pLocal = nullptr;
  MemoryFS* pRemote = nullptr;
  std::string str_r;     // the Drive copy of a.txt
  std::string str_lfid;  // the NAS copy's row
};

// Mend: a local path is an item's id only while the item is there. A deletion reported for a path
// that holds a file again (a download into a path the user freed, a file replaced by a rename
// over it) is no deletion of that file: when the sync loop runs before the new file is reported,
// the file must not be taken for deleted and its Drive copy deleted.
TEST_F(LocalFeed, ADeletionOfAPathTakenAgainDeletesNothing) {
  Build("first");

  // The file is replaced; its removal has settled, the new file's report has not. The sync loop
  // runs between the indexer's passes.
  pLocal->Remove("/a.txt");
  pLocal->AddFile("/", "a.txt", "replaced", 200);
  pLocal->Push("/a.txt", true, true);
  std::shared_ptr<std::atomic<bool>> spNewRipe = pLocal->Push("/a.txt", false);
  int iWaits = 0;
  Peer::IndexSleep(M()) = [&](std::chrono::milliseconds) {
    if (++iWaits == 1) {
      Peer::EventMode(M()) = true;
      M().EventSync();
      Peer::Pool(M()).Wait();
      *spNewRipe = true;
    } else {
      Peer::Running(M()) = false;
    }
  };
  Peer::UpdateFileTable(M(), Local);

  EXPECT_EQ(2, iWaits);
  EXPECT_FALSE(pRemote->Get(str_r).bDeleted);
  EXPECT_EQ("replaced", pRemote->Get(str_r).str_content);
  EXPECT_EQ("replaced", pLocal->Get("/a.txt").str_content);
}

// Mend: a synced NAS file renamed over another synced file of its folder is no new version of the
// file that was there: that one left (its Drive copy stays, NAS deletions not being carried
// over), and what took its path is a new item. Seen: the Drive copy of the file that was there
// overwritten with the other file's content, whatever the order of the feed's reports.
TEST(LocalRenameOver, FileRenamedOverAnotherSyncedFileLeavesThatFilesDriveCopyAlone) {
  const struct {
    const char* pszName;
    std::vector<std::pair<const char*, bool>> vReports;  // path, reported deleted
  } kCases[] = {
      {"the path taken first", {{"/a.txt", false}, {"/b.txt", true}}},
      {"the old path first", {{"/b.txt", true}, {"/a.txt", false}}},
      {"the path taken reported as removed", {{"/a.txt", true}, {"/b.txt", true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    Sync_Setting setting;
    setting.bDeleteLocal = true;
    setting.bDeleteRemote = false;
    testenv::SyncScenario s(setting);
    std::string str_ra = s.File(Remote, "root", "a.txt", "aaa", 100);
    std::string str_rb = s.File(Remote, "root", "b.txt", "bb", 200);
    s.File(Local, "/", "a.txt", "aaa", 100);
    s.File(Local, "/", "b.txt", "bb", 200);
    s.DB().UpdateChangedState(s.Map(s.Index(Local, "/a.txt"), s.Index(Remote, str_ra)));
    s.DB().UpdateChangedState(s.Map(s.Index(Local, "/b.txt"), s.Index(Remote, str_rb)));

    s.FS(Local).Remove("/a.txt");
    s.FS(Local).Rename("/b.txt", "a.txt");
    {
      FileDB::SqliteBeginGuard guard = s.DB().GetBeginGuard();
      for (const auto& report : c.vReports) {
        PathChange change(s.FS(Local), report.first, report.second);
        Peer::ApplyChange(s.M(), change, Local);
      }
    }
    s.EventPasses();
    s.FullPass();

    EXPECT_EQ(0, s.FS(Remote).Calls("UpdateFile"));
    EXPECT_FALSE(s.FS(Remote).Get(str_ra).bDeleted);
    EXPECT_EQ("aaa", s.FS(Remote).Get(str_ra).str_content);
    EXPECT_EQ("bb", s.FS(Remote).Get(str_rb).str_content);
    EXPECT_EQ("bb", s.FS(Local).Get("/a.txt").str_content);
  }
}

// A NAS item the feed reports deleted is read again; when that read fails for another reason than
// the item being gone (an I/O error, a permission taken away), nothing is taken as deleted: its
// rows stay live and no deletion reaches the Drive; the page is read again later.
TEST_F(LocalFeed, ADeletionWhoseItemCannotBeReadAgainDeletesNothing) {
  for (int iErr : {EIO, EACCES}) {
    SCOPED_TRACE(iErr);
    Build("a");

    pLocal->SetHook([iErr](const std::string& str_op, const std::string& str_id) {
      if (str_op == "GetFileInfo" && str_id == "/a.txt") {
        throw std::system_error(iErr, std::system_category(), "cannot read /a.txt");
      }
    });
    pLocal->Push("/a.txt", true, true);
    Peer::IndexSleep(M()) = [&](std::chrono::milliseconds) { Peer::Running(M()) = false; };
    // The item is reported as unreadable and the feed goes on; its rows stay.
    EXPECT_NO_THROW(Peer::UpdateFileTable(M(), Local));
    pLocal->SetHook(nullptr);
    Peer::Running(M()) = true;
    Peer::EventMode(M()) = true;
    M().EventSync();
    Peer::Pool(M()).Wait();
    Peer::TreeSync(M(), "1", true);
    Peer::Pool(M()).Wait();

    EXPECT_EQ("0", DB().GetFileInfoByFID(str_lfid, Local)["DELETED"]);
    EXPECT_EQ(1u, DB().GetMapInfoByFID(str_lfid, Local).size());
    EXPECT_FALSE(pRemote->Get(str_r).bDeleted);
    EXPECT_EQ(0, pRemote->Calls("Delete"));
  }
}

}  // namespace

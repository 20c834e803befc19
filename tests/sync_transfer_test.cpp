// Tests of the transfers, folder creation and deletions: in-memory back-ends for the engine's
// decisions, and the real local back-end with the Drive back-end over the fake Google server for
// whole transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "google_api.h"
#include "google_drive.h"
#include "local_fs.h"
#include "oauth.h"
#include "support/fake_google.h"
#include "support/memory_fs.h"
#include "support/sync_module_peer.h"
#include "support/test_env.h"
#include "tools/helpers.h"

using Peer = SyncModulePeer;
using testenv::MemoryFS;

namespace {

// A local back-end that runs a step of the test once, right after a file's content has been read
// (or a new file written) and before the transfer that did it goes on.
class ReadHookFS : public MemoryFS {
 public:
  ReadHookFS() : MemoryFS(PathIds) {}
  std::function<void()> fnAfterRead;
  std::function<void()> fnAfterPut;
  // Runs once, right after the item was looked up (what the lookup found is returned as it was).
  std::function<void(const std::string&)> fnAfterInfo;
  std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) override {
    std::unique_ptr<FileInfo> upInfo = MemoryFS::GetFileInfo(str_id);
    if (fnAfterInfo) std::exchange(fnAfterInfo, nullptr)(str_id);
    return upInfo;
  }
  std::unique_ptr<FileInfo> GetFile(File_Media& fmFile, std::string str_id) override {
    std::unique_ptr<FileInfo> upInfo = MemoryFS::GetFile(fmFile, str_id);
    if (fnAfterRead) std::exchange(fnAfterRead, nullptr)();
    return upInfo;
  }
  std::unique_ptr<FileInfo> PutFile(File_Media& fmFile, std::string str_name,
                                    std::string str_parent) override {
    std::unique_ptr<FileInfo> upInfo = MemoryFS::PutFile(fmFile, str_name, str_parent);
    if (fnAfterPut) std::exchange(fnAfterPut, nullptr)();
    return upInfo;
  }
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "conf").c_str(), 0700);
    mkdir((dir / "root").c_str(), 0700);
    Build(true, true);
  }

  // upLocal: the local back-end to use instead of a plain in-memory one (path ids).
  void Build(bool bLocalDelete, bool bRemoteDelete, std::unique_ptr<MemoryFS> upLocal = nullptr) {
    tm.upModule.reset();
    Sync_Setting setting;
    setting.str_LocalPath = dir / "root";
    setting.bDeleteLocal = bLocalDelete;
    setting.bDeleteRemote = bRemoteDelete;
    if (upLocal) {
      SyncModule::Options options;
      options.str_conf_folder = dir / "conf";
      options.setting = setting;
      tm.pLocal = upLocal.get();
      options.upLocal = std::move(upLocal);
      auto upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
      tm.pRemote = upRemote.get();
      options.upRemote = std::move(upRemote);
      tm.upModule = std::make_unique<SyncModule>(std::move(options));
    } else {
      tm = testenv::MakeTestModule(dir / "conf", setting);
    }
    Peer::Errors(M()).SetClock([this] { return tNow; });
    // The database file outlives the module: every build starts from the roots alone.
    DB().SendQuery("DELETE FROM LocalFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM RemoteFiles WHERE FID <> 1;");
    DB().SendQuery("DELETE FROM MapTable WHERE MID <> 1;");
  }
  // Lets the pause after a failure run out.
  void PassTime() { tNow += 600; }

  SyncModule& M() { return *tm.upModule; }
  FileDB& DB() { return Peer::DB(M()); }
  MemoryFS& FS(FileTableType type) { return type == Local ? *tm.pLocal : *tm.pRemote; }

  void Index(FileTableType type) {
    std::unique_ptr<FileInfo> upRoot = FS(type).GetRootInfo();
    Peer::TreeUpdate(M(), *upRoot, type, true);
  }
  void IndexBoth() {
    Index(Local);
    Index(Remote);
  }
  DBRow Row(FileTableType type, const std::string& str_id) {
    DBRows rows = DB().SendQuery("SELECT * FROM %q WHERE ID='%q';",
                                 FileDB::GetFileTableName(type).c_str(), str_id.c_str());
    return rows.size() == 1 ? rows[0] : DBRow();
  }
  // Maps the rows of two ids and marks the pair reconciled when it agrees.
  std::string Pair(const std::string& str_local, const std::string& str_remote) {
    std::string str_l = Row(Local, str_local)["FID"], str_r = Row(Remote, str_remote)["FID"];
    std::string str_mid = DB().AddMap(str_l, str_r);
    DB().UpdateChangedState(str_mid);
    return str_mid;
  }
  // A file of one name and content on both sides, indexed, paired and reconciled: what a
  // transfer between the two finds. Seen from src, the side whose copy the transfer reads.
  struct SyncedFile {
    std::string str_local, str_remote;  // the copies' ids on each side
    std::string str_mid;                // their pair
    FileTableType src, dest;
    std::string str_src, str_dest;      // the copies' ids on src and dest
  };
  SyncedFile AddSyncedFile(FileTableType src, const std::string& str_name,
                           const std::string& str_content) {
    SyncedFile f;
    f.str_local = tm.pLocal->AddFile("/", str_name, str_content, 100);
    f.str_remote = tm.pRemote->AddFile("root", str_name, str_content, 100);
    IndexBoth();
    f.str_mid = Pair(f.str_local, f.str_remote);
    f.src = src;
    f.dest = GetNextType(src);
    f.str_src = src == Local ? f.str_local : f.str_remote;
    f.str_dest = src == Local ? f.str_remote : f.str_local;
    return f;
  }
  // A fresh module with "u.txt" synced as "old" and changed on src to "new content" (time 200),
  // indexed: what an update from src finds.
  SyncedFile ChangedSyncedFile(FileTableType src) {
    Build(true, true);
    SyncedFile f = AddSyncedFile(src, "u.txt", "old");
    FS(src).SetContent(f.str_src, "new content", 200);
    Index(src);
    return f;
  }
  // Builds the module over a local back-end with read hooks (deletions on both sides).
  ReadHookFS& BuildWithReadHooks() {
    auto upLocal = std::make_unique<ReadHookFS>();
    ReadHookFS& local = *upLocal;
    Build(true, true, std::move(upLocal));
    return local;
  }
  DBRows MapsOf(FileTableType type, const std::string& str_id) {
    return DB().GetMapInfoByFID(Row(type, str_id)["FID"], type);
  }
  void Wait() { Peer::Pool(M()).Wait(); }
  // Takes every event queued so far.
  std::vector<SyncEvent> Events() {
    std::vector<SyncEvent> v;
    while (!Peer::Queue(M()).empty()) v.push_back(Peer::Queue(M()).pop_front());
    return v;
  }
  // Takes every event queued so far and keeps the failures.
  std::vector<SyncEvent> ErrorEvents() {
    std::vector<SyncEvent> v;
    for (SyncEvent& event : Events()) {
      if (event.syncState == Error) v.push_back(event);
    }
    return v;
  }
  // What an update whose destination is gone leaves: that destination's rows marked deleted with
  // one event (the only one queued), and no failure recorded under its path.
  void ExpectDestinationLeftToTheReconciliation(FileTableType dest, const std::string& str_dest_fid,
                                                const std::string& str_path) {
    std::vector<SyncEvent> vEvents = Events();
    ASSERT_EQ(1u, vEvents.size());
    EXPECT_EQ(Deleted, vEvents[0].syncState);
    EXPECT_EQ(str_dest_fid, vEvents[0].str_fid);
    EXPECT_EQ("1", DB().GetFileInfoByFID(str_dest_fid, dest)["DELETED"]);
    EXPECT_FALSE(Peer::Errors(M()).IsResting(str_path));
  }

  testenv::TempDir dir;
  testenv::TestModule tm;
  time_t tNow = 1000000;
};

// ---------------------------------------------------------------------------------------------
// New files
// ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, NewFileIsCopiedRecordedAndMappedEitherWay) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    Build(true, true);
    FileTableType dest = GetNextType(src);
    std::string str_id = FS(src).AddFile(FS(src).GetRootID(), "new.txt", "content", 1234);
    Index(src);
    DBRow row = Row(src, str_id);
    std::string str_parent = FS(dest).GetRootID();
    Peer::SyncNewFile(M(), row, src, str_parent);
    Wait();
    std::string str_new = FS(dest).Find(str_parent, "new.txt");
    ASSERT_NE("", str_new);
    EXPECT_EQ("content", FS(dest).Get(str_new).str_content);
    EXPECT_EQ(1234, FS(dest).Get(str_new).i64MTime);
    DBRows vMaps = MapsOf(src, str_id);
    ASSERT_EQ(1u, vMaps.size());
    EXPECT_EQ(Row(dest, str_new)["FID"], vMaps[0][dest == Local ? "LFID" : "RFID"]);
    EXPECT_EQ("0", Row(src, str_id)["CHANGED"]);
    EXPECT_EQ("0", Row(dest, str_new)["CHANGED"]);
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

TEST_F(TransferTest, FailingDownloadIsSkippedAfterThreeFailuresUnderItsLocalPath) {
  // The Drive folder has another name than its local counterpart.
  std::string str_folder = tm.pRemote->AddFolder("root", "Drive Name");
  std::string str_file = tm.pRemote->AddFile(str_folder, "f.txt", "f", 100);
  tm.pLocal->AddFolder("/", "Local Name");
  IndexBoth();
  Pair("/Local Name", str_folder);
  tm.pRemote->SetHook([](const std::string& str_op, const std::string&) {
    if (str_op == "GetFile") throw std::runtime_error("HTTP 500");
  });
  std::string str_parent = "/Local Name";
  for (int i = 0; i < 4; ++i) {
    DBRow row = Row(Remote, str_file);
    Peer::SyncNewFile(M(), row, Remote, str_parent);
    Wait();
    PassTime();
  }
  EXPECT_EQ(3, tm.pRemote->Calls("GetFile"));
  EXPECT_TRUE(Peer::Errors(M()).Check("/Local Name/f.txt"));
}

TEST_F(TransferTest, NoSpaceFailsBeforeAnyByteIsFetched) {
  std::string str_file = tm.pRemote->AddFile("root", "big.txt", "0123456789", 100);
  IndexBoth();
  struct Case {
    int64_t i64Free;
    bool bFails;
  } cases[] = {{9, true}, {10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i64Free);
    if (tm.pLocal->Has("/big.txt")) tm.pLocal->Remove("/big.txt");
    tm.pLocal->SetFreeSpace(c.i64Free);
    int iGets = tm.pRemote->Calls("GetFile");
    DBRow row = Row(Remote, str_file);
    std::string str_parent = "/";
    Peer::SyncNewFile(M(), row, Remote, str_parent);
    Wait();
    PassTime();
    EXPECT_EQ(c.bFails ? iGets : iGets + 1, tm.pRemote->Calls("GetFile"));
    std::vector<SyncEvent> vErrors = ErrorEvents();
    ASSERT_EQ(c.bFails ? 1u : 0u, vErrors.size());
    if (c.bFails) {
      EXPECT_NE(std::string::npos, vErrors[0].str_fid.find(strerror(ENOSPC)));
    }
  }
}

// New content that finds no room waits for it (never failing), and once it is through the
// failure is no longer listed, whichever side lacked the room.
TEST_F(TransferTest, UpdateThatFoundNoRoomWaitsAndIsForgottenOnceThrough) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    SyncedFile f = ChangedSyncedFile(src);
    FS(f.dest).SetFreeSpace(5);
    for (int i = 0; i < 4; ++i) {
      Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
      Wait();
      PassTime();
    }
    EXPECT_TRUE(Peer::Errors(M()).IsWaiting("/u.txt"));
    EXPECT_FALSE(Peer::Errors(M()).Check("/u.txt"));
    EXPECT_EQ("old", FS(f.dest).Get(f.str_dest).str_content);
    FS(f.dest).SetFreeSpace(1 << 20);
    Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
    Wait();
    EXPECT_EQ("new content", FS(f.dest).Get(f.str_dest).str_content);
    EXPECT_FALSE(Peer::Errors(M()).IsWaiting("/u.txt"));
    EXPECT_FALSE(Peer::Errors(M()).HasError());
  }
}

TEST_F(TransferTest, SizeTextThatIsNoNumberFailsLikeAnyTransfer) {
  for (const char* pszSize : {"x12", "", "99999999999999999999999"}) {
    SCOPED_TRACE(pszSize);
    std::string str_file = tm.pLocal->AddFile("/", std::string("s") + pszSize + ".txt", "s", 100);
    Index(Local);
    DBRow row = Row(Local, str_file);
    row["SIZE"] = pszSize;
    std::string str_parent = "root";
    Peer::SyncNewFile(M(), row, Local, str_parent);
    Wait();
    std::vector<SyncEvent> vErrors = ErrorEvents();
    ASSERT_EQ(1u, vErrors.size());
    EXPECT_NE(std::string::npos, vErrors[0].str_fid.find("SIZE")) << vErrors[0].str_fid;
  }
}

TEST_F(TransferTest, NewFileIsNotMappedToASourceRowThatLeftTheTable) {
  std::string str_file = tm.pLocal->AddFile("/", "gone.txt", "g", 100);
  IndexBoth();
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    // The indexer removes the source's row while the content travels.
    if (str_op == "PutFile") DB().DeleteByFileID(str_file, Local, nullptr);
  });
  DBRow row = Row(Local, str_file);
  std::string str_parent = "root";
  Peer::SyncNewFile(M(), row, Local, str_parent);
  Wait();
  std::string str_new = tm.pRemote->Find("root", "gone.txt");
  ASSERT_NE("", str_new);
  EXPECT_EQ("gone.txt", Row(Remote, str_new)["NAME"]);
  EXPECT_EQ(1u, DB().SendQuery("SELECT * FROM MapTable;").size());
}

// A NAS file removed while it goes up, and its path taken by a download recorded meanwhile: the
// upload must not pair that download's row with its copy too (seed 43).
TEST_F(TransferTest, UploadIsNotMappedToASourceRowThatADownloadTookOver) {
  std::string str_file = tm.pLocal->AddFile("/", "a.txt", "old", 100);
  std::string str_drive = tm.pRemote->AddFile("root", "a.txt", "drive", 200);
  IndexBoth();
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    if (str_op != "PutFile") return;
    tm.pLocal->Remove(str_file);
    tm.pLocal->AddFile("/", "a.txt", "drive", 200);
    DB().UpdateFileInfo(*tm.pLocal->GetFileInfo(str_file), Local, nullptr);
    Pair(str_file, str_drive);
  });
  DBRow row = Row(Local, str_file);
  std::string str_parent = "root";
  Peer::SyncNewFile(M(), row, Local, str_parent);
  Wait();
  tm.pRemote->SetHook(nullptr);
  std::string str_copy;
  for (auto& spItem : tm.pRemote->ListLive("root")) {
    if (spItem->str_content == "old") str_copy = spItem->str_id;
  }
  ASSERT_NE("", str_copy);
  DBRows vMaps = MapsOf(Local, str_file);
  ASSERT_EQ(1u, vMaps.size());
  EXPECT_EQ(Row(Remote, str_drive)["FID"], vMaps[0]["RFID"]);
  EXPECT_TRUE(MapsOf(Remote, str_copy).empty());
  // The copy is reconciled in this run, like any new Drive item.
  bool bNewEvent = false;
  for (const SyncEvent& event : Events()) {
    if (event.tableType == Remote && event.syncState == New &&
        event.str_fid == Row(Remote, str_copy)["FID"]) {
      bNewEvent = true;
    }
  }
  EXPECT_TRUE(bNewEvent);
}

// A Drive file queued for download again by a pass that met a stale event of it, while its first
// copy was on its way: once that copy is recorded, the second one is not made (seed 43).
TEST_F(TransferTest, DownloadOfADriveFileMappedMeanwhileIsNotMadeTwice) {
  std::string str_drive = tm.pRemote->AddFile("root", "a.txt", "drive", 200);
  IndexBoth();
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    if (str_op != "GetFile") return;
    std::string str_copy = tm.pLocal->AddFile("/", "a.txt", "drive", 200);
    Index(Local);
    Pair(str_copy, str_drive);
  });
  DBRow row = Row(Remote, str_drive);
  std::string str_parent = "/";
  Peer::SyncNewFile(M(), row, Remote, str_parent);
  Wait();
  tm.pRemote->SetHook(nullptr);
  EXPECT_EQ(1u, tm.pLocal->ListLive("/").size());
  EXPECT_EQ(1u, MapsOf(Remote, str_drive).size());
}

// A Drive folder move carried to the NAS (its local folder renamed, the rows below it given their
// new paths in place) while a NAS file in it goes up as new, either after its content was read or
// while the copy is put: the copy ends paired with the file under its new path. Recorded under the
// path it was read from, the file got a second row there that took the pair, and the local
// indexer's report of that path as gone then deleted the copy, leaving the file only on the NAS
// (seed 45).
TEST_F(TransferTest, UploadFollowsItsFileIntoAFolderTheEngineMovedMeanwhile) {
  // One case per call: a failed ASSERT ends only its own case.
  auto fnCase = [&](const std::string& str_when) {
    SCOPED_TRACE(str_when);
    ReadHookFS& local = BuildWithReadHooks();
    std::string str_folder = tm.pLocal->AddFolder("/", "C");
    std::string str_above = tm.pLocal->AddFolder("/", "S");
    std::string str_file = tm.pLocal->AddFile(str_folder, "a.txt", "edit", 100);
    std::string str_drive_folder = tm.pRemote->AddFolder("root", "C");
    std::string str_drive_above = tm.pRemote->AddFolder("root", "S");
    IndexBoth();
    Pair(str_folder, str_drive_folder);
    Pair(str_above, str_drive_above);
    Peer::Indexed(M())[Local] = true;
    Peer::Indexed(M())[Remote] = true;
    Peer::Queue(M()).clear();
    std::string str_folder_fid = Row(Local, str_folder)["FID"];
    // What the reconciliation of the moved Drive folder does on the sync thread.
    auto fnCarryMove = [&]() {
      tm.pRemote->Move(str_drive_folder, str_drive_above);
      FileDB::SqliteBeginGuard guard = DB().GetBeginGuard();
      std::unique_ptr<FileInfo> upMoved = tm.pLocal->Rename(str_folder, "C", str_above);
      DB().MovePathRows(Local, str_folder_fid, upMoved->GetID(), upMoved->GetName(), str_above);
    };
    if (str_when == "after the read") {
      local.fnAfterRead = fnCarryMove;
    } else {
      tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
        if (str_op == "PutFile") fnCarryMove();
      });
    }
    DBRow row = Row(Local, str_file);
    std::string str_parent = str_drive_folder;
    Peer::SyncNewFile(M(), row, Local, str_parent);
    Wait();
    tm.pRemote->SetHook(nullptr);
    // A copy not made yet is made from the new path by the event pass of this run.
    Peer::EventMode(M()) = true;
    M().EventSync();
    Wait();

    const std::string str_moved = "/S/C/a.txt";
    ASSERT_TRUE(tm.pLocal->Has(str_moved));
    EXPECT_TRUE(DB().SendQuery("SELECT * FROM LocalFiles WHERE ID='%q' AND DELETED=0;",
                               str_file.c_str())
                    .empty());
    std::vector<std::shared_ptr<MemoryFS::Item>> vCopies = tm.pRemote->ListLive(str_drive_folder);
    ASSERT_EQ(1u, vCopies.size());
    EXPECT_EQ("edit", vCopies[0]->str_content);
    DBRows vMaps = MapsOf(Local, str_moved);
    ASSERT_EQ(1u, vMaps.size());
    EXPECT_EQ(Row(Remote, vCopies[0]->str_id)["FID"], vMaps[0]["RFID"]);
    EXPECT_EQ("0", Row(Local, str_moved)["CHANGED"]);
    EXPECT_TRUE(ErrorEvents().empty());
  };
  fnCase("after the read");
  fnCase("while the copy is put");
}

// The same move right after a download was written into the folder: the file is recorded and
// paired where it is now, not under the path it no longer has (that row was reported gone at once
// and took the pair along, and the file went up again as a second copy: seed 56).
TEST_F(TransferTest, DownloadIntoAFolderTheEngineMovedMeanwhileIsPairedWhereItIs) {
  ReadHookFS& local = BuildWithReadHooks();
  std::string str_folder = tm.pLocal->AddFolder("/", "C");
  std::string str_above = tm.pLocal->AddFolder("/", "S");
  std::string str_drive_folder = tm.pRemote->AddFolder("root", "C");
  std::string str_drive_above = tm.pRemote->AddFolder("root", "S");
  std::string str_drive = tm.pRemote->AddFile(str_drive_folder, "b.txt", "drive", 100);
  IndexBoth();
  Pair(str_folder, str_drive_folder);
  Pair(str_above, str_drive_above);
  Peer::Indexed(M())[Local] = true;
  Peer::Indexed(M())[Remote] = true;
  Peer::Queue(M()).clear();
  std::string str_folder_fid = Row(Local, str_folder)["FID"];
  local.fnAfterPut = [&]() {
    tm.pRemote->Move(str_drive_folder, str_drive_above);
    FileDB::SqliteBeginGuard guard = DB().GetBeginGuard();
    std::unique_ptr<FileInfo> upMoved = tm.pLocal->Rename(str_folder, "C", str_above);
    DB().MovePathRows(Local, str_folder_fid, upMoved->GetID(), upMoved->GetName(), str_above);
  };
  DBRow row = Row(Remote, str_drive);
  std::string str_parent = str_folder;
  Peer::SyncNewFile(M(), row, Remote, str_parent);
  Wait();
  EXPECT_TRUE(Row(Local, "/C/b.txt").empty());
  EXPECT_EQ(1u, MapsOf(Local, "/S/C/b.txt").size());
  // The local index's report of the move and the event pass change nothing.
  Index(Local);
  Peer::EventMode(M()) = true;
  M().EventSync();
  Wait();

  ASSERT_EQ(1u, tm.pLocal->ListLive("/S/C").size());
  EXPECT_EQ(1u, tm.pRemote->ListLive(str_drive_folder).size());
  DBRows vMaps = MapsOf(Local, "/S/C/b.txt");
  ASSERT_EQ(1u, vMaps.size());
  EXPECT_EQ(Row(Remote, str_drive)["FID"], vMaps[0]["RFID"]);
  EXPECT_TRUE(ErrorEvents().empty());
}

// Mend: a download queued for a NAS folder that the same pass then moved after its Drive folder's
// rename (a download queued for the new place was dropped as a repeat of this one): the file is
// looked at again where its folder is now, and comes down there in this run (seed 234: it was
// lost until a full pass).
TEST_F(TransferTest, DownloadIntoAFolderTheEngineMovedBeforeItWasWrittenComesDownThere) {
  std::string str_folder = tm.pLocal->AddFolder("/", "B");
  std::string str_drive_folder = tm.pRemote->AddFolder("root", "B");
  std::string str_drive = tm.pRemote->AddFile(str_drive_folder, "a.txt", "drive", 100);
  IndexBoth();
  Pair(str_folder, str_drive_folder);
  Peer::Indexed(M())[Local] = true;
  Peer::Indexed(M())[Remote] = true;
  Peer::Queue(M()).clear();
  std::string str_folder_fid = Row(Local, str_folder)["FID"];
  // What the reconciliation of the renamed Drive folder does on the sync thread while the file
  // is fetched.
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    if (str_op != "GetFile") return;
    tm.pRemote->SetHook(nullptr);
    tm.pRemote->Rename(str_drive_folder, "A");
    FileDB::SqliteBeginGuard guard = DB().GetBeginGuard();
    std::unique_ptr<FileInfo> upMoved = tm.pLocal->Rename(str_folder, "A", "/");
    DB().MovePathRows(Local, str_folder_fid, upMoved->GetID(), upMoved->GetName(), "/");
  });
  DBRow row = Row(Remote, str_drive);
  std::string str_parent = str_folder;
  Peer::SyncNewFile(M(), row, Remote, str_parent);
  Wait();
  ASSERT_FALSE(tm.pLocal->Has("/B/a.txt"));
  Peer::EventMode(M()) = true;
  M().EventSync();
  Wait();

  ASSERT_TRUE(tm.pLocal->Has("/A/a.txt"));
  EXPECT_EQ("drive", tm.pLocal->Get("/A/a.txt").str_content);
  DBRows vMaps = MapsOf(Local, "/A/a.txt");
  ASSERT_EQ(1u, vMaps.size());
  EXPECT_EQ(Row(Remote, str_drive)["FID"], vMaps[0]["RFID"]);
  EXPECT_TRUE(ErrorEvents().empty());
}

// Mend: a new file is never created beside a copy of itself, going down or up: an unmapped copy
// with the same name (as the NAS cleans it, or with a " (n)" either side added), size and time in
// the destination folder is paired instead, without a transfer; a mapped one is left alone and
// nothing is made either.
TEST_F(TransferTest, NewFileIsNotCopiedWhereACopyOfItStands) {
  const struct {
    FileTableType src;
    const char* pszName;   // the new file
    const char* pszCopy;   // its copy in the destination folder
    const char* pszOther;  // the source-side item the copy is mapped to when it is mapped
  } kCases[] = {
      {Remote, "lt<gt>9.txt", "lt_gt_9.txt", "lt_gt_9.txt"},
      {Remote, "b.txt", "b (1).txt", "b (1).txt"},
      {Local, "lt_gt_9.txt", "lt<gt>9.txt", "other"},
      {Local, "b (1).txt", "b.txt", "other"},
      {Local, "b.txt", "b (1).txt", "other"},
  };
  for (const auto& c : kCases) {
    for (bool bCopyMapped : {false, true}) {
      SCOPED_TRACE(std::string(FileTableName[c.src]) + " " + c.pszName +
                   (bCopyMapped ? ", copy mapped" : ", copy unmapped"));
      Build(true, true);
      FileTableType dest = GetNextType(c.src);
      MemoryFS& src = FS(c.src);
      MemoryFS& dst = FS(dest);
      std::string str_new = src.AddFile(src.GetRootID(), c.pszName, "bytes", 100);
      std::string str_copy = dst.AddFile(dst.GetRootID(), c.pszCopy, "bytes", 100);
      IndexBoth();
      if (bCopyMapped) {
        std::string str_other = src.AddFile(src.GetRootID(), c.pszOther, "bytes", 100);
        Index(c.src);
        c.src == Local ? Pair(str_other, str_copy) : Pair(str_copy, str_other);
      }
      DBRow row = Row(c.src, str_new);
      std::string str_parent = dst.GetRootID();
      Peer::SyncNewFile(M(), row, c.src, str_parent);
      Wait();
      EXPECT_EQ(0, src.Calls("GetFile"));
      EXPECT_EQ(0, dst.Calls("PutFile"));
      EXPECT_EQ(1u, dst.ListLive(dst.GetRootID()).size());
      DBRows vMaps = MapsOf(c.src, str_new);
      ASSERT_EQ(bCopyMapped ? 0u : 1u, vMaps.size());
      if (!bCopyMapped) {
        EXPECT_EQ(Row(dest, str_copy)["FID"], vMaps[0][dest == Local ? "LFID" : "RFID"]);
      }
    }
  }
}

// A NAS file read for its upload, then removed and its path taken by a download recorded before
// the upload goes on: nothing is uploaded, and the download's row and pair stay as they are.
TEST_F(TransferTest, UploadIsNotMadeFromAPathADownloadTookWhileTheFileWasRead) {
  ReadHookFS& local = BuildWithReadHooks();
  std::string str_file = local.AddFile("/", "a.txt", "old", 100);
  std::string str_drive = tm.pRemote->AddFile("root", "a.txt", "drive", 200);
  IndexBoth();
  DBRow rowDownload;
  local.fnAfterRead = [&] {
    local.Remove(str_file);
    local.AddFile("/", "a.txt", "drive", 200);
    DB().UpdateFileInfo(*local.GetFileInfo(str_file), Local, nullptr);
    Pair(str_file, str_drive);
    rowDownload = Row(Local, str_file);
  };
  DBRow row = Row(Local, str_file);
  std::string str_parent = "root";
  Peer::SyncNewFile(M(), row, Local, str_parent);
  Wait();
  EXPECT_EQ(0, tm.pRemote->Calls("PutFile"));
  EXPECT_EQ(1u, tm.pRemote->ListLive("root").size());
  EXPECT_EQ(rowDownload, Row(Local, str_file));
  DBRows vMaps = MapsOf(Local, str_file);
  ASSERT_EQ(1u, vMaps.size());
  EXPECT_EQ(Row(Remote, str_drive)["FID"], vMaps[0]["RFID"]);
  EXPECT_TRUE(ErrorEvents().empty());
}

// Mend: a NAS file removed after its upload was queued, and its path taken by a download that has
// written there (its rows marked, as a download does before it writes) but is not recorded yet
// when the upload reads the path: what was read is the download, which must not go up as a
// second Drive copy of the file it came from (seed 2062: both versions of a conflict, the NAS one
// removed meanwhile; the Drive name cleaned on the NAS or not).
TEST_F(TransferTest, UploadIsNotMadeFromAPathADownloadTookBeforeItWasRead) {
  const struct {
    const char* pszDrive;
    const char* pszNas;
  } kCases[] = {{"b.txt", "b.txt"}, {"lt<gt>9.txt", "lt_gt_9.txt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszDrive);
    Build(true, true);
    std::string str_local = tm.pLocal->AddFile("/", c.pszNas, "nas", 100);
    std::string str_drive = tm.pRemote->AddFile("root", c.pszDrive, "drive", 200);
    IndexBoth();
    tm.pLocal->SetHook([&](const std::string& str_op, const std::string& str_id) {
      if (str_op != "GetFile" || str_id != str_local) return;
      tm.pLocal->SetHook(nullptr);
      DB().DeleteByFileID(str_local, Local, nullptr);
      tm.pLocal->Remove(str_local);
      tm.pLocal->AddFile("/", c.pszNas, "drive", 200);
    });
    DBRow row = Row(Local, str_local);
    std::string str_parent = "root";
    Peer::SyncNewFile(M(), row, Local, str_parent);
    Wait();
    EXPECT_EQ(0, tm.pRemote->Calls("PutFile"));
    EXPECT_EQ(1u, tm.pRemote->ListLive("root").size());
    // The path's rows are the download's to make.
    EXPECT_TRUE(
        DB().SendQuery("SELECT * FROM LocalFiles WHERE ID='%q';", str_local.c_str()).empty());
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// Mend: a new NAS file removed after it was read for its upload, its row gone from the table
// before the copy is recorded: the Drive copy is reconciled as a new item in this run (seed 43's
// fixed case, one run in sixty: it stayed unpaired on the Drive only, until a full pass).
TEST_F(TransferTest, CopyWhoseSourceRowWentWhileItTravelledIsReconciledAsNew) {
  std::string str_file = tm.pLocal->AddFile("/", "a.txt", "nas", 100);
  Index(Local);
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string&) {
    if (str_op != "PutFile") return;
    tm.pLocal->Remove(str_file);
    DB().DeleteByFileID(str_file, Local, nullptr);
  });
  DBRow row = Row(Local, str_file);
  std::string str_parent = "root";
  Peer::SyncNewFile(M(), row, Local, str_parent);
  Wait();
  tm.pRemote->SetHook(nullptr);
  auto vCopies = tm.pRemote->ListLive("root");
  ASSERT_EQ(1u, vCopies.size());
  std::string str_copy_fid = Row(Remote, vCopies[0]->str_id)["FID"];
  ASSERT_FALSE(str_copy_fid.empty());
  EXPECT_TRUE(DB().GetMapInfoByFID(str_copy_fid, Remote).empty());
  bool bNewEvent = false;
  for (const SyncEvent& event : Events()) {
    EXPECT_NE(Error, event.syncState);
    if (event.tableType == Remote && event.syncState == New && event.str_fid == str_copy_fid) {
      bNewEvent = true;
    }
  }
  EXPECT_TRUE(bNewEvent);
}

// Mend: a new file whose destination folder went before the copy was made (trashed on the Drive,
// removed on the NAS, not indexed yet) is no failure of the file: the folder's rows are marked
// deleted, so that the reconciliation brings it back with the file. Seen: three failures of the
// upload into the trashed folder, and the file skipped for good.
TEST_F(TransferTest, NewFileWhoseDestinationFolderWentIsNoFailure) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    Build(true, true);
    std::string str_lf = tm.pLocal->AddFolder("/", "F");
    std::string str_rf = tm.pRemote->AddFolder("root", "F");
    IndexBoth();
    Pair(str_lf, str_rf);
    std::string str_new = src == Local ? tm.pLocal->AddFile(str_lf, "n.txt", "n", 100)
                                       : tm.pRemote->AddFile(str_rf, "n.txt", "n", 100);
    Index(src);
    FileTableType dest = GetNextType(src);
    std::string str_dest_folder = src == Local ? str_rf : str_lf;
    if (dest == Remote) {
      tm.pRemote->Trash(str_rf);
    } else {
      tm.pLocal->Remove(str_lf);
    }
    ErrorEvents();
    DBRow row = Row(src, str_new);
    Peer::SyncNewFile(M(), row, src, str_dest_folder);
    Wait();
    std::vector<SyncEvent> vEvents = Events();
    bool bFolderDeleted = false;
    for (const SyncEvent& event : vEvents) {
      EXPECT_NE(Error, event.syncState);
      if (event.tableType == dest && event.syncState == Deleted) bFolderDeleted = true;
    }
    EXPECT_TRUE(bFolderDeleted);
    EXPECT_EQ("1", Row(dest, str_dest_folder)["DELETED"]);
    EXPECT_FALSE(Peer::Errors(M()).IsResting(src == Local ? str_new : "/F/n.txt"));
  }
}

// Rows marked deleted are never taken for the live item. Deletions off: the NAS copy of a Drive
// file is deleted, and the deletion left as it is keeps its row (marked) and its pair. A new
// Drive file of that name downloads into the freed path: the download is recorded and paired
// with its own row, not the marked one (a lookup that took both found "Dup FileInfo." and failed
// the download); and an update of it leaves the waiting pair's change standing (clearing it would
// hide the Drive change of the item that left from every later pass).
TEST_F(TransferTest, MarkedRowOfAPathIsNeverTakenForTheItemThatIsThereNow) {
  Build(false, false);
  SyncedFile f = AddSyncedFile(Remote, "a.txt", "old");
  std::string str_lfid = Row(Local, f.str_local)["FID"];
  Peer::Indexed(M())[Local] = true;
  Peer::Indexed(M())[Remote] = true;
  tm.pLocal->Remove(f.str_local);
  Index(Local);
  Peer::MapedSync(M(), f.str_mid);
  ASSERT_EQ("1", DB().GetFileInfoByFID(str_lfid, Local)["DELETED"]);
  ASSERT_EQ(1u, DB().GetMapInfoByFID(str_lfid, Local).size());

  std::string str_r2 = tm.pRemote->AddFile("root", "a.txt", "new", 300);
  Index(Remote);
  DBRow row = Row(Remote, str_r2);
  std::string str_parent = "/";
  Peer::SyncNewFile(M(), row, Remote, str_parent);
  Wait();
  EXPECT_TRUE(ErrorEvents().empty());
  DBRow live = DB().GetFileInfoByIDParents("/a.txt", "/", Local);
  EXPECT_NE(str_lfid, live["FID"]);
  DBRows vMaps = DB().GetMapInfoByFID(live["FID"], Local);
  ASSERT_EQ(1u, vMaps.size());
  EXPECT_EQ(Row(Remote, str_r2)["FID"], vMaps[0]["RFID"]);
  EXPECT_EQ(f.str_mid, DB().GetMapInfoByFID(str_lfid, Local).at(0)["MID"]);

  // A Drive change of the item that left waits in its pair; the update of the new file into the
  // same path must not clear it.
  std::string str_r1fid = Row(Remote, f.str_remote)["FID"];
  DB().SendQuery("UPDATE RemoteFiles SET CHANGED = 1 WHERE FID = %q;", str_r1fid.c_str());
  DB().SendQuery("UPDATE LocalFiles SET SIZE = 3, MTIME = 100 WHERE FID = %q;", str_lfid.c_str());
  tm.pRemote->SetContent(str_r2, "newer", 400);
  Index(Remote);
  Peer::SyncUpdateFile(M(), Remote, str_r2, "/a.txt");
  Wait();
  EXPECT_EQ("newer", tm.pLocal->Get("/a.txt").str_content);
  EXPECT_EQ("1", DB().GetFileInfoByFID(str_r1fid, Remote)["CHANGED"]);
  EXPECT_TRUE(ErrorEvents().empty());
}

TEST_F(TransferTest, VanishedUploadSourceLeavesTheTable) {
  std::string str_file = tm.pLocal->AddFile("/", "v.txt", "v", 100);
  IndexBoth();
  tm.pLocal->Remove(str_file);
  DBRow row = Row(Local, str_file);
  std::string str_parent = "root";
  Peer::SyncNewFile(M(), row, Local, str_parent);
  Wait();
  EXPECT_TRUE(Row(Local, str_file).empty());
  EXPECT_EQ(1u, ErrorEvents().size());
}

// ---------------------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, UpdateRecordsTheDestinationAndThePairAtOnce) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    SyncedFile f = ChangedSyncedFile(src);
    ASSERT_EQ("1", Row(src, f.str_src)["CHANGED"]);
    Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
    Wait();
    EXPECT_EQ("new content", FS(f.dest).Get(f.str_dest).str_content);
    EXPECT_EQ(200, FS(f.dest).Get(f.str_dest).i64MTime);
    EXPECT_EQ("11", Row(f.dest, f.str_dest)["SIZE"]);
    EXPECT_EQ("200", Row(f.dest, f.str_dest)["MTIME"]);
    EXPECT_EQ("0", Row(src, f.str_src)["CHANGED"]);
    EXPECT_EQ("0", Row(f.dest, f.str_dest)["CHANGED"]);
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// An update leaves a destination edited since the index alone: edited before the update (its
// indexer has not reported it yet: nothing is read), while the content travelled, or as it is
// written. The destination is looked at again right before it is written, and replaced only if
// still unchanged in the same step; nothing is recorded as a failure.
TEST_F(TransferTest, UpdateLeavesADestinationEditedSinceTheIndexAlone) {
  enum When { kBefore, kInTransit, kAtWrite };
  const struct {
    const char* pszName;
    When when;
    int iReads;  // reads of the source
  } kCases[] = {
      {"before the update", kBefore, 0},
      {"in transit", kInTransit, 1},
      {"at the write", kAtWrite, 1},
  };
  for (FileTableType src : {Local, Remote}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(FileTableName[src]) + " " + c.pszName);
      Build(true, true);
      SyncedFile f = AddSyncedFile(src, "e.txt", "old");
      FS(src).SetContent(f.str_src, "source edit", 200);
      Index(src);
      auto fnEdit = [&] { FS(f.dest).SetContent(f.str_dest, "destination edit", 300); };
      MemoryFS& hooked = c.when == kAtWrite ? FS(f.dest) : FS(src);
      const char* pszOp = c.when == kAtWrite ? "UpdateFile" : "GetFile";
      if (c.when == kBefore) {
        fnEdit();
      } else {
        hooked.SetHook([&](const std::string& str_op, const std::string&) {
          if (str_op == pszOp) fnEdit();
        });
      }
      Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
      Wait();
      hooked.SetHook(nullptr);
      EXPECT_EQ(c.iReads, FS(src).Calls("GetFile"));
      EXPECT_EQ("destination edit", FS(f.dest).Get(f.str_dest).str_content);
      EXPECT_TRUE(ErrorEvents().empty());
    }
  }
}

// Mend: a destination deleted (for good or to the trash) before the update is no failure of the
// update: its rows are marked deleted with events, so the reconciliation creates the changed file
// there again; no failure record is left to skip it.
TEST_F(TransferTest, UpdateWhoseDestinationIsGoneLeavesThePairToTheReconciliation) {
  struct Case {
    const char* pszName;
    FileTableType src;
    std::function<void(MemoryFS&, const std::string&)> fnRemove;
  } cases[] = {
      {"Drive copy deleted for good", Local,
       [](MemoryFS& fs, const std::string& str_id) { fs.Remove(str_id); }},
      {"Drive copy trashed", Local,
       [](MemoryFS& fs, const std::string& str_id) { fs.Delete(str_id); }},
      {"NAS copy removed", Remote,
       [](MemoryFS& fs, const std::string& str_id) { fs.Remove(str_id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Build(true, true);
    SyncedFile f = AddSyncedFile(c.src, "report.txt", "report");
    std::string str_dest_fid = Row(f.dest, f.str_dest)["FID"];
    FS(c.src).SetContent(f.str_src, "report, appended", 200);
    Index(c.src);
    c.fnRemove(FS(f.dest), f.str_dest);
    ErrorEvents();
    Peer::Indexed(M())[Local] = true;
    Peer::Indexed(M())[Remote] = true;

    Peer::SyncUpdateFile(M(), c.src, f.str_src, f.str_dest);
    Wait();

    ASSERT_NO_FATAL_FAILURE(
        ExpectDestinationLeftToTheReconciliation(f.dest, str_dest_fid, "/report.txt"));
    // The pair is now one whose destination is gone and whose source changed: created again.
    Peer::MapedSync(M(), f.str_mid);
    Wait();
    std::string str_new = FS(f.dest).Find(FS(f.dest).GetRootID(), "report.txt");
    ASSERT_NE("", str_new);
    EXPECT_EQ("report, appended", FS(f.dest).Get(str_new).str_content);
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// The destination is looked at again once the content has come: removed while it travelled, it
// ends with its rows marked deleted and events pushed, and no failure is recorded.
TEST_F(TransferTest, UpdateWhoseDestinationGoesWhileTheContentTravelsIsNoFailure) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    Build(true, true);
    SyncedFile f = AddSyncedFile(src, "t.txt", "old");
    std::string str_dest_fid = Row(f.dest, f.str_dest)["FID"];
    FS(src).SetContent(f.str_src, "new", 200);
    Index(src);
    ErrorEvents();
    FS(src).SetHook([&](const std::string& str_op, const std::string&) {
      if (str_op == "GetFile") FS(f.dest).Remove(f.str_dest);
    });
    Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
    Wait();
    FS(src).SetHook(nullptr);
    ASSERT_NO_FATAL_FAILURE(
        ExpectDestinationLeftToTheReconciliation(f.dest, str_dest_fid, "/t.txt"));
    EXPECT_EQ(0, FS(f.dest).Calls("UpdateFile"));
  }
}

// Mend: an update of a NAS file from the Drive never touches what a download put at its path
// while the update waited, and leaves the download's rows live and paired: neither when the NAS
// file was removed before the update and the path taken after the update found it gone (seed
// 326: the download's rows were marked, the pair went, and the file went up again as a second
// copy), nor when the path was freed and taken before the update looked at its destination
// (seed 326: the Drive file that had been there was written over the download).
TEST_F(TransferTest, UpdateNeverWritesOverAnItemThatTookItsPath) {
  const struct {
    const char* pszName;
    bool bTakenAfterTheLookup;  // else before the update looks at its destination
  } kCases[] = {
      {"taken after the destination was found gone", true},
      {"taken before the destination is looked at", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    ReadHookFS& local = BuildWithReadHooks();
    SyncedFile f = AddSyncedFile(Remote, "c.md", "old");
    // Another Drive file of the same name, not synced yet, and a Drive edit of the synced one.
    std::string str_other = tm.pRemote->AddFile("root", "c.md", "other", 150);
    tm.pRemote->SetContent(f.str_remote, "drive edit", 200);
    Index(Remote);
    std::string str_new_fid;
    // The download of the other Drive file lands in the freed path and is recorded and paired.
    auto fnTake = [&] {
      if (local.Has(f.str_local)) local.Remove(f.str_local);
      local.AddFile("/", "c.md", "other", 150);
      std::unique_ptr<FileInfo> upInfo = local.GetFileInfo("/c.md");
      Peer::RecordCreated(M(), *upInfo, Local, nullptr);
      str_new_fid = DB().GetFileInfoByIDParents("/c.md", "/", Local)["FID"];
      std::string str_mid = DB().AddMap(str_new_fid, Row(Remote, str_other)["FID"]);
      if (!c.bTakenAfterTheLookup) DB().UpdateChangedState(str_mid);
    };
    if (c.bTakenAfterTheLookup) {
      local.Remove(f.str_local);  // the NAS user renamed it away
      local.fnAfterInfo = [&](const std::string&) { fnTake(); };
    } else {
      tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
        if (str_op == "GetFileInfo" && str_id == f.str_remote) fnTake();
      });
    }
    Peer::SyncUpdateFile(M(), Remote, f.str_remote, f.str_local);
    Wait();
    tm.pRemote->SetHook(nullptr);
    ASSERT_FALSE(str_new_fid.empty());
    EXPECT_EQ("other", local.Get("/c.md").str_content);
    EXPECT_EQ(0, local.Calls("UpdateFile"));
    EXPECT_EQ("0", DB().GetFileInfoByFID(str_new_fid, Local)["DELETED"]);
    EXPECT_EQ(1u, DB().GetMapInfoByFID(str_new_fid, Local).size());
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// Mend: a download into a NAS path whose file the user removed (not reported yet) marks the rows
// of that path deleted before it writes there: a transfer of the removed item that reads the
// path meanwhile sees it gone, not the download as its content. The path is the one the NAS
// gives the Drive name.
TEST_F(TransferTest, DownloadIntoAFreedPathMarksItsRowsBeforeWriting) {
  const struct {
    const char* pszDrive;
    const char* pszNas;
  } kCases[] = {{"b.txt", "b.txt"}, {"q?.txt", "q_.txt"}, {"s:t.txt", "s_t.txt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszDrive);
    ReadHookFS& local = BuildWithReadHooks();
    std::string str_local = local.AddFile("/", c.pszNas, "nas", 100);
    std::string str_remote = tm.pRemote->AddFile("root", c.pszDrive, "nas", 100);
    // Another Drive file of the same name, not synced yet.
    std::string str_other = tm.pRemote->AddFile("root", c.pszDrive, "other", 200);
    IndexBoth();
    Pair(str_local, str_remote);
    std::string str_old_fid = Row(Local, str_local)["FID"];
    local.Remove(str_local);
    std::string str_marked_when_written;
    local.fnAfterPut = [&] {
      str_marked_when_written = DB().GetFileInfoByFID(str_old_fid, Local)["DELETED"];
    };
    DBRow row = Row(Remote, str_other);
    std::string str_parent = "/";
    Peer::SyncNewFile(M(), row, Remote, str_parent);
    Wait();
    EXPECT_EQ("other", local.Get(str_local).str_content);
    EXPECT_EQ("1", str_marked_when_written);
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// Mend: an update of a NAS file never uploads what a download put at its path: neither when the
// path was taken before the update was asked for (seed 307: the download's content went up over
// the removed file's Drive copy, which was then kept beside the download's source as a second
// copy), nor when it is taken while the update reads it.
TEST_F(TransferTest, UpdateIsNotMadeFromAPathADownloadTook) {
  for (bool bWhileRead : {false, true}) {
    SCOPED_TRACE(bWhileRead ? "taken while read" : "taken before");
    ReadHookFS& local = BuildWithReadHooks();
    SyncedFile f = AddSyncedFile(Local, "b.txt", "nas");
    // Another Drive file of the same name, not synced yet.
    std::string str_other = tm.pRemote->AddFile("root", "b.txt", "other", 200);
    Index(Remote);
    local.SetContent(f.str_local, "nas edit", 150);
    Index(Local);
    // The user removes the file; a download of the other Drive file takes the path: it marks
    // the removed file's rows (as it does before it writes), and is recorded there when it was
    // taken before the update was asked for.
    auto fnTaken = [&] {
      local.Remove(f.str_local);
      local.AddFile("/", "b.txt", "other", 200);
      DB().DeleteByFileID(f.str_local, Local, nullptr);
      if (bWhileRead) return;
      Peer::RecordCreated(M(), *local.GetFileInfo("/b.txt"), Local, nullptr);
      std::string str_new_fid = DB().GetFileInfoByIDParents("/b.txt", "/", Local)["FID"];
      DB().UpdateChangedState(DB().AddMap(str_new_fid, Row(Remote, str_other)["FID"]));
    };
    if (bWhileRead) {
      local.fnAfterInfo = [&](const std::string&) { fnTaken(); };
    } else {
      fnTaken();
    }
    Peer::SyncUpdateFile(M(), Local, f.str_local, f.str_remote);
    Wait();
    EXPECT_EQ("nas", tm.pRemote->Get(f.str_remote).str_content);
    EXPECT_EQ(0, tm.pRemote->Calls("UpdateFile"));
    EXPECT_TRUE(ErrorEvents().empty());
  }
}

// Mend: a copy asked for while an update of the same item runs (the update left its destination
// to the reconciliation, which creates the file again) waits for that update and is made then;
// it was dropped as a repeat of the running task (seed 245).
TEST_F(TransferTest, CopyAskedForWhileAnUpdateOfTheItemRunsIsMadeAfterIt) {
  SyncedFile f = AddSyncedFile(Local, "r.txt", "old");
  tm.pLocal->SetContent(f.str_local, "nas edit", 200);
  Index(Local);
  Peer::Indexed(M())[Local] = true;
  Peer::Indexed(M())[Remote] = true;
  std::atomic<bool> bDone{false};
  tm.pRemote->SetHook([&](const std::string& str_op, const std::string& str_id) {
    if (str_op != "GetFileInfo" || str_id != f.str_remote || bDone.exchange(true)) return;
    // While the update runs, its destination is trashed and the trash reconciled: the NAS edit
    // is to go up again as a new file.
    tm.pRemote->Delete(f.str_remote);
    Index(Remote);
    Peer::MapedSync(M(), f.str_mid);
  });
  Peer::SyncUpdateFile(M(), Local, f.str_local, f.str_remote);
  Wait();
  tm.pRemote->SetHook(nullptr);
  std::vector<std::string> vContents;
  for (auto& spItem : tm.pRemote->ListLive("root")) vContents.push_back(spItem->str_content);
  EXPECT_EQ(std::vector<std::string>{"nas edit"}, vContents);
}

// An update asked for again while the first one of the item runs waits for it, and then finds
// nothing left to do: the content travels once.
TEST_F(TransferTest, UpdateAskedForAgainWhileItRunsTravelsOnce) {
  for (FileTableType src : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[src]);
    Build(true, true);
    SyncedFile f = AddSyncedFile(src, "o.txt", "old");
    FS(src).SetContent(f.str_src, "new", 200);
    Index(src);
    std::atomic<bool> bAsked{false};
    FS(src).SetHook([&](const std::string& str_op, const std::string&) {
      if (str_op != "GetFile" || bAsked.exchange(true)) return;
      Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
    });
    Peer::SyncUpdateFile(M(), src, f.str_src, f.str_dest);
    Wait();
    FS(src).SetHook(nullptr);
    EXPECT_TRUE(bAsked);
    EXPECT_EQ(1, FS(f.dest).Calls("UpdateFile"));
    EXPECT_EQ(1, FS(src).Calls("GetFile"));
    EXPECT_EQ("new", FS(f.dest).Get(f.str_dest).str_content);
  }
}

// A destination that cannot be read for another reason than being gone fails the update as
// usual, and its rows stay as they are.
TEST_F(TransferTest, UpdateWhoseDestinationCannotBeReadFailsAndKeepsItsRows) {
  SyncedFile f = AddSyncedFile(Local, "u.txt", "old");
  tm.pLocal->SetContent(f.str_local, "new", 200);
  Index(Local);
  tm.pRemote->SetHook([](const std::string& str_op, const std::string&) {
    if (str_op == "GetFileInfo") throw std::system_error(EIO, std::system_category(), "HTTP 500");
  });
  DBRow before = Row(Remote, f.str_remote);
  Peer::SyncUpdateFile(M(), Local, f.str_local, f.str_remote);
  Wait();
  EXPECT_EQ(1u, ErrorEvents().size());
  EXPECT_EQ(before, Row(Remote, f.str_remote));
  EXPECT_TRUE(Peer::Errors(M()).IsResting("/u.txt"));
}

TEST_F(TransferTest, UpdateOfATrashedDriveSourceFailsAndDeletesItsRows) {
  SyncedFile f = AddSyncedFile(Remote, "t.txt", "t");
  // Edited (which queues the download), then trashed before the download runs.
  tm.pRemote->SetContent(f.str_remote, "t, edited", 200);
  Index(Remote);
  tm.pRemote->Delete(f.str_remote);
  Peer::SyncUpdateFile(M(), Remote, f.str_remote, f.str_local);
  Wait();
  std::vector<SyncEvent> vErrors = ErrorEvents();
  ASSERT_EQ(1u, vErrors.size());
  EXPECT_NE(std::string::npos, vErrors[0].str_fid.find(f.str_remote + " is deleted. (" + strerror(ENOENT) + ")"));
  EXPECT_EQ("1", Row(Remote, f.str_remote)["DELETED"]);
  EXPECT_EQ("t", tm.pLocal->Get(f.str_local).str_content);
}

// ---------------------------------------------------------------------------------------------
// Folder creation
// ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, NewFolderIsCreatedRecordedAndMapped) {
  tm.pLocal->AddFolder("/", "dir");
  tm.pLocal->AddFile("/", "file.txt", "f", 100);
  IndexBoth();
  DBRow row = Row(Local, "/dir");
  std::string str_parent = "root";
  std::string str_mid = Peer::SyncNewFolder(M(), row, Local, str_parent);
  std::string str_new = tm.pRemote->Find("root", "dir");
  ASSERT_NE("", str_new);
  std::map<FileTableType, DBRow> pair = DB().ListByMID(str_mid);
  EXPECT_EQ("/dir", pair[Local]["ID"]);
  EXPECT_EQ(str_new, pair[Remote]["ID"]);

  DBRow rowFile = Row(Local, "/file.txt");
  EXPECT_THROW(
      try { Peer::SyncNewFolder(M(), rowFile, Local, str_parent); } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Not Folder", e.what());
        throw;
      },
      std::runtime_error);
  EXPECT_EQ("", tm.pRemote->Find("root", "file.txt"));
}

TEST_F(TransferTest, FailedFolderCreationIsRecordedUnderItsLocalPath) {
  std::string str_folder = tm.pRemote->AddFolder("root", "d");
  IndexBoth();
  tm.pLocal->SetHook([](const std::string& str_op, const std::string&) {
    if (str_op == "CreatFolder") throw std::runtime_error("read-only");
  });
  DBRow row = Row(Remote, str_folder);
  std::string str_parent = "/";
  for (int i = 0; i < 3; ++i) EXPECT_THROW(Peer::SyncNewFolder(M(), row, Remote, str_parent), std::runtime_error);
  EXPECT_TRUE(Peer::Errors(M()).Check("/d"));
}

// ---------------------------------------------------------------------------------------------
// Deletions
// ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, DeletionsFollowTheSwitches) {
  struct Case {
    bool bUpload, bDownload, bLocalDelete, bRemoteDelete;
    bool bLocalGoes, bRemoteGoes;
  } cases[] = {
      {true, true, true, true, true, true},   {true, true, false, false, false, false},
      {false, true, true, true, true, false}, {true, false, true, true, false, true},
      {true, true, true, false, true, false}, {true, true, false, true, false, true},
  };
  for (const Case& c : cases) {
    Build(c.bLocalDelete, c.bRemoteDelete);
    Peer::Setting(M()).bEnableUpload = c.bUpload;
    Peer::Setting(M()).bEnableDownload = c.bDownload;
    SyncedFile f = AddSyncedFile(Local, "d.txt", "d");
    Peer::DeleteFile(M(), f.str_local, Local);
    Peer::DeleteFile(M(), f.str_remote, Remote);
    EXPECT_EQ(!c.bLocalGoes, tm.pLocal->Has(f.str_local));
    EXPECT_EQ(c.bRemoteGoes, tm.pRemote->Get(f.str_remote).bDeleted);
  }
}

TEST_F(TransferTest, DeleteFolderRemovesOnlyWhatWasSynced) {
  for (FileTableType side : {Local, Remote}) {
    SCOPED_TRACE(FileTableName[side]);
    Build(true, true);
    FileTableType other = GetNextType(side);
    MemoryFS& fs = FS(side);
    MemoryFS& ofs = FS(other);
    // Synced: the folder, a file, a sub-folder with a file. Never synced: one file.
    std::string str_x = fs.AddFolder(fs.GetRootID(), "X");
    std::string str_a = fs.AddFile(str_x, "a.txt", "a", 100);
    std::string str_s = fs.AddFolder(str_x, "S");
    std::string str_b = fs.AddFile(str_s, "b.txt", "b", 100);
    std::string str_ox = ofs.AddFolder(ofs.GetRootID(), "X");
    std::string str_oa = ofs.AddFile(str_ox, "a.txt", "a", 100);
    std::string str_os = ofs.AddFolder(str_ox, "S");
    std::string str_ob = ofs.AddFile(str_os, "b.txt", "b", 100);
    IndexBoth();
    auto fnPair = [&](const std::string& str_mine, const std::string& str_theirs) {
      side == Local ? Pair(str_mine, str_theirs) : Pair(str_theirs, str_mine);
    };
    fnPair(str_x, str_ox);
    fnPair(str_a, str_oa);
    fnPair(str_s, str_os);
    fnPair(str_b, str_ob);
    // The other side's copies are gone, as its indexer reported.
    DB().DeleteByFileID(str_ox, other, nullptr);

    // A file made after the last index stays, and so does the folder holding it.
    std::string str_new = fs.AddFile(str_s, "new.txt", "n", 100);
    EXPECT_NO_THROW(Peer::DeleteFolder(M(), str_x, side));
    auto fnGone = [&](const std::string& str_id) {
      return !fs.Has(str_id) || fs.Get(str_id).bDeleted;
    };
    EXPECT_TRUE(fnGone(str_a));
    EXPECT_TRUE(fnGone(str_b));
    EXPECT_FALSE(fnGone(str_new));
    EXPECT_FALSE(fnGone(str_s));
    EXPECT_FALSE(fnGone(str_x));

    // Without it, the whole folder goes, its content first.
    fs.Remove(str_new);
    EXPECT_NO_THROW(Peer::DeleteFolder(M(), str_x, side));
    EXPECT_TRUE(fnGone(str_s));
    EXPECT_TRUE(fnGone(str_x));
  }
}

// Mend: DeleteFile looks at the file as the update path looks at its destination: a file edited
// since it was synced (its indexer has not reported it yet, or its row is still changed) stays,
// and its row learns the edit.
TEST_F(TransferTest, DeleteFileKeepsAFileEditedSinceItWasSynced) {
  struct Case {
    const char* pszName;
    bool bEdit;         // edited on the back-end after the row was reconciled
    bool bRowChanged;   // the row is still waiting to be reconciled
    Peer::DeleteResult result;
  } cases[] = {
      {"as synced", false, false, Peer::DeleteResult::Deleted},
      {"edited, not indexed yet", true, false, Peer::DeleteResult::Kept},
      {"row still changed", false, true, Peer::DeleteResult::Kept},
  };
  for (FileTableType side : {Local, Remote}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FileTableName[side]) + " " + c.pszName);
      Build(true, true);
      std::string str_id = AddSyncedFile(side, "d.txt", "synced").str_src;
      if (c.bEdit) FS(side).SetContent(str_id, "edited since", 500);
      if (c.bRowChanged) DB().SetChanged(Row(side, str_id)["FID"], side);

      EXPECT_EQ(c.result, Peer::DeleteFile(M(), str_id, side));

      bool bGone = !FS(side).Has(str_id) || FS(side).Get(str_id).bDeleted;
      EXPECT_EQ(c.result == Peer::DeleteResult::Deleted, bGone);
      if (c.bEdit) {
        EXPECT_EQ("12", Row(side, str_id)["SIZE"]);
        EXPECT_EQ("1", Row(side, str_id)["CHANGED"]);
      }
    }
  }
}

// DeleteFolder removes only what was synced, is unchanged since, and is gone on the other side;
// everything else stays with the folders above it.
TEST_F(TransferTest, DeleteFolderKeepsWhatIsNotSyncedAndGone) {
  struct Case {
    const char* pszName;
    // Adds one child to the folder (and what it needs on the other side).
    std::function<void(FileTableType, const std::string&)> fnChild;
    const char* pszContent;  // the child's content, kept as it is
  } cases[] = {
      {"mapped child whose counterpart is still alive",
       [this](FileTableType side, const std::string& str_folder) {
         FileTableType other = GetNextType(side);
         std::string str_c = FS(side).AddFile(str_folder, "c.txt", "c", 100);
         std::string str_oc = FS(other).AddFile(FS(other).GetRootID(), "c.txt", "c", 100);
         IndexBoth();
         side == Local ? Pair(str_c, str_oc) : Pair(str_oc, str_c);
       },
       "c"},
      // Unmapped and unchanged, as a row is after an exclusion dropped its mapping: only the
      // mapping test keeps it.
      {"indexed child that is not mapped",
       [this](FileTableType side, const std::string& str_folder) {
         std::string str_n = FS(side).AddFile(str_folder, "n.txt", "n", 100);
         IndexBoth();
         DB().SendQuery("UPDATE %q SET CHANGED = 0 WHERE ID = '%q';",
                        FileDB::GetFileTableName(side).c_str(), str_n.c_str());
       },
       "n"},
      // Edited within the settling time: the row does not know it yet.
      {"synced child edited since",
       [this](FileTableType side, const std::string& str_folder) {
         FileTableType other = GetNextType(side);
         std::string str_a = FS(side).AddFile(str_folder, "a.txt", "a", 100);
         std::string str_ox = FS(other).Find(FS(other).GetRootID(), "X");
         std::string str_oa = FS(other).AddFile(str_ox, "a.txt", "a", 100);
         IndexBoth();
         side == Local ? Pair(str_a, str_oa) : Pair(str_oa, str_a);
         FS(side).SetContent(str_a, "edited", 500);
       },
       "edited"},
  };
  for (FileTableType side : {Local, Remote}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(FileTableName[side]) + " " + c.pszName);
      Build(true, true);
      FileTableType other = GetNextType(side);
      std::string str_x = FS(side).AddFolder(FS(side).GetRootID(), "X");
      std::string str_ox = FS(other).AddFolder(FS(other).GetRootID(), "X");
      IndexBoth();
      side == Local ? Pair(str_x, str_ox) : Pair(str_ox, str_x);
      c.fnChild(side, str_x);
      DB().DeleteByFileID(str_ox, other, nullptr);

      std::vector<std::string> vDeleted;
      EXPECT_EQ(Peer::DeleteResult::Kept, Peer::DeleteFolder(M(), str_x, side, &vDeleted));
      EXPECT_TRUE(vDeleted.empty());
      std::vector<std::shared_ptr<MemoryFS::Item>> vLeft = FS(side).ListLive(str_x);
      ASSERT_EQ(1u, vLeft.size());
      EXPECT_EQ(c.pszContent, vLeft[0]->str_content);
      EXPECT_FALSE(FS(side).Get(str_x).bDeleted);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole transfers: the local back-end on a real folder, the Drive back-end over the fake server
// ---------------------------------------------------------------------------------------------

class RealTransferTest : public ::testing::Test {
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
  }
  void TearDown() override { upModule.reset(); }

  void Build(const std::string& str_root) {
    GoogleDrive::Timing timing;
    timing.fnSleep = [](unsigned) {};
    SyncModule::Options options = testenv::LocalRootOptions(dir / "conf", str_root);
    options.upRemote =
        std::make_unique<GoogleDrive>(*upAuth, Path_Join(str_root, ".@tarnwell_temp"), false, timing);
    upModule = std::make_unique<SyncModule>(std::move(options));
  }
  SyncModule& M() { return *upModule; }
  FileDB& DB() { return Peer::DB(M()); }
  void IndexBoth() {
    for (FileTableType type : {Local, Remote}) {
      std::unique_ptr<FileInfo> upRoot = Peer::FS(M(), type)->GetRootInfo();
      Peer::TreeUpdate(M(), *upRoot, type, true);
    }
  }
  DBRow Row(FileTableType type, const std::string& str_id) {
    DBRows rows = DB().SendQuery("SELECT * FROM %q WHERE ID='%q';",
                                 FileDB::GetFileTableName(type).c_str(), str_id.c_str());
    return rows.size() == 1 ? rows[0] : DBRow();
  }
  std::string Pair(const std::string& str_local, const std::string& str_remote) {
    std::string str_l = Row(Local, str_local)["FID"], str_r = Row(Remote, str_remote)["FID"];
    std::string str_mid = DB().AddMap(str_l, str_r);
    DB().UpdateChangedState(str_mid);
    return str_mid;
  }
  static void SetMtime(const std::string& str_path, time_t tTime) {
    struct utimbuf times = {tTime, tTime};
    utime(str_path.c_str(), &times);
  }

  static std::unique_ptr<testenv::FakeGoogle> upFake;
  testenv::TempDir dir;
  std::unique_ptr<GoogleOAuth> upAuth;
  std::unique_ptr<SyncModule> upModule;
};
std::unique_ptr<testenv::FakeGoogle> RealTransferTest::upFake;

TEST_F(RealTransferTest, UploadDownloadAndUpdatesBothWays) {
  std::string str_root = dir / "root";
  testenv::WriteFile(str_root + "/up.txt", "from the NAS");
  SetMtime(str_root + "/up.txt", 1600000000);
  std::string str_down = upFake->SeedFile("down.txt", "root", "from the Drive", 1600000100);
  Build(str_root);
  IndexBoth();

  DBRow rowUp = Row(Local, "/up.txt");
  std::string str_remote_root = testenv::FakeGoogle::kRootId;
  Peer::SyncNewFile(M(), rowUp, Local, str_remote_root);
  DBRow rowDown = Row(Remote, str_down);
  std::string str_local_root = "/";
  Peer::SyncNewFile(M(), rowDown, Remote, str_local_root);
  Peer::Pool(M()).Wait();

  std::vector<testenv::FakeItem> vUp = upFake->FindByName("up.txt");
  ASSERT_EQ(1u, vUp.size());
  EXPECT_EQ("from the NAS", vUp[0].strContent);
  EXPECT_EQ(1600000000, vUp[0].i64ModifiedTime);
  EXPECT_EQ("from the Drive", testenv::ReadFile(str_root + "/down.txt"));
  EXPECT_EQ(1u, DB().GetMapInfoByFID(Row(Local, "/up.txt")["FID"], Local).size());
  EXPECT_EQ(1u, DB().GetMapInfoByFID(Row(Local, "/down.txt")["FID"], Local).size());

  // Updates: the NAS copy of up.txt changed; the Drive copy of down.txt changed.
  testenv::WriteFile(str_root + "/up.txt", "NAS edit");
  SetMtime(str_root + "/up.txt", 1600000200);
  upFake->ModifyItem(str_down, "{\"content\":\"Drive edit\",\"modifiedTime\":1600000300}");
  IndexBoth();
  Peer::SyncUpdateFile(M(), Local, "/up.txt", vUp[0].strId);
  Peer::SyncUpdateFile(M(), Remote, str_down, "/down.txt");
  Peer::Pool(M()).Wait();
  EXPECT_EQ("NAS edit", upFake->Item(vUp[0].strId).strContent);
  EXPECT_EQ(1600000200, upFake->Item(vUp[0].strId).i64ModifiedTime);
  EXPECT_EQ("Drive edit", testenv::ReadFile(str_root + "/down.txt"));
  EXPECT_EQ(Row(Remote, str_down)["MTIME"], Row(Local, "/down.txt")["MTIME"]);
  EXPECT_EQ("0", Row(Local, "/down.txt")["CHANGED"]);
  EXPECT_FALSE(Peer::Errors(M()).HasError());
}

TEST_F(RealTransferTest, DownloadLargerThanTheFreeSpaceFailsBeforeAnyByteIsFetched) {
  std::string str_root = dir / "small";
  mkdir(str_root.c_str(), 0700);
  testenv::TmpfsMount small(str_root, "size=256k");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.Error();
  std::string str_big = upFake->SeedFile("big.bin", "root", std::string(1024 * 1024, 'b'));
  {
    Build(str_root);
    IndexBoth();
    upFake->ClearRequests();
    DBRow row = Row(Remote, str_big);
    std::string str_parent = "/";
    Peer::SyncNewFile(M(), row, Remote, str_parent);
    Peer::Pool(M()).Wait();
    EXPECT_TRUE(upFake->Requests("files.media").empty());
    EXPECT_FALSE(testenv::Exists(str_root + "/big.bin"));
    upModule.reset();
  }
}

}  // namespace

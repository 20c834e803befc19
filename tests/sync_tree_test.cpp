// Tree walk and mapped-pair reconciliation, driven through the module's test access over two
// in-memory back-ends: which deletions, creations and transfers each state of the tables leads to,
// and what is left of rows and mappings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <thread>

#include "support/sync_scenario.h"

using testenv::Sorted;
using testenv::SyncScenario;

namespace {

// ---------------------------------------------------------------------------------------------
// MapedSync: one mapped pair "f.txt" (or folder "d") in the two roots.

enum RowState { Absent, Gone, Same, Changed, ChangedSame };

struct PairCase {
  const char* pszName;
  const char* pszKinds;  // "ff" two files, "dd" two folders, "df" local folder and Drive file
  RowState local;
  RowState remote;
  const char* pszOff;  // switches and flags turned off: up down ldel rdel lidx ridx
  std::vector<std::string> vOps;  // "{r}" stands for the Drive item's id
  const char* pszExpect;          // "map:K L:- R:K" (K kept, - gone), optional "Lc:0" "Rc:1"
};

Sync_Setting SettingFor(const std::string& str_off) {
  Sync_Setting setting;
  setting.bEnableUpload = str_off.find("up") == std::string::npos;
  setting.bEnableDownload = str_off.find("down") == std::string::npos;
  setting.bDeleteLocal = str_off.find("ldel") == std::string::npos;
  setting.bDeleteRemote = str_off.find("rdel") == std::string::npos;
  return setting;
}

std::map<std::string, std::string> ParseExpect(const std::string& str_expect) {
  std::map<std::string, std::string> mapExpect;
  std::istringstream iss(str_expect);
  std::string str_word;
  while (iss >> str_word) {
    size_t iColon = str_word.find(':');
    mapExpect[str_word.substr(0, iColon)] = str_word.substr(iColon + 1);
  }
  return mapExpect;
}

// Lays out one side of the pair in the given state; returns the row's FID (its row may be gone).
std::string LayOut(SyncScenario& s, FileTableType side, bool bFolder, RowState state,
                   std::string* pId) {
  std::string str_root = s.RootID(side);
  std::string str_content = "same";
  int64_t iMtime = 100;
  if (state == Changed) {
    str_content = side == Local ? "local-new" : "remote-newer";
    iMtime = side == Local ? 200 : 300;
  }
  *pId = bFolder ? s.Folder(side, str_root, "d") : s.File(side, str_root, "f.txt", str_content, iMtime);
  std::string str_fid = s.Index(side, *pId);
  if (state == Absent || state == Gone) s.FS(side).Remove(*pId);
  if (state == Absent) s.DropRow(side, str_fid);
  if (state == Gone) s.SetCol(side, str_fid, "DELETED", "1");
  s.SetCol(side, str_fid, "CHANGED", state == Same ? "0" : "1");
  return str_fid;
}

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.pszName; }

class MapedSyncTable : public ::testing::TestWithParam<PairCase> {};

TEST_P(MapedSyncTable, ReconcilesThePairByItsRowStates) {
  const PairCase& c = GetParam();
  std::string str_off = c.pszOff;
  SyncScenario s(SettingFor(str_off));
  std::string str_lid, str_rid;
  std::string str_lfid = LayOut(s, Local, c.pszKinds[0] == 'd', c.local, &str_lid);
  std::string str_rfid = LayOut(s, Remote, c.pszKinds[1] == 'd', c.remote, &str_rid);
  std::string str_mid = s.Map(str_lfid, str_rfid);
  s.SetIndexed(str_off.find("lidx") == std::string::npos, str_off.find("ridx") == std::string::npos);
  s.Record();

  s.MapedSync(str_mid);

  std::vector<std::string> vExpected;
  for (std::string str_op : c.vOps) {
    size_t iPos = str_op.find("{r}");
    if (iPos != std::string::npos) str_op.replace(iPos, 3, str_rid);
    vExpected.push_back(str_op);
  }
  EXPECT_EQ(s.Ops(), Sorted(vExpected));
  std::map<std::string, std::string> mapExpect = ParseExpect(c.pszExpect);
  EXPECT_EQ(s.HasMap(str_mid), mapExpect["map"] == "K") << "mapping";
  EXPECT_EQ(s.HasRow(Local, str_lfid), mapExpect["L"] == "K") << "local row";
  EXPECT_EQ(s.HasRow(Remote, str_rfid), mapExpect["R"] == "K") << "remote row";
  if (mapExpect.count("Lc")) {
    EXPECT_EQ(s.ColOf(Local, str_lfid, "CHANGED"), mapExpect["Lc"]);
  }
  if (mapExpect.count("Rc")) {
    EXPECT_EQ(s.ColOf(Remote, str_rfid, "CHANGED"), mapExpect["Rc"]);
  }
}

const PairCase kPairCases[] = {
    // Local side gone, Drive unchanged: the deletion goes to the Drive when allowed.
    {"LocalAbsentDriveSame", "ff", Absent, Same, "", {"R:Delete:{r}"}, "map:- L:- R:-"},
    {"LocalDeletedDriveSame", "ff", Gone, Same, "", {"R:Delete:{r}"}, "map:- L:- R:-"},
    // Mend: a deletion that is not carried over is left as it is (CHANGED 3 on the row marked
    // deleted, as the table marks it while a change of it waited; 0 when it left in step): the
    // pair stays, so that the item pairs with its copy again when it comes back.
    {"LocalDeletedRemoteDeleteOff", "ff", Gone, Same, "rdel", {}, "map:K L:K R:K Lc:3 Rc:0"},
    {"LocalDeletedUploadOff", "ff", Gone, Same, "up", {}, "map:K L:K R:K Lc:3 Rc:0"},
    // Mend: the Drive's row may be stale until its index is done; nothing is dropped.
    {"LocalDeletedDriveNotIndexed", "ff", Gone, Same, "ridx", {}, "map:K L:K R:K"},
    {"LocalDeletedDriveNotIndexedDeleteOff", "ff", Gone, Same, "ridx rdel", {}, "map:K L:K R:K"},
    // Local side gone, Drive changed: the Drive's version comes back.
    {"LocalDeletedDriveChanged", "ff", Gone, Changed, "", {"L:PutFile:/"}, "map:- L:- R:K Rc:0"},
    {"LocalDeletedDriveChangedDownloadOff", "ff", Gone, Changed, "down", {}, "map:- L:- R:K Rc:1"},
    {"LocalDeletedDriveChangedLocalNotIndexed", "ff", Gone, Changed, "lidx", {},
     "map:- L:- R:K Rc:1"},
    // Drive side gone, local unchanged: the deletion comes to the NAS when allowed.
    {"DriveDeletedLocalSame", "ff", Same, Gone, "", {"L:Delete:/f.txt"}, "map:- L:- R:-"},
    {"DriveAbsentLocalDeleteOff", "ff", Same, Absent, "ldel", {}, "map:- L:- R:-"},
    // Mend: left as it is, as above.
    {"DriveDeletedLocalDeleteOff", "ff", Same, Gone, "ldel", {}, "map:K L:K R:K Lc:0 Rc:3"},
    {"DriveDeletedDownloadOff", "ff", Same, Gone, "down", {}, "map:K L:K R:K Lc:0 Rc:3"},
    {"DriveDeletedLocalNotIndexed", "ff", Same, Gone, "lidx", {}, "map:K L:K R:K Lc:0 Rc:3"},
    // Drive side gone, local changed: the local version goes up again.
    {"DriveDeletedLocalChanged", "ff", Changed, Gone, "", {"R:PutFile:root"}, "map:- L:K R:- Lc:0"},
    {"DriveDeletedLocalChangedUploadOff", "ff", Changed, Gone, "up", {}, "map:- L:K R:- Lc:1"},
    {"DriveDeletedLocalChangedDriveNotIndexed", "ff", Changed, Gone, "ridx", {},
     "map:- L:K R:- Lc:1"},
    // Mend: nothing left on either side: the pair is forgotten, nothing is deleted or created.
    {"BothAbsent", "ff", Absent, Absent, "", {}, "map:- L:- R:-"},
    {"BothDeleted", "ff", Gone, Gone, "", {}, "map:- L:- R:-"},
    {"LocalAbsentDriveDeleted", "ff", Absent, Gone, "", {}, "map:- L:- R:-"},
    {"LocalDeletedDriveAbsent", "ff", Gone, Absent, "", {}, "map:- L:- R:-"},
    {"BothDeletedFolders", "dd", Gone, Gone, "", {}, "map:- L:- R:-"},
    // Both present.
    {"BothSame", "ff", Same, Same, "", {}, "map:K L:K R:K Lc:0 Rc:0"},
    {"BothChangedToTheSame", "ff", ChangedSame, ChangedSame, "", {}, "map:K L:K R:K Lc:0 Rc:0"},
    {"OnlyDriveChanged", "ff", Same, Changed, "", {"L:UpdateFile:/f.txt"}, "map:K L:K R:K"},
    {"OnlyDriveChangedDownloadOff", "ff", Same, Changed, "down", {}, "map:K L:K R:K Rc:1"},
    {"OnlyLocalChanged", "ff", Changed, Same, "", {"R:UpdateFile:{r}"}, "map:K L:K R:K"},
    {"OnlyLocalChangedUploadOff", "ff", Changed, Same, "up", {}, "map:K L:K R:K Lc:1"},
    {"OnlyLocalChangedNothingIndexed", "ff", Changed, Same, "lidx ridx", {"R:UpdateFile:{r}"},
     "map:K L:K R:K"},
    {"Conflict", "ff", Changed, Changed, "", {"L:PutFile:/", "R:PutFile:root"}, "map:- L:K R:K"},
    {"ConflictUploadOff", "ff", Changed, Changed, "up", {"L:PutFile:/"}, "map:- L:K R:K"},
    {"ConflictDownloadOff", "ff", Changed, Changed, "down", {"R:PutFile:root"}, "map:- L:K R:K"},
    // Folders.
    {"FolderDeletedLocally", "dd", Gone, Same, "", {"R:Delete:{r}"}, "map:- L:- R:-"},
    {"FolderDeletedOnDrive", "dd", Same, Gone, "", {"L:Delete:/d"}, "map:- L:- R:-"},
    {"FoldersChanged", "dd", Changed, Changed, "", {}, "map:K L:K R:K Lc:0 Rc:0"},
    {"KindsDiffer", "df", Changed, Changed, "", {}, "map:- L:K R:K"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MapedSyncTable, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                           return std::string(info.param.pszName);
                         });

TEST(MapedSync, ConflictKeepsBothVersions) {
  SyncScenario s{Sync_Setting()};
  std::string str_lid = s.File(Local, "/", "f.txt", "local-new", 200);
  std::string str_rid = s.File(Remote, "root", "f.txt", "remote-newer", 300);
  std::string str_mid = s.Map(s.Index(Local, str_lid), s.Index(Remote, str_rid));
  s.Record();

  s.MapedSync(str_mid);
  s.Ops();

  EXPECT_EQ(s.FS(Local).Get("/f.txt").str_content, "local-new");
  EXPECT_EQ(s.FS(Local).Get("/f (1).txt").str_content, "remote-newer");
  EXPECT_EQ(s.Count(Remote, "root", "f.txt"), 2);
  EXPECT_EQ(s.FS(Remote).Get(str_rid).str_content, "remote-newer");
}

TEST(MapedSync, RecreationSkipsAnItemThatFailedThreeTimes) {
  SyncScenario s{Sync_Setting()};
  std::string str_lid = s.File(Local, "/", "f.txt", "x", 1);
  std::string str_rid = s.File(Remote, "root", "f.txt", "remote-newer", 300);
  std::string str_lfid = s.Index(Local, str_lid);
  std::string str_mid = s.Map(str_lfid, s.Index(Remote, str_rid));
  s.SetCol(Local, str_lfid, "DELETED", "1");
  for (int i = 0; i < 3; ++i) SyncModulePeer::Errors(s.M()).Add("Download", "", "/f.txt", "boom", 0);
  s.Record();

  s.MapedSync(str_mid);

  EXPECT_TRUE(s.Ops().empty());
  EXPECT_FALSE(s.HasMap(str_mid));
}

TEST(MapedSync, FailuresNameTheirCause) {
  // Re-creating an item whose parent has no counterpart.
  {
    SyncScenario s{Sync_Setting()};
    std::string str_folder = s.Folder(Local, "/", "d");
    s.Index(Local, str_folder);  // not mapped
    std::string str_lfid = s.Index(Local, s.File(Local, str_folder, "f.txt", "new", 2));
    std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "f.txt", "old", 1));
    s.SetCol(Remote, str_rfid, "DELETED", "1");
    std::string str_mid = s.Map(str_lfid, str_rfid);
    try {
      s.MapedSync(str_mid);
      FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Parent map error");
    }
  }
  // A conflict whose local parent has two counterparts.
  {
    SyncScenario s{Sync_Setting()};
    std::string str_lfid = s.Index(Local, s.File(Local, "/", "f.txt", "a", 2));
    std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "f.txt", "bb", 3));
    std::string str_other = s.Index(Remote, s.Folder(Remote, "root", "other"));
    std::string str_lroot = "1";
    s.Map(str_lroot, str_other);
    std::string str_mid = s.Map(str_lfid, str_rfid);
    try {
      s.MapedSync(str_mid);
      FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Parent map error");
    }
  }
  // A mapping that no longer exists: nothing to do.
  {
    SyncScenario s{Sync_Setting()};
    s.Record();
    EXPECT_NO_THROW(s.MapedSync("42"));
    EXPECT_TRUE(s.Ops().empty());
  }
}

TEST(IsFileMatch, FilesBySizeAndTimeFoldersAlways) {
  SyncScenario s{Sync_Setting()};
  DBRow file = {{"ID", "/a"}, {"ISFOLDER", "0"}, {"SIZE", "5"}, {"MTIME", "10"}};
  DBRow same = {{"ID", "x"}, {"ISFOLDER", "0"}, {"SIZE", "5"}, {"MTIME", "10"}};
  DBRow otherTime = {{"ID", "x"}, {"ISFOLDER", "0"}, {"SIZE", "5"}, {"MTIME", "11"}};
  DBRow otherSize = {{"ID", "x"}, {"ISFOLDER", "0"}, {"SIZE", "6"}, {"MTIME", "10"}};
  DBRow folder = {{"ID", "x"}, {"ISFOLDER", "1"}, {"SIZE", "5"}, {"MTIME", "10"}};
  DBRow folder2 = {{"ID", "y"}, {"ISFOLDER", "1"}, {"SIZE", "0"}, {"MTIME", "99"}};
  EXPECT_TRUE(SyncModulePeer::IsFileMatch(s.M(), file, same));
  EXPECT_FALSE(SyncModulePeer::IsFileMatch(s.M(), file, otherTime));
  EXPECT_FALSE(SyncModulePeer::IsFileMatch(s.M(), file, otherSize));
  EXPECT_FALSE(SyncModulePeer::IsFileMatch(s.M(), file, folder));
  EXPECT_TRUE(SyncModulePeer::IsFileMatch(s.M(), folder, folder2));
  // Reading the rows adds nothing to them.
  EXPECT_EQ(file.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// TreeSync: the child rules of one walk from the roots.

struct WalkCase {
  const char* pszName;
  std::function<void(SyncScenario&)> fnSetUp;
  std::vector<std::string> vOps;
  std::function<void(SyncScenario&)> fnCheck;
};

std::string Big(size_t iBytes) { return std::string(iBytes, 'b'); }

// An unmapped local file in the root, recorded.
void LocalNew(SyncScenario& s, const std::string& str_name, const std::string& str_content = "x") {
  s.Index(Local, s.File(Local, "/", str_name, str_content, 7));
}
void RemoteNew(SyncScenario& s, const std::string& str_name, const std::string& str_content = "x") {
  s.Index(Remote, s.File(Remote, "root", str_name, str_content, 7));
}

const WalkCase kWalkCases[] = {
    {"UnmappedLocalFileUploaded", [](SyncScenario& s) { LocalNew(s, "a.txt"); },
     {"R:PutFile:root"}, nullptr},
    {"UnmappedDriveFileDownloaded", [](SyncScenario& s) { RemoteNew(s, "a.txt"); },
     {"L:PutFile:/"}, nullptr},
    {"UploadOff",
     [](SyncScenario& s) {
       s.Setting().bEnableUpload = false;
       LocalNew(s, "a.txt");
     },
     {}, nullptr},
    {"DownloadOff",
     [](SyncScenario& s) {
       s.Setting().bEnableDownload = false;
       RemoteNew(s, "a.txt");
     },
     {}, nullptr},
    {"UploadWaitsForTheDriveIndex",
     [](SyncScenario& s) {
       s.SetIndexed(true, false);
       LocalNew(s, "a.txt");
       RemoteNew(s, "b.txt");
     },
     {"L:PutFile:/"}, nullptr},
    {"DownloadWaitsForTheLocalIndex",
     [](SyncScenario& s) {
       s.SetIndexed(false, true);
       LocalNew(s, "a.txt");
       RemoteNew(s, "b.txt");
     },
     {"R:PutFile:root"}, nullptr},
    {"ExcludedNameNotTransferred",
     [](SyncScenario& s) {
       s.Setting().listExExtendName = {"*.tmp"};
       LocalNew(s, "a.tmp");
       RemoteNew(s, "b.tmp");
     },
     {}, nullptr},
    {"SizeLimitKeepsAFileOfExactlyTheLimit",
     [](SyncScenario& s) {
       s.Setting().iFileSizeLimit = 1;
       LocalNew(s, "exact.bin", Big(1 << 20));
       LocalNew(s, "over.bin", Big((1 << 20) + 1));
     },
     {"R:PutFile:root"},
     [](SyncScenario& s) {
       EXPECT_EQ(s.Count(Remote, "root", "exact.bin"), 1);
       EXPECT_EQ(s.Count(Remote, "root", "over.bin"), 0);
     }},
    {"SizeLimitZeroExcludesNothing",
     [](SyncScenario& s) {
       s.Setting().iFileSizeLimit = 0;
       LocalNew(s, "big.bin", Big((1 << 20) + 1));
     },
     {"R:PutFile:root"}, nullptr},
    {"HalfFolderRuleExcludesFilesAboveAnExcludedPath",
     [](SyncScenario& s) {
       s.Setting().listExPath = {"/a/b"};
       std::vector<std::string> v = s.MappedFolder("/", "root", "a");
       s.Index(Local, s.File(Local, v[0], "f.txt", "x", 1));
       s.Index(Remote, s.File(Remote, v[1], "g.txt", "x", 1));
     },
     {}, nullptr},
    {"HalfFolderSwitchOnSyncsThem",
     [](SyncScenario& s) {
       s.Setting().listExPath = {"/a/b"};
       s.Setting().bSyncHalfFolder = true;
       std::vector<std::string> v = s.MappedFolder("/", "root", "a");
       s.Index(Local, s.File(Local, v[0], "f.txt", "x", 1));
     },
     {"R:PutFile:{a}"}, nullptr},
    {"ExcludedFolderNotCreatedNorWalked",
     [](SyncScenario& s) {
       s.Setting().listExPath = {"/x"};
       std::string str_lx = s.Folder(Local, "/", "x");
       s.Index(Local, str_lx);
       s.Index(Local, s.File(Local, str_lx, "in.txt", "x", 1));
       s.Index(Remote, s.Folder(Remote, "root", "x"));
     },
     {}, nullptr},
    {"ExcludedMappedFolderLosesItsMappingTree",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "x");
       std::string str_lfid = s.Index(Local, s.File(Local, v[0], "in.txt", "x", 1));
       std::string str_rfid = s.Index(Remote, s.File(Remote, v[1], "in.txt", "x", 1));
       s.Map(str_lfid, str_rfid);
       s.Setting().listExPath = {"/x"};
     },
     {},
     [](SyncScenario& s) {
       DBRows maps = s.DB().SendQuery("SELECT MID FROM MapTable;");
       EXPECT_EQ(maps.size(), 1u);  // only the roots
       EXPECT_EQ(s.Count(Local, "/x", "in.txt"), 1);
     }},
    {"ExcludedMappedFileLosesItsMapping",
     [](SyncScenario& s) {
       std::string str_lfid = s.Index(Local, s.File(Local, "/", "a.tmp", "new", 2));
       std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "a.tmp", "x", 1));
       s.SetCol(Remote, str_rfid, "CHANGED", "0");
       s.Map(str_lfid, str_rfid);
       s.Setting().listExExtendName = {"*.tmp"};
     },
     {},
     [](SyncScenario& s) {
       EXPECT_EQ(s.DB().SendQuery("SELECT MID FROM MapTable;").size(), 1u);
     }},
    {"SameItemOnBothSidesIsPairedNotCopied",
     [](SyncScenario& s) {
       s.Index(Local, s.File(Local, "/", "a.txt", "same", 5));
       s.Index(Remote, s.File(Remote, "root", "a.txt", "same", 5));
     },
     {},
     [](SyncScenario& s) {
       EXPECT_EQ(s.DB().SendQuery("SELECT MID FROM MapTable;").size(), 2u);
     }},
    {"DifferentItemsOfOneNameAreBothCopied",
     [](SyncScenario& s) {
       s.Index(Local, s.File(Local, "/", "a.txt", "local", 5));
       s.Index(Remote, s.File(Remote, "root", "a.txt", "remote", 6));
     },
     {"L:PutFile:/", "R:PutFile:root"},
     [](SyncScenario& s) {
       EXPECT_EQ(s.FS(Local).Get("/a (1).txt").str_content, "remote");
       EXPECT_EQ(s.Count(Remote, "root", "a.txt"), 2);
     }},
    {"FileAndFolderOfOneNameNeverPair",
     [](SyncScenario& s) {
       s.Index(Local, s.File(Local, "/", "a", "x", 5));
       s.Index(Remote, s.Folder(Remote, "root", "a"));
     },
     {"L:CreatFolder:/", "R:PutFile:root"}, nullptr},
    {"FirstMatchingDriveFileIsPairedTheOtherDownloaded",
     [](SyncScenario& s) {
       s.Index(Local, s.File(Local, "/", "a.txt", "same", 5));
       s.Index(Remote, s.File(Remote, "root", "a.txt", "same", 5));
       s.Index(Remote, s.File(Remote, "root", "a.txt", "other", 9));
     },
     {"L:PutFile:/"},
     [](SyncScenario& s) {
       EXPECT_EQ(s.FS(Local).Get("/a (1).txt").str_content, "other");
     }},
    {"UnmappedFoldersOfOneNameArePairedAndWalked",
     [](SyncScenario& s) {
       std::string str_ld = s.Folder(Local, "/", "d");
       std::string str_rd = s.Folder(Remote, "root", "d");
       s.Index(Local, str_ld);
       s.Index(Remote, str_rd);
       s.Index(Local, s.File(Local, str_ld, "in.txt", "x", 1));
     },
     {"R:PutFile:{d}"}, nullptr},
    {"NewLocalFolderCreatedAndWalked",
     [](SyncScenario& s) {
       std::string str_ld = s.Folder(Local, "/", "d");
       s.Index(Local, str_ld);
       s.Index(Local, s.File(Local, str_ld, "in.txt", "x", 1));
     },
     {"R:CreatFolder:root", "R:PutFile:{new d}"}, nullptr},
    {"NewDriveFolderCreatedAndWalked",
     [](SyncScenario& s) {
       std::string str_rd = s.Folder(Remote, "root", "d");
       s.Index(Remote, str_rd);
       s.Index(Remote, s.File(Remote, str_rd, "in.txt", "x", 1));
     },
     {"L:CreatFolder:/", "L:PutFile:/d"}, nullptr},
    {"MappedFilesWaitForBothIndexes",
     [](SyncScenario& s) {
       std::string str_lfid = s.Index(Local, s.File(Local, "/", "a.txt", "new", 2));
       std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "a.txt", "x", 1));
       s.SetCol(Remote, str_rfid, "CHANGED", "0");
       s.Map(str_lfid, str_rfid);
       s.SetIndexed(true, false);
     },
     {}, nullptr},
    {"MappedFoldersNeedOneIndex",
     [](SyncScenario& s) {
       std::vector<std::string> v = s.MappedFolder("/", "root", "d");
       s.Index(Remote, s.File(Remote, v[1], "in.txt", "x", 1));
       s.SetIndexed(true, false);
     },
     {"L:PutFile:/d"}, nullptr},
    {"FailedThreeTimesIsSkipped",
     [](SyncScenario& s) {
       LocalNew(s, "a.txt");
       RemoteNew(s, "b.txt");
       for (int i = 0; i < 3; ++i) {
         SyncModulePeer::Errors(s.M()).Add("Upload", "/a.txt", "/a.txt", "boom", 0);
         SyncModulePeer::Errors(s.M()).Add("Download", "", "/b.txt", "boom", 0);
       }
     },
     {}, nullptr},
    // Mend: unmapped copies meet under the name the NAS gives the Drive's name.
    {"UnmappedCopiesPairUnderTheNameTheNasGivesThem",
     [](SyncScenario& s) {
       s.Index(Local, s.File(Local, "/", "lt_gt_9.txt", "same", 5));
       s.Index(Remote, s.File(Remote, "root", "lt<gt>9.txt", "same", 5));
       s.Index(Local, s.Folder(Local, "/", "a_b"));
       s.Index(Remote, s.Folder(Remote, "root", "a:b"));
     },
     {},
     [](SyncScenario& s) {
       EXPECT_EQ(s.DB().SendQuery("SELECT MID FROM MapTable;").size(), 3u);
     }},
    {"UnmappedRowMarkedDeletedIsNotCreated",
     [](SyncScenario& s) {
       std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "gone.txt", "x", 5));
       s.SetCol(Remote, str_rfid, "DELETED", "1");
     },
     {}, nullptr},
    {"DeletedFolderPairIsNotWalked",
     [](SyncScenario& s) {
       // Kept because the Drive is not indexed yet; nothing may be created inside it.
       std::vector<std::string> v = s.MappedFolder("/", "root", "d");
       std::string str_lfid = s.DB().GetFileInfoByIDParents(v[0], "/", Local).at("FID");
       s.FS(Local).Remove(v[0]);
       s.SetCol(Local, str_lfid, "DELETED", "1");
       s.SetCol(Local, str_lfid, "CHANGED", "1");
       s.Index(Remote, s.File(Remote, v[1], "in.txt", "x", 1));
       s.SetIndexed(true, false);
     },
     {},
     [](SyncScenario& s) { EXPECT_FALSE(s.FS(Local).Has("/d")); }},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.pszName; }

class TreeSyncTable : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TreeSyncTable, AppliesTheChildRules) {
  const WalkCase& c = GetParam();
  SyncScenario s{Sync_Setting()};
  c.fnSetUp(s);
  s.Record();

  s.TreeSync();

  std::vector<std::string> vOps = s.Ops();
  // Placeholders for Drive ids: "{a}" / "{d}" the Drive folder of that name in the root, "{new d}"
  // the one created by this walk.
  std::vector<std::string> vExpected;
  for (std::string str_op : c.vOps) {
    for (const char* pszName : {"a", "d"}) {
      std::string str_ph = std::string("{") + pszName + "}";
      size_t iPos = str_op.find(str_ph);
      if (iPos != std::string::npos) str_op.replace(iPos, str_ph.size(), s.FS(Remote).Find("root", pszName));
    }
    size_t iPos = str_op.find("{new d}");
    if (iPos != std::string::npos) str_op.replace(iPos, 7, s.FS(Remote).Find("root", "d"));
    vExpected.push_back(str_op);
  }
  EXPECT_EQ(vOps, Sorted(vExpected));
  if (c.fnCheck) c.fnCheck(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeSyncTable, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                           return std::string(info.param.pszName);
                         });

TEST(TreeSync, MissingOrFilePairsAreNotWalked) {
  SyncScenario s{Sync_Setting()};
  std::string str_lfid = s.Index(Local, s.File(Local, "/", "a.txt", "x", 1));
  std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "a.txt", "x", 1));
  std::string str_mid = s.Map(str_lfid, str_rfid);
  s.Index(Local, s.File(Local, "/", "b.txt", "x", 1));
  s.Record();
  s.TreeSync("99");
  s.TreeSync(str_mid);
  EXPECT_TRUE(s.Ops().empty());
}

// Mend: a mapping dropped by an exclusion leaves the unchanged Drive copy unmapped and unlisted.
// When the exclusion is lifted and the local file is walked again, it must be paired with that
// copy (and the change carried over), not uploaded as a second file of the same name.
TEST(TreeSync, ExclusionLiftedPairsWithTheUnchangedCopyInsteadOfDuplicating) {
  SyncScenario s{Sync_Setting()};
  std::string str_lid = s.File(Local, "/", "a.txt", "v1", 1);
  std::string str_rid = s.File(Remote, "root", "a.txt", "v1", 1);
  std::string str_lfid = s.Index(Local, str_lid);
  std::string str_rfid = s.Index(Remote, str_rid);
  s.DB().UpdateChangedState(s.Map(str_lfid, str_rfid));
  // Edited locally while excluded: the walk drops the mapping.
  s.FS(Local).SetContent(str_lid, "v2 local", 2);
  s.Index(Local, str_lid);
  s.Setting().listExExtendName = {"*.txt"};
  s.TreeSync();
  ASSERT_FALSE(s.Mapped(Local, str_lfid));
  s.Setting().listExExtendName.clear();
  s.Record();

  s.TreeSync();

  EXPECT_EQ(s.Ops(), Sorted({"R:UpdateFile:" + str_rid}));
  EXPECT_EQ(s.Count(Remote, "root", "a.txt"), 1);
  EXPECT_EQ(s.FS(Remote).Get(str_rid).str_content, "v2 local");
  EXPECT_TRUE(s.Mapped(Local, str_lfid));
}

// The same after a folder exclusion came and went: the files below lost their mappings unchanged.
TEST(TreeSync, FolderExclusionLiftedPairsTheFilesBelow) {
  SyncScenario s{Sync_Setting()};
  std::vector<std::string> v = s.MappedFolder("/", "root", "x");
  std::string str_lid = s.File(Local, v[0], "in.txt", "v1", 1);
  std::string str_rid = s.File(Remote, v[1], "in.txt", "v1", 1);
  std::string str_lfid = s.Index(Local, str_lid);
  s.DB().UpdateChangedState(s.Map(str_lfid, s.Index(Remote, str_rid)));
  s.Setting().listExPath = {"/x"};
  s.TreeSync();
  s.Setting().listExPath.clear();
  s.TreeSync();  // the folders pair again; their unchanged files are not listed
  s.FS(Remote).SetContent(str_rid, "v2 remote", 5);
  s.Index(Remote, str_rid);
  s.Record();

  s.TreeSync();

  EXPECT_EQ(s.Ops(), Sorted({"L:UpdateFile:/x/in.txt"}));
  EXPECT_EQ(s.Count(Local, "/x", "in (1).txt"), 0);
  EXPECT_EQ(s.FS(Local).Get("/x/in.txt").str_content, "v2 remote");
}

// Mend: a Drive file moved into a folder that the walk reaches before the file's old pair is not
// downloaded there as a new item: its old pair follows it, and the NAS file is moved.
TEST(TreeSync, DriveFileMovedIntoAFolderWalkedFirstIsMovedNotCopied) {
  Sync_Setting setting;
  setting.bDeleteLocal = false;  // a copy would stay beside the original
  SyncScenario s(setting);
  std::vector<std::string> p = s.MappedFolder("/", "root", "P");
  std::vector<std::string> z = s.MappedFolder("/", "root", "Z");
  std::string str_rx = s.File(Remote, z[1], "x.txt", "x", 9);
  std::string str_lx = s.File(Local, z[0], "x.txt", "x", 9);
  s.DB().UpdateChangedState(s.Map(s.Index(Local, str_lx), s.Index(Remote, str_rx)));
  s.FS(Remote).Move(str_rx, p[1]);
  std::unique_ptr<FileInfo> upMoved = s.FS(Remote).GetFileInfo(str_rx);
  s.DB().UpdateFileInfo(*upMoved, Remote, nullptr);
  s.Record();

  s.TreeSync();

  EXPECT_EQ(s.Ops(), Sorted({"L:Rename:/Z/x.txt"}));
  EXPECT_EQ(s.Tree(Local), (std::vector<std::string>{"/P", "/P/x.txt=x", "/Z"}));
  EXPECT_EQ(s.DB().GetMapInfoByFID(s.DB().GetFileInfoByIDParents(str_rx, p[1], Remote).at("FID"),
                                   Remote)
                .size(),
            1u);
}

// A Drive folder renamed since the last pass hands its pair to the folder's new row; the walk
// goes on below it there, so what is new inside comes down in the same pass.
TEST(TreeSync, RenamedDriveFolderIsWalkedInTheSamePass) {
  SyncScenario s{Sync_Setting()};
  std::vector<std::string> a = s.MappedFolder("/", "root", "A");
  s.FS(Remote).Rename(a[1], "A2");
  std::unique_ptr<FileInfo> upRenamed = s.FS(Remote).GetFileInfo(a[1]);
  s.DB().UpdateFileInfo(*upRenamed, Remote, nullptr);
  s.Index(Remote, s.File(Remote, a[1], "n.txt", "n", 5));
  s.Record();

  s.FullPass();

  EXPECT_EQ(s.Ops(), Sorted({"L:PutFile:/A2", "L:Rename:/A"}));
  EXPECT_EQ(s.Tree(Local), (std::vector<std::string>{"/A2", "/A2/n.txt=n"}));
}

// Mend: a deletion held back by a failure record (failing, or resting after a failure) keeps
// the pair, so a later pass carries it over; dropping it would leave the item unknown.
TEST(MapedSync, DeletionHeldByAFailureRecordKeepsThePair) {
  for (int iFailures : {1, 3}) {
    SCOPED_TRACE(iFailures);
    Sync_Setting setting;
    setting.bDeleteLocal = true;
    setting.bDeleteRemote = true;
    SyncScenario s(setting);
    std::string str_lid = s.File(Local, "/", "f.txt", "x", 1);
    std::string str_rid = s.File(Remote, "root", "f.txt", "x", 1);
    std::string str_lfid = s.Index(Local, str_lid);
    std::string str_mid = s.Map(str_lfid, s.Index(Remote, str_rid));
    s.DB().UpdateChangedState(str_mid);
    s.FS(Local).Remove(str_lid);
    s.DB().DeleteByFileID(str_lid, Local, nullptr);
    for (int i = 0; i < iFailures; ++i) {
      SyncModulePeer::Errors(s.M()).Add("Upload", str_rid, "/f.txt", "boom", 0);
    }
    s.Record();

    s.MapedSync(str_mid);

    EXPECT_TRUE(s.Ops().empty());
    EXPECT_TRUE(s.HasMap(str_mid));
    EXPECT_FALSE(s.FS(Remote).Get(str_rid).bDeleted);
  }
}

// Mend: whether a side was indexed is taken when the children are read. A side whose index
// completes while the walk is in the folder was read without what its index had not reached:
// the other side's unmatched items wait for a later pass instead of being created again.
TEST(TreeSync, IndexedFlagsAreTakenWhenTheChildrenAreRead) {
  for (FileTableType late : {Remote, Local}) {
    SCOPED_TRACE(late == Remote ? "Drive indexed during the walk" : "NAS indexed during the walk");
    SyncScenario s{Sync_Setting()};
    FileTableType early = GetNextType(late);
    // "b", recorded on the late side only, is created on the early side by this walk, and the
    // late side's index completes at that moment; "c", on the early side only, comes after it.
    s.Index(late, s.Folder(late, s.RootID(late), "b"));
    s.Index(early, s.Folder(early, s.RootID(early), "c"));
    s.SetIndexed(late != Local, late != Remote);
    s.Record();
    s.OnOp([&s, early](const std::string& str_op) {
      if (str_op == std::string(early == Local ? "L:" : "R:") + "CreatFolder") s.SetIndexed(true, true);
    });
    s.TreeSync();
    EXPECT_EQ(s.Count(early, s.RootID(early), "b"), 1);
    EXPECT_EQ(s.Count(late, s.RootID(late), "c"), 0);
    // The next pass, with both sides read indexed, creates it.
    s.TreeSync();
    EXPECT_EQ(s.Count(late, s.RootID(late), "c"), 1);
  }
}

// The pairs a walk finds in a folder are recorded in one transaction per folder, and confirmed
// at once (both rows no longer changed), so that later passes do not list them again.
TEST(TreeSync, PairsOfAFolderAreRecordedTogetherAndConfirmed) {
  const int kFiles = 30;
  SyncScenario s{Sync_Setting()};
  std::string str_ld = s.Folder(Local, "/", "d");
  std::string str_rd = s.Folder(Remote, "root", "d");
  s.Index(Local, str_ld);
  s.Index(Remote, str_rd);
  for (int i = 0; i < kFiles; ++i) {
    std::string str_name = "f" + std::to_string(i) + ".txt";
    s.Index(Local, s.File(Local, i % 2 ? "/" : str_ld, str_name, "same", 100 + i));
    s.Index(Remote, s.File(Remote, i % 2 ? "root" : str_rd, str_name, "same", 100 + i));
  }
  s.Record();
  int64_t i64Before = s.DB().CommitCount();
  s.TreeSync();
  EXPECT_EQ(s.Ops(), std::vector<std::string>{});
  // The roots' pair, "d" and every file.
  EXPECT_EQ(s.DB().SendQuery("SELECT MID FROM MapTable;").size(), static_cast<size_t>(kFiles + 2));
  EXPECT_LE(s.DB().CommitCount() - i64Before, 2);
  for (FileTableType side : {Local, Remote}) {
    EXPECT_EQ(s.DB().SendQuery("SELECT FID FROM %q WHERE CHANGED = 1 AND FID <> 1;",
                               FileDB::GetFileTableName(side).c_str()).size(), 0u);
  }
}

// Two unchanged unmapped copies of one name: which one the changed file belongs to cannot be
// told, so it is created as a new item.
TEST(TreeSync, AmbiguousUnchangedCopiesAreNotPaired) {
  SyncScenario s{Sync_Setting()};
  for (const char* pszContent : {"one", "two!"}) {
    std::string str_rfid = s.Index(Remote, s.File(Remote, "root", "a.txt", pszContent, 1));
    s.SetCol(Remote, str_rfid, "CHANGED", "0");
  }
  s.Index(Local, s.File(Local, "/", "a.txt", "three", 2));
  s.Record();
  s.TreeSync();
  EXPECT_EQ(s.Ops(), Sorted({"R:PutFile:root"}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Whole runs on the in-memory back-ends: the indexers, the event passes and full passes, as the
// daemon runs them, from a synced layout through one change on either side or both.

namespace {

struct FlowCase {
  const char* pszName;
  // The changes and the indexer runs that report them (the rest of the run is common).
  std::function<void(SyncScenario&, std::map<std::string, std::string>&)> fnAct;
  std::vector<std::string> vLocal, vRemote;  // the trees the run ends with
  std::vector<std::string> vOps;             // {"*"}: not looked at
  const char* pszOff = "";                   // "ldel rdel": deletions not carried over
};

// Drive: A/a.txt, Other, x.txt; NAS: B/b.txt, report.txt; both deletion switches on unless the
// case says otherwise.
const std::vector<std::string> kSynced = {"/A",     "/A/a.txt=a",          "/B",
                                          "/B/b.txt=b", "/Other", "/report.txt=report",
                                          "/x.txt=x"};

std::vector<std::string> With(std::vector<std::string> v, const std::vector<std::string>& vAdd,
                              const std::vector<std::string>& vRemove = {}) {
  for (const std::string& str_gone : vRemove) v.erase(std::find(v.begin(), v.end(), str_gone));
  v.insert(v.end(), vAdd.begin(), vAdd.end());
  std::sort(v.begin(), v.end());
  return v;
}

// A tree as its paths read with every " (n)" that a taken name got left out.
std::vector<std::string> WithoutCopySuffixes(std::vector<std::string> v) {
  for (std::string& str_entry : v) {
    for (size_t iOpen = str_entry.find(" ("); iOpen != std::string::npos;
         iOpen = str_entry.find(" (", iOpen)) {
      size_t iClose = str_entry.find(')', iOpen);
      bool bDigits = iClose != std::string::npos && iClose > iOpen + 2;
      for (size_t i = iOpen + 2; bDigits && i < iClose; ++i) {
        if (str_entry[i] < '0' || str_entry[i] > '9') bDigits = false;
      }
      if (bDigits) {
        str_entry.erase(iOpen, iClose + 1 - iOpen);
      } else {
        ++iOpen;
      }
    }
  }
  std::sort(v.begin(), v.end());
  return v;
}

void IndexBoth(SyncScenario& s) {
  s.RunIndexer(Local);
  s.RunIndexer(Remote);
}

const FlowCase kFlowCases[] = {
    // Mend: a mapped Drive folder renamed or moved takes its NAS folder along in the same pass,
    // in place (no transfer), and the NAS's own report of the move changes nothing.
    {"DriveFolderRenamed",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["A"], "A-renamed");
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/A-renamed", "/A-renamed/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/A-renamed", "/A-renamed/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     {"L:Rename:/A"}},
    {"DriveFolderMoved",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Move(ids["A"], ids["Other"]);
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/Other/A", "/Other/A/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/Other/A", "/Other/A/a.txt=a"}, {"/A", "/A/a.txt=a"}), {"L:Rename:/A"}},
    {"DriveFolderMovedIntoANewFolder",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Move(ids["A"], s.FS(Remote).AddFolder("root", "N"));
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/N", "/N/A", "/N/A/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/N", "/N/A", "/N/A/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     {"L:CreatFolder:/", "L:Rename:/A"}},
    {"DriveFolderRenamedToANameTheNasCleans",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["A"], "a<b>");
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/a_b_", "/a_b_/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/a<b>", "/a<b>/a.txt=a"}, {"/A", "/A/a.txt=a"}), {"L:Rename:/A"}},
    {"DriveFolderRenamedToANameTakenOnTheNas",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["A"], "B");
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/B (1)", "/B (1)/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/B", "/B/a.txt=a"}, {"/A", "/A/a.txt=a"}), {"L:Rename:/A"}},
    // The NAS folder went meanwhile: nothing is moved; the NAS's deletion and the Drive's rename
    // then meet as a deleted folder whose counterpart changed.
    {"DriveFolderRenamedWhileTheNasFolderWasDeleted",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["A"], "A-renamed");
       s.FS(Local).Remove("/A");
       s.RunIndexer(Remote);
       s.EventPasses();
       s.RunIndexer(Local);
     },
     With(kSynced, {"/A-renamed"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/A-renamed"}, {"/A", "/A/a.txt=a"}), {"*"}},
    // Mend: what a deletion keeps (new or changed since the last sync) stays known and comes back
    // to the side that deleted it, in the same run.
    {"NasDeletesAFolderTheDriveAddedTo",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Local).Remove("/B");
       s.FS(Remote).AddFile(ids["B"], "new.txt", "new", 50);
       IndexBoth(s);
     },
     With(kSynced, {"/B/new.txt=new"}, {"/B/b.txt=b"}),
     With(kSynced, {"/B/new.txt=new"}, {"/B/b.txt=b"}), {"*"}},
    {"DriveDeletesAFolderTheNasAddedTo",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Remove(ids["A"]);
       s.FS(Local).AddFile("/A", "new.txt", "new", 50);
       IndexBoth(s);
     },
     With(kSynced, {"/A/new.txt=new"}, {"/A/a.txt=a"}),
     With(kSynced, {"/A/new.txt=new"}, {"/A/a.txt=a"}), {"*"}},
    // Mend: a deleted file whose other copy was edited and not indexed yet is not deleted there;
    // the edit comes back.
    {"NasDeletesAFileTheDriveJustEdited",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Local).Remove("/report.txt");
       s.FS(Remote).SetContent(ids["report.txt"], "report v2", 500);
       s.RunIndexer(Local);
     },
     With(kSynced, {"/report.txt=report v2"}, {"/report.txt=report"}),
     With(kSynced, {"/report.txt=report v2"}, {"/report.txt=report"}), {"L:PutFile:/"}},
    // Mend: a NAS edit whose Drive copy was deleted for good before the upload is uploaded again
    // at once, as a new file; no failure holds it back.
    {"NasEditWhoseDriveCopyWasDeletedForGood",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Local).SetContent("/report.txt", "report, appended", 600);
       s.FS(Remote).Remove(ids["report.txt"]);
       s.RunIndexer(Local);
     },
     With(kSynced, {"/report.txt=report, appended"}, {"/report.txt=report"}),
     With(kSynced, {"/report.txt=report, appended"}, {"/report.txt=report"}), {"R:PutFile:root"}},
    // Mend: a Drive file renamed (to a name the NAS cleans) while its new content is downloaded
    // ends as one renamed copy; no pass makes another.
    {"DriveFileRenamedWhileItsNewContentIsDownloaded",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       std::string str_x = ids["x.txt"];
       s.FS(Remote).SetContent(str_x, "x v2", 700);
       s.RunIndexer(Remote);
       auto upDone = std::make_shared<std::atomic<bool>>(false);
       s.OnOp([&s, str_x, upDone](const std::string& str_op) {
         if (str_op == "R:GetFileInfo" && !upDone->exchange(true)) {
           s.FS(Remote).Rename(str_x, "lt<gt>9.txt");
         }
       });
     },
     With(kSynced, {"/lt_gt_9.txt=x v2"}, {"/x.txt=x"}),
     With(kSynced, {"/lt<gt>9.txt=x v2"}, {"/x.txt=x"}), {"L:Rename:/x.txt", "L:UpdateFile:/x.txt"}},
    // Mend: a Drive rename or move is no content change: the NAS copy follows it, and a NAS
    // edit (or a new time alone) made meanwhile goes up into the renamed file; no conflict copies.
    {"DriveFileRenamedWhileTheNasTouchedIt",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["x.txt"], "y.txt");
       s.FS(Local).SetContent("/x.txt", "x", 800);
       IndexBoth(s);
     },
     With(kSynced, {"/y.txt=x"}, {"/x.txt=x"}), With(kSynced, {"/y.txt=x"}, {"/x.txt=x"}), {"*"}},
    {"DriveFileRenamedWhileTheNasEditedIt",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["x.txt"], "y.txt");
       s.FS(Local).SetContent("/x.txt", "x, edited", 800);
       IndexBoth(s);
     },
     With(kSynced, {"/y.txt=x, edited"}, {"/x.txt=x"}),
     With(kSynced, {"/y.txt=x, edited"}, {"/x.txt=x"}), {"*"}},
    {"DriveFileMovedWhileTheNasEditedIt",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Move(ids["x.txt"], ids["Other"]);
       s.FS(Local).SetContent("/x.txt", "x, edited", 800);
       s.RunIndexer(Local);
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/Other/x.txt=x, edited"}, {"/x.txt=x"}),
     With(kSynced, {"/Other/x.txt=x, edited"}, {"/x.txt=x"}), {"*"}},
    {"DriveFolderRenamedWhileTheNasTouchedAFileInIt",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["A"], "A2");
       s.FS(Local).SetContent("/A/a.txt", "a", 800);
       IndexBoth(s);
     },
     With(kSynced, {"/A2", "/A2/a.txt=a"}, {"/A", "/A/a.txt=a"}),
     With(kSynced, {"/A2", "/A2/a.txt=a"}, {"/A", "/A/a.txt=a"}), {"*"}},
    // Two names swapped on both sides: each content once on each side.
    {"NamesSwappedOnBothSides",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       std::string str_report = ids["report.txt"];
       s.FS(Remote).Rename(ids["x.txt"], "tmp");
       s.FS(Remote).Rename(str_report, "x.txt");
       s.FS(Remote).Rename(ids["x.txt"], "report.txt");
       s.FS(Local).Rename("/x.txt", "tmp");
       s.FS(Local).Rename("/report.txt", "x.txt");
       s.FS(Local).Rename("/tmp", "report.txt");
       IndexBoth(s);
     },
     {"*"}, {"*"}, {"*"}},
    // What the mend must not do: a Drive edit that was indexed, not reconciled yet, and then
    // renamed is a change; with a NAS edit both versions stay.
    {"DriveFileEditedThenRenamedWhileTheNasEditedIt",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).SetContent(ids["x.txt"], "x, drive", 700);
       s.RunIndexer(Remote);
       s.FS(Remote).Rename(ids["x.txt"], "y.txt");
       s.FS(Local).SetContent("/x.txt", "x, nas", 800);
       IndexBoth(s);
     },
     With(kSynced, {"/y.txt=x, nas", "/y (1).txt=x, drive"}, {"/x.txt=x"}),
     With(kSynced, {"/y.txt=x, nas", "/y.txt=x, drive"}, {"/x.txt=x"}), {"*"}},
    // Mend: the Drive renamed a file whose NAS edit then went up before the Drive was polled:
    // the upload's answer shows the new name, and the NAS copy follows in the same run.
    {"DriveRenameLearnedFromAnUploadReachesTheNas",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Rename(ids["x.txt"], "y.txt");
       s.FS(Local).SetContent("/x.txt", "x, edited", 800);
       s.RunIndexer(Local);
     },
     With(kSynced, {"/y.txt=x, edited"}, {"/x.txt=x"}),
     With(kSynced, {"/y.txt=x, edited"}, {"/x.txt=x"}), {"*"}},
    // Mend: a download queued before the engine moved its NAS destination (the file's folder
    // followed a Drive rename in the same pass) is not lost: the pair is reconciled again there.
    {"DownloadWhoseDestinationTheEngineMovedMeanwhile",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       std::string str_x = ids["x.txt"];
       s.FS(Remote).Move(str_x, ids["A"]);
       s.FS(Remote).SetContent(str_x, "x v2", 700);
       s.FS(Remote).Rename(ids["A"], "A2");
       s.RunIndexer(Remote);
       s.Queue().clear();
       // The download starts only once the pass has moved the folder it writes into.
       auto upDone = std::make_shared<std::atomic<bool>>(false);
       s.OnOp([&s, upDone](const std::string& str_op) {
         if (str_op != "R:GetFileInfo" || upDone->exchange(true)) return;
         for (int i = 0; i < 500 && !s.FS(Local).Has("/A2"); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       });
       s.FullPass();
     },
     With(kSynced, {"/A2", "/A2/a.txt=a", "/A2/x.txt=x v2"}, {"/A", "/A/a.txt=a", "/x.txt=x"}),
     With(kSynced, {"/A2", "/A2/a.txt=a", "/A2/x.txt=x v2"}, {"/A", "/A/a.txt=a", "/x.txt=x"}),
     {"*"}},
    // Mend: with deletions not carried over, what a deletion leaves stays known: a Drive item
    // trashed and restored pairs with its NAS copy again, nothing is copied, with or without a
    // full NAS index (a restart) between.
    {"DriveFileTrashedAndRestoredInKeepMode",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Trash(ids["x.txt"]);
       s.RunIndexer(Remote);
       s.EventPasses();
       s.FS(Remote).Restore(ids["x.txt"]);
       s.RunIndexer(Remote);
     },
     kSynced, kSynced, {}, "ldel rdel"},
    {"DriveFileTrashedAndRestoredInKeepModeAcrossAFullNasIndex",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Trash(ids["x.txt"]);
       s.RunIndexer(Remote);
       s.EventPasses();
       s.RunIndexer(Local);
       s.EventPasses();
       s.FS(Remote).Restore(ids["x.txt"]);
       s.RunIndexer(Remote);
     },
     kSynced, kSynced, {}, "ldel rdel"},
    {"DriveFolderTrashedAndRestoredInKeepMode",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Trash(ids["A"]);
       s.RunIndexer(Remote);
       s.EventPasses();
       s.FullPass();
       s.FS(Remote).Restore(ids["A"]);
       s.RunIndexer(Remote);
     },
     kSynced, kSynced, {}, "ldel rdel"},
    {"NasFileDeletedAndPutBackInKeepMode",
     [](SyncScenario& s, std::map<std::string, std::string>&) {
       s.FS(Local).Remove("/report.txt");
       s.RunIndexer(Local);
       s.EventPasses();
       s.FS(Local).AddFile("/", "report.txt", "report", 40);
       s.RunIndexer(Local);
     },
     kSynced, kSynced, {}, "ldel rdel"},
    // What a deletion kept stands for an item that left: a new Drive file of its name is copied
    // beside it, never over it.
    {"NewDriveFileOfAKeptFilesNameIsCopiedBeside",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Trash(ids["x.txt"]);
       s.RunIndexer(Remote);
       s.EventPasses();
       s.FS(Remote).AddFile("root", "x.txt", "new x", 900);
       s.RunIndexer(Remote);
     },
     With(kSynced, {"/x (1).txt=new x"}), With(kSynced, {"/x.txt=new x"}, {"/x.txt=x"}), {"*"},
     "ldel rdel"},
    // Something new in a kept folder brings the folder back to the side that deleted it, with
    // the new item only.
    {"NasFileAddedInAFolderTheDriveTrashedInKeepMode",
     [](SyncScenario& s, std::map<std::string, std::string>& ids) {
       s.FS(Remote).Trash(ids["A"]);
       s.RunIndexer(Remote);
       s.EventPasses();
       s.FS(Local).AddFile("/A", "new.txt", "new", 950);
       s.RunIndexer(Local);
       s.EventPasses();
       s.FullPass();
     },
     With(kSynced, {"/A/new.txt=new"}), With(kSynced, {"/A/new.txt=new"}, {"/A/a.txt=a"}), {"*"},
     "ldel rdel"},
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.pszName; }

class FlowTable : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowTable, EndsWithBothTreesInStep) {
  const FlowCase& c = GetParam();
  Sync_Setting setting;
  setting.bDeleteLocal = std::string(c.pszOff).find("ldel") == std::string::npos;
  setting.bDeleteRemote = std::string(c.pszOff).find("rdel") == std::string::npos;
  SyncScenario s(setting);
  std::map<std::string, std::string> ids;
  ids["A"] = s.FS(Remote).AddFolder("root", "A");
  s.FS(Remote).AddFile(ids["A"], "a.txt", "a", 10);
  ids["Other"] = s.FS(Remote).AddFolder("root", "Other");
  ids["x.txt"] = s.FS(Remote).AddFile("root", "x.txt", "x", 20);
  s.FS(Local).AddFolder("/", "B");
  s.FS(Local).AddFile("/B", "b.txt", "b", 30);
  s.FS(Local).AddFile("/", "report.txt", "report", 40);
  for (int i = 0; i < 2; ++i) {
    IndexBoth(s);
    s.FullPass();
  }
  ASSERT_EQ(s.Tree(Local), kSynced);
  ASSERT_EQ(s.Tree(Remote), kSynced);
  ids["B"] = s.FS(Remote).Find("root", "B");
  ids["report.txt"] = s.FS(Remote).Find("root", "report.txt");
  IndexBoth(s);
  s.Queue().clear();
  s.Record();

  c.fnAct(s, ids);
  s.EventPasses();

  // {"*"}: the two trees end equal, each item once (a " (n)" a taken name got left out).
  auto fnExpectTrees = [&] {
    if (c.vLocal == std::vector<std::string>{"*"}) {
      std::vector<std::string> vLocal = WithoutCopySuffixes(s.Tree(Local));
      EXPECT_EQ(vLocal, WithoutCopySuffixes(s.Tree(Remote)));
      EXPECT_EQ(std::set<std::string>(vLocal.begin(), vLocal.end()).size(), vLocal.size());
      return;
    }
    EXPECT_EQ(s.Tree(Local), c.vLocal);
    EXPECT_EQ(s.Tree(Remote), c.vRemote);
  };
  fnExpectTrees();
  std::vector<std::string> vOps = s.Ops();
  if (c.vOps != std::vector<std::string>{"*"}) {
    EXPECT_EQ(vOps, Sorted(c.vOps));
  }
  // Each side's report of what the run did, and every later pass, change nothing more.
  for (int i = 0; i < 2; ++i) {
    IndexBoth(s);
    s.EventPasses();
    s.FullPass();
  }
  fnExpectTrees();
  EXPECT_EQ(s.Ops(), vOps);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowTable, ::testing::ValuesIn(kFlowCases),
                         [](const ::testing::TestParamInfo<FlowCase>& info) {
                           return std::string(info.param.pszName);
                         });

// ---------------------------------------------------------------------------------------------
// What another reader of the database finds (a stop there is what the next start finds).

// The CHANGED values of the live mapped rows of a Drive id, as committed: read through a
// connection of its own by the SQL function peek_committed(ID), which every connection opened
// while the test runs has.
std::vector<std::string> g_vCommitted;
int g_iPeeks = 0;

void PeekCommitted(sqlite3_context* pContext, int, sqlite3_value** ppArgs) {
  std::string str_id = reinterpret_cast<const char*>(sqlite3_value_text(ppArgs[0]));
  const char* pszFile = sqlite3_db_filename(sqlite3_context_db_handle(pContext), "main");
  sqlite3* pReader = nullptr;
  if (sqlite3_open_v2(pszFile, &pReader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* pStmt = nullptr;
    sqlite3_prepare_v2(pReader,
                       "SELECT r.CHANGED FROM RemoteFiles r JOIN MapTable m ON m.RFID = r.FID"
                       " WHERE r.ID = ? AND r.DELETED = 0;",
                       -1, &pStmt, nullptr);
    sqlite3_bind_text(pStmt, 1, str_id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
      g_vCommitted.push_back(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)));
    }
    if (sqlite3_errcode(pReader) == SQLITE_DONE) ++g_iPeeks;
    sqlite3_finalize(pStmt);
  }
  sqlite3_close(pReader);
  sqlite3_result_null(pContext);
}

int AddPeek(sqlite3* pDB, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(pDB, "peek_committed", 1, SQLITE_UTF8, nullptr, PeekCommitted,
                                 nullptr, nullptr);
}

// Mend: a Drive rename carried over gives the pair its new row, found in step, in one step for
// the database: stopped between them, the next start found the new row paired and changed, and
// met the NAS copy's touch as a conflict (seed 450, a kill of another thread at that moment).
TEST(DriveMove, CarriedOverInOneStepForTheDatabase) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(AddPeek));
  {
    SyncScenario s{Sync_Setting()};
    std::string str_id = s.FS(Remote).AddFile("root", "f.txt", "f", 10);
    for (int i = 0; i < 2; ++i) {
      IndexBoth(s);
      s.FullPass();
    }
    ASSERT_EQ(s.Tree(Local), std::vector<std::string>{"/f.txt=f"});
    // At the moment the new row is set in step, the other reader looks.
    s.DB().SendQuery(
        "CREATE TEMP TRIGGER peek BEFORE UPDATE OF CHANGED ON RemoteFiles"
        " WHEN NEW.CHANGED = 2 AND NEW.DELETED = 0 BEGIN SELECT peek_committed(NEW.ID); END;");
    g_vCommitted.clear();
    g_iPeeks = 0;
    s.FS(Remote).Rename(str_id, "g.txt", "root");
    s.RunIndexer(Remote);
    s.EventPasses();
    EXPECT_EQ(s.Tree(Local), std::vector<std::string>{"/g.txt=f"});
    EXPECT_EQ(1, g_iPeeks);
    for (const std::string& str_changed : g_vCommitted) EXPECT_NE("1", str_changed);
  }
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(AddPeek));
}

}  // namespace

// The local folder back-end: the shared storage behaviour, then listing filters, naming, deletion
// through the recycle bin, confinement to the sync root, the inotify change feed and its settling.
#include "local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "build_config.h"
#include "support/fake_recycle.h"
#include "support/storage_suite.h"
#include "support/test_env.h"
#include "tools/file_media.h"
#include "tools/helpers.h"

namespace {

// Abstract socket names and the platform's state files are private to this process, so test
// processes running side by side never meet on the recycle-bin service's name.
std::string g_str_ns_reason;
const bool g_bPrivateNs = testenv::Enter_Private_Namespaces(&g_str_ns_reason);

constexpr int64_t kStart = 1600000000;

using testenv::Exists;
using testenv::WriteFile;

// Set on a thread whose reads of a FakeClock are counted.
thread_local bool t_bCountClockReads = false;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> spNow = std::make_shared<std::atomic<int64_t>>(kStart);
  // Reads made by threads that set t_bCountClockReads: shows a waiter looking at the time again.
  std::shared_ptr<std::atomic<int>> spCountedReads = std::make_shared<std::atomic<int>>(0);
  LocalClock Fn() const {
    auto sp = spNow;
    auto spReads = spCountedReads;
    return [sp, spReads] {
      if (t_bCountClockReads) ++*spReads;
      return sp->load();
    };
  }
  void Advance(int64_t i64Secs) { *spNow += i64Secs; }
};

// Copies the log (stderr) into a file while alive, so a test can wait for the reader's lines.
class LogWatch {
 public:
  LogWatch() {
    fflush(stderr);
    iSaved = dup(2);
    int iFd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(iFd, 2);
    close(iFd);
  }
  ~LogWatch() {
    fflush(stderr);
    dup2(iSaved, 2);
    close(iSaved);
    unlink(tmp.c_str());
  }
  size_t Count(const std::string& str_line) {
    std::string str_log = testenv::ReadFile(tmp);
    size_t n = 0;
    for (size_t i = str_log.find(str_line); i != std::string::npos; i = str_log.find(str_line, i + 1)) ++n;
    return n;
  }
  // Waits until the reader has queued a change of the id (at least iTimes in all).
  bool WaitQueued(const std::string& str_id, size_t iTimes = 1) {
    return testenv::WaitFor([&] { return Count("dqChangesQueue add " + str_id + "\n") >= iTimes; });
  }

 private:
  std::string tmp = "/tmp/tarnwell-lfs-log-" + std::to_string(getpid());
  int iSaved = -1;
};

void SetMTime(const std::string& str_path, int64_t i64Time) {
  struct utimbuf times = {static_cast<time_t>(i64Time), static_cast<time_t>(i64Time)};
  utime(str_path.c_str(), &times);
}

// ---- The shared storage behaviour on a temporary folder ---------------------------------------

class LocalBackend : public storage_suite::Backend {
 public:
  LocalBackend() : fs(root.path(), clock.Fn()) {}
  FileSystem& Fs() override { return fs; }
  std::string MakeFile(const std::string& str_parent, const std::string& str_name,
                       const std::string& str_content, int64_t i64MTime) override {
    std::string str_id = Path_Join(str_parent, str_name);
    WriteFile(Path_Join(root.path(), str_id), str_content);
    SetMTime(Path_Join(root.path(), str_id), i64MTime);
    return str_id;
  }
  std::string MakeFolder(const std::string& str_parent, const std::string& str_name) override {
    std::string str_id = Path_Join(str_parent, str_name);
    mkdir(Path_Join(root.path(), str_id).c_str(), 0755);
    return str_id;
  }
  void RemoveDirect(const std::string& str_id) override {
    testenv::RemoveTree(Path_Join(root.path(), str_id));
  }
  void Settle() override { clock.Advance(LocalFS::ChangeCoolDownTime + 1); }
  // The local side takes in finished downloads and hands out files opened for reading.
  std::unique_ptr<File_Media> MakeSource(const std::string& str_content,
                                         int64_t i64MTime) override {
    return storage_suite::MakeDownload(temp.path() + "/dl" + std::to_string(++iTemp), str_content,
                                       i64MTime);
  }
  std::string ReadBack(File_Media& media, const std::string& /*str_id*/) override {
    return storage_suite::ReadMedia(media);
  }
  bool MissingInfoIsDeleted() const override { return true; }

 private:
  testenv::TempDir root;
  testenv::TempDir temp;
  FakeClock clock;
  LocalFS fs;
  int iTemp = 0;
};

}  // namespace

using storage_suite::StorageSuite;
INSTANTIATE_TEST_SUITE_P(Local, StorageSuite,
                         ::testing::Values(storage_suite::BackendFactory{
                             "LocalFS", [] { return std::make_unique<LocalBackend>(); }}));

namespace {

class LocalFSTest : public ::testing::Test {
 protected:
  LocalFSTest() : upFS(std::make_unique<LocalFS>(root.path(), clock.Fn())) {}
  LocalFS& fs() { return *upFS; }
  std::string P(const std::string& str_id) { return Path_Join(fs().GetRoot(), str_id); }

  std::map<std::string, std::unique_ptr<FileInfo>> List(const std::string& str_id) {
    return storage_suite::ListAll(*fs().ListFolder(str_id));
  }

  // Advances the clock past the settling time and collects reported changes (id -> deleted)
  // until fnDone holds for what was collected.
  bool Collect(ChangeList& changes, std::map<std::string, bool>& mapSeen,
               const std::function<bool()>& fnDone) {
    return testenv::WaitFor([&] {
      clock.Advance(LocalFS::ChangeCoolDownTime + 1);
      while (changes.HasNext()) {
        std::unique_ptr<FileChange> upChange = changes.Next();
        mapSeen[upChange->GetFileID()] = upChange->IsDeleted();
      }
      return fnDone();
    });
  }

  testenv::TempDir root;
  testenv::TempDir outside;
  FakeClock clock;
  std::unique_ptr<LocalFS> upFS;
};

template <typename F>
int ErrnoOf(F&& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// ---- Items and listings ----------------------------------------------------------------------

TEST_F(LocalFSTest, RootAndMissingItemsAreDescribed) {
  EXPECT_EQ(fs().GetRootID(), "/");
  auto upRoot = fs().GetRootInfo();
  EXPECT_EQ(upRoot->GetName(), "/");
  EXPECT_TRUE(upRoot->GetParents().empty());
  auto upMissing = fs().GetFileInfo("/no/such");
  EXPECT_TRUE(upMissing->IsDeleted());
  EXPECT_EQ(upMissing->GetFileType(), FileInfo::File);
  EXPECT_EQ(upMissing->GetName(), "");
  EXPECT_EQ(upMissing->GetParents(), std::vector<std::string>{"/no"});
}

TEST_F(LocalFSTest, ListingHidesWhatIsNeverSynchronised) {
  for (std::string str_dir : {"/", "/sub"}) {
    mkdir(P(str_dir).c_str(), 0755);
    WriteFile(P(Path_Join(str_dir, "a")), "a");
    WriteFile(P(Path_Join(str_dir, ".hidden")), "h");
    mkdir(P(Path_Join(str_dir, ".@x")).c_str(), 0755);
    mkdir(P(Path_Join(str_dir, "#Recycle")).c_str(), 0755);
    mkfifo(P(Path_Join(str_dir, "fifo")).c_str(), 0644);
  }
  mkdir(P("/target").c_str(), 0755);
  symlink("target", P("/linkdir").c_str());
  symlink("nowhere", P("/dangling").c_str());

  auto mapRoot = List("/");
  std::set<std::string> setRoot;
  for (auto& entry : mapRoot) setRoot.insert(entry.first);
  // The dangling link is a deleted entry without a name.
  EXPECT_EQ(setRoot, (std::set<std::string>{"", "a", ".hidden", "sub", "target", "linkdir"}));
  EXPECT_TRUE(mapRoot.at("")->IsDeleted());
  EXPECT_EQ(mapRoot.at("")->GetID(), "/dangling");
  EXPECT_EQ(mapRoot.at("linkdir")->GetFileType(), FileInfo::Folder);

  std::set<std::string> setSub;
  for (auto& entry : List("/sub")) setSub.insert(entry.first);
  EXPECT_EQ(setSub, (std::set<std::string>{"a", ".hidden", "#Recycle"}));
}

TEST_F(LocalFSTest, UnknownEntryTypesFallBackToFstatat) {
  WriteFile(P("/f"), "x");
  mkdir(P("/d").c_str(), 0755);
  mkfifo(P("/p").c_str(), 0644);
  symlink("f", P("/l").c_str());
  int iDir = open(fs().GetRoot().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(iDir, 0);
  EXPECT_EQ(Local_Entry_Type(iDir, "f", DT_UNKNOWN), DT_REG);
  EXPECT_EQ(Local_Entry_Type(iDir, "d", DT_UNKNOWN), DT_DIR);
  EXPECT_EQ(Local_Entry_Type(iDir, "p", DT_UNKNOWN), DT_FIFO);
  EXPECT_EQ(Local_Entry_Type(iDir, "l", DT_UNKNOWN), DT_LNK);
  EXPECT_EQ(Local_Entry_Type(iDir, "f", DT_DIR), DT_DIR);  // a reported type is kept
  close(iDir);
}

TEST_F(LocalFSTest, SpaceFiguresAddUp) {
  EXPECT_GT(fs().GetQuotaSpace(), 0);
  EXPECT_EQ(fs().GetUsedSpace() + fs().GetFreeSpace(), fs().GetQuotaSpace());
}

// ---- Names -----------------------------------------------------------------------------------

TEST_F(LocalFSTest, GetNewNamePicksTheFirstFreeName) {
  struct Case {
    std::vector<std::string> vExisting;
    std::string str_name;
    std::string str_expected;
  } aCases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a (1).txt"},
      {{"a.b.c"}, "a.b.c", "a.b (1).c"},
      {{"README", "README (1)"}, "README", "README (2)"},
      {{".cfg"}, ".cfg", " (1).cfg"},
      {{"dangling"}, "dangling", "dangling (1)"},
  };
  for (const Case& c : aCases) {
    testenv::RemoveTree(P("/t"));
    mkdir(P("/t").c_str(), 0755);
    for (const std::string& str_name : c.vExisting) {
      if (str_name == "dangling") {
        symlink("nowhere", P("/t/dangling").c_str());  // a link occupies its name
      } else {
        WriteFile(P("/t/" + str_name), "x");
      }
    }
    EXPECT_EQ(fs().GetNewName(c.str_name, "/t"), c.str_expected) << c.str_name;
  }
}

TEST_F(LocalFSTest, WrittenItemsGetFreeSanitisedNames) {
  WriteFile(P("/report.txt"), "1");
  WriteFile(P("/report (1).txt"), "2");
  testenv::TempDir temp;
  auto upDown = storage_suite::MakeDownload(temp / "dl", "3", kStart);
  EXPECT_EQ(fs().PutFile(*upDown, "report.txt", "/")->GetID(), "/report (2).txt");
  EXPECT_EQ(fs().CreatFolder("a:b", "/")->GetID(), "/a_b");
  EXPECT_EQ(fs().CreatFolder("a:b", "/")->GetID(), "/a_b (1)");
  EXPECT_EQ(fs().CreatFolder("x<>\"/\\|?*", "/")->GetName(), "x________");
}

// Names from the Drive that the listing would hide, or that are no names, get a visible form.
TEST_F(LocalFSTest, DriveNamesNeverBecomeHiddenOrSpecial) {
  mkdir(P("/sub").c_str(), 0755);
  struct Case {
    std::string str_name, str_parent, str_expected;
  } aCases[] = {
      {"", "/", "_"},           {".", "/", "_."},
      {"..", "/", "_.."},       {".@temp", "/", "_.@temp"},
      {"#Recycle", "/", "_#Recycle"}, {"#Recycle", "/sub", "#Recycle"},
      {".@x", "/sub", "_.@x"},
  };
  testenv::TempDir temp;
  int i = 0;
  for (const Case& c : aCases) {
    for (bool bFolder : {true, false}) {
      std::unique_ptr<FileInfo> upInfo;
      if (bFolder) {
        upInfo = fs().CreatFolder(c.str_name, c.str_parent);
      } else {
        auto upDown = storage_suite::MakeDownload(temp / std::to_string(++i), "x", kStart);
        upInfo = fs().PutFile(*upDown, c.str_name, c.str_parent);
      }
      std::string str_name = upInfo->GetName();
      EXPECT_EQ(str_name, c.str_expected) << "'" << c.str_name << "'";
      EXPECT_EQ(List(c.str_parent).count(str_name), 1u) << "'" << c.str_name << "' is not listed";
      EXPECT_FALSE(upInfo->IsDeleted());
      fs().Delete(upInfo->GetID());
    }
  }
}

// The sync engine moves a local copy where its Drive item went: under the name the listing would
// show for the Drive name, free in the folder, never over another item nor through a link, and
// the feed then reports the new place.
TEST_F(LocalFSTest, RenameMovesUnderAFreeSanitisedNameAndReplacesNothing) {
  mkdir(P("/a").c_str(), 0755);
  WriteFile(P("/a/f"), "x");
  mkdir(P("/b").c_str(), 0755);
  WriteFile(P("/b/c"), "taken");
  List("/");
  List("/a");
  List("/b");
  auto upChanges = fs().ListChange();

  std::unique_ptr<FileInfo> upMoved = fs().Rename("/a", "c", "/b");
  EXPECT_EQ(upMoved->GetID(), "/b/c (1)");
  EXPECT_EQ(upMoved->GetFileType(), FileInfo::Folder);
  EXPECT_EQ(testenv::ReadFile(P("/b/c (1)/f")), "x");
  EXPECT_EQ(testenv::ReadFile(P("/b/c")), "taken");
  EXPECT_EQ(fs().Rename("/b/c (1)/f", "lt<gt>9.txt", "/b/c (1)")->GetID(), "/b/c (1)/lt_gt_9.txt");
  // Already there under that name: nothing happens.
  EXPECT_EQ(fs().Rename("/b/c", "c", "/b")->GetID(), "/b/c");
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] {
    return mapSeen.count("/a") && mapSeen["/a"] && mapSeen.count("/b/c (1)") &&
           !mapSeen["/b/c (1)"];
  }));

  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/gone", "x", "/"); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/b", "x", "/nowhere"); }), ENOENT);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/b", "x", "/b/c (1)"); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/", "x", "/b"); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/b/../..", "x", "/"); }), EINVAL);
  symlink("b", P("/alias").c_str());
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/alias/c", "x", "/"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/b/c", "x", "/alias"); }), EACCES);
  EXPECT_TRUE(Exists(P("/b/c")));
}

// A name picked as free and taken before the rename (another program's file, the user's) is not
// replaced: the rename fails with EEXIST and both items stay as they are.
TEST_F(LocalFSTest, RenameRefusesANameTakenAfterItWasPicked) {
  mkdir(P("/d").c_str(), 0755);
  WriteFile(P("/d/a"), "mine");
  fs().SetBeforeRename([&](const std::string& str_target) {
    EXPECT_EQ(str_target, "/d/b");
    WriteFile(P(str_target), "came meanwhile");
  });
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/d/a", "b", "/d"); }), EEXIST);
  fs().SetBeforeRename(nullptr);
  EXPECT_EQ(testenv::ReadFile(P("/d/b")), "came meanwhile");
  EXPECT_EQ(testenv::ReadFile(P("/d/a")), "mine");
}

// ---- Deletion --------------------------------------------------------------------------------

TEST_F(LocalFSTest, DeleteRefusesFullFoldersAndAcceptsMissingItems) {
  mkdir(P("/full").c_str(), 0755);
  WriteFile(P("/full/f"), "x");
  EXPECT_EQ(ErrnoOf([&] { fs().Delete("/full"); }), ENOTEMPTY);
  EXPECT_TRUE(Exists(P("/full/f")));
  auto upGone = fs().Delete("/never/was");
  EXPECT_TRUE(upGone->IsDeleted());
  mkfifo(P("/pipe").c_str(), 0644);
  EXPECT_TRUE(fs().Delete("/pipe")->IsDeleted());
  EXPECT_FALSE(Exists(P("/pipe")));
}

// ---- Confinement to the sync root ------------------------------------------------------------

TEST_F(LocalFSTest, MalformedIdsAreRefused) {
  WriteFile(outside / "victim", "keep");
  mkdir(P("/a").c_str(), 0755);
  testenv::TempDir temp;
  const std::string astrIds[] = {"", "a", "/..", "/a/../..", "/./a", "/a/.", "/a/..",
                                 std::string("/a\0/..", 6)};
  for (const std::string& str_id : astrIds) {
    File_Media media;
    auto upDown = storage_suite::MakeDownload(temp / "dl", "x", kStart);
    EXPECT_EQ(ErrnoOf([&] { fs().GetFileInfo(str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().ListFolder(str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().Delete(str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().CreatFolder("n", str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().PutFile(*upDown, "n", str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().UpdateFile(*upDown, str_id); }), EINVAL) << str_id;
    EXPECT_EQ(ErrnoOf([&] { fs().GetFile(media, str_id); }), EINVAL) << str_id;
  }
  EXPECT_EQ(testenv::ReadFile(outside / "victim"), "keep");
  EXPECT_TRUE(Exists(P("/a")));
}

TEST_F(LocalFSTest, LinksOutOfTheRootAreNeverFollowed) {
  WriteFile(outside / "secret", "secret");
  WriteFile(outside / "victim", "keep");
  symlink(outside.path().c_str(), P("/out").c_str());
  symlink((outside / "victim").c_str(), P("/victimlink").c_str());
  testenv::TempDir temp;

  EXPECT_EQ(fs().GetFileInfo("/out")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(fs().GetFileInfo("/out/secret")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(List("/").at("out")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(ErrnoOf([&] { fs().ListFolder("/out"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().WatchFolder("/out"); }), EACCES);
  File_Media media;
  EXPECT_EQ(ErrnoOf([&] { fs().GetFile(media, "/out/secret"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().GetFile(media, "/victimlink"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().CreatFolder("made", "/out"); }), EACCES);
  auto upDown = storage_suite::MakeDownload(temp / "dl", "overwritten", kStart);
  EXPECT_EQ(ErrnoOf([&] { fs().PutFile(*upDown, "new", "/out"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().UpdateFile(*upDown, "/out/victim"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Delete("/out/victim"); }), EACCES);
  EXPECT_FALSE(Exists(outside / "made"));
  EXPECT_FALSE(Exists(outside / "new"));

  // Replacing a link replaces the link, not its target.
  EXPECT_FALSE(fs().UpdateFile(*upDown, "/victimlink")->IsDeleted());
  EXPECT_EQ(testenv::ReadFile(P("/victimlink")), "overwritten");
  // Deleting a link removes the link only.
  symlink((outside / "victim").c_str(), P("/victimlink2").c_str());
  EXPECT_TRUE(fs().Delete("/victimlink2")->IsDeleted());
  EXPECT_TRUE(fs().Delete("/out")->IsDeleted());
  EXPECT_FALSE(Exists(P("/out")));
  EXPECT_EQ(testenv::ReadFile(outside / "victim"), "keep");
  EXPECT_EQ(testenv::ReadFile(outside / "secret"), "secret");
}

// The probe of how the file system keeps times leaves nothing behind (nor what a probe cut short
// left) and never writes through a link put in place of its folder.
TEST_F(LocalFSTest, TimeProbeLeavesNothingAndNeverFollowsALink) {
  auto fnEntries = [](const std::string& str_dir) {
    std::set<std::string> sNames;
    DIR* pDir = opendir(str_dir.c_str());
    while (struct dirent* pEntry = pDir ? readdir(pDir) : nullptr) sNames.insert(pEntry->d_name);
    if (pDir) closedir(pDir);
    sNames.erase(".");
    sNames.erase("..");
    return sNames;
  };
  ASSERT_EQ(mkdir(P("/.@tarnwell_temp").c_str(), 0700), 0);
  WriteFile(P("/.@tarnwell_temp/time.probe"), "left by a probe cut short");
  TimeKeeping found = fs().ProbeTimeKeeping(P("/.@tarnwell_temp"));
  EXPECT_EQ(found.iStep, 1);  // the test folder's file system keeps whole seconds
  EXPECT_TRUE(found.bRenameKeeps);
  EXPECT_EQ(fs().GetTimeKeeping().iStep, 1);
  EXPECT_EQ(fnEntries(P("/.@tarnwell_temp")), std::set<std::string>{});

  ASSERT_EQ(symlink(outside.path().c_str(), P("/.@linked").c_str()), 0);
  EXPECT_NE(ErrnoOf([&] { fs().ProbeTimeKeeping(P("/.@linked")); }), 0);
  EXPECT_EQ(fnEntries(outside.path()), std::set<std::string>{});
}

TEST_F(LocalFSTest, DeletionNeverPassesThroughALinkInsideTheRoot) {
  mkdir(P("/real").c_str(), 0755);
  WriteFile(P("/real/f"), "x");
  symlink("real", P("/alias").c_str());
  EXPECT_EQ(ErrnoOf([&] { fs().Delete("/alias/f"); }), EACCES);
  EXPECT_TRUE(Exists(P("/real/f")));
  // A link to a folder goes as a link; the folder and its content stay.
  EXPECT_TRUE(fs().Delete("/alias")->IsDeleted());
  EXPECT_TRUE(Exists(P("/real/f")));
}

TEST_F(LocalFSTest, LinkLoopsAreNotFollowed) {
  mkdir(P("/a").c_str(), 0755);
  WriteFile(P("/a/f"), "x");
  symlink("..", P("/a/up").c_str());    // the root
  symlink(".", P("/a/self").c_str());   // its own folder
  symlink("knot", P("/a/knot").c_str());  // cannot be resolved at all
  auto mapA = List("/a");
  EXPECT_EQ(mapA.at("up")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(mapA.at("self")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(mapA.at("knot")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(mapA.at("f")->GetFileType(), FileInfo::File);

  // A new folder's tree is queued once, without walking round the loops.
  auto upChanges = fs().ListChange();
  fs().WatchAndList("/a");
  std::map<std::string, bool> mapSeen;
  Collect(*upChanges, mapSeen, [&] { return mapSeen.size() >= 4; });
  EXPECT_EQ(mapSeen.size(), 4u);
}

// ---- The recycle bin -------------------------------------------------------------------------

class RecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake service's shares lie under the volume root.
    SKIP_WITHOUT_TEST_LAYOUT();
    if (!g_bPrivateNs) GTEST_SKIP() << "no private namespaces for the fake service: " << g_str_ns_reason;
    str_share = "lfs-recycle-" + std::to_string(getpid());
    str_share_dir = std::string(TARNWELL_VOLUME_ROOT) + "/" + str_share;
    mkdir(TARNWELL_VOLUME_ROOT, 0755);
    mkdir(str_share_dir.c_str(), 0755);
    mkdir((str_share_dir + "/sync").c_str(), 0755);
    mkdir((str_share_dir + "/#Recycle").c_str(), 0755);
    WriteFile(std::string(TARNWELL_PLATFORM_DIR) + "/recycle_bin.json", "[\"" + str_share + "\"]");
    upFS = std::make_unique<LocalFS>(str_share_dir + "/sync");
  }
  void TearDown() override {
    upFS.reset();
    if (!str_share_dir.empty()) testenv::RemoveTree(str_share_dir);
  }
  std::string Bin() { return str_share_dir + "/#Recycle"; }
  std::string P(const std::string& str_id) { return Path_Join(upFS->GetRoot(), str_id); }

  std::string str_share, str_share_dir;
  std::unique_ptr<LocalFS> upFS;
};

TEST_F(RecycleTest, RepliesOfTheServiceDecideTheDeletion) {
  struct Case {
    const char* pszName;
    const char* pszReply;  // null: no service
    uid_t uid;
    int iErrno;            // of Delete
    bool bFileStays;
    bool bInBin;
    bool bRequested;
  } aCases[] = {
      {"moved", "0", 0, 0, false, true, true},
      {"refused", "1", 0, EPERM, true, false, true},
      {"gone already", "2", 0, 0, true, false, true},
      {"other answer", "7", 0, 0, false, false, true},
      {"no service", nullptr, 0, 0, false, false, false},
      // Anybody can bind the name: an impostor neither learns the path nor decides.
      {"wrong peer", "1", 65534, 0, false, false, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    WriteFile(P("/doc.txt"), "content");
    testenv::RemoveTree(Bin() + "/doc.txt");
    std::unique_ptr<testenv::FakeRecycleService> upService;
    if (c.pszReply != nullptr) {
      upService = std::make_unique<testenv::FakeRecycleService>(c.pszReply, Bin(), c.uid);
    }
    int iErr = ErrnoOf([&] { upFS->Delete("/doc.txt"); });
    EXPECT_EQ(iErr, c.iErrno);
    EXPECT_EQ(Exists(P("/doc.txt")), c.bFileStays);
    EXPECT_EQ(Exists(Bin() + "/doc.txt"), c.bInBin);
    if (upService) {
      auto vRequests = upService->Requests();
      EXPECT_EQ(vRequests.size(), c.bRequested ? 1u : 0u);
      if (c.bRequested && !vRequests.empty()) {
        EXPECT_EQ(vRequests[0], "1" + P("/doc.txt"));
      }
    }
  }
}

TEST_F(RecycleTest, APathTooLongForTheRequestIsUnlinkedPlainly) {
  // A path of 4095 characters: valid for the system calls, one too many for "1<path>" in 4095.
  std::string str_id;
  while (P(str_id).size() + 1 + 200 + 1 + 100 <= 4095) {
    str_id += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(P(str_id).c_str(), 0755), 0);
  }
  size_t iLast = 4095 - P(str_id).size() - 1 - 100 - 1;
  ASSERT_GE(iLast, 1u);
  str_id += "/" + std::string(iLast, 'e');
  ASSERT_EQ(mkdir(P(str_id).c_str(), 0755), 0);
  str_id += "/" + std::string(100, 'f');
  ASSERT_EQ(P(str_id).size(), 4095u);
  WriteFile(P(str_id), "x");
  ASSERT_TRUE(Exists(P(str_id)));
  testenv::FakeRecycleService service("1", "", 0);
  EXPECT_EQ(ErrnoOf([&] { upFS->Delete(str_id); }), 0);
  EXPECT_FALSE(Exists(P(str_id)));
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(RecycleTest, ShareWithoutRecycleBinUnlinksPlainly) {
  WriteFile(std::string(TARNWELL_PLATFORM_DIR) + "/recycle_bin.json", "[]");
  testenv::FakeRecycleService service("1", "", 0);
  WriteFile(P("/doc.txt"), "content");
  EXPECT_TRUE(upFS->Delete("/doc.txt")->IsDeleted());
  EXPECT_FALSE(Exists(P("/doc.txt")));
  EXPECT_TRUE(service.Requests().empty());
}

// ---- The change feed -------------------------------------------------------------------------

TEST_F(LocalFSTest, ChangesAreReportedOnlyOnceSettled) {
  List("/");
  auto upChanges = fs().ListChange();
  LogWatch log;
  WriteFile(P("/new.txt"), "1");
  WriteFile(P("/new.txt"), "2");
  WriteFile(P("/new.txt"), "3");
  WriteFile(P("/new.txt"), "4");
  WriteFile(P("/marker"), "m");
  ASSERT_TRUE(log.WaitQueued("/marker"));  // every earlier event is queued too
  clock.Advance(LocalFS::ChangeCoolDownTime);
  EXPECT_FALSE(upChanges->HasMoreNow());  // exactly 10 s old: not yet
  EXPECT_FALSE(upChanges->HasNext());
  clock.Advance(1);
  std::vector<std::string> vSeen;
  while (upChanges->HasNext()) vSeen.push_back(upChanges->Next()->GetFileID());
  // A burst on one item reaches the reader of the feed as one change.
  EXPECT_EQ(vSeen, (std::vector<std::string>{"/new.txt", "/marker"}));
}

TEST_F(LocalFSTest, HasMoreWaitsForTheClockWhileHasMoreNowDoesNot) {
  List("/");
  auto upChanges = fs().ListChange();
  LogWatch log;
  WriteFile(P("/f"), "1");
  // The reader queues the change; its time is the fake clock's, which stands still.
  ASSERT_TRUE(log.WaitQueued("/f"));
  EXPECT_FALSE(upChanges->HasMoreNow());
  std::atomic<bool> bDone{false};
  std::thread waiter([&] {
    t_bCountClockReads = true;
    EXPECT_TRUE(upChanges->HasMore());
    bDone = true;
  });
  // HasMore has looked at the time, found the change unsettled and looked again: it waits.
  EXPECT_TRUE(testenv::WaitFor([&] { return clock.spCountedReads->load() >= 2; }));
  EXPECT_FALSE(bDone.load());
  clock.Advance(LocalFS::ChangeCoolDownTime + 1);
  EXPECT_TRUE(testenv::WaitFor([&] { return bDone.load(); }));
  waiter.join();
  EXPECT_EQ(upChanges->Next()->GetFileID(), "/f");
}

TEST_F(LocalFSTest, AFileRewrittenFasterThanTheSettlingTimeIsStillReported) {
  List("/");
  auto upChanges = fs().ListChange();
  bool bSeen = false;
  LogWatch log;
  for (int i = 0; i < 20 && !bSeen; ++i) {
    size_t iBefore = log.Count("dqChangesQueue add /busy\n");
    WriteFile(P("/busy"), std::to_string(i));
    // Once this write is queued, let 5 s pass: the file never has 10 s of quiet.
    ASSERT_TRUE(log.WaitQueued("/busy", iBefore + 1));
    clock.Advance(5);
    while (upChanges->HasNext()) bSeen = bSeen || upChanges->Next()->GetFileID() == "/busy";
  }
  EXPECT_TRUE(bSeen);
}

TEST_F(LocalFSTest, CreatedAndRemovedItemsAreReported) {
  List("/");
  auto upChanges = fs().ListChange();
  std::map<std::string, bool> mapSeen;
  WriteFile(P("/doomed"), "x");
  ASSERT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/doomed") == 1; }));
  EXPECT_FALSE(mapSeen["/doomed"]);
  unlink(P("/doomed").c_str());
  mapSeen.clear();
  // A modification of the write may be reported only now, when the reader queued it late: wait
  // for the removal itself.
  EXPECT_TRUE(Collect(*upChanges, mapSeen,
                      [&] { return mapSeen.count("/doomed") == 1 && mapSeen["/doomed"]; }));
}

TEST_F(LocalFSTest, ANewTreeIsQueuedAndWatched) {
  List("/");
  auto upChanges = fs().ListChange();
  testenv::TempDir staging;
  mkdir((staging / "n").c_str(), 0755);
  mkdir((staging / "n/m").c_str(), 0755);
  WriteFile(staging / "n/m/f", "x");
  ASSERT_EQ(rename((staging / "n").c_str(), P("/n").c_str()), 0);  // moved in at once
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] {
    return mapSeen.count("/n") && mapSeen.count("/n/m") && mapSeen.count("/n/m/f");
  }));
  WriteFile(P("/n/m/g"), "y");
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/n/m/g") == 1; }));
}

TEST_F(LocalFSTest, AFolderMadeAgainUnderAWatchedNameIsWatchedAgain) {
  mkdir(P("/a").c_str(), 0755);
  List("/");
  List("/a");
  auto upChanges = fs().ListChange();
  ASSERT_EQ(rename(P("/a").c_str(), (outside / "a").c_str()), 0);
  std::map<std::string, bool> mapSeen;
  ASSERT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/a") == 1; }));
  mkdir(P("/a").c_str(), 0755);
  ASSERT_TRUE(testenv::WaitFor([&] {
    clock.Advance(LocalFS::ChangeCoolDownTime + 1);
    while (upChanges->HasNext()) mapSeen[upChanges->Next()->GetFileID()] = false;
    return mapSeen["/a"] == false;
  }));
  List("/a");  // the indexer lists the new folder again
  mapSeen.clear();
  WriteFile(P("/a/x"), "x");
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/a/x") == 1; }));
  // The folder moved away is no longer followed under its old id.
  mapSeen.clear();
  WriteFile(outside / "a/elsewhere", "x");
  WriteFile(P("/marker"), "m");
  ASSERT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/marker") == 1; }));
  EXPECT_EQ(mapSeen.count("/a/elsewhere"), 0u);
}

TEST_F(LocalFSTest, TransferTempFolderAndRecycleBinProduceNoChanges) {
  List("/");
  auto upChanges = fs().ListChange();
  mkdir(P("/.@tarnwell_temp").c_str(), 0755);
  WriteFile(P("/.@tarnwell_temp/part"), "x");
  mkdir(P("/#Recycle").c_str(), 0755);
  WriteFile(P("/marker"), "m");
  std::map<std::string, bool> mapSeen;
  ASSERT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/marker") == 1; }));
  EXPECT_EQ(mapSeen.size(), 1u);
}

TEST_F(LocalFSTest, ReaderSurvivesFoldersThatVanishAtOnce) {
  List("/");
  auto upChanges = fs().ListChange();
  for (int i = 0; i < 30; ++i) {
    std::string str_dir = P("/r" + std::to_string(i));
    mkdir(str_dir.c_str(), 0755);
    mkdir((str_dir + "/inner").c_str(), 0755);
    rmdir((str_dir + "/inner").c_str());
    rmdir(str_dir.c_str());
  }
  WriteFile(P("/after"), "x");
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/after") == 1; }));
  EXPECT_TRUE(fs().IsReaderRunning());
}

// An event the reader cannot handle costs only that event.
TEST_F(LocalFSTest, AFailingEventIsSkippedAndTheNextOneHandled) {
  List("/");
  auto upChanges = fs().ListChange();
  WriteFile(P("/plain"), "x");
  mkdir(P("/ok").c_str(), 0755);
  // The root is the first watch of this back-end's own inotify descriptor: number 1.
  alignas(struct inotify_event) char szBuf[2 * (sizeof(struct inotify_event) + 16)] = {0};
  struct inotify_event ev = {};
  ev.wd = 1;
  ev.len = 16;
  ev.mask = IN_MODIFY;
  memcpy(szBuf, &ev, sizeof(ev));
  strcpy(szBuf + sizeof(ev), "plain/x");  // reading it fails with ENOTDIR
  ev.mask = IN_CREATE | IN_ISDIR;
  memcpy(szBuf + sizeof(ev) + 16, &ev, sizeof(ev));
  strcpy(szBuf + 2 * sizeof(ev) + 16, "ok");
  EXPECT_NO_THROW(fs().ParseInotifyEvents(szBuf, sizeof(szBuf)));
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/ok") == 1; }));
}

TEST_F(LocalFSTest, QueueOverflowMakesTheFeedFailUntilReopened) {
  List("/");
  auto upOld = fs().ListChange();
  struct inotify_event ev = {};
  ev.wd = -1;
  ev.mask = IN_Q_OVERFLOW;
  fs().ParseInotifyEvents(reinterpret_cast<const char*>(&ev), sizeof(ev));
  EXPECT_THROW(upOld->HasMoreNow(), std::runtime_error);
  EXPECT_THROW(upOld->HasNext(), std::runtime_error);
  EXPECT_THROW(upOld->HasMore(), std::runtime_error);
  auto upNew = fs().ListChange();
  WriteFile(P("/after"), "x");
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upNew, mapSeen, [&] { return mapSeen.count("/after") == 1; }));
}

// ---- Hidden folders (the daemon's settings folder under a sync root that holds it) ----------------

class LocalHiddenTest : public LocalFSTest {
 protected:
  // The settings folder a level down (a root that holds the home folder), with the credentials.
  LocalHiddenTest() {
    mkdir(P("/home").c_str(), 0755);
    mkdir(P(kConf).c_str(), 0700);
    WriteFile(P(std::string(kConf) + "/auth.json"), "secret");
    mkdir(P("/home/other").c_str(), 0755);
    mkdir(P("/home/other/.tarnwell-googledrive").c_str(), 0755);  // only a name alike
    upFS.reset();
    upFS = std::make_unique<LocalFS>(root.path(), clock.Fn(),
                                     std::vector<std::string>{root.path() + kConf});
  }
  static constexpr char kConf[] = "/home/.tarnwell-googledrive";
};

TEST_F(LocalHiddenTest, HiddenFolderIsNeverListedFollowedReadOrWritten) {
  symlink("home/.tarnwell-googledrive", P("/conflink").c_str());
  symlink("home/.tarnwell-googledrive/auth.json", P("/authlink").c_str());
  const std::string kAuth = std::string(kConf) + "/auth.json";

  auto mapHome = List("/home");
  EXPECT_EQ(mapHome.count(".tarnwell-googledrive"), 0u);
  EXPECT_EQ(mapHome.count("other"), 1u);
  EXPECT_EQ(List("/home/other").count(".tarnwell-googledrive"), 1u);
  auto mapRoot = List("/");
  EXPECT_EQ(mapRoot.at("conflink")->GetFileType(), FileInfo::Other);
  EXPECT_EQ(mapRoot.at("authlink")->GetFileType(), FileInfo::Other);
  for (const std::string& str_id : {std::string(kConf), kAuth, std::string("/conflink/auth.json")}) {
    SCOPED_TRACE(str_id);
    EXPECT_EQ(fs().GetFileInfo(str_id)->GetFileType(), FileInfo::Other);
  }

  testenv::TempDir temp;
  File_Media media;
  auto upDown = storage_suite::MakeDownload(temp / "dl", "from the Drive", kStart);
  EXPECT_EQ(ErrnoOf([&] { fs().ListFolder(kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().ListFolder("/conflink"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().WatchFolder(kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().GetFile(media, kAuth); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().GetFile(media, "/authlink"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().CreatFolder("made", kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().PutFile(*upDown, "new", kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().UpdateFile(*upDown, kAuth); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().UpdateFile(*upDown, kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Delete(kAuth); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Delete(kConf); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename(kAuth, "taken.json", "/"); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { fs().Rename("/home/other", "x", kConf); }), EACCES);
  EXPECT_EQ(testenv::ReadFile(P(kAuth)), "secret");
  EXPECT_FALSE(Exists(P(std::string(kConf) + "/made")));
  EXPECT_FALSE(Exists(P(std::string(kConf) + "/new")));
  EXPECT_TRUE(Exists(P("/home/other")));

  // A Drive item of that name goes beside it, under a name of its own; elsewhere the name is kept.
  EXPECT_EQ(fs().CleanName(".tarnwell-googledrive", "/home"), "_.tarnwell-googledrive");
  EXPECT_EQ(fs().CleanName(".tarnwell-googledrive", "/home/other"), ".tarnwell-googledrive");
  EXPECT_EQ(fs().CreatFolder(".tarnwell-googledrive", "/home")->GetID(), "/home/_.tarnwell-googledrive");
  EXPECT_EQ(fs().PutFile(*upDown, ".tarnwell-googledrive", "/home/other")->GetID(),
            "/home/other/ (1).tarnwell-googledrive");
  EXPECT_EQ(fs().Rename("/home/other", ".tarnwell-googledrive", "/home")->GetID(),
            "/home/_ (1).tarnwell-googledrive");
}

TEST_F(LocalHiddenTest, HiddenFolderProducesNoChanges) {
  List("/");
  List("/home");
  auto upChanges = fs().ListChange();
  // The daemon writes its files there all the time; the folder itself may be made again.
  WriteFile(P(std::string(kConf) + "/log.txt"), "more");
  testenv::RemoveTree(P(kConf));
  mkdir(P(kConf).c_str(), 0700);
  WriteFile(P("/home/after"), "x");
  std::map<std::string, bool> mapSeen;
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/home/after") == 1; }));
  for (const auto& entry : mapSeen) {
    EXPECT_EQ(entry.first.find(".tarnwell-googledrive"), std::string::npos) << entry.first;
  }
}

// Also when the root is given by a way that resolves into it (a link, a "..").
TEST_F(LocalHiddenTest, RootInTheHiddenFolderIsRefused) {
  mkdir(P(std::string(kConf) + "/sub").c_str(), 0700);
  ASSERT_EQ(0, symlink("home/.tarnwell-googledrive", P("/conflink").c_str()));
  for (const std::string& str_root :
       {P(kConf), P(std::string(kConf) + "/sub"), P("/conflink"), P("/conflink/sub"),
        P("/home/other/../.tarnwell-googledrive/sub")}) {
    SCOPED_TRACE(str_root);
    EXPECT_EQ(ErrnoOf([&] {
                LocalFS inner(str_root, clock.Fn(), std::vector<std::string>{P(kConf)});
              }),
              EACCES);
  }
}

// ---- Entries that cannot be read ---------------------------------------------------------------

// One entry that cannot be resolved costs only itself: it is listed as unreadable (there, not
// deleted, reason given) and the rest of the folder is listed.
TEST_F(LocalFSTest, AnEntryThatCannotBeResolvedIsListedAsUnreadable) {
  WriteFile(P("/a"), "a");
  mkdir(P("/d").c_str(), 0755);
  symlink("/etc/passwd/x", P("/notdir").c_str());
  auto mapRoot = List("/");
  ASSERT_EQ(mapRoot.count("notdir"), 1u);
  FileInfo& bad = *mapRoot.at("notdir");
  EXPECT_EQ(bad.GetID(), "/notdir");
  EXPECT_EQ(bad.GetFileType(), FileInfo::Other);
  EXPECT_FALSE(bad.IsDeleted());
  EXPECT_NE(bad.GetReadError().find(strerror(ENOTDIR)), std::string::npos) << bad.GetReadError();
  EXPECT_EQ(mapRoot.at("a")->GetReadError(), "");
  EXPECT_EQ(mapRoot.at("d")->GetFileType(), FileInfo::Folder);
  // Asked for directly, it is the error it is.
  EXPECT_EQ(ErrnoOf([&] { fs().GetFileInfo("/notdir"); }), ENOTDIR);
}

// A change of such an entry is still reported (the indexer records why it cannot be read).
TEST_F(LocalFSTest, AChangeOfAnUnreadableEntryIsStillReported) {
  List("/");
  auto upChanges = fs().ListChange();
  symlink("/etc/passwd/x", P("/notdir").c_str());
  std::map<std::string, bool> mapSeen;
  ASSERT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/notdir") == 1; }));
  // An attribute change of it, as the kernel reports it for the root's watch (descriptor 1).
  alignas(struct inotify_event) char szBuf[sizeof(struct inotify_event) + 16] = {0};
  struct inotify_event ev = {};
  ev.wd = 1;
  ev.len = 16;
  ev.mask = IN_ATTRIB;
  memcpy(szBuf, &ev, sizeof(ev));
  strcpy(szBuf + sizeof(ev), "notdir");
  fs().ParseInotifyEvents(szBuf, sizeof(szBuf));
  mapSeen.clear();
  EXPECT_TRUE(Collect(*upChanges, mapSeen, [&] { return mapSeen.count("/notdir") == 1; }));
}

// Needs an identity the permission checks apply to: root reads every folder.
TEST(LocalFSUnreadable, AnUnreadableNewFolderIsSkippedByTheReader) {
  testenv::TempDir root;
  const uid_t uid = 65534;
  ASSERT_EQ(chown(root.path().c_str(), uid, uid), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int iCode = 0;
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(10);
    {
      FakeClock clock;
      LocalFS fs(root.path(), clock.Fn());
      storage_suite::ListAll(*fs.ListFolder("/"));
      auto upChanges = fs.ListChange();
      mkdir((root / "locked").c_str(), 0);
      WriteFile(root / "after", "x");
      bool bSeen = testenv::WaitFor([&] {
        clock.Advance(LocalFS::ChangeCoolDownTime + 1);
        bool bAfter = false;
        while (upChanges->HasNext()) bAfter = upChanges->Next()->GetFileID() == "/after" || bAfter;
        return bAfter;
      });
      if (!bSeen) iCode = 11;
      else if (!fs.IsReaderRunning()) iCode = 12;
    }
    rmdir((root / "locked").c_str());
    _exit(iCode);
  }
  ASSERT_GT(pid, 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "10: no identity change, 11: change lost, 12: reader ended";
}

// Voluntary context switches of all of this process's threads together.
long ContextSwitches() {
  long lSum = 0;
  for (const auto& entry : testenv::ThreadContextSwitches()) lSum += entry.second;
  return lSum;
}

// With nothing changing, the change reader sleeps instead of waking every 100 ms; the destructor
// still ends it at once.
TEST(LocalFSLifecycle, IdleReaderSleepsUntilAChangeOrTheEnd) {
  testenv::TempDir root;
  auto upFS = std::make_unique<LocalFS>(root.path());
  storage_suite::ListAll(*upFS->ListFolder("/"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  long lBefore = ContextSwitches();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_LT(ContextSwitches() - lBefore, 8);  // polling woke it 20 times
  auto tStart = std::chrono::steady_clock::now();
  upFS.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(300));
}

TEST(LocalFSLifecycle, DestructorJoinsTheReaderBeforeClosingItsDescriptor) {
  testenv::TempDir root;
  std::atomic<bool> bWriting{true};
  std::thread writer([&] {
    int i = 0;
    while (bWriting) WriteFile(root / ("w" + std::to_string(i++ % 50)), "x");
  });
  testenv::StderrCapture capture;
  for (int i = 0; i < 40; ++i) {
    LocalFS fs(root.path());
    storage_suite::ListAll(*fs.ListFolder("/"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bWriting = false;
  writer.join();
  std::string str_log = capture.Take();
  EXPECT_EQ(str_log.find("Reader Catched Exception"), std::string::npos) << str_log.substr(0, 2000);
}

}  // namespace

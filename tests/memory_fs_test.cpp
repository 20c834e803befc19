// The in-memory test back-end shows the storage behaviour the engine relies on, in both of its id
// styles, plus the feed and fault features the engine tests use.
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "support/memory_fs.h"
#include "support/storage_suite.h"
#include "tools/file_media.h"

using testenv::MemoryFS;

namespace {

// Adapts MemoryFS to the shared storage suite. Calls go straight to fs, while downloads are real
// files under temp, so one backend object holds all the state a suite test uses.
class MemoryBackend : public storage_suite::Backend {
 public:
  explicit MemoryBackend(MemoryFS::IdStyle style) : fs(style, 7) {}
  FileSystem& Fs() override { return fs; }
  std::string MakeFile(const std::string& str_parent, const std::string& str_name,
                       const std::string& str_content, int64_t i64MTime) override {
    return fs.AddFile(str_parent, str_name, str_content, i64MTime);
  }
  std::string MakeFolder(const std::string& str_parent, const std::string& str_name) override {
    return fs.AddFolder(str_parent, str_name);
  }
  void RemoveDirect(const std::string& str_id) override { fs.Remove(str_id); }
  // Nothing to wait for: AddFile, AddFolder and Remove have changed fs by the time they return.
  void Settle() override {}
  std::unique_ptr<File_Media> MakeSource(const std::string& str_content,
                                         int64_t i64MTime) override {
    // The counter rises before use, giving dl1, dl2 and so on, so two sources alive at once do not
    // share a file.
    return storage_suite::MakeDownload(temp.path() + "/dl" + std::to_string(++iTemp), str_content,
                                       i64MTime);
  }
  std::string ReadBack(File_Media& media, const std::string& /*str_id*/) override {
    return storage_suite::ReadMedia(media);
  }
  // The answer differs by id style, so it comes from a flag that Make sets after construction; the
  // constructor alone leaves it false.
  bool MissingInfoIsDeleted() const override { return bPathIds; }

  MemoryFS fs;
  testenv::TempDir temp;
  int iTemp = 0;
  bool bPathIds = false;
};

std::unique_ptr<storage_suite::Backend> Make(MemoryFS::IdStyle style) {
  auto upBackend = std::make_unique<MemoryBackend>(style);
  upBackend->bPathIds = style == MemoryFS::PathIds;
  return upBackend;
}

}  // namespace

using storage_suite::StorageSuite;
// Runs the whole suite once for each id style. The factories build a new backend on each call, so
// no files carry over between tests.
INSTANTIATE_TEST_SUITE_P(
    Memory, StorageSuite,
    ::testing::Values(
        storage_suite::BackendFactory{"PathIds", [] { return Make(MemoryFS::PathIds); }},
        storage_suite::BackendFactory{"OpaqueIds", [] { return Make(MemoryFS::OpaqueIds); }}));

TEST(MemoryFS, FeedContinuesFromItsCursorAndRefusesInvalidatedOnes) {
  MemoryFS fs(MemoryFS::OpaqueIds, 2);
  // Opened before the files are added, so all three additions lie ahead of its start position.
  auto upFeed = fs.ListChange();
  std::string a = fs.AddFile("root", "a", "1", 10);
  std::string b = fs.AddFile("root", "b", "2", 10);
  std::string c = fs.AddFile("root", "c", "3", 10);
  std::vector<std::string> vSeen;
  // Drains the changes at hand before asking HasMore for others; the feed has ended only when both
  // say no.
  while (upFeed->HasNext() || upFeed->HasMore()) {
    while (upFeed->HasNext()) vSeen.push_back(upFeed->Next()->GetFileID());
  }
  EXPECT_EQ(vSeen, (std::vector<std::string>{a, b, c}));

  // Taken after the drain, the cursor stands behind the three additions, so the deletion of b is
  // the first change a later feed finds.
  std::string str_cursor = upFeed->GetCursor();
  fs.Delete(b);
  auto upLater = fs.ListChange(str_cursor);
  ASSERT_TRUE(upLater->HasMore());
  auto upChange = upLater->Next();
  EXPECT_EQ(upChange->GetFileID(), b);
  EXPECT_TRUE(upChange->IsDeleted());
  EXPECT_TRUE(upChange->GetFileInfo()->IsDeleted());

  fs.InvalidateCursors();
  auto upStale = fs.ListChange(str_cursor);
  // A cursor that was once valid is accepted by ListChange and refused when the feed is first
  // read, while junk is refused by ListChange itself.
  EXPECT_THROW(upStale->HasMore(), std::runtime_error);
  EXPECT_THROW(fs.ListChange("junk"), std::runtime_error);
}

TEST(MemoryFS, PathIdsTakeAFreeNameAndHooksCanFail) {
  MemoryFS fs(MemoryFS::PathIds);
  EXPECT_EQ(fs.AddFile("/", "a.txt", "x", 1), "/a.txt");
  // The number goes before the extension, and the id follows the name actually taken.
  EXPECT_EQ(fs.AddFile("/", "a.txt", "y", 1), "/a (1).txt");
  // The hook receives the operation's name and throws for PutFile alone, so the GetFile that
  // prepares the media still works.
  fs.SetHook([](const std::string& str_op, const std::string&) {
    if (str_op == "PutFile") throw std::runtime_error("quota");
  });
  File_Media media;
  fs.GetFile(media, "/a.txt");
  EXPECT_THROW(fs.PutFile(media, "b.txt", "/"), std::runtime_error);
  // A call the hook makes fail is counted all the same, though it leaves no file.
  EXPECT_EQ(fs.Calls("PutFile"), 1);
  EXPECT_FALSE(fs.Has("/b.txt"));
}

// A local rename looks, on the feed, like the old ids gone and the new ones new; content, times
// and the subtree move along.
TEST(MemoryFS, PathIdRenamesAndMovesCarryTheSubtreeToNewIds) {
  MemoryFS fs(MemoryFS::PathIds);
  fs.AddFolder("/", "A");
  fs.AddFolder("/A", "B");
  fs.AddFile("/A/B", "f.txt", "x", 7);
  fs.AddFolder("/", "C");
  // Opened after the tree is built, so only the rename and the move appear on it.
  auto upFeed = fs.ListChange();
  EXPECT_EQ(fs.Rename("/A", "D"), "/D");
  // The rename has already turned /A/B into /D/B, so the move must use the new id.
  EXPECT_EQ(fs.Move("/D/B", "/C"), "/C/B");
  EXPECT_FALSE(fs.Has("/A"));
  EXPECT_FALSE(fs.Has("/D/B"));
  MemoryFS::Item item = fs.Get("/C/B/f.txt");
  EXPECT_EQ(item.str_content, "x");
  EXPECT_EQ(item.i64MTime, 7);
  EXPECT_EQ(item.vParents, std::vector<std::string>{"/C/B"});
  std::vector<std::string> vSeen;
  while (upFeed->HasNext() || upFeed->HasMore()) {
    while (upFeed->HasNext()) {
      auto upChange = upFeed->Next();
      vSeen.push_back((upChange->IsDeleted() ? "-" : "+") + upChange->GetFileID());
    }
  }
  // Old ids go deepest first, then new ids come parent first. The rename touches three items and
  // gives six entries; the move touches two and gives four.
  EXPECT_EQ(vSeen, (std::vector<std::string>{"-/A/B/f.txt", "-/A/B", "-/A", "+/D", "+/D/B",
                                             "+/D/B/f.txt", "-/D/B/f.txt", "-/D/B", "+/C/B",
                                             "+/C/B/f.txt"}));
  // /D still exists, as only its child B was moved away, so the name is taken.
  EXPECT_THROW(fs.Rename("/C", "D"), std::system_error);
  // A folder cannot move into its own subtree.
  EXPECT_THROW(fs.Move("/C", "/C/B"), std::system_error);
}

TEST(MemoryFS, TrashTakesEverythingBelowAlong) {
  MemoryFS fs(MemoryFS::OpaqueIds);
  std::string a = fs.AddFolder("root", "A");
  std::string b = fs.AddFolder(a, "B");
  std::string f = fs.AddFile(b, "f.txt", "x", 1);
  int64_t iSeq = fs.ChangeSeq();
  fs.Trash(a);
  for (const std::string& str_id : {a, b, f}) EXPECT_TRUE(fs.Get(str_id).bDeleted) << str_id;
  // One step for each of the three items, not one for the whole call.
  EXPECT_EQ(fs.ChangeSeq(), iSeq + 3);
}

// Defaults of the storage interface that back-ends may keep.
#include <gtest/gtest.h>

#include "filesystem.h"

namespace {

// Counts destructor runs of both stubs. It lives outside them because the test reads it after the
// objects are gone.
int g_iDestroyed = 0;

class StubList : public FileList {
 public:
  // The text given here comes back from GetCursor(), so a test can tell which call built the list.
  explicit StubList(std::string str_from) : str_from(std::move(str_from)) {}
  ~StubList() override { ++g_iDestroyed; }
  bool HasNext() override { return false; }
  bool HasMore() override { return false; }
  std::unique_ptr<FileInfo> Next() override { return nullptr; }
  std::string GetCursor() override { return str_from; }
  std::string str_from;
};

class StubChanges : public ChangeList {
 public:
  ~StubChanges() override { ++g_iDestroyed; }
  bool HasNext() override { return false; }
  // Counts its calls, which lets the test see that the inherited HasMoreNow() ends up here.
  bool HasMore() override { ++iMoreCalls; return false; }
  std::unique_ptr<FileChange> Next() override { return nullptr; }
  int iMoreCalls = 0;
};

// Keeps every default of the interface.
class StubFS : public FileSystem {
 public:
  using FileSystem::ListChange;
  using FileSystem::ListFolder;
  int64_t GetQuotaSpace() override { return 0; }
  int64_t GetFreeSpace() override { return 0; }
  int64_t GetUsedSpace() override { return 0; }
  std::string GetRootID() override { return "/"; }
  std::unique_ptr<FileInfo> CreatFolder(std::string, std::string) override { return nullptr; }
  std::unique_ptr<FileInfo> GetFileInfo(std::string) override { return nullptr; }
  std::unique_ptr<FileInfo> GetRootInfo() override { return nullptr; }
  std::unique_ptr<FileInfo> GetFile(File_Media&, std::string) override { return nullptr; }
  std::unique_ptr<FileInfo> PutFile(File_Media&, std::string, std::string) override { return nullptr; }
  std::unique_ptr<FileInfo> UpdateFile(File_Media&, std::string) override { return nullptr; }
  // Puts the folder id into the list's cursor: "/a" gives "first page of /a". A cursor passed to
  // the two-argument overload would leave no trace here.
  std::unique_ptr<FileList> ListFolder(std::string str_id) override {
    return std::make_unique<StubList>("first page of " + str_id);
  }
  std::unique_ptr<ChangeList> ListChange() override {
    ++iChangeCalls;
    return std::make_unique<StubChanges>();
  }
  std::unique_ptr<FileInfo> Delete(std::string) override { return nullptr; }
  int iChangeCalls = 0;
};

}  // namespace

TEST(StorageInterface, DefaultsIgnoreCursorsAndDestroyThroughBase) {
  StubFS fs;
  g_iDestroyed = 0;
  {
    // The two-argument overload is the inherited default. It stays callable only through the
    // using-declarations in StubFS, since overriding one overload hides the others.
    std::unique_ptr<FileList> upList = fs.ListFolder("/a", "some-cursor");
    EXPECT_EQ(upList->GetCursor(), "first page of /a");
    std::unique_ptr<ChangeList> upChanges = fs.ListChange("saved");
    EXPECT_EQ(fs.iChangeCalls, 1);
    // StubChanges does not override GetCursor(), so the empty string is the base class's answer.
    EXPECT_EQ(upChanges->GetCursor(), "");
    // Without its own non-waiting test, a feed answers through HasMore().
    EXPECT_FALSE(upChanges->HasMoreNow());
    EXPECT_EQ(static_cast<StubChanges*>(upChanges.get())->iMoreCalls, 1);
  }
  // Read after the inner scope closes, when both base-class pointers have deleted their stubs: 0 +
  // 1 + 1 = 2.
  EXPECT_EQ(g_iDestroyed, 2);
}

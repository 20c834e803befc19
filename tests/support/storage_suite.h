// Behaviour every storage back-end shows through the FileSystem interface, written once and run
// against each back-end. A test program includes this header once and instantiates the suite:
//   INSTANTIATE_TEST_SUITE_P(Local, StorageSuite, ::testing::Values(BackendFactory{...}));
// where the factory builds a Backend: the back-end plus ways to change its side directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem.h"
#include "support/test_env.h"
#include "tools/file_media.h"

namespace storage_suite {

// One back-end under test, with the side behind it.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual FileSystem& Fs() = 0;
  // Creates a file or folder directly on the side (not through Fs()); returns its id.
  virtual std::string MakeFile(const std::string& str_parent, const std::string& str_name,
                               const std::string& str_content, int64_t i64MTime) = 0;
  virtual std::string MakeFolder(const std::string& str_parent, const std::string& str_name) = 0;
  // Removes an item directly on the side.
  virtual void RemoveDirect(const std::string& str_id) = 0;
  // Lets pending changes become reportable (e.g. moves a fake clock past the settling time).
  virtual void Settle() = 0;
  // A fresh path for a download media's temporary file.
  virtual std::string TempPath() = 0;
  // GetFileInfo of a vanished item: a deleted entry (true) or the system error ENOENT (false).
  virtual bool MissingInfoIsDeleted() const = 0;
};

struct BackendFactory {
  std::string str_name;
  std::function<std::unique_ptr<Backend>()> fnMake;
};
inline void PrintTo(const BackendFactory& factory, std::ostream* pOut) { *pOut << factory.str_name; }

// Walks a listing by the interface's rule (HasNext, or else HasMore; Next while HasNext).
inline std::map<std::string, std::unique_ptr<FileInfo>> ListAll(FileList& list) {
  std::map<std::string, std::unique_ptr<FileInfo>> mapByName;
  while (list.HasNext() || list.HasMore()) {
    while (list.HasNext()) {
      std::unique_ptr<FileInfo> upInfo = list.Next();
      mapByName[upInfo->GetName()] = std::move(upInfo);
    }
  }
  return mapByName;
}

// A finished download: a temporary media holding the content, dated i64MTime.
inline std::unique_ptr<File_Media> MakeDownload(const std::string& str_path,
                                                const std::string& str_content, int64_t i64MTime) {
  auto upMedia = std::make_unique<File_Media>(str_path, File_Media::Download);
  File_Media::Download_Callback(str_content.data(), 1, str_content.size(), upMedia.get());
  upMedia->SetSize(static_cast<int64_t>(str_content.size()));
  upMedia->SetModifiedTime(i64MTime);
  upMedia->SetCreatedTime(i64MTime);
  return upMedia;
}

inline std::string ReadMedia(File_Media& media) {
  std::string str_content;
  char szBuf[4096];
  size_t iRead;
  while ((iRead = File_Media::Upload_Callback(szBuf, 1, sizeof(szBuf), &media)) > 0) {
    str_content.append(szBuf, iRead);
  }
  return str_content;
}

class StorageSuite : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    upBackend = GetParam().fnMake();
    str_base = upBackend->MakeFolder(fs().GetRootID(), "suite");
  }
  void TearDown() override { upBackend.reset(); }
  FileSystem& fs() { return upBackend->Fs(); }

  // Reads the feed until fnSeen accepts a change or the deadline passes.
  bool WaitForChange(ChangeList& changes, const std::function<bool(FileChange&)>& fnSeen) {
    return testenv::WaitFor([&] {
      upBackend->Settle();
      if (!changes.HasNext() && !changes.HasMoreNow()) return false;
      while (changes.HasNext()) {
        std::unique_ptr<FileChange> upChange = changes.Next();
        if (upChange && fnSeen(*upChange)) return true;
      }
      return false;
    }, std::chrono::seconds(20));
  }

  bool IsGone(const std::string& str_id) {
    try {
      return fs().GetFileInfo(str_id)->IsDeleted();
    } catch (const std::system_error& e) {
      return !upBackend->MissingInfoIsDeleted() && e.code().value() == ENOENT;
    }
  }

  std::unique_ptr<Backend> upBackend;
  std::string str_base;
};

TEST_P(StorageSuite, ListsEveryChildWithItsKindAndParent) {
  std::vector<std::string> vNames;
  for (int i = 0; i < 30; ++i) {
    vNames.push_back("file" + std::to_string(i) + ".txt");
    upBackend->MakeFile(str_base, vNames.back(), std::string(static_cast<size_t>(i), 'x'), 1500000000);
  }
  upBackend->MakeFolder(str_base, "sub");
  auto mapByName = ListAll(*fs().ListFolder(str_base));
  ASSERT_EQ(mapByName.size(), 31u);
  for (int i = 0; i < 30; ++i) {
    FileInfo& info = *mapByName.at(vNames[static_cast<size_t>(i)]);
    EXPECT_EQ(info.GetFileType(), FileInfo::File);
    EXPECT_EQ(info.GetSize(), i);
    EXPECT_EQ(info.GetModifiedTime(), 1500000000);
    EXPECT_EQ(info.GetParents(), std::vector<std::string>{str_base});
    EXPECT_FALSE(info.IsDeleted());
  }
  EXPECT_EQ(mapByName.at("sub")->GetFileType(), FileInfo::Folder);
}

TEST_P(StorageSuite, DescribesItemsAndTheRoot) {
  std::string str_id = upBackend->MakeFile(str_base, "a.bin", "12345", 1400000000);
  std::unique_ptr<FileInfo> upInfo = fs().GetFileInfo(str_id);
  EXPECT_EQ(upInfo->GetID(), str_id);
  EXPECT_EQ(upInfo->GetName(), "a.bin");
  EXPECT_EQ(upInfo->GetSize(), 5);
  EXPECT_EQ(upInfo->GetModifiedTime(), 1400000000);
  EXPECT_EQ(fs().GetRootInfo()->GetID(), fs().GetRootID());
  EXPECT_EQ(fs().GetRootInfo()->GetFileType(), FileInfo::Folder);
}

TEST_P(StorageSuite, PutThenGetKeepsContentAndModifiedTime) {
  auto upDown = MakeDownload(upBackend->TempPath(), "hello storage", 1300000000);
  std::unique_ptr<FileInfo> upPut = fs().PutFile(*upDown, "put.txt", str_base);
  EXPECT_EQ(upPut->GetName(), "put.txt");
  EXPECT_EQ(upPut->GetSize(), 13);
  EXPECT_EQ(upPut->GetModifiedTime(), 1300000000);

  File_Media upload;
  std::unique_ptr<FileInfo> upGot = fs().GetFile(upload, upPut->GetID());
  EXPECT_EQ(upGot->GetID(), upPut->GetID());
  EXPECT_EQ(ReadMedia(upload), "hello storage");
}

TEST_P(StorageSuite, UpdateReplacesContentUnderTheSameId) {
  std::string str_id = upBackend->MakeFile(str_base, "u.txt", "old", 1200000000);
  auto upDown = MakeDownload(upBackend->TempPath(), "new content", 1250000000);
  std::unique_ptr<FileInfo> upInfo = fs().UpdateFile(*upDown, str_id);
  EXPECT_EQ(upInfo->GetID(), str_id);
  EXPECT_EQ(upInfo->GetSize(), 11);
  EXPECT_EQ(upInfo->GetModifiedTime(), 1250000000);
  File_Media upload;
  fs().GetFile(upload, str_id);
  EXPECT_EQ(ReadMedia(upload), "new content");
}

TEST_P(StorageSuite, CreatedFolderIsListedInItsParent) {
  std::unique_ptr<FileInfo> upFolder = fs().CreatFolder("made", str_base);
  EXPECT_EQ(upFolder->GetName(), "made");
  EXPECT_EQ(upFolder->GetFileType(), FileInfo::Folder);
  EXPECT_EQ(upFolder->GetParents(), std::vector<std::string>{str_base});
  auto mapByName = ListAll(*fs().ListFolder(str_base));
  ASSERT_EQ(mapByName.count("made"), 1u);
  EXPECT_EQ(mapByName.at("made")->GetID(), upFolder->GetID());
  EXPECT_TRUE(ListAll(*fs().ListFolder(upFolder->GetID())).empty());
}

TEST_P(StorageSuite, DeleteRemovesFilesAndEmptyFolders) {
  std::string str_folder = upBackend->MakeFolder(str_base, "gone");
  std::string str_file = upBackend->MakeFile(str_folder, "f.txt", "x", 1100000000);
  fs().Delete(str_file);
  EXPECT_TRUE(IsGone(str_file));
  fs().Delete(str_folder);
  EXPECT_TRUE(IsGone(str_folder));
  EXPECT_EQ(ListAll(*fs().ListFolder(str_base)).count("gone"), 0u);
}

TEST_P(StorageSuite, VanishedItemsReadAsGone) {
  std::string str_id = upBackend->MakeFile(str_base, "v.txt", "x", 1100000000);
  upBackend->RemoveDirect(str_id);
  EXPECT_TRUE(IsGone(str_id));
  File_Media upload;
  try {
    fs().GetFile(upload, str_id);
    ADD_FAILURE() << "GetFile of a vanished item succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST_P(StorageSuite, ChangeFeedReportsNewAndRemovedItems) {
  ListAll(*fs().ListFolder(str_base));  // a listed folder is followed by the feed
  std::unique_ptr<ChangeList> upChanges = fs().ListChange();
  std::string str_id = upBackend->MakeFile(str_base, "c.txt", "x", 1100000000);
  EXPECT_TRUE(WaitForChange(*upChanges, [&](FileChange& change) {
    if (change.GetFileID() != str_id || change.IsDeleted()) return false;
    std::unique_ptr<FileInfo> upInfo = change.GetFileInfo();
    return upInfo && upInfo->GetName() == "c.txt" && !upInfo->IsDeleted();
  }));
  upBackend->RemoveDirect(str_id);
  EXPECT_TRUE(WaitForChange(*upChanges, [&](FileChange& change) {
    if (change.GetFileID() != str_id) return false;
    if (change.IsDeleted()) return true;
    std::unique_ptr<FileInfo> upInfo = change.GetFileInfo();
    return upInfo && upInfo->IsDeleted();
  }));
}

}  // namespace storage_suite

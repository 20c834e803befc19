// An in-memory storage back-end for engine tests: files and folders with ids, names, sizes, times
// and parents, a change feed, deletion, and transfers through File_Media. It can stand for either
// side of a sync pair: with path ids it behaves like the local back-end, with opaque ids like Drive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem.h"
#include "support/test_env.h"

namespace testenv {

class MemoryFS : public FileSystem {
 public:
  enum IdStyle {
    // Ids are paths from the root ("/", "/a", "/a/b.txt"), like the local back-end: a name taken in
    // the folder gets "name (1)", a vanished item reads as deleted, deletion removes it.
    PathIds,
    // Ids are opaque texts ("root", "id1", ...), like Drive: names may repeat, an unknown id throws
    // ENOENT, deletion trashes the item (it still reads, marked deleted).
    OpaqueIds,
  };

  // One item as it stands now.
  struct Item {
    std::string str_id;
    std::string str_name;
    std::vector<std::string> vParents;
    bool bFolder = false;
    bool bDeleted = false;
    // Trashed with a folder above it (not on its own): restored with that folder.
    bool bTrashedAlong = false;
    std::string str_content;
    int64_t i64MTime = 0;
    int64_t i64CTime = 0;
  };

  // Called at the start of every operation with its name and the id it concerns (or ""), outside the
  // back-end's lock: a test may throw from it (a failing back-end) or block in it (a slow one).
  // Operations: "GetFreeSpace", "CreatFolder", "GetFileInfo", "GetRootInfo", "GetFile", "PutFile",
  // "UpdateFile", "ListFolder", "ListChange", "Delete", "Rename", "ListPage" / "ChangePage"
  // whenever a listing or a change feed fetches a page, and "ChangeInfo" when a change's item is
  // read.
  using Hook = std::function<void(const std::string& str_op, const std::string& str_id)>;

  explicit MemoryFS(IdStyle style, size_t iPageSize = 100);
  // Runs the destruction callback, if any, first.
  ~MemoryFS() override;
  MemoryFS(const MemoryFS&) = delete;
  MemoryFS& operator=(const MemoryFS&) = delete;

  // --- direct changes of the side (not through the interface; reported on the change feed) ---
  std::string AddFile(const std::string& str_parent, const std::string& str_name,
                      const std::string& str_content, int64_t i64MTime);
  std::string AddFolder(const std::string& str_parent, const std::string& str_name);
  // New content and modification time of an existing file.
  void SetContent(const std::string& str_id, const std::string& str_content, int64_t i64MTime);
  // Removes the item and everything below it at once (neither trashed nor kept).
  void Remove(const std::string& str_id);
  // Renames / moves the item. Opaque ids: the item keeps its id. Path ids: the item and everything
  // below it get the ids of the new place (times and content kept), and the feed reports the old
  // ids gone and the new ones new, the way a rename reaches the local change feed. Returns the
  // item's id afterwards. Path ids refuse a name already taken in the destination.
  std::string Rename(const std::string& str_id, const std::string& str_name);
  std::string Move(const std::string& str_id, const std::string& str_new_parent);
  // Opaque ids only: trashes the item and every live item below it, each reported on the feed as
  // deleted, as Drive does when a folder goes to the trash.
  void Trash(const std::string& str_id);
  // Opaque ids only: takes a trashed item out of the trash, with what was trashed along with it,
  // each reported on the feed, as Drive restores a folder. Its folder must be live (throws
  // std::logic_error otherwise).
  void Restore(const std::string& str_id);

  // --- inspection ---
  bool Has(const std::string& str_id);
  // A copy of the item; throws std::out_of_range when unknown.
  Item Get(const std::string& str_id);
  // The id of the live (not deleted) child of that name, or "" when none.
  std::string Find(const std::string& str_parent, const std::string& str_name);
  // Every item's id, the deleted (trashed) ones included.
  std::vector<std::string> AllIds();
  // Number of calls of an operation (hook names) so far.
  int Calls(const std::string& str_op);

  // Number of changes recorded so far: it grows with every change of the side.
  int64_t ChangeSeq();

  // --- behaviour ---
  void SetHook(Hook fnHook);
  void SetFreeSpace(int64_t i64Free);
  void SetOnDestroy(std::function<void()> fnOnDestroy);
  // Every cursor handed out so far becomes invalid: feeds continuing from one throw
  // "Invalid pageToken" (as Drive does when it refuses a page token).
  void InvalidateCursors();

  // --- FileSystem ---
  int64_t GetQuotaSpace() override;
  int64_t GetFreeSpace() override;
  int64_t GetUsedSpace() override;
  std::string GetRootID() override;
  std::unique_ptr<FileInfo> CreatFolder(std::string str_name, std::string str_parent) override;
  std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) override;
  std::unique_ptr<FileInfo> GetRootInfo() override;
  // Hands the content over as a finished temporary file of the media (rewound, dated), the way a
  // download leaves it; the media deletes it unless a destination moves it away.
  std::unique_ptr<FileInfo> GetFile(File_Media& fmFile, std::string str_id) override;
  // Reads the media from its start; the new file takes the media's modification time.
  std::unique_ptr<FileInfo> PutFile(File_Media& fmFile, std::string str_name,
                                    std::string str_parentID) override;
  std::unique_ptr<FileInfo> UpdateFile(File_Media& fmFile, std::string str_id) override;
  // Compares and replaces in one step under the back-end's lock (hook "UpdateFile").
  std::unique_ptr<FileInfo> UpdateFileIf(File_Media& fmFile, std::string str_id, int64_t iSize,
                                         int64_t iMtime) override;
  std::unique_ptr<FileList> ListFolder(std::string str_folderID) override;
  using FileSystem::ListFolder;
  std::unique_ptr<ChangeList> ListChange() override;
  std::unique_ptr<ChangeList> ListChange(std::string str_cursor) override;
  std::unique_ptr<FileInfo> Delete(std::string str_id) override;
  // Path ids: the item (and everything below it) gets a new path, under the name the local
  // back-end would give it, free in the folder; reported as the old ids deleted and the new ones
  // created. Opaque ids: a new name and parent, same id.
  std::unique_ptr<FileInfo> Rename(std::string str_id, std::string str_new_name,
                                   std::string str_new_parent) override;
  // Path ids clean names the way the local back-end does (PutFile, CreatFolder and Rename use
  // it); opaque ids keep them.
  std::string CleanName(std::string str_name, std::string str_parent) override;

  // Used by the listings and feeds of this back-end.
  struct Change {
    int64_t i64Seq;
    std::string str_id;
    bool bDeleted;
    std::shared_ptr<Item> spItem;  // the item as it stood after the change; null when it is gone
  };
  void CallHook(const std::string& str_op, const std::string& str_id);
  // Changes after i64After, at most iPageSize; throws "Invalid pageToken" for a refused cursor.
  std::vector<Change> ChangesAfter(int64_t i64After, int64_t i64ValidFrom);
  std::vector<std::shared_ptr<Item>> ListLive(const std::string& str_folder);
  size_t PageSize() const { return iPageSize; }

 private:
  std::unique_ptr<FileInfo> InfoOf(const Item& item);
  std::unique_ptr<FileInfo> GoneInfo(const std::string& str_id);
  Item& Lookup(const std::string& str_id);  // caller holds mutex; throws ENOENT
  std::string NewId(const std::string& str_parent, const std::string& str_name);
  std::string FreeName(const std::string& str_parent, const std::string& str_name);
  void Record(const std::string& str_id, bool bDeleted);  // caller holds mutex
  std::string Insert(const std::string& str_parent, const std::string& str_name, bool bFolder,
                     const std::string& str_content, int64_t i64MTime);  // caller holds mutex
  void RemoveTree(const std::string& str_id);  // caller holds mutex
  void TrashTree(const std::string& str_id, bool bAlong);  // caller holds mutex
  // Path ids: moves the subtree of str_id to str_new_id (caller holds mutex).
  void Relocate(const std::string& str_id, const std::string& str_new_parent,
                const std::string& str_new_name);
  static std::string ReadAll(File_Media& fmFile);

  const IdStyle style;
  const size_t iPageSize;
  std::recursive_mutex mutex;
  std::map<std::string, Item> mapItems;
  std::vector<Change> vChanges;
  int64_t i64Seq = 0;
  int64_t i64ValidCursorFrom = 0;
  int64_t i64NextId = 0;
  int64_t i64Free = int64_t(1) << 40;
  std::map<std::string, int> mapCalls;
  Hook fnHook;
  std::function<void()> fnOnDestroy;
  TempDir temp;
  int64_t i64NextTemp = 0;
};

}  // namespace testenv

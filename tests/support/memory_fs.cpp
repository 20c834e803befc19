// In-memory storage back-end for engine tests.
#include "support/memory_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "local_fs.h"
#include "tools/file_media.h"
#include "tools/helpers.h"

namespace testenv {

namespace {

std::system_error NotFound(const std::string& str_id) {
  return std::system_error(ENOENT, std::system_category(), str_id + " is not found");
}

// Holds a copy of the item, so the values stay as they were at the call even if the back-end
// changes, renames or removes the item later, and reading them needs no lock.
class MemoryInfo : public FileInfo {
 public:
  MemoryInfo(const MemoryFS::Item& item) : item(item) {}
  std::string GetID() override { return item.str_id; }
  std::string GetName() override { return item.str_name; }
  int64_t GetSize() override {
    return item.bFolder ? 0 : static_cast<int64_t>(item.str_content.size());
  }
  int64_t GetCreatedTime() override { return item.i64CTime; }
  int64_t GetModifiedTime() override { return item.i64MTime; }
  std::vector<std::string> GetParents() override { return item.vParents; }
  bool IsDeleted() override { return item.bDeleted; }
  FileType GetFileType() override { return item.bFolder ? Folder : File; }

 private:
  MemoryFS::Item item;
};

// A listing snapshot taken page by page: each HasMore() fetches the next page of the folder's
// children as they stand at that moment.
class MemoryList : public FileList {
 public:
  MemoryList(MemoryFS& fs, std::string str_folder) : fs(fs), str_folder(std::move(str_folder)) {}
  bool HasNext() override { return iPos < vPage.size(); }
  // Stays on the current page, without a hook call, until it is used up. Each fetch takes a new
  // ListLive and skips the iOffset children already handed out. With 5 children and a page size of
  // 2 the pages hold 2, 2 and 1; with 4 children the second page already sets bDone, so no empty
  // page is fetched at the end.
  bool HasMore() override {
    if (HasNext()) return true;
    if (bDone) return false;
    fs.CallHook("ListPage", str_folder);
    std::vector<std::shared_ptr<MemoryFS::Item>> vAll = fs.ListLive(str_folder);
    vPage.clear();
    iPos = 0;
    for (size_t i = iOffset; i < vAll.size() && vPage.size() < fs.PageSize(); ++i) {
      vPage.push_back(vAll[i]);
    }
    iOffset += vPage.size();
    if (iOffset >= vAll.size()) bDone = true;
    return HasNext();
  }
  // Does not fetch by itself: before the first HasMore(), and after the last item of a page, it
  // returns null until HasMore() loads the next page.
  std::unique_ptr<FileInfo> Next() override {
    if (!HasNext()) return nullptr;
    return std::make_unique<MemoryInfo>(*vPage[iPos++]);
  }
  std::string GetCursor() override { return ""; }

 private:
  MemoryFS& fs;
  std::string str_folder;
  std::vector<std::shared_ptr<MemoryFS::Item>> vPage;
  size_t iPos = 0;
  size_t iOffset = 0;
  bool bDone = false;
};

class MemoryChange : public FileChange {
 public:
  MemoryChange(MemoryFS& fs, MemoryFS::Change change) : fs(fs), change(std::move(change)) {}
  std::string GetFileID() override { return change.str_id; }
  bool IsDeleted() override { return change.bDeleted; }
  // This is the change's sequence number, not a clock time; it orders the changes of one back-end.
  int64_t GetTime() override { return change.i64Seq; }
  // Gives the item as Record stored it with the change, not as it stands now. Null means the id
  // had left the map by then; a trashed item is still given, marked deleted.
  std::unique_ptr<FileInfo> GetFileInfo() override {
    fs.CallHook("ChangeInfo", change.str_id);
    if (!change.spItem) return nullptr;
    return std::make_unique<MemoryInfo>(*change.spItem);
  }

 private:
  MemoryFS& fs;
  MemoryFS::Change change;
};

class MemoryChangeList : public ChangeList {
 public:
  MemoryChangeList(MemoryFS& fs, int64_t i64Cursor, int64_t i64ValidFrom)
      : fs(fs), i64Cursor(i64Cursor), i64ValidFrom(i64ValidFrom) {}
  bool HasNext() override { return iPos < vPage.size(); }
  // Unlike MemoryList there is no end flag: after an empty page the next call asks again from
  // i64Cursor, so the same feed object can pick up changes recorded in the meantime.
  bool HasMore() override {
    if (HasNext()) return true;
    fs.CallHook("ChangePage", "");
    vPage = fs.ChangesAfter(i64Cursor, i64ValidFrom);
    iPos = 0;
    return HasNext();
  }
  std::unique_ptr<FileChange> Next() override {
    if (!HasNext()) return nullptr;
    // The cursor moves with each change handed out, not with each page fetched. A reader that
    // stops in the middle of a page and resumes from GetCursor() gets the rest of that page again.
    i64Cursor = vPage[iPos].i64Seq;
    return std::make_unique<MemoryChange>(fs, vPage[iPos++]);
  }
  std::string GetCursor() override { return std::to_string(i64Cursor); }

 private:
  MemoryFS& fs;
  int64_t i64Cursor;
  int64_t i64ValidFrom;
  std::vector<MemoryFS::Change> vPage;
  size_t iPos = 0;
};

}  // namespace

// A page size of 0 becomes 1, since an empty page means the end to the readers and every listing
// would look empty. The root goes into the map without Record, so the feed starts at sequence 0
// with nothing to report.
MemoryFS::MemoryFS(IdStyle style, size_t iPageSize)
    : style(style), iPageSize(iPageSize == 0 ? 1 : iPageSize) {
  Item root;
  root.str_id = GetRootID();
  root.str_name = style == PathIds ? "/" : "My Drive";
  root.bFolder = true;
  mapItems[root.str_id] = root;
}

MemoryFS::~MemoryFS() {
  // Runs before the members are destroyed, so the callback still finds the items and counters
  // intact.
  if (fnOnDestroy) fnOnDestroy();
}

// The call is counted before the hook runs, so it counts even when the hook throws. The hook is
// copied under the lock and run outside it: a blocking hook does not stop other threads, and a
// hook may call SetHook without destroying the function that is running. Callers must therefore
// call this before they take the mutex.
void MemoryFS::CallHook(const std::string& str_op, const std::string& str_id) {
  Hook fnCopy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++mapCalls[str_op];
    fnCopy = fnHook;
  }
  if (fnCopy) fnCopy(str_op, str_id);
}

// The reference points into mapItems. Inserting other items leaves it valid, but erasing this item
// (RemoveTree, Relocate, the path-id part of Rename) ends it, so callers copy what they need
// beforehand.
MemoryFS::Item& MemoryFS::Lookup(const std::string& str_id) {
  auto it = mapItems.find(str_id);
  if (it == mapItems.end()) throw NotFound(str_id);
  return it->second;
}

std::unique_ptr<FileInfo> MemoryFS::InfoOf(const Item& item) {
  return std::make_unique<MemoryInfo>(item);
}

// For path ids, where a taken name is the same as a taken key in mapItems. The number goes before
// the last extension and counts up from 1 until the path is free: "a.txt" becomes "a (1).txt",
// then "a (2).txt", and "a.tar.gz" becomes "a.tar (1).gz".
std::string MemoryFS::FreeName(const std::string& str_parent, const std::string& str_name) {
  if (!mapItems.count(Path_Join(str_parent, str_name))) return str_name;
  size_t iDot = str_name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".profile" becomes ".profile
  // (1)". The stem is then the whole name, which the size comparison below reads as having no
  // extension.
  std::string str_stem = (iDot == std::string::npos || iDot == 0) ? str_name : str_name.substr(0, iDot);
  std::string str_ext = str_stem.size() == str_name.size() ? "" : str_name.substr(iDot);
  for (int i = 1;; ++i) {
    std::string str_try = str_stem + " (" + std::to_string(i) + ")" + str_ext;
    if (!mapItems.count(Path_Join(str_parent, str_try))) return str_try;
  }
}

// A path id is only as unique as the name passed in, so Insert runs FreeName first. Opaque ids
// come from a counter that does not go back, so the id of a removed item is not given out again.
std::string MemoryFS::NewId(const std::string& str_parent, const std::string& str_name) {
  if (style == PathIds) return Path_Join(str_parent, str_name);
  return "id" + std::to_string(++i64NextId);
}

// Call this after mapItems has been changed, because the snapshot is taken from the map: an erased
// item gives a null spItem, a trashed one a copy marked deleted. Sequence numbers start at 1 and
// rise by one, which keeps vChanges sorted for ChangesAfter.
void MemoryFS::Record(const std::string& str_id, bool bDeleted) {
  Change change{++i64Seq, str_id, bDeleted, nullptr};
  auto it = mapItems.find(str_id);
  if (it != mapItems.end()) change.spItem = std::make_shared<Item>(it->second);
  vChanges.push_back(change);
}

std::string MemoryFS::Insert(const std::string& str_parent, const std::string& str_name,
                             bool bFolder, const std::string& str_content, int64_t i64MTime) {
  // The parent is checked before anything is changed, so a refused insert leaves neither an item
  // nor a change behind.
  Item& parent = Lookup(str_parent);
  if (!parent.bFolder || parent.bDeleted) {
    throw std::system_error(ENOTDIR, std::system_category(), str_parent + " is not a folder");
  }
  Item item;
  // With path ids the stored name may differ from the one asked for, and so may the path; callers
  // must go on with the returned id.
  item.str_name = style == PathIds ? FreeName(str_parent, str_name) : str_name;
  item.str_id = NewId(str_parent, item.str_name);
  item.vParents = {str_parent};
  item.bFolder = bFolder;
  item.str_content = str_content;
  item.i64MTime = i64MTime;
  item.i64CTime = i64MTime;
  mapItems[item.str_id] = item;
  Record(item.str_id, false);
  return item.str_id;
}

// Works from the deepest items up, so the feed reports children gone before their folder. Trashed
// children are removed as well.
void MemoryFS::RemoveTree(const std::string& str_id) {
  // The child ids are gathered first because the recursion erases entries from the map that this
  // loop walks.
  std::vector<std::string> vChildren;
  for (auto& entry : mapItems) {
    for (const std::string& str_parent : entry.second.vParents) {
      if (str_parent == str_id) vChildren.push_back(entry.first);
    }
  }
  for (const std::string& str_child : vChildren) RemoveTree(str_child);
  // An unknown id, or one already removed through another parent, erases nothing and must not
  // produce a change.
  if (mapItems.erase(str_id) > 0) Record(str_id, true);
}

std::string MemoryFS::AddFile(const std::string& str_parent, const std::string& str_name,
                              const std::string& str_content, int64_t i64MTime) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return Insert(str_parent, str_name, false, str_content, i64MTime);
}

std::string MemoryFS::AddFolder(const std::string& str_parent, const std::string& str_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return Insert(str_parent, str_name, true, "", time(nullptr));
}

void MemoryFS::SetContent(const std::string& str_id, const std::string& str_content,
                          int64_t i64MTime) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Item& item = Lookup(str_id);
  item.str_content = str_content;
  item.i64MTime = i64MTime;
  Record(str_id, false);
}

void MemoryFS::Remove(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  RemoveTree(str_id);
}

std::string MemoryFS::Rename(const std::string& str_id, const std::string& str_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Item& item = Lookup(str_id);
  if (style == PathIds) {
    // A copy, because Relocate erases the item that holds this string. The root has no parents, so
    // at(0) throws std::out_of_range for it.
    std::string str_parent = item.vParents.at(0);
    Relocate(str_id, str_parent, str_name);
    return Path_Join(str_parent, str_name);
  }
  item.str_name = str_name;
  Record(str_id, false);
  return str_id;
}

std::string MemoryFS::Move(const std::string& str_id, const std::string& str_new_parent) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Only checks that the destination exists, so an unknown one throws ENOENT before the item is
  // touched.
  Lookup(str_new_parent);
  Item& item = Lookup(str_id);
  if (style == PathIds) {
    std::string str_name = item.str_name;
    Relocate(str_id, str_new_parent, str_name);
    return Path_Join(str_new_parent, str_name);
  }
  item.vParents = {str_new_parent};
  Record(str_id, false);
  return str_id;
}

// All checks come before RemoveTree, so a refused move leaves both the map and the feed as they
// were. A taken path is refused with EEXIST, not given a free name; this includes moving an item
// to the place it already has.
void MemoryFS::Relocate(const std::string& str_id, const std::string& str_new_parent,
                        const std::string& str_new_name) {
  std::string str_new_id = Path_Join(str_new_parent, str_new_name);
  if (str_id == GetRootID()) throw std::logic_error("the root does not move");
  if (mapItems.count(str_new_id)) {
    throw std::system_error(EEXIST, std::system_category(), str_new_id + " exists");
  }
  // The added slash limits the match to real descendants: "/a" to "/a/x" is refused, while "/a" to
  // "/ab/a" is allowed.
  if (str_new_id.compare(0, str_id.size() + 1, str_id + "/") == 0) {
    throw std::system_error(EINVAL, std::system_category(), "a folder does not move into itself");
  }
  Item& parent = Lookup(str_new_parent);
  if (!parent.bFolder) {
    throw std::system_error(ENOTDIR, std::system_category(), str_new_parent + " is not a folder");
  }
  // The subtree as it stands, parents before children, with the new ids.
  std::vector<std::pair<Item, std::string>> vMoved;
  // Copies each item with its new id, name and parent before going down to its live children. It
  // is a std::function so that the lambda can call itself. The whole subtree must be gathered
  // before RemoveTree erases it.
  std::function<void(const std::string&, const std::string&, const std::string&)> fnCollect =
      [&](const std::string& str_old, const std::string& str_new, const std::string& str_parent) {
        Item item = Lookup(str_old);
        vMoved.push_back({item, str_new});
        vMoved.back().first.vParents = {str_parent};
        vMoved.back().first.str_id = str_new;
        vMoved.back().first.str_name = Basename(str_new);
        if (!item.bFolder) return;
        for (auto& spChild : ListLive(str_old)) {
          fnCollect(spChild->str_id, Path_Join(str_new, spChild->str_name), str_new);
        }
      };
  fnCollect(str_id, str_new_id, str_new_parent);
  // Every old id is reported gone before a new one appears. Moving "/d" with the file "/d/f" to
  // "/e" records "/d/f" gone, "/d" gone, "/e" present, "/e/f" present.
  RemoveTree(str_id);
  for (auto& moved : vMoved) {
    mapItems[moved.second] = moved.first;
    Record(moved.second, false);
  }
}

void MemoryFS::Trash(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (style == PathIds) throw std::logic_error("Trash needs opaque ids");
  TrashTree(str_id, false);
}

// bAlong is false for the item named by the caller and true for everything reached below it;
// Restore uses this difference to decide what comes back.
void MemoryFS::TrashTree(const std::string& str_id, bool bAlong) {
  Item& item = Lookup(str_id);
  // An item already in the trash keeps its bTrashedAlong flag. A file trashed on its own before
  // its folder thus stays in the trash when the folder is restored.
  if (item.bDeleted) return;
  std::vector<std::string> vLive;
  for (auto& spChild : ListLive(str_id)) vLive.push_back(spChild->str_id);
  item.bDeleted = true;
  item.bTrashedAlong = bAlong;
  Record(str_id, true);
  for (const std::string& str_child : vLive) TrashTree(str_child, true);
}

void MemoryFS::Restore(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (style == PathIds) throw std::logic_error("Restore needs opaque ids");
  Item& item = Lookup(str_id);
  if (!item.bDeleted) return;
  for (const std::string& str_parent : item.vParents) {
    if (Lookup(str_parent).bDeleted) throw std::logic_error("Restore into a trashed folder");
  }
  // A work list of ids to bring back, starting with the item itself; each restored item adds its
  // own children that were trashed along with it. If "f" was trashed alone and then its folder
  // with "g" in it, restoring the folder brings back "g" and leaves "f".
  std::vector<std::string> vTodo{str_id};
  while (!vTodo.empty()) {
    std::string str_cur = vTodo.back();
    vTodo.pop_back();
    Item& cur = Lookup(str_cur);
    cur.bDeleted = false;
    cur.bTrashedAlong = false;
    Record(str_cur, false);
    for (auto& entry : mapItems) {
      const Item& child = entry.second;
      if (!child.bDeleted || !child.bTrashedAlong) continue;
      if (std::find(child.vParents.begin(), child.vParents.end(), str_cur) !=
          child.vParents.end()) {
        vTodo.push_back(child.str_id);
      }
    }
  }
}

// Trashed items count as present, since they stay in the map.
bool MemoryFS::Has(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return mapItems.count(str_id) > 0;
}

MemoryFS::Item MemoryFS::Get(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return mapItems.at(str_id);
}

// Names may repeat with opaque ids; the first match in the map's text order wins, where "id10"
// comes before "id2".
std::string MemoryFS::Find(const std::string& str_parent, const std::string& str_name) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (auto& entry : mapItems) {
    const Item& item = entry.second;
    if (item.bDeleted || item.str_name != str_name) continue;
    for (const std::string& str_p : item.vParents) {
      if (str_p == str_parent) return item.str_id;
    }
  }
  return "";
}

std::vector<std::string> MemoryFS::AllIds() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::vector<std::string> vIds;
  for (auto& entry : mapItems) vIds.push_back(entry.first);
  return vIds;
}

int MemoryFS::Calls(const std::string& str_op) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapCalls.find(str_op);
  return it == mapCalls.end() ? 0 : it->second;
}

void MemoryFS::SetHook(Hook fnNewHook) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  fnHook = std::move(fnNewHook);
}

int64_t MemoryFS::ChangeSeq() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return i64Seq;
}

void MemoryFS::SetFreeSpace(int64_t i64NewFree) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  i64Free = i64NewFree;
}

void MemoryFS::SetOnDestroy(std::function<void()> fnNew) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  fnOnDestroy = std::move(fnNew);
}

void MemoryFS::InvalidateCursors() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  i64ValidCursorFrom = i64Seq;
}

// Derived from the other two figures: with 100 bytes stored and 50 set as free it gives 150.
// Storing content raises the quota and leaves the free space as set. GetUsedSpace locks again,
// which the recursive mutex allows.
int64_t MemoryFS::GetQuotaSpace() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return GetUsedSpace() + i64Free;
}

int64_t MemoryFS::GetFreeSpace() {
  CallHook("GetFreeSpace", "");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return i64Free;
}

int64_t MemoryFS::GetUsedSpace() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  int64_t i64Used = 0;
  // Trashed items still take up space until they are removed from the map.
  for (auto& entry : mapItems) i64Used += static_cast<int64_t>(entry.second.str_content.size());
  return i64Used;
}

std::string MemoryFS::GetRootID() { return style == PathIds ? "/" : "root"; }

std::unique_ptr<FileInfo> MemoryFS::CreatFolder(std::string str_name, std::string str_parent) {
  CallHook("CreatFolder", str_parent);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // An existing folder of that name is not reused: path ids create "name (1)" beside it, and
  // opaque ids a second folder with the same name. The lookup goes by the id that Insert returns,
  // as the name may have changed.
  return InfoOf(Lookup(Insert(str_parent, CleanName(str_name, str_parent), true, "", time(nullptr))));
}

std::string MemoryFS::CleanName(std::string str_name, std::string str_parent) {
  if (style == OpaqueIds) return str_name;
  return Local_Safe_Name(std::move(str_name), str_parent == GetRootID());
}

// Unlike the two-argument Rename, a taken name with path ids does not fail but gets a free
// variant.
std::unique_ptr<FileInfo> MemoryFS::Rename(std::string str_id, std::string str_new_name,
                                           std::string str_new_parent) {
  CallHook("Rename", str_id);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Item& item = Lookup(str_id);
  Item& parent = Lookup(str_new_parent);
  // The error names the item even when the destination is the one that is trashed or not a folder.
  if (item.bDeleted || parent.bDeleted || !parent.bFolder) throw NotFound(str_id);
  if (style == OpaqueIds) {
    item.str_name = str_new_name;
    item.vParents = {str_new_parent};
    Record(str_id, false);
    return InfoOf(item);
  }
  // The root cannot move, and a folder can go neither into itself nor below itself; the slash
  // keeps "/ab" from counting as below "/a".
  if (str_id == GetRootID() || str_new_parent == str_id ||
      str_new_parent.compare(0, str_id.size() + 1, str_id + "/") == 0) {
    throw std::system_error(EINVAL, std::system_category(), str_id + " cannot go there");
  }
  std::string str_name = CleanName(str_new_name, str_new_parent);
  // Must come before FreeName: the item's own path is in the map, so an unchanged "a.txt" would be
  // taken for a clash and become "a (1).txt". Nothing is recorded here.
  if (Dirname(str_id) == str_new_parent && item.str_name == str_name) return InfoOf(item);
  str_name = FreeName(str_new_parent, str_name);
  std::string str_new_id = Path_Join(str_new_parent, str_name);
  // Every item at or below the old path, re-keyed; the feed reports the old ids gone and the new
  // ones present, as the local back-end's watches do.
  std::vector<Item> vMoved;
  // The whole map is walked because a subtree need not be contiguous in key order: "/a b" sorts
  // between "/a" and "/a/b". The erase ends the reference "item", so it is not used from here on.
  for (auto it = mapItems.begin(); it != mapItems.end();) {
    const std::string& str_key = it->first;
    if (str_key == str_id || str_key.compare(0, str_id.size() + 1, str_id + "/") == 0) {
      vMoved.push_back(it->second);
      it = mapItems.erase(it);
    } else {
      ++it;
    }
  }
  // Swaps the leading part of a path: with "/a" going to "/x/b", "/a/c/d.txt" becomes
  // "/x/b/c/d.txt" and "/a" itself becomes "/x/b".
  auto fnRekey = [&](const std::string& str_path) {
    return str_new_id + str_path.substr(str_id.size());
  };
  for (Item& moved : vMoved) {
    // Recorded before str_id is overwritten. The old entry has already left the map, so this
    // change carries no item.
    Record(moved.str_id, true);
    moved.str_id = fnRekey(moved.str_id);
    if (moved.str_id == str_new_id) {
      moved.str_name = str_name;
      moved.vParents = {str_new_parent};
    } else {
      // Items further down keep their names; only the path of their parent changes.
      for (std::string& str_p : moved.vParents) str_p = fnRekey(str_p);
    }
    mapItems[moved.str_id] = moved;
  }
  // A second pass, so that all old ids are reported gone before the first new one. Record copies
  // from the map, which by now holds every moved item, and folders come before their contents.
  for (Item& moved : vMoved) Record(moved.str_id, false);
  return InfoOf(Lookup(str_new_id));
}

std::unique_ptr<FileInfo> MemoryFS::GetFileInfo(std::string str_id) {
  CallHook("GetFileInfo", str_id);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapItems.find(str_id);
  // A trashed item with an opaque id is returned here too; the caller must look at IsDeleted().
  if (it != mapItems.end()) return InfoOf(it->second);
  if (style == OpaqueIds) throw NotFound(str_id);
  return GoneInfo(str_id);
}

std::unique_ptr<FileInfo> MemoryFS::GoneInfo(const std::string& str_id) {
  // Like the local back-end: a vanished path reads as a deleted item.
  Item gone;
  gone.str_id = str_id;
  gone.str_name = Basename(str_id);
  gone.vParents = {Dirname(str_id)};
  // bFolder, the size and the times keep their defaults, so a vanished folder also reads as a
  // deleted file of size 0.
  gone.bDeleted = true;
  return InfoOf(gone);
}

std::unique_ptr<FileInfo> MemoryFS::GetRootInfo() {
  CallHook("GetRootInfo", "");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return InfoOf(Lookup(GetRootID()));
}

// The item is copied under the lock and transferred outside it. A slow transfer does not hold up
// other operations, and a change made meanwhile cannot mix old and new content.
std::unique_ptr<FileInfo> MemoryFS::GetFile(File_Media& fmFile, std::string str_id) {
  CallHook("GetFile", str_id);
  Item item;
  std::string str_path;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapItems.find(str_id);
    if (it == mapItems.end() || it->second.bDeleted) {
      throw std::system_error(ENOENT, std::system_category(), str_id + " is deleted. ");
    }
    if (it->second.bFolder) {
      throw std::system_error(EISDIR, std::system_category(), str_id + " is a folder");
    }
    item = it->second;
    // The counter gives each download its own path, so parallel downloads of one item do not share
    // a file.
    str_path = temp.path() + "/get" + std::to_string(++i64NextTemp);
  }
  // Written through the media's callback so that its limiter and speed samples apply.
  fmFile.SetPath(str_path, File_Media::Download);
  size_t iWritten = 0;
  // Offers up to 65536 bytes at a time and moves on by what the media accepted: 150000 bytes go as
  // 65536, 65536 and 18928 if each is taken whole. Zero accepted bytes become EIO, as the loop
  // would otherwise not end. An empty item skips the loop.
  while (iWritten < item.str_content.size()) {
    size_t iChunk = std::min<size_t>(65536, item.str_content.size() - iWritten);
    size_t iDone = File_Media::Download_Callback(item.str_content.data() + iWritten, 1, iChunk, &fmFile);
    if (iDone == 0) throw std::system_error(EIO, std::system_category(), "media write failed");
    iWritten += iDone;
  }
  fmFile.SetSize(static_cast<int64_t>(item.str_content.size()));
  fmFile.SetModifiedTime(item.i64MTime);
  fmFile.SetCreatedTime(item.i64CTime);
  fmFile.Reset_Pos();
  return InfoOf(item);
}

std::string MemoryFS::ReadAll(File_Media& fmFile) {
  fmFile.Reset_Pos();
  std::string str_content;
  char szBuf[65536];
  size_t iRead;
  // The element size is 1, so the result counts bytes; 0 ends the reading.
  while ((iRead = File_Media::Upload_Callback(szBuf, 1, sizeof(szBuf), &fmFile)) > 0) {
    str_content.append(szBuf, iRead);
  }
  return str_content;
}

std::unique_ptr<FileInfo> MemoryFS::PutFile(File_Media& fmFile, std::string str_name,
                                            std::string str_parentID) {
  CallHook("PutFile", str_parentID);
  // The media is read before the lock is taken, so a slow source does not block the back-end. A
  // missing or unsuitable parent is therefore noticed by Insert only after the media has been
  // read.
  std::string str_content = ReadAll(fmFile);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return InfoOf(Lookup(Insert(str_parentID, CleanName(str_name, str_parentID), false, str_content,
                              fmFile.GetModifiedTime())));
}

std::unique_ptr<FileInfo> MemoryFS::UpdateFile(File_Media& fmFile, std::string str_id) {
  CallHook("UpdateFile", str_id);
  std::string str_content = ReadAll(fmFile);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Item& item = Lookup(str_id);
  if (item.bDeleted) throw NotFound(str_id);
  // Only the content and the modification time are replaced; id, name, parents and creation time
  // stay.
  item.str_content = str_content;
  item.i64MTime = fmFile.GetModifiedTime();
  Record(str_id, false);
  return InfoOf(item);
}

std::unique_ptr<FileInfo> MemoryFS::UpdateFileIf(File_Media& fmFile, std::string str_id,
                                                 int64_t iSize, int64_t iMtime) {
  CallHook("UpdateFile", str_id);
  std::string str_content = ReadAll(fmFile);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Item& item = Lookup(str_id);
  // The item must still be a live file with the size and time the caller last saw. If not, null is
  // returned and nothing is stored or recorded, although the media has been read; an unknown id
  // throws ENOENT in Lookup instead.
  if (item.bDeleted || item.bFolder || static_cast<int64_t>(item.str_content.size()) != iSize ||
      item.i64MTime != iMtime) {
    return nullptr;
  }
  item.str_content = str_content;
  item.i64MTime = fmFile.GetModifiedTime();
  Record(str_id, false);
  return InfoOf(item);
}

// Returns copies in the text order of the ids, so callers may change the map while going through
// the result. An unknown folder gives an empty list, not an error.
std::vector<std::shared_ptr<MemoryFS::Item>> MemoryFS::ListLive(const std::string& str_folder) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::vector<std::shared_ptr<Item>> vOut;
  for (auto& entry : mapItems) {
    const Item& item = entry.second;
    if (item.bDeleted || item.str_id == GetRootID()) continue;
    for (const std::string& str_p : item.vParents) {
      if (str_p == str_folder) {
        vOut.push_back(std::make_shared<Item>(item));
        // Lists an item once, even if the folder appears twice among its parents.
        break;
      }
    }
  }
  return vOut;
}

// The folder is checked only here, when the listing is opened; the first page is fetched by the
// first HasMore().
std::unique_ptr<FileList> MemoryFS::ListFolder(std::string str_folderID) {
  CallHook("ListFolder", str_folderID);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Item& folder = Lookup(str_folderID);
    if (folder.bDeleted) throw NotFound(str_folderID);
  }
  return std::make_unique<MemoryList>(*this, str_folderID);
}

std::vector<MemoryFS::Change> MemoryFS::ChangesAfter(int64_t i64After, int64_t i64ValidFrom) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Refused are feeds whose i64ValidFrom lies below the last invalidation, and cursors ahead of
  // the newest change. A cursor equal to i64Seq is valid and gives an empty page.
  if (i64ValidFrom < i64ValidCursorFrom || i64After > i64Seq) throw InvalidPageToken();
  std::vector<Change> vOut;
  for (const Change& change : vChanges) {
    // Relies on vChanges being in ascending order, so the page holds the oldest changes after the
    // cursor. With 5 changes and a page size of 2, cursor 1 gives 2 and 3, and cursor 3 then gives
    // 4 and 5.
    if (change.i64Seq > i64After && vOut.size() < iPageSize) vOut.push_back(change);
  }
  return vOut;
}

std::unique_ptr<ChangeList> MemoryFS::ListChange() {
  CallHook("ListChange", "");
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Starts at the newest change, so the feed shows only what happens after this call.
  return std::make_unique<MemoryChangeList>(*this, i64Seq, i64ValidCursorFrom);
}

std::unique_ptr<ChangeList> MemoryFS::ListChange(std::string str_cursor) {
  CallHook("ListChange", str_cursor);
  // Falls through to the overload without a cursor, which calls the hook again:
  // Calls("ListChange") rises by 2 here.
  if (str_cursor.empty()) return ListChange();
  int64_t i64Cursor = 0;
  try {
    size_t iUsed = 0;
    i64Cursor = std::stoll(str_cursor, &iUsed);
    // std::stoll stops at the first character that is not part of a number, so "12x" would pass as
    // 12; comparing the used length refuses it. Both this exception and the ones std::stoll throws
    // for no number or one out of range derive from std::logic_error.
    if (iUsed != str_cursor.size()) throw std::invalid_argument(str_cursor);
  } catch (const std::logic_error&) {
    throw InvalidPageToken();
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // A cursor from before the last invalidation is refused at its first fetch, like Drive's.
  int64_t i64ValidFrom = i64Cursor < i64ValidCursorFrom ? -1 : i64ValidCursorFrom;
  return std::make_unique<MemoryChangeList>(*this, i64Cursor, i64ValidFrom);
}

std::unique_ptr<FileInfo> MemoryFS::Delete(std::string str_id) {
  CallHook("Delete", str_id);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapItems.find(str_id);
  if (style == PathIds) {
    if (it == mapItems.end()) return GoneInfo(str_id);
    // Only an empty folder can be deleted this way; Remove is the call that takes a whole tree.
    if (it->second.bFolder && !ListLive(str_id).empty()) {
      throw std::system_error(ENOTEMPTY, std::system_category(), str_id + " is not empty");
    }
    // Copied first, because RemoveTree erases the entry that "it" points to and the result still
    // has to describe it.
    Item gone = it->second;
    gone.bDeleted = true;
    RemoveTree(str_id);
    return InfoOf(gone);
  }
  // An unknown opaque id gives null here, while GetFileInfo throws for it.
  if (it == mapItems.end()) return nullptr;
  // Marks this item alone; Trash is the call that goes down into a folder's children.
  it->second.bDeleted = true;
  Record(str_id, true);
  return InfoOf(it->second);
}

}  // namespace testenv

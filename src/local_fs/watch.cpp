// The change feed of the local back-end: inotify watches on every listed folder, the reader
// thread that turns events into queued changes, and the queue that holds each change until it has
// settled.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "local_fs.h"
#include "local_fs_internal.h"
#include "tools/helpers.h"
#include "tools/log.h"

using namespace local_fs_detail;

// ---- LocalChange / LocalChangeList -----------------------------------------------------------

LocalChange::LocalChange(std::string id, std::string root, bool bDel, int64_t i64When,
                         LocalHiddenPtr hidden)
    : str_id(std::move(id)),
      str_root(std::move(root)),
      bDeleted(bDel),
      i64Time(i64When),
      spHidden(std::move(hidden)) {
  // Both ids start out equal; GetFileInfo reads the item by str_new_id.
  str_new_id = str_id;
}

// The disk is read when the consumer asks, not when the event came, so a change that waited in the
// queue shows the item's present state. A deletion gives null; an item that vanished since it was
// queued comes back marked as deleted.
std::unique_ptr<FileInfo> LocalChange::GetFileInfo() {
  if (bDeleted) return nullptr;
  return Make_File(str_new_id, str_root, spHidden);
}

bool LocalChangeList::HasNext() { return localFS.HasChangeNow(u64Epoch); }
// Unlike HasNext and HasMoreNow, this one blocks until the front change has settled or the queue
// is empty. All of them pass the list's epoch, so a list opened before an overflow throws instead
// of quietly skipping changes.
bool LocalChangeList::HasMore() { return localFS.HasChange(u64Epoch); }
bool LocalChangeList::HasMoreNow() { return localFS.HasChangeNow(u64Epoch); }
std::unique_ptr<FileChange> LocalChangeList::Next() { return localFS.GetChange(u64Epoch); }

// ---- Watches ---------------------------------------------------------------------------------

void LocalFS::WatchFolder(std::string str_id) {
  Require_Valid_ID(str_id);
  // Held until both maps are written: the reader looks descriptors up under the same mutex, so an
  // event that arrives right after inotify_add_watch waits for its folder's id.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string str_path = Path_Join(str_root, str_id);
  auto itOld = mapWDByID.find(str_id);
  if (itOld == mapWDByID.end()) LOG("inotify_add_watch %s\n", str_path.c_str());
  // A link is watched at its target. A folder outside the root or in a hidden folder throws here,
  // before either map has changed.
  std::string str_real = Resolve_Inside(str_root, str_id, spHidden);
  // Always asked again: a folder made anew under a name watched before has a new inode, and the
  // kernel gives the same descriptor back when nothing changed.
  int iWD = inotify_add_watch(iInotifyFD.load(), str_real.c_str(), Inotify_Mask);
  if (iWD == -1) THROW_SYSTEM();
  // When "/a" moves from descriptor 3 to 5, the entry for 3 must go, or late events of the old
  // inode would be reported under "/a". It is erased only while it still names this id, as inotify
  // gives two paths to one inode the same descriptor.
  if (itOld != mapWDByID.end() && itOld->second != iWD) {
    auto itBack = mapIDByWD.find(itOld->second);
    if (itBack != mapIDByWD.end() && itBack->second == str_id) mapIDByWD.erase(itBack);
  }
  mapWDByID[str_id] = iWD;
  mapIDByWD[iWD] = str_id;
}

// Forgets the folder in both maps without asking the kernel to end the watch. HandleEvent calls it
// on IN_DELETE_SELF, where the kernel drops the watch by itself.
void LocalFS::UnWatchFolder(std::string str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = mapWDByID.find(str_id);
  if (it == mapWDByID.end()) return;
  auto itBack = mapIDByWD.find(it->second);
  if (itBack != mapIDByWD.end() && itBack->second == str_id) mapIDByWD.erase(itBack);
  mapWDByID.erase(it);
}

void LocalFS::UnWatchTree(const std::string& str_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The closing slash keeps siblings out: "/docs/" matches "/docs/x" but not "/docs2". The root's
  // prefix is "/" alone, which every id begins with.
  std::string str_prefix = str_id == "/" ? "/" : str_id + "/";
  for (auto it = mapWDByID.begin(); it != mapWDByID.end();) {
    if (it->first == str_id || it->first.compare(0, str_prefix.size(), str_prefix) == 0) {
      // The kernel answers with IN_IGNORED; once the maps no longer hold the descriptor,
      // HandleEvent has nothing left to do for it.
      inotify_rm_watch(iInotifyFD.load(), it->second);
      auto itBack = mapIDByWD.find(it->second);
      if (itBack != mapIDByWD.end() && itBack->second == it->first) mapIDByWD.erase(itBack);
      it = mapWDByID.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalFS::WatchAndList(std::string str_id) { WatchAndListTree(str_id, 0); }

void LocalFS::WatchAndListTree(const std::string& str_id, int iDepth) {
  std::unique_ptr<FileList> upList = ListFolder(str_id);
  std::vector<std::string> vFolders;
  while (upList->HasNext()) {
    std::unique_ptr<FileInfo> upEntry = upList->Next();
    std::string str_entry = upEntry->GetID();
    {
      // Locked per entry rather than around the whole walk, so consumers can take changes while
      // the disk is being read.
      std::lock_guard<std::recursive_mutex> lock(change_mutex);
      if (mapFirstByID.find(str_entry) == mapFirstByID.end()) mapFirstByID[str_entry] = Now();
      ++mapCountByID[str_entry];
      dqChangesQueue.push_back(std::make_unique<LocalChange>(str_entry, str_root, false, Now(), spHidden));
    }
    // A link that leads back to one of its own ancestors is typed Other by LocalFile, which keeps
    // this recursion finite.
    if (upEntry->GetFileType() == FileInfo::Folder) vFolders.push_back(str_entry);
  }
  for (const std::string& str_folder : vFolders) {
    // One sub-folder that vanished or cannot be read must not cost the rest of the tree.
    try {
      WatchAndListTree(str_folder, iDepth + 1);
    } catch (const std::exception& e) {
      LOG("WatchAndList skipped %s: %s\n", str_folder.c_str(), e.what());
    }
  }
}

// ---- The change reader -----------------------------------------------------------------------

void LocalFS::DoReadInotify(LocalFS* pLocalFS) {
  // An exception that left the thread's function would end the whole process.
  try {
    pLocalFS->ReadInotify();
  } catch (const std::exception& e) {
    LOG("Reader Catched Exception %s\n", e.what());
  } catch (...) {
    LOG("Reader Catched Exception %s\n", "unknown");
  }
  // Reached however the reader ends. CheckFeed then throws, so a dead reader is not mistaken for a
  // folder tree without changes.
  pLocalFS->bReaderRunning = false;
}

void LocalFS::ReadInotify() {
  // Room for at least one event with the longest name, 255 bytes and its NUL; read fails with
  // EINVAL when the next event does not fit.
  alignas(struct inotify_event) char szBuf[sizeof(struct inotify_event) + 256];
  while (!bStop) {
    int iFd = iInotifyFD.load();
    if (iFd < 0) return;
    // Woken by a change or by the destructor; the time-out only bounds how long a stop could go
    // unseen if the signal were missed.
    if (!stopReader.WaitReadable(iFd, 1000)) continue;
    if (bStop) return;
    memset(szBuf, 0, sizeof(szBuf));
    ssize_t iRead = read(iFd, szBuf, sizeof(szBuf));
    if (iRead < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      THROW_SYSTEM();
    }
    if (iRead == 0) continue;
    ParseInotifyEvents(szBuf, static_cast<size_t>(iRead));
  }
}

void LocalFS::ParseInotifyEvents(const char* pszBuf, size_t iLen) {
  size_t iOff = 0;
  while (iOff + sizeof(struct inotify_event) <= iLen) {
    struct inotify_event event;
    // Copied out because a char pointer promises no alignment for the struct.
    memcpy(&event, pszBuf + iOff, sizeof(event));
    // Records vary in length: with a 16-byte header and len 16, the next one starts 32 bytes on.
    size_t iNext = iOff + sizeof(event) + event.len;
    if (iNext > iLen) break;
    std::string str_name;
    if (event.len != 0) {
      const char* pszName = pszBuf + iOff + sizeof(event);
      // The kernel pads names with NULs, so "a.txt" may come with len 16; strnlen cuts it back to
      // 5 characters. Events about the watched folder itself have len 0 and leave the name empty.
      str_name.assign(pszName, strnlen(pszName, event.len));
    }
    // One event that fails (a folder that vanished or cannot be read) costs only itself.
    try {
      HandleEvent(event.wd, event.mask, str_name);
    } catch (const std::exception& e) {
      LOG("Reader skipped an event %s\n", e.what());
    }
    iOff = iNext;
  }
}

void LocalFS::HandleEvent(int iWD, uint32_t uMask, const std::string& str_name) {
  // Tested first because this event belongs to no watch: its descriptor is -1.
  if (uMask & IN_Q_OVERFLOW) {
    LOG("inotify queue overflow; the change feed must be rebuilt\n");
    DropQueue();
    return;
  }
  std::string str_folder;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapIDByWD.find(iWD);
    if (it != mapIDByWD.end()) str_folder = it->second;
    // The kernel has ended this watch. The id's entry is erased only if it still holds this
    // descriptor, since the folder may have been watched again under a new one.
    if (uMask & IN_IGNORED) {
      if (it != mapIDByWD.end()) {
        auto itID = mapWDByID.find(str_folder);
        if (itID != mapWDByID.end() && itID->second == iWD) mapWDByID.erase(itID);
        mapIDByWD.erase(it);
      }
      return;
    }
  }
  if (str_folder.empty()) return;  // a watch already forgotten
  if (!str_name.empty()) {
    // The same names Is_Hidden_Name keeps out of listings, so the feed never reports an item that
    // a listing would not show.
    if (str_name.compare(0, 2, ".@") == 0) return;
    if (str_folder == "/" && str_name == "#Recycle") return;
    if (IsHiddenEntry(str_folder, str_name)) return;
  }
  std::string str_path = Path_Join(str_folder, str_name);
  // No change is queued here: the parent folder's own watch, if there is one, reports the removal
  // as IN_DELETE.
  if (uMask & IN_DELETE_SELF) {
    UnWatchFolder(str_folder);
    return;
  }
  std::unique_ptr<LocalChange> upChange;
  bool bNewCreated = false;
  bool bFolderModified = false;
  // The two halves of a rename are not paired: the old id is queued as deleted and the new one as
  // a new item.
  if (uMask & (IN_DELETE | IN_MOVED_FROM)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, true, Now(), spHidden);
    // A folder moved away keeps its watches; they would report its new place under old ids.
    if (uMask & IN_ISDIR) UnWatchTree(str_path);
  } else if (uMask & (IN_CREATE | IN_MOVED_TO)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, false, Now(), spHidden);
    bNewCreated = true;
  } else if (uMask & (IN_MODIFY | IN_ATTRIB)) {
    upChange = std::make_unique<LocalChange>(str_path, str_root, false, Now(), spHidden);
    // An item that cannot be read is still reported: the indexer records why.
    try {
      std::unique_ptr<FileInfo> upInfo = upChange->GetFileInfo();
      bFolderModified = upInfo && !upInfo->IsDeleted() && upInfo->GetFileType() == FileInfo::Folder;
    } catch (const std::system_error& e) {
      LOG("Reader cannot read %s %s\n", str_path.c_str(), e.what());
    }
  } else {
    return;
  }
  // Queued before the walk below, so a new folder comes ahead of its contents, and stays queued
  // even if reading it throws.
  QueueChange(std::move(upChange), bFolderModified);
  if (bNewCreated) {
    LocalFile info(str_path, str_root, spHidden);
    // What was in the folder before its watch existed raised no events, as with a full folder
    // moved in, so its contents are listed and queued here.
    if (!info.IsDeleted() && info.GetFileType() == FileInfo::Folder) WatchAndList(str_path);
  }
}

void LocalFS::QueueChange(std::unique_ptr<LocalChange> upChange, bool bFolderModified) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  std::string str_id = upChange->GetFileID();
  auto itCount = mapCountByID.find(str_id);
  // A folder's repeated modifications are dropped while a change of its id is waiting; each would
  // otherwise replace the earlier one and start the cool-down again.
  if (bFolderModified && itCount != mapCountByID.end() && itCount->second > 0) return;
  LOG("dqChangesQueue add %s\n", str_id.c_str());
  if (mapFirstByID.find(str_id) == mapFirstByID.end()) mapFirstByID[str_id] = upChange->GetTime();
  ++mapCountByID[str_id];
  dqChangesQueue.push_back(std::move(upChange));
}

void LocalFS::DropQueue() {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  dqChangesQueue.clear();
  mapCountByID.clear();
  mapFirstByID.clear();
  // Raised under the same lock that empties the queue, so a feed of the old epoch cannot take the
  // empty queue for the end of its changes.
  ++u64Epoch;
}

// ---- The change queue ------------------------------------------------------------------------

void LocalFS::CheckFeed(uint64_t u64FeedEpoch) {
  if (u64FeedEpoch != u64Epoch.load()) {
    THROW("Local change feed lost events (inotify queue overflow); a full rescan is needed");
  }
  if (!bReaderRunning.load()) {
    THROW("Local change reader has ended; a full rescan is needed");
  }
}

// Gives 1 when the front change may be taken, -1 when it must still settle and 0 when the queue is
// empty. Only the front is judged; changes behind it wait their turn.
int LocalFS::FrontState(uint64_t u64FeedEpoch) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  CheckFeed(u64FeedEpoch);
  while (!dqChangesQueue.empty()) {
    LocalChange& change = *dqChangesQueue.front();
    std::string str_id = change.GetFileID();
    auto itCount = mapCountByID.find(str_id);
    // A later change of the same id supersedes this one. With three queued for "/a", the count
    // goes from 3 to 2 to 1 as two are dropped, and the last one's time decides.
    if (itCount != mapCountByID.end() && itCount->second >= 2) {
      --itCount->second;
      dqChangesQueue.pop_front();
      continue;
    }
    int64_t i64Now = Now();
    if (i64Now - change.GetTime() > ChangeCoolDownTime) return 1;
    auto itFirst = mapFirstByID.find(str_id);
    // A file written without pause would never cool down; the time of its first queued change
    // limits how long it can be held back.
    if (itFirst != mapFirstByID.end() && i64Now - itFirst->second > ChangeMaxDelayTime) return 1;
    return -1;
  }
  return 0;
}

bool LocalFS::HasChange(uint64_t u64FeedEpoch) {
  while (true) {
    int iState = FrontState(u64FeedEpoch);
    // False means the queue is empty, not that a change is still settling. A feed lost during the
    // wait throws out of FrontState.
    if (iState >= 0) return iState == 1;
    // change_mutex is not held here, so the reader keeps appending while we wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool LocalFS::HasChangeNow(uint64_t u64FeedEpoch) { return FrontState(u64FeedEpoch) == 1; }

// Takes the front change without testing whether it has settled; callers ask HasChange or
// HasChangeNow first, which also drops superseded changes.
std::unique_ptr<LocalChange> LocalFS::GetChange(uint64_t u64FeedEpoch) {
  std::lock_guard<std::recursive_mutex> lock(change_mutex);
  CheckFeed(u64FeedEpoch);
  if (dqChangesQueue.empty()) return nullptr;
  std::unique_ptr<LocalChange> upChange = std::move(dqChangesQueue.front());
  dqChangesQueue.pop_front();
  std::string str_id = upChange->GetFileID();
  auto itCount = mapCountByID.find(str_id);
  // A count of 1 falls to 0 and both entries are erased, so the id's next change starts afresh; a
  // count of 2 falls to 1 and they stay.
  if (itCount != mapCountByID.end() && --itCount->second > 0) {
    // Later changes of the id are still queued: the bound on their delay starts again now.
    mapFirstByID[str_id] = Now();
  } else {
    if (itCount != mapCountByID.end()) mapCountByID.erase(itCount);
    mapFirstByID.erase(str_id);
  }
  return upChange;
}

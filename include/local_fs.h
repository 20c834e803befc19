// The local folder back-end: the storage interface over one folder tree of the NAS (the sync root),
// with an inotify change reader that queues changes until they have settled. The daemon uses it for
// its local side (indexer, transfers, deletions); the web CGI uses it to list local folders.
//
// Item ids are paths relative to the root that begin with "/" ("/" is the root). An id must contain
// no "." or ".." component, and every path the back-end touches must resolve under the root; other
// ids and paths are refused with std::system_error (EINVAL for a malformed id, EACCES for a path
// leading out of the root).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem.h"
#include "tools/helpers.h"

// Whole seconds since the epoch. Tests inject one so the settling rule runs without waiting.
using LocalClock = std::function<int64_t()>;

// Folders the back-end keeps out of sight wherever they lie below the root (the daemon's own
// settings folder, which holds the credentials): never listed, watched, reported as changed,
// followed through a link, read, written or deleted; a name that would become one of them when
// written gets a "_" in front. Built once, then only read: any thread may use it.
class LocalHidden {
 public:
  // Each path is made canonical (as far as it exists; a missing rest is taken as it stands).
  explicit LocalHidden(const std::vector<std::string>& vPaths);
  // Whether the canonical path is one of the folders or lies inside one.
  bool Covers(const std::string& str_real) const;
  // Whether some folder has this last component: a cheap test before a parent is resolved.
  bool HasName(const std::string& str_name) const;
  // Whether the entry str_name of the folder whose canonical path is str_dir_real is one of them.
  bool IsEntry(const std::string& str_dir_real, const std::string& str_name) const;

 private:
  std::vector<std::string> vPaths;
  std::vector<std::string> vNames;  // their last components
};
using LocalHiddenPtr = std::shared_ptr<const LocalHidden>;

// One item, read once at construction. Symbolic links are followed, but a link whose target lies
// outside the root or in a hidden folder, or that leads back to one of its own ancestor folders
// (same device and inode), or that cannot be resolved (a loop), is reported as Other and never
// followed further; so is an item inside a hidden folder.
class LocalFile : public FileInfo {
 public:
  // Throws EINVAL for a malformed id; a missing item gives a deleted entry (type File, parents set);
  // any other failure to resolve or stat the item is thrown as the system error of errno.
  LocalFile(std::string str_id, std::string str_root, LocalHiddenPtr spHidden = nullptr);
  // The same for an entry of a folder being listed: iDirFD is the open folder (resolved under the
  // root) and pszName the entry's name in it (or AT_FDCWD and the item's path inside a folder
  // resolved under the root). An entry that is no symbolic link is taken from one fstatat; a link
  // is resolved as above.
  LocalFile(std::string str_id, std::string str_root, int iDirFD, const char* pszName,
            LocalHiddenPtr spHidden = nullptr);
  // An entry that is there but could not be resolved or read: type Other, not deleted, with its
  // name, parents and the reason (GetReadError).
  static std::unique_ptr<LocalFile> Unreadable(std::string str_id, std::string str_reason);

  std::string GetID() override { return str_id; }
  std::string GetName() override { return str_name; }
  int64_t GetSize() override { return i64Size; }
  int64_t GetCreatedTime() override { return i64CreatedTime; }
  int64_t GetModifiedTime() override { return i64ModifiedTime; }
  std::vector<std::string> GetParents() override { return vParents; }
  bool IsDeleted() override { return bDeleted; }
  FileType GetFileType() override { return ftType; }
  ~LocalFile() override {}
  std::string GetReadError() override { return str_read_error; }
  void SetDeleted(bool bValue) { bDeleted = bValue; }
  // The item's resolved path when the first constructor found it under the root; "" otherwise.
  const std::string& GetRealPath() const { return str_real_path; }

 private:
  LocalFile() = default;
  // Resolves the item's path (confined to the root) and takes its kind, size and times.
  void Resolve();
  // Takes size, times and kind (File, Folder or Other) from what stat said of the item itself.
  void TakeStat(const struct stat& st);

  std::string str_id;
  std::string str_name;
  std::string str_root;
  std::string str_real_path;
  int64_t i64Size = 0;
  int64_t i64ModifiedTime = 0;
  int64_t i64CreatedTime = 0;
  bool bDeleted = false;
  FileType ftType = File;
  std::vector<std::string> vParents;
  LocalHiddenPtr spHidden;
  std::string str_read_error;
};

// One folder's listing in the directory's own order, read ahead by one entry; a single page.
// Hidden: ".", "..", names beginning with ".@", "#Recycle" in the root, the hidden folders, and
// entries that are neither files, folders nor symbolic links. An entry that cannot be resolved or
// read comes as a LocalFile::Unreadable entry; the rest of the folder is still listed.
class LocalFileList : public FileList {
 public:
  // Opens the folder (which must resolve under the root, outside the hidden folders); throws the
  // system error of errno (EACCES for a folder out of bounds).
  LocalFileList(std::string str_dir_id, std::string str_root, LocalHiddenPtr spHidden = nullptr);
  bool HasNext() override { return upFile != nullptr; }
  bool HasMore() override { return upFile != nullptr; }
  std::unique_ptr<FileInfo> Next() override;
  ~LocalFileList() override {}
  std::string GetCursor() override { return ""; }

 private:
  struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
  };
  std::string str_dir_id;
  std::string str_root;
  std::string str_dir_real;
  LocalHiddenPtr spHidden;
  std::unique_ptr<DIR, DirCloser> upDir;
  std::unique_ptr<FileInfo> upFile;
};

// One queued change. GetFileInfo reads the item's state when it is called (null for a removal).
class LocalChange : public FileChange {
 public:
  LocalChange(std::string str_id, std::string str_root, bool bDeleted, int64_t i64Time,
              LocalHiddenPtr spHidden = nullptr);
  std::string GetFileID() override { return str_id; }
  bool IsDeleted() override { return bDeleted; }
  int64_t GetTime() override { return i64Time; }
  std::unique_ptr<FileInfo> GetFileInfo() override;
  ~LocalChange() override {}

 private:
  std::string str_id;
  std::string str_root;
  std::string str_new_id;
  bool bDeleted;
  int64_t i64Time;
  LocalHiddenPtr spHidden;
};

class LocalFS;

// The change feed of a LocalFS; all feeds of one back-end read the same queue. Every call throws
// std::runtime_error once the feed has lost events (the kernel's queue overflowed, or the reader
// ended), so the caller rebuilds its view from full listings and opens a new feed.
class LocalChangeList : public ChangeList {
 public:
  LocalChangeList(LocalFS& localFS, uint64_t u64Epoch) : localFS(localFS), u64Epoch(u64Epoch) {}
  // A settled change is ready now; never waits (safe while holding the state database).
  bool HasNext() override;
  // Waits until the front change has settled; false at once when the queue is empty.
  bool HasMore() override;
  std::unique_ptr<FileChange> Next() override;
  bool HasMoreNow() override;
  ~LocalChangeList() override {}

 private:
  LocalFS& localFS;
  uint64_t u64Epoch;
};

// The local back-end. Thread-safe: the operations may be called from any thread (see each).
class LocalFS : public FileSystem {
 public:
  // Events every watch asks for: modify, attrib, moved from/to, create, delete, delete self.
  static constexpr uint32_t Inotify_Mask = 0x7C6;
  // Age in seconds a change must exceed before it is reported.
  static constexpr int ChangeCoolDownTime = 10;
  // An item changed again and again is still reported once its first unreported change is older
  // than this, so a file rewritten more often than the settling time is not held back for ever.
  static constexpr int ChangeMaxDelayTime = 60;

  // Resolves the root (a missing root throws the system error ENOENT; a root in a hidden folder
  // EACCES) and starts the reader. vHidden: folders kept out of sight (see LocalHidden).
  explicit LocalFS(std::string str_root, LocalClock fnClock = nullptr,
                   std::vector<std::string> vHidden = {});
  // Stops and joins the reader, then closes the inotify descriptor.
  ~LocalFS() override;
  LocalFS(const LocalFS&) = delete;
  LocalFS& operator=(const LocalFS&) = delete;

  int64_t GetQuotaSpace() override;
  int64_t GetFreeSpace() override;
  int64_t GetUsedSpace() override;
  std::string GetRootID() override { return "/"; }
  // Creates a folder under a free, sanitised name; takes `mutex`.
  std::unique_ptr<FileInfo> CreatFolder(std::string str_name, std::string str_parent) override;
  std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) override;
  std::unique_ptr<FileInfo> GetRootInfo() override { return GetFileInfo("/"); }
  // Opens the file as an upload source; ENOENT (" is deleted. ") when it is gone.
  std::unique_ptr<FileInfo> GetFile(File_Media& fmFile, std::string str_id) override;
  // Moves the media's file in under a free, sanitised name; takes `mutex`.
  std::unique_ptr<FileInfo> PutFile(File_Media& fmFile, std::string str_name,
                                    std::string str_parentID) override;
  // Moves the media's file onto the item, into its folder as resolved and held open; a link at
  // the item's name is replaced, never written through.
  std::unique_ptr<FileInfo> UpdateFile(File_Media& fmFile, std::string str_id) override;
  // Looks at the item and replaces it under `mutex`, so that none of this back-end's own writes
  // comes between; another process's write still can, in the instant between the two.
  std::unique_ptr<FileInfo> UpdateFileIf(File_Media& fmFile, std::string str_id, int64_t iSize,
                                         int64_t iMtime) override;
  // Watches the folder, then lists it.
  std::unique_ptr<FileList> ListFolder(std::string str_folderID) override;
  using FileSystem::ListFolder;
  std::unique_ptr<ChangeList> ListChange() override;
  using FileSystem::ListChange;
  // Removes the item (a file through the share's recycle bin when it keeps one; a symbolic link as
  // a link; a folder only when empty) and returns it marked deleted; a missing item is no error.
  std::unique_ptr<FileInfo> Delete(std::string str_id) override;
  // Test seam: fn runs in Rename once the free name is picked, right before the rename, with the
  // target's id (a test takes the name there). Not used by the programs.
  void SetBeforeRename(std::function<void(const std::string&)> fn) {
    fnBeforeRename = std::move(fn);
  }
  // Moves the item (with everything below a folder) to a free, sanitised name in the folder, never
  // through a symbolic link and never over another item; ENOENT when either end is gone. Takes
  // `mutex`.
  std::unique_ptr<FileInfo> Rename(std::string str_id, std::string str_new_name,
                                   std::string str_new_parent) override;
  // The sanitised form of a name (as CreatFolder and PutFile give it).
  std::string CleanName(std::string str_name, std::string str_parent) override;

  // Whether something exists under the id (a dangling link counts); takes `mutex`.
  bool IsExist(std::string str_id);
  // The first of name, "name (1)", "name (2)", ... (before the last ".") free in the folder.
  std::string GetNewName(std::string str_name, std::string str_parentID);
  // Adds (or renews) the folder's watch; takes `mutex`.
  void WatchFolder(std::string str_id);
  // Forgets the folder's watch; takes `mutex`.
  void UnWatchFolder(std::string str_id);
  // Watches a folder that has just appeared with all its sub-folders and queues every item in it.
  void WatchAndList(std::string str_id);

  // Drops superseded front changes, then waits until the front change has settled; false when the
  // queue is (or becomes) empty. Throws when the feed of that epoch has lost events.
  bool HasChange(uint64_t u64Epoch);
  // The same without waiting: false when the front change has not settled yet.
  bool HasChangeNow(uint64_t u64Epoch);
  // Pops the front change (null when the queue is empty).
  std::unique_ptr<LocalChange> GetChange(uint64_t u64Epoch);

  // Handles a buffer of inotify events as the reader thread does. A failure while handling one
  // event is logged and that event skipped. Public so tests can feed events the kernel rarely gives.
  void ParseInotifyEvents(const char* pszBuf, size_t iLen);
  // True while the reader thread runs.
  bool IsReaderRunning() const { return bReaderRunning.load(); }
  const std::string& GetRoot() const { return str_root; }
  // GetRoot().
  std::string GetRootPath() override { return str_root; }
  // Measures how the file system keeps a time set on a file, with a probe file in str_folder (a
  // folder of this back-end's file system that only the daemon writes: the transfer folder),
  // and keeps the answer for GetTimeKeeping and for the back-end's own moves. Call before the
  // back-end is shared between threads. Throws the system error of errno when the probe cannot be
  // made; the answer then stays the default.
  TimeKeeping ProbeTimeKeeping(const std::string& str_folder);
  // What ProbeTimeKeeping found; the default before (or without) it.
  TimeKeeping GetTimeKeeping() override { return timeKeeping; }

 private:
  void ReadInotify();
  static void DoReadInotify(LocalFS* pLocalFS);
  void HandleEvent(int iWD, uint32_t uMask, const std::string& str_name);
  // The name an item written as str_name into the folder gets: sanitised, and never a hidden
  // folder's place.
  std::string SafeName(const std::string& str_name, const std::string& str_parent);
  // Whether the entry str_name of folder str_folder is a hidden folder (resolves the folder only
  // when the name could be one; a folder that exists but cannot be resolved counts as holding
  // one).
  bool IsHiddenEntry(const std::string& str_folder, const std::string& str_name);
  // EACCES unless the canonical path lies outside every hidden folder.
  void RequireNotHidden(const std::string& str_real, const std::string& str_id);
  std::unique_ptr<LocalFile> MakeFile(const std::string& str_id);
  void QueueChange(std::unique_ptr<LocalChange> upChange, bool bFolderModified);
  void WatchAndListTree(const std::string& str_id, int iDepth);
  void UnWatchTree(const std::string& str_id);
  void DropQueue();
  // Gives entry str_name of folder iDirFD, a file just moved there by a rename that did not keep
  // its times, those times again, without following a link. Throws the system error of errno.
  void KeepTimesAfterMove(int iDirFD, const std::string& str_name, const struct timespec aTimes[2]);
  // Throws when the feed of that epoch can no longer be trusted; caller holds change_mutex.
  void CheckFeed(uint64_t u64Epoch);
  // 1: the front change is ready; 0: the queue is empty; -1: the front has not settled yet.
  int FrontState(uint64_t u64Epoch);
  int64_t Now() const { return fnNow(); }

  std::string str_root;
  LocalHiddenPtr spHidden;
  TimeKeeping timeKeeping;
  std::atomic<int> iInotifyFD{-1};
  std::map<int, std::string> mapIDByWD;
  std::map<std::string, int> mapWDByID;
  std::recursive_mutex mutex;
  std::map<std::string, int> mapCountByID;
  // Time of each id's oldest change not yet reported (superseded ones included).
  std::map<std::string, int64_t> mapFirstByID;
  std::recursive_mutex change_mutex;
  std::deque<std::unique_ptr<LocalChange>> dqChangesQueue;
  LocalClock fnNow;
  std::function<void(const std::string&)> fnBeforeRename;
  // Raised when the queue lost events: feeds opened before then fail.
  std::atomic<uint64_t> u64Epoch{0};
  std::atomic<bool> bStop{false};
  // Ends the reader's wait at once when the back-end goes.
  StopSignal stopReader;
  std::atomic<bool> bReaderRunning{false};
  std::future<void> reader;
};

// The directory-entry type of a listed name; DT_UNKNOWN (file systems that leave d_type empty) is
// replaced by the type fstatat finds without following a link. Used by LocalFileList.
unsigned char Local_Entry_Type(int iDirFD, const char* pszName, unsigned char ucType);

// Whether the id is a plain path below the root: begins with "/", no NUL, no "." or ".." component.
// Ids and paths that come from the web page are held to it too.
bool Is_Valid_ID(const std::string& str_id);

// The name the local back-end gives an item named str_name (a Drive name): the characters a NAS
// share cannot hold (<>:"/\|?* and NUL) become "_", an empty name "_", and a name the listing would
// hide (".", "..", ".@...", "#Recycle" in the root when bInRoot) gets a "_" in front.
std::string Local_Safe_Name(std::string str_name, bool bInRoot);

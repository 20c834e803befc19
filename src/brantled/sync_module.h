// One NAS user's whole sync engine inside the daemon brantled. SyncModule owns both storage
// back-ends, the state database, the event queue, the task pool, the failure records, the two
// bandwidth limiters, the settings and the per-user paths, and starts and ends the daemon's worker
// threads (indexers, status server, settings watcher). Used by the daemon's start-up and by tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The failure records come before the database and event headers: the enumerator Error (a
// SyncState) hides the record class Error from every declaration that follows it.
#include "error_manager.h"
#include "app_names.h"
#include "event_queue.h"
#include "filedatabase.h"
#include "filesystem.h"
#include "json_object.h"
#include "tools/file_media.h"
#include "tools/helpers.h"
#include "task_manager.h"
#include "user_setting.h"

class GoogleOAuth;

// One atomic flag per side in fixed storage. Indexing never changes the structure, so any thread
// may read and write any flag at any time without a lock. Local is one slot; Remote and Other
// (which names no side) share the other, as GetFileSystem maps them.
class SideFlags {
 public:
  SideFlags() {
    for (std::atomic<bool>& flag : aFlags) flag.store(false);
  }
  SideFlags(const SideFlags&) = delete;
  SideFlags& operator=(const SideFlags&) = delete;

  std::atomic<bool>& operator[](FileTableType type) { return aFlags[type == Local ? 0 : 1]; }
  const std::atomic<bool>& operator[](FileTableType type) const {
    return aFlags[type == Local ? 0 : 1];
  }

 private:
  std::array<std::atomic<bool>, 2> aFlags;
};

// The sync engine of one user. Not copied, not moved.
//
// Threads: the constructor starts the status server, the two indexers and the settings watcher
// (and the task pool starts its monitor); the main thread runs Sync(). Flags shared between threads
// (bRunning, bSyncing, bNoFolder, mTableIndexed, mTableIsIndexing) are atomics.
//
// Locks, outermost first: the task pool's locks; the FileDB mutex (a transaction guard or one
// statement); the leaf mutexes of errorManager and event_queue. NEVER call taskManager.AddTask (nor
// SyncNewFile / SyncUpdateFile, which call it) while holding a FileDB guard: AddTask blocks while
// the pool's waiting list is full, and the running tasks need the database to finish, so the two
// would wait for each other for ever.
class SyncModule {
 public:
  // Builds a back-end during construction; the module is passed so that a builder can reach the
  // paths and settings InitPath resolved.
  using BackendMaker = std::function<std::unique_ptr<FileSystem>(SyncModule&)>;

  // How to build a module. The default-constructed value builds nothing by itself: tests fill in
  // what they need; SyncModule() uses Production().
  struct Options {
    // The settings folder; empty: the effective user's home joined with Setting_Folder_Name.
    std::string str_conf_folder;
    // Settings to use instead of loading the settings file (the file is still the one watched).
    std::optional<Sync_Setting> setting;
    // Ready-made back-ends (taken over by the module); when null, the maker below builds it.
    std::unique_ptr<FileSystem> upLocal;
    std::unique_ptr<FileSystem> upRemote;
    // Builders used when no ready-made back-end is given; null: LocalFS on the sync root, and
    // GoogleOAuth + GoogleDrive over the credentials file.
    BackendMaker fnMakeLocal;
    BackendMaker fnMakeRemote;
    // The state database file; empty: the settings folder joined with Sqlite_File_Name.
    std::string strSqlitePath;
    // Which worker threads the constructor starts.
    bool bStartStatusServer = false;
    bool bStartIndexers = false;
    bool bStartWatcher = false;
    // Whether construction records both roots and their pairing in the database.
    bool bSetRoots = true;
    // The settings file must be quiet this long before the watcher re-reads it.
    std::chrono::milliseconds msWatcherQuiet{5000};
    // How long a sync root that cannot be opened holds the construction ("NoFolder" shown).
    std::chrono::milliseconds msNoFolderHold{10000};
    // The Drive indexer's pause between two reads of the change feed.
    std::chrono::milliseconds msDrivePoll{120000};
    // A build with the test layout only (Production() sets it there): the settings folder's
    // "test_timings.json" may shorten the pause above ({"drive_poll_ms": N}), so that the
    // daemon's tests meet a Drive change while it runs without waiting two minutes, and the
    // first pause after a refused token refresh ({"token_retry_ms": N}, for the process) and the
    // pauses of an item that waits for room ({"wait_pause_first_s": F, "wait_pause_last_s": L}).
    bool bReadTestTimings = false;

    // Everything the daemon runs: all threads, the real back-ends, production timings.
    static Options Production();
  };

  // The daemon's module: SyncModule(Options::Production()).
  SyncModule();
  // Builds and starts everything the options ask for, in this order: task pool, paths and settings,
  // status server, local back-end, database, Drive back-end, roots, indexers, failure callback,
  // settings watcher. Throws std::runtime_error (or a derived error) when a step fails; every
  // thread started so far has then been stopped and joined, and the pool stopped.
  explicit SyncModule(Options options);
  // Stops the workers (indexers, watcher, status server and its clients), stops the task pool
  // (running tasks finish, waiting ones are dropped), then releases the back-ends, the rest, and
  // last the database. Never throws.
  ~SyncModule();
  SyncModule(const SyncModule&) = delete;
  SyncModule& operator=(const SyncModule&) = delete;

  // The main sync loop; runs on the main thread and does not return normally.
  void Sync();
  // Works off queued events while event mode is on; main thread only.
  void EventSync();

  // The status server loop (its own thread); returns when bRunning turns false.
  int Status_Repeater();
  // The status array of the status report.
  Json GetStatusJson();

 private:
  friend class SyncModulePeer;  // test access (tests/support/sync_module_peer.h)

  // Reads the settings folder's "test_timings.json" (see Options::bReadTestTimings).
  void ReadTestTimings();
  // Construction step 2: per-user paths, settings, temp folder, limiters. Throws
  // "Load Setting Error." when the settings file does not load.
  void InitPath();
  // Local: upLFS; Remote and Other: upRFS. The module keeps ownership.
  FileSystem* GetFileSystem(FileTableType type) {
    return type == Local ? upLFS.get() : upRFS.get();
  }

  // --- indexers (sync_index.cpp; what only one side does in sync_index_local.cpp and
  // sync_index_drive.cpp), change-feed cursor, resume record ---
  void UpdateFileTable(FileTableType tableType);
  static void DoUpdate(SyncModule* pSync, FileTableType tableType);
  void TreeUpdate(FileInfo& fileInfo, FileTableType tableType, bool bUpdateRoot);
  void StackUpdate(FileInfo& fileInfo, FileTableType tableType, std::vector<std::string>& vStack);
  std::string GetCursor(FileTableType type);
  void SetCursor(FileTableType type, std::string str_cursor);
  void WriteStackRecord(std::vector<std::string>& vStack, std::string str_cursor);
  void GetStackRecord(std::vector<std::string>& vStack, std::string& str_cursor);
  void CleanStackRecord();
  // Shared body of TreeUpdate (pStack null: recursive, events into queue) and StackUpdate (one
  // level; child folders appended to *pStack). A sub-folder that cannot be listed is skipped.
  void IndexFolder(FileInfo& fileInfo, FileTableType tableType, bool bUpdateRoot,
                   EventQueue& queue, std::vector<std::string>* pStack);
  // The Drive's full index, depth-first over the resume record's stack of folders (a fresh one,
  // and changelist a fresh feed, when the record is missing or does not hold); saves the feed's
  // cursor and removes the record when done. False when a stop cut it short: the record stays.
  bool DriveFullIndex(std::unique_ptr<ChangeList>& changelist);
  // One entry of a change page, inside the page's transaction.
  void ApplyChange(FileChange& change, FileTableType tableType);
  // ApplyChange's part for a Drive folder (renamed, moved or restored: its row is replaced or
  // revived and the rows below it were taken away): keeps its pairing and lists it again, all in
  // one savepoint; returns the events. Throws when a stop cuts the listing short.
  std::vector<SyncEvent> ApplyDriveFolder(FileInfo& info);
  // The folders above an item that the table does not know (one a switched-off deletion left on
  // this side, its rows dropped) come back into it, unmapped, so the item is reached and what is
  // new in them is carried over; returns their events, the uppermost folder's first.
  std::vector<SyncEvent> IndexMissingParents(FileInfo& info, FileTableType tableType);
  // Whether a local file found at a path that has rows of another item (the change feed reported
  // that item gone, or the file is not as its rows say) has the size and time of another synced
  // file of its folder whose own path is empty now: that file was renamed over the path.
  bool TakenByAnotherSyncedFile(FileInfo& info);
  // Resets the local rows and the mappings when the sync root differs from the recorded one.
  void CheckLocalRoot();
  // Pause of an indexer: msTotal, or less once bRunning is false.
  void IndexSleep(std::chrono::milliseconds msTotal);
  // Test seams of the indexers (null: 100 ms sleep steps, time(2)).
  std::function<void(std::chrono::milliseconds)> fnIndexSleep;
  std::function<int64_t()> fnIndexNow;
  // An item that exists but cannot be read (bListing false) or a folder that cannot be listed
  // (true): its rows stay as they are and it is reported as failing at once, until it reads again
  // or is gone. Local side: remembered for RecheckUnreadable.
  void ReportUnreadable(FileTableType tableType, const std::string& str_id, const std::string& str_why,
                        bool bListing);
  // The local item reads (or is gone) again: its report goes.
  void ForgetUnreadable(const std::string& str_id);
  // Looks again at the local items that could not be read whose pause is over; one that reads
  // now, or is gone, is taken in as a change, in a transaction of its own (the caller holds none).
  void RecheckUnreadable();
  struct Unreadable {
    bool bListing = false;      // the folder could not be listed (else the item could not be read)
    int64_t i64NextCheck = 0;   // when RecheckUnreadable looks at it again
    int64_t i64Pause = 0;       // seconds to the look after that (doubles up to a bound)
  };
  // The local items reported by ReportUnreadable, by id. Local indexer thread only.
  std::map<std::string, Unreadable> mapUnreadable;

  // --- transfers, folder creation, deletions (sync_transfer.cpp) ---
  // What a deletion did with the item.
  enum class DeleteResult {
    Deleted,     // removed (or gone already), with all it held
    Kept,        // the item, or something in the folder, changed or appeared since it was synced
                 // and stays (what went is listed by DeleteFolder)
    NotAllowed,  // the switches do not allow deletions in that direction
    Later,       // a failure record holds it (failing, or resting after a failure)
  };
  // Readies a transfer task's media for a copy from srcType: the direction's bandwidth limiter and
  // the local file system's time keeping.
  void PrepareMedia(File_Media& fm, FileTableType srcType);
  void SyncNewFile(DBRow& mFileInfo, FileTableType srcType, std::string& str_dest_parent);
  void SyncUpdateFile(FileTableType srcType, std::string str_src_id, std::string str_dest_id);
  // Creates the folder on the other side in str_dest_parent, records and pairs it; returns the
  // pair's MID, or "" when the destination folder turned out to be gone (its rows are marked
  // deleted, with events, and nothing is recorded as a failure). Other failures are recorded and
  // thrown.
  std::string SyncNewFolder(DBRow& mFileInfo, FileTableType srcType, std::string& str_dest_parent);
  // Deletes a file that is as its row recorded it when it was last reconciled; a file that differs
  // (an edit not reported yet) gets its row brought up to date and is Kept. Throws on failure.
  // With bLookOnly nothing is deleted and neither switches nor failure records count: Kept or
  // Deleted say what a deletion would do.
  DeleteResult DeleteFile(std::string str_id, FileTableType tableType, bool bLookOnly = false);
  // Deletes a folder with what was synced in it; ids of the items removed go to pDeleted.
  // bLookOnly as for DeleteFile.
  DeleteResult DeleteFolder(std::string str_id, FileTableType tableType,
                            std::vector<std::string>* pDeleted = nullptr, bool bLookOnly = false);
  std::unique_ptr<DBRow> Copy_Map(DBRow& map_info);
  // Records an item that a transfer or folder creation has just made on side `type` (events
  // into pQueue when given). An id that was free on that side may still have rows of an item
  // that left it: those are marked deleted and the item gets fresh rows.
  void RecordCreated(FileInfo& info, FileTableType type, EventQueue* pQueue);
  // Whether the item with that failure-record key must not be tried now: it failed more than
  // twice, or it rests after a recent failure. Logs why.
  bool SkipByErrors(const std::string& str_key);
  // When the destination folder already holds a live copy of the source row's file (same cleaned
  // name, size and time): pairs an unmapped copy with the row; returns true when nothing must be
  // created.
  bool CopyExists(DBRow& srcRow, FileTableType srcType, const std::string& str_dest_parent);

  // --- tree walk and mapped-pair reconciliation (sync_tree.cpp) ---
  void TreeSync(std::string str_mid, bool bRecursive);
  void MapedSync(std::string str_mid);
  bool IsFileMatch(DBRow& lFile, DBRow& rFild);
  // FID of the row among otherRows (the rows of the other side's folder str_other_parent) that an
  // unmapped row should be paired with although the walk does not list it (an unmapped, unchanged
  // row of the same name and kind); "" when there is none.
  std::string FindUnmappedTwin(const DBRow& row, FileTableType side,
                               const std::string& str_other_parent, const DBRows& otherRows);
  // Creates srcRow's item again under every folder of the other side mapped to its parent.
  void Recreate(DBRow& srcRow, FileTableType srcType);
  // goneFolder (of side `side`) is marked deleted; when its deletion was left as it is (not
  // carried over), its pair is reconciled again: something new below the copy that survived
  // brings the folder back to that side.
  void ReconcileLeftFolder(const DBRow& goneFolder, FileTableType side);
  // The file of deletedRow (side `side`, in local folder str_local_parent) was deleted with its
  // pair: the new unmapped files of that folder that were taken for copies of it (and so never
  // copied) are queued again, to be copied now.
  void RequeueCopiesOf(const DBRow& deletedRow, FileTableType side,
                       const std::string& str_local_parent);
  // The key of the local path that a row's item has or will have in local folder str_local_parent.
  std::string CleanLocalName(const DBRow& row, FileTableType side, const std::string& str_local_parent);
  // A deletion on side `side` (of the pair str_mid, whose other row is gone) kept the item: the
  // pair goes, the rows of what was deleted go, the kept row stays unmapped and changed and is
  // created again on the other side.
  void KeepAfterDeletion(const std::string& str_mid, FileTableType side, const DBRow& keptRow,
                         const DBRow* pGoneRow, const std::vector<std::string>& vDeleted);
  // The Drive row of the pair is marked deleted but its item lives on in another row of the same
  // id (renamed or moved): moves the pair to that row and reconciles it. False when there is none.
  bool CarryRemoteMove(const std::string& str_mid, const DBRow& lRow, const DBRow& rRow);
  // An unmapped Drive row whose item still has a mapped row marked deleted (a rename or move not
  // reconciled yet): reconciles that pair first. True when the row is mapped afterwards.
  bool FollowMovedPair(const DBRow& row, FileTableType side);
  // Brings the local copy of a live pair to the Drive copy's name and folder. False when the pair
  // must wait (the local copy changed meanwhile, or the new folder has no local copy yet).
  bool PlaceLocalCopy(const std::string& str_mid, const DBRow& lRow, const DBRow& rRow);

  // --- main sync loop (sync_loop.cpp) ---
  // Every wait of Sync() sleeps through this; null: std::this_thread::sleep_for (tests inject one),
  // except that the wait for the local side's first index ends as soon as it is indexed.
  std::function<void(std::chrono::milliseconds)> fnLoopSleep;
  // Wakes the main loop's wait for the first local index (and a stop); the flag is set before and
  // the notice given after taking indexedMutex. Leaf lock: nothing else is taken while it is held.
  void NotifyIndexed();
  std::mutex indexedMutex;
  std::condition_variable indexedCv;
  // When the last full pass began, on the failure records' clock: items whose rest ended after
  // it have not been tried again yet.
  time_t tLastFullPass = 0;

  // --- status server (status_server.cpp) ---
  // Answers one request on the accepted descriptor and closes it (a detached client thread).
  void Status_Client(int iFD);
  // Runs fnBody on a detached thread that is counted in iStatusClients until fnBody has returned;
  // teardown waits for the count to reach zero, so fnBody must end soon after bRunning turns
  // false. Exceptions of fnBody are logged ("Status runtime_error %s\n"), never escape.
  void StartStatusClient(std::function<void()> fnBody);

  // --- lifecycle (sync_module.cpp) ---
  // The construction steps after member initialisation.
  void Construct(Options& options);
  // The task pool's failure callback: failure records, then one Error event.
  void OnTaskFailure(std::runtime_error& e, Task::TaskType type, std::string str_id,
                     std::string str_msg, long iSize);
  // The settings-watcher thread body.
  void WatchSettings();
  // Stops and joins every worker thread started so far, then stops the task pool. Idempotent.
  void StopWorkers();
  // Waits for one worker's future (when it has one), logs an exception it ended with, then logs
  // pszEndLog.
  template <class T>
  static void JoinWorker(std::future<T>& fWorker, const char* pszEndLog);
  // Production back-end builders. The Drive's credentials report a refused sign-in at once as
  // the failing item kSignInItem (type "RemoteIndex", the reason as its message), forgotten when
  // a token comes again.
  std::unique_ptr<FileSystem> MakeLocalFS();
  std::unique_ptr<FileSystem> MakeGoogleDrive();
  static const char kSignInItem[];

  // Data members; declaration order is construction order.
  std::unique_ptr<FileDB> upDB;
  std::unique_ptr<FileSystem> upLFS;
  std::unique_ptr<FileSystem> upRFS;
  std::future<void> configMointer;
  std::future<void> updater;
  std::future<void> updater2;
  EventQueue event_queue;
  std::atomic<bool> bRunning{true};
  // Raised when the module stops: the threads' long waits end at once instead of polling
  // bRunning.
  StopSignal stopSignal;
  std::atomic<bool> bSyncing{true};
  std::atomic<bool> bNoFolder{false};
  bool bEventSync = false;
  SideFlags mTableIndexed;
  BandwidthLimiter downloadBL;
  BandwidthLimiter uploadBL;
  TaskManager taskManager;
  SideFlags mTableIsIndexing;
  Sync_Setting setting;
  std::future<int> fStatus;
  std::string strSocketPath;
  std::string strTempPath;
  std::string strSqlitePath;
  std::string strLocalRoot;
  std::string strSettingPath;
  std::string str_conf_folder;
  std::string str_oauth_path;
  ErrorManager errorManager;
  std::unique_ptr<GoogleOAuth> upAuth;

  // Status client threads still running (detached; waited for by StopWorkers).
  std::atomic<int> iStatusClients{0};
  // Timings of this module (production values unless a test set others).
  std::chrono::milliseconds msWatcherQuiet{5000};
  std::chrono::milliseconds msNoFolderHold{10000};
  std::chrono::milliseconds msDrivePoll{120000};
  // The settings came with the options; InitPath does not load the file.
  bool bSettingGiven = false;
  bool bWorkersStopped = false;
};

// Test access to a SyncModule's private members and member functions, for the engine tests
// (indexers, transfers, tree walk, main loop, status server). Build the module around in-memory
// back-ends with SyncModule::Options (see MakeTestModule) and drive its parts directly.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local_fs.h"
#include "support/memory_fs.h"
#include "sync_module.h"

// Holds no state: each function takes the module first and forwards to one of its members.
// Functions that return a reference hand out the module's own object, so a write through it
// changes the running module, and the reference is valid only while the module lives.
class SyncModulePeer {
 public:
  // Members.
  static FileDB& DB(SyncModule& m) { return *m.upDB; }
  static FileSystem* FS(SyncModule& m, FileTableType type) { return m.GetFileSystem(type); }
  static EventQueue& Queue(SyncModule& m) { return m.event_queue; }
  static TaskManager& Pool(SyncModule& m) { return m.taskManager; }
  static ErrorManager& Errors(SyncModule& m) { return m.errorManager; }
  static Sync_Setting& Setting(SyncModule& m) { return m.setting; }
  static BandwidthLimiter& UploadBL(SyncModule& m) { return m.uploadBL; }
  static BandwidthLimiter& DownloadBL(SyncModule& m) { return m.downloadBL; }
  // Atomic, so a hook may change it while a worker reads it. SyncScenario::RunIndexer clears it
  // from the IndexSleep hook to end a run, then sets it to true again for the next one.
  static std::atomic<bool>& Running(SyncModule& m) { return m.bRunning; }
  static std::atomic<bool>& Syncing(SyncModule& m) { return m.bSyncing; }
  static std::atomic<bool>& NoFolder(SyncModule& m) { return m.bNoFolder; }
  // A plain bool, unlike the atomic flags above: change it only while no other thread of the
  // module may be using it.
  static bool& EventMode(SyncModule& m) { return m.bEventSync; }
  // Indexed by side, as in Indexed(m)[Local] = true. SyncScenario marks both sides this way when
  // it is built.
  static SideFlags& Indexed(SyncModule& m) { return m.mTableIndexed; }
  static SideFlags& IsIndexing(SyncModule& m) { return m.mTableIsIndexing; }
  static const std::string& ConfFolder(SyncModule& m) { return m.str_conf_folder; }
  static const std::string& SettingPath(SyncModule& m) { return m.strSettingPath; }
  static const std::string& OauthPath(SyncModule& m) { return m.str_oauth_path; }
  static const std::string& SocketPath(SyncModule& m) { return m.strSocketPath; }
  static const std::string& SqlitePath(SyncModule& m) { return m.strSqlitePath; }
  static const std::string& LocalRoot(SyncModule& m) { return m.strLocalRoot; }
  static const std::string& TempPath(SyncModule& m) { return m.strTempPath; }
  // A snapshot of the count, which may be out of date on return; a test that expects a number
  // should poll for it.
  static int StatusClients(SyncModule& m) { return m.iStatusClients.load(); }

  // Indexers.
  static void UpdateFileTable(SyncModule& m, FileTableType t) { m.UpdateFileTable(t); }
  // DoUpdate is a static member that takes the module as a pointer, hence the call through the
  // class name rather than through m.
  static void DoUpdate(SyncModule& m, FileTableType t) { SyncModule::DoUpdate(&m, t); }
  static void TreeUpdate(SyncModule& m, FileInfo& info, FileTableType t, bool bRoot) {
    m.TreeUpdate(info, t, bRoot);
  }
  // The member works on the caller's own vStack, so a test can prepare the stack beforehand and
  // inspect it afterwards.
  static void StackUpdate(SyncModule& m, FileInfo& info, FileTableType t,
                          std::vector<std::string>& vStack) {
    m.StackUpdate(info, t, vStack);
  }
  static std::string GetCursor(SyncModule& m, FileTableType t) { return m.GetCursor(t); }
  static void SetCursor(SyncModule& m, FileTableType t, std::string s) { m.SetCursor(t, std::move(s)); }
  static void WriteStackRecord(SyncModule& m, std::vector<std::string>& v, std::string s) {
    m.WriteStackRecord(v, std::move(s));
  }
  // Returns nothing itself; what the member reports comes back through v and s, both the caller's
  // objects.
  static void GetStackRecord(SyncModule& m, std::vector<std::string>& v, std::string& s) {
    m.GetStackRecord(v, s);
  }
  static void CleanStackRecord(SyncModule& m) { m.CleanStackRecord(); }
  // Gives the hook itself, so a test replaces the wait by assigning a function. Assign it before
  // the indexer starts, because std::function has no protection against a concurrent write and
  // call. Whatever the new function captures must outlive its last call.
  static std::function<void(std::chrono::milliseconds)>& IndexSleep(SyncModule& m) {
    return m.fnIndexSleep;
  }
  // Replaceable in the same way as IndexSleep, so a test can supply the time as a number of its
  // choice.
  static std::function<int64_t()>& IndexNow(SyncModule& m) { return m.fnIndexNow; }
  static void ApplyChange(SyncModule& m, FileChange& change, FileTableType t) {
    m.ApplyChange(change, t);
  }
  static void RecheckUnreadable(SyncModule& m) { m.RecheckUnreadable(); }

  // Transfers.
  static void SyncNewFile(SyncModule& m, DBRow& row, FileTableType t, std::string& dest) {
    m.SyncNewFile(row, t, dest);
  }
  // The ids are taken by value and moved on, so the caller's strings stay unchanged; SyncNewFile
  // and SyncNewFolder instead take dest as a reference to the caller's string.
  static void SyncUpdateFile(SyncModule& m, FileTableType t, std::string src, std::string dest) {
    m.SyncUpdateFile(t, std::move(src), std::move(dest));
  }
  static std::string SyncNewFolder(SyncModule& m, DBRow& row, FileTableType t, std::string& dest) {
    return m.SyncNewFolder(row, t, dest);
  }
  using DeleteResult = SyncModule::DeleteResult;
  static DeleteResult DeleteFile(SyncModule& m, std::string id, FileTableType t) {
    return m.DeleteFile(std::move(id), t);
  }
  // Without a fourth argument the member receives nullptr; a vector passed here must live until
  // the call returns.
  static DeleteResult DeleteFolder(SyncModule& m, std::string id, FileTableType t,
                                   std::vector<std::string>* pDeleted = nullptr) {
    return m.DeleteFolder(std::move(id), t, pDeleted);
  }
  // The caller owns the returned row.
  static std::unique_ptr<DBRow> Copy_Map(SyncModule& m, DBRow& row) { return m.Copy_Map(row); }
  // The queue is passed on as given, so a test can use one of its own instead of the module's
  // Queue(m).
  static void RecordCreated(SyncModule& m, FileInfo& info, FileTableType t, EventQueue* pQueue) {
    m.RecordCreated(info, t, pQueue);
  }

  // Tree walk.
  static void TreeSync(SyncModule& m, std::string mid, bool bRecursive) { m.TreeSync(std::move(mid), bRecursive); }
  static void MapedSync(SyncModule& m, std::string mid) { m.MapedSync(std::move(mid)); }
  static bool IsFileMatch(SyncModule& m, DBRow& l, DBRow& r) { return m.IsFileMatch(l, r); }

  // Main loop.
  static std::function<void(std::chrono::milliseconds)>& LoopSleep(SyncModule& m) {
    // The main loop's counterpart of IndexSleep: assign to the returned reference to replace the
    // loop's wait.
    return m.fnLoopSleep;
  }
  static void NotifyIndexed(SyncModule& m) { m.NotifyIndexed(); }

  // Status server.
  static void Status_Client(SyncModule& m, int iFD) { m.Status_Client(iFD); }
  // The test supplies the body, so it can decide what a client does and how long it runs. Anything
  // the body captures must stay alive until it has finished.
  static void StartStatusClient(SyncModule& m, std::function<void()> fnBody) {
    m.StartStatusClient(std::move(fnBody));
  }

  // Lifecycle.
  static void InitPath(SyncModule& m) { m.InitPath(); }
  // e is a non-const reference, so a test needs a named exception object; a temporary won't bind.
  static void OnTaskFailure(SyncModule& m, std::runtime_error& e, Task::TaskType type,
                            std::string id, std::string msg, long size) {
    m.OnTaskFailure(e, type, std::move(id), std::move(msg), size);
  }
};

namespace testenv {

// A module around two in-memory back-ends (local with path ids, remote with opaque ids), its
// database and settings folder in conf_folder, no worker threads. The back-ends stay reachable
// through the returned pointers while the module lives.
struct TestModule {
  // Owns the module, which in turn received both back-ends; resetting it leaves pLocal and pRemote
  // dangling.
  std::unique_ptr<SyncModule> upModule;
  MemoryFS* pLocal = nullptr;
  MemoryFS* pRemote = nullptr;
};

// Overwrites the conf folder, the setting and both back-ends in options; every other option the
// caller set is kept.
inline TestModule MakeTestModule(const std::string& str_conf_folder, Sync_Setting setting,
                                 SyncModule::Options options = SyncModule::Options()) {
  TestModule tm;
  auto upLocal = std::make_unique<MemoryFS>(MemoryFS::PathIds);
  auto upRemote = std::make_unique<MemoryFS>(MemoryFS::OpaqueIds);
  // The raw pointers must be taken before the moves below, which leave upLocal and upRemote null.
  tm.pLocal = upLocal.get();
  tm.pRemote = upRemote.get();
  options.str_conf_folder = str_conf_folder;
  options.setting = std::move(setting);
  options.upLocal = std::move(upLocal);
  options.upRemote = std::move(upRemote);
  // Built last, since the constructor consumes the completed options.
  tm.upModule = std::make_unique<SyncModule>(std::move(options));
  return tm;
}

// Options for a module whose local side is the real folder str_root, its database and settings
// folder in str_conf_folder; the remote back-end is the caller's to set.
inline SyncModule::Options LocalRootOptions(const std::string& str_conf_folder,
                                            const std::string& str_root) {
  SyncModule::Options options;
  options.str_conf_folder = str_conf_folder;
  Sync_Setting setting;
  // The setting and the LocalFS below must name the same folder. A caller that replaces
  // options.setting afterwards has to set str_LocalPath again.
  setting.str_LocalPath = str_root;
  options.setting = setting;
  // MakeTestModule would replace this back-end with a MemoryFS, so pass these options straight to
  // the SyncModule constructor once upRemote is set.
  options.upLocal = std::make_unique<LocalFS>(str_root);
  return options;
}

}  // namespace testenv

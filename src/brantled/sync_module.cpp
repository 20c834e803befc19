// The sync module's lifecycle: construction in its fixed order, the per-user paths, the task-failure
// callback, the settings-file watcher and teardown.
#include "sync_module.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "build_config.h"
#include "google_drive.h"
#include "identity.h"
#include "local_fs.h"
#include "oauth.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "tools/scoped_fd.h"

namespace {

// IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF.
constexpr uint32_t kSettingWatchMask = 0xc0a;
// Longest wait of the watcher before it looks at the run flag again: a stop of the module wakes it
// at once; this bounds only how late a flag cleared elsewhere is seen.
constexpr int kFlagCheckMs = 1000;
// Pause before watching a settings file that is briefly absent (being replaced).
constexpr int kRewatchMs = 100;

}  // namespace

SyncModule::Options SyncModule::Options::Production() {
  Options options;
  options.bStartStatusServer = true;
  options.bStartIndexers = true;
  options.bStartWatcher = true;
  options.bReadTestTimings = TARNWELL_TEST_ROOT[0] != '\0';
  return options;
}

SyncModule::SyncModule() : SyncModule(Options::Production()) {}

SyncModule::SyncModule(Options options) {
  try {
    Construct(options);
  } catch (...) {
    // The threads started so far read members that are about to be destroyed: stop and join them
    // (and the pool) first, then release the back-ends in teardown order.
    bRunning = false;
    StopWorkers();
    upLFS.reset();
    upRFS.reset();
    throw;
  }
}

void SyncModule::ReadTestTimings() {
  std::string str_path = Path_Join(str_conf_folder, "test_timings.json");
  if (access(str_path.c_str(), F_OK) != 0) return;
  try {
    Json json = Json::ParseFromFile(str_path);
    if (json.Has("drive_poll_ms")) {
      msDrivePoll = std::chrono::milliseconds(json.Get("drive_poll_ms").ToInt64());
      LOG("Test timings: Drive poll %lld ms\n", static_cast<long long>(msDrivePoll.count()));
    }
    if (json.Has("token_retry_ms")) {
      int64_t i64Ms = json.Get("token_retry_ms").ToInt64();
      GoogleOAuth::SetRefusalPause(std::chrono::milliseconds(i64Ms), std::chrono::minutes(30));
      LOG("Test timings: token retry %lld ms\n", static_cast<long long>(i64Ms));
    }
    if (json.Has("wait_pause_first_s") && json.Has("wait_pause_last_s")) {
      int64_t iFirst = json.Get("wait_pause_first_s").ToInt64();
      int64_t iLast = json.Get("wait_pause_last_s").ToInt64();
      errorManager.SetWaitPauses(iFirst, iLast);
      LOG("Test timings: waits for room %lld to %lld s\n", static_cast<long long>(iFirst),
          static_cast<long long>(iLast));
    }
  } catch (const std::runtime_error& e) {
    LOG("Test timings not read: %s\n", e.what());
  }
}

void SyncModule::Construct(Options& options) {
  msWatcherQuiet = options.msWatcherQuiet;
  msNoFolderHold = options.msNoFolderHold;

  bSyncing = true;
  mTableIndexed[Local] = false;
  mTableIndexed[Remote] = false;
  mTableIsIndexing[Local] = false;
  mTableIsIndexing[Remote] = false;
  bRunning = true;
  bNoFolder = false;
  bEventSync = false;

  str_conf_folder = options.str_conf_folder;
  if (options.setting) {
    setting = *options.setting;
    bSettingGiven = true;
  }
  InitPath();
  if (!options.strSqlitePath.empty()) strSqlitePath = options.strSqlitePath;
  msDrivePoll = options.msDrivePoll;
  if (options.bReadTestTimings) ReadTestTimings();

  if (options.bStartStatusServer) {
    fStatus = std::async(std::launch::async, &SyncModule::Status_Repeater, this);
  }

  try {
    if (options.upLocal) {
      upLFS = std::move(options.upLocal);
    } else if (options.fnMakeLocal) {
      upLFS = options.fnMakeLocal(*this);
    } else {
      upLFS = MakeLocalFS();
    }
    if (!upLFS) THROW("No local back-end.");
  } catch (const std::runtime_error&) {
    // Held so that the web page can show "NoFolder" before the daemon retries.
    bNoFolder = true;
    std::this_thread::sleep_for(msNoFolderHold);
    bRunning = false;
    throw;
  }

  upDB = std::make_unique<FileDB>(strSqlitePath);
  upDB->SetLocalTimeKeeping(upLFS->GetTimeKeeping());
  if (options.upRemote) {
    upRFS = std::move(options.upRemote);
  } else if (options.fnMakeRemote) {
    upRFS = options.fnMakeRemote(*this);
  } else {
    upRFS = MakeGoogleDrive();
  }
  if (!upRFS) THROW("No remote back-end.");

  if (options.bSetRoots) {
    std::unique_ptr<FileInfo> upRoot = upRFS->GetRootInfo();
    upDB->SetRoot("/", Local);
    upDB->SetRoot(upRoot->GetID(), Remote);
    upDB->SetRootMap();
  }

  LOG("Update\n");
  LOG("init\n");

  if (options.bStartIndexers) {
    updater = std::async(std::launch::async, &SyncModule::DoUpdate, this, Local);
    updater2 = std::async(std::launch::async, &SyncModule::DoUpdate, this, Remote);
  }

  taskManager.SetExceptionCallBack([this](std::runtime_error& e, Task::TaskType type,
                                          std::string str_id, std::string str_msg, long iSize) {
    OnTaskFailure(e, type, std::move(str_id), std::move(str_msg), iSize);
  });

  if (options.bStartWatcher) {
    configMointer = std::async(std::launch::async, &SyncModule::WatchSettings, this);
  }

  LOG("init finish\n");
}

SyncModule::~SyncModule() {
  bRunning = false;
  LOG("SyncModule Descructer\n");
  StopWorkers();
  upLFS.reset();
  upRFS.reset();
  LOG("SyncModule end\n");
  // The remaining members go in reverse declaration order: the credentials, the failure records,
  // the paths, the settings, the limiters, the queue and, last, the database.
}

void SyncModule::InitPath() {
  if (str_conf_folder.empty()) {
    str_conf_folder = Setting_Folder_Path(Get_Home_Path(Get_Current_User()));
  }
  strSettingPath = Path_Join(str_conf_folder, Setting_File_Name);
  str_oauth_path = Oauth_File_Path(str_conf_folder);
  if (!bSettingGiven && setting.Load(strSettingPath) != 0) THROW("Load Setting Error.");
  strSocketPath = Path_Join(str_conf_folder, Local_Socket_Name);
  strSqlitePath = Path_Join(str_conf_folder, Sqlite_File_Name);

  strLocalRoot = setting.GetLocalRoot();
  strTempPath = Path_Join(strLocalRoot, Temp_Folder_Name);
  // An existing folder, or a missing sync root, is not an error here. With no root at all the
  // join would name a folder at the top of the file system; leave that alone.
  if (!strLocalRoot.empty()) mkdir(strTempPath.c_str(), 0700);

  downloadBL.SetBandwidth(setting.GetDownloadLimit());
  uploadBL.SetBandwidth(setting.GetUploadLimit());
}

std::unique_ptr<FileSystem> SyncModule::MakeLocalFS() {
  // The settings folder holds the credentials and the daemon's own files: never synced, also when
  // the sync root holds the home folder.
  auto upLocal =
      std::make_unique<LocalFS>(strLocalRoot, nullptr, std::vector<std::string>{str_conf_folder});
  // How the sync root keeps file times, measured once in the transfer folder (InitPath made it).
  try {
    upLocal->ProbeTimeKeeping(strTempPath);
  } catch (const std::runtime_error& e) {
    // Then times are taken to the second, as most file systems keep them.
    LOG("Local file times not probed: %s\n", e.what());
  }
  return upLocal;
}

const char SyncModule::kSignInItem[] = "Google Drive sign-in";

std::unique_ptr<FileSystem> SyncModule::MakeGoogleDrive() {
  upAuth = std::make_unique<GoogleOAuth>(Get_Current_User(), str_oauth_path);
  // Every Drive request fails while the sign-in is refused: the web page shows why at once, not
  // once some item has failed three times. Not a path, so no pass skips anything for it.
  upAuth->SetRefusalObserver([this](const std::string& str_reason) {
    if (str_reason.empty()) {
      errorManager.ResetInfo(kSignInItem);
    } else {
      errorManager.Report(Task::TypeName[Task::RemoteIndex], Oauth_File_Name, kSignInItem,
                          str_reason);
    }
  });
  return std::make_unique<GoogleDrive>(*upAuth, strTempPath, setting.bDownloadMalware);
}

void SyncModule::OnTaskFailure(std::runtime_error& e, Task::TaskType type, std::string str_id,
                               std::string str_msg, long iSize) {
  // Runs on the pool's monitor inside its locks: nothing may be thrown back into the pool.
  try {
    const std::string& str_type =
        (type >= Task::Upload && type <= Task::DeleteFolder) ? Task::TypeName[type] : str_id;
    LOG("taskManager got Execption %s %s '%s' '%s'\n", e.what(), str_type.c_str(), str_id.c_str(),
        str_msg.c_str());
    SyncEvent event(Other, Error, std::string(e.what()));
    // e is the body's own exception: a system error keeps its code for the cause.
    errorManager.AddFailure(str_type, str_id, str_msg, e, static_cast<int64_t>(iSize));
    event_queue.push_back(event);
  } catch (const std::exception& ex) {
    LOG("taskManager callback failed %s\n", ex.what());
  }
}

void SyncModule::WatchSettings() {
  while (bRunning) {
    LOG("waiting\n");
    // A fresh instance each cycle, closed however the cycle ends.
    ScopedFd inotify(inotify_init());
    if (!inotify) THROW_SYSTEM();
    int iWatch = inotify_add_watch(inotify.get(), strSettingPath.c_str(), kSettingWatchMask);
    LOG("waiting\n");
    if (iWatch < 0) {
      // The file is briefly absent while the settings are saved by a rename: watch again in the
      // next cycle instead of polling a descriptor that can never fire.
      stopSignal.Wait(std::chrono::milliseconds(kRewatchMs));
      continue;
    }
    bool bReadable = false;
    while (!bReadable) {
      if (!bRunning) return;
      bReadable = stopSignal.WaitReadable(inotify.get(), kFlagCheckMs);
    }
    char szBuf[4096];
    if (read(inotify.get(), szBuf, sizeof(szBuf)) <= 0) continue;
    LOG("waiting\n");
    // Let a burst of writes settle: reload only once the file has been quiet for the whole time.
    auto tQuietUntil = std::chrono::steady_clock::now() + msWatcherQuiet;
    while (true) {
      if (!bRunning) return;
      auto tNow = std::chrono::steady_clock::now();
      if (tNow >= tQuietUntil) break;
      auto msLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tQuietUntil - tNow);
      int iStep = static_cast<int>(std::min<long long>(msLeft.count() + 1, kFlagCheckMs));
      if (stopSignal.WaitReadable(inotify.get(), iStep)) {
        if (read(inotify.get(), szBuf, sizeof(szBuf)) < 0 && errno != EINTR) THROW_SYSTEM();
        tQuietUntil = std::chrono::steady_clock::now() + msWatcherQuiet;
      }
    }
    LOG("waiting\n");
    Sync_Setting newSetting;
    if (newSetting.Load(strSettingPath) == 0) {
      // Only the limits apply to a running module; the rest waits for the restart that the
      // settings' writer orders.
      downloadBL.SetBandwidth(newSetting.GetDownloadLimit());
      uploadBL.SetBandwidth(newSetting.GetUploadLimit());
      if (setting.NeedsRestartFor(newSetting)) LOG("Settings changed that apply at the next start\n");
    }
  }
}

template <class T>
void SyncModule::JoinWorker(std::future<T>& fWorker, const char* pszEndLog) {
  if (fWorker.valid()) {
    try {
      fWorker.get();
    } catch (const std::exception& e) {
      LOG("Worker ended by exception %s\n", e.what());
    } catch (...) {
      LOG("Worker ended by an unknown exception\n");
    }
  }
  LOG("%s", pszEndLog);
}

void SyncModule::StartStatusClient(std::function<void()> fnBody) {
  ++iStatusClients;
  try {
    std::thread([this, fnBody = std::move(fnBody)]() mutable {
      try {
        fnBody();
      } catch (const std::exception& e) {
        LOG("Status runtime_error %s\n", e.what());
      } catch (...) {
        LOG("Status client ended by an unknown exception\n");
      }
      // Release what the body captured before the module may be released.
      fnBody = nullptr;
      --iStatusClients;
    }).detach();
  } catch (...) {
    --iStatusClients;
    throw;
  }
}

void SyncModule::NotifyIndexed() {
  { std::lock_guard<std::mutex> lock(indexedMutex); }
  indexedCv.notify_all();
}

void SyncModule::StopWorkers() {
  bRunning = false;
  stopSignal.Raise();
  NotifyIndexed();
  if (bWorkersStopped) return;
  bWorkersStopped = true;
  JoinWorker(updater, "updater end\n");
  JoinWorker(updater2, "updater2 end\n");
  JoinWorker(configMointer, "configMointer end\n");
  JoinWorker(fStatus, "fStatus end\n");
  // Status clients are detached; they read the module until their count drops.
  while (iStatusClients.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(TaskManager::CheckIntervalMS));
  }
  // Running tasks use the back-ends, the database, the failure records and the limiters: they must
  // end before any of those is released.
  taskManager.Stop();
}

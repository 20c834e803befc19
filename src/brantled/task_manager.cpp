#include "task_manager.h"

#include <algorithm>
#include <chrono>

#include "tools/log.h"

const std::string Task::TypeName[9] = {"Upload",     "Download",  "Update",
                                       "Verify",     "RemoteIndex", "LocalIndex",
                                       "CreateFolder", "DeleteFile", "DeleteFolder"};

TaskThreads::TaskThreads(size_t iMax) : iMaxThreads(iMax == 0 ? 1 : iMax) {}

TaskThreads::~TaskThreads() { Stop(); }

void TaskThreads::Run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex);
  if (bStop) throw std::runtime_error("Task threads are stopped.");
  dqJobs.push_back(std::move(job));
  if (iIdle >= dqJobs.size() || vThreads.size() >= iMaxThreads) {
    lock.unlock();
    cv.notify_one();
    return;
  }
  try {
    vThreads.emplace_back([this] { Loop(); });
  } catch (...) {
    // Without any thread the job would wait for ever: give it back to the caller.
    if (vThreads.empty()) {
      dqJobs.pop_back();
      throw;
    }
  }
}

void TaskThreads::Stop() {
  std::vector<std::thread> vJoin;
  {
    std::lock_guard<std::mutex> lock(mutex);
    bStop = true;
    vJoin.swap(vThreads);
  }
  cv.notify_all();
  for (std::thread& th : vJoin) {
    if (th.joinable()) th.join();
  }
}

void TaskThreads::Loop() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    ++iIdle;
    cv.wait(lock, [this] { return !dqJobs.empty() || bStop; });
    --iIdle;
    if (dqJobs.empty()) return;  // stopping, nothing left to run
    std::function<void()> job = std::move(dqJobs.front());
    dqJobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread waits again
    lock.lock();
  }
}

Task::Task(Task::TaskType type, std::string id) : str_id(std::move(id)), taskType(type) {}

Task::~Task() {
  try {
    if (runStatus == Running) Join();
  } catch (const std::exception& e) {
    LOG("Task %s exit with runtime_error %s\n", str_id.c_str(), e.what());
  } catch (...) {
    LOG("Task %s exit with unknown error\n", str_id.c_str());
  }
}

std::string Task::GetFileID() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return str_id;
}

void Task::SetTask(body_t&& body) { pack_task = std::move(body); }

void Task::SetExceptionCallBack(exception_callback_t callback) {
  exception_callback = std::move(callback);
}

void Task::SetDoneCallBack(std::function<void()> callback) { done_callback = std::move(callback); }

void Task::SetMsg(std::string msg) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  str_msg = std::move(msg);
}

File_Media& Task::GetFileMedia() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!upFM) upFM = std::make_unique<File_Media>();
  return *upFM;
}

void Task::ResetFileMedia() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  upFM.reset();
}

Json Task::GetJson() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Json json;
  if (!upFM || taskType > Update || str_msg.empty()) return json;
  double dSpeed = upFM->GetCurrentBW();
  double dProgress = upFM->GetProgress();
  Json jsonProgress;
  jsonProgress.AddObject("byterate", Json(dSpeed));
  if (dSpeed > 1.0) {
    double dRemain = static_cast<double>(upFM->Get_Size()) / dSpeed * (1.0 - dProgress);
    jsonProgress.AddObject("remain", Json(static_cast<int64_t>(dRemain)));
  }
  jsonProgress.AddObject("percentage", Json(static_cast<int>(dProgress * 100)));
  time_t tStart = tStartTime;
  jsonProgress.AddObject("elapsed",
                         Json(static_cast<int64_t>(tStart == 0 ? 0 : time(nullptr) - tStart)));
  json.AddObject("type", Json(TypeName[taskType]));
  json.AddObject("info", Json(str_msg));
  json.AddObject("progress", jsonProgress);
  return json;
}

void Task::Start(TaskThreads* pThreads) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  runStatus = Running;
  tStartTime = time(nullptr);
  auto fnRun = [this] {
    // Tells the pool the moment the body ends, however it ends, so that the next task starts at
    // once instead of at the monitor's next round.
    struct DoneSignal {
      Task* pTask;
      ~DoneSignal() {
        pTask->bBodyDone = true;
        try {
          if (pTask->done_callback) pTask->done_callback();
        } catch (...) {
        }
      }
    } done{this};
    std::future<void> fBody = pack_task.get_future();
    pack_task(this);
    fBody.get();  // rethrows the body's failure into result
  };
  if (pThreads == nullptr) {
    result = std::async(std::launch::async, fnRun);
    return;
  }
  auto spJob = std::make_shared<std::packaged_task<void()>>(fnRun);
  result = spJob->get_future();
  pThreads->Run([spJob] { (*spJob)(); });
}

bool Task::IsFinish() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (runStatus != Running || bBodyDone) return true;
  return result.valid() &&
         result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Task::Join() {
  std::unique_lock<std::recursive_mutex> lock(mutex);
  if (runStatus != Running) return;
  if (!result.valid()) {
    runStatus = Finished;
    return;
  }
  // The body takes this mutex (SetMsg, GetFileMedia), so wait for it without holding the lock.
  lock.unlock();
  result.wait();
  lock.lock();
  // Finished even when the callback throws, so nobody waits on the spent future again.
  runStatus = Finished;
  auto fnReport = [this](std::runtime_error& error) {
    LOG("Task exception %s\n", error.what());
    exception_callback(error, taskType, std::string(str_id), std::string(str_msg),
                       static_cast<long>(iSize));
  };
  try {
    result.get();
  } catch (std::runtime_error& e) {
    fnReport(e);
  } catch (const std::exception& e) {
    // A body that failed in another way is reported like any failure instead of being lost.
    std::runtime_error error(e.what());
    fnReport(error);
  } catch (...) {
    std::runtime_error error("unknown exception");
    fnReport(error);
  }
  LOG("Task %s exit\n", str_id.c_str());
}

TaskManager::TaskManager(std::chrono::milliseconds msFallbackIn) : msFallback(msFallbackIn) {
  fMointer = std::async(std::launch::async, [this] {
    while (bRunning) {
      // Every failure is caught: a dead monitor would leave Wait and AddTask polling for ever.
      try {
        Mointer();
      } catch (const std::runtime_error& e) {
        LOG("TaskManager runtime_error %s\n", e.what());
      } catch (const std::exception& e) {
        LOG("TaskManager runtime_error %s\n", e.what());
      } catch (...) {
        LOG("TaskManager runtime_error %s\n", "unknown exception");
      }
    }
  });
  SetExceptionCallBack([](std::runtime_error& error, Task::TaskType type, std::string id,
                          std::string msg, long) {
    LOG("Default Execption CB %s %s %s %s\n", error.what(), Task::TypeName[type].c_str(),
        id.c_str(), msg.c_str());
  });
}

TaskManager::~TaskManager() { Stop(); }

void TaskManager::SetExceptionCallBack(exception_callback_t callback) {
  std::lock_guard<std::recursive_mutex> lock(waitingMutex);
  exception_callback = std::move(callback);
}

void TaskManager::AddTask(Task::body_t&& body, Task::TaskType type, const std::string& id) {
  LOG("AddTask waitting.\n");
  std::unique_lock<std::recursive_mutex> lock(waitingMutex);
  while (waitingTasks.size() >= iMaxWaitingTasks) {
    // Read while the list is full: a slot freed from now on changes the count.
    uint64_t iSeen = ChangeCount();
    lock.unlock();
    if (!bRunning) return;  // a stopped pool never makes room
    ++iBlockedAdders;
    WaitForChange(iSeen);
    --iBlockedAdders;
    lock.lock();
  }
  bool bQueued = false;
  std::set<std::string>& setIDs = mapWaitingIDs[type];
  if (setIDs.count(id) != 0) {
    LOG("Task already exist.\n");
  } else if (bRunning) {
    setIDs.insert(id);
    auto upTask = std::make_unique<Task>(type, id);
    upTask->SetTask(std::move(body));
    upTask->SetExceptionCallBack(exception_callback);
    upTask->SetDoneCallBack([this] { WakeMonitor(); });
    waitingTasks.push_back(std::move(upTask));
    bQueued = true;
  }
  lock.unlock();
  // A free slot takes the task now rather than at the monitor's next round.
  if (bQueued) WakeMonitor();
  LOG("AddTask waitting over.\n");
}

void TaskManager::Wait() {
  LOG("Wait tasks\n");
  while (bRunning) {
    uint64_t iSeen;
    {
      std::lock_guard<std::recursive_mutex> lockRunning(runningMutex);
      std::lock_guard<std::recursive_mutex> lockWaiting(waitingMutex);
      if (runningTasks.empty() && waitingTasks.empty()) return;
      iSeen = ChangeCount();
    }
    WaitForChange(iSeen);
  }
  LOG("Wait tasks end\n");
}

void TaskManager::WakeMonitor() {
  {
    std::lock_guard<std::mutex> lock(signalMutex);
    bWake = true;
  }
  monitorCv.notify_one();
}

uint64_t TaskManager::ChangeCount() {
  std::lock_guard<std::mutex> lock(signalMutex);
  return iChangeCount;
}

void TaskManager::WaitForChange(uint64_t iSeen) {
  std::unique_lock<std::mutex> lock(signalMutex);
  // The time-out is a fallback only: every pass that changes the lists signals.
  changeCv.wait_for(lock, msFallback, [&] { return iChangeCount != iSeen || !bRunning; });
}

void TaskManager::Stop() {
  std::lock_guard<std::mutex> lockStop(stopMutex);
  {
    std::lock_guard<std::mutex> lock(signalMutex);
    bRunning = false;
    bWake = true;
  }
  monitorCv.notify_all();
  changeCv.notify_all();
  if (fMointer.valid()) fMointer.wait();
  std::list<std::unique_ptr<Task>> running;
  std::list<std::unique_ptr<Task>> waiting;
  {
    std::lock_guard<std::recursive_mutex> lockRunning(runningMutex);
    std::lock_guard<std::recursive_mutex> lockWaiting(waitingMutex);
    running.swap(runningTasks);
    waiting.swap(waitingTasks);
    mapWaitingIDs.clear();
    mapRunningIDs.clear();
  }
  // Destroying a running task joins it; waiting bodies are dropped unrun.
  running.clear();
  waiting.clear();
  threads.Stop();
}

Json TaskManager::GetJsonStatus() {
  Json jsonArray(Json::Type_Array);
  std::lock_guard<std::recursive_mutex> lock(runningMutex);
  for (auto& upTask : runningTasks) {
    Json json = upTask->GetJson();
    if (json.Has("type")) jsonArray.ArrayAdd(json);
  }
  return jsonArray;
}

void TaskManager::Mointer() {
  while (bRunning) {
    bool bBusy = MonitorPass();
    std::unique_lock<std::mutex> lock(signalMutex);
    // Woken by a task that ends or is queued; the timed pass is a fallback while tasks run, and
    // an idle pool hardly wakes at all.
    auto msWait = bBusy ? msFallback
                        : std::max(msFallback, std::chrono::milliseconds(IdleCheckIntervalMS));
    monitorCv.wait_for(lock, msWait, [&] { return bWake || !bRunning; });
    bWake = false;
  }
}

bool TaskManager::MonitorPass() {
  bool bChanged = false;
  {
    std::lock_guard<std::recursive_mutex> lockRunning(runningMutex);
    std::lock_guard<std::recursive_mutex> lockWaiting(waitingMutex);
    for (auto it = runningTasks.begin(); it != runningTasks.end();) {
      Task& task = **it;
      if (!task.IsFinish()) {
        ++it;
        continue;
      }
      try {
        LOG("Waitting join\n");
        task.Join();
        LOG("Waitting join over\n");
      } catch (const std::exception& e) {
        LOG("Task %s exit with runtime_error %s\n", task.GetFileID().c_str(), e.what());
      } catch (...) {
        LOG("Task %s exit with runtime_error %s\n", task.GetFileID().c_str(), "unknown exception");
      }
      mapRunningIDs[task.GetTaskType()].erase(task.GetFileID());
      it = runningTasks.erase(it);
      bChanged = true;
    }
  }
  bool bBusy;
  {
    std::lock_guard<std::recursive_mutex> lockRunning(runningMutex);
    std::lock_guard<std::recursive_mutex> lockWaiting(waitingMutex);
    // A stopping pool starts nothing new. A task whose twin (same type and id) runs waits for
    // it; the ones behind it go on.
    for (auto it = waitingTasks.begin();
         bRunning && runningTasks.size() < iMaxRunningTasks && it != waitingTasks.end();) {
      Task& task = **it;
      std::set<std::string>& setRunning = mapRunningIDs[task.GetTaskType()];
      if (setRunning.count(task.GetFileID()) != 0) {
        ++it;
        continue;
      }
      mapWaitingIDs[task.GetTaskType()].erase(task.GetFileID());
      setRunning.insert(task.GetFileID());
      task.Start(&threads);
      runningTasks.push_back(std::move(*it));
      it = waitingTasks.erase(it);
      bChanged = true;
    }
    bBusy = !runningTasks.empty() || !waitingTasks.empty();
  }
  if (bChanged) {
    {
      std::lock_guard<std::mutex> lock(signalMutex);
      ++iChangeCount;
    }
    changeCv.notify_all();
  }
  return bBusy;
}

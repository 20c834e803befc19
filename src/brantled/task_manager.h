// The daemon's bounded transfer pool: tasks run on threads of their own, at most six at once and
// at most eight waiting; a monitor thread reaps finished tasks and starts waiting ones as soon as a
// task ends or is queued (and every 10 ms while tasks run, as a fallback), and hands each failure
// to one callback. Task::TypeName holds the display names of task types.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_object.h"
#include "tools/file_media.h"

// The threads that run task bodies, kept from one task to the next: creating a thread per task
// cost more than a small file's whole transfer. Threads are made as jobs come, up to a limit;
// beyond it a job waits for the next free thread. Idle threads sleep without polling. Any thread
// may call Run; Stop (and the destructor) runs the jobs still queued and joins the threads.
class TaskThreads {
 public:
  explicit TaskThreads(size_t iMaxThreads);
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Queues the job (which must not throw) for a kept thread. Throws std::runtime_error after
  // Stop, and std::system_error when no thread exists and none can be made; the job is not run.
  void Run(std::function<void()> job);
  // Safe to call more than once.
  void Stop();

 private:
  void Loop();

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> dqJobs;
  std::vector<std::thread> vThreads;
  size_t iIdle = 0;
  const size_t iMaxThreads;
  bool bStop = false;
};

class Task {
 public:
  enum TaskType {
    Upload = 0,
    Download = 1,
    Update = 2,
    Verify = 3,
    RemoteIndex = 4,
    LocalIndex = 5,
    CreateFolder = 6,
    DeleteFile = 7,
    DeleteFolder = 8,
  };
  enum RunningStatus { New = 0, Running = 1, Finished = 2 };

  // Display names indexed by TaskType, used by the status report and the failure records.
  static const std::string TypeName[9];

  // Failure callback: (failure, type, item id, message, size).
  using exception_callback_t =
      std::function<void(std::runtime_error&, Task::TaskType, std::string, std::string, long)>;
  using body_t = std::packaged_task<void(Task*)>;

  Task(Task::TaskType type, std::string id);
  // Joins a task that is still running (its failure still reaches the callback).
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  Task::TaskType GetTaskType() const { return taskType; }
  std::string GetFileID();
  void SetTask(body_t&& body);
  void SetExceptionCallBack(exception_callback_t callback);
  // Called on the task's thread as soon as the body has returned or thrown (before the outcome can
  // be collected); must not throw.
  void SetDoneCallBack(std::function<void()> callback);
  // Message shown as "info" in the status report (the item's path).
  void SetMsg(std::string msg);
  void SetSize(int64_t size) { iSize = size; }
  // The transfer's media, created empty on first use; the task keeps ownership.
  File_Media& GetFileMedia();
  // Destroys the media (a download's temporary file that was not moved away goes with it).
  void ResetFileMedia();
  // The status entry; an empty object (no "type") when there is nothing to show. Takes the task's
  // mutex.
  Json GetJson();
  // Runs the body on a thread of its own, or on one of pThreads when given.
  void Start(TaskThreads* pThreads = nullptr);
  // True when the task is not running or its body has ended (Join then waits at most for the
  // thread to hand over the outcome).
  bool IsFinish();
  // Collects the outcome; a failure goes to the callback on the joining thread. Only one thread
  // joins a task.
  void Join();

 private:
  body_t pack_task;
  std::future<void> result;
  std::atomic<RunningStatus> runStatus{New};
  std::atomic<bool> bBodyDone{false};
  std::function<void()> done_callback;
  std::recursive_mutex mutex;
  std::string str_id;
  std::string str_msg;
  std::unique_ptr<File_Media> upFM;
  std::atomic<time_t> tStartTime{0};
  std::atomic<int64_t> iSize{0};
  exception_callback_t exception_callback;
  Task::TaskType taskType;
};

class TaskManager {
 public:
  using exception_callback_t = Task::exception_callback_t;

  // Starts the monitor thread and installs a callback that only logs. msFallback is the period of
  // the fallback pass while tasks run (and of the fallback wake-up of AddTask and Wait); tests
  // lengthen it to show that the wake-ups alone move the work along.
  explicit TaskManager(
      std::chrono::milliseconds msFallback = std::chrono::milliseconds(CheckIntervalMS));
  // Stop().
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Replaces the failure callback; tasks queued later carry the new one.
  void SetExceptionCallBack(exception_callback_t callback);

  // Queues a body of the given type for the item id, blocking while eight tasks wait (woken when
  // the monitor starts one). A task of the same type and id that is waiting makes this a no-op;
  // one that is running makes the new task wait until it has been reaped (it decided what to do
  // before this was asked, so it cannot stand for it). Never call it while holding the state
  // database: tasks need the database to finish.
  void AddTask(Task::body_t&& body, Task::TaskType type, const std::string& id);

  // Returns once no task is waiting or running (every failure has reached the callback), or when
  // the pool is stopping. Woken by the monitor's passes.
  void Wait();

  // Stops the pool: ends the monitor, waits for the running tasks (their failures still reach the
  // callback) and drops the waiting ones unrun. Safe to call more than once; the owner calls it
  // before it releases what the tasks use.
  void Stop();

  // A JSON array of the running tasks' status entries.
  Json GetJsonStatus();

  // How many AddTask calls wait for room at this moment: lets a test see a caller blocked rather
  // than guess how long blocking takes. Any thread.
  int BlockedAdders() const { return iBlockedAdders.load(); }

  static constexpr int CheckIntervalMS = 10;
  // Longest sleep of the monitor while no task waits or runs (it is woken when one is queued).
  static constexpr int IdleCheckIntervalMS = 1000;

 private:
  // The monitor loop: reaps finished tasks, starts waiting ones.
  void Mointer();
  // One pass; returns whether any task waits or runs afterwards.
  bool MonitorPass();
  // Makes the monitor run a pass now. Takes only signalMutex.
  void WakeMonitor();
  // The count of monitor passes that reaped or started a task. Takes only signalMutex.
  uint64_t ChangeCount();
  // Waits until that count differs from iSeen, the pool stops, or the fallback period passed.
  void WaitForChange(uint64_t iSeen);

  std::list<std::unique_ptr<Task>> waitingTasks;
  std::list<std::unique_ptr<Task>> runningTasks;
  std::recursive_mutex waitingMutex;
  std::recursive_mutex runningMutex;
  std::future<void> fMointer;
  // Ids of the waiting tasks (under waitingMutex) and of the running ones (under both mutexes),
  // by type.
  std::map<Task::TaskType, std::set<std::string>> mapWaitingIDs;
  std::map<Task::TaskType, std::set<std::string>> mapRunningIDs;
  size_t iMaxRunningTasks = 6;
  size_t iMaxWaitingTasks = 8;
  std::atomic<bool> bRunning{true};
  std::atomic<int> iBlockedAdders{0};
  const std::chrono::milliseconds msFallback;
  std::mutex stopMutex;
  exception_callback_t exception_callback;
  // Signals between the monitor, the tasks and the callers of AddTask and Wait. The innermost lock:
  // taken after the pool mutexes or alone, and nothing is locked while holding it.
  std::mutex signalMutex;
  std::condition_variable monitorCv;  // the monitor sleeps here between passes
  std::condition_variable changeCv;   // AddTask and Wait sleep here for the monitor's changes
  bool bWake = false;                 // a pass is wanted now
  uint64_t iChangeCount = 0;
  // Runs the started tasks' bodies; stopped after the running tasks have been joined.
  TaskThreads threads{iMaxRunningTasks};
};

// The bounded transfer pool: de-duplication, limits and order, failures, Wait, Stop, status JSON.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tools.h"
#include "task_manager.h"

using testenv::StderrCapture;
using testenv::WaitFor;

namespace {

struct Failure {
  std::string str_what;
  Task::TaskType type;
  std::string str_id;
  std::string str_msg;
  long lSize;
};

}  // namespace

TEST(TaskPool, TypeNamesAreTheDisplayWords) {
  const char* names[] = {"Upload", "Download", "Update", "Verify", "RemoteIndex",
                         "LocalIndex", "CreateFolder", "DeleteFile", "DeleteFolder"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Task::TypeName[i], names[i]);
}

// A repeat of a waiting task is dropped; a repeat of a running one waits for it to be reaped
// and runs then: the running one decided what to do before the repeat was asked for.
TEST(TaskPool, DuplicateOfAWaitingTaskIsDroppedOfARunningOneWaitsForIt) {
  StderrCapture cap;
  TaskManager pool;
  std::atomic<bool> bOpen{false};
  std::atomic<int> iRuns{0};
  std::atomic<int> iConcurrent{0};
  std::atomic<int> iMaxConcurrent{0};
  auto fnCounted = [&] {
    return Task::body_t([&](Task*) {
      ++iRuns;
      int iNow = ++iConcurrent;
      if (iNow > iMaxConcurrent) iMaxConcurrent = iNow;
      while (!bOpen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --iConcurrent;
    });
  };
  pool.AddTask(fnCounted(), Task::Upload, "a");
  ASSERT_TRUE(WaitFor([&] { return iRuns == 1; }));
  pool.AddTask(fnCounted(), Task::Upload, "a");    // its twin runs: waits for it
  pool.AddTask(fnCounted(), Task::Upload, "a");    // a twin waits: dropped
  pool.AddTask(fnCounted(), Task::Download, "a");  // another type: its own task, at once
  ASSERT_TRUE(WaitFor([&] { return iRuns == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(iRuns, 2);
  bOpen = true;
  pool.Wait();
  EXPECT_EQ(iRuns, 3);
  EXPECT_EQ(iMaxConcurrent, 2);  // never two of type Upload and id "a" at once
  pool.AddTask(fnCounted(), Task::Upload, "a");    // nothing left of it: accepted
  pool.Wait();
  EXPECT_EQ(iRuns, 4);
  EXPECT_NE(cap.Take().find("Task already exist.\n"), std::string::npos);
}

TEST(TaskPool, SixRunEightWaitInQueueOrder) {
  StderrCapture cap;
  TaskManager pool;
  std::atomic<bool> bRelease[15] = {};
  std::atomic<int> iStarted{0};
  std::mutex mutex;
  std::vector<int> vOrder;
  auto fnBody = [&](int i) {
    return Task::body_t([&, i](Task*) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        vOrder.push_back(i);
      }
      ++iStarted;
      while (!bRelease[i]) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  };
  for (int i = 0; i < 14; ++i) pool.AddTask(fnBody(i), Task::Upload, std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return iStarted == 6; }));
  // The fifteenth caller blocks while eight wait.
  std::atomic<bool> bAdded{false};
  std::thread adder([&] {
    pool.AddTask(fnBody(14), Task::Upload, "14");
    bAdded = true;
  });
  EXPECT_TRUE(WaitFor([&] { return pool.BlockedAdders() == 1; }));
  EXPECT_EQ(iStarted, 6);
  EXPECT_FALSE(bAdded);
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> vFirstSix = vOrder;
    std::sort(vFirstSix.begin(), vFirstSix.end());
    EXPECT_EQ(vFirstSix, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // Each finished task's slot goes to the oldest waiting one.
  for (int i = 0; i < 9; ++i) {
    bRelease[i] = true;
    ASSERT_TRUE(WaitFor([&] { return iStarted == 7 + i; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(vOrder.back(), 6 + i);
  }
  adder.join();
  EXPECT_TRUE(bAdded);
  for (auto& bFlag : bRelease) bFlag = true;
  pool.Wait();
  EXPECT_EQ(iStarted, 15);
}

// With the timed pass pushed out to a minute only the wake-ups move the work along: a queued task
// starts at once, each task that ends hands its slot to the next waiting one at once, AddTask
// blocked on a full waiting list wakes when a slot frees, and Wait wakes when the last one ends.
// The bodies run on threads kept from one task to the next, never more than six.
TEST(TaskPool, NextTaskStartsAsSoonAsOneEndsOnAKeptThread) {
  StderrCapture cap;
  TaskManager pool(std::chrono::minutes(1));
  const int kTasks = 40;
  std::atomic<int> iRan{0};
  std::atomic<bool> bWaited{false};
  std::mutex mutex;
  std::set<long> setThreads;
  std::thread adder([&] {
    for (int i = 0; i < kTasks; ++i) {
      pool.AddTask(Task::body_t([&](Task*) {
                     {
                       std::lock_guard<std::mutex> lock(mutex);
                       setThreads.insert(syscall(SYS_gettid));
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     ++iRan;
                   }),
                   Task::Upload, std::to_string(i));
    }
    pool.Wait();
    bWaited = true;
  });
  // Without the wake-ups each step waits for the minute's pass.
  EXPECT_TRUE(WaitFor([&] { return bWaited.load(); }, std::chrono::seconds(20)));
  EXPECT_EQ(iRan, kTasks);
  adder.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_LE(setThreads.size(), 6u);
}

TEST(TaskPool, EachFailureReachesTheCallbackOnce) {
  StderrCapture cap;
  TaskManager pool;
  std::mutex mutex;
  std::vector<Failure> vFailures;
  pool.SetExceptionCallBack([&](std::runtime_error& e, Task::TaskType type, std::string id,
                                std::string msg, long size) {
    std::lock_guard<std::mutex> lock(mutex);
    vFailures.push_back({e.what(), type, id, msg, size});
  });
  pool.AddTask(Task::body_t([](Task* pTask) {
                 pTask->SetMsg("/docs/a.txt");
                 pTask->SetSize(1234);
                 throw std::system_error(ENOENT, std::system_category(), "gone");
               }),
               Task::Download, "id-1");
  // Something other than a runtime_error is reported too, and the pool goes on.
  pool.AddTask(Task::body_t([](Task*) { throw std::logic_error("odd"); }), Task::Upload, "id-2");
  pool.AddTask(Task::body_t([](Task*) { throw 42; }), Task::Upload, "id-3");
  pool.AddTask(Task::body_t([](Task*) {}), Task::Upload, "id-4");
  pool.Wait();
  ASSERT_EQ(vFailures.size(), 3u);
  std::sort(vFailures.begin(), vFailures.end(),
            [](const Failure& a, const Failure& b) { return a.str_id < b.str_id; });
  EXPECT_EQ(vFailures[0].str_id, "id-1");
  EXPECT_EQ(vFailures[0].type, Task::Download);
  EXPECT_EQ(vFailures[0].str_msg, "/docs/a.txt");
  EXPECT_EQ(vFailures[0].lSize, 1234);
  EXPECT_EQ(vFailures[0].str_what.rfind("gone", 0), 0u);
  EXPECT_EQ(vFailures[1].str_what, "odd");
  EXPECT_EQ(vFailures[2].str_id, "id-3");
  std::string str_log = cap.Take();
  EXPECT_NE(str_log.find("Task exception gone"), std::string::npos);
}

TEST(TaskPool, CallbackThatThrowsDoesNotStopTheMonitor) {
  StderrCapture cap;
  TaskManager pool;
  pool.SetExceptionCallBack([](std::runtime_error&, Task::TaskType, std::string, std::string,
                               long) { throw std::runtime_error("callback failed"); });
  pool.AddTask(Task::body_t([](Task*) { throw std::runtime_error("x"); }), Task::Upload, "a");
  pool.Wait();
  std::atomic<bool> bRan{false};
  pool.AddTask(Task::body_t([&](Task*) { bRan = true; }), Task::Upload, "b");
  pool.Wait();
  EXPECT_TRUE(bRan);
  EXPECT_NE(cap.Take().find("Task a exit with runtime_error callback failed"), std::string::npos);
}

TEST(TaskPool, WaitOnIdlePoolReturnsAtOnce) {
  StderrCapture cap;
  TaskManager pool;
  auto t0 = std::chrono::steady_clock::now();
  pool.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_NE(cap.Take().find("Wait tasks\n"), std::string::npos);
}

TEST(TaskPool, StopWaitsForRunningTasksAndDropsWaitingOnes) {
  StderrCapture cap;
  auto upPool = std::make_unique<TaskManager>();
  std::atomic<int> iFinished{0};
  std::atomic<int> iStarted{0};
  std::atomic<bool> bRelease{false};
  for (int i = 0; i < 10; ++i) {
    upPool->AddTask(Task::body_t([&](Task*) {
                      ++iStarted;
                      while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      ++iFinished;
                    }),
                    Task::Upload, std::to_string(i));
  }
  ASSERT_TRUE(WaitFor([&] { return iStarted == 6; }));
  // Wait() returns once the pool is stopping; only then are the running tasks let go, so none of
  // them can finish while the monitor might still start a waiting one.
  std::thread waiter([&] {
    upPool->Wait();
    bRelease = true;
  });
  upPool->Stop();
  // Every started task has ended before Stop returns; none of the waiting ones ran.
  EXPECT_EQ(iFinished, 6);
  EXPECT_EQ(iStarted, 6);
  waiter.join();
  upPool.reset();
  EXPECT_EQ(iStarted, 6);
}

namespace {

class ManualClock : public TransferClock {
 public:
  timeval Now() const override { return tvNow; }
  void Sleep(unsigned int) const override {}
  void USleep(unsigned int) const override {}
  void AdvanceMs(long lMs) {
    long lUsec = tvNow.tv_usec + lMs * 1000;
    tvNow.tv_sec += lUsec / 1000000;
    tvNow.tv_usec = lUsec % 1000000;
  }
  timeval tvNow{1000000, 0};
};

}  // namespace

TEST(TaskPool, StatusShowsOnlyTransfersWithMediaAndMessage) {
  StderrCapture cap;
  testenv::TempDir dir;
  ManualClock clock;
  TaskManager pool;
  std::atomic<bool> bReady{false};
  std::atomic<bool> bRelease{false};
  pool.AddTask(Task::body_t([&](Task* pTask) {
                 File_Media& media = pTask->GetFileMedia();
                 media.SetClock(&clock);
                 media.SetPath(dir / "part", File_Media::Download);
                 media.SetSize(4000000);
                 std::string str_chunk(1000000, 'x');
                 File_Media::Download_Callback(str_chunk.data(), 1, str_chunk.size(), &media);
                 clock.AdvanceMs(1000);
                 pTask->SetMsg("/big.bin");
                 bReady = true;
                 while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(2));
               }),
               Task::Download, "big");
  // No message yet, and one without media: neither shows.
  pool.AddTask(Task::body_t([&](Task* pTask) {
                 pTask->SetMsg("/no-media");
                 while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(2));
               }),
               Task::Upload, "plain");
  ASSERT_TRUE(WaitFor([&] { return bReady.load(); }));
  Json status = pool.GetJsonStatus();
  ASSERT_EQ(status.GetArraySize(), 1);
  Json entry = status.GetArrayIndex(0);
  EXPECT_EQ(entry.Get("type").ToString(), "Download");
  EXPECT_EQ(entry.Get("info").ToString(), "/big.bin");
  Json progress = entry.Get("progress");
  EXPECT_DOUBLE_EQ(progress.Get("byterate").ToDouble(), 1000000.0);
  EXPECT_EQ(progress.Get("remain").ToInt(), 3);
  EXPECT_EQ(progress.Get("percentage").ToInt(), 25);
  EXPECT_GE(progress.Get("elapsed").ToInt(), 0);
  bRelease = true;
  pool.Wait();
  EXPECT_EQ(pool.GetJsonStatus().GetArraySize(), 0);
}

TEST(TaskPool, NeverStartedTaskHasNoElapsedTimeAndSlowTransfersNoRemain) {
  testenv::TempDir dir;
  ManualClock clock;
  Task task(Task::Upload, "x");
  task.SetMsg("/x");
  File_Media& media = task.GetFileMedia();
  media.SetClock(&clock);
  media.SetPath(dir / "x", File_Media::Download);
  media.SetSize(100);
  char c = 'a';
  File_Media::Download_Callback(&c, 1, 1, &media);
  clock.AdvanceMs(1000);  // 1 byte per second: no estimate
  Json entry = task.GetJson();
  Json progress = entry.Get("progress");
  EXPECT_FALSE(progress.Has("remain"));
  EXPECT_EQ(progress.Get("elapsed").ToInt(), 0);
  EXPECT_EQ(progress.Get("percentage").ToInt(), 1);
  // Kinds of work above Update are never shown.
  Task folder(Task::CreateFolder, "y");
  folder.SetMsg("/y");
  folder.GetFileMedia();
  EXPECT_FALSE(folder.GetJson().Has("type"));
}

#include "threadmanager/utils/thread_manager.h"

// Faults a manager must survive: jobs that throw anything, threads that cannot be created, jobs
// that ignore cancellation, and destruction at any moment of a job's life. In every case the
// process goes on, no job is lost or run twice, and nothing runs after the manager is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/heap_meter.h"
#include "support/thread_launcher.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Utils::TaskType;
using Utils::ThreadManager;

using waiting::holdsWithin;
using waiting::kPatience;

// Waits, in a job, until the job's cancellation has been requested; false if it never was.
bool awaitCancellationRequest() {
  return holdsWithin([] { return Concurrency::is_task_cancellation_requested(); }, kPatience);
}

// Counts, per job, how often its body ran, how many bodies are inside now, and which bodies
// began after the test declared the manager gone. Jobs hold it by shared_ptr, so a body that
// ran late would still find it, and its use count tells when every copy of every job is gone.
class Ledger {
 public:
  explicit Ledger(std::size_t jobs) : runs(jobs) {}

  // A job's body, inside from construction to destruction.
  class Body {
   public:
    Body(Ledger& ledger, std::size_t slot) : ledger_(ledger) { ledger_.enter(slot); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() { ledger_.leave(); }

   private:
    Ledger& ledger_;
  };

  bool waitStarted(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return started >= count; });
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }

  [[nodiscard]] std::vector<int> runCounts() {
    std::lock_guard lock(mutex);
    return runs;
  }
  [[nodiscard]] std::size_t bodiesInside() {
    std::lock_guard lock(mutex);
    return inside;
  }
  [[nodiscard]] std::size_t lateBodies() {
    std::lock_guard lock(mutex);
    return late;
  }

 private:
  void enter(std::size_t slot) {
    std::lock_guard lock(mutex);
    runs[slot] += 1;
    started += 1;
    inside += 1;
    if (closed) late += 1;
    changed.notify_all();
  }
  void leave() {
    std::lock_guard lock(mutex);
    inside -= 1;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> runs;    // guarded by mutex
  std::size_t started = 0;  // guarded by mutex
  std::size_t inside = 0;   // guarded by mutex
  std::size_t late = 0;     // guarded by mutex
  bool closed = false;      // guarded by mutex
};

// Polls until every job copy holding `ledger` is gone: the Tasks' chains have ended and freed
// their jobs, so no body can begin any more.
bool waitUntilSoleOwner(const std::shared_ptr<Ledger>& ledger) {
  const auto giveUp = Clock::now() + kPatience;
  while (ledger.use_count() > 1) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct NotAnException {
  int code;
};

// --- jobs that throw -----------------------------------------------------------------------

TEST(Faults, JobsThrowingAnythingRunOnceAreReapedAndTheManagerGoesOn) {
  const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
      {"std::runtime_error", [] { throw std::runtime_error("job failure"); }},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }},
      {"a type of no hierarchy", [] { throw NotAnException{42}; }},
      {"an int", [] { throw 7; }},
      {"a string literal", [] { throw "job failure"; }},
  };
  const TaskType types[] = {TaskType::Important, TaskType::Normal};
  const std::size_t jobs = 2 * throwers.size() * std::size(types);
  const auto ledger = std::make_shared<Ledger>(jobs);

  ThreadManager manager(false, 1);
  std::size_t slot = 0;
  for (const TaskType type : types) {
    for (const auto& [what, thrower] : throwers) {
      manager.addTask(type, [ledger, thrower = thrower, s = slot++] {
        const Ledger::Body body(*ledger, s);
        thrower();
      });
      // A plain job behind each thrower: the worker is still there to run it.
      manager.addTask(type, [ledger, s = slot++] { const Ledger::Body body(*ledger, s); });
    }
  }
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_EQ(manager.getRunningTaskCount(), 0);
  const std::vector<int> runs = ledger->runCounts();
  for (std::size_t s = 0; s < jobs; ++s) {
    EXPECT_EQ(runs[s], 1) << "job " << s << " (" << throwers[s / 2 % throwers.size()].first
                          << (s % 2 == 0 ? ")" : ", the plain job behind it)");
  }
}

// --- running out of memory -------------------------------------------------------------------

// What an end-of-job handler was told, into room reserved beforehand (the handler runs on a
// worker whose allocations may be failing, and must not allocate there itself), and how many
// job bodies have begun.
class Reports {
 public:
  Reports() { outcomes.reserve(kRoom); }
  Utils::JobEndHandler handler() {
    return [this](const Utils::JobOutcome& outcome) {
      std::lock_guard lock(mutex);
      if (outcomes.size() < kRoom) outcomes.push_back(outcome);
      changed.notify_all();
    };
  }
  void bodyBegan() {
    std::lock_guard lock(mutex);
    ++bodies;
    changed.notify_all();
  }
  // Until `count` jobs have either begun or been reported.
  bool waitForBegunOrReported(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return bodies + outcomes.size() >= count; });
  }
  // Gives a job body that the failing work may have scheduled a while to begin: the wait is the
  // test, as none may begin before its Task is whole. For FailingNthAllocation.
  static void letABodyBegin(void* self) {
    auto& reports = *static_cast<Reports*>(self);
    std::unique_lock lock(reports.mutex);
    const std::size_t seen = reports.bodies;
    reports.changed.wait_for(lock, kBodyChance, [&] { return reports.bodies > seen; });
  }
  std::vector<Utils::JobOutcome> all() {
    std::lock_guard lock(mutex);
    return outcomes;
  }

 private:
  static constexpr std::size_t kRoom = 64;
  static constexpr auto kBodyChance = 50ms;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Utils::JobOutcome> outcomes;
  std::size_t bodies = 0;
};

bool isBadAlloc(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Each allocation a worker makes, in turn, fails once (the room it reserves as it starts, each
// job's copy, its report state and its Task, whatever else it allocates): the job it was for
// ends reported as having thrown the std::bad_alloc, unrun, and each other job runs once and is
// reported returned. Jobs wait for the cancellation that shutdown requests, so a job running
// without its Task, which nothing could cancel, would be seen. The process goes on, and the
// manager then runs a job on a worker of its own. Runs until an allocation count past the last.
TEST(Faults, EachFailedAllocationInAWorkerFailsOneJobAndTheManagerGoesOn) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kJobs = 3;
  constexpr std::uint64_t kMostPoints = 10'000;
  std::uint64_t nth = 1;
  for (bool failedOne = true; failedOne; ++nth) {
    ASSERT_LT(nth, kMostPoints);
    Reports reports;
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> uncancelled{0};
    std::promise<bool> workerDone;  // whether the nth allocation came, and failed
    ThreadManager manager(ThreadManager::Settings{
        .timeout = std::chrono::seconds(60),
        .manualStart = true,
        .threadLauncher = [&reports, &workerDone, nth](TaskType, std::function<void()> loop) {
          std::thread([&reports, &workerDone, nth, loop = std::move(loop)] {
            bool failed = false;
            {
              const Concurrency::testing::FailingNthAllocation failing(nth, &Reports::letABodyBegin,
                                                                       &reports);
              loop();
              failed = failing.failed();
            }
            workerDone.set_value(failed);
          }).detach();
        }});
    // The jobs that run wait for shutdown: each needs a place of its own, however few
    // processors the process may use (the default limit).
    manager.setMaxRunningTasks(static_cast<std::int32_t>(kJobs));
    manager.setJobEndHandler(reports.handler());
    for (std::size_t job = 0; job < kJobs; ++job) {
      manager.addTask(TaskType::Normal, [&reports, &runs, &uncancelled, job] {
        runs[job].fetch_add(1);
        reports.bodyBegan();
        if (!awaitCancellationRequest()) uncancelled.fetch_add(1);
      });
    }
    std::future<bool> done = workerDone.get_future();
    manager.startWorker(TaskType::Normal);
    // The jobs that run wait for shutdown; the others are reported first.
    EXPECT_TRUE(reports.waitForBegunOrReported(kJobs)) << "allocation " << nth;
    manager.shutdown();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "allocation " << nth;
    failedOne = done.get();

    const std::vector<Utils::JobOutcome> outcomes = reports.all();
    ASSERT_EQ(outcomes.size(), kJobs) << "allocation " << nth;
    int threw = 0;
    for (const Utils::JobOutcome& outcome : outcomes) {
      const int ran = runs[static_cast<std::size_t>(outcome.id - 1)].load();
      if (outcome.end == Utils::JobEnd::Threw) {
        ++threw;
        EXPECT_TRUE(isBadAlloc(outcome.error)) << "allocation " << nth << ", job " << outcome.id;
        EXPECT_EQ(ran, 0) << "allocation " << nth << ", job " << outcome.id;
      } else {
        EXPECT_EQ(outcome.end, Utils::JobEnd::Returned)
            << "allocation " << nth << ", job " << outcome.id;
        EXPECT_EQ(ran, 1) << "allocation " << nth << ", job " << outcome.id;
      }
    }
    // Some failures are absorbed on the way (a thread's block cache goes without), and fail no job.
    EXPECT_LE(threw, failedOne ? 1 : 0) << "allocation " << nth;
    EXPECT_EQ(uncancelled.load(), 0) << "allocation " << nth << ": a job ran without its Task";
    EXPECT_EQ(manager.getRunningTaskCount(), 0) << "allocation " << nth;
  }
  std::cout << "[ points   ] a worker's allocations tried: " << nth - 2 << "\n";

  // A manager whose worker ran out of memory goes on with a worker of its own.
  launching::SwitchableLauncher launcher;
  ThreadManager manager(ThreadManager::Settings{.timeout = std::chrono::seconds(60),
                                                .threadLauncher = launcher.launcher()});
  std::atomic<int> later{0};
  launcher.replace([](TaskType, std::function<void()> loop) {
    std::thread([loop = std::move(loop)] {
      const Concurrency::testing::FailingNthAllocation failing(1);
      loop();
    }).detach();
  });
  manager.addTask(TaskType::Normal, [&later] { later.fetch_add(1); });
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_EQ(later.load(), 0);
  launcher.replace(nullptr);
  manager.addTask(TaskType::Normal, [&later] { later.fetch_add(1); });
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  EXPECT_EQ(later.load(), 1);
}

// Each allocation of addTask, in turn, fails once (the job's binding, its shared form, the
// table's node, the worker's thread): addTask throws the std::bad_alloc, and its job has either
// not been entered or is entered and runs once a worker starts (a thread that could not be
// made); the manager goes on. Runs until an allocation count past the last.
TEST(Faults, EachFailedAllocationInAddTaskThrowsAndTheManagerGoesOn) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::uint64_t kMostPoints = 10'000;
  std::uint64_t nth = 1;
  for (bool failedOne = true; failedOne; ++nth) {
    ASSERT_LT(nth, kMostPoints);
    std::atomic<int> ran{0};
    std::atomic<int> probe{0};
    ThreadManager manager(false, 60);
    const std::string argument(64, 'x');  // long enough to be copied into a block of its own
    bool threw = false;
    {
      const Concurrency::testing::FailingNthAllocation failing(nth);
      try {
        manager.addTask(
            TaskType::Normal, [&ran](const std::string& s) { ran.fetch_add(!s.empty()); },
            argument);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failedOne = failing.failed();
    }
    EXPECT_EQ(threw, failedOne) << "allocation " << nth;
    manager.addTask(TaskType::Normal, [&probe] { probe.fetch_add(1); });
    ASSERT_TRUE(manager.waitUntilIdle(kPatience)) << "allocation " << nth;
    EXPECT_EQ(probe.load(), 1) << "allocation " << nth;
    EXPECT_LE(ran.load(), 1) << "allocation " << nth;
    if (!threw) {
      EXPECT_EQ(ran.load(), 1) << "allocation " << nth;
    }
  }
  std::cout << "[ points   ] addTask's allocations tried: " << nth - 2 << "\n";
}

// Shutdown and the waits allocate nothing of their own: with every allocation of the calling
// thread failing, shutdown() drops the pending jobs, reports each of them and returns.
TEST(Faults, ShutdownWorksWhileTheCallersAllocationsFail) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kJobs = 20;
  Reports reports;
  std::atomic<int> ran{0};
  ThreadManager manager(true, 60);
  manager.setJobEndHandler(reports.handler());
  for (std::size_t i = 0; i < kJobs; ++i) {
    manager.addTask(i % 2 == 0 ? TaskType::Important : TaskType::Normal,
                    [&ran] { ran.fetch_add(1); });
  }
  {
    const Concurrency::testing::FailingAllocations failing;
    EXPECT_FALSE(manager.waitUntilIdle(0ms));
    manager.shutdown();
    EXPECT_TRUE(manager.waitUntilIdle(0ms));
  }
  const std::vector<Utils::JobOutcome> outcomes = reports.all();
  ASSERT_EQ(outcomes.size(), kJobs);
  for (const Utils::JobOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.end, Utils::JobEnd::DroppedByShutdown) << outcome.id;
  }
  EXPECT_EQ(ran.load(), 0);
}

// --- thread creation -----------------------------------------------------------------------

// Every other thread creation fails while four threads submit. Each addTask either returns or
// throws the creation's std::system_error with its job entered, and once threads can be
// created again every job runs exactly once.
TEST(Faults, FailingThreadCreationLosesNoJob) {
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 200;
  constexpr std::size_t kJobs = kSubmitters * kJobsEach;
  const auto ledger = std::make_shared<Ledger>(kJobs);
  launching::SwitchableLauncher launcher;
  ThreadManager manager(ThreadManager::Settings{.timeout = std::chrono::seconds(30),
                                                .threadLauncher = launcher.launcher()});
  std::atomic<int> launches{0};
  launcher.replace([&launches](TaskType type, std::function<void()> loop) {
    if (launches.fetch_add(1) % 2 == 0) launching::refused();
    launching::detached(type, std::move(loop));
  });

  std::atomic<int> failures{0};
  std::atomic<int> otherErrors{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kJobsEach; ++i) {
        const auto slot = static_cast<std::size_t>(s * kJobsEach + i);
        try {
          manager.addTask(i % 3 == 0 ? TaskType::Important : TaskType::Normal,
                          [ledger, slot] { const Ledger::Body body(*ledger, slot); });
        } catch (const std::system_error&) {
          failures.fetch_add(1);
        } catch (...) {
          otherErrors.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  EXPECT_GT(failures.load(), 0);
  EXPECT_EQ(otherErrors.load(), 0);

  launcher.replace(nullptr);
  manager.startWorkers();
  ASSERT_TRUE(ledger->waitStarted(kJobs));
  ASSERT_TRUE(manager.waitUntilIdle(kPatience));
  const std::vector<int> runs = ledger->runCounts();
  for (std::size_t slot = 0; slot < kJobs; ++slot) EXPECT_EQ(runs[slot], 1) << "job " << slot;
}

// --- destruction ---------------------------------------------------------------------------

// An argument that counts its live copies, so the test sees when the manager drops a job.
struct CopyCounter {
  std::shared_ptr<std::atomic<int>> live;
  explicit CopyCounter(std::shared_ptr<std::atomic<int>> counter) : live(std::move(counter)) {
    live->fetch_add(1);
  }
  CopyCounter(const CopyCounter& other) : live(other.live) { live->fetch_add(1); }
  CopyCounter& operator=(const CopyCounter&) = delete;
  ~CopyCounter() { live->fetch_sub(1); }
};

// Jobs that see their cancellation and go on regardless, in both classes, while the destructor
// runs: it drops the pending job, asks the running ones to stop, and returns only after each
// has returned on its own. The ledger is freed right after, so a body that outlived the
// destructor would touch freed memory (caught under the sanitizers).
TEST(Faults, DestructorWaitsForJobsThatIgnoreCancellation) {
  struct Ignorers {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  // guarded by mutex
    int sawRequest = 0;    // guarded by mutex
    bool release = false;  // guarded by mutex
    int finished = 0;      // guarded by mutex
    void run() {
      {
        std::lock_guard lock(mutex);
        started = true;
        changed.notify_all();
      }
      const bool asked = awaitCancellationRequest();
      std::unique_lock lock(mutex);
      sawRequest += asked ? 1 : 0;
      changed.notify_all();
      changed.wait_for(lock, kPatience, [&] { return release; });
      finished += 1;
    }
  };
  auto ignorers = std::make_unique<Ignorers>();
  const auto liveCopies = std::make_shared<std::atomic<int>>(0);
  auto manager = std::make_unique<ThreadManager>(false, 3600);
  manager->addTask(TaskType::Important, &Ignorers::run, ignorers.get());
  // Held back by the gate while the Important job is in its table; dropped unrun.
  manager->addTask(
      TaskType::Normal, [](const CopyCounter&) { ADD_FAILURE() << "a dropped job ran"; },
      CopyCounter(liveCopies));
  ASSERT_EQ(liveCopies->load(), 1);
  {
    std::unique_lock lock(ignorers->mutex);
    ASSERT_TRUE(ignorers->changed.wait_for(lock, kPatience, [&] { return ignorers->started; }));
  }

  auto destroying = std::async(std::launch::async, [&manager] { manager.reset(); });
  {
    std::unique_lock lock(ignorers->mutex);
    ASSERT_TRUE(
        ignorers->changed.wait_for(lock, kPatience, [&] { return ignorers->sawRequest > 0; }));
  }
  EXPECT_EQ(destroying.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(ignorers->mutex);
    ignorers->release = true;
    ignorers->changed.notify_all();
  }
  ASSERT_EQ(destroying.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ignorers->finished, 1);
  EXPECT_EQ(liveCopies->load(), 0);
  ignorers.reset();
}

// Destruction in the middle of a busy run, at a different point each round: jobs pending,
// running (quick, throwing, cooperative, ignoring cancellation), and being reaped. Once the
// destructor has returned no body is inside, none ran twice, and none begins afterwards.
TEST(Faults, DestructionAtAnyMomentLosesNothingAndRunsNothingLate) {
  constexpr std::size_t kJobs = 160;
  const std::size_t triggers[] = {0, 1, 3, 10, 30, 60, 100};
  for (const std::size_t trigger : triggers) {
    SCOPED_TRACE("destroyed once " + std::to_string(trigger) + " bodies had begun");
    const auto ledger = std::make_shared<Ledger>(kJobs);
    std::mt19937 rng(static_cast<std::uint32_t>(trigger));
    std::uniform_int_distribution<int> pick(0, 99);
    auto manager = std::make_unique<ThreadManager>(false, 1);
    for (std::size_t slot = 0; slot < kJobs; ++slot) {
      const TaskType type = pick(rng) < 30 ? TaskType::Important : TaskType::Normal;
      const int kind = pick(rng);
      manager->addTask(type, [ledger, slot, kind] {
        const Ledger::Body body(*ledger, slot);
        if (kind < 90) return;
        if (kind < 93) throw std::runtime_error("job failure");
        if (!awaitCancellationRequest()) return;
        if (kind < 96) Concurrency::cancel_current_task();
        std::this_thread::sleep_for(5ms);  // work that goes on after the request
      });
    }
    ASSERT_TRUE(ledger->waitStarted(trigger));
    manager.reset();

    EXPECT_EQ(ledger->bodiesInside(), 0U);
    ledger->close();
    const std::vector<int> runs = ledger->runCounts();
    for (std::size_t slot = 0; slot < kJobs; ++slot) EXPECT_LE(runs[slot], 1) << "job " << slot;
    ASSERT_TRUE(waitUntilSoleOwner(ledger));
    EXPECT_EQ(ledger->lateBodies(), 0U);
  }
}

}  // namespace

#include "threadmanager/utils/thread_manager.h"

// The soak: a million jobs from eight threads through one manager under the demo's 10-second
// timeout, with every job's runs counted in a slot of its own. It proves that nothing is lost or
// run twice under sustained concurrent submission, and records the throughput and the memory
// that a million live timers cost. Built for the stress preset; too slow for the sanitizers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <latch>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_processes.h"
#include "threadmanager/concurrency/cancellation.h"

namespace {

using Clock = std::chrono::steady_clock;
using Utils::TaskType;
using Utils::ThreadManager;

constexpr int kSubmitters = 8;
constexpr std::uint32_t kJobsEach = 125'000;
constexpr std::uint32_t kJobs = kSubmitters * kJobsEach;
constexpr int kTimeoutSeconds = 10;

// What a job does once it has counted its run. The first four are the tiny bodies that make
// up the load; the last four end the job's task failed or cancelled.
enum class Body : std::uint8_t {
  Return,
  Compute,
  Query,
  Allocate,
  ThrowStd,
  CancelSelf,
  ThrowInt,
  ThrowOther,
};
constexpr int kTinyBodies = 4;
constexpr std::array kFailingBodies = {Body::ThrowStd, Body::CancelSelf, Body::ThrowInt,
                                       Body::ThrowOther};

struct NotAnException {};

// One slot per job: how many times its body ran; and the bodies run in all, with the one event
// that the last of them signals.
class Ledger {
 public:
  void ran(std::uint32_t slot) {
    runs[slot].fetch_add(1, std::memory_order_relaxed);
    if (bodies.fetch_add(1, std::memory_order_relaxed) + 1 == kJobs) {
      std::lock_guard lock(mutex);
      allRan.notify_all();
    }
  }

  // Waits for the bodies alone: a wait on the manager would wake at every reap and, on a small
  // machine, take turns of the table lock that the workers need.
  bool waitAllRan(std::chrono::seconds patience) {
    std::unique_lock lock(mutex);
    return allRan.wait_for(lock, patience,
                           [&] { return bodies.load(std::memory_order_relaxed) == kJobs; });
  }

  [[nodiscard]] std::uint8_t runsOf(std::size_t slot) const {
    return runs[slot].load(std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> sink{0};  // keeps the compiler from dropping the tiny bodies

 private:
  std::vector<std::atomic<std::uint8_t>> runs = std::vector<std::atomic<std::uint8_t>>(kJobs);
  std::atomic<std::uint32_t> bodies{0};
  std::mutex mutex;
  std::condition_variable allRan;
};

void runJob(Ledger* ledger, std::uint32_t slot, Body body, std::uint32_t size) {
  ledger->ran(slot);
  switch (body) {
    case Body::Return:
      return;
    case Body::Compute: {
      std::uint64_t h = slot;
      for (std::uint32_t i = 0; i < size; ++i) h = h * 6364136223846793005ULL + i;
      ledger->sink.fetch_add(h, std::memory_order_relaxed);
      return;
    }
    case Body::Query:
      if (Concurrency::is_task_cancellation_requested()) {
        ledger->sink.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    case Body::Allocate: {
      const std::string text(size, 'x');
      ledger->sink.fetch_add(text.size(), std::memory_order_relaxed);
      return;
    }
    case Body::ThrowStd:
      throw std::runtime_error("soak job failure");
    case Body::CancelSelf:
      Concurrency::cancel_current_task();
    case Body::ThrowInt:
      throw 7;
    case Body::ThrowOther:
      throw NotAnException{};
  }
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The plan of one submitter: its jobs' types, bodies and sizes, drawn before the start so that
// the submitters race on the manager only.
struct Submission {
  TaskType type;
  Body body;
  std::uint32_t size;
};

// A job that fails or cancels itself keeps its Task, and so its worker's place, until the
// timeout has passed, and an Important one closes the gate on every Normal start for that long:
// ten seconds each. A worker left with fewer places runs the rest of the load more slowly, so
// the failing jobs take at most half of a worker's places (two on a small machine), go to the
// Normal class, and come last, where their ten seconds hold up only the final drain.
std::vector<Submission> plan(std::uint32_t submitter, std::uint32_t failing) {
  std::mt19937 rng(20'240'000 + submitter);
  const std::array types = {TaskType::Normal, TaskType::Important, static_cast<TaskType>(2),
                            static_cast<TaskType>(-1)};
  const std::array normalTypes = {TaskType::Normal, static_cast<TaskType>(2),
                                  static_cast<TaskType>(-1)};
  std::uniform_int_distribution<std::size_t> anyType(0, types.size() - 1);
  std::uniform_int_distribution<std::size_t> normalType(0, normalTypes.size() - 1);
  std::uniform_int_distribution<int> tinyBody(0, kTinyBodies - 1);
  std::uniform_int_distribution<std::uint32_t> size(0, 64);

  std::vector<Submission> jobs(kJobsEach);
  for (Submission& job : jobs) {
    job = {types[anyType(rng)], static_cast<Body>(tinyBody(rng)), size(rng)};
  }
  for (std::uint32_t k = submitter; k < failing; k += kSubmitters) {
    Submission& job = jobs[kJobsEach - 1 - k / kSubmitters];
    job.type = normalTypes[normalType(rng)];
    job.body = kFailingBodies[k % kFailingBodies.size()];
  }
  return jobs;
}

// `hardwareThreads`, when not 0, sizes the manager as on a machine of that many.
void soak(std::uint32_t hardwareThreads = 0) {
  Ledger ledger;
  ThreadManager manager(false, kTimeoutSeconds);
  if (hardwareThreads != 0) manager.setMaxRunningTasks(static_cast<std::int32_t>(hardwareThreads));
  const auto failing = static_cast<std::uint32_t>(std::max(2, manager.getMaxRunningTasks() / 2));

  std::vector<std::vector<Submission>> plans;
  for (std::uint32_t s = 0; s < kSubmitters; ++s) plans.push_back(plan(s, failing));
  std::latch go(kSubmitters + 1);
  std::vector<std::thread> submitters;
  for (std::uint32_t s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      go.arrive_and_wait();
      for (std::uint32_t i = 0; i < kJobsEach; ++i) {
        const Submission& job = plans[s][i];
        manager.addTask(job.type, runJob, &ledger, s * kJobsEach + i, job.body, job.size);
      }
    });
  }
  go.arrive_and_wait();
  const auto start = Clock::now();
  for (std::thread& t : submitters) t.join();
  const auto submitted = Clock::now();
  EXPECT_TRUE(ledger.waitAllRan(std::chrono::seconds(80)));
  ASSERT_TRUE(manager.waitUntilIdle(std::chrono::seconds(30)));
  const auto drained = Clock::now();
  EXPECT_EQ(manager.getRunningTaskCount(), 0);

  std::uint64_t ranOnce = 0;
  std::uint64_t neverRan = 0;
  std::uint64_t ranTwice = 0;
  for (std::size_t slot = 0; slot < kJobs; ++slot) {
    switch (ledger.runsOf(slot)) {
      case 0:
        ++neverRan;
        break;
      case 1:
        ++ranOnce;
        break;
      default:
        ++ranTwice;
    }
  }
  EXPECT_EQ(ranOnce + neverRan + ranTwice, kJobs);
  EXPECT_EQ(ranTwice, 0U);
  EXPECT_EQ(neverRan, 0U) << "no job waits anywhere near its 10 s before it starts";
  EXPECT_EQ(ranOnce, kJobs);

  const double seconds = std::chrono::duration<double>(drained - start).count();
  const long peakMiB = peakResidentKiB() / 1024;
  std::cout << "[ figures  ] soak: " << kJobs << " jobs (" << failing
            << " failing or cancelling themselves), ran once " << ranOnce << ", never ran "
            << neverRan << ", ran twice or more " << ranTwice << "; submitted in "
            << std::chrono::duration<double>(submitted - start).count() << " s, drained in "
            << seconds << " s: " << static_cast<long>(kJobs / seconds) << " jobs/s; peak RSS "
            << peakMiB << " MiB; " << manager.getMaxRunningTasks() << " places per worker\n";
  testing::Test::RecordProperty("jobs_per_second", static_cast<int>(kJobs / seconds));
  testing::Test::RecordProperty("peak_rss_mib", static_cast<int>(peakMiB));
}

TEST(Soak, AMillionJobsFromEightSubmittersEachRunExactlyOnce) { soak(); }

// The same load as on a machine of two processors: the process is confined to two, and the
// manager is sized for two. The two workers' polling loops, eight submitters and the pool's
// threads all share them. A worker that turned through the table lock without giving way, as a
// gated Normal worker does, once won nearly every turn of the lock, and the Important worker
// started a thousand jobs a second. Threads inherit the affinity of the thread that creates
// them, so the pool (sized by the processors it may use) and the workers, created after this,
// stay on the two processors too.
TEST(Soak, OnTwoProcessorsEveryJobRunsExactlyOnce) {
  if (!Concurrency::testing::confineToTwoProcessors()) GTEST_SKIP() << "needs two processors";
  soak(2);
}

}  // namespace

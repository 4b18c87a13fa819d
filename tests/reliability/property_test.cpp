#include "threadmanager/utils/thread_manager.h"

// A seeded random driver over the manager's public operations. Each sequence builds a manager,
// applies random submissions of random types, worker starts, switches of the start mode and
// timeouts (valid ones and ones out of range), and ends either by destroying the manager at once
// or by starting both workers and waiting for every job. The properties: a setting reads back as
// last set and survives a rejected value unchanged; no job runs twice; no body is running, or
// begins, once the destructor has returned; and after the drain every job has run exactly once.
//
// THREADMANAGER_PROPERTY_SEED replays a run (the seed is printed with every failure) and
// THREADMANAGER_PROPERTY_SEQUENCES changes its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/waiting.h"

namespace {

using namespace std::chrono_literals;
using Utils::Task;
using Utils::TaskType;
using Utils::ThreadManager;

constexpr std::uint64_t kDefaultSeed = 7'340'021;
constexpr int kDefaultSequences = 2000;
constexpr int kMaxSteps = 60;
using waiting::kPatience;

// Timeouts a job never comes near, so that every job started before the end runs (a zero or a
// one-second timeout may cancel a job before the task library starts it, which is allowed).
constexpr std::array kValidTimeouts = {5, 10, 60, 3600, Task::kMaxTimeoutSeconds};
constexpr std::array kInvalidTimeouts = {-1, -1000, std::numeric_limits<int>::min(),
                                         Task::kMaxTimeoutSeconds + 1,
                                         std::numeric_limits<int>::max()};
constexpr std::array kTypes = {0, 1, 2, -1, 7, std::numeric_limits<int>::min()};

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr ? otherwise : std::stoull(text);
}

// Runs per job of one sequence, the bodies inside, and the bodies that began after the test
// declared the manager gone. Jobs hold it by shared_ptr, so a late body would still find it.
class Ledger {
 public:
  void enter(std::size_t slot) {
    std::lock_guard lock(mutex);
    runs[slot] += 1;
    ran += 1;
    inside += 1;
    if (closed) late += 1;
  }
  void leave() {
    std::lock_guard lock(mutex);
    inside -= 1;
    changed.notify_all();
  }

  bool waitRan(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return ran >= count; });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  [[nodiscard]] std::array<int, kMaxSteps> runCounts() {
    std::lock_guard lock(mutex);
    return runs;
  }
  [[nodiscard]] int bodiesInside() {
    std::lock_guard lock(mutex);
    return inside;
  }
  [[nodiscard]] int lateBodies() {
    std::lock_guard lock(mutex);
    return late;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::array<int, kMaxSteps> runs{};  // guarded by mutex
  int ran = 0;                        // guarded by mutex
  int inside = 0;                     // guarded by mutex
  int late = 0;                       // guarded by mutex
  bool closed = false;                // guarded by mutex
};

void job(const std::shared_ptr<Ledger>& ledger, std::size_t slot) {
  ledger->enter(slot);
  ledger->leave();
}

struct Figures {
  long sequences = 0;
  long steps = 0;
  long jobs = 0;
  long rejectedTimeouts = 0;
  long destroyedEarly = 0;
};

class Sequence {
 public:
  // Sequence `index` of the run of `seed`: its own stream, unrelated to its neighbours'.
  Sequence(std::uint64_t seed, std::uint64_t index, Figures& counts) : figures(counts) {
    std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(index)};
    rng.seed(seeds);
  }

  void run() {
    if (chance(8)) {
      EXPECT_THROW(ThreadManager(coin(), pick(kInvalidTimeouts)), std::out_of_range);
    }
    manualStart = coin();
    timeout = pick(kValidTimeouts);
    manager = std::make_unique<ThreadManager>(manualStart, timeout);
    const int steps = std::uniform_int_distribution<int>(1, kMaxSteps)(rng);
    bool early = false;
    for (int step = 0; step < steps && !early; ++step) {
      figures.steps += 1;
      early = applyRandomOperation();
      if (!early) {
        ASSERT_NO_FATAL_FAILURE(checkSettingsAndRuns());
      }
    }
    if (early) {
      figures.destroyedEarly += 1;
    } else {
      ASSERT_NO_FATAL_FAILURE(drain());
    }
    manager.reset();
    EXPECT_EQ(ledger->bodiesInside(), 0) << "a body still runs after the destructor";
    ledger->close();
    ASSERT_NO_FATAL_FAILURE(checkRuns(early ? 0 : 1));
    figures.sequences += 1;
  }

  [[nodiscard]] const std::shared_ptr<Ledger>& jobs() const { return ledger; }

 private:
  // One operation; true when it was the manager's destruction.
  bool applyRandomOperation() {
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 45) {
      manager->addTask(static_cast<TaskType>(pick(kTypes)), job, ledger, submitted);
      submitted += 1;
      figures.jobs += 1;
    } else if (roll < 55) {
      manager->startWorker(static_cast<TaskType>(pick(kTypes)));
    } else if (roll < 62) {
      manager->startWorkers();
    } else if (roll < 72) {
      manualStart = coin();
      manager->setManualStart(manualStart);
    } else if (roll < 80) {
      timeout = pick(kValidTimeouts);
      manager->setTimeout(timeout);
    } else if (roll < 90) {
      const int rejected = pick(kInvalidTimeouts);
      EXPECT_THROW(manager->setTimeout(rejected), std::out_of_range) << rejected;
      figures.rejectedTimeouts += 1;
    } else if (roll < 98) {
      const int running = manager->getRunningTaskCount();
      EXPECT_GE(running, 0);
      EXPECT_LE(running, 2 * runningLimit());
    } else {
      return true;
    }
    return false;
  }

  void checkSettingsAndRuns() {
    ASSERT_EQ(manager->getTimeout(), timeout);
    ASSERT_EQ(manager->isManualStart(), manualStart);
    const std::array<int, kMaxSteps> runs = ledger->runCounts();
    for (std::size_t slot = 0; slot < submitted; ++slot) ASSERT_LE(runs[slot], 1) << slot;
  }

  // Lets every job in the tables run: the workers start and end on their own.
  void drain() {
    manager->setManualStart(false);
    manager->startWorkers();
    ASSERT_TRUE(ledger->waitRan(static_cast<int>(submitted)))
        << submitted << " jobs submitted, not all of them ran";
  }

  void checkRuns(int atLeast) {
    const std::array<int, kMaxSteps> runs = ledger->runCounts();
    for (std::size_t slot = 0; slot < submitted; ++slot) {
      ASSERT_LE(runs[slot], 1) << "job " << slot;
      ASSERT_GE(runs[slot], atLeast) << "job " << slot;
    }
  }

  static int runningLimit() {
    const unsigned threads = std::thread::hardware_concurrency();
    return threads == 0 ? 2 : static_cast<int>(threads);
  }

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; }
  bool chance(int oneIn) { return std::uniform_int_distribution<int>(1, oneIn)(rng) == 1; }
  template <class Values>
  typename Values::value_type pick(const Values& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
  }

  std::mt19937_64 rng;
  Figures& figures;
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  std::unique_ptr<ThreadManager> manager;
  std::size_t submitted = 0;
  bool manualStart = false;
  int timeout = 0;
};

TEST(ManagerProperties, RandomOperationSequencesRunEveryJobAtMostOnceAndExactlyOnceAfterADrain) {
  const std::uint64_t seed = fromEnvironment("THREADMANAGER_PROPERTY_SEED", kDefaultSeed);
  const std::uint64_t sequences =
      fromEnvironment("THREADMANAGER_PROPERTY_SEQUENCES", kDefaultSequences);
  Figures figures;
  std::vector<std::shared_ptr<Ledger>> ledgers;
  for (std::uint64_t index = 0; index < sequences; ++index) {
    SCOPED_TRACE("sequence " + std::to_string(index) +
                 " of THREADMANAGER_PROPERTY_SEED=" + std::to_string(seed));
    Sequence sequence(seed, index, figures);
    sequence.run();
    ledgers.push_back(sequence.jobs());
    if (HasFailure()) break;
  }
  // Jobs dropped by an early destruction must never run, even though their Tasks' chains may
  // still be on their way when the destructor returns.
  for (const std::shared_ptr<Ledger>& ledger : ledgers) EXPECT_EQ(ledger->lateBodies(), 0);

  std::cout << "[ figures  ] properties: seed " << seed << ", " << figures.sequences
            << " sequences, " << figures.steps << " steps, " << figures.jobs << " jobs, "
            << figures.rejectedTimeouts << " out-of-range timeouts rejected, "
            << figures.destroyedEarly << " managers destroyed with work in flight\n";
  RecordProperty("steps", static_cast<int>(figures.steps));
}

}  // namespace

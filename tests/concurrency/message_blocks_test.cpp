#include "threadmanager/concurrency/message_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/thread_limit.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/internal/timer_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Concurrency::call;
using Concurrency::timer;

using waiting::kDeadline;

// How long a test watches for a message that must not come.
constexpr auto kQuietPeriod = 150ms;

// Every message a call block received: when, what, and on which thread.
class Recorder {
 public:
  struct Arrival {
    Clock::time_point at;
    int value;
    std::thread::id thread;
  };

  void record(int value) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back({Clock::now(), value, std::this_thread::get_id()});
    changed_.notify_all();
  }

  [[nodiscard]] bool reaches(std::size_t count, std::chrono::nanoseconds limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
  }

  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }

  [[nodiscard]] std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;  // guarded by mutex_
};

std::function<void(const int&)> recordInto(Recorder& recorder) {
  return [&recorder](const int& value) { recorder.record(value); };
}

// Returns once the timer thread has called an entry due at `when`, by which time it has fired
// every timer due before it.
void firedInDueOrderBy(Clock::time_point when) {
  class Probe final : public Concurrency::internal::TimerEntry {
   public:
    [[nodiscard]] Concurrency::internal::WorkItem* due(std::uint64_t) noexcept override {
      const std::shared_ptr<std::promise<void>> called = called_;
      release();  // the service's reference, which due() takes over
      called->set_value();
      return nullptr;
    }
    const std::shared_ptr<std::promise<void>> called_ = std::make_shared<std::promise<void>>();

   protected:
    void lastReleased() noexcept override {}  // the caller owns it
  };
  Probe probe;
  std::future<void> called = probe.called_->get_future();
  Concurrency::internal::arm(
      when, Concurrency::internal::RefPtr<Concurrency::internal::TimerEntry>::share(&probe), 1);
  ASSERT_EQ(called.wait_for(kDeadline), std::future_status::ready);
}

class OneShotTimer : public testing::TestWithParam<unsigned int> {};

TEST_P(OneShotTimer, DeliversItsValueOnceNoEarlierThanItsDelay) {
  const unsigned int delayMs = GetParam();
  Recorder recorder;
  call<int> target(recordInto(recorder));
  timer<int> fireOnce(delayMs, 7, &target, false);

  const Clock::time_point startedAt = Clock::now();
  fireOnce.start();
  ASSERT_TRUE(recorder.reaches(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs) + kQuietPeriod);

  const auto arrivals = recorder.arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].value, 7);
  EXPECT_GE(arrivals[0].at - startedAt, std::chrono::milliseconds(delayMs));
  EXPECT_NE(arrivals[0].thread, std::this_thread::get_id());
}

// 2500 ms lies beyond the horizon of the timer service's wheel: such a timer waits among the far
// ones and moves into the wheel on its way.
INSTANTIATE_TEST_SUITE_P(Delays, OneShotTimer, testing::Values(0u, 30u, 200u, 2500u),
                         [](const testing::TestParamInfo<unsigned int>& tested) {
                           return std::to_string(tested.param) + "ms";
                         });

TEST(OneShotTimer, DelayCountsFromStartNotFromConstruction) {
  Recorder recorder;
  call<int> target(recordInto(recorder));
  timer<int> fireOnce(200, 0, nullptr, false);
  fireOnce.link_target(&target);
  std::this_thread::sleep_for(300ms);  // longer than the delay: a delay counted from here shows

  const Clock::time_point startedAt = Clock::now();
  fireOnce.start();
  ASSERT_TRUE(recorder.reaches(1));
  EXPECT_GE(recorder.arrivals()[0].at - startedAt, 200ms);
}

TEST(OneShotTimer, StoppedBeforeItsDelayDeliversNothingUntilStartedAgain) {
  Recorder recorder;
  call<int> target(recordInto(recorder));
  timer<int> fireOnce(100, 1, &target, false);
  fireOnce.start();
  fireOnce.stop();
  std::this_thread::sleep_for(100ms + kQuietPeriod);
  EXPECT_EQ(recorder.count(), 0u);

  const Clock::time_point restartedAt = Clock::now();
  fireOnce.start();
  ASSERT_TRUE(recorder.reaches(1));
  EXPECT_GE(recorder.arrivals()[0].at - restartedAt, 100ms);
}

TEST(RepeatingTimer, DeliversEveryDelayUntilStopped) {
  constexpr auto kPeriod = 20ms;
  Recorder recorder;
  call<int> target(recordInto(recorder));
  timer<int> tick(static_cast<unsigned int>(kPeriod.count()), 3, &target, true);

  const Clock::time_point startedAt = Clock::now();
  tick.start();
  ASSERT_TRUE(recorder.reaches(5));
  tick.stop();
  // A delivery that had already begun when stop() was called may still arrive; nothing after.
  const std::size_t atStop = recorder.count();
  std::this_thread::sleep_for(kPeriod + kQuietPeriod);
  EXPECT_LE(recorder.count(), atStop + 1);

  const auto arrivals = recorder.arrivals();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(arrivals[i].at - startedAt, static_cast<long>(i + 1) * kPeriod) << "message " << i;
    EXPECT_EQ(arrivals[i].value, 3);
  }

  const std::size_t beforeRestart = recorder.count();
  tick.start();
  EXPECT_TRUE(recorder.reaches(beforeRestart + 2));
}

// The timer service sleeps until its earliest timer, or, for one due beyond the horizon of its
// wheel, until that timer comes near. A shorter timer armed while it sleeps must wake it: the
// short one's message comes long before the long one would have woken the service.
struct LaterTimer {
  unsigned int delayMs;
  std::chrono::milliseconds bound;  // when the short timer's message must have come by
};

void PrintTo(const LaterTimer& later, std::ostream* os) {
  *os << "a later timer of " << later.delayMs << " ms";
}

class ArmedWhileTheServiceSleeps : public testing::TestWithParam<LaterTimer> {};

TEST_P(ArmedWhileTheServiceSleeps, AShorterTimerIsNotHeldUpByALongerOne) {
  Recorder recorder;
  call<int> target(recordInto(recorder));
  timer<int> longer(GetParam().delayMs, 1, &target, false);
  timer<int> shorter(10, 2, &target, false);
  longer.start();
  std::this_thread::sleep_for(20ms);  // not a race: lets the service go to sleep on the longer
  const Clock::time_point startedAt = Clock::now();
  shorter.start();
  ASSERT_TRUE(recorder.reaches(1, GetParam().bound));
  const auto arrival = recorder.arrivals()[0];
  EXPECT_EQ(arrival.value, 2);
  EXPECT_GE(arrival.at - startedAt, 10ms);
}

INSTANTIATE_TEST_SUITE_P(Delays, ArmedWhileTheServiceSleeps,
                         testing::Values(LaterTimer{2'000, 1'500ms}, LaterTimer{60'000, kDeadline}),
                         [](const testing::TestParamInfo<LaterTimer>& tested) {
                           return std::to_string(tested.param.delayMs) + "ms";
                         });

TEST(Timer, LinkTargetRefusesANullTarget) {
  timer<int> t(10, 0);
  EXPECT_THROW(t.link_target(nullptr), std::invalid_argument);
}

TEST(Call, RefusesAnEmptyCallback) {
  EXPECT_THROW(call<int>(std::function<void(const int&)>()), std::invalid_argument);
}

TEST(Timer, LinkTargetReplacesTheFormerTarget) {
  Recorder first;
  Recorder second;
  call<int> firstTarget(recordInto(first));
  call<int> secondTarget(recordInto(second));
  timer<int> fireOnce(0, 5, &firstTarget, false);
  fireOnce.link_target(&secondTarget);
  fireOnce.start();
  ASSERT_TRUE(second.reaches(1));
  EXPECT_EQ(first.count(), 0u);
}

// Deleting a block while its callback runs on a pool thread: the deleting thread must not get
// past the delete until the callback has returned. The callback holds on until the test lets it
// go, well after the delete has begun.
// formerCallBlock: the timer is linked to another call before its first target is deleted.
enum class Deleted { callBlock, timerBlock, formerCallBlock };

[[nodiscard]] const char* nameOf(Deleted block) {
  switch (block) {
    case Deleted::callBlock:
      return "Call";
    case Deleted::timerBlock:
      return "Timer";
    case Deleted::formerCallBlock:
      return "CallThatTheTimerLeftForAnother";
  }
  return "Unknown";
}

// Deletes the block that `which` names; for formerCallBlock, relinks the timer first.
void deleteBlock(Deleted which, std::unique_ptr<call<int>>& target,
                 std::unique_ptr<timer<int>>& source, call<int>& other) {
  switch (which) {
    case Deleted::callBlock:
      target.reset();
      break;
    case Deleted::timerBlock:
      source.reset();
      break;
    case Deleted::formerCallBlock:
      source->link_target(&other);
      target.reset();
      break;
  }
}

void PrintTo(Deleted block, std::ostream* out) { *out << nameOf(block); }

class DeletingABlock : public testing::TestWithParam<Deleted> {};

TEST_P(DeletingABlock, WaitsForItsDeliveryInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> callbackReturned{false};
  auto target = std::make_unique<call<int>>(
      [&entered, &callbackReturned, proceed = release.get_future().share()](const int&) {
        entered.set_value();
        proceed.wait();
        callbackReturned = true;
      });
  auto fireOnce = std::make_unique<timer<int>>(0, 0, target.get(), false);
  fireOnce->start();
  ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);

  std::atomic<bool> deleteReturned{false};
  bool returnedBeforeCallback = true;
  call<int> other([](const int&) {});
  std::thread deleter([&] {
    deleteBlock(GetParam(), target, fireOnce, other);
    returnedBeforeCallback = !callbackReturned;
    deleteReturned = true;
  });
  std::this_thread::sleep_for(kQuietPeriod);  // time for a delete that does not wait to return
  EXPECT_FALSE(deleteReturned);
  release.set_value();
  deleter.join();
  EXPECT_FALSE(returnedBeforeCallback);
}

// After the delete returns nothing is delivered any more, and a timer that outlives its deleted
// target never touches it (the asan build would see that).
TEST_P(DeletingABlock, StopsEveryLaterDelivery) {
  Recorder recorder;
  auto target = std::make_unique<call<int>>(recordInto(recorder));
  auto tick = std::make_unique<timer<int>>(1, 0, target.get(), true);
  tick->start();
  ASSERT_TRUE(recorder.reaches(3));

  call<int> other([](const int&) {});
  deleteBlock(GetParam(), target, tick, other);
  const std::size_t atDelete = recorder.count();
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(recorder.count(), atDelete);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DeletingABlock,
                         testing::Values(Deleted::callBlock, Deleted::timerBlock,
                                         Deleted::formerCallBlock),
                         [](const testing::TestParamInfo<Deleted>& tested) {
                           return nameOf(tested.param);
                         });

TEST(Timer, MayBeDeletedFromItsTargetsCallback) {
  std::atomic<timer<int>*> self{nullptr};
  std::promise<void> deleted;
  std::atomic<int> deliveries{0};
  call<int> target([&](const int&) {
    ++deliveries;
    if (timer<int>* t = self.exchange(nullptr)) {
      delete t;
      deleted.set_value();
    }
  });
  auto* tick = new timer<int>(1, 0, &target, true);
  self = tick;
  tick->start();
  ASSERT_EQ(deleted.get_future().wait_for(kDeadline), std::future_status::ready);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(deliveries, 1);
}

TEST(Call, RunsItsCallbacksOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  Recorder recorder;
  call<int> target([&](const int& value) {
    const int now = ++inside;
    if (now > mostInside) mostInside = now;
    std::this_thread::yield();
    --inside;
    recorder.record(value);
  });
  std::vector<std::unique_ptr<timer<int>>> ticks;
  for (int i = 0; i < 4; ++i) {
    ticks.push_back(std::make_unique<timer<int>>(1, i, &target, true));
    ticks.back()->start();
  }
  ASSERT_TRUE(recorder.reaches(100));
  ticks.clear();
  EXPECT_EQ(mostInside, 1);
}

TEST(Call, CallbackThatThrowsLosesItsExceptionAndKeepsReceiving) {
  Recorder recorder;
  call<int> target([&recorder](const int& value) {
    recorder.record(value);
    throw std::runtime_error("nobody to catch this");
  });
  timer<int> tick(1, 0, &target, true);
  tick.start();
  EXPECT_TRUE(recorder.reaches(3));
}

// Threads arming short timers among long ones that they stop or delete long before due: every
// short one delivers exactly once, no long one ever does, whatever the service's heap went
// through in between.
TEST(Timer, ManyArmedAndDisarmedFromManyThreadsDeliverExactlyTheirOwnMessages) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  static constexpr int kLong = -1;  // the message of a timer that must never deliver
  Recorder recorder;
  call<int> target(recordInto(recorder));
  std::vector<std::vector<std::unique_ptr<timer<int>>>> kept(kThreads);
  {
    // std::thread, not std::jthread: libc++ 14 has no jthread.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&target, &mine = kept[static_cast<std::size_t>(t)], t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int value = t * kPerThread + i;
          auto brief = std::make_unique<timer<int>>(static_cast<unsigned int>(i % 25), value,
                                                    &target, false);
          brief->start();
          mine.push_back(std::move(brief));
          auto stopped = std::make_unique<timer<int>>(60'000, kLong, &target, false);
          stopped->start();
          stopped->stop();
          mine.push_back(std::move(stopped));
          timer<int> deleted(60'000 - static_cast<unsigned int>(i), kLong, &target, false);
          deleted.start();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ASSERT_TRUE(recorder.reaches(kThreads * kPerThread));
  std::this_thread::sleep_for(kQuietPeriod);
  std::vector<int> seen(kThreads * kPerThread, 0);
  for (const auto& arrival : recorder.arrivals()) {
    ASSERT_GE(arrival.value, 0) << "a stopped or deleted timer delivered";
    ++seen[static_cast<std::size_t>(arrival.value)];
  }
  for (std::size_t value = 0; value < seen.size(); ++value) {
    EXPECT_EQ(seen[value], 1) << "timer " << value;
  }
}

// A message that counts its live copies, to see what the blocks keep.
class Counted {
 public:
  explicit Counted(std::atomic<int>& live) : live_(&live) { ++*live_; }
  Counted(const Counted& other) : live_(other.live_) { ++*live_; }
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --*live_; }

 private:
  std::atomic<int>* live_;
};

// A long-lived call block fed by many short-lived timers, some of them stopped or deleted long
// before they were due: each deleted timer's state must go with it, not stay with the target
// or with the timer service until its due time.
TEST(Timer, DeletedOneLeavesNothingBehindInItsTargetOrTheTimerService) {
  std::atomic<int> live{0};
  call<Counted> target([](const Counted&) {});
  call<Counted> former([](const Counted&) {});
  for (int i = 0; i < 100; ++i) {
    timer<Counted> relinked(60'000, Counted(live), &former, false);
    relinked.link_target(&target);
    timer<Counted> unlinked(60'000, Counted(live), &target, false);
    unlinked.unlink_target(&target);
    timer<Counted> idle(60'000, Counted(live), &target, false);
    timer<Counted> armed(60'000, Counted(live), &target, false);
    armed.start();
    timer<Counted> stopped(60'000, Counted(live), &target, true);
    stopped.start();
    stopped.stop();
  }
  EXPECT_EQ(live, 0);
}

TEST(Timer, DeletedInsideItsTargetsCallbackLeavesNothingBehind) {
  std::atomic<int> live{0};
  std::atomic<timer<Counted>*> self{nullptr};
  std::promise<void> deleted;
  call<Counted> target([&](const Counted&) {
    if (timer<Counted>* t = self.exchange(nullptr)) {
      delete t;
      deleted.set_value();
    }
  });
  auto* fireOnce = new timer<Counted>(0, Counted(live), &target, false);
  self = fireOnce;
  fireOnce->start();
  ASSERT_EQ(deleted.get_future().wait_for(kDeadline), std::future_status::ready);
  // The delivery still holds the timer's state while the callback returns.
  const auto deadline = Clock::now() + kDeadline;
  while (live != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(live, 0);
}

// A timer deleted inside its callback while another thread destroys its target: the target's
// destruction waits for the callback, and the callback for the timer's destruction, so neither
// may wait for the other. The destroyer starts just before the callback goes on, so the rounds
// cover both orders.
TEST(Timer, DeletedInsideItsCallbackWhileItsTargetIsDestroyedElsewhereBothEnd) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::promise<void> entered;
    std::atomic<bool> proceed{false};
    std::atomic<timer<int>*> self{nullptr};
    auto* target = new call<int>([&](const int&) {
      entered.set_value();
      proceed.wait(false);
      delete self.exchange(nullptr);
    });
    self = new timer<int>(0, 0, target, false);
    self.load()->start();
    ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
    std::thread destroyer([target] { delete target; });
    proceed = true;
    proceed.notify_one();
    destroyer.join();
    EXPECT_EQ(self.load(), nullptr);
  }
}

// Destroying a timer waits for its own delivery in progress, and for nothing else: not for a
// delivery of it that waits in the pool behind the callbacks of other timers. Here those
// callbacks block until the test lets them go, holding every thread the pool may have, so that
// the delivery of a timer fired then stays queued; its timer's destruction must return before
// the test lets them go.
TEST(Timer, DestroyedWhileItsDeliveryWaitsBehindBlockedCallbacksReturnsAtOnce) {
  // The pool runs at most 16 threads per core, and never fewer than 256 (the pool,
  // thread_pool.cpp): on a machine of up to 16 cores, that many callbacks hold all of them.
  constexpr int kBlockingTimers = 600;
  constexpr int kHeldCallbacks = 256;
  std::atomic<bool> released{false};
  std::atomic<int> held{0};
  std::vector<std::unique_ptr<call<int>>> targets;
  std::vector<std::unique_ptr<timer<int>>> blocking;
  for (int i = 0; i < kBlockingTimers; ++i) {
    targets.push_back(std::make_unique<call<int>>([&](const int&) {
      held.fetch_add(1);
      released.wait(false);
    }));
    blocking.push_back(std::make_unique<timer<int>>(1, 0, targets.back().get(), true));
    blocking.back()->start();
  }
  const auto giveUp = Clock::now() + kDeadline;
  while (held.load() < kHeldCallbacks && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  ASSERT_GE(held.load(), kHeldCallbacks);

  Recorder recorder;
  call<int> target(recordInto(recorder));
  auto* queued = new timer<int>(0, 0, &target, false);
  queued->start();
  // The timer thread fires in due order: once a probe due after the timer has been called, the
  // timer has fired, and its delivery is in the pool.
  firedInDueOrderBy(Clock::now() + 5ms);
  std::promise<void> destroyed;
  std::thread destroyer([&] {
    delete queued;
    destroyed.set_value();
  });
  const bool returnedFirst =
      destroyed.get_future().wait_for(kDeadline / 2) == std::future_status::ready;
  released = true;
  released.notify_all();
  destroyer.join();
  EXPECT_TRUE(returnedFirst) << "the destruction waited for the blocked callbacks of others";
  EXPECT_EQ(recorder.count(), 0u) << "the queued delivery ran after its timer was destroyed";
  blocking.clear();
}

// A message that notes the threads its copies are destroyed on.
struct DestroyedWhere {
  std::shared_ptr<std::atomic<int>> onTheTimerThread;
  std::shared_ptr<std::thread::id> timerThread;
  DestroyedWhere(std::shared_ptr<std::atomic<int>> count, std::shared_ptr<std::thread::id> thread)
      : onTheTimerThread(std::move(count)), timerThread(std::move(thread)) {}
  DestroyedWhere(const DestroyedWhere&) = default;
  DestroyedWhere& operator=(const DestroyedWhere&) = delete;
  ~DestroyedWhere() {
    if (std::this_thread::get_id() == *timerThread) onTheTimerThread->fetch_add(1);
  }
};

// A timer's value is the user's: its destructor runs wherever the timer's last holder lets go,
// which must never be the timer thread, as no user code may hold up other timers. Timers
// destroyed while the timer thread fires them leave it holding the last reference now and then.
TEST(Timer, ItsValueIsNeverDestroyedOnTheTimerThread) {
  constexpr int kRounds = 400;
  constexpr int kTimers = 500;  // fired together, in one round of the timer thread
  const auto timerThread = std::make_shared<std::thread::id>();
  {
    std::promise<std::thread::id> seen;
    call<int> probe(Concurrency::internal::OnTimerThread{},
                    [&](const int&) { seen.set_value(std::this_thread::get_id()); });
    timer<int> once(0, 0, &probe, false);
    once.start();
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    *timerThread = future.get();
  }
  const auto onTheTimerThread = std::make_shared<std::atomic<int>>(0);
  call<DestroyedWhere> target([](const DestroyedWhere&) {});
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<timer<DestroyedWhere>>> timers;
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(std::make_unique<timer<DestroyedWhere>>(
          0, DestroyedWhere(onTheTimerThread, timerThread), &target, false));
    }
    for (const auto& fireOnce : timers) fireOnce->start();
    timers.clear();
  }
  EXPECT_EQ(onTheTimerThread->load(), 0);
}

[[nodiscard]] int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Timer, OneServiceThreadServesEveryTimer) {
  {  // The timer service and the pool start on first use; let that happen first.
    Recorder recorder;
    call<int> target(recordInto(recorder));
    timer<int> warmUp(0, 0, &target, false);
    warmUp.start();
    ASSERT_TRUE(recorder.reaches(1));
  }
  const int before = threadsOfThisProcess();
  ASSERT_GT(before, 0);

  Recorder recorder;
  call<int> target(recordInto(recorder));
  std::vector<std::unique_ptr<timer<int>>> armed;
  for (unsigned int i = 0; i < 200; ++i) {
    armed.push_back(std::make_unique<timer<int>>(60'000 + i, 0, &target, false));
    armed.back()->start();
  }
  EXPECT_LE(threadsOfThisProcess(), before);
}

// An arming that runs out of memory throws and leaves its timer stopped, and the timer service
// whole: started again once memory is back, every timer fires. Far timers are the ones whose
// arming may allocate (the heap that holds them grows), so enough of them are armed to make it
// grow whatever earlier tests left it.
TEST(Timer, StartThatRunsOutOfMemoryThrowsAndLeavesItStopped) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kTimers = std::size_t{1} << 17;
  Recorder recorder;  // the last arrival wakes the check below
  std::atomic<std::size_t> fired{0};
  struct Linked {
    Linked(std::atomic<std::size_t>& fired, Recorder& recorder)
        : target([&fired, &recorder](const int& value) {
            if (fired.fetch_add(1) + 1 == kTimers) recorder.record(value);
          }) {
      fireOnce.link_target(&target);
    }
    call<int> target;
    timer<int> fireOnce{3000u, 1};
  };
  std::vector<std::unique_ptr<Linked>> timers;
  timers.reserve(kTimers);
  for (std::size_t i = 0; i < kTimers; ++i)
    timers.push_back(std::make_unique<Linked>(fired, recorder));
  std::vector<timer<int>*> refused;
  refused.reserve(kTimers);
  timers.front()->fireOnce.start();  // the timer service is up before memory runs out
  {
    const Concurrency::testing::FailingAllocations failing;
    for (const auto& linked : timers) {
      try {
        linked->fireOnce.start();
      } catch (const std::bad_alloc&) {
        refused.push_back(&linked->fireOnce);
      }
    }
  }
  ASSERT_FALSE(refused.empty());
  for (timer<int>* t : refused) t->start();
  EXPECT_TRUE(recorder.reaches(1));
  EXPECT_EQ(fired.load(), kTimers);
}

// A timer whose start() the timer service refuses for want of memory keeps no reference of the
// service: once the timer is gone its state goes, value included. Far timers are armed, with
// every allocation refused, until the heap of far timers must grow for one, which is refused.
TEST(Timer, StartRefusedForWantOfMemoryLeavesNothingOnceTheTimerIsGone) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kMostTimers = std::size_t{1} << 18;
  std::atomic<int> live{0};
  std::vector<std::unique_ptr<timer<Counted>>> armed;
  armed.reserve(kMostTimers);
  timer<int>(1, 0).start();  // the timer service and the pool are up before memory runs out
  std::unique_ptr<timer<Counted>> refused;
  while (!refused && armed.size() < kMostTimers) {
    auto next = std::make_unique<timer<Counted>>(600'000u, Counted(live));
    try {
      const Concurrency::testing::FailingAllocations failing;
      next->start();
    } catch (const std::bad_alloc&) {
      refused = std::move(next);
      break;
    }
    armed.push_back(std::move(next));  // reserved: no allocation
  }
  ASSERT_TRUE(refused) << "no start was refused in " << armed.size() << " timers";
  EXPECT_EQ(live.load(), static_cast<int>(armed.size()) + 1);
  refused.reset();
  EXPECT_EQ(live.load(), static_cast<int>(armed.size())) << "the refused timer's state stayed";
  refused = std::make_unique<timer<Counted>>(600'000u, Counted(live));
  refused->start();  // memory is back: the same service arms timers again
  refused.reset();
  armed.clear();
  EXPECT_EQ(live.load(), 0);
}

// A timer that is the process's first use of the layer, when the system can make the timer
// service's thread but no thread of the pool, which delivers: start() throws std::system_error
// and leaves the timer stopped, instead of ending the process where the delivery would make the
// pool. Once threads can be made again, the same timer starts and delivers.
[[noreturn]] void startTheFirstTimerWithoutThePoolsThreads() {
  const auto fail = [](int code, const char* what) {
    std::cerr << what << '\n';
    std::_Exit(code);
  };
  if (!threadlimit::becomeUserOfItsOwn()) fail(77, "cannot become a user of its own");
  if (!threadlimit::allowThreads(threadlimit::threadsOfThisProcess() + 1)) {
    fail(77, "cannot limit the threads");
  }
  std::promise<int> delivered;
  call<int> target([&delivered](const int& value) { delivered.set_value(value); });
  timer<int> first(1, 7, &target);
  try {
    first.start();
    // Reached only by a start that armed the timer without the pool: its delivery is due now.
    static_cast<void>(delivered.get_future().wait_for(kDeadline));
    fail(2, "start() did not throw without the pool's threads");
  } catch (const std::system_error&) {
  }
  if (!threadlimit::allowAnyThreads()) fail(77, "cannot lift the limit");
  first.start();
  auto value = delivered.get_future();
  if (value.wait_for(kDeadline) != std::future_status::ready || value.get() != 7) {
    fail(3, "the timer did not deliver once threads could be made");
  }
  std::_Exit(0);
}

TEST(Timer, FirstStartWithoutAThreadForThePoolThrowsInsteadOfEndingTheProcess) {
  if (!threadlimit::available())
    GTEST_SKIP() << "needs root, to run the child as a user of its own";
  // The child runs this test afresh, so its timer is the first use of the layer there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startTheFirstTimerWithoutThePoolsThreads(), testing::ExitedWithCode(0), "");
}

}  // namespace

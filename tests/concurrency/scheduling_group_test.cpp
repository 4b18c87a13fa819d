#include "threadmanager/concurrency/scheduling_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/coroutine.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/task.h"

namespace {

using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::scheduling_group;
using Concurrency::task;
using Concurrency::task_completion_event;
using Concurrency::task_options;
using Concurrency::task_status;
using Concurrency::internal::poolStats;
using waiting::Countdown;
using waiting::endsWithin;
using waiting::holdsWithin;

// An event the test owns, that bodies block on until the test opens it. A body that is never
// let go returns after the test's patience, so that a fault fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Whether the gate opened in time.
  [[nodiscard]] bool pass() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, waiting::kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// Bodies that block on a gate, counting how many are inside at once and the most ever inside.
class BlockedBodies {
 public:
  BlockedBodies() = default;
  BlockedBodies(const BlockedBodies&) = delete;
  BlockedBodies& operator=(const BlockedBodies&) = delete;
  ~BlockedBodies() { gate_.open(); }

  // Starts `count` bodies in `group`; each blocks until release().
  void start(const scheduling_group& group, std::size_t count) {
    const scheduling_group::scope inGroup(group);
    for (std::size_t i = 0; i < count; ++i) {
      bodies_.push_back(create_task([this] {
        const std::size_t now = inside_.fetch_add(1) + 1;
        std::size_t most = most_.load();
        while (now > most && !most_.compare_exchange_weak(most, now)) {
        }
        if (!gate_.pass()) gateTimedOut_ = true;
        inside_.fetch_sub(1);
      }));
    }
  }

  void release() { gate_.open(); }

  [[nodiscard]] std::size_t inside() const { return inside_.load(); }
  [[nodiscard]] std::size_t most() const { return most_.load(); }
  [[nodiscard]] bool gateTimedOut() const { return gateTimedOut_.load(); }
  [[nodiscard]] const std::vector<task<void>>& bodies() const { return bodies_; }

 private:
  Gate gate_;
  std::atomic<std::size_t> inside_{0};
  std::atomic<std::size_t> most_{0};
  std::atomic<bool> gateTimedOut_{false};
  std::vector<task<void>> bodies_;
};

[[nodiscard]] std::size_t coreThreads() { return poolStats().coreThreads; }

struct BoundCase {
  const char* name;
  std::size_t bound;   // the group's own bound; 0: two above the core threads
  std::size_t bodies;  // its bodies, all blocked at once; four times the bound for bound 0
  scheduling_group::priority rank = scheduling_group::priority::normal;
};

void PrintTo(const BoundCase& tested, std::ostream* out) { *out << tested.name; }

class BoundedGroup : public testing::TestWithParam<BoundCase> {};

// A group's bodies block, four times as many as its bound: the bound is reached, the rest wait
// in the group (the pool's count of waiting bodies shows them all), none beyond the bound ever
// runs, and every one ends once the gate opens. A bound above the core threads also takes body
// threads, which must count against it as well; the bodies of a high group go from here straight
// to its queue, where body threads take them.
TEST_P(BoundedGroup, NeverRunsMoreBodiesAtOnceThanItsBound) {
  BoundCase tested = GetParam();
  if (tested.bound == 0) {
    tested = {tested.name, coreThreads() + 2, 4 * (coreThreads() + 2), tested.rank};
  }
  const scheduling_group group(tested.rank, tested.bound);
  ASSERT_EQ(group.body_bound(), tested.bound);
  BlockedBodies blocked;
  blocked.start(group, tested.bodies);

  EXPECT_TRUE(holdsWithin([&] { return blocked.inside() >= tested.bound; }))
      << "the group never ran as many bodies as its bound: " << blocked.inside();
  EXPECT_TRUE(holdsWithin([&] {
    return poolStats().waitingBodies >= tested.bodies - tested.bound;
  })) << "the bodies beyond the bound were not all set aside: "
      << poolStats().waitingBodies;
  EXPECT_LE(blocked.most(), tested.bound) << "more bodies ran at once than the group's bound";

  blocked.release();
  for (const auto& body : blocked.bodies()) EXPECT_TRUE(endsWithin(body));
  EXPECT_LE(blocked.most(), tested.bound) << "more bodies ran at once than the group's bound";
  EXPECT_FALSE(blocked.gateTimedOut());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundedGroup,
    testing::Values(BoundCase{"One", 1, 4}, BoundCase{"Two", 2, 8},
                    BoundCase{"AboveTheCoreThreads", 0, 0},
                    BoundCase{"TwoOfAHighGroup", 2, 8, scheduling_group::priority::high}),
    [](const testing::TestParamInfo<BoundCase>& tested) { return std::string(tested.param.name); });

// The bodies of a group at its bound wait, but no one else's do: a body of the pool's own
// group, of another group, and of another group with a bound of its own each start and end while
// the bounded group's bodies stay blocked.
TEST(BoundedGroup, HoldsBackNoOtherGroupsBodies) {
  const scheduling_group bounded(2);
  BlockedBodies blocked;
  blocked.start(bounded, 8);
  ASSERT_TRUE(holdsWithin([&] { return blocked.inside() == 2; }));
  ASSERT_TRUE(holdsWithin([] { return poolStats().waitingBodies >= 6; }));

  const scheduling_group other;
  const scheduling_group otherBounded(1);
  Countdown ran(3);
  std::vector<task<void>> others;
  others.push_back(create_task([&ran] { ran.countDown(); }));
  for (const scheduling_group* group : {&other, &otherBounded}) {
    const scheduling_group::scope inGroup(*group);
    others.push_back(create_task([&ran] { ran.countDown(); }));
  }
  EXPECT_TRUE(ran.reachesZeroWithin()) << "another group's body waited behind the bounded group";
  for (const auto& body : others) EXPECT_TRUE(endsWithin(body));
  EXPECT_EQ(blocked.inside(), 2u);

  blocked.release();
  for (const auto& body : blocked.bodies()) EXPECT_TRUE(endsWithin(body));
  EXPECT_LE(blocked.most(), 2u);
}

// Bodies that wait beyond their group's bound, whose token is then cancelled, end cancelled
// without running and without waiting for the group's running body to end.
TEST(BoundedGroup, WaitingBodiesWhoseTokenIsCancelledEndUnrun) {
  const scheduling_group group(1);
  BlockedBodies blocked;
  blocked.start(group, 1);
  ASSERT_TRUE(holdsWithin([&] { return blocked.inside() == 1; }));

  cancellation_token_source source;
  std::atomic<int> ran{0};
  std::vector<task<void>> waiting;
  {
    const scheduling_group::scope inGroup(group);
    for (int i = 0; i < 4; ++i) {
      waiting.push_back(create_task([&ran] { ++ran; }, task_options(source.get_token())));
    }
  }
  ASSERT_TRUE(holdsWithin([] { return poolStats().waitingBodies >= 4; }));
  source.cancel();
  for (const auto& body : waiting) {
    ASSERT_TRUE(endsWithin(body)) << "a cancelled body waited for the group's running one";
    EXPECT_EQ(body.wait(), task_status::canceled);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(blocked.inside(), 1u);
  blocked.release();
  EXPECT_TRUE(endsWithin(blocked.bodies().front()));
}

// Short bodies of a group of bound 1 come from four threads outside the pool and from bodies of
// the pool's own group at once, so that bodies start, wait and end on every kind of thread
// while others arrive: none of them ever sees more than 1 of the group's bodies inside, and every
// one runs once.
TEST(BoundedGroup, KeepsItsBoundWhileBodiesArriveAndEndFromEveryThread) {
  constexpr std::size_t kBound = 1;
  constexpr int kSubmitters = 4;
  constexpr int kBodiesEach = 200;
  const scheduling_group group(kBound);
  std::atomic<std::size_t> inside{0};
  std::atomic<std::size_t> most{0};
  std::atomic<int> ran{0};
  const auto body = [&] {
    const std::size_t now = inside.fetch_add(1) + 1;
    std::size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The work of the body: a call that blocks for a moment, so that bodies overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    ++ran;
    inside.fetch_sub(1);
  };
  const auto submitAll = [&] {
    std::vector<task<void>> made;
    const scheduling_group::scope inGroup(group);
    for (int i = 0; i < kBodiesEach; ++i) made.push_back(create_task(body));
    return made;
  };
  std::vector<task<std::vector<task<void>>>> fromPool;
  std::vector<std::future<std::vector<task<void>>>> fromOutside;
  for (int i = 0; i < kSubmitters; ++i) {
    fromPool.push_back(create_task(submitAll));
    fromOutside.push_back(std::async(std::launch::async, submitAll));
  }
  std::vector<task<void>> bodies;
  for (auto& made : fromOutside) {
    for (auto& one : made.get()) bodies.push_back(std::move(one));
  }
  for (auto& made : fromPool) {
    ASSERT_TRUE(endsWithin(made));
    for (auto& one : made.get()) bodies.push_back(std::move(one));
  }
  for (const auto& one : bodies) ASSERT_TRUE(endsWithin(one, waiting::kPatience));
  EXPECT_EQ(ran.load(), 2 * kSubmitters * kBodiesEach);
  EXPECT_LE(most.load(), kBound);
  EXPECT_EQ(poolStats().waitingBodies, 0u);
}

task<void> countsAndAwaits(std::atomic<int>& started, task<void> awaited) {
  ++started;
  co_await awaited;
}

// A coroutine's segments are the bodies of its group only while they run: coroutines of a
// group of bound 1 all start, each suspending on an event the test owns, and all end once it
// is set.
TEST(BoundedGroup, CountsACoroutineOnlyWhileOneOfItsSegmentsRuns) {
  const scheduling_group group(1);
  const task_completion_event<void> event;
  std::atomic<int> started{0};
  std::vector<task<void>> coroutines;
  {
    const scheduling_group::scope inGroup(group);
    for (int i = 0; i < 4; ++i) coroutines.push_back(countsAndAwaits(started, task<void>(event)));
  }
  EXPECT_TRUE(holdsWithin([&] { return started.load() == 4; }))
      << "a suspended coroutine kept its group's place: " << started.load();
  event.set();
  for (const auto& coroutine : coroutines) {
    ASSERT_TRUE(endsWithin(coroutine));
    EXPECT_EQ(coroutine.wait(), task_status::completed);
  }
}

// A bound from 1 to the common one is the group's; 0 and any above the common one are refused.
// A group made without a bound has the common one.
TEST(SchedulingGroup, TakesABoundFromOneToTheCommonOneAndRefusesAnyOther) {
  const std::size_t common = scheduling_group::max_concurrent_bodies();
  EXPECT_EQ(scheduling_group().body_bound(), common);
  EXPECT_EQ(scheduling_group(scheduling_group::priority::high).body_bound(), common);
  for (const std::size_t bound : {std::size_t{1}, common / 2, common}) {
    EXPECT_EQ(scheduling_group(bound).body_bound(), bound);
    EXPECT_EQ(scheduling_group(scheduling_group::priority::high, bound).body_bound(), bound);
  }
  for (const std::size_t bound :
       {std::size_t{0}, common + 1, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW((void)scheduling_group(bound), std::invalid_argument) << bound;
    EXPECT_THROW((void)scheduling_group(scheduling_group::priority::high, bound),
                 std::invalid_argument)
        << bound;
  }
}

}  // namespace

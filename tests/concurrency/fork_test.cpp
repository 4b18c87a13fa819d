#include "threadmanager/concurrency/fork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/fork_child.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/message_blocks.h"
#include "threadmanager/concurrency/task.h"

// A forked child uses the layer afresh: its pool and timer service start anew in it, whatever
// the parent's were doing at the fork, and so again in a child of the child.
namespace {

using namespace std::chrono_literals;

using waiting::kDeadline;

// What a child returns when all went as it should; not 0, so that a lost status cannot pass.
constexpr int kChildSucceeded = 42;

// A value handed from one thread to another, waited for with a deadline.
class Handoff {
 public:
  void put(int value) {
    std::lock_guard lock(mutex_);
    value_ = value;
    changed_.notify_all();
  }
  [[nodiscard]] int await(int none) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return value_ != none; });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

// The child's uses of the layer, each returning kChildSucceeded or what went wrong.
int taskAndContinuation() {
  const int result =
      Concurrency::create_task([] { return 6; }).then([](int v) { return v * 7; }).get();
  return result == 42 ? kChildSucceeded : 1;
}

// The child's timer thread, once it has delivered a first message, sleeps with nothing armed,
// then until a timer armed for later: each arming due sooner must wake it.
int timerDelivery(unsigned int delayMs = 5) {
  Handoff delivered;
  Concurrency::call<int> target([&delivered](const int& value) { delivered.put(value); });
  Concurrency::timer<int> first(0, 7, &target, false);
  Concurrency::timer<int> later(60'000, 8, &target, false);
  Concurrency::timer<int> once(delayMs, 9, &target, false);
  first.start();
  if (delivered.await(0) != 7) return 2;
  later.start();
  once.start();
  return delivered.await(7) == 9 ? kChildSucceeded : 2;
}

// Messages of the parent's timers (below), counted in the process that receives them.
constinit std::atomic<int> parentsMessages{0};

// The parent's timers, each armed while the parent forks: one that repeats every millisecond
// and one due in a minute, held by the test, and one due in a minute in static storage, which a
// child's exit destroys.
struct ParentsTimers {
  Concurrency::call<int> target{[](const int&) {
    parentsMessages.fetch_add(1, std::memory_order_relaxed);
    parentsMessages.notify_all();
  }};
  Concurrency::timer<int> repeating{1, 1, &target, true};
  std::unique_ptr<Concurrency::timer<int>> far =
      std::make_unique<Concurrency::timer<int>>(60'000, 2, &target, false);

  ParentsTimers() {
    static Concurrency::call<int> staticTarget([](const int&) {});
    static Concurrency::timer<int> staticFar(60'000, 3, &staticTarget, false);
    staticFar.start();
    far->start();
    repeating.start();
  }
};

enum class ChildDoes {
  onlyExits,
  countsItsGeneration,
  runsATask,
  firesATimer,
  getsNoMessageOfTheParentsTimers,
  destroysTheParentsTimer,
  forksAgain
};

struct ForkCase {
  const char* name;
  ChildDoes child;
  bool startsThreads;  // whether the child needs threads of its own
};

int childBody(ChildDoes action, std::uint64_t parentsGeneration, ParentsTimers& parents) {
  switch (action) {
    case ChildDoes::onlyExits:
      return kChildSucceeded;
    case ChildDoes::countsItsGeneration:
      return Concurrency::fork_generation() == parentsGeneration + 1 ? kChildSucceeded : 3;
    case ChildDoes::runsATask:
      return taskAndContinuation();
    case ChildDoes::firesATimer:
      return timerDelivery();
    case ChildDoes::getsNoMessageOfTheParentsTimers: {
      // The child's own timer, half a second on, comes after hundreds of the repeating one's
      // due times: had the child kept the parent's timers, their messages would come first.
      const int before = parentsMessages.load();
      if (const int code = timerDelivery(500); code != kChildSucceeded) return code;
      return parentsMessages.load() == before ? kChildSucceeded : 7;
    }
    case ChildDoes::destroysTheParentsTimer:
      parents.far.reset();
      return kChildSucceeded;
    case ChildDoes::forksAgain: {
      // The child's own services run, with threads of the child's, when it forks in turn.
      if (const int code = taskAndContinuation(); code != kChildSucceeded) return code;
      const forktest::ChildEnd grandchild = forktest::runChild(
          [parentsGeneration] {
            if (Concurrency::fork_generation() != parentsGeneration + 2) return 4;
            if (const int code = timerDelivery(); code != kChildSucceeded) return code;
            return taskAndContinuation();
          },
          kDeadline);
      if (!grandchild.finished || !grandchild.exited) return 5;
      return grandchild.code;
    }
  }
  return 6;
}

class ForkedChild : public testing::TestWithParam<ForkCase> {};

const ForkCase kForkCases[] = {
    {"OnlyExits", ChildDoes::onlyExits, false},
    {"CountsOneForkMoreThanItsParent", ChildDoes::countsItsGeneration, false},
    {"RunsATaskAndItsContinuation", ChildDoes::runsATask, true},
    {"GetsATimersMessage", ChildDoes::firesATimer, true},
    {"GetsNoMessageOfTheParentsTimers", ChildDoes::getsNoMessageOfTheParentsTimers, true},
    {"DestroysAnArmedTimerOfTheParents", ChildDoes::destroysTheParentsTimer, false},
    {"ForksAChildThatUsesTheLayerToo", ChildDoes::forksAgain, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild, testing::ValuesIn(kForkCases),
                         [](const testing::TestParamInfo<ForkCase>& param) {
                           return std::string(param.param.name);
                         });

// The parent forks with a body blocked on a pool thread and its timers armed, one of them
// firing, so that both services are in use, their threads busy or asleep.
TEST_P(ForkedChild, UsesTheLayerAfreshAndEndsWithItsOwnStatus) {
  const ForkCase& c = GetParam();
#if defined(THREADMANAGER_TEST_TSAN)
  if (c.startsThreads) {
    GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts a "
                    "thread, and the layer's services need threads";
  }
#endif
  Handoff release;
  Handoff started;
  auto blocked = Concurrency::create_task([&] {
    started.put(1);
    static_cast<void>(release.await(0));
  });
  ASSERT_EQ(started.await(0), 1);
  ParentsTimers timers;
  parentsMessages.wait(0);

  const std::uint64_t generation = Concurrency::fork_generation();
  const forktest::ChildEnd end =
      forktest::runChild([&] { return childBody(c.child, generation, timers); }, kDeadline);

  release.put(1);
  blocked.wait();
  timers.repeating.stop();
  EXPECT_EQ(Concurrency::fork_generation(), generation) << "a fork changed the parent's count";
  ASSERT_TRUE(end.finished) << "the child did not end within " << kDeadline.count() << " s";
  EXPECT_TRUE(end.exited) << "the child ended by signal " << end.code;
  EXPECT_EQ(end.code, kChildSucceeded);
  std::printf("child ended %.1f ms after the fork\n",
              std::chrono::duration<double, std::milli>(end.took).count());
}

}  // namespace

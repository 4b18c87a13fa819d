#include "concurrency/fork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "concurrency/message_blocks.h"
#include "concurrency/task.h"
#include "support/fork_child.h"

// A forked child uses the layer afresh: its pool and timer service start anew in it, whatever
// the parent's were doing at the fork, and so again in a child of the child.
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = std::chrono::seconds(20);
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
    changed_.wait_for(lock, kPatience, [&] { return value_ != none; });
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

int timerDelivery() {
  Handoff delivered;
  Concurrency::call<int> target([&delivered](const int& value) { delivered.put(value); });
  Concurrency::timer<int> once(5, 9, &target, false);
  once.start();
  return delivered.await(0) == 9 ? kChildSucceeded : 2;
}

enum class ChildDoes { onlyExits, countsItsGeneration, runsATask, firesATimer, forksAgain };

struct ForkCase {
  const char* name;
  ChildDoes child;
  bool startsThreads;  // whether the child needs threads of its own
};

int childBody(ChildDoes action, std::uint64_t parentsGeneration) {
  switch (action) {
    case ChildDoes::onlyExits:
      return kChildSucceeded;
    case ChildDoes::countsItsGeneration:
      return Concurrency::fork_generation() == parentsGeneration + 1 ? kChildSucceeded : 3;
    case ChildDoes::runsATask:
      return taskAndContinuation();
    case ChildDoes::firesATimer:
      return timerDelivery();
    case ChildDoes::forksAgain: {
      // The child's own services run, with threads of the child's, when it forks in turn.
      if (const int code = taskAndContinuation(); code != kChildSucceeded) return code;
      const forktest::ChildEnd grandchild = forktest::runChild(
          [parentsGeneration] {
            if (Concurrency::fork_generation() != parentsGeneration + 2) return 4;
            if (const int code = timerDelivery(); code != kChildSucceeded) return code;
            return taskAndContinuation();
          },
          kPatience);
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
    {"ForksAChildThatUsesTheLayerToo", ChildDoes::forksAgain, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild, testing::ValuesIn(kForkCases),
                         [](const testing::TestParamInfo<ForkCase>& param) {
                           return std::string(param.param.name);
                         });

// The parent forks with a body blocked on a pool thread, a timer armed far ahead and a
// repeating one firing, so that both services are in use, their threads busy or asleep.
TEST_P(ForkedChild, UsesTheLayerAfreshAndEndsWithItsOwnStatus) {
  const ForkCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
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
  Handoff ticked;
  Concurrency::call<int> ticks([&ticked](const int& value) { ticked.put(value); });
  Concurrency::timer<int> repeating(1, 1, &ticks, true);
  Concurrency::timer<int> far(60'000, 2, &ticks, false);
  repeating.start();
  far.start();
  ASSERT_EQ(ticked.await(0), 1);

  const std::uint64_t generation = Concurrency::fork_generation();
  const forktest::ChildEnd end =
      forktest::runChild([&] { return childBody(c.child, generation); }, kPatience);

  release.put(1);
  blocked.wait();
  repeating.stop();
  EXPECT_EQ(Concurrency::fork_generation(), generation) << "a fork changed the parent's count";
  ASSERT_TRUE(end.finished) << "the child did not end within " << kPatience.count() << " s";
  EXPECT_TRUE(end.exited) << "the child ended by signal " << end.code;
  EXPECT_EQ(end.code, kChildSucceeded);
  std::printf("child ended %.1f ms after the fork\n",
              std::chrono::duration<double, std::milli>(end.took).count());
}

}  // namespace

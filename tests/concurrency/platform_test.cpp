#include "concurrency/internal/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "support/fork_child.h"

// These run against whichever implementation the library was built with: the system's in most
// presets, the standard library's in the portable one (THREADMANAGER_PORTABLE).
namespace {

using Concurrency::details::futexWait;
using Concurrency::details::futexWake;
using Concurrency::details::futexWakeAddress;

TEST(Futex, WaitReturnsAtOnceWhenTheWordHoldsAnotherValue) {
  std::atomic<std::uint32_t> word{1};
  futexWait(word, 0);  // would sleep until the ctest timeout if it compared wrongly
  SUCCEED();
}

// Two threads hand a turn back and forth through one word, each sleeping until the other has
// passed it on: a single lost wake leaves both asleep, and the test ends at its timeout.
TEST(Futex, NoWakeIsLostInALongRunOfHandOffs) {
  constexpr std::uint32_t kTurns = 20'000;
  std::atomic<std::uint32_t> turn{0};
  const auto player = [&turn](std::uint32_t parity) {
    for (std::uint32_t mine = parity; mine < kTurns; mine += 2) {
      std::uint32_t now = turn.load(std::memory_order_acquire);
      while (now != mine) {
        futexWait(turn, now);
        now = turn.load(std::memory_order_acquire);
      }
      turn.store(mine + 1, std::memory_order_release);
      futexWake(turn, 1);
    }
  };
  std::thread odd(player, 1U);
  player(0);
  odd.join();
  EXPECT_EQ(turn.load(), kTurns);
}

// Many sleepers, each on a word of its own, woken one at a time by address: each wake reaches
// its word's sleeper, however the implementation shares its wait queues between words.
TEST(Futex, WakeByAddressReachesTheSleeperOfThatWordAmongMany) {
  constexpr int kSleepers = 96;  // more than the fallback's table of wake counters
  std::vector<std::unique_ptr<std::atomic<std::uint32_t>>> words;
  for (int i = 0; i < kSleepers; ++i)
    words.push_back(std::make_unique<std::atomic<std::uint32_t>>(0));
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&word = *words[static_cast<std::size_t>(i)], &woken] {
      while (word.load(std::memory_order_acquire) == 0) futexWait(word, 0);
      woken.fetch_add(1);
    });
  }
  for (int i = 0; i < kSleepers; ++i) {
    std::atomic<std::uint32_t>& word = *words[static_cast<std::size_t>(i)];
    word.store(1, std::memory_order_release);
    futexWakeAddress(&word);
  }
  for (std::thread& sleeper : sleepers) sleeper.join();
  EXPECT_EQ(woken.load(), kSleepers);
}

// The owner of a count may free it as soon as it sees the count drop, before the holder's wake
// comes: the wake must not touch the word (the asan preset catches a read or write of the
// freed memory).
TEST(Futex, WakeByAddressOfAFreedWordTouchesNothing) {
  auto count = std::make_unique<std::atomic<std::uint32_t>>(1);
  std::latch freed(1);
  std::thread holder([address = static_cast<const void*>(count.get()), &freed] {
    freed.wait();
    futexWakeAddress(address);
  });
  count.reset();
  freed.count_down();
  holder.join();
  SUCCEED();
}

TEST(Platform, UsableProcessorsAreAtLeastOneAndNoMoreThanTheMachineHas) {
  const unsigned usable = Concurrency::details::usableProcessors();
  EXPECT_GE(usable, 1U);
  const unsigned machine = std::thread::hardware_concurrency();
  if (machine != 0) {
    EXPECT_LE(usable, machine);
  }
}

// The handlers that ran in this process since the test reset it, one digit each, in order: a
// child returns it as its exit code.
constinit std::atomic<int> forkSteps{0};
void noteStep(int step) { forkSteps.store(forkSteps.load() * 10 + step); }
void notePrepare() { noteStep(1); }
void noteParent() { noteStep(2); }
void noteChild() { noteStep(3); }

// Wherever the system forks, the portable build included: the prepare handler before the fork,
// then the parent's in the parent and the child's in the child.
TEST(Platform, ForkHandlersRunOnTheirSideOfAFork) {
  ASSERT_TRUE(Concurrency::details::atFork(notePrepare, noteParent, noteChild));
  forkSteps.store(0);
  const forktest::ChildEnd end =
      forktest::runChild([] { return forkSteps.load(); }, std::chrono::seconds(20));
  ASSERT_TRUE(end.finished);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 13);
  EXPECT_EQ(forkSteps.load(), 12);
}

}  // namespace

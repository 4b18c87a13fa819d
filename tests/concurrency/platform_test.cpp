#include "threadmanager/concurrency/internal/platform.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fork_child.h"

// These run against whichever implementation the library was built with: the system's in most
// presets, the standard library's in the portable one (THREADMANAGER_PORTABLE).
namespace {

using Concurrency::internal::futexWait;
using Concurrency::internal::futexWake;
using Concurrency::internal::futexWakeAddress;
using Concurrency::internal::futexWakeAll;
using namespace std::chrono_literals;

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

// Whether the thread `tid` of this process sleeps in the kernel (state S), as read from its
// stat line: the state follows the name, which is in parentheses and may hold anything.
[[nodiscard]] bool sleepsInTheKernel(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

// How the sleepers of one case sleep and are woken.
struct WakeCase {
  const char* name;
  int words;  // each with sleepersPerWord sleepers
  int sleepersPerWord;
  bool wakeAll;  // one futexWakeAll per word; else futexWakeAddress once per sleeper
};

void PrintTo(const WakeCase& c, std::ostream* out) { *out << c.name; }

class WakeOfSleepers : public testing::TestWithParam<WakeCase> {};

// Every sleeper is asleep in the kernel before any wake comes, so that none can see the change
// on its own: each wake must reach a sleeper of its word. Words outnumber the fallback's wake
// counters, so some share one, and a wake that reached a single sleeper of a counter could pick
// one of another word; several sleepers on one word need a wake of them all.
TEST_P(WakeOfSleepers, ReachesEverySleeperOfTheWordsWoken) {
  const WakeCase& wake = GetParam();
  const int sleeperCount = wake.words * wake.sleepersPerWord;
  std::vector<std::unique_ptr<std::atomic<std::uint32_t>>> words;
  for (int i = 0; i < wake.words; ++i) {
    words.push_back(std::make_unique<std::atomic<std::uint32_t>>(0));
  }
  std::vector<std::atomic<pid_t>> tids(static_cast<std::size_t>(sleeperCount));
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < sleeperCount; ++i) {
    sleepers.emplace_back([&word = *words[static_cast<std::size_t>(i / wake.sleepersPerWord)],
                           &tid = tids[static_cast<std::size_t>(i)], &woken] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      while (word.load(std::memory_order_acquire) == 0) futexWait(word, 0);
      woken.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (const std::atomic<pid_t>& tid : tids) {
    while ((tid == 0 || !sleepsInTheKernel(tid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  for (const auto& word : words) {
    word->store(1, std::memory_order_release);
    if (wake.wakeAll) {
      futexWakeAll(*word);
    } else {
      for (int i = 0; i < wake.sleepersPerWord; ++i) futexWakeAddress(word.get());
    }
  }
  const auto wokenBy = std::chrono::steady_clock::now() + 20s;
  while (woken.load() < sleeperCount && std::chrono::steady_clock::now() < wokenBy) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(woken.load(), sleeperCount) << "a wake did not reach a sleeper of its word";
  // Frees the sleepers a lost wake left behind, so that the threads can be joined.
  while (woken.load() < sleeperCount) {
    for (const auto& word : words) futexWakeAll(*word);
    std::this_thread::sleep_for(1ms);
  }
  for (std::thread& sleeper : sleepers) sleeper.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeOfSleepers,
                         testing::Values(WakeCase{"OneSleeperEachOnManyWords", 96, 1, false},
                                         WakeCase{"ManySleepersOnOneWord", 1, 8, true},
                                         WakeCase{"TwoSleepersEachOnManyWords", 80, 2, true}),
                         [](const testing::TestParamInfo<WakeCase>& tested) {
                           return tested.param.name;
                         });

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
  const unsigned usable = Concurrency::internal::usableProcessors();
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
  ASSERT_TRUE(Concurrency::internal::atFork(notePrepare, noteParent, noteChild));
  forkSteps.store(0);
  const forktest::ChildEnd end =
      forktest::runChild([] { return forkSteps.load(); }, std::chrono::seconds(20));
  ASSERT_TRUE(end.finished);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 13);
  EXPECT_EQ(forkSteps.load(), 12);
}

}  // namespace

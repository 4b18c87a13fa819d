#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fork_child.h"
#include "support/thread_manager_access.h"
#include "support/waiting.h"
#include "threadmanager/utils/thread_manager.h"

// A forked child and the managers of its parent: the child may exit, and may destroy a parent's
// manager, without waiting for the parent's workers and jobs, which it does not have; any other
// use of a parent's manager is refused; and the child may run jobs on managers of its own.
namespace {

using namespace std::chrono_literals;
using Utils::TaskType;
using Utils::ThreadManager;

using waiting::kDeadline;

// What a child returns when all went as it should: not 0, so that a status lost on the way
// (a child that ended by a signal, or through some other path of exit) cannot pass for it.
constexpr int kChildSucceeded = 42;

// Jobs that hold their places until released, so that the parent forks with jobs running, and
// others waiting in the tables behind them.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return started_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

// Destroyed as the process exits: in a child, by the child's exit.
ThreadManager& staticManager() {
  static ThreadManager manager(false, 60);
  return manager;
}

enum class Holder { staticManager, liveManager, liveManagerWithAWaiter };
enum class ChildDoes { onlyExits, destroysTheManager, misusesTheManager, runsItsOwnJob };

struct ForkCase {
  const char* name;
  Holder holder;
  bool busyPolling;
  ChildDoes child;
};

// What the child does, returning its exit code: kChildSucceeded, or a code that says what
// went wrong.
int childBody(ChildDoes action, std::unique_ptr<ThreadManager>& live, ThreadManager& parents) {
  switch (action) {
    case ChildDoes::onlyExits:
      break;
    case ChildDoes::destroysTheManager:
      live.reset();
      break;
    case ChildDoes::misusesTheManager: {
      int refused = 0;
      const auto expectRefusal = [&refused](auto&& call) {
        try {
          call();
        } catch (const std::logic_error&) {
          ++refused;
        }
      };
      expectRefusal([&] { parents.addTask(TaskType::Normal, [] {}); });
      expectRefusal([&] { parents.waitUntilIdle(); });
      expectRefusal([&] { static_cast<void>(parents.waitUntilIdle(1ms)); });
      expectRefusal([&] { parents.startWorkers(); });
      expectRefusal([&] { parents.setJobEndHandler([](const Utils::JobOutcome&) {}); });
      expectRefusal([&] { parents.shutdown(); });
      if (refused != 6) return 10 + refused;
      break;
    }
    case ChildDoes::runsItsOwnJob: {
      int result = 0;
      ThreadManager own(false, 5);
      own.addTask(
          TaskType::Important, [&result](int value) { result = value; }, 7);
      if (!own.waitUntilIdle(kDeadline)) return 3;
      if (result != 7) return 4;
      break;
    }
  }
  return kChildSucceeded;
}

// Whether the thread `tid` of this process sleeps, as the system reports it.
bool sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t afterName = line.rfind(')');
  return afterName != std::string::npos && line.size() > afterName + 2 &&
         line[afterName + 2] == 'S';
}

// A thread of the parent's that waits in waitUntilIdle() while the parent forks: the child's
// copy of the manager's condition variable counts it as a waiter. With busy polling off and
// every job held, nothing else takes the manager's lock, so once the thread sleeps it sleeps in
// that wait.
class Waiter {
 public:
  explicit Waiter(ThreadManager& manager)
      : thread_([this, &manager] {
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
          manager.waitUntilIdle();
        }) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { thread_.join(); }

  [[nodiscard]] bool waitAsleep() const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t tid = tid_.load(std::memory_order_acquire);
      if (tid != 0 && sleeps(tid)) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

class ForkedChild : public testing::TestWithParam<ForkCase> {};

const ForkCase kForkCases[] = {
    {"StaticManagerChildOnlyExits", Holder::staticManager, true, ChildDoes::onlyExits},
    {"StaticManagerSleepingWorkersChildOnlyExits", Holder::staticManager, false,
     ChildDoes::onlyExits},
    {"LiveManagerChildOnlyExits", Holder::liveManager, true, ChildDoes::onlyExits},
    {"LiveManagerChildDestroysIt", Holder::liveManager, true, ChildDoes::destroysTheManager},
    {"LiveManagerSleepingWorkersChildDestroysIt", Holder::liveManager, false,
     ChildDoes::destroysTheManager},
    {"LiveManagerChildIsRefusedItsUse", Holder::liveManager, true, ChildDoes::misusesTheManager},
    {"ManagerWithAWaiterChildDestroysIt", Holder::liveManagerWithAWaiter, false,
     ChildDoes::destroysTheManager},
    {"StaticManagerChildRunsItsOwnJob", Holder::staticManager, true, ChildDoes::runsItsOwnJob},
    {"LiveManagerChildRunsItsOwnJob", Holder::liveManager, false, ChildDoes::runsItsOwnJob},
};

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChild, testing::ValuesIn(kForkCases),
                         [](const testing::TestParamInfo<ForkCase>& param) {
                           return std::string(param.param.name);
                         });

// The parent forks while both of a manager's workers run, one of them with jobs running and
// the other held by the Important table, and with the jobs' timeouts armed; the child must end
// within the deadline, with its own exit code.
TEST_P(ForkedChild, EndsPromptlyWithItsOwnStatus) {
  const ForkCase& c = GetParam();
#if defined(THREADMANAGER_TEST_TSAN)
  if (c.child == ChildDoes::runsItsOwnJob) {
    GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts a "
                    "thread, and a child's own jobs need threads";
  }
#endif
  std::unique_ptr<ThreadManager> live;
  if (c.holder != Holder::staticManager) live = std::make_unique<ThreadManager>(false, 60);
  ThreadManager& manager = live ? *live : staticManager();
  manager.setBusyPolling(c.busyPolling);
  Gate gate;
  constexpr int kImportant = 2;
  for (int i = 0; i < kImportant; ++i)
    manager.addTask(TaskType::Important, [&gate] { gate.pass(); });
  for (int i = 0; i < 2; ++i) manager.addTask(TaskType::Normal, [&gate] { gate.pass(); });
  ASSERT_TRUE(gate.waitStarted(kImportant));
  std::optional<Waiter> waiter;
  if (c.holder == Holder::liveManagerWithAWaiter) {
    waiter.emplace(manager);
    ASSERT_TRUE(waiter->waitAsleep());
  }

  const forktest::ChildEnd end =
      forktest::runChild([&] { return childBody(c.child, live, manager); }, kDeadline);

  gate.open();
  EXPECT_TRUE(manager.waitUntilIdle(kDeadline));
  waiter.reset();
  ASSERT_TRUE(end.finished) << "the child did not end within " << kDeadline.count() << " s";
  EXPECT_TRUE(end.exited) << "the child ended by signal " << end.code;
  EXPECT_EQ(end.code, kChildSucceeded);
  std::printf("child ended %.1f ms after the fork\n",
              std::chrono::duration<double, std::milli>(end.took).count());
}

// Copies of it destroyed in this process so far: a child counts those its own destructions ran.
constinit std::atomic<int> trackedDestroyed{0};

struct Tracked {
  Tracked() = default;
  Tracked(const Tracked&) = default;
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { trackedDestroyed.fetch_add(1, std::memory_order_relaxed); }
};

// A parent's manager destroyed in the child frees the jobs left in its tables, which the child
// has whole, unless one of the parent's threads held the manager's lock at the fork, when they
// may be half changed: then it leaves them as they are.
TEST(ForkedChildOfAManager, DestructionFreesTheJobsInTheTablesUnlessTheLockWasHeld) {
  for (const bool lockHeld : {false, true}) {
    SCOPED_TRACE(lockHeld ? "lock held at the fork" : "lock free at the fork");
    auto manager = std::make_unique<ThreadManager>(false, 60);
    manager->setBusyPolling(false);
    Gate gate;
    const auto job = [&gate](const Tracked&) { gate.pass(); };
    for (int i = 0; i < 2; ++i) manager->addTask(TaskType::Important, job, Tracked{});
    for (int i = 0; i < 2; ++i) manager->addTask(TaskType::Normal, job, Tracked{});
    ASSERT_TRUE(gate.waitStarted(2));

    std::latch held(1);
    std::latch letGo(1);
    std::optional<std::thread> holder;
    if (lockHeld) {
      holder.emplace([&] {
        const auto lock = Utils::ThreadManagerTestAccess::holdTableLock(*manager);
        held.count_down();
        letGo.wait();
      });
      held.wait();
    }
    const forktest::ChildEnd end = forktest::runChild(
        [&] {
          const int before = trackedDestroyed.load();
          manager.reset();
          const bool freed = trackedDestroyed.load() > before;
          return freed != lockHeld ? kChildSucceeded : 1;
        },
        kDeadline);

    letGo.count_down();
    if (holder) holder->join();
    gate.open();
    EXPECT_TRUE(manager->waitUntilIdle(kDeadline));
    ASSERT_TRUE(end.finished) << "the child did not end within " << kDeadline.count() << " s";
    EXPECT_TRUE(end.exited) << "the child ended by signal " << end.code;
    EXPECT_EQ(end.code, kChildSucceeded);
  }
}

}  // namespace

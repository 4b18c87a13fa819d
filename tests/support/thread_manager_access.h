#pragma once

// What the tests of ThreadManager observe that no public call answers: which ids each table
// holds, whether a worker is running, the id counter (set to reach its wrap) and the manager's
// lock (held across a fork), with waits on the manager's progress signal, which a worker
// notifies when it erases reaped jobs and when it ends. Everything a public call answers is
// asked through it instead (getMaxRunningTasks, waitUntilIdle with a limit, the end-of-job
// handler, Settings::threadLauncher).
//
// The manager grants no friend: the members are named through explicit instantiations of a
// template taking their pointers, where the language does not check access (the rule for
// explicit instantiations), so this header follows the private names and nothing in production
// exists for it. Call from any thread; setLastTaskId only while no job is entered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "threadmanager/base/mutex.h"
#include "threadmanager/utils/thread_manager.h"

namespace Utils::testing_access {

// Each tag names one private member by its pointer type; Expose defines the tag's accessor.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend constexpr typename Tag::type memberOf(Tag /*tag*/) { return Member; }
};

struct TableMutexOf {
  using type = Base::Mutex ThreadManager::*;
  friend constexpr type memberOf(TableMutexOf);
};
struct ImportantTasksOf {
  using type = internal::TaskTable ThreadManager::*;
  friend constexpr type memberOf(ImportantTasksOf);
};
struct NormalTasksOf {
  using type = internal::TaskTable ThreadManager::*;
  friend constexpr type memberOf(NormalTasksOf);
};
struct ImportantRunningOf {
  using type = bool ThreadManager::*;
  friend constexpr type memberOf(ImportantRunningOf);
};
struct NormalRunningOf {
  using type = bool ThreadManager::*;
  friend constexpr type memberOf(NormalRunningOf);
};
struct WorkerProgressOf {
  using type = std::condition_variable ThreadManager::*;
  friend constexpr type memberOf(WorkerProgressOf);
};
struct LastTaskIdOf {
  using type = std::int32_t ThreadManager::*;
  friend constexpr type memberOf(LastTaskIdOf);
};
struct RunningLimitOf {
  using type = std::int32_t (*)(std::uint32_t) noexcept;
  friend constexpr type memberOf(RunningLimitOf);
};

template struct Expose<TableMutexOf, &ThreadManager::tableMutex>;
template struct Expose<ImportantTasksOf, &ThreadManager::importantTasks>;
template struct Expose<NormalTasksOf, &ThreadManager::normalTasks>;
template struct Expose<ImportantRunningOf, &ThreadManager::importantWorkerRunning>;
template struct Expose<NormalRunningOf, &ThreadManager::normalWorkerRunning>;
template struct Expose<WorkerProgressOf, &ThreadManager::workerProgress>;
template struct Expose<LastTaskIdOf, &ThreadManager::lastTaskId>;
template struct Expose<RunningLimitOf, &ThreadManager::runningLimit>;

}  // namespace Utils::testing_access

namespace Utils {

struct ThreadManagerTestAccess {
  using Tables =
      std::function<bool(const internal::TaskTable& important, const internal::TaskTable& normal,
                         bool importantRunning, bool normalRunning)>;

  // maxRunningTasks for a process that may use `threads` processors.
  static std::int32_t runningLimit(std::uint32_t threads) {
    return memberOf(testing_access::RunningLimitOf{})(threads);
  }

  static void setLastTaskId(ThreadManager& m, std::int32_t id) {
    const Base::MutexLock lock(mutex(m));
    m.*memberOf(testing_access::LastTaskIdOf{}) = id;
  }

  static std::vector<std::int32_t> ids(ThreadManager& m, TaskType type) {
    const Base::MutexLock lock(mutex(m));
    std::vector<std::int32_t> result;
    for (const auto& entry : table(m, type)) result.push_back(entry.first);
    return result;
  }

  static bool workerRunning(ThreadManager& m, TaskType type) {
    const Base::MutexLock lock(mutex(m));
    return running(m, type);
  }

  // Waits until `done(tables...)` holds, re-testing whenever a worker erases jobs or ends.
  static bool waitFor(ThreadManager& m, const Tables& done,
                      std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    Base::MutexLock lock(mutex(m));
    const auto holds = [&] {
      return done(table(m, TaskType::Important), table(m, TaskType::Normal),
                  running(m, TaskType::Important), running(m, TaskType::Normal));
    };
    while (!holds()) {
      if ((m.*memberOf(testing_access::WorkerProgressOf{})).wait_until(lock.native(), giveUp) ==
          std::cv_status::timeout) {
        return holds();
      }
    }
    return true;
  }

  static bool waitUntilWorkersEnded(ThreadManager& m) {
    return waitFor(m, [](const auto&, const auto&, bool important, bool normal) {
      return !important && !normal;
    });
  }

  static bool waitUntilReaped(ThreadManager& m, TaskType type, std::int32_t id) {
    return waitFor(m, [&](const auto& important, const auto& normal, bool, bool) {
      return !(type == TaskType::Important ? important : normal).contains(id);
    });
  }

  // The manager's lock, held until the returned lock goes: for a thread that must hold it at a
  // moment of the test's choosing.
  static std::unique_lock<std::mutex> holdTableLock(ThreadManager& m) {
    return std::unique_lock(mutex(m).native());
  }

 private:
  static Base::Mutex& mutex(ThreadManager& m) {
    return m.*memberOf(testing_access::TableMutexOf{});
  }
  static const internal::TaskTable& table(ThreadManager& m, TaskType type) {
    return type == TaskType::Important ? m.*memberOf(testing_access::ImportantTasksOf{})
                                       : m.*memberOf(testing_access::NormalTasksOf{});
  }
  static bool running(ThreadManager& m, TaskType type) {
    return type == TaskType::Important ? m.*memberOf(testing_access::ImportantRunningOf{})
                                       : m.*memberOf(testing_access::NormalRunningOf{});
  }
};

}  // namespace Utils

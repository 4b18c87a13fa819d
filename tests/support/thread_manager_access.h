#pragma once

// The test seams of ThreadManager, shared by every test of the manager: its private state, read
// and set under its own lock, and waits on its progress signal, which a worker notifies when it
// erases reaped jobs and when it ends. Call from any thread; the setters only while no worker
// runs and, for the launcher, while no startWorker call is under way.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "threadmanager/base/mutex.h"
#include "threadmanager/utils/thread_manager.h"

namespace Utils {

struct ThreadManagerTestAccess {
  using Tables =
      std::function<bool(const internal::TaskTable& important, const internal::TaskTable& normal,
                         bool importantRunning, bool normalRunning)>;

  static std::int32_t maxRunningTasks(const ThreadManager& m) { return m.maxRunningTasks; }
  static std::int32_t runningLimit(std::uint32_t threads) {
    return ThreadManager::runningLimit(threads);
  }

  // Sizes `m` as a manager built on a machine of `threads` hardware threads; before any job.
  static void setHardwareThreads(ThreadManager& m, std::uint32_t threads) {
    m.hardwareThreads = threads;
    m.maxRunningTasks = ThreadManager::runningLimit(threads);
  }

  static void setLastTaskId(ThreadManager& m, std::int32_t id) {
    const Base::MutexLock lock(m.tableMutex);
    m.lastTaskId = id;
  }

  static std::vector<std::int32_t> ids(ThreadManager& m, TaskType type) {
    const Base::MutexLock lock(m.tableMutex);
    const auto& table = type == TaskType::Important ? m.importantTasks : m.normalTasks;
    std::vector<std::int32_t> result;
    for (const auto& entry : table) result.push_back(entry.first);
    return result;
  }

  static bool workerRunning(ThreadManager& m, TaskType type) {
    const Base::MutexLock lock(m.tableMutex);
    return type == TaskType::Important ? m.importantWorkerRunning : m.normalWorkerRunning;
  }

  // Waits until `done(tables...)` holds, re-testing whenever a worker erases jobs or ends.
  static bool waitFor(ThreadManager& m, const Tables& done,
                      std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    Base::MutexLock lock(m.tableMutex);
    while (
        !done(m.importantTasks, m.normalTasks, m.importantWorkerRunning, m.normalWorkerRunning)) {
      if (m.workerProgress.wait_until(lock.native(), giveUp) == std::cv_status::timeout) {
        return done(m.importantTasks, m.normalTasks, m.importantWorkerRunning,
                    m.normalWorkerRunning);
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

  // Both tables empty and both workers ended. Once nothing submits any more this is final:
  // every job has been started, its Task has ended and it has been reaped.
  static bool waitUntilDrained(ThreadManager& m, std::chrono::seconds patience) {
    return waitFor(
        m,
        [](const auto& important, const auto& normal, bool importantRunning, bool normalRunning) {
          return important.empty() && normal.empty() && !importantRunning && !normalRunning;
        },
        patience);
  }

  // Waits until a worker of `m` sleeps (busy polling off) for want of anything to do.
  static bool waitUntilAWorkerSleeps(const ThreadManager& m,
                                     std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (m.sleepingWorkers() == 0) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }
  static std::uint32_t sleepingWorkers(const ThreadManager& m) { return m.sleepingWorkers(); }

  // Runs the worker loop of `type` on the calling thread, for a launcher that replaced the
  // thread creation (its flag is set then).
  static void runWorker(ThreadManager& m, TaskType type) { m.doTasksAsync(type); }

  // Puts `launch` in place of the thread creation; returns the one it replaced.
  static std::function<void(TaskType)> replaceLauncher(ThreadManager& m,
                                                       std::function<void(TaskType)> launch) {
    return std::exchange(m.launchWorker, std::move(launch));
  }

  // The manager's lock, held until the returned lock goes: for a thread that must hold it at a
  // moment of the test's choosing.
  static std::unique_lock<std::mutex> holdTableLock(ThreadManager& m) {
    return std::unique_lock(m.tableMutex.native());
  }
};

}  // namespace Utils

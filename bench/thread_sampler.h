// What the benchmarks read of the process from /proc/self/status (its threads, its memory), and a
// sampler that keeps the most threads the process and our pool held while it ran.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "threadmanager/concurrency/internal/scheduler.h"

namespace bench {

// A field of /proc/self/status, in its own unit (kB for memory), or 0 where there is none.
inline std::int64_t statusField(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == name) {
      std::int64_t value = 0;
      status >> value;
      return value;
    }
  }
  return 0;
}

// Reads the process's thread count every few milliseconds until stopped, and keeps the largest,
// its own thread left out; with `pool`, our pool's thread counts too. Its calls are for the
// thread that made it.
class ThreadSampler {
 public:
  explicit ThreadSampler(bool pool) : pool_(pool), reader_([this] { sample(); }) {}
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  ~ThreadSampler() { stop(); }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  [[nodiscard]] std::int64_t maxProcessThreads() const { return maxProcess_ - 1; }
  [[nodiscard]] std::int64_t maxPoolThreads() const { return maxPool_; }
  [[nodiscard]] std::int64_t maxBodyThreads() const { return maxBody_; }

 private:
  void sample() {
    std::unique_lock lock(mutex_);
    do {
      maxProcess_ = std::max(maxProcess_, statusField("Threads:"));
      if (pool_) {
        const auto stats = Concurrency::internal::poolStats();
        maxPool_ = std::max(maxPool_, static_cast<std::int64_t>(stats.threads));
        maxBody_ = std::max(maxBody_, static_cast<std::int64_t>(stats.bodyThreads));
      }
    } while (!woken_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; }));
  }

  const bool pool_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::int64_t maxProcess_ = 0;
  std::int64_t maxPool_ = 0;
  std::int64_t maxBody_ = 0;
  std::thread reader_;
};

}  // namespace bench

// A million waiting jobs, ours against Asio's: 1,000,000 coroutine jobs of one ThreadManager,
// each awaiting a delay of 3 s under a long timeout, against 1,000,000 Asio awaitables
// co_spawned on a thread_pool, each awaiting a steady_timer of 3 s. Each side runs in a process
// of its own (threadmanager_waiting_jobs, waiting_jobs_main.cpp), so that its peak RSS and its
// threads are its own. The row's time is the submission of every job from one thread; the
// counters are the peak RSS per job over the process's RSS before the first submission, the
// lateness of the jobs' ends after their due times (p50, p99), and the process's threads at
// most, against its threads before (the pool's core threads and the program's own).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/common.h"

namespace {

using namespace std::chrono_literals;

// The helper's path: beside this binary.
std::string helperPath() {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0) return "threadmanager_waiting_jobs";
  self.resize(static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/') + 1) + "threadmanager_waiting_jobs";
}

struct PipeCloser {
  void operator()(std::FILE* pipe) const noexcept { static_cast<void>(pclose(pipe)); }
};

void waitingJobs(benchmark::State& state, const char* side) {
  const std::int64_t jobs = bench::scaled(1'000'000);
  // The full row waits 3 s; a scaled-down run (CI's tiny one) waits in proportion, at least
  // 100 ms, so that every job of it still waits at once.
  const auto delay = std::clamp(std::chrono::milliseconds(bench::scaled(3000)),
                                std::chrono::milliseconds(100), std::chrono::milliseconds(3000));
  for (auto _ : state) {
    const std::string command = helperPath() + " " + side + " " + std::to_string(jobs) + " " +
                                std::to_string(delay.count());
    const std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe) {
      state.SkipWithError("cannot run threadmanager_waiting_jobs");
      return;
    }
    char name[64];
    double value = 0;
    double submitSeconds = -1;
    while (std::fscanf(pipe.get(), "%63s %lf", name, &value) == 2) {
      const std::string figure(name);
      if (figure == "submit_seconds") submitSeconds = value;
      state.counters[figure] = value;
    }
    if (submitSeconds < 0) {
      state.SkipWithError("threadmanager_waiting_jobs reported nothing");
      return;
    }
    state.SetIterationTime(submitSeconds);
  }
  state.counters["delay_ms"] = static_cast<double>(delay.count());
  bench::setItems(state, jobs);
}

}  // namespace

BENCHMARK_CAPTURE(waitingJobs, ours, "ours")
    ->Name("waiting_jobs/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(waitingJobs, asio, "asio")
    ->Name("waiting_jobs/asio")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

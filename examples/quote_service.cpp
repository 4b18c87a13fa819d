// A quote service on one manager. 2,000 requests arrive one every 0.5 ms, every 10th of them
// important, each with a deadline of 200 ms from its arrival. A request asks three backends:
// an asynchronous one (primary), a blocking one that polls its token (secondary), and a blocking
// client that has a cancel() hook and sometimes hangs (legacy); its answer is
// primary && (secondary || legacy). Under Priority::Precedence normal requests keep starting
// beside the important ones; a request is a coroutine job, which holds no running place while
// it waits; the backend that loses the || is cancelled, and so are all three at the deadline.
// Run with --figures to see the deadlines kept, the latencies, the CPU time and the threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Concurrency::cancellation_token;
using Concurrency::task;

constexpr int kRequests = 2000;
constexpr auto kInterval = 500us;
constexpr auto kDeadline = 200ms;

// Backend calls still running, so that the end can tell that none was left behind.
std::atomic<int> backendCalls{0};
std::atomic<int> legacyCancelled{0};

struct CallCount {
  CallCount() { ++backendCalls; }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
  ~CallCount() { --backendCalls; }
};

// The service time of a backend for request `id`: spread, and the same on every run.
std::chrono::milliseconds serviceTime(int id, int base, int spread) {
  return std::chrono::milliseconds(base + (id * 7919) % spread);
}

// Asynchronous: answers after a delay, holding no thread meanwhile.
task<long> primary(int id, const cancellation_token& token) {
  return Concurrency::create_delayed_task(serviceTime(id, 5, 25), token).then([id] {
    return static_cast<long>(id);
  });
}

// Blocking, and polls its token while it works.
task<long> secondary(int id, const cancellation_token& token) {
  return Concurrency::create_task(
      [id] {
        const CallCount counted;
        const auto done = Clock::now() + serviceTime(id, 20, 60);
        while (Clock::now() < done) {
          if (Concurrency::is_task_cancellation_requested()) Concurrency::cancel_current_task();
          std::this_thread::sleep_for(1ms);
        }
        return 1'000'000L + id;
      },
      Concurrency::task_options(token));
}

// A blocking client that knows nothing of tokens: call() waits for its answer, which for one
// call in five never comes, until cancel() is called.
class LegacyClient {
 public:
  explicit LegacyClient(int id) : id_(id) {}

  std::optional<long> call() {
    std::unique_lock lock(mutex_);
    const bool hangs = id_ % 5 == 0;
    const auto answerAt = Clock::now() + serviceTime(id_, 10, 30);
    while (!cancelled_) {
      if (hangs) {
        woken_.wait(lock);
      } else if (woken_.wait_until(lock, answerAt) == std::cv_status::timeout) {
        return 2'000'000L + id_;
      }
    }
    return std::nullopt;
  }

  void cancel() {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    woken_.notify_all();
  }

 private:
  const int id_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

task<long> legacy(int id, const cancellation_token& token) {
  return Concurrency::create_task(
      [id] {
        const CallCount counted;
        LegacyClient client(id);
        const Concurrency::cancellation_callback stop(Concurrency::get_current_task_token(),
                                                      [&client] { client.cancel(); });
        if (const std::optional<long> answer = client.call()) return *answer;
        ++legacyCancelled;
        Concurrency::cancel_current_task();
      },
      Concurrency::task_options(token));
}

// One request, as a coroutine job: primary && (secondary || legacy), the losers cancelled. The
// blocking backends run in a scheduling group of their own, so that they never take the places
// of the manager's job bodies.
// A scope lives on one thread, so it closes before the co_await, after which the coroutine may
// go on on another.
task<std::vector<long>> ask(int id, const Concurrency::scheduling_group& backends) {
  const Concurrency::scheduling_group::scope inBackends(backends);
  auto all = Concurrency::cancellation_token_source::create_linked_source(
      Concurrency::get_current_task_token());
  auto any = Concurrency::cancellation_token_source::create_linked_source(all.get_token());
  return Concurrency::cancel_when_done(
      primary(id, all.get_token()) &&
          Concurrency::cancel_when_done(
              secondary(id, any.get_token()) || legacy(id, any.get_token()), any),
      all);
}

task<long> handle(int id, const Concurrency::scheduling_group& backends) {
  const std::vector<long> parts = co_await ask(id, backends);
  co_return parts[0] + parts[1];
}

struct Outcome {
  std::atomic<bool> ended{false};
  bool answered = false;
  bool correct = false;
  bool inTime = false;
  Clock::duration latency{};
};

int threadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool figures = argc > 1 && std::strcmp(argv[1], "--figures") == 0;
  const std::clock_t cpuStart = std::clock();
  const Concurrency::scheduling_group backends;
  std::vector<Outcome> outcomes(kRequests);
  int peakThreads = 0;
  {
    Utils::ThreadManager manager(Utils::ThreadManager::Settings{
        .busyPolling = false, .priority = Utils::Priority::Precedence});
    int important = 0;
    const auto start = Clock::now();
    for (int id = 0; id < kRequests; ++id) {
      const auto arrival = start + id * kInterval;
      std::this_thread::sleep_until(arrival);
      const bool isImportant = id % 10 == 0;
      important += isImportant ? 1 : 0;
      auto job = manager.submit(
          Utils::JobOptions{
              .type = isImportant ? Utils::TaskType::Important : Utils::TaskType::Normal,
              .deadline = arrival + kDeadline},
          [&backends](int request) { return handle(request, backends); }, id);
      static_cast<void>(job.result().then([&outcomes, id, arrival](const task<long>& ended) {
        Outcome& outcome = outcomes[static_cast<std::size_t>(id)];
        outcome.latency = Clock::now() - arrival;
        outcome.inTime = outcome.latency <= kDeadline;
        try {
          const long value = ended.get();
          outcome.answered = true;
          outcome.correct = value == 1'000'000L + 2L * id || value == 2'000'000L + 2L * id;
        } catch (...) {  // cancelled at the deadline: no answer
        }
        outcome.ended.store(true, std::memory_order_release);
      }));
      if (figures && id % 50 == 0) peakThreads = std::max(peakThreads, threadsNow());
    }
    manager.waitUntilIdle();
    std::printf("requests: %d, important: %d\n", kRequests, important);
  }
  // The results' continuations may still be running just after the jobs have ended.
  const auto patience = Clock::now() + 30s;
  const auto allEnded = [&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const Outcome& o) { return o.ended.load(std::memory_order_acquire); });
  };
  while ((!allEnded() || backendCalls.load() != 0) && Clock::now() < patience) {
    std::this_thread::sleep_for(10ms);
  }
  const bool everyAnswerRight = std::all_of(
      outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.answered || o.correct; });
  std::printf("every request ended, answered or cancelled at its deadline: %s\n",
              allEnded() ? "yes" : "no");
  std::printf("every answer is primary's with the first of secondary and legacy: %s\n",
              everyAnswerRight ? "yes" : "no");
  std::printf("the hanging legacy calls were cancelled: %s\n", legacyCancelled > 0 ? "yes" : "no");
  std::printf("no backend call left running: %s\n", backendCalls.load() == 0 ? "yes" : "no");

  if (figures) {
    std::vector<Clock::duration> latencies;
    int kept = 0;
    for (const Outcome& o : outcomes) {
      latencies.push_back(o.latency);
      kept += o.answered && o.inTime ? 1 : 0;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf("deadlines kept: %d of %d\n", kept, kRequests);
    std::printf("latency p50 %.1f ms, p99 %.1f ms\n", ms(latencies[latencies.size() / 2]),
                ms(latencies[latencies.size() * 99 / 100]));
    std::printf("CPU: %.2f s\n",
                static_cast<double>(std::clock() - cpuStart) / static_cast<double>(CLOCKS_PER_SEC));
    std::printf("peak threads: %d\n", peakThreads);
  }
}

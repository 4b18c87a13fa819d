// A small program that uses every part of the layer once and exits while the pool is idle, for
// scripts/lsan_check.sh to run many times under LeakSanitizer: a user who checks their own
// program for leaks must see no report that comes from us. It is no gtest, so that nothing but
// the layer itself has threads or memory at exit.
#include <chrono>
#include <cstdio>
#include <thread>

#include "threadmanager/concurrency/concurrency.h"
#include "threadmanager/utils/task.h"
#include "threadmanager/utils/thread_manager.h"

namespace {

using namespace std::chrono_literals;

int useTheLayer() {
  using namespace Concurrency;
  int failures = 0;
  const auto expect = [&failures](bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "lsan_probe: %s\n", what);
      ++failures;
    }
  };

  // A body, a chain of continuations, one returning a task, and a combination.
  task<int> body = create_task([] { return 20; });
  task<int> chained = body.then([](int v) { return v + 1; }).then([](int v) {
    return create_task([v] { return 2 * v; });
  });
  expect(chained.get() == 42, "chain");
  const task_completion_event<int> never;
  expect((task<int>(never) || chained).get() == 42, "operator||");

  // Completion events: one set, one left unset with a step waiting on it.
  const task_completion_event<int> event;
  task<int> fromEvent = task<int>(event).then([](int v) { return v; });
  event.set(7);
  expect(fromEvent.get() == 7, "completion event");
  {
    const task_completion_event<void> unset;
    task<void> waiting = task<void>(unset).then([] {});
    static_cast<void>(waiting);
  }

  // Cancellation: a body that sees its token, one that never starts, and cancel_current_task.
  const cancellation_token_source source;
  task<void> polling = create_task(
      [] {
        while (!is_task_cancellation_requested()) std::this_thread::yield();
        cancel_current_task();
      },
      task_options(source.get_token()));
  source.cancel();
  expect(polling.wait() == task_status::canceled, "cancellation");
  expect(create_task([] {}, task_options(source.get_token())).wait() == task_status::canceled,
         "cancelled before start");
  task<void> failing = create_task([] { throw invalid_operation("probe"); });
  try {
    failing.wait();
    expect(false, "exception");
  } catch (const invalid_operation&) {
  }

  // Timers and call blocks: one-shot, repeating, stopped, and one deleted before it fires.
  {
    const task_completion_event<void> fired;
    call<int> target([fired](const int&) { fired.set(); });
    timer<int> once(1, 1, &target);
    once.start();
    task<void>(fired).wait();

    std::atomic<int> ticks{0};
    const task_completion_event<void> enough;
    call<int> counter([&ticks, enough](const int&) {
      if (++ticks == 3) enough.set();
    });
    timer<int> repeating(1, 1, &counter, true);
    repeating.start();
    task<void>(enough).wait();
    repeating.stop();

    timer<int> neverFired(60'000, 1, &target);
    neverFired.start();
  }

  // The job scheduler, with a timed job that polls for its cancellation.
  {
    Utils::Task timed(
        1, [] {}, 1);
    while (!timed.isDone()) std::this_thread::sleep_for(1ms);
    Utils::ThreadManager manager(false, 1);
    for (int i = 0; i < 8; ++i) {
      manager.addTask(i % 2 == 0 ? Utils::TaskType::Important : Utils::TaskType::Normal,
                      [] { std::this_thread::sleep_for(1ms); });
    }
    manager.addTask(Utils::TaskType::Normal, [] {
      while (!is_task_cancellation_requested()) std::this_thread::sleep_for(1ms);
    });
    manager.shutdown();
  }
  return failures;
}

}  // namespace

int main() {
  // Every task has ended when this returns, so the process exits with the pool idle.
  return useTheLayer() == 0 ? 0 : 1;
}

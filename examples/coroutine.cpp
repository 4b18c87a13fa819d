// Coroutines on the task library: one awaits task after task without holding a thread while it
// waits, another waits for an event that is never set until its token is cancelled.
#include <cstdio>

#include "threadmanager/concurrency/concurrency.h"

namespace {

Concurrency::task<int> sumOfSquares(int n) {
  int sum = 0;
  for (int i = 1; i <= n; ++i) sum += co_await Concurrency::create_task([i] { return i * i; });
  co_return sum;
}

// Runs under the token it is given; the co_await throws task_canceled once it is cancelled.
Concurrency::task<void> waitForGood(Concurrency::cancellation_token,
                                    Concurrency::task<void> never) {
  co_await never;
  std::printf("not reached\n");
}

}  // namespace

int main() {
  std::printf("sum of squares: %d\n", sumOfSquares(10).get());

  const Concurrency::cancellation_token_source source;
  const Concurrency::task_completion_event<void> neverSet;
  const Concurrency::task<void> waiting =
      waitForGood(source.get_token(), Concurrency::task<void>(neverSet));
  source.cancel();
  const bool canceled = waiting.wait() == Concurrency::task_status::canceled;
  std::printf("the waiting coroutine ended %s\n", canceled ? "cancelled" : "otherwise");
}

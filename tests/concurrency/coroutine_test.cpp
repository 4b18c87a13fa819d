#include "threadmanager/concurrency/coroutine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/heap_meter.h"
#include "support/task_outcome.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/cancel_state.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"
#include "threadmanager/concurrency/scheduling_group.h"
#include "threadmanager/concurrency/task.h"

namespace {

using namespace std::chrono_literals;
using Concurrency::cancel_current_task;
using Concurrency::cancellation_token;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::is_task_cancellation_requested;
using Concurrency::task;
using Concurrency::task_canceled;
using Concurrency::task_completion_event;
using Concurrency::task_options;
using Concurrency::task_status;
using Concurrency::when_any;
using waiting::endsWithin;
using waiting::holdsWithin;
using waiting::kDeadline;

using tasktest::Ended;
using tasktest::Outcome;
using tasktest::outcomeOf;

// A one-shot signal between a test and a coroutine, waited on with a deadline.
class Gate {
 public:
  void open() { promise_.set_value(); }
  [[nodiscard]] bool opensWithin(std::chrono::nanoseconds limit = kDeadline) const {
    return opened_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

task<int> failsWith(const char* what) {
  return create_task([what]() -> int { throw std::runtime_error(what); });
}

task<int> canceledTask() {
  const cancellation_token_source source;
  source.cancel();
  return create_task([] { return 1; }, task_options(source.get_token()));
}

// ---- What a coroutine gives, awaits and throws

struct EndCase {
  const char* name;
  std::function<task<int>()> start;
  Ended how;
  int value;          // when completed
  const char* error;  // when faulted
};

TEST(Coroutine, EndsAsItsBodyAndWhatItAwaitsEnd) {
  const EndCase cases[] = {
      {"co_return", []() -> task<int> { co_return 7; }, Ended::completed, 7, ""},
      {"throws",
       []() -> task<int> {
         throw std::runtime_error("boom");
         co_return 0;
       },
       Ended::faulted, 0, "boom"},
      {"cancel_current_task",
       []() -> task<int> {
         cancel_current_task();
         co_return 0;
       },
       Ended::canceled, 0, ""},
      {"awaits a value",
       []() -> task<int> { co_return co_await create_task([] { return 5; }) + 1; },
       Ended::completed, 6, ""},
      {"awaits a task<void>",
       []() -> task<int> {
         co_await create_task([] {});
         co_return 3;
       },
       Ended::completed, 3, ""},
      {"awaits a failure", []() -> task<int> { co_return co_await failsWith("inner"); },
       Ended::faulted, 0, "inner"},
      {"catches an awaited failure",
       []() -> task<int> {
         try {
           co_await failsWith("inner");
         } catch (const std::runtime_error&) {
           co_return -1;
         }
         co_return 0;
       },
       Ended::completed, -1, ""},
      {"awaits a cancelled task", []() -> task<int> { co_return co_await canceledTask(); },
       Ended::canceled, 0, ""},
      {"catches an awaited cancellation",
       []() -> task<int> {
         try {
           co_await canceledTask();
         } catch (const task_canceled&) {
           co_return -2;
         }
         co_return 0;
       },
       Ended::completed, -2, ""},
      {"awaits ||",
       []() -> task<int> {
         const task_completion_event<bool> never;
         co_return co_await (task<bool>(never) || create_task([] { return true; })) ? 1 : 0;
       },
       Ended::completed, 1, ""},
      {"awaits || of task<void>",
       []() -> task<int> {
         const task_completion_event<void> never;
         co_await (task<void>(never) || create_task([] {}));
         co_return 4;
       },
       Ended::completed, 4, ""},
      {"awaits when_any of task<void>",
       []() -> task<int> {
         const task_completion_event<void> never;
         const std::vector<task<void>> inputs{task<void>(never), create_task([] {})};
         co_return static_cast<int>(co_await when_any(inputs.begin(), inputs.end()));
       },
       Ended::completed, 1, ""},
      {"awaits && of task<void>, one failing",
       []() -> task<int> {
         const task_completion_event<void> never;
         co_await (task<void>(never) && failsWith("inner").then([](int) {}));
         co_return 0;
       },
       Ended::faulted, 0, "inner"},
      {"awaits a continuation",
       []() -> task<int> {
         co_return co_await create_task([] { return 2; }).then([](int v) { return v * 10; });
       },
       Ended::completed, 20, ""},
      {"awaits an empty handle", []() -> task<int> { co_return co_await task<int>(); },
       Ended::faulted, 0, "co_await on an empty task handle"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const task<int> t = c.start();
    const Outcome outcome = outcomeOf(t);
    EXPECT_EQ(outcome.how, c.how);
    if (c.how == Ended::completed) {
      EXPECT_EQ(t.get(), c.value);
    }
    if (c.how == Ended::faulted) {
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

template <class Promise, class Awaitable>
concept Awaits = requires(Promise& promise, Awaitable awaitable) {
  promise.await_transform(std::move(awaitable));
};
static_assert(Awaits<Concurrency::internal::TaskPromise<int>, task<bool>>);
static_assert(Awaits<Concurrency::internal::TaskPromise<void>, task<void>>);
static_assert(!Awaits<Concurrency::internal::TaskPromise<int>, std::suspend_always>,
              "a coroutine returning a task awaits only tasks");

task<int> awaitsAndAdds(task<int> awaited, int more) { co_return co_await awaited + more; }

// An event's task: the coroutine is suspended until set() and is given its value.
TEST(Coroutine, AwaitsAnEventUntilItIsSet) {
  const task_completion_event<int> event;
  const task<int> sum = awaitsAndAdds(task<int>(event), 1);
  EXPECT_FALSE(sum.is_done());
  event.set(41);
  EXPECT_EQ(sum.get(), 42);
}

// ---- Where it runs

// The body does not run inside the call: it waits for the call to have returned, which it never
// sees when it runs on the calling thread.
TEST(Coroutine, StartsOnThePoolAfterTheCallHasReturned) {
  Gate callReturned;
  std::thread::id ranOn;
  const auto body = [](const Gate* returned, std::thread::id* where) -> task<bool> {
    *where = std::this_thread::get_id();
    co_return returned->opensWithin();
  };
  const task<bool> t = body(&callReturned, &ranOn);
  callReturned.open();
  EXPECT_TRUE(t.get());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// After a suspension the rest runs on the pool, not inside the set() that ended the awaited
// task: it waits for set() to have returned.
TEST(Coroutine, ResumesOnThePoolNotInsideTheCallThatEndedTheAwaitedTask) {
  const task_completion_event<int> event;
  Gate suspending;
  Gate setReturned;
  std::thread::id resumedOn;
  const auto body = [](task<int> awaited, Gate* atAwait, const Gate* returned,
                       std::thread::id* where) -> task<bool> {
    atAwait->open();
    const int value = co_await awaited;
    *where = std::this_thread::get_id();
    co_return value == 3 && returned->opensWithin();
  };
  const task<bool> t = body(task<int>(event), &suspending, &setReturned, &resumedOn);
  ASSERT_TRUE(suspending.opensWithin());
  event.set(3);
  setReturned.open();
  EXPECT_TRUE(t.get());
  EXPECT_NE(resumedOn, std::this_thread::get_id());
}

// Suspended coroutines hold no thread: many more than the pool has threads all reach their
// co_await and wait there, and all go on once the event is set.
TEST(Coroutine, SuspendedCoroutinesHoldNoThread) {
  const std::size_t count = 2 * Concurrency::internal::poolStats().maxThreads;
  const task_completion_event<int> event;
  std::atomic<std::size_t> reached{0};
  const auto body = [](task<int> awaited, std::atomic<std::size_t>* atAwait) -> task<int> {
    atAwait->fetch_add(1);
    co_return co_await awaited;
  };
  std::vector<task<int>> waiting;
  for (std::size_t i = 0; i < count; ++i) waiting.push_back(body(task<int>(event), &reached));
  EXPECT_TRUE(holdsWithin([&] { return reached.load() == count; })) << reached.load();
  event.set(1);
  for (const task<int>& t : waiting) ASSERT_EQ(t.get(), 1);
}

// Resumed segments that block count as bodies: of as many of them as the pool has threads, the
// pool's bound of bodies run and the rest wait for a body thread, and a step still finds a
// thread of its own.
TEST(Coroutine, BlockingSegmentsCountAsBodiesSoStepsStillRun) {
  const Concurrency::internal::PoolStats pool = Concurrency::internal::poolStats();
  const task_completion_event<int> event;
  Gate release;
  std::atomic<std::size_t> blocking{0};
  const auto body = [](task<int> awaited, std::atomic<std::size_t>* inSegment,
                       const Gate* released) -> task<bool> {
    co_await awaited;
    inSegment->fetch_add(1);
    co_return released->opensWithin(2 * kDeadline);
  };
  std::vector<task<bool>> segments;
  for (std::size_t i = 0; i < pool.maxThreads; ++i) {
    segments.push_back(body(task<int>(event), &blocking, &release));
  }
  event.set(1);
  EXPECT_TRUE(holdsWithin([&] {
    return blocking.load() == pool.maxBodies &&
           Concurrency::internal::poolStats().waitingBodies == pool.maxThreads - pool.maxBodies;
  })) << blocking.load()
      << " segments run, " << Concurrency::internal::poolStats().waitingBodies << " wait";
  const task_completion_event<int> antecedent;
  const task<int> step = task<int>(antecedent).then([](int value) { return value + 1; });
  antecedent.set(1);
  EXPECT_TRUE(endsWithin(step));
  release.open();
  for (const task<bool>& segment : segments) EXPECT_TRUE(segment.get());
}

// A coroutine made in a scheduling_group's scope runs as bodies of that group: with the pool's
// own group holding all the bodies it may run, blocked, the coroutine still starts, resumes and
// ends.
TEST(Coroutine, SegmentsAreBodiesOfTheGroupOfTheScopeItWasMadeIn) {
  const Concurrency::internal::PoolStats pool = Concurrency::internal::poolStats();
  Gate release;
  std::atomic<std::size_t> blocked{0};
  std::vector<task<bool>> bodies;
  for (std::size_t i = 0; i < pool.maxBodies; ++i) {
    bodies.push_back(create_task([&blocked, &release] {
      blocked.fetch_add(1);
      return release.opensWithin(2 * kDeadline);
    }));
  }
  ASSERT_TRUE(holdsWithin([&] { return blocked.load() == pool.maxBodies; })) << blocked.load();
  const Concurrency::scheduling_group group;
  const task_completion_event<int> event;
  task<int> resumed;
  {
    const Concurrency::scheduling_group::scope scope(group);
    resumed = awaitsAndAdds(task<int>(event), 1);
  }
  event.set(1);
  EXPECT_TRUE(endsWithin(resumed));
  release.open();
  for (const task<bool>& body : bodies) EXPECT_TRUE(body.get());
  EXPECT_EQ(resumed.get(), 2);
}

task<int> chain(int left) {
  if (left == 0) co_return 0;
  co_return co_await chain(left - 1) + 1;
}

// Each coroutine of the chain starts on the pool and is resumed from it, so the depth of the
// chain costs no stack.
TEST(Coroutine, ALongChainOfCoroutinesAwaitingTheNextEnds) {
  constexpr int kDepth = 100'000;
  EXPECT_EQ(chain(kDepth).get(), kDepth);
}

// ---- Frame lifetime

// The copies of a Tracked alive, and how many went after the task that holds them had ended,
// once the test has made that task known.
struct Watch {
  std::atomic<int> live{0};
  std::atomic<const task<int>*> owner{nullptr};
  std::atomic<int> destroyedAfterTheEnd{0};
};

class Tracked {
 public:
  explicit Tracked(Watch& watch) : watch_(&watch) { watch_->live.fetch_add(1); }
  Tracked(const Tracked& other) : watch_(other.watch_) { watch_->live.fetch_add(1); }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    const task<int>* owner = watch_->owner.load();
    if (owner != nullptr && owner->is_done()) watch_->destroyedAfterTheEnd.fetch_add(1);
    watch_->live.fetch_sub(1);
  }

 private:
  Watch* watch_;
};

enum class Ending { returns, throws, cancelledWhileAwaiting, cancelledBeforeStart, eventDropped };

struct LifetimeCase {
  const char* name;
  Ending ending;
  Ended how;
};

task<int> holds(cancellation_token, Tracked, Ending ending,
                std::shared_ptr<std::optional<task_completion_event<int>>> event, Gate* suspending,
                std::atomic<bool>* ran) {
  ran->store(true);
  if (ending == Ending::throws) throw std::runtime_error("thrown");
  if (ending == Ending::returns) co_return 1;
  task<int> awaited(**event);
  suspending->open();
  co_return co_await std::move(awaited);
}

// The frame, with the parameters it holds, is destroyed once, before the task ends, however it
// ends. A coroutine cancelled before it starts never runs; one awaiting an event that everybody
// lets go unset ends cancelled, the frame holding nothing that keeps the event. The cases that
// the test ends itself, once the task is known, see the order for sure.
TEST(Coroutine, TheFrameGoesOnceBeforeTheTaskEnds) {
  const LifetimeCase cases[] = {
      {"returns", Ending::returns, Ended::completed},
      {"throws", Ending::throws, Ended::faulted},
      {"cancelled while awaiting", Ending::cancelledWhileAwaiting, Ended::canceled},
      {"cancelled before it starts", Ending::cancelledBeforeStart, Ended::canceled},
      {"awaits an event let go unset", Ending::eventDropped, Ended::canceled},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    std::atomic<bool> ran{false};
    Gate suspending;
    const cancellation_token_source source;
    if (c.ending == Ending::cancelledBeforeStart) source.cancel();
    auto event = std::make_shared<std::optional<task_completion_event<int>>>(std::in_place);
    const task<int> t =
        holds(source.get_token(), Tracked(watch), c.ending, event, &suspending, &ran);
    watch.owner.store(&t);
    if (c.ending == Ending::cancelledWhileAwaiting || c.ending == Ending::eventDropped) {
      ASSERT_TRUE(suspending.opensWithin());
      if (c.ending == Ending::cancelledWhileAwaiting) source.cancel();
      if (c.ending == Ending::eventDropped) event->reset();
    }
    event.reset();
    ASSERT_TRUE(endsWithin(t));
    ASSERT_TRUE(holdsWithin([&] { return watch.live.load() == 0; })) << watch.live.load();
    EXPECT_EQ(watch.destroyedAfterTheEnd.load(), 0);
    EXPECT_EQ(outcomeOf(t).how, c.how);
    EXPECT_EQ(ran.load(), c.ending != Ending::cancelledBeforeStart);
  }
}

// ---- Cancellation

// What the coroutine under test saw when its co_await threw task_canceled.
struct Report {
  Gate suspending;
  task_completion_event<bool> sawCancel;  // is_task_cancellation_requested() at that point
};

task<int> awaitsAndReports(task<int> awaited, Report* report) {
  bool canceled = false;
  try {
    report->suspending.open();
    co_return co_await awaited;
  } catch (const task_canceled&) {
    canceled = true;
    report->sawCancel.set(is_task_cancellation_requested());
  }
  if (canceled) throw task_canceled();
  co_return 0;
}

// The same, with a token of its own.
task<int> givenToken(cancellation_token, task<int> awaited, Report* report) {
  bool canceled = false;
  try {
    report->suspending.open();
    co_return co_await awaited;
  } catch (const task_canceled&) {
    canceled = true;
    report->sawCancel.set(is_task_cancellation_requested());
  }
  if (canceled) throw task_canceled();
  co_return 0;
}

task<int> outerCoroutine(cancellation_token, task<int> awaited, Report* report) {
  co_return co_await awaitsAndReports(std::move(awaited), report);
}

task<int> outerWithOptions(task_options, task<int> awaited, Report* report) {
  co_return co_await awaitsAndReports(std::move(awaited), report);
}

struct TokenCase {
  const char* name;
  std::function<task<int>(cancellation_token, task<int>, Report*)> start;
};

// A cancel resumes an awaiting coroutine at once, without waiting for the task it awaits,
// whichever way the coroutine got its token and whether the source or the layer's timer thread
// cancels; it sees the request and ends cancelled.
TEST(CoroutineCancellation, ACancelResumesTheAwaitAtOnceWhereverTheTokenCameFrom) {
  const TokenCase cases[] = {
      {"a parameter", givenToken},
      {"create_task's options",
       [](cancellation_token token, task<int> awaited, Report* report) {
         return create_task([awaited, report] { return awaitsAndReports(awaited, report); },
                            task_options(token));
       }},
      {"the coroutine that calls it", outerCoroutine},
      {"the task_options of the coroutine that calls it",
       [](cancellation_token token, task<int> awaited, Report* report) {
         return outerWithOptions(task_options(std::move(token)), std::move(awaited), report);
       }},
  };
  for (const bool fromTimerThread : {false, true}) {
    for (const TokenCase& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(fromTimerThread ? "cancelled from the timer thread" : "cancelled by the source");
      const cancellation_token_source source;
      const task_completion_event<int> neverSet;
      Report report;
      const task<int> t = c.start(source.get_token(), task<int>(neverSet), &report);
      ASSERT_TRUE(report.suspending.opensWithin());
      if (fromTimerThread) {
        EXPECT_TRUE(Concurrency::internal::cancelFromTimerThread(
            Concurrency::internal::CancelAccess::state(source)));
      } else {
        source.cancel();
      }
      ASSERT_TRUE(endsWithin(t));
      EXPECT_EQ(outcomeOf(t).how, Ended::canceled);
      const task<bool> saw(report.sawCancel);
      ASSERT_TRUE(endsWithin(saw));
      EXPECT_TRUE(saw.get());
    }
  }
}

// Whether its co_await threw std::bad_alloc, allocations failing on its thread meanwhile.
task<bool> awaitsWhileAllocationsFail(cancellation_token, task<int> awaited) {
  bool threw = false;
  {
    const Concurrency::testing::FailingAllocations failing;
    try {
      co_await awaited;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  co_return threw;
}

// The first suspension under a token makes the token's record of its waiters: when that fails,
// the co_await throws std::bad_alloc without suspending, and leaves the token as it was.
TEST(CoroutineCancellation, AnAwaitWhoseTokenCannotListItThrowsBadAllocAndGoesOn) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  const cancellation_token_source source;
  const task_completion_event<int> neverSet;
  const task<bool> t = awaitsWhileAllocationsFail(source.get_token(), task<int>(neverSet));
  ASSERT_TRUE(endsWithin(t));
  EXPECT_TRUE(t.get());
  source.cancel();
  EXPECT_TRUE(source.get_token().is_canceled());
}

task<int> detached(cancellation_token, task<int> awaited) { co_return co_await awaited; }

task<int> startsDetached(cancellation_token, task<int> awaited, task<int>* inner, Gate* started) {
  *inner = detached(cancellation_token::none(), std::move(awaited));
  started->open();
  co_return co_await *inner;
}

// A coroutine given cancellation_token::none() is not cancelled with the one that calls it.
TEST(CoroutineCancellation, AGivenTokenWinsOverTheCallersOne) {
  const cancellation_token_source source;
  const task_completion_event<int> event;
  task<int> inner;
  Gate started;
  const task<int> outer = startsDetached(source.get_token(), task<int>(event), &inner, &started);
  ASSERT_TRUE(started.opensWithin());
  source.cancel();
  ASSERT_TRUE(endsWithin(outer));
  EXPECT_EQ(outcomeOf(outer).how, Ended::canceled);
  EXPECT_FALSE(inner.is_done());
  event.set(5);
  EXPECT_EQ(inner.get(), 5);
}

struct Seen {
  bool atStart = true;
  bool afterResuming = true;
  bool afterCancel = false;
};

task<void> queriesInEachSegment(cancellation_token, task<int> awaited, Seen* seen, Gate* resumed,
                                const Gate* canceled) {
  seen->atStart = is_task_cancellation_requested();
  co_await awaited;
  seen->afterResuming = is_task_cancellation_requested();
  resumed->open();
  if (!canceled->opensWithin()) co_return;
  seen->afterCancel = is_task_cancellation_requested();
  cancel_current_task();
}

// After a resumption the queries answer for the coroutine's token as in a task body, and
// cancel_current_task() ends it cancelled.
TEST(CoroutineCancellation, TheQueriesWorkInASegmentAfterAResumption) {
  const cancellation_token_source source;
  const task_completion_event<int> event;
  Seen seen;
  Gate resumed;
  Gate canceled;
  const task<void> t =
      queriesInEachSegment(source.get_token(), task<int>(event), &seen, &resumed, &canceled);
  event.set(1);
  ASSERT_TRUE(resumed.opensWithin());
  source.cancel();
  canceled.open();
  ASSERT_TRUE(endsWithin(t));
  EXPECT_EQ(outcomeOf(t).how, Ended::canceled);
  EXPECT_FALSE(seen.atStart);
  EXPECT_FALSE(seen.afterResuming);
  EXPECT_TRUE(seen.afterCancel);
}

task<int> keepsAwaitingAfterACancel(task<int> first, task<int> second) {
  bool caught = false;
  try {
    co_await first;
  } catch (const task_canceled&) {
    caught = true;
  }
  if (!caught) co_return 0;
  try {
    co_await second;
  } catch (const task_canceled&) {
    co_return -1;
  }
  co_return 1;
}

// Once the token is cancelled every co_await throws task_canceled, even of a task that has
// completed; a coroutine that catches it may still co_return.
TEST(CoroutineCancellation, EveryCoAwaitAfterTheCancelThrows) {
  const cancellation_token_source source;
  const task_completion_event<int> neverSet;
  const task<int> done = create_task([] { return 1; });
  done.wait();
  const task<int> t =
      create_task([&] { return keepsAwaitingAfterACancel(task<int>(neverSet), done); },
                  task_options(source.get_token()));
  source.cancel();
  ASSERT_TRUE(endsWithin(t));
  // Cancelled before the body ran, the task ends cancelled; after, the coroutine catches.
  if (outcomeOf(t).how == Ended::completed) {
    EXPECT_EQ(t.get(), -1);
  }
}

// Awaits `done`, a completed task, three times once its token has been cancelled, counting the
// task_canceled it catches; before that it awaits `first`, cancelling the token itself first
// when `cancelInside`, and setting `reached` just before. Gives ten times what it caught at
// `first` (1 or 0) plus that count.
task<int> awaitsCompletedTasksOnceCancelled(cancellation_token token,
                                            const cancellation_token_source* source,
                                            bool cancelInside, task<int> first, task<int> done,
                                            task_completion_event<void> reached) {
  static_cast<void>(token);  // the coroutine's token: the first among its parameters
  if (cancelInside) source->cancel();
  int caughtFirst = 0;
  try {
    reached.set();
    static_cast<void>(co_await first);
  } catch (const task_canceled&) {
    caughtFirst = 1;
  }
  int caught = 0;
  for (int i = 0; i < 3; ++i) {
    try {
      static_cast<void>(co_await done);
    } catch (const task_canceled&) {
      ++caught;
    }
  }
  co_return caughtFirst * 10 + caught;
}

// Once the coroutine's token is cancelled, from inside the coroutine or by another thread while
// it waits, every later co_await throws task_canceled, also of a task that has completed.
TEST(CoroutineCancellation, EveryCoAwaitOnceTheTokenIsCancelledThrowsEvenOfACompletedTask) {
  const task<int> done = create_task([] { return 1; });
  ASSERT_EQ(done.wait(), task_status::completed);
  for (const bool cancelInside : {true, false}) {
    const char* const how = cancelInside ? "cancelled inside" : "cancelled while it waits";
    const cancellation_token_source source;
    const task_completion_event<int> neverSet;
    const task_completion_event<void> reached;
    const task<int> t =
        awaitsCompletedTasksOnceCancelled(source.get_token(), &source, cancelInside,
                                          cancelInside ? done : task<int>(neverSet), done, reached);
    if (!cancelInside) {
      // Cancelled before its first segment began, the coroutine would end unrun.
      ASSERT_TRUE(endsWithin(task<void>(reached))) << how;
      source.cancel();
    }
    ASSERT_TRUE(endsWithin(t)) << how;
    ASSERT_EQ(t.wait(), task_status::completed) << how;
    EXPECT_EQ(t.get(), 13) << how;
  }
}

// What a ContextProbe saw, shared with the test.
struct ProbeRecord {
  bool sawRequest = true;
  std::thread::id ranOn;
  task_completion_event<void> ran;  // set once the fields are written
};

// Runs on a pool thread, outside any task, records what the thread's cancellation context says
// there and deletes itself.
class ContextProbe final : public Concurrency::internal::WorkItem {
 public:
  explicit ContextProbe(std::shared_ptr<ProbeRecord> record) : record_(std::move(record)) {}
  void execute() noexcept override {
    const std::shared_ptr<ProbeRecord> record = std::move(record_);
    delete this;
    record->sawRequest = is_task_cancellation_requested();
    record->ranOn = std::this_thread::get_id();
    record->ran.set();
  }

 private:
  ~ContextProbe() = default;
  std::shared_ptr<ProbeRecord> record_;
};

task<void> schedulesAProbeWhenCancelled(task<int> awaited, ContextProbe* probe,
                                        std::thread::id* ranOn, Gate* suspending) {
  bool caught = false;
  try {
    suspending->open();
    co_await awaited;
  } catch (const task_canceled&) {
    caught = true;
  }
  if (!caught) co_return;
  // From a pool thread the probe becomes the item this thread runs next.
  *ranOn = std::this_thread::get_id();
  Concurrency::internal::schedule(probe);
}

// The segment's token does not stay with its thread: the item that thread runs next, outside
// any task, sees no cancellation request, though the segment ran under a cancelled token.
TEST(CoroutineCancellation, NoContextLeaksFromASegmentToWhatTheThreadRunsNext) {
  constexpr int kMaxRounds = 200;
  int sameThread = 0;
  for (int round = 0; round < kMaxRounds && sameThread < 5; ++round) {
    const cancellation_token_source source;
    const task_completion_event<int> neverSet;
    const auto record = std::make_shared<ProbeRecord>();
    auto* probe = new ContextProbe(record);
    std::thread::id segmentRanOn;
    Gate suspending;
    const task<void> t = create_task(
        [&] {
          return schedulesAProbeWhenCancelled(task<int>(neverSet), probe, &segmentRanOn,
                                              &suspending);
        },
        task_options(source.get_token()));
    ASSERT_TRUE(suspending.opensWithin());
    source.cancel();
    ASSERT_TRUE(endsWithin(task<void>(record->ran)));
    ASSERT_TRUE(endsWithin(t));
    if (record->ranOn != segmentRanOn) continue;
    ++sameThread;
    EXPECT_FALSE(record->sawRequest);
  }
  EXPECT_GT(sameThread, 0) << "the probe never ran on the segment's thread";
}

task<int> awaitsInALoop(int turns, std::atomic<int>* started) {
  started->fetch_add(1);
  int sum = 0;
  for (int i = 0; i < turns; ++i) sum += co_await create_task([] { return 1; });
  co_return sum;
}

// Many coroutines await task after task under one token while it is cancelled: each ends,
// completed with every turn or cancelled, whichever of its task's end and the cancel comes
// first at each await.
TEST(CoroutineCancellation, ACancelRacingTheAwaitedTasksEndsEveryCoroutineOnce) {
  constexpr int kCoroutines = 64;
  constexpr int kTurns = 500;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled midway" : "not cancelled");
    const cancellation_token_source source;
    std::atomic<int> started{0};
    std::vector<task<int>> loops;
    for (int i = 0; i < kCoroutines; ++i) {
      loops.push_back(create_task([&started] { return awaitsInALoop(kTurns, &started); },
                                  task_options(source.get_token())));
    }
    ASSERT_TRUE(holdsWithin([&] { return started.load() == kCoroutines; }));
    if (cancel) source.cancel();
    for (const task<int>& loop : loops) {
      ASSERT_TRUE(endsWithin(loop));
      const Outcome outcome = outcomeOf(loop);
      if (!cancel) {
        ASSERT_EQ(outcome.how, Ended::completed);
      }
      if (outcome.how == Ended::completed) {
        EXPECT_EQ(loop.get(), kTurns);
      } else {
        EXPECT_EQ(outcome.how, Ended::canceled);
      }
    }
  }
}

task<void> awaitsUnderToken(task<void> awaited, cancellation_token) { co_await awaited; }

// Coroutines whose token is cancelled while they await an event that stays unset take their
// registration off the event as they stop waiting: a long-lived event that every job awaits,
// as a stop signal, keeps nothing of the jobs that have ended.
TEST(CoroutineCancellation, ACancelledAwaitLeavesNothingOnTheEventItAwaited) {
  if (!Concurrency::testing::kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr int kRounds = 4;
  constexpr int kPerRound = 10'000;
  constexpr std::int64_t kBytesPerAwait = 16;
  const task_completion_event<void> never;
  const task<void> awaited(never);
  std::vector<task<void>> waiting;
  waiting.reserve(kPerRound);
  {
    const cancellation_token_source warmUp;
    waiting.push_back(awaitsUnderToken(awaited, warmUp.get_token()));
    warmUp.cancel();
    ASSERT_TRUE(endsWithin(waiting.back()));
    waiting.clear();
  }
  const Concurrency::testing::Live before = Concurrency::testing::liveHeap();
  for (int round = 0; round < kRounds; ++round) {
    const cancellation_token_source source;
    for (int i = 0; i < kPerRound; ++i) {
      waiting.push_back(awaitsUnderToken(awaited, source.get_token()));
    }
    source.cancel();
    for (const task<void>& job : waiting) {
      ASSERT_TRUE(endsWithin(job));
      ASSERT_EQ(outcomeOf(job).how, Ended::canceled);
    }
    waiting.clear();
  }
  const Concurrency::testing::Live held = Concurrency::testing::liveHeap() - before;
  std::cout << "[ figures  ] " << kRounds * kPerRound
            << " cancelled awaits of one unset event: " << held.bytes << " B in " << held.blocks
            << " blocks held\n";
  EXPECT_LT(held.bytes, kRounds * kPerRound * kBytesPerAwait)
      << held.blocks << " blocks held for " << kRounds * kPerRound << " cancelled awaits";
}

// A cancel that races the end of the awaited event, its set() or its destruction unset, ends
// every coroutine once, cancelled or with the event's end, and leaves nothing behind.
TEST(CoroutineCancellation, ACancelRacingTheEventsEndOrDestructionEndsEveryCoroutineOnce) {
  constexpr int kCoroutines = 200;
  constexpr int kRounds = 50;
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "event destroyed unset" : "event set");
    // Round 0 is a warm-up: the pool threads that a burst makes keep their start-up blocks
    // (more of them on some standard libraries), so the heap is read once they are there.
    Concurrency::testing::Live before{};
    for (int round = 0; round <= kRounds; ++round) {
      if (round == 1) before = Concurrency::testing::liveHeap();
      const cancellation_token_source source;
      std::vector<task<void>> waiting;
      {
        std::optional<task_completion_event<void>> event(std::in_place);
        for (int i = 0; i < kCoroutines; ++i) {
          waiting.push_back(awaitsUnderToken(task<void>(*event), source.get_token()));
        }
        std::thread canceller([&source] { source.cancel(); });
        if (destroyed) {
          event.reset();
        } else {
          event->set();
        }
        canceller.join();
      }
      for (const task<void>& job : waiting) {
        ASSERT_TRUE(endsWithin(job));
        const Ended how = outcomeOf(job).how;
        ASSERT_TRUE(how == Ended::canceled || (!destroyed && how == Ended::completed));
      }
    }
    if (Concurrency::testing::kHeapIsMetered) {
      // A thread that the pool adds under the burst keeps its start-up blocks until it
      // retires: a slack of blocks that one coroutine's in a hundred would exceed.
      constexpr std::int64_t kSlackBlocks = 32;
      EXPECT_TRUE(holdsWithin([&] {
        return (Concurrency::testing::liveHeap() - before).blocks <= kSlackBlocks;
      })) << (Concurrency::testing::liveHeap() - before).blocks
          << " blocks held";
    }
  }
}

}  // namespace

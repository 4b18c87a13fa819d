#include "threadmanager/concurrency/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/task_outcome.h"
#include "support/waiting.h"
#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/exceptions.h"
#include "threadmanager/concurrency/internal/scheduler.h"
#include "threadmanager/concurrency/internal/work_item.h"

namespace {

using namespace std::chrono_literals;
using Concurrency::cancel_current_task;
using Concurrency::cancellation_token_source;
using Concurrency::create_task;
using Concurrency::invalid_operation;
using Concurrency::task;
using Concurrency::task_canceled;
using Concurrency::task_completion_event;
using Concurrency::task_options;
using Concurrency::task_status;
using waiting::Countdown;
using waiting::endsWithin;
using waiting::kDeadline;

using tasktest::Ended;
using tasktest::Outcome;
using tasktest::outcomeOf;

// Counts down when the closure that owns it is destroyed (moved-from copies do not count), which
// for a task body or step is once it has run or been skipped, or when a state that never ran
// it is freed.
class DestructionTracker {
 public:
  explicit DestructionTracker(Countdown& countdown) : countdown_(&countdown) {}
  DestructionTracker(DestructionTracker&& other) noexcept
      : countdown_(std::exchange(other.countdown_, nullptr)) {}
  DestructionTracker(const DestructionTracker&) = delete;
  DestructionTracker& operator=(const DestructionTracker&) = delete;
  DestructionTracker& operator=(DestructionTracker&&) = delete;
  ~DestructionTracker() {
    if (countdown_ != nullptr) countdown_->countDown();
  }

 private:
  Countdown* countdown_;
};

TEST(CreateTask, TaskTypeFollowsWhatTheBodyReturns) {
  auto none = create_task([] {});
  auto flag = create_task([] { return true; });
  auto number = create_task([] { return 41; });
  auto afterFlag = flag.then([](bool value) { return !value; });
  auto afterNone = none.then([] { return 1; });
  auto unwrapped = none.then([] { return create_task([] { return true; }); });
  static_assert(std::is_same_v<decltype(none), task<void>>);
  static_assert(std::is_same_v<decltype(flag), task<bool>>);
  static_assert(std::is_same_v<decltype(number), task<int>>);
  static_assert(std::is_same_v<decltype(afterFlag), task<bool>>);
  static_assert(std::is_same_v<decltype(afterNone), task<int>>);
  static_assert(std::is_same_v<decltype(unwrapped), task<bool>>);

  EXPECT_EQ(number.then([](int value) { return value + 1; }).get(), 42);
  EXPECT_FALSE(afterFlag.get());
  EXPECT_EQ(afterNone.get(), 1);
  EXPECT_TRUE(unwrapped.get());
}

TEST(CreateTask, AcceptsAMoveOnlyBody) {
  auto t = create_task([owned = std::make_unique<int>(5)] { return *owned; });
  EXPECT_EQ(t.get(), 5);
}

TEST(CreateTask, BodyWhoseTokenIsCancelledBeforeItStartsNeverRuns) {
  const cancellation_token_source source;
  source.cancel();
  std::atomic<bool> ran{false};
  auto t = create_task([&ran] { ran = true; }, task_options(source.get_token()));

  EXPECT_EQ(t.wait(), task_status::canceled);
  EXPECT_THROW(t.get(), task_canceled);
  EXPECT_FALSE(ran);
}

TEST(CreateTask, BodyThatReturnsCompletesEvenWhenCancelledMeanwhile) {
  const cancellation_token_source source;
  std::promise<void> started;
  std::promise<void> cancelled;
  auto t = create_task(
      [&started, proceed = cancelled.get_future()] {
        started.set_value();
        proceed.wait();
        return 7;
      },
      task_options(source.get_token()));
  started.get_future().wait();
  source.cancel();
  cancelled.set_value();

  EXPECT_EQ(t.wait(), task_status::completed);
  EXPECT_EQ(t.get(), 7);
}

TEST(CreateTask, BodyRunsOnAPoolThreadExactlyOnce) {
  std::atomic<int> runs{0};
  auto t = create_task([&runs] {
    ++runs;
    return std::this_thread::get_id();
  });
  std::vector<task<void>> steps;
  for (int i = 0; i < 50; ++i) steps.push_back(t.then([](std::thread::id) {}));
  for (const auto& step : steps) step.wait();

  EXPECT_NE(t.get(), std::this_thread::get_id());
  EXPECT_EQ(runs, 1);
}

TEST(TaskExceptions, AreKeptAndRethrownByEveryWaitAndGet) {
  auto t = create_task([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(t.wait(), std::runtime_error);
  EXPECT_TRUE(t.is_done());
  for (int i = 0; i < 2; ++i) {
    try {
      (void)t.get();
      ADD_FAILURE() << "get() returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }
}

// Nobody ever retrieves these exceptions. The process must go on, and the states (with their
// exceptions) must be freed: the leak checker of the asan build sees any that is not.
TEST(TaskExceptions, UnobservedOnesAreDroppedSilently) {
  constexpr int kTasks = 100;
  Countdown freed(2 * kTasks + 1);
  for (int i = 0; i < kTasks; ++i) {
    (void)create_task([tracker = DestructionTracker(freed)] {
      throw std::runtime_error("lost");
    }).then([tracker = DestructionTracker(freed)] {});
  }
  {
    const task_completion_event<void> event;
    (void)task<void>(event).then([tracker = DestructionTracker(freed)] {});
    event.set_exception(std::make_exception_ptr(std::logic_error("lost too")));
  }
  EXPECT_TRUE(freed.reachesZeroWithin(kDeadline));
}

enum class Antecedent { completes, throws, cancelsItself, cancelledBeforeStart };

struct ContinuationCase {
  const char* name;
  Antecedent antecedent;
  bool stepTokenCancelled;
  bool stepRuns;
  Ended ends;
};

void PrintTo(const ContinuationCase& c, std::ostream* out) { *out << c.name; }

class Continuation : public testing::TestWithParam<ContinuationCase> {};

TEST_P(Continuation, RunsOnlyAfterAValueAndOtherwiseEndsAsItsAntecedent) {
  const ContinuationCase& c = GetParam();
  const cancellation_token_source antecedentSource;
  if (c.antecedent == Antecedent::cancelledBeforeStart) antecedentSource.cancel();
  const cancellation_token_source stepSource;
  if (c.stepTokenCancelled) stepSource.cancel();

  auto antecedent = create_task(
      [kind = c.antecedent] {
        if (kind == Antecedent::throws) throw std::runtime_error("boom");
        if (kind == Antecedent::cancelsItself) cancel_current_task();
      },
      task_options(antecedentSource.get_token()));
  bool stepRan = false;  // published by the step's end, which wait() sees
  auto step = antecedent.then([&stepRan] { stepRan = true; }, task_options(stepSource.get_token()));

  const Outcome outcome = outcomeOf(step);
  EXPECT_EQ(outcome.how, c.ends);
  if (c.ends == Ended::faulted) {
    EXPECT_EQ(outcome.error, "boom");
  }
  EXPECT_EQ(stepRan, c.stepRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Continuation,
    testing::Values(
        ContinuationCase{"AfterAValue", Antecedent::completes, false, true, Ended::completed},
        ContinuationCase{"WithItsTokenCancelled", Antecedent::completes, true, false,
                         Ended::canceled},
        ContinuationCase{"AfterAFailure", Antecedent::throws, false, false, Ended::faulted},
        ContinuationCase{"AfterAFailureWithItsTokenCancelled", Antecedent::throws, true, false,
                         Ended::faulted},
        ContinuationCase{"AfterACancelCurrentTask", Antecedent::cancelsItself, false, false,
                         Ended::canceled},
        ContinuationCase{"AfterABodyThatNeverRan", Antecedent::cancelledBeforeStart, false, false,
                         Ended::canceled},
        ContinuationCase{"AfterABodyThatNeverRanWithItsTokenCancelled",
                         Antecedent::cancelledBeforeStart, true, false, Ended::canceled}),
    [](const testing::TestParamInfo<ContinuationCase>& tested) { return tested.param.name; });

// A step that takes the task runs however its antecedent ended, and learns how from it; its
// own token still keeps it from running.
TEST(TaskBasedContinuation, RunsHoweverItsAntecedentEndedAndSeesHow) {
  const struct {
    Antecedent antecedent;
    const char* seen;
  } cases[] = {
      {Antecedent::completes, "completed"},
      {Antecedent::throws, "threw boom"},
      {Antecedent::cancelsItself, "canceled"},
      {Antecedent::cancelledBeforeStart, "canceled"},
  };
  for (const auto& c : cases) {
    const cancellation_token_source source;
    if (c.antecedent == Antecedent::cancelledBeforeStart) source.cancel();
    auto antecedent = create_task(
        [kind = c.antecedent] {
          if (kind == Antecedent::throws) throw std::runtime_error("boom");
          if (kind == Antecedent::cancelsItself) cancel_current_task();
        },
        task_options(source.get_token()));
    auto step = antecedent.then([](const task<void>& ended) -> std::string {
      EXPECT_TRUE(ended.is_done());
      try {
        return ended.wait() == task_status::completed ? "completed" : "canceled";
      } catch (const std::runtime_error& error) {
        return std::string("threw ") + error.what();
      }
    });
    EXPECT_EQ(step.get(), c.seen);
  }

  const cancellation_token_source stepSource;
  stepSource.cancel();
  bool stepRan = false;
  auto skipped =
      create_task([] {
        return 1;
      }).then([&stepRan](task<int>) { stepRan = true; }, task_options(stepSource.get_token()));
  EXPECT_EQ(skipped.wait(), task_status::canceled);
  EXPECT_FALSE(stepRan);
  EXPECT_EQ(create_task([] { return 5; }).then([](task<int> t) { return t.get() * 2; }).get(), 10);
}

TEST(Continuation, FailureTravelsDownAChainOfSkippedSteps) {
  std::atomic<int> stepsRun{0};
  auto last = create_task([]() -> int { throw std::out_of_range("deep"); })
                  .then([&stepsRun](int value) {
                    ++stepsRun;
                    return value;
                  })
                  .then([&stepsRun](int) { ++stepsRun; })
                  .then([&stepsRun] { ++stepsRun; });
  EXPECT_THROW(last.get(), std::out_of_range);
  EXPECT_EQ(stepsRun, 0);
}

// The completion check of a timed job relies on this: its token is cancelled at the timeout
// while the job still runs, and it must end only once the job has ended.
TEST(Continuation, WhoseTokenIsCancelledEndsOnlyOnceItsAntecedentEnds) {
  const cancellation_token_source source;
  const task_completion_event<void> event;
  bool stepRan = false;
  auto step =
      task<void>(event).then([&stepRan] { stepRan = true; }, task_options(source.get_token()));
  source.cancel();
  EXPECT_FALSE(step.is_done());

  event.set();
  EXPECT_EQ(step.wait(), task_status::canceled);
  EXPECT_FALSE(stepRan);
}

TEST(Continuation, AddedAfterItsAntecedentEndedStillRuns) {
  auto antecedent = create_task([] { return 3; });
  antecedent.wait();
  EXPECT_EQ(antecedent.then([](int value) { return value * 2; }).get(), 6);
}

enum class Inner { completes, throws, cancelsItself, eventSetLater, eventFailsLater, eventDropped };

struct UnwrapCase {
  const char* name;
  Inner inner;
  Ended ends;
};

void PrintTo(const UnwrapCase& c, std::ostream* out) { *out << c.name; }

class ContinuationReturningATask : public testing::TestWithParam<UnwrapCase> {};

TEST_P(ContinuationReturningATask, EndsAsTheReturnedTaskEnds) {
  const UnwrapCase& c = GetParam();
  // The step reads the event through this slot and keeps no copy, so that dropping the slot's
  // copy destroys the event unset.
  std::optional<task_completion_event<void>> event{std::in_place};
  std::promise<void> returned;
  auto outer = create_task([] {}).then([kind = c.inner, &event, &returned] {
    task<void> inner;
    switch (kind) {
      case Inner::completes:
        inner = create_task([] {});
        break;
      case Inner::throws:
        inner = create_task([] { throw std::runtime_error("inner"); });
        break;
      case Inner::cancelsItself:
        inner = create_task([] { cancel_current_task(); });
        break;
      default:
        inner = task<void>(*event);
        break;
    }
    returned.set_value();
    return inner;
  });

  returned.get_future().wait();
  switch (c.inner) {
    case Inner::eventSetLater:
      EXPECT_FALSE(outer.is_done());
      event->set();
      break;
    case Inner::eventFailsLater:
      EXPECT_FALSE(outer.is_done());
      event->set_exception(std::make_exception_ptr(std::runtime_error("inner")));
      break;
    case Inner::eventDropped:
      EXPECT_FALSE(outer.is_done());
      event.reset();
      break;
    default:
      break;
  }

  const Outcome outcome = outcomeOf(outer);
  EXPECT_EQ(outcome.how, c.ends);
  if (c.ends == Ended::faulted) {
    EXPECT_EQ(outcome.error, "inner");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuationReturningATask,
    testing::Values(UnwrapCase{"ThatCompletes", Inner::completes, Ended::completed},
                    UnwrapCase{"ThatThrows", Inner::throws, Ended::faulted},
                    UnwrapCase{"ThatCancelsItself", Inner::cancelsItself, Ended::canceled},
                    UnwrapCase{"FromAnEventSetLater", Inner::eventSetLater, Ended::completed},
                    UnwrapCase{"FromAnEventThatFailsLater", Inner::eventFailsLater, Ended::faulted},
                    UnwrapCase{"FromAnEventDestroyedUnset", Inner::eventDropped, Ended::canceled}),
    [](const testing::TestParamInfo<UnwrapCase>& tested) { return tested.param.name; });

TEST(ContinuationReturningATask, ThatIsEmptyFailsWithInvalidOperation) {
  auto outer = create_task([] {}).then([] { return task<void>(); });
  EXPECT_THROW(outer.get(), invalid_operation);
}

// A loop written as a step that returns the task of the next turn. When the last turn ends,
// every turn before it ends at once, one waiting for the next: that must not nest a call per
// turn on one thread's stack.
task<int> turnsLeft(int turns, std::atomic<int>& ran) {
  return create_task([&ran] { ++ran; }).then([turns, &ran] {
    return turns == 1 ? create_task([] { return 0; }) : turnsLeft(turns - 1, ran);
  });
}

TEST(ContinuationReturningATask, LoopOfManyTurnsEndsWithoutExhaustingTheStack) {
  constexpr int kTurns = 300'000;
  std::atomic<int> ran{0};
  auto loop = turnsLeft(kTurns, ran);
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(ran, kTurns);
}

// Runs `body` on a thread of its own with a stack of `stackBytes`, and waits for it: a recursion
// as deep as a long chain shows on such a stack at a fraction of the chain's length.
void runOnStackOf(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const int created =
      pthread_create(&thread, &attributes, run, const_cast<void*>(static_cast<const void*>(&body)));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// What each link of a long chain holds of the link before it.
struct ChainCase {
  const char* name;
  // Builds a chain of `links` tasks, each holding the one before it, waits for its last one and
  // returns it.
  task<void> (*build)(int links);
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class LongChain : public testing::TestWithParam<ChainCase> {};

// Freeing a chain must not nest one destructor per link: on a 256 KiB stack, 100,000 links
// overflow it unless states are freed one after another. The whole chain is built, run and
// freed on that stack; the last handle goes there too.
TEST_P(LongChain, IsFreedWithoutNestingOneCallPerLink) {
  constexpr int kLinks = 100'000;
  std::atomic<bool> freed{false};
  runOnStackOf(256 * 1024, [&] {
    task<void> last = GetParam().build(kLinks);
    last = {};
    freed = true;
  });
  EXPECT_TRUE(freed);
}

// A link's error holds the task before it.
struct HeldInError {
  task<void> previous;
};

// A link's value holds the task before it.
struct HeldInValue {
  task<HeldInValue> previous;
};

// A million links, each the task of an event set with a value that holds the link before it,
// dropped at once on a small stack. Events run nothing on the pool, so the last reference to
// every link is this thread's: the states must go one after another through the thread's queue
// of states to delete, not each from inside the destructor of the one after it.
TEST(LongChain, OfAMillionLinksHeldByTheirValuesIsDroppedWithoutNesting) {
  constexpr int kLinks = 1'000'000;
  std::atomic<bool> freed{false};
  runOnStackOf(256 * 1024, [&] {
    task<HeldInValue> link;
    for (int i = 0; i < kLinks; ++i) {
      const task_completion_event<HeldInValue> event;
      event.set(HeldInValue{std::move(link)});
      link = task<HeldInValue>(event);
    }
    link = {};
    freed = true;
  });
  EXPECT_TRUE(freed);
}

INSTANTIATE_TEST_SUITE_P(Links, LongChain,
                         testing::Values(ChainCase{"BodiesThatCaptureTheOneBefore",
                                                   [](int links) {
                                                     task<void> link = create_task([] {});
                                                     for (int i = 1; i < links; ++i)
                                                       link = create_task([previous = link] {});
                                                     link.wait();
                                                     return link;
                                                   }},
                                         ChainCase{"ContinuationsThatCaptureTheirAntecedent",
                                                   [](int links) {
                                                     task<void> link = create_task([] {});
                                                     for (int i = 1; i < links; ++i)
                                                       link = link.then([previous = link] {});
                                                     link.wait();
                                                     return link;
                                                   }},
                                         ChainCase{"BodiesWhoseErrorHoldsTheOneBefore",
                                                   [](int links) {
                                                     task<void> link = create_task([] {});
                                                     for (int i = 1; i < links; ++i) {
                                                       link = create_task([previous = link] {
                                                         throw HeldInError{previous};
                                                       });
                                                     }
                                                     try {
                                                       link.wait();
                                                     } catch (const HeldInError&) {
                                                     }
                                                     return link;
                                                   }}),
                         [](const testing::TestParamInfo<ChainCase>& tested) {
                           return tested.param.name;
                         });

// A body's callable goes once the body has run, before the task ends: what it holds is
// released by the time a waiter sees the end, not when the last handle goes.
TEST(CreateTask, BodyIsDestroyedOnceItHasRunBeforeTheTaskEnds) {
  Countdown destroyed(1);
  const task<void> body = create_task([tracker = DestructionTracker(destroyed)] {});
  body.wait();
  EXPECT_TRUE(destroyed.reachesZeroWithin(0s)) << "the body outlived its run";
}

// A pool item that is no task asks the cancellation query on the thread it runs on.
class QueryProbe final : public Concurrency::internal::WorkItem {
 public:
  void execute() noexcept override {
    answer.set_value({std::this_thread::get_id(), Concurrency::is_task_cancellation_requested()});
  }
  std::promise<std::pair<std::thread::id, bool>> answer;
};

// After a task whose token was cancelled while it ran, the thread answers the query as it did
// before the task: false outside any task. The probe is submitted from inside the task, so it
// waits in that worker's own next slot and runs on the same thread right after the task, before
// any other task could set a token there.
class TokenAfterATask : public testing::TestWithParam<bool> {};

TEST_P(TokenAfterATask, IsNoLongerTheThreadsCurrentOne) {
  const bool endsByThrowing = GetParam();
  int sameThread = 0;
  for (int attempt = 0; attempt < 20 && sameThread < 3; ++attempt) {
    const cancellation_token_source source;
    QueryProbe probe;
    std::thread::id taskThread;
    const task<void> cancelled = create_task(
        [&] {
          taskThread = std::this_thread::get_id();
          source.cancel();
          Concurrency::internal::schedule(&probe);
          if (endsByThrowing) cancel_current_task();
        },
        task_options(source.get_token()));
    std::future<std::pair<std::thread::id, bool>> answered = probe.answer.get_future();
    ASSERT_EQ(answered.wait_for(kDeadline), std::future_status::ready);
    const auto [probeThread, requested] = answered.get();
    EXPECT_TRUE(endsWithin(cancelled));
    if (probeThread != taskThread) continue;  // moved by the pool's monitor: shows nothing
    ++sameThread;
    EXPECT_FALSE(requested) << "the cancelled task's token outlived it on its thread";
  }
  EXPECT_GT(sameThread, 0) << "the probe never ran on the task's thread";
}

INSTANTIATE_TEST_SUITE_P(Ends, TokenAfterATask, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& tested) {
                           return tested.param ? "ByCancellingItself" : "ByReturning";
                         });

// A step that blocks until the call that ended its antecedent has returned: run inline inside
// that call, it would wait for itself, which the deadline turns into a failure.
struct InlineCase {
  const char* name;
  // Builds a task<void> whose step runs `step` once `event` is set.
  task<void> (*build)(const task_completion_event<bool>& event, std::function<void()> step);
};

void PrintTo(const InlineCase& c, std::ostream* out) { *out << c.name; }

class NeverInline : public testing::TestWithParam<InlineCase> {};

TEST_P(NeverInline, StepRunsOnAPoolThreadOnlyAfterSetHasReturned) {
  const task_completion_event<bool> event;
  std::promise<void> setReturned;
  std::shared_future<void> setReturnedFuture = setReturned.get_future().share();
  std::thread::id stepThread;
  bool stepSawSetReturn = false;  // both published by the step's end, which wait() sees
  auto step = GetParam().build(event, [&, setReturnedFuture] {
    stepThread = std::this_thread::get_id();
    stepSawSetReturn = setReturnedFuture.wait_for(kDeadline) == std::future_status::ready;
  });

  EXPECT_TRUE(event.set(true));
  setReturned.set_value();

  ASSERT_EQ(step.wait(), task_status::completed);
  EXPECT_TRUE(stepSawSetReturn);
  EXPECT_NE(stepThread, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, NeverInline,
    testing::Values(
        InlineCase{"ContinuationOfTheEventsTask",
                   [](const task_completion_event<bool>& event, std::function<void()> step) {
                     return task<bool>(event).then([step](bool) { step(); });
                   }},
        InlineCase{"ContinuationOfACombination",
                   [](const task_completion_event<bool>& event, std::function<void()> step) {
                     const task_completion_event<bool> never;
                     return (task<bool>(never) || task<bool>(event)).then([step](bool) { step(); });
                   }},
        InlineCase{"ContinuationOfAStepThatReturnedTheEventsTask",
                   [](const task_completion_event<bool>& event, std::function<void()> step) {
                     return create_task([] {})
                         .then([event] { return task<bool>(event); })
                         .then([step](bool) { step(); });
                   }}),
    [](const testing::TestParamInfo<InlineCase>& tested) { return tested.param.name; });

TEST(TaskHandle, IsDoneTurnsTrueOnlyOnceTheBodyHasEnded) {
  std::promise<void> release;
  auto t = create_task([proceed = release.get_future()] { proceed.wait(); });
  EXPECT_FALSE(t.is_done());
  release.set_value();
  EXPECT_EQ(t.wait(), task_status::completed);
  EXPECT_TRUE(t.is_done());
}

TEST(TaskHandle, ManyThreadsMayWaitForOneTaskAndAllGetItsValue) {
  std::promise<void> release;
  auto t = create_task([proceed = release.get_future()] {
    proceed.wait();
    return std::string("shared");
  });
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(std::async(std::launch::async, [copy = t] { return copy.get(); }));
  }
  release.set_value();
  for (auto& result : results) EXPECT_EQ(result.get(), "shared");
}

// A waiter leaves a mark in the list of steps to tell, which steps attached after it must keep
// and must not follow. The steps are attached once the waiter is about to wait, which it has
// nearly always begun by the time this thread has woken to the news; every step must run and
// every waiter return.
TEST(TaskHandle, StepsAddedWhileAThreadWaitsAllRunAndTheWaiterWakes) {
  constexpr int kRounds = 200;
  constexpr int kSteps = 3;
  for (int round = 0; round < kRounds; ++round) {
    task_completion_event<void> release;
    const task<void> t(release);
    std::promise<void> aboutToWait;
    std::future<task_status> waiter = std::async(std::launch::async, [t, &aboutToWait] {
      aboutToWait.set_value();
      return t.wait();
    });
    aboutToWait.get_future().wait();
    std::atomic<int> ran{0};
    std::vector<task<void>> steps;
    for (int i = 0; i < kSteps; ++i) steps.push_back(t.then([&ran] { ++ran; }));
    release.set();
    ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready) << "round " << round;
    EXPECT_EQ(waiter.get(), task_status::completed);
    for (const task<void>& step : steps) step.wait();
    EXPECT_EQ(ran.load(), kSteps);
  }
}

TEST(TaskHandle, EmptyOneRefusesEveryOperation) {
  const task<void> empty;
  const task<bool> emptyFlag;
  EXPECT_THROW((void)empty.is_done(), invalid_operation);
  EXPECT_THROW(empty.wait(), invalid_operation);
  EXPECT_THROW(empty.get(), invalid_operation);
  EXPECT_THROW((void)empty.then([] {}), invalid_operation);
  EXPECT_THROW((void)(emptyFlag || create_task([] { return true; })), invalid_operation);
  EXPECT_TRUE(empty == task<void>());
}

TEST(TaskCompletionEvent, TaskCompletesOnceTheEventIsSetThroughAnyCopy) {
  const task_completion_event<void> event;
  const task<void> before(event);
  EXPECT_FALSE(before.is_done());

  const task_completion_event<void> copy = event;
  EXPECT_TRUE(copy.set());

  EXPECT_EQ(before.wait(), task_status::completed);
  EXPECT_TRUE(create_task(event).is_done());
}

TEST(TaskCompletionEvent, FirstSetWinsAndLaterOnesChangeNothing) {
  const task_completion_event<int> valueFirst;
  EXPECT_TRUE(valueFirst.set(1));
  EXPECT_FALSE(valueFirst.set(2));
  EXPECT_FALSE(valueFirst.set_exception(std::make_exception_ptr(std::runtime_error("late"))));
  EXPECT_EQ(task<int>(valueFirst).get(), 1);

  const task_completion_event<void> errorFirst;
  EXPECT_TRUE(errorFirst.set_exception(std::make_exception_ptr(std::runtime_error("first"))));
  EXPECT_FALSE(errorFirst.set());
  const Outcome outcome = outcomeOf(task<void>(errorFirst));
  EXPECT_EQ(outcome.how, Ended::faulted);
  EXPECT_EQ(outcome.error, "first");
}

// As a body that throws task_canceled ends cancelled, so does the task of an event given one:
// at once, its value-taking step skipped.
TEST(TaskCompletionEvent, SetWithTaskCanceledEndsItsTaskCancelled) {
  const task_completion_event<int> event;
  const task<int> step = task<int>(event).then([](int value) { return value + 1; });
  EXPECT_TRUE(event.set_exception(std::make_exception_ptr(Concurrency::task_canceled())));
  EXPECT_TRUE(task<int>(event).is_done());
  EXPECT_EQ(task<int>(event).wait(), task_status::canceled);
  EXPECT_THROW(static_cast<void>(task<int>(event).get()), Concurrency::task_canceled);
  EXPECT_EQ(step.wait(), task_status::canceled);
}

// A value that refuses to be copied.
struct Uncopyable {
  Uncopyable() = default;
  Uncopyable(const Uncopyable&) { throw std::runtime_error("no copy"); }
  Uncopyable& operator=(const Uncopyable&) = delete;
};

TEST(TaskCompletionEvent, SetWhoseValueCannotBeStoredFailsTheTasksInsteadOfLeavingThemWaiting) {
  const task_completion_event<Uncopyable> event;
  const Uncopyable value;
  EXPECT_THROW(event.set(value), std::runtime_error);
  EXPECT_FALSE(event.set_exception(std::make_exception_ptr(std::logic_error("late"))));

  const Outcome outcome = outcomeOf(task<Uncopyable>(event));
  EXPECT_EQ(outcome.how, Ended::faulted);
  EXPECT_EQ(outcome.error, "no copy");
}

TEST(TaskCompletionEvent, ConcurrentSetsHaveExactlyOneWinner) {
  const task_completion_event<int> event;
  constexpr int kThreads = 8;
  std::atomic<int> winner{-1};
  std::atomic<int> wins{0};
  {
    // std::thread, not std::jthread: libc++ 14 has no jthread.
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        if (event.set(i)) {
          winner = i;
          ++wins;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(task<int>(event).get(), winner);
}

// Nothing can set these events any more: every task waiting on them ends cancelled, no step
// runs, and no state is left behind (the asan build checks the last part).
TEST(TaskCompletionEvent, ContinuationsOfAnEventDestroyedUnsetEndCancelled) {
  std::atomic<int> stepsRun{0};
  task<void> direct;
  task<void> chained;
  task<bool> combined;
  {
    const task_completion_event<void> event;
    const task_completion_event<bool> left;
    const task_completion_event<bool> right;
    direct = task<void>(event).then([&stepsRun] { ++stepsRun; });
    chained = task<void>(event).then([] { return 1; }).then([&stepsRun](int) { ++stepsRun; });
    combined = task<bool>(left) || task<bool>(right);
  }
  EXPECT_EQ(outcomeOf(direct).how, Ended::canceled);
  EXPECT_EQ(outcomeOf(chained).how, Ended::canceled);
  EXPECT_EQ(outcomeOf(combined).how, Ended::canceled);
  EXPECT_EQ(stepsRun, 0);
}

TEST(TaskCompletionEvent, UnsetOneKeepsItsStepsWaitingWhileATaskOfItRemains) {
  std::optional<task<void>> held;
  task<void> step;
  {
    const task_completion_event<void> event;
    held = task<void>(event);
    step = held->then([] {});
  }
  EXPECT_FALSE(step.is_done());
  held.reset();
  EXPECT_EQ(outcomeOf(step).how, Ended::canceled);
}

// How each input of a combination ends, in the order they end.
enum class Input { yieldsTrue, yieldsFalse, fails, cancels };

struct CombinationCase {
  const char* name;
  bool leftFirst;
  Input first;
  Input second;
  Ended ends;
  bool value;         // when completed
  const char* error;  // when faulted
};

void PrintTo(const CombinationCase& c, std::ostream* out) { *out << c.name; }

class Combination : public testing::TestWithParam<CombinationCase> {};

TEST_P(Combination, TakesTheFirstValueAndIgnoresInputsWithoutOne) {
  const CombinationCase& c = GetParam();
  const task_completion_event<void> leftGate;
  const task_completion_event<void> rightGate;
  const Input leftDoes = c.leftFirst ? c.first : c.second;
  const Input rightDoes = c.leftFirst ? c.second : c.first;
  auto input = [](const task_completion_event<void>& gate, Input does, const char* error) {
    return task<void>(gate).then([does, error] {
      if (does == Input::fails) throw std::runtime_error(error);
      if (does == Input::cancels) cancel_current_task();
      return does == Input::yieldsTrue;
    });
  };
  const task<bool> left = input(leftGate, leftDoes, "left");
  const task<bool> right = input(rightGate, rightDoes, "right");
  const task<bool> combined = left || right;
  // The same inputs without their values, for operator|| on task<void>. Each is a step of its
  // own after its input, so the first one is waited for too before the second input may end.
  const task<void> leftVoid = left.then([](task<bool> t) { (void)t.get(); });
  const task<void> rightVoid = right.then([](task<bool> t) { (void)t.get(); });
  const task<void> combinedVoid = leftVoid || rightVoid;

  const task<bool>& firstInput = c.leftFirst ? left : right;
  (c.leftFirst ? leftGate : rightGate).set();
  (void)outcomeOf(firstInput);
  (void)outcomeOf(c.leftFirst ? leftVoid : rightVoid);
  if (c.first == Input::fails || c.first == Input::cancels) {
    EXPECT_FALSE(combined.is_done());
    EXPECT_FALSE(combinedVoid.is_done());
  }
  (c.leftFirst ? rightGate : leftGate).set();

  const Outcome outcome = outcomeOf(combined);
  ASSERT_EQ(outcome.how, c.ends);
  if (c.ends == Ended::completed) {
    EXPECT_EQ(combined.get(), c.value);
  }
  if (c.ends == Ended::faulted) {
    EXPECT_EQ(outcome.error, c.error);
  }
  const Outcome outcomeVoid = outcomeOf(combinedVoid);
  EXPECT_EQ(outcomeVoid.how, c.ends);
  EXPECT_EQ(outcomeVoid.error, outcome.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Combination,
    testing::Values(CombinationCase{"LeftValueFirst", true, Input::yieldsFalse, Input::yieldsTrue,
                                    Ended::completed, false, ""},
                    CombinationCase{"RightValueFirst", false, Input::yieldsTrue, Input::yieldsFalse,
                                    Ended::completed, true, ""},
                    CombinationCase{"FailureThenValue", true, Input::fails, Input::yieldsTrue,
                                    Ended::completed, true, ""},
                    CombinationCase{"CancellationThenValue", false, Input::cancels,
                                    Input::yieldsFalse, Ended::completed, false, ""},
                    CombinationCase{"ValueThenFailure", true, Input::yieldsTrue, Input::fails,
                                    Ended::completed, true, ""},
                    CombinationCase{"TwoFailuresGiveTheFirstError", false, Input::fails,
                                    Input::fails, Ended::faulted, false, "right"},
                    CombinationCase{"CancellationThenFailureGivesTheError", true, Input::cancels,
                                    Input::fails, Ended::faulted, false, "right"},
                    CombinationCase{"FailureThenCancellationGivesTheError", true, Input::fails,
                                    Input::cancels, Ended::faulted, false, "left"},
                    CombinationCase{"TwoCancellations", true, Input::cancels, Input::cancels,
                                    Ended::canceled, false, ""}),
    [](const testing::TestParamInfo<CombinationCase>& tested) { return tested.param.name; });

// Three inputs of a combination of many, each held back by a gate and then ending the way a
// case says; input i yields kValues[i].
constexpr int kValues[] = {10, 20, 30};

struct Ending {
  int input;
  Input does;
};

struct ManyCase {
  const char* name;
  Ending order[3];   // how the inputs end, in the order they end
  int decidedAfter;  // how many inputs have ended when the combination ends
  Ended ends;
  const char* error;  // when faulted
  int winner;         // when_any, completed: the input whose value it gives
};

void PrintTo(const ManyCase& c, std::ostream* out) { *out << c.name; }

// The inputs of a ManyCase as task<int> (Valued) or task<void>, and the gates that start them.
template <bool Valued>
struct GatedInputs {
  using Task = std::conditional_t<Valued, task<int>, task<void>>;

  explicit GatedInputs(const ManyCase& c) {
    for (int i = 0; i < 3; ++i) {
      Input does = Input::yieldsTrue;
      for (const Ending& e : c.order) {
        if (e.input == i) does = e.does;
      }
      const int value = kValues[i];
      const char* error = i == 0 ? "zero" : i == 1 ? "one" : "two";
      tasks.push_back(task<void>(gates[i]).then([does, value, error] {
        if (does == Input::fails) throw std::runtime_error(error);
        if (does == Input::cancels) cancel_current_task();
        if constexpr (Valued) {
          return value;
        } else {
          (void)value;
        }
      }));
    }
  }

  // Lets the inputs end in the case's order; checks after each one that `combined` has ended
  // only once the case says it has been decided.
  template <class Combined>
  void endInOrder(const ManyCase& c, const Combined& combined) {
    for (int step = 0; step < 3; ++step) {
      const int input = c.order[step].input;
      gates[input].set();
      (void)outcomeOf(tasks[static_cast<std::size_t>(input)]);
      if (step + 1 < c.decidedAfter) {
        EXPECT_FALSE(combined.is_done()) << "ended after input " << input;
      } else if (step + 1 == c.decidedAfter) {
        EXPECT_TRUE(endsWithin(combined)) << "still running after input " << input;
      }
    }
  }

  task_completion_event<void> gates[3];
  std::vector<Task> tasks;
};

class WhenAll : public testing::TestWithParam<ManyCase> {};

template <bool Valued>
void checkWhenAll(const ManyCase& c) {
  GatedInputs<Valued> inputs(c);
  const auto combined = Concurrency::when_all(inputs.tasks.begin(), inputs.tasks.end());
  inputs.endInOrder(c, combined);
  const Outcome outcome = outcomeOf(combined);
  ASSERT_EQ(outcome.how, c.ends);
  EXPECT_EQ(outcome.error, c.ends == Ended::faulted ? c.error : "");
  if constexpr (Valued) {
    if (c.ends == Ended::completed) {
      EXPECT_EQ(combined.get(), std::vector<int>(std::begin(kValues), std::end(kValues)));
    }
  }
}

TEST_P(WhenAll, GivesEveryValueInOrderOrEndsAtTheFirstInputWithoutOne) {
  checkWhenAll<true>(GetParam());
  checkWhenAll<false>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhenAll,
    testing::Values(
        ManyCase{"AllCompleteInAnyOrder",
                 {{2, Input::yieldsTrue}, {0, Input::yieldsTrue}, {1, Input::yieldsTrue}},
                 3,
                 Ended::completed,
                 "",
                 -1},
        ManyCase{"FailureEndsItAtOnce",
                 {{1, Input::fails}, {0, Input::yieldsTrue}, {2, Input::yieldsTrue}},
                 1,
                 Ended::faulted,
                 "one",
                 -1},
        ManyCase{"CancellationEndsItAtOnce",
                 {{0, Input::yieldsTrue}, {2, Input::cancels}, {1, Input::yieldsTrue}},
                 2,
                 Ended::canceled,
                 "",
                 -1},
        ManyCase{"FirstInputWithoutAValueDecides",
                 {{1, Input::cancels}, {0, Input::fails}, {2, Input::fails}},
                 1,
                 Ended::canceled,
                 "",
                 -1},
        ManyCase{"FailureOfTheLastInput",
                 {{0, Input::yieldsTrue}, {1, Input::yieldsTrue}, {2, Input::fails}},
                 3,
                 Ended::faulted,
                 "two",
                 -1}),
    [](const testing::TestParamInfo<ManyCase>& tested) { return tested.param.name; });

class WhenAny : public testing::TestWithParam<ManyCase> {};

template <bool Valued>
void checkWhenAny(const ManyCase& c) {
  GatedInputs<Valued> inputs(c);
  const auto combined = Concurrency::when_any(inputs.tasks.begin(), inputs.tasks.end());
  inputs.endInOrder(c, combined);
  const Outcome outcome = outcomeOf(combined);
  ASSERT_EQ(outcome.how, c.ends);
  EXPECT_EQ(outcome.error, c.ends == Ended::faulted ? c.error : "");
  if (c.ends != Ended::completed) return;
  const auto index = static_cast<std::size_t>(c.winner);
  if constexpr (Valued) {
    EXPECT_EQ(combined.get(), std::pair(kValues[c.winner], index));
  } else {
    EXPECT_EQ(combined.get(), index);
  }
}

TEST_P(WhenAny, GivesTheFirstValueAndIgnoresInputsWithoutOne) {
  checkWhenAny<true>(GetParam());
  checkWhenAny<false>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhenAny,
    testing::Values(
        ManyCase{"FirstValueWins",
                 {{1, Input::yieldsTrue}, {0, Input::yieldsTrue}, {2, Input::yieldsTrue}},
                 1,
                 Ended::completed,
                 "",
                 1},
        ManyCase{"FailureAndCancellationDoNotEndIt",
                 {{0, Input::fails}, {2, Input::cancels}, {1, Input::yieldsTrue}},
                 3,
                 Ended::completed,
                 "",
                 1},
        ManyCase{"WithoutAValueTheFirstErrorWins",
                 {{2, Input::cancels}, {0, Input::fails}, {1, Input::fails}},
                 3,
                 Ended::faulted,
                 "zero",
                 -1},
        ManyCase{"AllCancelled",
                 {{1, Input::cancels}, {2, Input::cancels}, {0, Input::cancels}},
                 3,
                 Ended::canceled,
                 "",
                 -1}),
    [](const testing::TestParamInfo<ManyCase>& tested) { return tested.param.name; });

TEST(WhenAll, OfManyTasksOnThePoolGivesEveryValueInOrder) {
  constexpr int kTasks = 1000;
  std::vector<task<int>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(create_task([i] { return i; }));
  const std::vector<int> values = Concurrency::when_all(tasks.begin(), tasks.end()).get();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
}

TEST(WhenAll, OfAnEmptyRangeHasCompletedAtOnce) {
  const std::vector<task<int>> none;
  const std::vector<task<void>> noneVoid;
  const task<std::vector<int>> all = Concurrency::when_all(none.begin(), none.end());
  const task<void> allVoid = Concurrency::when_all(noneVoid.begin(), noneVoid.end());
  EXPECT_TRUE(all.is_done());
  EXPECT_TRUE(all.get().empty());
  EXPECT_TRUE(allVoid.is_done());
}

TEST(WhenAny, OfAnEmptyRangeIsRefused) {
  const std::vector<task<void>> none;
  EXPECT_THROW((void)Concurrency::when_any(none.begin(), none.end()), std::invalid_argument);
}

TEST(OperatorAnd, GivesBothValuesLeftFirstOrNothingForVoid) {
  const task_completion_event<int> left;
  const task<std::vector<int>> both = task<int>(left) && create_task([] { return 2; });
  const task<void> bothVoid = create_task([] {}) && task<void>(create_task([] {}));
  EXPECT_EQ(bothVoid.wait(), task_status::completed);
  EXPECT_FALSE(both.is_done());
  left.set(1);
  EXPECT_EQ(both.get(), (std::vector<int>{1, 2}));
}

// Nothing can set these events any more: the combinations end cancelled and leave no state
// behind (the asan build checks the last part).
TEST(Combinations, OfEventsDestroyedUnsetEndCancelled) {
  task<std::vector<int>> all;
  task<std::pair<int, std::size_t>> any;
  task<void> either;
  {
    const task_completion_event<int> first;
    const task_completion_event<int> second;
    const task_completion_event<void> third;
    const task<int> inputs[] = {task<int>(first), task<int>(second)};
    all = Concurrency::when_all(std::begin(inputs), std::end(inputs));
    any = Concurrency::when_any(std::begin(inputs), std::end(inputs));
    either = task<void>(third) || task<void>(third);
  }
  EXPECT_EQ(outcomeOf(all).how, Ended::canceled);
  EXPECT_EQ(outcomeOf(any).how, Ended::canceled);
  EXPECT_EQ(outcomeOf(either).how, Ended::canceled);
}

TEST(Combinations, WithAnEmptyHandleAreRefusedBeforeAnythingIsCombined) {
  const task<int> ready = create_task([] { return 1; });
  const std::vector<task<int>> holed = {ready, task<int>()};
  const task<void> empty;
  EXPECT_THROW((void)Concurrency::when_all(holed.begin(), holed.end()), invalid_operation);
  EXPECT_THROW((void)Concurrency::when_any(holed.begin(), holed.end()), invalid_operation);
  EXPECT_THROW((void)(ready && task<int>()), invalid_operation);
  EXPECT_THROW((void)(empty || create_task([] {})), invalid_operation);
  EXPECT_THROW((void)(create_task([] {}) && empty), invalid_operation);
}

// A callable that holds nothing to call is refused by the call that takes it, not later by the
// task that would run it.
TEST(CreateTask, EmptyCallableIsRefusedAtOnce) {
  const std::function<void()> emptyFunction;
  int (*const nullFunction)() = nullptr;
  const std::function<void(int)> emptyStep;
  const task<int> ready = create_task([] { return 1; });
  EXPECT_THROW((void)create_task(emptyFunction), std::invalid_argument);
  EXPECT_THROW((void)create_task(nullFunction), std::invalid_argument);
  EXPECT_THROW((void)ready.then(emptyStep), std::invalid_argument);
  EXPECT_EQ(create_task(std::function<int()>([] { return 3; })).get(), 3);
}

// A body that runs until its token is cancelled, and tells whether it saw the cancel.
task<bool> pollsUntilCancelled(const Concurrency::cancellation_token& token) {
  return create_task(
      [] {
        return waiting::holdsWithin([] { return Concurrency::is_task_cancellation_requested(); });
      },
      task_options(token));
}

// Whether a pollsUntilCancelled() task was stopped by its cancel: it saw it while running, or
// it was cancelled before it started and never ran.
bool stoppedByCancel(const task<bool>& poller) {
  try {
    return poller.get();
  } catch (const task_canceled&) {
    return true;
  }
}

// The combination of one input that its gate ends and one that polls for its cancellation: the
// combination is decided at the gate, and cancel_when_done stops the other.
struct CancelWhenDoneCase {
  const char* name;
  bool any;  // when_any, whose gated input completes; else when_all, whose gated input fails
};

class CancelWhenDone : public testing::TestWithParam<CancelWhenDoneCase> {};

TEST_P(CancelWhenDone, StopsTheInputsStillRunningOnceTheCombinationIsDecided) {
  const CancelWhenDoneCase& c = GetParam();
  const cancellation_token_source source;
  task_completion_event<void> gate;
  const bool fails = !c.any;
  const task<bool> gated = task<void>(gate).then([fails] {
    if (fails) throw std::runtime_error("gated");
    return true;
  });
  const task<bool> poller = pollsUntilCancelled(source.get_token());
  const task<bool> inputs[] = {gated, poller};
  if (c.any) {
    const auto combined = Concurrency::cancel_when_done(
        Concurrency::when_any(std::begin(inputs), std::end(inputs)), source);
    gate.set();
    EXPECT_EQ(combined.get(), std::pair(true, std::size_t{0}));
  } else {
    const auto combined = Concurrency::cancel_when_done(
        Concurrency::when_all(std::begin(inputs), std::end(inputs)), source);
    gate.set();
    EXPECT_THROW((void)combined.get(), std::runtime_error);
  }
  EXPECT_TRUE(stoppedByCancel(poller)) << "the input still running was not cancelled";
}

INSTANTIATE_TEST_SUITE_P(Combinations, CancelWhenDone,
                         testing::Values(CancelWhenDoneCase{"WhenAnyWon", true},
                                         CancelWhenDoneCase{"WhenAllFailed", false}),
                         [](const testing::TestParamInfo<CancelWhenDoneCase>& tested) {
                           return tested.param.name;
                         });

TEST(CancelWhenDoneOfOperators, CancelsOnlyTheLoserOfTheInnerCombinationWithItsLinkedSource) {
  const cancellation_token_source all;
  const cancellation_token_source any =
      cancellation_token_source::create_linked_source(all.get_token());
  task_completion_event<bool> primaryAnswer;
  task_completion_event<bool> secondaryAnswer;
  const task<bool> primary = create_task(primaryAnswer);
  const task<bool> legacy = pollsUntilCancelled(any.get_token());
  const task<std::vector<bool>> quote = Concurrency::cancel_when_done(
      primary && Concurrency::cancel_when_done(create_task(secondaryAnswer) || legacy, any), all);

  secondaryAnswer.set(true);
  EXPECT_TRUE(stoppedByCancel(legacy)) << "the loser of || was not cancelled";
  EXPECT_FALSE(all.get_token().is_canceled()) << "the inner end cancelled the outer inputs";
  primaryAnswer.set(true);
  EXPECT_EQ(quote.get(), std::vector<bool>({true, true}));
  EXPECT_TRUE(waiting::holdsWithin([&all] { return all.get_token().is_canceled(); }));
}

TEST(CancelWhenDoneOf, ATaskRunsTheSourcesCallbacksOffTheThreadThatEndedIt) {
  const cancellation_token_source source;
  task_completion_event<void> event;
  std::promise<std::thread::id> ranOn;
  (void)source.get_token().register_callback(
      [&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
  const task<void> watched = Concurrency::cancel_when_done(create_task(event), source);
  event.set();
  std::future<std::thread::id> thread = ranOn.get_future();
  ASSERT_EQ(thread.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());
  EXPECT_TRUE(watched.is_done());
}

TEST(CancelWhenDoneOf, AnEmptyHandleThrowsAndCancelsNothing) {
  const cancellation_token_source source;
  EXPECT_THROW((void)Concurrency::cancel_when_done(task<int>(), source), invalid_operation);
  EXPECT_FALSE(source.get_token().is_canceled());
}

}  // namespace

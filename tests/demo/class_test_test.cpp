#include "demo/class_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <iostream>
#include <latch>
#include <sstream>
#include <string>

#include "threadmanager/concurrency/cancellation.h"
#include "threadmanager/concurrency/task.h"

namespace {

// Sends std::cout to a string for the test's duration.
class ClassTestOutput : public testing::Test {
 protected:
  void SetUp() override { previous = std::cout.rdbuf(captured.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(previous); }

  std::ostringstream captured;
  std::streambuf* previous = nullptr;
  ClassTest test;
};

struct FinishedCase {
  const char* label;
  int limit;
  int spareA;
  int spareB;
  const char* line;
};

TEST_F(ClassTestOutput, WritesOnlyTheFinishedLineWhenNothingCancelsIt) {
  const FinishedCase cases[] = {
      {"hello", -5, 2, 3, "hello -- -5\n"},  // no turn; the minus sign is kept
      {"hello", 0, 2, 3, "hello -- 0\n"},    // no turn
      {"world", 1, 5, 6, "world -- 1\n"},    // no turn
      {"world", 2, 5, 6, "world -- 2\n"},    // exactly one turn
      {"world", 1000, 5, 6, "world -- 1000\n"},
      {"world", 1000, INT_MIN, INT_MAX, "world -- 1000\n"},  // the spare values change nothing
      {"", 3, 0, 0, " -- 3\n"},
  };
  for (const FinishedCase& c : cases) {
    captured.str("");
    test.longComputation(c.label, c.limit, c.spareA, c.spareB);
    EXPECT_EQ(captured.str(), c.line) << "limit " << c.limit;
  }
}

TEST_F(ClassTestOutput, CancellationWhileTurnsRemainWritesOnlyTheCancelledLine) {
  Concurrency::cancellation_token_source source;
  std::latch started(1);
  // INT_MAX turns would take many seconds, so the request surely arrives while turns remain.
  auto job = Concurrency::create_task(
      [this, &started] {
        started.count_down();
        test.longComputation("hello", INT_MAX, 2, 3);
      },
      Concurrency::task_options(source.get_token()));
  started.wait();
  source.cancel();
  EXPECT_EQ(job.wait(), Concurrency::task_status::canceled);
  EXPECT_EQ(captured.str(), "hello -- Cancelled (timeout)\n");
}

// A request made before the call is seen at the first turn's query, so exactly the limits that
// give at least one turn (limit 2 and above: k runs from 1 while k < limit) end cancelled.
TEST_F(ClassTestOutput, OnlyLimitsAboveOneRunATurnAndSoQueryTheCancellation) {
  const struct {
    int limit;
    const char* line;
  } cases[] = {
      {-5, "hello -- -5\n"},
      {0, "hello -- 0\n"},
      {1, "hello -- 1\n"},
      {2, "hello -- Cancelled (timeout)\n"},
      {1000, "hello -- Cancelled (timeout)\n"},
  };
  for (const auto& c : cases) {
    captured.str("");
    Concurrency::cancellation_token_source source;
    std::latch started(1);
    std::latch requested(1);
    auto job = Concurrency::create_task(
        [&] {
          started.count_down();
          requested.wait();
          test.longComputation("hello", c.limit, 2, 3);
        },
        Concurrency::task_options(source.get_token()));
    started.wait();
    source.cancel();
    requested.count_down();
    static_cast<void>(job.wait());
    EXPECT_EQ(captured.str(), c.line) << "limit " << c.limit;
  }
}

}  // namespace

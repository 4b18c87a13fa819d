#include "concurrency/task.h"

#include <gtest/gtest.h>

namespace {

TEST(Task, BodyValueReachesContinuation) {
  auto t = Concurrency::create_task([] { return 41; }).then([](int v) { return v + 1; });
  EXPECT_EQ(t.get(), 42);
}

}  // namespace

// The demo: twenty jobs in two priority classes under a 10-second timeout, then a wait for one
// number on standard input. Every line of output is written by a job.
#include <iostream>

#include "demo/class_test.h"
#include "demo/demo_jobs.h"
#include "threadmanager/utils/thread_manager.h"

int main() {
  Utils::ThreadManager threadManager(false, 10);

  for (int n = 1; n <= 9; ++n) {
    threadManager.addTask(Utils::TaskType::Normal, printNormalTask, n);
  }
  for (int n = 1; n <= 9; ++n) {
    threadManager.addTask(Utils::TaskType::Important, printImportantTask, n);
  }

  ClassTest test;
  threadManager.addTask(Utils::TaskType::Normal, &ClassTest::longComputation, &test, "hello",
                        1000000000, 2, 3);
  threadManager.addTask(Utils::TaskType::Normal, &ClassTest::longComputation, &test, "world",
                        50000000, 5, 6);
  threadManager.startWorker(Utils::TaskType::Important);

  // The formatted read skips white space, new lines included: an empty line (Enter alone) keeps
  // it waiting. A number, end of input or any other text ends the wait; the value is not used.
  int i = 0;
  std::cin >> i;

  // The long jobs hold a pointer to `test`, which goes before `threadManager` does: stop the
  // work first. Jobs not yet started are dropped; "hello", if still counting, sees the
  // cancellation request at its next turn, so this returns within moments.
  threadManager.shutdown();
  return 0;
}

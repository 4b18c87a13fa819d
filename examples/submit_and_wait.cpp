// Submits jobs of both classes, waits until every one has run, and ends.
#include <cstdio>

#include "threadmanager/utils/thread_manager.h"

void printJob(const char* kind, int n) { std::printf("%s job %d\n", kind, n); }

int main() {
  Utils::ThreadManager manager(/*manualStart=*/false, /*timeoutSeconds=*/5);
  for (int n = 1; n <= 3; ++n) manager.addTask(Utils::TaskType::Normal, printJob, "normal", n);
  manager.addTask(Utils::TaskType::Important, printJob, "important", 4);

  // Without this wait, the manager's destructor would drop the jobs not yet started.
  manager.waitUntilIdle();
  std::printf("all jobs have ended\n");
}

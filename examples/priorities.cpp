// The two classes and the gate: with manual start, jobs wait until the workers are started;
// the Normal worker then starts nothing while the Important table holds any job, so every
// Important job has ended before the first Normal one begins.
#include <cstdio>

#include "threadmanager/utils/thread_manager.h"

void printJob(const char* kind, int n) { std::printf("%s %d\n", kind, n); }

int main() {
  Utils::ThreadManager manager(/*manualStart=*/true, /*timeoutSeconds=*/5);
  for (int n = 1; n <= 3; ++n) manager.addTask(Utils::TaskType::Normal, printJob, "normal", n);
  for (int n = 1; n <= 3; ++n) {
    manager.addTask(Utils::TaskType::Important, printJob, "important", n);
  }
  std::printf("before the workers start: %d running\n", manager.getRunningTaskCount());

  manager.startWorkers();
  manager.waitUntilIdle();
  std::printf("done\n");
}

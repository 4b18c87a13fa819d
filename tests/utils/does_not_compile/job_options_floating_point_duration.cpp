// Must not compile: a job's timeout as a duration with a floating-point count.
#include <chrono>

#include "threadmanager/utils/thread_manager.h"

int main() {
  const Utils::JobOptions options{.timeout = std::chrono::duration<double>(0.2)};
  return options.timeout ? 0 : 1;
}

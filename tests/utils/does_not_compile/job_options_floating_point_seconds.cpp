// Must not compile: a job's timeout of 0.2 seconds given as a double.
#include "threadmanager/utils/thread_manager.h"

int main() {
  const Utils::JobOptions options{.timeout = 0.2};
  return options.timeout ? 0 : 1;
}

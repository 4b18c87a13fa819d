// Must not compile: setTimeout(1.5) would be cut to 1 second.
#include "threadmanager/utils/thread_manager.h"

int main() {
  Utils::ThreadManager manager(true, 1);
  manager.setTimeout(1.5f);
  return 0;
}

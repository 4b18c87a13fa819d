// Must not compile: a timeout of half a second given as a double would be cut to 0 seconds.
#include "threadmanager/utils/thread_manager.h"

int main() {
  Utils::ThreadManager manager(false, 0.5);
  return 0;
}

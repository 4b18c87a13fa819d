#pragma once

// What the tests of a loaded machine share: confining the process to two processors, and
// processor-bound processes that take the processors from it. POSIX and Linux only.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Concurrency::testing {

// Confines the calling thread, and so every thread made after it, to the first two processors
// it may use; false when it may use fewer. Called before any task of the library runs, so that
// the pool sizes itself for those two.
inline bool confineToTwoProcessors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  return sched_setaffinity(0, sizeof two, &two) == 0;
}

// Processes that keep the processors of the process that made them busy until destroyed, or
// until that process dies. Made before any thread of the caller exists, since a fork copies
// only the forking thread.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) beBusy();
      if (pid > 0) children_.push_back(pid);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  ~BusyProcesses() {
    for (const pid_t pid : children_) kill(pid, SIGKILL);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  [[nodiscard]] std::size_t size() const noexcept { return children_.size(); }

 private:
  // The child's whole life: only its kill, or its parent's death, ends the loop.
  [[noreturn]] static void beBusy() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile std::uint64_t turns = 0;
    for (;;) turns = turns + 1;
  }

  std::vector<pid_t> children_;
};

}  // namespace Concurrency::testing

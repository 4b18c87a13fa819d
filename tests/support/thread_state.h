#pragma once

// Whether a thread of this process sleeps in the kernel, as Linux's /proc tells it: for a test
// that must know that a thread has gone to sleep (a worker with busy polling off), which the
// thread itself tells nobody.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace threadstate {

// The calling thread's id in the kernel, as /proc/self/task names it.
[[nodiscard]] inline pid_t currentThread() noexcept { return ::gettid(); }

// The state letter of thread `tid` of this process: 'R' running or waiting for a processor,
// 'S' asleep until an event (a futex, a condition), and so on; '?' once the thread is gone.
[[nodiscard]] inline char stateOf(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (name) state ...": the name may hold spaces and parentheses, so the last ')' ends it.
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= line.size()) return '?';
  return line[nameEnd + 2];
}

[[nodiscard]] inline bool sleeps(pid_t tid) { return stateOf(tid) == 'S'; }

}  // namespace threadstate

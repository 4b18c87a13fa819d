#pragma once

// Runs a function in a forked child and waits for the child to end, with a deadline: a child
// that hangs is killed and reported as such instead of hanging the test. The child ends through
// std::exit with what the function returned, so that its exit runs the static destructors and
// atexit handlers a program's own exit would run. The parent sees the end of the child as the
// end of a pipe whose writing side only the child holds, which closes when the child's process
// ends, and polls it with the deadline: no sleep, no signal handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/sanitizers.h"

// ThreadSanitizer ends a child of a multi-threaded process that starts a thread: the tests whose
// child needs threads skip under it (THREADMANAGER_TEST_TSAN).

namespace forktest {

// Whether this process is a child that runChild() forked; the sanitizer hooks of a test read it.
inline bool& inChild() {
  static bool child = false;
  return child;
}

struct ChildEnd {
  bool finished = false;                       // ended before the deadline (else killed)
  bool exited = false;                         // ended through exit, with `code`; else by a signal
  int code = -1;                               // the exit code, or the signal
  std::chrono::steady_clock::duration took{};  // from the fork to the end of the child
};

// One fork of `child`, killed if it has not ended by the deadline.
template <class F>
ChildEnd runChildOnce(F& child, std::chrono::milliseconds deadline) {
  ChildEnd end;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return end;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return end;
  }
  if (pid == 0) {
    inChild() = true;
    close(pipeEnds[0]);
    std::exit(child());
  }
  close(pipeEnds[1]);
  pollfd watched{pipeEnds[0], POLLIN, 0};
  const auto limit = start + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    char byte;
    if (ready > 0 && read(pipeEnds[0], &byte, 1) == 0) {  // the child is gone
      end.finished = true;
      break;
    }
  }
  end.took = std::chrono::steady_clock::now() - start;
  close(pipeEnds[0]);
  if (!end.finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

// AddressSanitizer's allocator takes no lock across fork: a child forked while one of the
// parent's threads was inside it (starting or ending a thread, filling or draining its cache)
// hangs in its first allocation or free that needs the same lock. Such a hang depends on the
// instant of the fork, so under it a hung child is forked again, each attempt with its share of
// the deadline; a child of ours that hangs hangs every time, and still fails.
#if defined(THREADMANAGER_TEST_ASAN)
inline constexpr int kForkAttempts = 4;
#else
inline constexpr int kForkAttempts = 1;
#endif

template <class F>
ChildEnd runChild(F&& child, std::chrono::milliseconds deadline) {
  ChildEnd end;
  for (int attempt = 1; attempt <= kForkAttempts; ++attempt) {
    end = runChildOnce(child, deadline / kForkAttempts);
    if (end.finished) break;
    std::printf("the child hung (attempt %d of %d)\n", attempt, kForkAttempts);
  }
  return end;
}

}  // namespace forktest

// A child's leak check would count as leaked whatever the parent's threads held: the child has
// none of those threads, so nothing in it reaches their memory. Children turn it off; the
// parent's own check is unchanged. For one source file of a test binary only.
#if defined(THREADMANAGER_TEST_ASAN)
extern "C" int __lsan_is_turned_off() { return forktest::inChild() ? 1 : 0; }
#endif

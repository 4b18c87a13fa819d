#pragma once

// Has the system refuse a process's new threads, for a test that runs in a child process of its
// own (a death test in the threadsafe style, which runs the test afresh). RLIMIT_NPROC caps the
// threads of every process of a user, and never binds root: the child first becomes a user that
// no other process has, so that the threads it counts are its own, whatever else runs on the
// machine. Root only, since only root can become another user.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace threadlimit {

// Whether this process can become a user of its own (it runs as root).
[[nodiscard]] inline bool available() { return geteuid() == 0; }

// Makes the calling process, which must have no thread but the calling one yet, a user that no
// other process has, and lets a sanitizer's runtime start what it starts with a program's first
// thread: a thread made and gone first leaves only the test's threads to come. False if either
// step fails.
[[nodiscard]] inline bool becomeUserOfItsOwn() {
  const auto id = static_cast<uid_t>(200'000 + getpid());
  if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) return false;
  std::atomic<pid_t> primer{0};
  std::thread([&primer] { primer = gettid(); }).join();
  const std::filesystem::path primerTask = "/proc/self/task/" + std::to_string(primer.load());
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(primerTask)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of this process, which are the user's after becomeUserOfItsOwn().
[[nodiscard]] inline rlim_t threadsOfThisProcess() {
  rlim_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    static_cast<void>(task);
    ++count;
  }
  return count;
}

// Lets the user have `threads` threads in all (RLIMIT_NPROC's soft limit); false if refused.
[[nodiscard]] inline bool allowThreads(rlim_t threads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = threads;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Lifts the limit to its hard limit.
[[nodiscard]] inline bool allowAnyThreads() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace threadlimit

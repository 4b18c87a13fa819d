#include "demo/demo_jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PrintCase {
  void (*job)(int);
  int n;
  const char* line;
};

TEST(PrintJobs, WriteTheirTextAndNumberInTheStreamsDefaultForm) {
  const PrintCase cases[] = {
      {printNormalTask, 4, "Tache normale 4\n"},
      {printImportantTask, 4, "Tache importante 4\n"},
      {printNormalTask, 0, "Tache normale 0\n"},
      {printImportantTask, -7, "Tache importante -7\n"},
      {printNormalTask, INT_MAX, "Tache normale 2147483647\n"},
      {printImportantTask, INT_MIN, "Tache importante -2147483648\n"},
  };
  for (const PrintCase& c : cases) {
    std::ostringstream captured;
    std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
    c.job(c.n);
    std::cout.rdbuf(previous);
    EXPECT_EQ(captured.str(), c.line);
  }
}

// The number of a whole print-job line whose number is even for "Tache normale " and odd for
// "Tache importante ", as the test below writes them; -1 for anything else.
int wholeLineNumber(const std::string& line) {
  for (const std::string prefix : {"Tache normale ", "Tache importante "}) {
    if (!line.starts_with(prefix)) continue;
    const std::string digits = line.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 9) {
      return -1;
    }
    const int n = std::stoi(digits);
    const bool normal = prefix == "Tache normale ";
    return (n % 2 == 0) == normal && std::to_string(n) == digits ? n : -1;
  }
  return -1;
}

// Points file descriptor 1 at a temporary file for the fixture's lifetime, so that what goes
// through std::cout and C stdio, with their real locking, can be read back.
class StdoutToFile : public testing::Test {
 protected:
  void SetUp() override {
    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fflush(stdout);
    savedStdout = dup(STDOUT_FILENO);
    ASSERT_NE(savedStdout, -1);
    ASSERT_NE(dup2(fileno(file), STDOUT_FILENO), -1);
  }

  void TearDown() override {
    restore();
    if (file != nullptr) std::fclose(file);
  }

  void restore() {
    if (savedStdout == -1) return;
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    savedStdout = -1;
  }

  // Restores the real stdout and returns what was written meanwhile.
  std::string written() {
    restore();
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      text.append(buffer, got);
    }
    return text;
  }

  std::FILE* file = nullptr;
  int savedStdout = -1;
};

TEST_F(StdoutToFile, LinesOfJobsRunningAtTheSameTimeNeverCutIntoEachOther) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      go.arrive_and_wait();
      for (int i = 0; i < kLinesPerThread; ++i) {
        const int n = t * kLinesPerThread + i;
        if (n % 2 == 0) {
          printNormalTask(n);
        } else {
          printImportantTask(n);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::istringstream lines(written());
  std::set<int> seen;
  int torn = 0;
  for (std::string line; std::getline(lines, line);) {
    const int n = wholeLineNumber(line);
    if (n < 0 || !seen.insert(n).second) ++torn;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

}  // namespace

// End-to-end tests of the demo program: each test runs the built binary with pipes on its
// standard input, output and error, and checks what it prints and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef DEMO_PATH
#error "DEMO_PATH must name the demo binary (tests/CMakeLists.txt defines it)"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Printing all twenty lines may take until "hello" reaches its 10-second timeout.
constexpr auto kAllLinesDeadline = 30s;
// The program aims to exit within a second of its input; the margin covers sanitizer builds on
// a busy machine and is still well below the 10 seconds that "hello" may count on its own.
constexpr auto kPromptExit = 5s;

const std::string kHelloFinished = "hello -- 1000000000";
const std::string kHelloCancelled = "hello -- Cancelled (timeout)";
const std::string kWorldFinished = "world -- 50000000";
const std::string kWorldCancelled = "world -- Cancelled (timeout)";

std::vector<std::string> printLines() {
  std::vector<std::string> lines;
  for (int n = 1; n <= 9; ++n) lines.push_back("Tache normale " + std::to_string(n));
  for (int n = 1; n <= 9; ++n) lines.push_back("Tache importante " + std::to_string(n));
  return lines;
}

// Every line that the demo can print; each job prints at most one of them.
std::set<std::string> possibleLines() {
  std::vector<std::string> lines = printLines();
  lines.insert(lines.end(), {kHelloFinished, kHelloCancelled, kWorldFinished, kWorldCancelled});
  return {lines.begin(), lines.end()};
}

void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// One run of the demo binary. It reads the program's output and error as they arrive, so the
// program never blocks on a full pipe, and kills the program if the test ends before it exits.
class DemoRun {
 public:
  DemoRun() {
    // A write to a program that has already exited must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> in{}, out{}, err{};
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
        pipe2(err.data(), O_CLOEXEC) != 0) {
      throwErrno("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    char path[] = DEMO_PATH;
    char* argv[] = {path, nullptr};
    const int spawned = posix_spawn(&pid_, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::system_error(spawned, std::generic_category(), "posix_spawn " DEMO_PATH);
    }
  }

  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  ~DemoRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, error_}) {
      if (fd != -1) close(fd);
    }
  }

  // Writes `text` to the program's standard input; true when all of it was written.
  bool send(std::string_view text) {
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  void closeInput() {
    close(input_);
    input_ = -1;
  }

  // Reads until `done` holds, both pipes have ended, or `deadline` passes; returns `done()`.
  bool readUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done() && (output_ != -1 || error_ != -1)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      std::array<pollfd, 2> fds{{{output_, POLLIN, 0}, {error_, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        throwErrno("poll");
      }
      drain(fds[0], output_, out_);
      drain(fds[1], error_, err_);
    }
    return done();
  }

  // Reads until the program has closed its output and error, which it does by exiting, and
  // reaps it. Returns its exit status (128 + signal when a signal ended it), or nothing when it
  // is still running at `deadline`.
  std::optional<int> waitForExit(Clock::time_point deadline) {
    if (!readUntil([this] { return output_ == -1 && error_ == -1; }, deadline)) {
      return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) throwErrno("waitpid");
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The whole lines read so far; a last piece without its end of line is left out.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (std::size_t start = 0, end; (end = out_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      result.push_back(out_.substr(start, end - start));
    }
    return result;
  }

  [[nodiscard]] bool hasLine(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  [[nodiscard]] const std::string& output() const { return out_; }
  [[nodiscard]] const std::string& errors() const { return err_; }

 private:
  static void drain(const pollfd& polled, int& fd, std::string& into) {
    if (fd == -1 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string out_;
  std::string err_;
};

// Checks that every line is one the demo can print, printed at most once, and that the output
// ends with a whole line.
void expectOnlyWholeDemoLines(const DemoRun& run) {
  EXPECT_TRUE(run.output().empty() || run.output().back() == '\n') << run.output();
  const std::set<std::string> possible = possibleLines();
  std::set<std::string> seen;
  for (const std::string& line : run.lines()) {
    EXPECT_TRUE(possible.contains(line)) << "unexpected or torn line: '" << line << "'";
    EXPECT_TRUE(seen.insert(line).second) << "line printed twice: '" << line << "'";
  }
  EXPECT_FALSE(seen.contains(kHelloFinished) && seen.contains(kHelloCancelled));
  EXPECT_FALSE(seen.contains(kWorldFinished) && seen.contains(kWorldCancelled));
}

TEST(DemoProgram, PrintsAllTwentyLinesWholeThenExitsPromptlyOnANumber) {
  const auto spawned = Clock::now();
  DemoRun run;
  // "hello" runs a billion turns, which no machine finishes within a second or two, under a
  // timeout of 10 seconds counted from after the program started: it either finishes or is
  // cancelled, and never before those 10 seconds.
  ASSERT_TRUE(
      run.readUntil([&run] { return run.hasLine(kHelloFinished) || run.hasLine(kHelloCancelled); },
                    Clock::now() + kAllLinesDeadline))
      << "output so far:\n"
      << run.output();
  if (run.hasLine(kHelloCancelled)) {
    EXPECT_GE(Clock::now() - spawned, 10s) << run.output();
  }
  const bool allPrinted =
      run.readUntil([&run] { return run.lines().size() >= 20; }, Clock::now() + kAllLinesDeadline);
  ASSERT_TRUE(allPrinted) << "output so far:\n" << run.output() << "errors:\n" << run.errors();

  ASSERT_TRUE(run.send("7\n"));
  const auto sent = Clock::now();
  const std::optional<int> status = run.waitForExit(sent + kPromptExit);
  ASSERT_TRUE(status.has_value()) << "still running " << kPromptExit.count()
                                  << " s after the number";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.errors(), "");

  expectOnlyWholeDemoLines(run);
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(lines.size(), 20U) << run.output();
  for (const std::string& line : printLines()) EXPECT_TRUE(run.hasLine(line)) << line;
  EXPECT_TRUE(run.hasLine(kHelloFinished) || run.hasLine(kHelloCancelled)) << run.output();
  EXPECT_TRUE(run.hasLine(kWorldFinished) || run.hasLine(kWorldCancelled)) << run.output();
}

// The read skips white space: blank lines sent at once leave the demo waiting for its number,
// through all of its work, and the number then ends it.
TEST(DemoProgram, BlankLinesKeepItWaitingForTheNumber) {
  DemoRun run;
  ASSERT_TRUE(run.send("\n\n  \t\n"));
  const bool allPrinted =
      run.readUntil([&run] { return run.lines().size() >= 20; }, Clock::now() + kAllLinesDeadline);
  ASSERT_TRUE(allPrinted) << "output so far:\n" << run.output() << "errors:\n" << run.errors();
  ASSERT_FALSE(run.waitForExit(Clock::now()).has_value()) << "ended on blank lines";

  ASSERT_TRUE(run.send("5\n"));
  const std::optional<int> status = run.waitForExit(Clock::now() + kPromptExit);
  ASSERT_TRUE(status.has_value()) << "still running " << kPromptExit.count()
                                  << " s after the number";
  EXPECT_EQ(*status, 0);
  expectOnlyWholeDemoLines(run);
}

struct EndOfWaitCase {
  const char* name;
  const char* input;
  bool closeInput;
};

// Names the case in test listings, instead of its bytes.
void PrintTo(const EndOfWaitCase& c, std::ostream* os) { *os << c.name; }

class DemoEndsWaitAtOnce : public testing::TestWithParam<EndOfWaitCase> {};

TEST_P(DemoEndsWaitAtOnce, ExitsWithZeroWithoutWaitingForTheWork) {
  DemoRun run;
  ASSERT_TRUE(run.send(GetParam().input));
  if (GetParam().closeInput) run.closeInput();
  const std::optional<int> status = run.waitForExit(Clock::now() + kPromptExit);
  ASSERT_TRUE(status.has_value()) << "still running; output so far:\n" << run.output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.errors(), "");
  expectOnlyWholeDemoLines(run);
}

// "abc" and the number are sent with standard input left open, so only the read itself can
// have ended the wait.
INSTANTIATE_TEST_SUITE_P(DemoProgram, DemoEndsWaitAtOnce,
                         testing::Values(EndOfWaitCase{"EndOfFile", "", true},
                                         EndOfWaitCase{"NotANumber", "abc", false},
                                         EndOfWaitCase{"NumberAtOnce", "42\n", false},
                                         EndOfWaitCase{"NegativeNumber", "  -3\n", false}),
                         [](const testing::TestParamInfo<EndOfWaitCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(DemoProgram, ANumberSentWhileHelloCountsEndsItPromptly) {
  DemoRun run;
  // "hello" is started no later than "world" and counts twenty times as far, so once "world"
  // has printed, "hello" has started and is most likely still counting.
  const bool worldPrinted =
      run.readUntil([&run] { return run.hasLine(kWorldFinished) || run.hasLine(kWorldCancelled); },
                    Clock::now() + kAllLinesDeadline);
  ASSERT_TRUE(worldPrinted) << "output so far:\n" << run.output() << "errors:\n" << run.errors();
  const bool helloWasCounting = !run.hasLine(kHelloFinished) && !run.hasLine(kHelloCancelled);
  RecordProperty("helloWasCounting", helloWasCounting ? "yes" : "no");

  ASSERT_TRUE(run.send("1\n"));
  const std::optional<int> status = run.waitForExit(Clock::now() + kPromptExit);
  ASSERT_TRUE(status.has_value()) << "still running " << kPromptExit.count()
                                  << " s after the number";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.errors(), "");
  expectOnlyWholeDemoLines(run);
}

}  // namespace

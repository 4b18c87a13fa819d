#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

namespace bench {

// The plainest timed-job runner one would write on Boost.Asio, as the reference for
// ThreadManager: every job runs on a thread_pool with a std::stop_token, and a steady_timer
// of the timeout, on one io_context thread, requests stop on the job's std::stop_source when
// it expires. Like a timed task, the timer is armed when the job is submitted and is never
// cancelled early, so a quick job leaves its timer armed for the whole timeout.
//
// Thread safety: submit() is safe from any thread. Lifetime: the destructor waits for the
// jobs already submitted, then drops the timers still armed without firing them.
class AsioReferenceRunner {
 public:
  AsioReferenceRunner(unsigned threads, std::chrono::milliseconds timeout)
      : timeout_(timeout), pool_(threads), timerThread_([this] { timers_.run(); }) {}
  AsioReferenceRunner(const AsioReferenceRunner&) = delete;
  AsioReferenceRunner& operator=(const AsioReferenceRunner&) = delete;
  ~AsioReferenceRunner() {
    pool_.join();
    timersGuard_.reset();
    timers_.stop();
    timerThread_.join();
  }

  // Runs job(std::stop_token) on the pool; the token reads stopped once the timeout has
  // expired, counted from this call.
  template <class Job>
  void submit(Job job) {
    std::stop_source source;
    auto timeout = std::make_shared<boost::asio::steady_timer>(timers_, timeout_);
    timeout->async_wait([timeout, source](const boost::system::error_code& error) mutable {
      if (!error) source.request_stop();
    });
    boost::asio::post(pool_,
                      [job = std::move(job), token = source.get_token()]() mutable { job(token); });
  }

 private:
  const std::chrono::milliseconds timeout_;
  boost::asio::thread_pool pool_;
  boost::asio::io_context timers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> timersGuard_ =
      boost::asio::make_work_guard(timers_);
  std::thread timerThread_;
};

}  // namespace bench

#pragma once

// Internal to the test-support library: an io_context on a thread of its own,
// and waiting from a test thread for work done on it.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quobel::testing::detail {

class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io)) {
    thread_ = std::thread([this] { io.run(); });
  }
  ~IoThread() { Stop(); }
  // Before the I/O objects that the thread uses go away.
  void Stop() {
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs the coroutine on the thread and waits up to `timeout` for its result;
  // nullopt on time-out (the coroutine may still be running then).
  template <class T>
  std::optional<T> Wait(asio::awaitable<T> op, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(io, std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quobel::testing::detail

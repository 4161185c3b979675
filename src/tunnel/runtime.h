#pragma once

// The data plane's event loops: one io_context per thread, each run by its
// own thread, so that work handed between two connections of the same loop
// never wakes another thread. A visitor's local connection joins the loop of
// its proxy connection (ConnHandler::MoveTo). Made once per Application; the
// threads run until the Runtime is destroyed.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tunnel/asio_types.h"

namespace quobel::tunnel {

class Runtime {
 public:
  explicit Runtime(unsigned threads = DefaultThreads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next loop, in turn; safe from any thread.
  Executor executor();
  // The first loop.
  asio::io_context& context() { return *loops_.front(); }
  std::size_t size() const { return loops_.size(); }

  static unsigned DefaultThreads();

 private:
  // Work left in one loop at the end may hold sockets, timers and strands of
  // another (a visitor's first task stays behind when its connection moves):
  // every loop is shut down, its pending work destroyed, before any loop is.
  class Loop : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quobel::tunnel

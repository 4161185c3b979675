#pragma once

// The data plane's io_context and the small pool of threads that run it.
// Made once per Application; the threads run until the Runtime is destroyed.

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

  Executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }

  static unsigned DefaultThreads();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quobel::tunnel

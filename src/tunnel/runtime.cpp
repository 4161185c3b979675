#include "tunnel/runtime.h"

#include <algorithm>

namespace quobel::tunnel {

unsigned Runtime::DefaultThreads() {
  // A client runs beside the user's own services: a few threads are plenty.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(ioc_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace quobel::tunnel

#include "tunnel/runtime.h"

#include <algorithm>

#include "tunnel/broken_pipe.h"
#include "tunnel/usable_cores.h"

namespace quobel::tunnel {

unsigned Runtime::DefaultThreads() {
  // A client runs beside the user's own services: a few threads are plenty,
  // and no more than the cores it may use (more loops than cores only trade
  // places on them).
  return std::clamp(UsableCores(), 2u, 4u);
}

Runtime::Runtime(unsigned threads) {
  // Before any TLS connection exists on these loops.
  IgnoreBrokenPipeSignal();
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread per loop: Asio may skip the cross-thread hand-offs.
    loops_.push_back(std::make_unique<Loop>(1));
    work_.push_back(asio::make_work_guard(*loops_.back()));
  }
  threads_.reserve(threads);
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

Runtime::~Runtime() {
  for (auto& w : work_) w.reset();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  for (auto& loop : loops_) loop->shutdown();
}

Executor Runtime::executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->get_executor();
}

}  // namespace quobel::tunnel

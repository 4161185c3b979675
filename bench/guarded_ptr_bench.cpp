// The cost of loading a connection's link (util::GuardedPtr), against the
// libstdc++ std::atomic<std::shared_ptr> it replaced, with one thread and with
// two threads loading the same pointer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "util/guarded_ptr.h"

namespace quobel::util {
namespace {

struct Link {
  int value = 1;
};

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<Link>> link{std::make_shared<Link>()};
  for (auto _ : state) {
    auto p = link.load();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(2);

void BM_GuardedPtrLoad(benchmark::State& state) {
  static GuardedPtr<std::shared_ptr<Link>> link{std::make_shared<Link>()};
  for (auto _ : state) {
    auto p = link.load();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GuardedPtrLoad)->Threads(1)->Threads(2);

}  // namespace
}  // namespace quobel::util

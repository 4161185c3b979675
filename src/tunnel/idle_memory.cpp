#include "tunnel/idle_memory.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quobel::tunnel {

namespace {

// How long the client must stay without visitors before the release.
constexpr auto kQuiet = std::chrono::seconds(1);

class IdleRelease {
 public:
  static IdleRelease& Get() {
    // Never destroyed: visitors may end while the process exits.
    static IdleRelease* const r = [] {
      auto* p = new IdleRelease;
      std::thread([p] { p->run(); }).detach();
      return p;
    }();
    return *r;
  }

  void Started() {
    std::lock_guard lk(mu_);
    ++inUse_;
    ++generation_;
  }
  void Ended() {
    std::lock_guard lk(mu_);
    if (--inUse_ == 0) cv_.notify_one();
  }
  int InUse() {
    std::lock_guard lk(mu_);
    return inUse_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return inUse_ == 0 && generation_ != released_; });
      const std::uint64_t seen = generation_;
      // Released only when no visitor came during the quiet time.
      if (cv_.wait_for(lk, kQuiet, [&] { return generation_ != seen; })) continue;
      released_ = seen;
      lk.unlock();
      DropCachedReadBuffers();
      ReleaseFreeMemory();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;                 // guarded by mu_
  std::uint64_t generation_ = 0;  // guarded by mu_; one more for each visitor
  std::uint64_t released_ = 0;    // guarded by mu_; the generation last released
};

}  // namespace

VisitorInUse::VisitorInUse() { IdleRelease::Get().Started(); }
VisitorInUse::~VisitorInUse() { IdleRelease::Get().Ended(); }

int InUseCount() { return IdleRelease::Get().InUse(); }

}  // namespace quobel::tunnel

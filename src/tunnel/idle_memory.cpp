#include "tunnel/idle_memory.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quobel::tunnel {

namespace {

// How long no visitor may come before the release.
constexpr auto kQuiet = std::chrono::seconds(1);

void releaseAll() {
  DropCachedReadBuffers();
  ReleaseFreeMemory();
}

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
    watch_.Started();
  }
  void Ended() {
    std::lock_guard lk(mu_);
    watch_.Ended();
    // Only a release thread that waits for a burst to end is woken: during
    // its quiet time the visitors that come and go cost it nothing (one
    // wake-up each would also take a core from the visitors on a small
    // machine).
    if (waitingForEnd_ && watch_.ReleaseDue()) cv_.notify_one();
  }
  int InUse() {
    std::lock_guard lk(mu_);
    return watch_.inUse();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      waitingForEnd_ = true;
      cv_.wait(lk, [&] { return watch_.ReleaseDue(); });
      waitingForEnd_ = false;
      // Released only after a whole quiet time in which no visitor came; one
      // that came starts another once the burst is due again.
      const std::uint64_t seen = watch_.generation();
      lk.unlock();
      std::this_thread::sleep_for(kQuiet);
      lk.lock();
      if (watch_.generation() != seen) continue;
      watch_.Released();
      lk.unlock();
      releaseAll();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  BurstWatch watch_;            // guarded by mu_
  bool waitingForEnd_ = false;  // guarded by mu_
};

}  // namespace

void BurstWatch::Started() {
  ++inUse_;
  ++generation_;
  if (inUse_ > peak_) peak_ = inUse_;
}

void BurstWatch::Ended() {
  --inUse_;
  endedSinceRelease_ = true;
}

bool BurstWatch::ReleaseDue() const {
  return endedSinceRelease_ && (inUse_ == 0 || peak_ - inUse_ >= kBurstGone);
}

void BurstWatch::Released() {
  endedSinceRelease_ = false;
  peak_ = inUse_;
}

SettledRelease::SettledRelease(std::chrono::milliseconds after, std::function<void()> release)
    : after_(after), release_(release ? std::move(release) : releaseAll) {}

void SettledRelease::Arm(const Executor& ex) {
  if (armed_.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, after_);
  timer->async_wait([timer, release = release_](std::error_code ec) {
    if (!ec) release();
  });
}

SettledRelease& StartupRelease() {
  // Never destroyed: a run may still arm it while the process exits.
  static SettledRelease* const r = new SettledRelease;
  return *r;
}

VisitorInUse::VisitorInUse() { IdleRelease::Get().Started(); }
VisitorInUse::~VisitorInUse() { IdleRelease::Get().Ended(); }

int InUseCount() { return IdleRelease::Get().InUse(); }

}  // namespace quobel::tunnel

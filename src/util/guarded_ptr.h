#pragma once

// A shared_ptr or weak_ptr that several threads load and store, under a
// mutex. libstdc++ 12's std::atomic<std::shared_ptr> unlocks after a load
// with a relaxed store, so a load and a later store on another thread are
// not ordered for ThreadSanitizer; a plain mutex is. It costs a few
// nanoseconds more per load uncontended, and less when two threads load at
// once (bench/guarded_ptr_bench.cpp).

#include <mutex>
#include <utility>

namespace quobel::util {

template <class P>
class GuardedPtr {
 public:
  GuardedPtr() = default;
  explicit GuardedPtr(P p) : p_(std::move(p)) {}
  GuardedPtr(const GuardedPtr&) = delete;
  GuardedPtr& operator=(const GuardedPtr&) = delete;

  P load() const {
    std::lock_guard lk(mu_);
    return p_;
  }

  // The pointer that was there is released after the lock: its owner's
  // destructor may come back here.
  void store(P p) {
    std::unique_lock lk(mu_);
    P old = std::exchange(p_, std::move(p));
    lk.unlock();
  }

 private:
  mutable std::mutex mu_;
  P p_;
};

}  // namespace quobel::util

#pragma once

// A bounded queue between coroutines, on the same loop or on others: producers
// await room, a single consumer awaits items and takes all of them at once.
// This is what carries flow control across a relay: a producer that awaits
// Push is held back while the consumer's socket is slow.
//
// Every member may be called from any thread. Suspended callers are resumed
// through their own executors. Close() wakes everyone; the consumer still gets
// the items queued before it. The queue must outlive every suspended caller
// (owners close it before they go away).

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quobel::tunnel_server {

template <class T>
class AsyncQueue {
 public:
  // `limit` is in the caller's cost units (bytes for frames).
  explicit AsyncQueue(std::size_t limit) : limit_(limit) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Waits while `limit` or more is queued; an item larger than the limit still
  // goes in once the queue is below it. False (item dropped) once closed.
  asio::awaitable<bool> Push(T item, std::size_t cost) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return false;
        if (cost_ < limit_) {
          pushLocked(lock, std::move(item), cost);
          co_return true;
        }
      }
      co_await waitRoom(asio::use_awaitable);
    }
  }

  // Without waiting: false when full or closed.
  bool TryPush(T&& item, std::size_t cost) {
    std::unique_lock lock(mu_);
    if (closed_ || cost_ >= limit_) return false;
    pushLocked(lock, std::move(item), cost);
    return true;
  }

  // Ignores the limit, for small frames that must not be lost; false once closed.
  bool ForcePush(T item, std::size_t cost) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    pushLocked(lock, std::move(item), cost);
    return true;
  }

  // Appends every queued item to `out`, waiting while there is none. False when
  // the queue is closed and empty. One consumer at a time.
  asio::awaitable<bool> PopAll(std::vector<T>& out) {
    for (;;) {
      std::vector<std::unique_ptr<Waiter>> wake;
      bool took = false;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          for (auto& item : items_) out.push_back(std::move(item));
          items_.clear();
          cost_ = 0;
          wake.swap(pushWaiters_);
          took = true;
        } else if (closed_) {
          co_return false;
        }
      }
      if (took) {
        for (auto& w : wake) w->Resume();
        co_return true;
      }
      co_await waitItems(asio::use_awaitable);
    }
  }

  void Close() {
    std::vector<std::unique_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      wake.swap(pushWaiters_);
      if (popWaiter_) wake.push_back(std::move(popWaiter_));
    }
    for (auto& w : wake) w->Resume();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  bool Empty() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void Resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  template <class Handler>
  static std::unique_ptr<Waiter> makeWaiter(Handler&& h) {
    return std::make_unique<WaiterFor<std::decay_t<Handler>>>(std::forward<Handler>(h));
  }

  void pushLocked(std::unique_lock<std::mutex>& lock, T&& item, std::size_t cost) {
    items_.push_back(std::move(item));
    cost_ += cost;
    std::unique_ptr<Waiter> consumer = std::move(popWaiter_);
    lock.unlock();
    if (consumer) consumer->Resume();
  }

  template <class Token>
  auto waitRoom(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (closed_ || cost_ < limit_) {
            lock.unlock();
            makeWaiter(std::move(handler))->Resume();
            return;
          }
          pushWaiters_.push_back(makeWaiter(std::move(handler)));
        },
        token);
  }

  template <class Token>
  auto waitItems(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (closed_ || !items_.empty()) {
            lock.unlock();
            makeWaiter(std::move(handler))->Resume();
            return;
          }
          popWaiter_ = makeWaiter(std::move(handler));
        },
        token);
  }

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::deque<T> items_;
  std::size_t cost_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Waiter>> pushWaiters_;
  std::unique_ptr<Waiter> popWaiter_;
};

}  // namespace quobel::tunnel_server

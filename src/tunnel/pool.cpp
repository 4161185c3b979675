/*
 * Keeps idle proxy connections as a stack: Return pushes at the back and Get pops from there,
 * dialling through ConnManager once the list is empty. lock_ guards the list and is not held while
 * a dial is awaited. A connection that ended while idle may still be listed; getConn discards it
 * when its turn comes.
 */
#include "tunnel/pool.h"

#include <algorithm>

#include "log/log.h"

namespace quobel::tunnel {

void ProxyServerConnPoolManager::Init() {
  std::lock_guard lk(lock_);
  connPool_.clear();
  connPool_.reserve(static_cast<std::size_t>(Size));
}

ConnHandlerPtr ProxyServerConnPoolManager::getConn(std::function<void()>* handOutLine) {
  std::lock_guard lk(lock_);
  if (connPool_.empty()) return nullptr;
  ConnHandlerPtr conn = std::move(connPool_.back());
  connPool_.pop_back();
  if (ConnManager->IsActive(conn)) {
    auto line = [address = static_cast<const void*>(conn.get())] {
      log::Infof("get connection from pool: {}", address);
    };
    if (handOutLine != nullptr) {
      *handOutLine = line;
    } else {
      line();
    }
    return conn;
  }
  // Its read loop has ended already; just let it go.
  return nullptr;
}

awaitable<util::Result<ConnHandlerPtr>> ProxyServerConnPoolManager::Get(
    std::function<void()>* handOutLine) {
  // A null from getConn can mean a dead connection, not an empty pool, so try again: with [A, B]
  // and B ended, the first pass drops B and the second returns A.
  for (;;) {
    {
      std::lock_guard lk(lock_);
      if (connPool_.empty()) break;
    }
    if (auto conn = getConn(handOutLine)) co_return conn;
  }
  auto self = shared_from_this();
  co_return co_await ConnManager->Create(std::move(self));
}

void ProxyServerConnPoolManager::Return(ConnHandlerPtr conn) {
  std::lock_guard lk(lock_);
  // Held twice, one connection would be handed to two visitors.
  if (std::find(connPool_.begin(), connPool_.end(), conn) != connPool_.end()) return;
  if (connPool_.size() < static_cast<std::size_t>(Size)) {
    connPool_.push_back(std::move(conn));
    return;
  }
  ConnManager->Remove(conn);
}

void ProxyServerConnPoolManager::CloseIdle() {
  std::vector<ConnHandlerPtr> idle;
  {
    std::lock_guard lk(lock_);
    // Taken out under the lock, closed after it is released.
    idle.swap(connPool_);
  }
  for (auto& c : idle) ConnManager->Remove(c);
}

std::size_t ProxyServerConnPoolManager::IdleCount() {
  std::lock_guard lk(lock_);
  return connPool_.size();
}

std::optional<LoopExecutor> ProxyServerConnPoolManager::NextIdleLoop() {
  ConnHandlerPtr next;
  {
    std::lock_guard lk(lock_);
    if (connPool_.empty()) return std::nullopt;
    // A copy, so the handler outlives the lock even if another thread pops it meanwhile.
    next = connPool_.back();
  }
  return next->strand();
}

}  // namespace quobel::tunnel

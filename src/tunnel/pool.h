#pragma once

// The pool of idle proxy connections to the tunnel server.
//
// Threading: Get and Return may be called from any thread; the lock is held
// only while the list changes and while IsActive is asked, never during a
// dial.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tunnel/asio_types.h"
#include "tunnel/conn_handler.h"
#include "util/error.h"

namespace quobel::tunnel {

class ProxyServerConnPoolManager;

// Makes, checks and removes proxy connections.
class IConnManager {
 public:
  virtual ~IConnManager() = default;
  // Dials a new proxy connection, binds a ProxyMessageHandler without client
  // key, starts its heartbeat and read loop, and returns it ready to write.
  virtual awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager> pool) = 0;
  virtual bool IsActive(const ConnHandlerPtr& handler) = 0;
  virtual void Remove(const ConnHandlerPtr& handler) = 0;
};

class ProxyServerConnPoolManager : public std::enable_shared_from_this<ProxyServerConnPoolManager> {
 public:
  ProxyServerConnPoolManager(int size, std::shared_ptr<IConnManager> connManager)
      : Size(size), ConnManager(std::move(connManager)) {}

  void Init();
  // A pooled connection, most recently returned first, or a new one. With
  // `handOutLine`, the log line of a pooled connection's hand-out is left
  // there for the caller to write once it has sent its first frame, so that
  // the line's write does not delay the frame; otherwise it is written here.
  awaitable<util::Result<ConnHandlerPtr>> Get(std::function<void()>* handOutLine = nullptr);
  // Keeps the connection for reuse, or closes it when the pool is full; a
  // connection already held is left as it is.
  void Return(ConnHandlerPtr conn);
  // Closes every idle connection; used when the connection run ends.
  void CloseIdle();
  std::size_t IdleCount();
  // The loop of the connection that Get would hand out first, if one is
  // idle: work that is about to Get can start there. Only a hint; Get may
  // still find another connection (or none) by the time it runs.
  std::optional<LoopExecutor> NextIdleLoop();

  const int Size;

 private:
  ConnHandlerPtr getConn(std::function<void()>* handOutLine);

  std::mutex lock_;
  std::vector<ConnHandlerPtr> connPool_;  // guarded by lock_
  std::shared_ptr<IConnManager> ConnManager;
};

}  // namespace quobel::tunnel

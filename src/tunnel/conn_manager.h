#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/pool.h"
#include "tunnel/timing.h"
#include "tunnel/tls.h"

namespace quobel::tunnel {

// Dials proxy connections to the tunnel server at `addr` (host:port) with the
// run's TLS configuration, each on the executor that `nextExecutor` gives.
// The server's name is looked up on `lookupEx` when given, else on the
// caller's executor: each context that looks names up keeps a thread (with
// its stack and heap) for it, so one context for every dial keeps one.
class ConnManager final : public IConnManager {
 public:
  using ExecutorSource = std::function<Executor()>;
  ConnManager(ExecutorSource nextExecutor, std::string addr, TlsConfig conf, Timing timing = {},
              std::optional<Executor> lookupEx = {})
      : nextExecutor_(std::move(nextExecutor)),
        addr_(std::move(addr)),
        conf_(std::move(conf)),
        timing_(timing),
        lookupEx_(std::move(lookupEx)) {}
  ConnManager(Executor executor, std::string addr, TlsConfig conf, Timing timing = {})
      : ConnManager([executor] { return executor; }, std::move(addr), std::move(conf), timing) {}

  awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager> pool) override;
  bool IsActive(const ConnHandlerPtr& handler) override;
  void Remove(const ConnHandlerPtr& handler) override;

 private:
  ExecutorSource nextExecutor_;
  std::string addr_;
  TlsConfig conf_;
  Timing timing_;
  std::optional<Executor> lookupEx_;
};

}  // namespace quobel::tunnel

#pragma once

#include <memory>
#include <string>

#include "tunnel/pool.h"
#include "tunnel/timing.h"
#include "tunnel/tls.h"

namespace quobel::tunnel {

// Dials proxy connections to the tunnel server at `addr` (host:port) with the
// run's TLS configuration.
class ConnManager final : public IConnManager {
 public:
  ConnManager(Executor executor, std::string addr, TlsConfig conf, Timing timing = {})
      : executor_(std::move(executor)),
        addr_(std::move(addr)),
        conf_(std::move(conf)),
        timing_(timing) {}

  awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager> pool) override;
  bool IsActive(const ConnHandlerPtr& handler) override;
  void Remove(const ConnHandlerPtr& handler) override;

 private:
  Executor executor_;
  std::string addr_;
  TlsConfig conf_;
  Timing timing_;
};

}  // namespace quobel::tunnel

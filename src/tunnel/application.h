#pragma once

// The control connection to the tunnel server: one Run is one connection
// run that probes the server, dials, registers through the read loop and
// reconnects until it is stopped or the server closes the service.
//
// Threading: Run blocks the calling thread (a controller task) while the run
// executes on the runtime's threads; Stop and Disconnect may be called from
// any other thread.

#include <atomic>
#include <memory>
#include <mutex>

#include "state/state.h"
#include "tunnel/conn_handler.h"
#include "tunnel/runtime.h"
#include "tunnel/timing.h"
#include "util/error.h"

namespace quobel::tunnel {

class ProxyServerConnPoolManager;

// The cancellation of one run: set once, looked at where the run checks it.
struct RunContext {
  std::atomic<bool> cancelled{false};
};

class Application final : public state::IAppServer {
 public:
  explicit Application(Timing timing = {}, std::shared_ptr<Runtime> runtime = nullptr);
  ~Application() override;

  void Run() override;
  void Stop() override;
  void Disconnect() override;

  bool running();
  Runtime& runtime() { return *runtime_; }
  // The pool of the current or last run, for tests and diagnostics.
  std::shared_ptr<ProxyServerConnPoolManager> pool();

 private:
  awaitable<util::Status> start(std::shared_ptr<RunContext> ctx, ConnHandlerPtr ctrl);
  awaitable<std::shared_ptr<TlsConn>> connect(std::shared_ptr<RunContext> ctx, std::string host,
                                              std::string port, const struct TlsConfig& conf);
  void closeControl();

  const Timing timing_;
  std::shared_ptr<Runtime> runtime_;
  std::mutex mu_;
  bool running_ = false;                              // guarded by mu_
  std::shared_ptr<RunContext> ctx_;                   // guarded by mu_
  ConnHandlerPtr connHandler_;                        // guarded by mu_
  std::shared_ptr<ProxyServerConnPoolManager> pool_;  // guarded by mu_
};

}  // namespace quobel::tunnel

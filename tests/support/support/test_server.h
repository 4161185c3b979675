#pragma once

// An in-process tunnel server on loopback with the test certificates: the TLS
// listener, the HTTP, HTTPS and admin listeners, all on ephemeral ports.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tunnel_server/config.h"
#include "tunnel_server/server.h"
#include "util/error.h"

namespace quobel::testing {

// A server configuration on 127.0.0.1 with every listener on port 0 and the
// certificates of GetTestCerts(); intervals keep their defaults unless set.
tunnel_server::ServerConfig MakeTestServerConfig(
    std::vector<tunnel_server::AccountConfig> accounts);

// One tunnel, for brevity in account lists.
tunnel_server::TunnelConfig MakeTunnel(std::string proxyType, int localPort,
                                       std::string domain = {}, std::string remark = {});

class TestServer {
 public:
  // Starts the server; an error when it cannot bind or load its material.
  static util::Result<std::unique_ptr<TestServer>> Start(tunnel_server::ServerConfig config);

  tunnel_server::TunnelServer& server() { return *server_; }
  tunnel_server::TunnelServer* operator->() { return server_.get(); }
  // "127.0.0.1:<TLS port>", as the client's server_addr.
  std::string ServerAddr() const;

 private:
  explicit TestServer(tunnel_server::ServerConfig config);
  std::unique_ptr<tunnel_server::TunnelServer> server_;
};

}  // namespace quobel::testing

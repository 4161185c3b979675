/*
 * Builds loopback configurations for a tunnel server and runs that server inside the test process.
 * A test fills a config from its accounts, hands it to Start, and on success owns the running
 * server through the returned pointer. ServerAddr then gives the address to dial, which is known
 * only once the server has started.
 */
#include "support/test_server.h"

#include "support/test_certs.h"

namespace quobel::testing {

tunnel_server::ServerConfig MakeTestServerConfig(
    std::vector<tunnel_server::AccountConfig> accounts) {
  const auto& certs = GetTestCerts();
  tunnel_server::ServerConfig c;
  // Port 0 lets the system pick a free port for each listener, so servers do not collide.
  c.Listen = "127.0.0.1:0";
  c.HttpListen = "127.0.0.1:0";
  c.HttpsListen = "127.0.0.1:0";
  c.AdminListen = "127.0.0.1:0";
  c.PublicIp = "127.0.0.1";
  c.CertFile = certs.serverChain.string();
  c.KeyFile = certs.serverKey.string();
  c.ClientCaFile = certs.ca.string();
  c.Threads = 2;
  c.Accounts = std::move(accounts);
  return c;
}

tunnel_server::TunnelConfig MakeTunnel(std::string proxyType, int localPort, std::string domain,
                                       std::string remark) {
  tunnel_server::TunnelConfig t;
  t.ProxyType = std::move(proxyType);
  t.LocalIp = "127.0.0.1";
  t.LocalPort = localPort;
  t.Domain = std::move(domain);
  t.Remark = std::move(remark);
  return t;
}

TestServer::TestServer(tunnel_server::ServerConfig config)
    : server_(std::make_unique<tunnel_server::TunnelServer>(std::move(config))) {}

util::Result<std::unique_ptr<TestServer>> TestServer::Start(tunnel_server::ServerConfig config) {
  std::unique_ptr<TestServer> s(new TestServer(std::move(config)));
  // On failure the half-started object is destroyed here and only the error leaves.
  if (auto st = s->server_->Start(); !st) return util::Fail(st.error());
  return s;
}

std::string TestServer::ServerAddr() const {
  return "127.0.0.1:" + std::to_string(server_->TlsPort());
}

}  // namespace quobel::testing

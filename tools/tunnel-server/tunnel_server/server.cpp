/*
 * Public face of the server: each call is passed on to the one Core that TunnelServer owns, and
 * counters and ports are formatted as JSON text. Constructing only builds the Core; Start does the
 * work that can fail and returns its status. The port and tunnel getters read plain Core fields
 * without a lock, so call them once Start has returned.
 */
#include "tunnel_server/server.h"

#include <fmt/format.h>

#include "tunnel_server/core.h"

namespace quobel::tunnel_server {

// Doubled braces are fmt's escape for literal ones. Placeholders are filled by position, so keys
// and arguments must stay in the same order.
std::string StatsJson(const ServerStats& s) {
  return fmt::format(
      "{{\"control_connections\":{},\"proxy_connections\":{},\"pairings\":{},\"visitors\":{},"
      "\"bytes_from_visitors\":{},\"bytes_to_visitors\":{},\"handshake_failures\":{},"
      "\"active_connections\":{},\"active_visitors\":{}}}",
      s.ControlConnections, s.ProxyConnections, s.Pairings, s.Visitors, s.BytesFromVisitors,
      s.BytesToVisitors, s.HandshakeFailures, s.ActiveConnections, s.ActiveVisitors);
}

TunnelServer::TunnelServer(ServerConfig config)
    : core_(std::make_unique<Core>(std::move(config))) {}

// Runs even after an explicit Stop, so Core::Stop has to tolerate a repeated call.
TunnelServer::~TunnelServer() { Stop(); }

util::Status TunnelServer::Start() { return core_->Start(); }
void TunnelServer::Stop() { core_->Stop(); }

std::uint16_t TunnelServer::TlsPort() const { return core_->tlsPort; }
std::uint16_t TunnelServer::HttpPort() const { return core_->httpPort; }
std::uint16_t TunnelServer::HttpsPort() const { return core_->httpsPort; }
std::uint16_t TunnelServer::AdminPort() const { return core_->adminPort; }

std::uint16_t TunnelServer::TunnelPort(std::size_t account, std::size_t index) const {
  const auto& ports = core_->tunnelPorts;
  if (account >= ports.size() || index >= ports[account].size()) return 0;
  return ports[account][index];
}

const std::vector<proto::RemoteConfig>& TunnelServer::Tunnels(std::size_t account) const {
  // Static, so that the reference returned for an unknown account stays valid after the call.
  static const std::vector<proto::RemoteConfig> none;
  return account < core_->tunnelLists.size() ? core_->tunnelLists[account] : none;
}

std::string TunnelServer::PortsJson() const {
  // Only the four shared listeners turn 0 into null; tunnel ports are printed as they are.
  auto port = [](std::uint16_t p) { return p == 0 ? std::string("null") : std::to_string(p); };
  std::string tunnels = "[";
  // Ports {7001, 7002} for account 0 and none for account 1 give [[7001,7002],[]].
  for (std::size_t a = 0; a < core_->tunnelPorts.size(); ++a) {
    if (a > 0) tunnels += ",";
    tunnels += "[" + fmt::format("{}", fmt::join(core_->tunnelPorts[a], ",")) + "]";
  }
  tunnels += "]";
  return fmt::format(R"({{"tls":{},"http":{},"https":{},"admin":{},"tunnels":{}}})",
                     port(core_->tlsPort), port(core_->httpPort), port(core_->httpsPort),
                     port(core_->adminPort), tunnels);
}

ServerStats TunnelServer::Stats() const { return core_->Stats(); }
void TunnelServer::ServerClose(const std::string& reason) { core_->ServerClose(reason); }
void TunnelServer::DropAll() { core_->DropAll(); }

}  // namespace quobel::tunnel_server

#pragma once

// The project's own tunnel server: a real peer for the client, for tests, the
// demo and the benchmarks.
//
// A mutual-TLS listener takes the client's control and proxy connections; each
// tunnel of an account gets its public end point (a TCP port, a UDP port, or a
// host name on the shared HTTP or HTTPS listener). Every visitor is announced on
// the account's control connection with CONNECTED, paired with the proxy
// connection that echoes its channelId, and relayed until either side ends.
//
// Threading: every member may be called from any thread except one of the
// server's own (Stop joins them). The server runs on its own thread pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/message.h"
#include "tunnel_server/config.h"
#include "util/error.h"

namespace quobel::tunnel_server {

class Core;

struct ServerStats {
  std::uint64_t ControlConnections = 0;  // registrations accepted
  std::uint64_t ProxyConnections = 0;    // connections whose first CONNECTED arrived
  std::uint64_t Pairings = 0;            // visitor paired with a proxy connection
  std::uint64_t Visitors = 0;            // visitors seen on the public end points
  std::uint64_t BytesFromVisitors = 0;   // relayed towards the client
  std::uint64_t BytesToVisitors = 0;     // relayed from the client
  std::uint64_t HandshakeFailures = 0;   // TLS handshakes refused on the client listener
  std::uint64_t ActiveConnections = 0;   // client connections open now
  std::uint64_t ActiveVisitors = 0;      // visitors open now
};

// One line of JSON, the answer to the admin command "stats".
std::string StatsJson(const ServerStats& stats);

class TunnelServer {
 public:
  explicit TunnelServer(ServerConfig config);
  ~TunnelServer();  // Stop()
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Loads the TLS material, binds every listener and starts serving. Once only.
  util::Status Start();
  // Closes every listener and connection and joins the threads. Idempotent.
  void Stop();

  // Bound ports, valid after Start; 0 for a listener that is not configured.
  std::uint16_t TlsPort() const;
  std::uint16_t HttpPort() const;
  std::uint16_t HttpsPort() const;
  std::uint16_t AdminPort() const;
  // The public port of tunnel `index` of account `account` (the HTTP or HTTPS
  // listener's port for those tunnels).
  std::uint16_t TunnelPort(std::size_t account, std::size_t index) const;
  // An account's tunnel list as AUTH sends it.
  const std::vector<proto::RemoteConfig>& Tunnels(std::size_t account) const;
  // The start-up line of the executable: {"tls":..,"http":..,"https":..,
  // "admin":..,"tunnels":[[ports of account 0],[ports of account 1],...]}.
  std::string PortsJson() const;

  ServerStats Stats() const;
  // SERVER_CLOSE with `reason` on every control connection, which is then closed.
  void ServerClose(const std::string& reason);
  // Closes every client connection (control and proxy) at once.
  void DropAll();

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace quobel::tunnel_server

#pragma once

// Settings of the tunnel server: listeners, TLS material, intervals and the
// accounts with their tunnels. Loaded from YAML (keys in README.md) or filled in
// by tests directly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quobel::tunnel_server {

struct TunnelConfig {
  std::string ProxyType = "TCP";  // "TCP", "UDP", "HTTP" or "HTTPS" (any letter case)
  int RemotePort = 0;             // TCP and UDP: public port, 0 = ephemeral; HTTP(S): unused
  std::string LocalIp = "127.0.0.1";
  int LocalPort = 0;
  std::string Domain;  // HTTP(S): the Host that routes to this tunnel
  std::string Remark;
};

struct AccountConfig {
  std::string Token;
  std::vector<TunnelConfig> Tunnels;
};

// Receives one line per connection event; called from the server's threads.
using EventLog = std::function<void(std::string_view line)>;

struct ServerConfig {
  // Listen addresses are "host:port" ("[::1]:0" for IPv6); port 0 binds an
  // ephemeral port. An empty address disables that listener (not `Listen`).
  std::string Listen = "127.0.0.1:0";  // mutual TLS: control and proxy connections
  std::string HttpListen;              // public plain HTTP, shared by the HTTP tunnels
  std::string HttpsListen;             // public HTTPS, shared by the HTTPS tunnels
  std::string AdminListen;             // line commands; loopback addresses only
  std::string PublicIp = "127.0.0.1";  // where the TCP and UDP tunnel ports bind

  std::string CertFile;       // server certificate chain (PEM) for `Listen`
  std::string KeyFile;        // its private key
  std::string ClientCaFile;   // CA bundle that client certificates must chain to
  std::string HttpsCertFile;  // for `HttpsListen`; empty = CertFile
  std::string HttpsKeyFile;   // empty = KeyFile

  std::chrono::milliseconds KeepaliveInterval{20000};
  std::chrono::milliseconds PairingTimeout{10000};  // visitor waiting for its proxy connection
  std::chrono::milliseconds UdpIdleTimeout{60000};  // UDP visitor without datagrams either way
  std::string ServerId = "quobel-tunnel";           // the serverId of every visitor
  int Threads = 0;                                  // 0 = by the number of processors
  // Send buffer of every visitor's TCP socket in bytes; 0 keeps the system's.
  // Tests set a small one so that writes to a slow visitor fill it.
  int VisitorSendBuffer = 0;
  // Send and receive buffers of every client connection (control and proxy)
  // in bytes; 0 keeps the system's. Tests set small ones so that the proxy
  // connections fill.
  int ClientSocketBuffer = 0;

  std::vector<AccountConfig> Accounts;
  EventLog Log;  // none = silent
};

// Parses the YAML text; relative file paths are taken from `baseDir`.
util::Result<ServerConfig> ParseServerConfig(std::string_view yaml,
                                             const std::filesystem::path& baseDir);
// Reads and parses a file; relative paths are taken from its folder.
util::Result<ServerConfig> LoadServerConfig(const std::filesystem::path& file);

// The proxy type in upper case when it is one of the four, else empty.
std::string NormalizeProxyType(std::string_view type);

}  // namespace quobel::tunnel_server

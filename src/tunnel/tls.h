#pragma once

// TLS client configuration and the dials to the tunnel server.

#include <memory>
#include <optional>
#include <string>

#include "tunnel/asio_types.h"
#include "tunnel/conn.h"
#include "tunnel/timing.h"
#include "util/error.h"

namespace quobel::tunnel {

// Exactly one client certificate with its PKCS#8 key; the CA bundle as the
// only roots. Shared read-only by every dial of a connection run.
struct TlsConfig {
  std::shared_ptr<asio::ssl::context> ctx;
};

// Builds the configuration from the PEM files named by the loaded
// configuration. A certificate or key that cannot be loaded prints
// "Failed to load client certificate: …" on standard output.
util::Result<TlsConfig> LoadTlsConfig();
util::Result<TlsConfig> LoadTlsConfig(const std::string& certFile, const std::string& keyFile,
                                      const std::string& caFile);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[v6]:port" at its last colon.
util::Result<HostPort> SplitHostPort(const std::string& addr);

// The reachability probe: a TCP connect with a time-out, wrapped with
// connType and, when a configuration is given, a TLS client whose handshake
// is left to the first read or write.
awaitable<util::Result<ConnPtr>> Dial(Executor ex, std::string addr, std::string connType,
                                      const TlsConfig* tlsCfg, milliseconds timeout);

// A TLS connection, handshake included, verified against the CA bundle and
// the host name (also sent as SNI). No time-out of its own. The connection
// lives on `ex`; the name is looked up on `lookupEx` when given (each context
// that looks names up keeps a thread for it), else on `ex`.
awaitable<util::Result<std::shared_ptr<TlsConn>>> DialTls(Executor ex, std::string host,
                                                          std::string port, const TlsConfig& cfg,
                                                          std::optional<Executor> lookupEx = {});

}  // namespace quobel::tunnel

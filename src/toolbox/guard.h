#pragma once

// Keeps other web sites out of the console. A page on any origin can make the
// user's browser send requests to a local port, and a name that an attacker
// controls can be made to resolve to 127.0.0.1, so the console answers only
// requests addressed to a loopback name, and takes changes (POST, DELETE) only
// from its own page.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "inspect/ip_address.h"

namespace quobel::toolbox {

// Immutable after construction; any thread may use it.
class RequestGuard {
 public:
  // `listenHost` is the address the console was deliberately opened to (empty
  // for loopback only). A specific address is then accepted in the Host header
  // too; a wildcard address (0.0.0.0, ::) accepts every IP literal. Host names
  // other than localhost are never accepted.
  explicit RequestGuard(std::string_view listenHost = {});

  // True when `req` may be served; otherwise `res` is the 403 answer.
  bool Allow(const httplib::Request& req, httplib::Response& res) const;

  // `host` is the Host header's value: a name or an IP literal ("[...]" for
  // IPv6), optionally followed by ":" and a port.
  bool HostAllowed(std::string_view host) const;
  // The console's own origin is "http://" followed by the Host header.
  static bool SameOrigin(std::string_view origin, std::string_view host);

 private:
  std::optional<inspect::IPAddress> listenIP_;
  bool listenAny_ = false;
};

}  // namespace quobel::toolbox

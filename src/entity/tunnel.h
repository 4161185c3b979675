#pragma once

#include <string>

namespace quobel::entity {

// One tunnel as the views show it.
struct Tunnel {
  std::string PublicUrl;  // where visitors reach it
  std::string Protocol;   // "TCP", "UDP", "HTTP" or "HTTPS"
  std::string LocalAddr;  // the local service as ip:port

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

}  // namespace quobel::entity

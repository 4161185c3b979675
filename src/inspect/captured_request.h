#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "entity/tunnel.h"
#include "inspect/bytes.h"
#include "inspect/clock.h"

namespace quobel::inspect {

// Header name in canonical form -> values in the order received.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// One HTTP request seen entering an HTTP or HTTPS tunnel. Never changed once
// a RequestBuffer has stored it; copies share the byte buffers.
struct CapturedRequest {
  std::string ID;
  entity::Tunnel Tunnel;
  std::string Method;
  std::string URL;
  std::string Proto;
  HeaderMap Headers;
  Bytes Body;
  Bytes RawRequest;  // every byte offered for capture, exactly as received
  TimePoint Timestamp;
  // The body goes on beyond RawRequest (its length or last chunk was not
  // reached), so the raw bytes are not the whole request and must not be
  // replayed as one.
  bool Incomplete = false;
};

// The console's form: keys "id", "tunnel", "method", "url", "proto",
// "headers", "body", "raw_request", "timestamp", "incomplete"; bytes as
// Base64, the time as RFC 3339 in the local zone.
void to_json(nlohmann::ordered_json& j, const CapturedRequest& r);

}  // namespace quobel::inspect

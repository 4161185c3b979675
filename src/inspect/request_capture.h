#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "entity/tunnel.h"
#include "inspect/captured_request.h"
#include "inspect/request_buffer.h"

namespace quobel::inspect {

// Offers the first bytes a visitor sent on a local connection. When the
// tunnel is "HTTP" or "HTTPS" and the bytes begin with a complete HTTP/1.x
// request head, the request is stored in `buffer` and one info line is
// logged; anything else is ignored silently. Safe to call from many threads.
void TryCaptureHTTPRequest(std::span<const uint8_t> data, const entity::Tunnel& tunnel,
                           RequestBuffer& buffer);
inline void TryCaptureHTTPRequest(std::span<const uint8_t> data, const entity::Tunnel& tunnel) {
  TryCaptureHTTPRequest(data, tunnel, globalRequestBuffer());
}

// Parses the first request in `data`: Method, URL, Proto, Headers, Body (as
// far as the bytes reach) and Incomplete (the body goes on beyond them) are
// filled in, the other fields are left empty. The method is taken as received,
// any token (PURGE, QUERY, "get" in small letters). None when `data` does not
// start with a complete request head.
std::optional<CapturedRequest> ParseHTTPRequest(std::span<const uint8_t> data);

// "content-TYPE" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quobel::inspect

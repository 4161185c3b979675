#pragma once

// Sending a request that the user put together in the console.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "toolbox/json.h"
#include "util/error.h"

namespace quobel::toolbox {

struct CustomReplayRequest {
  std::string Method;  // empty means "GET"
  std::string URL;     // absolute; required
  // One value per header, in the order given; a later entry whose name has
  // the same canonical form replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct CustomReplayResponse {
  int StatusCode = 0;
  std::string StatusText;                      // "200 OK": code, blank, reason
  std::map<std::string, std::string> Headers;  // canonical name -> first value
  std::string Body;
  int64_t Elapsed = 0;  // ms from sending until the final response head arrived
  int64_t Size = 0;     // body length in bytes
};

// Reads the route's body object ("method", "url", "headers", "body"; keys in
// any letter case).
util::Result<CustomReplayRequest> DecodeCustomReplayRequest(const Json& value);
// Keys "status_code", "status_text", "headers", "body", "elapsed_ms",
// "size_bytes", in that order.
Json ToJSON(const CustomReplayResponse& resp);

// Sends `request` and reads the whole answer, following up to 10 redirects
// (after 301, 302 and 303 as a GET without body, a HEAD staying a HEAD; after
// 307 and 308 unchanged). `timeout` covers everything: connecting, TLS,
// redirects and the body. Proxies come from the environment, HTTPS is
// verified against the system's roots, HTTP/2 is used where offered and
// connections are reused between calls. When the request names no
// Accept-Encoding, gzip is asked for and the body handed back decoded, without
// the Content-Encoding and Content-Length headers. Thread-safe; blocks.
util::Result<CustomReplayResponse> sendHTTPRequest(
    const CustomReplayRequest& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

}  // namespace quobel::toolbox

#pragma once

// Routing of public HTTP and HTTPS visitors by their Host header.

#include <cstddef>
#include <string>
#include <string_view>

namespace quobel::tunnel_server {

// Where the request head ends (just behind its blank line), or npos while it is
// incomplete.
std::size_t FindHeadEnd(std::string_view data);

// The first Host header of a request head, without its port, in lower case;
// empty when there is none.
std::string RequestHost(std::string_view head);

// A whole response, "Connection: close", with a short plain-text body.
std::string PlainResponse(int status, std::string_view reason);

}  // namespace quobel::tunnel_server

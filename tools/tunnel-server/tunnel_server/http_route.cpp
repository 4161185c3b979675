/*
 * Splits a raw HTTP request far enough to route it by host name, and builds short plain-text
 * replies. FindHeadEnd tells where the head stops in the bytes read so far, and RequestHost then
 * scans that head line by line through the trimming and comparing helpers. The helpers return
 * views into the caller's buffer, while RequestHost returns its own string, so its result outlives
 * that buffer. Nothing here keeps state between calls.
 */
#include "tunnel_server/http_route.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quobel::tunnel_server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view withoutPort(std::string_view host) {
  // The colons inside a bracketed IPv6 address are not port separators: "[::1]:8080" gives
  // "[::1]", brackets kept.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

std::size_t FindHeadEnd(std::string_view data) {
  const auto crlf = data.find("\r\n\r\n");
  const auto lf = data.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  // Whichever blank line comes first wins, so a body holding the other form cannot move the end:
  // "GET / HTTP/1.1\n\nab\r\n\r\n" gives 16.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
    return crlf + 4;
  }
  return lf + 2;
}

std::string RequestHost(std::string_view head) {
  std::size_t start = head.find('\n');  // skip the request line
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const std::size_t lineStart = start + 1;
    const std::size_t end = head.find('\n', lineStart);
    const std::string_view line =
        head.substr(lineStart, end == std::string_view::npos ? head.npos : end - lineStart);
    // Splitting at the first colon leaves a port in the value: "Host: Example.com:8080\r" becomes
    // "example.com".
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trim(line.substr(0, colon)), "host")) {
      std::string host(withoutPort(trim(line.substr(colon + 1))));
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return host;
    }
    start = end;
  }
  return {};
}

std::string PlainResponse(int status, std::string_view reason) {
  const std::string body = fmt::format("{} {}\n", status, reason);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

}  // namespace quobel::tunnel_server

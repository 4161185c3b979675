/*
 * Decides from a request's head whether the console may answer it. Allow is the entry point: it
 * checks the Host header through HostAllowed, then for POST and DELETE compares Origin with that
 * Host, and writes the 403 answer itself when either fails. The constructor reduces the listen
 * address to an optional IP and a wildcard flag, which HostAllowed only reads.
 */
#include "toolbox/guard.h"

#include <algorithm>

#include "toolbox/response.h"

namespace quobel::toolbox {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host header value without brackets, or none when the
// value is malformed.
std::optional<std::string_view> hostPart(std::string_view host) {
  std::string_view name, rest;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == host.npos) return std::nullopt;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == host.npos ? std::string_view() : host.substr(colon);
    if (name.find(':') != name.npos) return std::nullopt;
  }
  if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<inspect::IPAddress> parseListenHost(std::string_view listenHost) {
  if (listenHost.starts_with('[') && listenHost.ends_with(']')) {
    listenHost = listenHost.substr(1, listenHost.size() - 2);
  }
  return inspect::IPAddress::Parse(listenHost);
}

}  // namespace

RequestGuard::RequestGuard(std::string_view listenHost) {
  if (listenHost.empty()) return;
  // Text that is not an IP address leaves listenIP_ empty, so the guard then accepts loopback
  // only.
  listenIP_ = parseListenHost(listenHost);
  if (listenIP_) {
    const std::string text = listenIP_->ToString();
    listenAny_ = text == "0.0.0.0" || text == "::";
  }
}

bool RequestGuard::HostAllowed(std::string_view host) const {
  auto name = hostPart(host);
  if (!name) return false;
  const bool bracketed = host.starts_with('[');
  if (!bracketed && lowerASCII(*name) == "localhost") return true;
  auto ip = inspect::IPAddress::Parse(*name);
  // An IPv6 literal must be bracketed, an IPv4 one must not.
  if (!ip || bracketed == ip->IsV4()) return false;
  static const auto v4Loopback = inspect::IPAddress::Parse("127.0.0.1");
  static const auto v6Loopback = inspect::IPAddress::Parse("::1");
  if (*ip == *v4Loopback || *ip == *v6Loopback) return true;
  return listenAny_ || (listenIP_ && *ip == *listenIP_);
}

bool RequestGuard::SameOrigin(std::string_view origin, std::string_view host) {
  return lowerASCII(origin) == "http://" + lowerASCII(host);
}

bool RequestGuard::Allow(const httplib::Request& req, httplib::Response& res) const {
  // Exactly one Host is required, so the value checked here is also the one that SameOrigin is
  // given below.
  bool allowed =
      req.get_header_value_count("Host") == 1 && HostAllowed(req.get_header_value("Host"));
  if (allowed && (req.method == "POST" || req.method == "DELETE") && req.has_header("Origin")) {
    allowed = SameOrigin(req.get_header_value("Origin"), req.get_header_value("Host"));
  }
  if (allowed) return true;
  SetJSONHeaders(res);
  WriteJSONError(res, 403, "forbidden");
  return false;
}

}  // namespace quobel::toolbox

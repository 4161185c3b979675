#include "inspect/ip_address.h"

#include <asio/ip/address_v6.hpp>
#include <string>
#include <system_error>

namespace quobel::inspect {
namespace {

constexpr IPAddress::Bytes16 kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strict dotted quad; parsed by hand so that no platform's leniency (octal,
// fewer parts) decides what counts as an address.
std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<IPAddress::Bytes16> parseV6(std::string_view s) {
  // Only hex digits, colons and the dots of an embedded IPv4 tail: this keeps
  // zones ("%eth0") and other platform extensions out.
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  for (const char c : s) {
    const bool ok =
        isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::error_code ec;
  const asio::ip::address_v6 a = asio::ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return a.to_bytes();
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (auto v4 = parseV4(text)) {
    Bytes16 b = kV4MappedPrefix;
    for (std::size_t i = 0; i < 4; ++i) b[12 + i] = (*v4)[i];
    return IPAddress(b);
  }
  if (auto v6 = parseV6(text)) return IPAddress(*v6);
  return std::nullopt;
}

bool IPAddress::IsV4() const {
  for (std::size_t i = 0; i < 12; ++i) {
    if (bytes_[i] != kV4MappedPrefix[i]) return false;
  }
  return true;
}

std::string IPAddress::ToString() const {
  if (IsV4()) {
    return std::to_string(bytes_[12]) + "." + std::to_string(bytes_[13]) + "." +
           std::to_string(bytes_[14]) + "." + std::to_string(bytes_[15]);
  }
  return asio::ip::address_v6(bytes_).to_string();
}

std::optional<IPNetwork> IPNetwork::Parse(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view prefixText = text.substr(slash + 1);

  std::optional<IPAddress> addr = IPAddress::Parse(addrText);
  if (!addr) return std::nullopt;
  // Mapped IPv6 text counts as IPv6 here: ::ffff:10.0.0.0/104 is a /104.
  const bool writtenAsV4 = addrText.find(':') == std::string_view::npos;
  const int maxPrefix = writtenAsV4 ? 32 : 128;

  if (prefixText.empty()) return std::nullopt;
  int prefix = 0;
  for (const char c : prefixText) {
    if (!isDigit(c)) return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    if (prefix > maxPrefix) return std::nullopt;
  }
  if (writtenAsV4) prefix += 96;

  IPAddress::Bytes16 b = addr->bytes();
  for (int bit = prefix; bit < 128; ++bit) {
    b[static_cast<std::size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return IPNetwork(IPAddress(b), prefix);
}

bool IPNetwork::WithinV4() const { return prefix_ >= 96 && base_.IsV4(); }

bool IPNetwork::Contains(const IPAddress& ip) const {
  // IPv4 visitors share the 128-bit form with the mapped range; a wider IPv6
  // network such as ::/0 would otherwise take in every one of them.
  if (ip.IsV4() && !WithinV4()) return false;
  const auto& a = ip.bytes();
  const auto& n = base_.bytes();
  const int fullBytes = prefix_ / 8;
  for (int i = 0; i < fullBytes; ++i) {
    if (a[static_cast<std::size_t>(i)] != n[static_cast<std::size_t>(i)]) return false;
  }
  const int restBits = prefix_ % 8;
  if (restBits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xffu << (8 - restBits));
  const auto i = static_cast<std::size_t>(fullBytes);
  return (a[i] & mask) == (n[i] & mask);
}

}  // namespace quobel::inspect

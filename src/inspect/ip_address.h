#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quobel::inspect {

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped IPv6
// form (::ffff:a.b.c.d), so 10.0.0.1 and ::ffff:10.0.0.1 are one address, and
// every spelling of an IPv6 address (FE80::1, fe80:0::1) parses to one value.
class IPAddress {
 public:
  using Bytes16 = std::array<uint8_t, 16>;

  // Dotted IPv4 (four decimal parts, no leading zeros) or IPv6 text without
  // a zone; none for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);

  const Bytes16& bytes() const { return bytes_; }
  bool IsV4() const;
  // Dotted form for IPv4 (mapped ones too), the shortest IPv6 form otherwise.
  std::string ToString() const;

  friend auto operator<=>(const IPAddress&, const IPAddress&) = default;

 private:
  explicit IPAddress(const Bytes16& b) : bytes_(b) {}
  friend class IPNetwork;
  Bytes16 bytes_{};
};

// A network in CIDR notation. The prefix counts over the 128-bit form, so an
// IPv4 network /n is held as /(96+n) of the mapped range and contains the
// mapped spellings of its addresses. An IPv4 address is contained only by a
// network within ::ffff:0:0/96 (an IPv4 network or its mapped spelling):
// ::/0 holds every IPv6 address and no IPv4 one.
class IPNetwork {
 public:
  // "address/prefix" with a decimal prefix of at most 32 (IPv4) or 128
  // (IPv6); host bits are cleared, so 192.168.1.7/24 is 192.168.1.0/24.
  static std::optional<IPNetwork> Parse(std::string_view text);

  bool Contains(const IPAddress& ip) const;
  // True for networks inside the IPv4-mapped range, whatever their spelling.
  bool WithinV4() const;
  const IPAddress& base() const { return base_; }
  int prefixLength() const { return prefix_; }  // 0..128 over the 128-bit form

  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;

 private:
  IPNetwork(const IPAddress& base, int prefix) : base_(base), prefix_(prefix) {}
  IPAddress base_{IPAddress::Bytes16{}};
  int prefix_ = 0;
};

}  // namespace quobel::inspect

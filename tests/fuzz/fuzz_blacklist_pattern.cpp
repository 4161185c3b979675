// Blacklist patterns as the console hands them to the store: each line of the input is one
// pattern (an IPv4 or IPv6 address or network) and also a visitor address to test.
// Properties: an address or network written back in its normal form parses to the same
// value; a network contains its own first address; an IPv4 address is contained only by
// networks within ::ffff:0:0/96; a rule that was added (or refused as a duplicate) is found
// by its own address, a network rule by its first one; a refusal is one of the three
// designed errors; once every rule is removed, nothing is blocked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "inspect/blacklist.h"
#include "inspect/ip_address.h"

using namespace quobel::inspect;

namespace {

constexpr std::size_t kMaxLines = 32;

std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (out.size() < kMaxLines) {
    const std::size_t end = input.find('\n');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

// The text of `n` in the family it belongs to: dotted with an IPv4 prefix, or IPv6.
std::string networkText(const IPNetwork& n) {
  if (n.WithinV4()) return n.base().ToString() + "/" + std::to_string(n.prefixLength() - 96);
  return n.base().ToString() + "/" + std::to_string(n.prefixLength());
}

void checkAddress(const IPAddress& a) {
  const auto again = IPAddress::Parse(a.ToString());
  QUOBEL_FUZZ_CHECK(again.has_value() && *again == a);
}

void checkNetwork(const IPNetwork& n) {
  QUOBEL_FUZZ_CHECK(n.prefixLength() >= 0 && n.prefixLength() <= 128);
  QUOBEL_FUZZ_CHECK(n.Contains(n.base()));
  checkAddress(n.base());
  const auto again = IPNetwork::Parse(networkText(n));
  QUOBEL_FUZZ_CHECK(again.has_value() && *again == n);
}

constexpr std::string_view kDuplicate = "rule already exists: ";

// The pattern as the store keeps it: without white space around it.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> patterns = lines({reinterpret_cast<const char*>(data), size});

  std::vector<IPAddress> addresses;
  std::vector<IPNetwork> networks;
  for (const std::string_view line : patterns) {
    const std::string_view p = trimmed(line);
    if (auto a = IPAddress::Parse(p)) {
      checkAddress(*a);
      addresses.push_back(*a);
    }
    if (auto n = IPNetwork::Parse(p)) {
      checkNetwork(*n);
      networks.push_back(*n);
      addresses.push_back(n->base());
    }
  }
  for (const IPNetwork& n : networks) {
    for (const IPAddress& a : addresses) {
      if (a.IsV4() && n.Contains(a)) QUOBEL_FUZZ_CHECK(n.WithinV4());
    }
  }

  BlacklistStore store;
  std::vector<std::string> ids;
  for (const std::string_view p : patterns) {
    auto id = store.Add(p, "fuzz");
    if (id) {
      ids.push_back(*id);
      const auto entry = store.GetEntry(*id);
      QUOBEL_FUZZ_CHECK(entry.has_value() && entry->Pattern == trimmed(p) &&
                        entry->Remark == "fuzz");
    } else {
      const std::string& why = id.error().message();
      QUOBEL_FUZZ_CHECK(why == "pattern is empty" || why.starts_with("invalid IP or CIDR: ") ||
                        why.starts_with(kDuplicate));
      if (!why.starts_with(kDuplicate)) continue;
    }
    // Added now, or before under the same text in other letter case.
    if (auto n = IPNetwork::Parse(trimmed(p))) {
      QUOBEL_FUZZ_CHECK(!store.Contains(n->base().ToString()).empty());
    } else {
      const auto a = IPAddress::Parse(trimmed(p));
      QUOBEL_FUZZ_CHECK(a.has_value());
      QUOBEL_FUZZ_CHECK(!store.Contains(p).empty());
      QUOBEL_FUZZ_CHECK(!store.Contains(a->ToString()).empty());
    }
  }

  for (const IPAddress& a : addresses) {
    const bool matched = !store.Contains(a.ToString()).empty();
    QUOBEL_FUZZ_CHECK(store.IsBlocked(a.ToString()) == matched);
  }
  QUOBEL_FUZZ_CHECK(store.RecentHits(1, 20).Total <= static_cast<int64_t>(BlacklistStore::maxHits));

  for (const std::string& id : ids) {
    QUOBEL_FUZZ_CHECK(store.Remove(id));
    QUOBEL_FUZZ_CHECK(!store.Remove(id));
  }
  QUOBEL_FUZZ_CHECK(store.List().empty());
  for (const IPAddress& a : addresses) QUOBEL_FUZZ_CHECK(store.Contains(a.ToString()).empty());
  return 0;
}

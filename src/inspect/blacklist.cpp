/*
 * Keeps the address rules and the log of refused visitors. A check looks for an exact address
 * first and then for a matching network; a match is written to the log under a second lock, after
 * the rule lock has been released. A counter of added rules lets a per-connection checker skip the
 * look-up for an address it has already cleared.
 */
#include "inspect/blacklist.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace quobel::inspect {
namespace {

constexpr int64_t kDefaultPageSize = 20;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

BlacklistStore::BlacklistStore(Clock clock) : clock_(std::move(clock)) {}

// Parsing and the clock call happen before the lock is taken, so look-ups don't wait for them.
util::Result<std::string> BlacklistStore::Add(std::string_view rawPattern,
                                              std::string_view remark) {
  const std::string pattern(trimSpace(rawPattern));
  if (pattern.empty()) return util::Fail("pattern is empty");
  const std::optional<IPNetwork> network = IPNetwork::Parse(pattern);
  // Text that parses as a network is not tried as an address, so exactly one of the two is set
  // past the next check.
  const std::optional<IPAddress> address = network ? std::nullopt : IPAddress::Parse(pattern);
  if (!network && !address) return util::Fail(fmt::format("invalid IP or CIDR: {}", pattern));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();

  std::unique_lock lock(mu);
  for (const auto& [id, entry] : entries) {
    if (equalFold(entry.Pattern, pattern)) {
      return util::Fail(fmt::format("rule already exists: {}", pattern));
    }
  }
  // The number is taken after all checks, so a refused pattern uses none up.
  std::string id = fmt::format("bl_{}", ++idCounter);
  entries.emplace(id, BlacklistEntry{id, pattern, std::string(remark), now});
  if (address) {
    // Appending keeps the earliest rule in front, which is the one a look-up reports.
    exactIPs[*address].push_back(id);
  } else {
    cidrNets.emplace(id, *network);
  }
  // The release pairs with the acquire in RulesAdded. Raising the count before the rule was in
  // place would let a checker clear an address against the new count and miss the rule.
  rulesAdded_.fetch_add(1, std::memory_order_release);
  return id;
}

bool BlacklistStore::Remove(std::string_view rawID) {
  const std::string id(rawID);
  std::unique_lock lock(mu);
  if (entries.erase(id) == 0) return false;
  cidrNets.erase(id);
  for (auto it = exactIPs.begin(); it != exactIPs.end(); ++it) {
    auto& ids = it->second;
    const auto pos = std::find(ids.begin(), ids.end(), id);
    if (pos == ids.end()) continue;
    ids.erase(pos);
    // An emptied list must go, since Contains takes front() of any list it finds. The erase
    // invalidates the iterator, so the loop has to end right here.
    if (ids.empty()) exactIPs.erase(it);
    break;
  }
  return true;
}

std::string BlacklistStore::Contains(std::string_view rawIP) const {
  const std::string_view text = trimSpace(rawIP);
  if (text.empty()) return {};
  const std::optional<IPAddress> ip = IPAddress::Parse(text);
  if (!ip) return {};
  std::shared_lock lock(mu);
  if (const auto it = exactIPs.find(*ip); it != exactIPs.end()) return it->second.front();
  // Networks are tried in text order of their IDs, so bl_10 comes before bl_2 when both match.
  for (const auto& [id, network] : cidrNets) {
    if (network.Contains(*ip)) return id;
  }
  return {};
}

std::optional<BlacklistEntry> BlacklistStore::GetEntry(std::string_view id) const {
  std::shared_lock lock(mu);
  const auto it = entries.find(std::string(id));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

std::vector<BlacklistEntry> BlacklistStore::List() const {
  std::shared_lock lock(mu);
  std::vector<BlacklistEntry> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) out.push_back(entry);
  return out;
}

void BlacklistStore::RecordHit(std::string_view ip, std::string_view patternID) {
  HitRecord hit;
  // GetEntry releases the rule lock before hitMu is taken. The rule may have been removed since it
  // matched; the hit is then stored without pattern and remark.
  if (std::optional<BlacklistEntry> rule = GetEntry(patternID)) {
    hit.Pattern = std::move(rule->Pattern);
    hit.Remark = std::move(rule->Remark);
  }
  hit.IP = std::string(ip);
  const TimePoint now = clock_();

  std::lock_guard lock(hitMu);
  hit.Time = fmt::format("{:%Y-%m-%d %H:%M:%S}", ToLocalTime(now).fields);
  while (hits.size() >= maxHits) hits.pop_front();
  // Counting comes before the move below, which takes the address text out of the hit. Counts are
  // not trimmed with the log, so they can exceed what it still shows.
  ++hitCounts[hit.IP];
  hits.push_back(std::move(hit));
}

HitsPage BlacklistStore::RecentHits(int64_t page, int64_t size) const {
  if (page < 1) page = 1;
  if (size < 1) size = kDefaultPageSize;

  std::lock_guard lock(hitMu);
  const auto total = static_cast<int64_t>(hits.size());
  // (page - 1) * size, unless it overflows or lies past the end.
  const bool representable = page - 1 <= std::numeric_limits<int64_t>::max() / size;
  int64_t start = representable ? (page - 1) * size : 0;
  if (!representable || start >= total) {
    start = 0;
    page = 1;
  }
  // With 45 hits, page 3 of size 20 starts at 40 and holds min(20, 5) = 5 items, read from index 4
  // down to 0.
  const int64_t count = std::min(size, total - start);

  HitsPage out;
  out.Items.reserve(static_cast<std::size_t>(count));
  // hits is oldest first; the page counts from the newest.
  for (int64_t i = 0; i < count; ++i) {
    out.Items.push_back(hits[static_cast<std::size_t>(total - 1 - start - i)]);
  }
  out.Total = total;
  out.Page = page;
  out.Size = size;
  return out;
}

std::vector<HitCountEntry> BlacklistStore::HitCounts() const {
  std::vector<HitCountEntry> out;
  {
    std::lock_guard lock(hitMu);
    out.reserve(hitCounts.size());
    for (const auto& [ip, count] : hitCounts) out.push_back({ip, count});
  }
  // Sorting works on the copy, outside the lock. Addresses with equal counts come in no fixed
  // order.
  std::sort(out.begin(), out.end(),
            [](const HitCountEntry& a, const HitCountEntry& b) { return a.Count > b.Count; });
  return out;
}

bool BlacklistStore::IsBlocked(std::string_view ip) {
  std::string id = Contains(ip);
  if (id.empty()) return false;
  RecordHit(ip, id);
  return true;
}

BlacklistStore& GetIPBlacklist() {
  static BlacklistStore store;
  return store;
}

bool IsBlocked(std::string_view ip) { return GetIPBlacklist().IsBlocked(ip); }

bool RepeatedCheck::IsBlocked(std::string_view ip) {
  // Read before the look-up: a rule added during it changes the count, so the
  // next check looks again.
  const uint64_t added = store_->RulesAdded();
  if (cleared_ && added == clearedAt_ && ip == clearedIP_) return false;
  // A blocked address is not remembered, so each further check looks it up again and stores
  // another hit.
  if (store_->IsBlocked(ip)) {
    cleared_ = false;
    return true;
  }
  cleared_ = true;
  clearedAt_ = added;
  clearedIP_.assign(ip);
  return false;
}

void RepeatedCheck::Reset() {
  cleared_ = false;
  // Swapping with a new string also gives up the old buffer, which clear() would be free to keep.
  std::string().swap(clearedIP_);
}

}  // namespace quobel::inspect

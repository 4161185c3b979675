#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inspect/clock.h"
#include "inspect/ip_address.h"
#include "util/error.h"

namespace quobel::inspect {

// One rule: a single address or a CIDR network.
struct BlacklistEntry {
  std::string ID;       // "bl_N"
  std::string Pattern;  // as entered, without surrounding white space
  std::string Remark;
  int64_t AddedAt = 0;  // Unix seconds
};

// One refused visitor.
struct HitRecord {
  std::string Time;     // local "YYYY-MM-DD hh:mm:ss"
  std::string IP;       // the address text that was tested
  std::string Pattern;  // empty when the rule was gone before the hit was stored
  std::string Remark;
};

struct HitsPage {
  std::vector<HitRecord> Items;  // newest first
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t Size = 0;
};

struct HitCountEntry {
  std::string IP;
  int64_t Count = 0;
};

// The IP blacklist with its log of refusals, in memory only. Thread-safe:
// rule look-ups share `mu`, rule changes hold it alone, and hits go under the
// separate `hitMu`; the two locks are never held together.
//
// Rules match by parsed address: FE80::1 blocks fe80::1, and an IPv4 rule
// blocks the IPv4-mapped IPv6 spelling of its addresses (and the other way
// round). IPv6 networks outside the mapped range, ::/0 among them, never
// block an IPv4 visitor. Duplicates are still judged by the pattern text,
// ignoring case.
class BlacklistStore {
 public:
  static constexpr std::size_t maxHits = 200;

  // `clock` gives AddedAt and the hit times.
  explicit BlacklistStore(Clock clock = SystemNow);

  BlacklistStore(const BlacklistStore&) = delete;
  BlacklistStore& operator=(const BlacklistStore&) = delete;

  // The new rule's ID, or "pattern is empty", "invalid IP or CIDR: <p>",
  // "rule already exists: <p>".
  util::Result<std::string> Add(std::string_view pattern, std::string_view remark);
  // False when there was no such rule. Rule numbers are never reused.
  bool Remove(std::string_view id);
  // The ID of a rule matching `ip`, or empty text (also for unparsable text).
  std::string Contains(std::string_view ip) const;
  std::optional<BlacklistEntry> GetEntry(std::string_view id) const;
  // All rules, in no particular order.
  std::vector<BlacklistEntry> List() const;

  // Stores a hit of `ip` against rule `patternID`, keeping the newest maxHits.
  void RecordHit(std::string_view ip, std::string_view patternID);
  // Page `page` (from 1) of `size` hits, newest first. A page below 1 is 1, a
  // size below 1 is 20, and a page outside the stored hits is page 1.
  HitsPage RecentHits(int64_t page, int64_t size) const;
  // One entry per address ever hit, highest count first.
  std::vector<HitCountEntry> HitCounts() const;

  // The data path's check: true if a rule matches, and then the hit is stored.
  bool IsBlocked(std::string_view ip);

  // Counts the rules ever added. An address that no rule matched stays
  // unmatched while the count stays the same: removing a rule never blocks.
  uint64_t RulesAdded() const { return rulesAdded_.load(std::memory_order_acquire); }

 private:
  const Clock clock_;

  mutable std::shared_mutex mu;
  std::map<std::string, BlacklistEntry> entries;
  // Single-address rules by parsed address; more than one rule may spell the
  // same address (10.0.0.1 and ::ffff:10.0.0.1), earliest first.
  std::map<IPAddress, std::vector<std::string>> exactIPs;
  std::map<std::string, IPNetwork> cidrNets;
  uint64_t idCounter = 0;
  // Raised under mu after the rule is in place.
  std::atomic<uint64_t> rulesAdded_{0};

  mutable std::mutex hitMu;
  std::deque<HitRecord> hits;
  std::unordered_map<std::string, int64_t> hitCounts;
};

// The process-wide store, created on the first call (from any thread).
BlacklistStore& GetIPBlacklist();
// IsBlocked of the process-wide store.
bool IsBlocked(std::string_view ip);

// IsBlocked for the repeated checks of one connection's visitors (one at every
// DATA frame): an address that the last look-up cleared is looked up again
// only once a rule has been added since, so a visitor's frames cost one atomic
// read each and a new rule still cuts the visitor at its next frame.
//
// Threading: one thread at a time (a read loop); the store must outlive it.
class RepeatedCheck {
 public:
  explicit RepeatedCheck(BlacklistStore& store = GetIPBlacklist()) : store_(&store) {}

  bool IsBlocked(std::string_view ip);
  // Forgets the cleared address (a visit has ended).
  void Reset();

 private:
  BlacklistStore* store_;
  bool cleared_ = false;
  uint64_t clearedAt_ = 0;  // RulesAdded at the look-up that cleared it
  std::string clearedIP_;
};

// The console's forms, keys in field order.
void to_json(nlohmann::ordered_json& j, const BlacklistEntry& e);
void to_json(nlohmann::ordered_json& j, const HitRecord& h);
void to_json(nlohmann::ordered_json& j, const HitsPage& p);
void to_json(nlohmann::ordered_json& j, const HitCountEntry& c);

}  // namespace quobel::inspect

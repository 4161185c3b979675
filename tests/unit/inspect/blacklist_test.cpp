/*
 * Exercises the IP blacklist: adding and removing rules, matching visitors by address or network,
 * and recording who was blocked. IsBlocked ties these together, as a match both gives the verdict
 * and records a hit, while Contains just looks up the matching rule's id. Hits feed two records
 * with different limits, a log of the latest 200 read page by page and a count per address. Most
 * tests use a store of their own on a fixed clock; the last ones cover the process-wide store and
 * use from many threads.
 */
#include "inspect/blacklist.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inspect_test_support.h"

namespace quobel::inspect {
namespace {

using testing::FixedClock;
using ::testing::IsEmpty;
using testing::LocalTimePoint;

// Page numbers and sizes this large would overflow if simply multiplied.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class BlacklistTest : public ::testing::Test {
 protected:
  // Must stay above store_, whose clock is built from it.
  const TimePoint now_ = LocalTimePoint(2024, 3, 5, 15, 4, 5);
  BlacklistStore store_{FixedClock(now_)};

  // The error text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds an id. A refused rule fails the test but lets it go on with an empty id.
  std::string add(const std::string& pattern, const std::string& remark = "") {
    auto id = store_.Add(pattern, remark);
    EXPECT_TRUE(id.has_value()) << pattern << ": " << id.error().message();
    return id.value_or("");
  }
  // Hits 0..n-1 with addresses "10.0.<i/256>.<i%256>", oldest first.
  static std::string hitIP(int i) { return fmt::format("10.0.{}.{}", i / 256, i % 256); }
  // An empty rule id records a hit without any rule, which is enough for the tests of paging and
  // limits.
  void recordHits(int n) {
    for (int i = 0; i < n; ++i) store_.RecordHit(hitIP(i), "");
  }
};

// Blanks around the pattern are cut off, while the remark is kept exactly as typed.
TEST_F(BlacklistTest, AddTrimsThePatternAndKeepsTheRemark) {
  const std::string id = add(" 10.0.0.1 ", "  my remark ");
  EXPECT_EQ(id, "bl_1");
  const auto e = store_.GetEntry(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ID, "bl_1");
  EXPECT_EQ(e->Pattern, "10.0.0.1");
  EXPECT_EQ(e->Remark, "  my remark ");
  EXPECT_EQ(e->AddedAt, std::chrono::system_clock::to_time_t(now_));

  const auto again = store_.Add("10.0.0.1", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "rule already exists: 10.0.0.1");
}

// Messages quote the pattern after trimming, in the caller's spelling. Duplicates are found
// without regard to case: "fe80::1" is refused because "FE80::1" is there. A port or an IPv6 zone
// makes an address invalid.
TEST_F(BlacklistTest, AddRefusals) {
  add("FE80::1");
  add("10.0.0.0/8");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "pattern is empty"},
      {" \t\r\n ", "pattern is empty"},
      {"abc", "invalid IP or CIDR: abc"},
      {"  10.0.0.256 ", "invalid IP or CIDR: 10.0.0.256"},
      {"10.0.0.0/33", "invalid IP or CIDR: 10.0.0.0/33"},
      {"::/129", "invalid IP or CIDR: ::/129"},
      {"10.0.0.1/", "invalid IP or CIDR: 10.0.0.1/"},
      {"fe80::1%eth0", "invalid IP or CIDR: fe80::1%eth0"},
      {"10.0.0.1:80", "invalid IP or CIDR: 10.0.0.1:80"},
      {"fe80::1", "rule already exists: fe80::1"},
      {" 10.0.0.0/8", "rule already exists: 10.0.0.0/8"},
  };
  for (const auto& [pattern, message] : cases) {
    const auto r = store_.Add(pattern, "x");
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_EQ(r.error().message(), message);
  }
  // Still the two rules from the start: a refusal leaves nothing behind.
  EXPECT_EQ(store_.List().size(), 2u);
}

TEST_F(BlacklistTest, SameAddressSpelledDifferentlyIsAnotherRule) {
  // Duplicates are judged by the text; matching is by address.
  EXPECT_EQ(add("10.0.0.1"), "bl_1");
  EXPECT_EQ(add("::ffff:10.0.0.1"), "bl_2");
  EXPECT_EQ(store_.Contains("10.0.0.1"), "bl_1");
  // Both rules cover one address, so removing the first must uncover the second and not clear the
  // address.
  ASSERT_TRUE(store_.Remove("bl_1"));
  EXPECT_EQ(store_.Contains("10.0.0.1"), "bl_2");
  ASSERT_TRUE(store_.Remove("bl_2"));
  EXPECT_EQ(store_.Contains("10.0.0.1"), "");
}

struct MatchCase {
  std::string rule;
  std::string ip;
  bool blocked;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside MatchCase. It
// makes a failing case readable by its rule and address.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.rule << " vs " << c.ip; }

class BlacklistMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Each case has a fresh store, so the hit total is 1 or 0 for this check alone. Text that is no
// address, such as an empty string or one with a port, is not blocked and leaves no hit.
TEST_P(BlacklistMatchTest, ByParsedAddress) {
  const MatchCase& c = GetParam();
  BlacklistStore store;
  ASSERT_TRUE(store.Add(c.rule, "").has_value());
  EXPECT_EQ(store.IsBlocked(c.ip), c.blocked) << c.rule << " vs " << c.ip;
  EXPECT_EQ(store.RecentHits(1, 20).Total, c.blocked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BlacklistMatchTest,
    ::testing::Values(
        MatchCase{"FE80::1", "fe80::1", true}, MatchCase{"FE80::1", "FE80::1", true},
        MatchCase{"FE80::1", "fe80:0:0::1", true}, MatchCase{"FE80::1", "fe80::2", false},
        MatchCase{"10.0.0.1", "10.0.0.1", true}, MatchCase{"10.0.0.1", "  10.0.0.1\t", true},
        MatchCase{"10.0.0.1", "::ffff:10.0.0.1", true}, MatchCase{"10.0.0.1", "10.0.0.2", false},
        MatchCase{"::ffff:10.0.0.1", "10.0.0.1", true}, MatchCase{"10.0.0.0/8", "10.1.2.3", true},
        MatchCase{"10.0.0.0/8", "::ffff:10.0.0.1", true},
        MatchCase{"10.0.0.0/8", "::FFFF:10.200.1.1", true},
        MatchCase{"10.0.0.0/8", "11.0.0.1", false},
        MatchCase{"::ffff:10.0.0.0/104", "10.9.9.9", true},
        MatchCase{"192.168.1.7/24", "192.168.1.200", true},
        MatchCase{"192.168.1.7/24", "192.168.2.1", false},
        MatchCase{"2001:db8::/32", "2001:DB8:1::1", true}, MatchCase{"10.0.0.0/8", "", false},
        MatchCase{"10.0.0.0/8", "   ", false}, MatchCase{"10.0.0.0/8", "10.0.0.1:8080", false},
        MatchCase{"10.0.0.0/8", "not-an-ip", false},
        // An IPv6 network holds an IPv4 visitor only from within ::ffff:0:0/96.
        MatchCase{"::/0", "10.0.0.1", false}, MatchCase{"::/0", "::ffff:10.0.0.1", false},
        MatchCase{"::/0", "2001:db8::1", true}, MatchCase{"::/80", "192.168.1.1", false},
        MatchCase{"::/80", "::1", true}, MatchCase{"::ffff:0:0/96", "10.0.0.1", true},
        MatchCase{"::ffff:0:0/96", "2001:db8::1", false}));

// Two checks but one hit: an address let through is not recorded. The hit carries the rule's
// pattern and remark, not its id.
TEST_F(BlacklistTest, IsBlockedRecordsTheHitWithTheRule) {
  add("10.0.0.0/8", "office");
  EXPECT_TRUE(store_.IsBlocked("10.1.2.3"));
  EXPECT_FALSE(store_.IsBlocked("192.168.0.1"));

  const HitsPage page = store_.RecentHits(1, 20);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Time, "2024-03-05 15:04:05");
  EXPECT_EQ(page.Items[0].IP, "10.1.2.3");
  EXPECT_EQ(page.Items[0].Pattern, "10.0.0.0/8");
  EXPECT_EQ(page.Items[0].Remark, "office");
}

// The rule matches by address, yet log and counts show the visitor's own spelling, not the rule's.
TEST_F(BlacklistTest, HitKeepsTheAddressTextAsTested) {
  add("FE80::1");
  EXPECT_TRUE(store_.IsBlocked("fe80:0::1"));
  EXPECT_EQ(store_.RecentHits(1, 20).Items.at(0).IP, "fe80:0::1");
  EXPECT_EQ(store_.HitCounts().at(0).IP, "fe80:0::1");
}

// Numbers come from a counter that Remove does not turn back. Adding the removed pattern again is
// allowed but gives bl_4, so an old id cannot come to mean a newer rule.
TEST_F(BlacklistTest, RuleNumbersAreNeverReused) {
  add("10.0.0.1");
  add("10.0.0.2");
  EXPECT_EQ(add("10.0.0.3"), "bl_3");
  EXPECT_TRUE(store_.Remove("bl_3"));
  EXPECT_FALSE(store_.Remove("bl_3"));
  EXPECT_FALSE(store_.Remove("nope"));
  EXPECT_FALSE(store_.GetEntry("bl_3").has_value());
  EXPECT_EQ(store_.Contains("10.0.0.3"), "");
  EXPECT_EQ(add("10.0.0.3"), "bl_4");
}

TEST_F(BlacklistTest, RemoveDropsNetworkRules) {
  const std::string id = add("10.0.0.0/8");
  EXPECT_EQ(store_.Contains("10.1.1.1"), id);
  EXPECT_TRUE(store_.Remove(id));
  EXPECT_EQ(store_.Contains("10.1.1.1"), "");
  EXPECT_THAT(store_.List(), IsEmpty());
}

TEST_F(BlacklistTest, ListReturnsEveryRule) {
  add("10.0.0.1", "a");
  add("2001:db8::/32", "b");
  // A set, so the test does not depend on the order in which List returns the rules.
  std::set<std::string> patterns;
  for (const auto& e : store_.List()) patterns.insert(e.Pattern);
  EXPECT_EQ(patterns, (std::set<std::string>{"10.0.0.1", "2001:db8::/32"}));
}

// Hits 0 to 200 are recorded and hit 0 falls out. Newest first, page 1 holds hits 200 to 181 and
// page 10 holds 20 to 1.
TEST_F(BlacklistTest, TwoHundredAndFirstHitDropsTheOldest) {
  recordHits(201);
  const HitsPage first = store_.RecentHits(1, 20);
  EXPECT_EQ(first.Total, 200);
  EXPECT_EQ(first.Page, 1);
  ASSERT_EQ(first.Items.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.Items[i].IP, hitIP(200 - i));

  const HitsPage last = store_.RecentHits(10, 20);
  EXPECT_EQ(last.Page, 10);
  ASSERT_EQ(last.Items.size(), 20u);
  EXPECT_EQ(last.Items.back().IP, hitIP(1));
}

// What is asked for, what the answer reports back, and which hits it holds.
struct PageCase {
  int64_t page;
  int64_t size;
  int64_t wantPage;
  int64_t wantSize;
  int firstHit;  // index of Items[0] among the 30 hits (29 is the newest)
  std::size_t count;
};

// A size of zero or less becomes 20, and a page before the first or past the end becomes page 1.
// Page 2 of size 29 skips 29 hits and holds hit 0 alone; page 4 of size 10 would skip all 30, so
// page 1 is given. For kMax / 2 with size 3 the product exceeds int64_t, and the page must still
// be seen as past the end.
TEST_F(BlacklistTest, PagingOverThirtyHits) {
  recordHits(30);
  const std::vector<PageCase> cases = {
      {1, 20, 1, 20, 29, 20},        {2, 20, 2, 20, 9, 10},      {3, 20, 1, 20, 29, 20},
      {99, 20, 1, 20, 29, 20},       {0, 0, 1, 20, 29, 20},      {-5, -5, 1, 20, 29, 20},
      {1, 100, 1, 100, 29, 30},      {2, 29, 2, 29, 0, 1},       {4, 10, 1, 10, 29, 10},
      {kMax, kMax, 1, kMax, 29, 30}, {kMax / 2, 3, 1, 3, 29, 3}, {kMax, 1, 1, 1, 29, 1},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    const HitsPage p = store_.RecentHits(c.page, c.size);
    EXPECT_EQ(p.Total, 30);
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.Size, c.wantSize);
    ASSERT_EQ(p.Items.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(p.Items[i].IP, hitIP(c.firstHit - static_cast<int>(i)));
    }
  }
}

// Even with nothing to show, page and size are corrected, and the JSON has an empty array instead
// of null.
TEST_F(BlacklistTest, NoHitsGivesAnEmptyPage) {
  const HitsPage p = store_.RecentHits(3, 0);
  EXPECT_THAT(p.Items, IsEmpty());
  EXPECT_EQ(p.Total, 0);
  EXPECT_EQ(p.Page, 1);
  EXPECT_EQ(p.Size, 20);
  EXPECT_EQ(nlohmann::ordered_json(p).dump(), R"({"items":[],"total":0,"page":1,"size":20})");
  EXPECT_THAT(store_.HitCounts(), IsEmpty());
}

// The rule goes away between lookup and recording, as can happen when another thread removes it.
// The hit is still logged, but its pattern and remark can no longer be found.
TEST_F(BlacklistTest, HitOfARemovedRuleHasNoPattern) {
  const std::string id = add("10.0.0.1", "gone soon");
  ASSERT_EQ(store_.Contains("10.0.0.1"), id);
  ASSERT_TRUE(store_.Remove(id));
  store_.RecordHit("10.0.0.1", id);
  const HitsPage p = store_.RecentHits(1, 20);
  ASSERT_EQ(p.Items.size(), 1u);
  EXPECT_EQ(p.Items[0].IP, "10.0.0.1");
  EXPECT_EQ(p.Items[0].Pattern, "");
  EXPECT_EQ(p.Items[0].Remark, "");
}

TEST_F(BlacklistTest, HitCountsOutliveTheRules) {
  const std::string id = add("10.0.0.0/8");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store_.IsBlocked("10.0.0.1"));
  EXPECT_TRUE(store_.IsBlocked("10.0.0.2"));
  ASSERT_TRUE(store_.Remove(id));
  EXPECT_FALSE(store_.IsBlocked("10.0.0.1"));
  add("10.0.0.2");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store_.IsBlocked("10.0.0.2"));

  const auto counts = store_.HitCounts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].IP, "10.0.0.2");
  EXPECT_EQ(counts[0].Count, 5);
  EXPECT_EQ(counts[1].IP, "10.0.0.1");
  EXPECT_EQ(counts[1].Count, 3);
}

// The log stops at 200 entries, so the count cannot be derived from it and has to be kept apart.
TEST_F(BlacklistTest, HitCountsSurviveTheHitLogLimit) {
  for (int i = 0; i < 250; ++i) store_.RecordHit("10.0.0.1", "");
  EXPECT_EQ(store_.RecentHits(1, 20).Total, 200);
  EXPECT_EQ(store_.HitCounts().at(0).Count, 250);
}

// ordered_json keeps the keys in the order they were written, which lets the output be compared as
// text. A rule's time is a number of seconds, a hit's time a formatted local time.
TEST_F(BlacklistTest, JSONForms) {
  add("10.0.0.0/24", "lab");
  store_.IsBlocked("10.0.0.9");
  const auto entry = store_.GetEntry("bl_1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*entry).dump(),
            fmt::format(R"({{"id":"bl_1","pattern":"10.0.0.0/24","remark":"lab","added_at":{}}})",
                        std::chrono::system_clock::to_time_t(now_)));
  EXPECT_EQ(nlohmann::ordered_json(store_.RecentHits(1, 20)).dump(),
            R"({"items":[{"time":"2024-03-05 15:04:05","ip":"10.0.0.9","pattern":"10.0.0.0/24",)"
            R"("remark":"lab"}],"total":1,"page":1,"size":20})");
  EXPECT_EQ(nlohmann::ordered_json(store_.HitCounts()).dump(), R"([{"ip":"10.0.0.9","count":1}])");
}

// One connection's checks, frame after frame, while the rules change: every
// step's verdict and hit count as the store's own IsBlocked would give them.
TEST_F(BlacklistTest, RepeatedCheckFollowsEveryRuleChange) {
  struct Step {
    const char* add;     // a rule added before the check, or none
    const char* remove;  // a rule (by pattern) removed before the check, or none
    const char* ip;
    bool blocked;
  };
  const Step steps[] = {
      {nullptr, nullptr, "10.0.0.1", false},
      {nullptr, nullptr, "10.0.0.1", false},
      // A rule for someone else leaves the verdict as it was.
      {"192.168.0.0/16", nullptr, "10.0.0.1", false},
      // Another address is looked up, not taken for the cleared one.
      {nullptr, nullptr, "192.168.3.4", true},
      {nullptr, nullptr, "10.0.0.1", false},
      // A rule added between two frames cuts at the next one.
      {"10.0.0.0/8", nullptr, "10.0.0.1", true},
      {nullptr, nullptr, "10.0.0.1", true},
      // A block is never kept: the removed rule no longer blocks.
      {nullptr, "10.0.0.0/8", "10.0.0.1", false},
      {"::ffff:10.0.0.1", nullptr, "10.0.0.1", true},
  };
  // One object for all steps: what it remembers from earlier frames is under test, and a new one
  // per step would have nothing to remember.
  RepeatedCheck check(store_);
  // Steps name rules by pattern, but Remove wants the id.
  std::map<std::string, std::string> ids;
  int64_t hits = 0;
  for (const Step& s : steps) {
    if (s.add) ids[s.add] = add(s.add);
    if (s.remove) {
      ASSERT_TRUE(store_.Remove(ids.at(s.remove)));
    }
    const bool blocked = check.IsBlocked(s.ip);
    EXPECT_EQ(blocked, s.blocked) << s.ip << " after adding " << (s.add ? s.add : "-")
                                  << " and removing " << (s.remove ? s.remove : "-");
    hits += blocked ? 1 : 0;
    // Every blocked frame adds its own hit, also when the address was blocked the frame before.
    // The total stays below the log's limit, so none is lost from it.
    EXPECT_EQ(store_.RecentHits(1, 200).Total, hits);
  }
}

// The threads race for the first call, which must create a single store. Each writes its own
// element of a vector sized beforehand, so they need no lock.
TEST(GetIPBlacklist, OneStoreForEveryCaller) {
  std::vector<BlacklistStore*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &GetIPBlacklist(); });
  for (auto& t : threads) t.join();
  for (BlacklistStore* s : seen) EXPECT_EQ(s, &GetIPBlacklist());

  // The free IsBlocked consults the same store.
  const auto id = GetIPBlacklist().Add("203.0.113.77", "global");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(IsBlocked("203.0.113.77"));
  // The store lives as long as the process, so the rule is taken out again to keep it from other
  // tests.
  EXPECT_TRUE(GetIPBlacklist().Remove(*id));
  EXPECT_FALSE(IsBlocked("203.0.113.77"));
}

// Writers add rules while readers check and list them. Afterwards no rule, id or hit may be
// missing or doubled.
TEST(BlacklistConcurrency, AddAndIsBlockedFromManyThreads) {
  BlacklistStore store;
  constexpr int kWriters = 4;
  constexpr int kRulesPerWriter = 50;
  constexpr int kReaders = 4;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int64_t> blockedSeen{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRulesPerWriter; ++i) {
        ASSERT_TRUE(store.Add(fmt::format("10.{}.{}.0/24", w, i), "").has_value());
        // Every tenth round also adds a single IPv6 address, so both kinds of rule change under
        // the readers.
        if (i % 10 == 0) {
          ASSERT_TRUE(store.Add(fmt::format("2001:db8:{}::{}", w, i), "").has_value());
        }
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      int64_t mine = 0;
      // The body runs before the condition is tested, so a reader makes a full pass even if the
      // writers are done when it starts.
      do {
        for (int i = 0; i < kRulesPerWriter; ++i) {
          if (store.IsBlocked(fmt::format("10.{}.{}.1", r % kWriters, i))) ++mine;
        }
        store.RecentHits(1, 20);
        store.HitCounts();
        store.List();
      } while (writersLeft > 0);
      blockedSeen += mine;
    });
  }
  for (auto& t : threads) t.join();

  const auto rules = store.List();
  // Each writer adds 50 networks and 5 addresses, at i = 0, 10, 20, 30 and 40, which makes 4 * 55
  // = 220 rules.
  ASSERT_EQ(rules.size(), static_cast<std::size_t>(kWriters * (kRulesPerWriter + 5)));
  std::set<std::string> ids;
  for (const auto& e : rules) ids.insert(e.ID);
  EXPECT_EQ(ids.size(), rules.size());
  // All ids differ and bl_220 is among them, as it should be when no number was skipped or given
  // twice.
  EXPECT_EQ(ids.count(fmt::format("bl_{}", rules.size())), 1u);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRulesPerWriter; ++i) {
      // Contains, not IsBlocked: a check here would add hits and upset the totals compared below.
      EXPECT_NE(store.Contains(fmt::format("10.{}.{}.200", w, i)), "");
    }
  }
  int64_t counted = 0;
  for (const auto& c : store.HitCounts()) counted += c.Count;
  // Each blocked verdict a reader saw must have been counted exactly once; a lost update would
  // make the sum smaller.
  EXPECT_EQ(counted, blockedSeen.load());
  EXPECT_EQ(store.RecentHits(1, 20).Total, std::min<int64_t>(blockedSeen.load(), 200));
}

}  // namespace
}  // namespace quobel::inspect

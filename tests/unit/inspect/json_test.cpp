/*
 * Checks the text forms a captured request takes on its way to JSON: Base64 for bytes, RFC 3339
 * with a trimmed fraction for times, and the object built from a whole CapturedRequest. The first
 * tests cover the helpers on their own, the later ones the finished object. Where a time goes
 * through the machine's local zone, the expectation allows for whichever offset applies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "inspect/base64.h"
#include "inspect/captured_request.h"
#include "inspect/clock.h"
#include "inspect_test_support.h"

namespace quobel::inspect {
namespace {

using testing::AsBytes;
using testing::LocalTimePoint;

TEST(Base64Encode, StandardAlphabetWithPadding) {
  // The last two rows reach the + and / characters that set this alphabet apart from the URL-safe
  // one: fb ff splits into the groups 62, 63 and 60, hence +/8 and one pad.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(AsBytes(in)), want) << in;
}

TEST(FormatRFC3339Nano, FractionTrimmedAndZoneOffset) {
  struct Case {
    int64_t nanos;
    int offset;
    std::string want;
  };
  // 1000 ns is 000001000 in nine digits, and dropping the trailing zeros leaves .000001; a zero
  // fraction loses its dot as well.
  const std::vector<Case> cases = {
      {0, 0, "2024-03-05T15:04:05Z"},
      {500000000, 0, "2024-03-05T15:04:05.5Z"},
      {123456789, 8 * 3600, "2024-03-05T15:04:05.123456789+08:00"},
      {1000, -(5 * 3600 + 30 * 60), "2024-03-05T15:04:05.000001-05:30"},
  };
  for (const Case& c : cases) {
    LocalTime t;
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    t.fields.tm_year = 124;
    t.fields.tm_mon = 2;
    t.fields.tm_mday = 5;
    t.fields.tm_hour = 15;
    t.fields.tm_min = 4;
    t.fields.tm_sec = 5;
    t.nanos = c.nanos;
    t.utcOffsetSeconds = c.offset;
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
  }
}

TEST(ToLocalTime, WallClockAndOffsetAgree) {
  const TimePoint t = LocalTimePoint(2024, 7, 1, 23, 59, 58) + std::chrono::nanoseconds(42);
  const LocalTime local = ToLocalTime(t);
  EXPECT_EQ(local.fields.tm_hour, 23);
  EXPECT_EQ(local.fields.tm_sec, 58);
  EXPECT_EQ(local.nanos, 42);
  // Local wall time minus offset gives back the instant.
  const auto utcWall = std::chrono::sys_days{std::chrono::year{2024} / 7 / 1} +
                       std::chrono::hours{23} + std::chrono::minutes{59} +
                       std::chrono::seconds{58} - std::chrono::seconds{local.utcOffsetSeconds};
  // floor removes the 42 ns, which utcWall does not carry.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t), utcWall);
}

TEST(CapturedRequestJSON, KeysInOrderBytesAsBase64) {
  CapturedRequest r;
  r.ID = "20240305150405_1";
  r.Tunnel = {"example.com:80", "HTTPS", "127.0.0.1:8443"};
  r.Method = "POST";
  r.URL = "/p?q=1";
  r.Proto = "HTTP/1.1";
  r.Headers = {{"Content-Length", {"2"}}, {"Accept", {"a", "b"}}};
  r.Body = Bytes(std::string_view("hi"));
  r.RawRequest = Bytes(std::string_view("RAW"));
  r.Timestamp = LocalTimePoint(2024, 3, 5, 15, 4, 5) + std::chrono::milliseconds(120);

  // ordered_json keeps insertion order; plain json would sort the keys and make the order check
  // below meaningless.
  const nlohmann::ordered_json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tunnel", "method", "url", "proto", "headers",
                                            "body", "raw_request", "timestamp", "incomplete"}));
  EXPECT_EQ(j["tunnel"].dump(),
            R"({"PublicUrl":"example.com:80","Protocol":"HTTPS","LocalAddr":"127.0.0.1:8443"})");
  // Headers come out sorted by name, though Content-Length was set first.
  EXPECT_EQ(j["headers"].dump(), R"({"Accept":["a","b"],"Content-Length":["2"]})");
  EXPECT_EQ(j["body"], "aGk=");
  EXPECT_EQ(j["raw_request"], "UkFX");
  EXPECT_EQ(j["incomplete"], false);
  const std::string ts = j["timestamp"];
  // 120 ms trims to .12, and the zone part depends on where the test runs.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(2024-03-05T15:04:05\.12(Z|[+-]\d\d:\d\d))")))
      << ts;
}

TEST(CapturedRequestJSON, IncompleteIsMarked) {
  CapturedRequest r;
  r.Incomplete = true;
  EXPECT_EQ(nlohmann::ordered_json(r)["incomplete"], true);
}

// An unset body and header map must give an empty string and an empty object, not null.
TEST(CapturedRequestJSON, NoBodyIsEmptyText) {
  CapturedRequest r;
  const nlohmann::ordered_json j = r;
  EXPECT_EQ(j["body"], "");
  EXPECT_EQ(j["headers"].dump(), "{}");
}

}  // namespace
}  // namespace quobel::inspect

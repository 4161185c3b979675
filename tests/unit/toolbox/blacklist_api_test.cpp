/*
 * Sends requests to the blacklist endpoints of a console and pins the status, JSON and paging of
 * the answers. Rules and hits are seeded through console.blacklist or by POST, and the tests then
 * check the replies, in places the store as well. The rows of a case table share one console and
 * run in order, so a row can depend on what earlier rows added or removed.
 */
#include "toolbox/blacklist_api.h"

#include <gtest/gtest.h>

#include "toolbox/json.h"
#include "toolbox_test_support.h"

namespace quobel::toolbox {
namespace {

using namespace testing;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// failure the caller goes on with a default Json, so it should check type or size before indexing.
Json Body(const HttpReply& reply) {
  auto parsed = ParseJSON(reply.body);
  EXPECT_TRUE(parsed) << reply.body;
  return parsed ? *parsed : Json();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own console and rule
// ids begin at bl_1 again.
class BlacklistAPI : public ::testing::Test {
 protected:
  // 30 hits of one rule from 10.9.0.1 .. 10.9.0.30, oldest first.
  void Record30Hits() {
    auto id = console.blacklist.Add("10.9.0.0/16", "hits");
    // A failed ASSERT leaves only this helper; the calling test still runs on.
    ASSERT_TRUE(id);
    for (int i = 1; i <= 30; ++i) console.blacklist.RecordHit("10.9.0." + std::to_string(i), *id);
  }

  Console console;
};

TEST_F(BlacklistAPI, ListsRulesOnEveryOtherGetPath) {
  for (const char* target : {"/api/blacklist", "/api/blacklist/"}) {
    EXPECT_EQ(console.Send("GET", target).body, "[]\n") << target;
  }
  auto id = console.blacklist.Add("192.168.1.100", "<office>");
  ASSERT_TRUE(id);
  // Neither a rule id nor an unknown subpath selects anything: each of these answers with the
  // whole list.
  const std::vector<std::string> targets = {"/api/blacklist", "/api/blacklist/",
                                            "/api/blacklist/" + *id, "/api/blacklist/hitsX",
                                            "/api/blacklist/x/hits"};
  for (const std::string& target : targets) {
    auto reply = console.Send("GET", target);
    EXPECT_EQ(reply.status, 200) << target;
    Json rules = Body(reply);
    ASSERT_TRUE(rules.is_array()) << target;
    ASSERT_EQ(rules.size(), 1u) << target;
    EXPECT_EQ(rules[0]["id"], *id);
    EXPECT_EQ(rules[0]["remark"], "<office>");
  }
  // Checked on the raw body, since parsing turns the escapes back into angle brackets and would
  // hide their absence.
  EXPECT_NE(console.Send("GET", "/api/blacklist").body.find("\\u003coffice\\u003e"),
            std::string::npos);
}

TEST_F(BlacklistAPI, HitPagesAndCounts) {
  Record30Hits();
  struct Case {
    const char* target;
    int64_t page;
    int64_t size;
    std::size_t items;
    const char* firstIP;  // newest first
  };
  const Case cases[] = {
      {"/api/blacklist/hits", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits/", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?size=20&page=2", 2, 20, 10, "10.9.0.10"},
      {"/api/blacklist/hits?page=3", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?page=abc", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?page=2x", 2, 20, 10, "10.9.0.10"},
      {"/api/blacklist/hits?page=%202", 2, 20, 10, "10.9.0.10"},
      {"/api/blacklist/hits?page=+2", 2, 20, 10, "10.9.0.10"},
      {"/api/blacklist/hits?page=", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?page=2&page=1", 2, 20, 10, "10.9.0.10"},
      {"/api/blacklist/hits?size=0", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?size=-5", 1, 20, 20, "10.9.0.30"},
      {"/api/blacklist/hits?size=7&page=5", 5, 7, 2, "10.9.0.2"},
      {"/api/blacklist/hits?size=1000", 1, 1000, 30, "10.9.0.30"},
      {"/api/blacklist/hits?size=99999999999999999999", 1, 20, 20, "10.9.0.30"},
  };
  for (const Case& c : cases) {
    Json page = Body(console.Send("GET", c.target));
    EXPECT_EQ(page["total"], 30) << c.target;
    EXPECT_EQ(page["page"], c.page) << c.target;
    EXPECT_EQ(page["size"], c.size) << c.target;
    ASSERT_EQ(page["items"].size(), c.items) << c.target;
    EXPECT_EQ(page["items"][0]["ip"], c.firstIP) << c.target;
  }

  console.blacklist.RecordHit("10.9.0.1", console.blacklist.List()[0].ID);
  for (const char* target : {"/api/blacklist/hits/counts", "/api/blacklist/hits/counts/any/thing",
                             "/api/blacklist/hits/countsX"}) {
    Json counts = Body(console.Send("GET", target));
    ASSERT_TRUE(counts.is_array()) << target;
    ASSERT_EQ(counts.size(), 30u) << target;
    EXPECT_EQ(counts[0]["ip"], "10.9.0.1") << target;
    EXPECT_EQ(counts[0]["count"], 2) << target;
  }
}

TEST_F(BlacklistAPI, AddRule) {
  auto added =
      console.Send("POST", "/api/blacklist", R"({"pattern":"10.0.0.0/24","remark":"lab"})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "{\"id\":\"bl_1\",\"message\":\"added\"}\n");

  struct Case {
    const char* target;
    std::string body;
    int status;
    std::string answer;
  };
  // The first two rows need the rule added above: the key matches in any case and the pattern is
  // trimmed before the duplicate check. Refused rows use up no id, so the next accepted rule is
  // bl_2.
  const Case cases[] = {
      {"/api/blacklist", R"({"PATTERN":"10.0.0.0/24"})", 400,
       "{\"error\":\"rule already exists: 10.0.0.0/24\"}\n"},
      {"/api/blacklist", R"({"pattern":" 10.0.0.0/24 "})", 400,
       "{\"error\":\"rule already exists: 10.0.0.0/24\"}\n"},
      {"/api/blacklist", "", 400, "{\"error\":\"invalid json\"}\n"},
      {"/api/blacklist", R"({"pattern":5})", 400, "{\"error\":\"invalid json\"}\n"},
      {"/api/blacklist", R"(["10.1.1.1"])", 400, "{\"error\":\"invalid json\"}\n"},
      {"/api/blacklist", R"({"pattern":"   "})", 400, "{\"error\":\"pattern is empty\"}\n"},
      {"/api/blacklist", R"({"pattern":"10.1.1"})", 400,
       "{\"error\":\"invalid IP or CIDR: 10.1.1\"}\n"},
      // Whatever follows the first value is not read.
      {"/api/blacklist", R"({"pattern":"10.2.2.2","remark":" r "} trailing)", 200,
       "{\"id\":\"bl_2\",\"message\":\"added\"}\n"},
      {"/api/blacklist/any/path", R"({"pattern":"10.3.3.3"})", 200,
       "{\"id\":\"bl_3\",\"message\":\"added\"}\n"},
  };
  for (const Case& c : cases) {
    auto reply = console.Send("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  EXPECT_EQ(console.blacklist.List().size(), 3u);
  // Unlike the pattern, the remark keeps its surrounding spaces.
  EXPECT_EQ(console.blacklist.GetEntry("bl_2")->Remark, " r ");
}

TEST_F(BlacklistAPI, RemoveRuleAndOtherMethods) {
  ASSERT_TRUE(console.blacklist.Add("10.0.0.1", ""));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* answer;
  };
  // The first three rows must leave bl_1 in place. "%31" decodes to "1", so the fourth removes it
  // and the same id then gives 404.
  const Case cases[] = {
      {"DELETE", "/api/blacklist", 400, "{\"error\":\"missing rule id\"}\n"},
      {"DELETE", "/api/blacklist/", 400, "{\"error\":\"missing rule id\"}\n"},
      {"DELETE", "/api/blacklist/hits", 400, "{\"error\":\"missing rule id\"}\n"},
      {"DELETE", "/api/blacklist/bl_%31", 200, "{\"id\":\"bl_1\",\"message\":\"removed\"}\n"},
      {"DELETE", "/api/blacklist/bl_1", 404, "{\"error\":\"rule not found\"}\n"},
      {"PUT", "/api/blacklist", 405, "{\"error\":\"method not allowed\"}\n"},
      {"PATCH", "/api/blacklist/x", 405, "{\"error\":\"method not allowed\"}\n"},
  };
  for (const Case& c : cases) {
    auto reply = console.Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.target;
    // The header is expected on errors too, not just on successful answers.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  }
  // HEAD is refused as well; its answer carries no body.
  EXPECT_EQ(console.Send("HEAD", "/api/blacklist").status, 405);
  EXPECT_TRUE(console.blacklist.List().empty());
}

}  // namespace
}  // namespace quobel::toolbox

/*
 * Pins the JSON form of a frame's meta record in both directions. The writer is held to exact
 * text: key order, no white space, null against an empty list, and string escapes. It is also
 * compared with a general JSON library as a second opinion. The reader is more lenient than the
 * writer: tables of accepted and rejected texts mark where it ignores key case, unknown keys and
 * nulls, and where it refuses a value. Shared sample records and small helpers supply the inputs
 * of both halves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"

namespace quobel::proto {
namespace {

// Passes the characters on as the bytes DecodeMeta takes, with an explicit size, so embedded NULs
// and invalid UTF-8 reach it unchanged.
util::Result<Message_Meta> decode(std::string_view text) {
  return DecodeMeta({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The text with the empty meta's clientKey replaced by `clientKeyLiteral`.
std::string withClientKey(std::string_view clientKeyLiteral) {
  // The literal goes in as it stands, quotes included, so the caller states the exact escaped
  // form: `"a"` with its quotes, not a bare a.
  return std::string(R"({"clientKey":)") + std::string(clientKeyLiteral) +
         R"(,"clientId":"","connection":false,"channelId":"","serverId":"",)"
         R"("remoteConfigList":null,"remoteResult":null,"remoteIp":""})";
}

// Gives every field a value other than its default, so a dropped or swapped key changes the text.
// The ports include -1 and 2147483647, the largest int32, and both lists contain empty strings,
// which must be written and not left out.
Message_Meta fullMeta() {
  Message_Meta m;
  m.ClientKey = "token-123";
  m.ClientId = "5f1c2a9e";
  m.Connection = true;
  m.ChannelId = "ch-7";
  m.ServerId = "srv-2";
  m.RemoteConfigList = std::vector<RemoteConfig>{
      {30080, 8080, "127.0.0.1", "web", ProxyTypeHTTP, "a1.tunnel.example", "user:pw"},
      {-1, 2147483647, "192.168.1.20", "", ProxyTypeUDP, "", ""},
  };
  m.RemoteResult = std::vector<std::string>{"ok", ""};
  m.RemoteIp = "198.51.100.4";
  return m;
}

// What a general JSON writer makes of the same record, with the three HTML characters
// escaped afterwards; the hand-written writer must agree with it byte for byte.
std::string referenceJson(const Message_Meta& m) {
  using ojson = nlohmann::ordered_json;
  // An absent list becomes null and a present one an array, even with no entries; the two must
  // stay distinct.
  auto list = [](const auto& opt, auto convert) {
    if (!opt) return ojson(nullptr);
    ojson a = ojson::array();
    for (const auto& e : *opt) a.push_back(convert(e));
    return a;
  };
  // ordered_json keeps keys in the order they are assigned, so the assignments below fix the
  // expected key order. The plain json type would sort them by name.
  ojson j;
  j["clientKey"] = m.ClientKey;
  j["clientId"] = m.ClientId;
  j["connection"] = m.Connection;
  j["channelId"] = m.ChannelId;
  j["serverId"] = m.ServerId;
  j["remoteConfigList"] = list(m.RemoteConfigList, [](const RemoteConfig& rc) {
    ojson o;
    o["remotePort"] = rc.RemotePort;
    o["localPort"] = rc.LocalPort;
    o["localIp"] = rc.LocalIp;
    o["remark"] = rc.Remark;
    o["proxyType"] = rc.ProxyType;
    o["domain"] = rc.Domain;
    o["httpAuth"] = rc.HttpAuth;
    return o;
  });
  j["remoteResult"] = list(m.RemoteResult, [](const std::string& s) { return ojson(s); });
  j["remoteIp"] = m.RemoteIp;
  std::string out;
  // These three characters can occur only inside strings in JSON text, so replacing them in the
  // finished dump cannot touch its structure. dump() throws on invalid UTF-8, so the records
  // compared this way must hold valid text.
  for (char c : j.dump()) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

TEST(EncodeMetaJSON, FullMetaInTableOrderWithoutWhiteSpace) {
  EXPECT_EQ(EncodeMetaJSON(fullMeta()),
            R"({"clientKey":"token-123","clientId":"5f1c2a9e","connection":true,)"
            R"("channelId":"ch-7","serverId":"srv-2","remoteConfigList":[)"
            R"({"remotePort":30080,"localPort":8080,"localIp":"127.0.0.1","remark":"web",)"
            R"("proxyType":"HTTP","domain":"a1.tunnel.example","httpAuth":"user:pw"},)"
            R"({"remotePort":-1,"localPort":2147483647,"localIp":"192.168.1.20","remark":"",)"
            R"("proxyType":"UDP","domain":"","httpAuth":""}],)"
            R"("remoteResult":["ok",""],"remoteIp":"198.51.100.4"})");
}

TEST(EncodeMetaJSON, FullMetaRoundTrips) {
  const Message_Meta m = fullMeta();
  // Equality covers the whole record, so a field that is written but not read back fails here even
  // though the text itself is right.
  auto back = decode(EncodeMetaJSON(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(EncodeMetaJSON, EmptyAndAbsentListsDiffer) {
  Message_Meta m;
  // emplace() without arguments makes the list present but empty, which must be written as [] and
  // not as null.
  m.RemoteConfigList.emplace();
  m.RemoteResult.emplace();
  const std::string text = EncodeMetaJSON(m);
  EXPECT_NE(text.find(R"("remoteConfigList":[],"remoteResult":[])"), std::string::npos) << text;
  EXPECT_NE(EncodeMetaJSON(Message_Meta{}).find(R"("remoteConfigList":null,"remoteResult":null)"),
            std::string::npos);
  auto back = decode(text);
  ASSERT_TRUE(back.has_value());
  // Reading must keep the difference too: if [] came back as an absent list, the records would no
  // longer be equal.
  EXPECT_EQ(*back, m);
}

TEST(EncodeMetaJSON, StringEscapes) {
  struct Case {
    std::string value;
    std::string literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"隧道 é 😀", "\"隧道 é 😀\""},
      {"\u2028", "\"\u2028\""},
      // Invalid UTF-8 (a stray continuation byte, a cut sequence, an overlong form, an
      // encoded surrogate): each offending byte becomes U+FFFD.
      {"a\x80z", "\"a\uFFFDz\""},
      {"\xE9\x9A", "\"\uFFFD\uFFFD\""},
      {"\xC0\xAF", "\"\uFFFD\uFFFD\""},
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    Message_Meta m;
    m.ClientKey = c.value;
    EXPECT_EQ(EncodeMetaJSON(m), withClientKey(c.literal)) << c.literal;
  }
}

TEST(EncodeMetaJSON, AgreesWithAGeneralJsonWriter) {
  Message_Meta tricky = fullMeta();
  // Mixes quotes, a backslash, HTML characters, a tab, a control byte and 0x7f in one string, so
  // escapes that work singly are also checked side by side.
  tricky.ClientKey = "\"quoted\" <tag> & \\ \t\x01\x7f";
  (*tricky.RemoteConfigList)[0].Remark = "备注 <b>&nbsp;</b>";
  (*tricky.RemoteConfigList)[1].HttpAuth = "a:b\nc";
  // U+2029 and a character outside the 16-bit range must both stay as plain UTF-8, as the library
  // writes them.
  tricky.RemoteResult->push_back("\u00e9\u2029\U0001F600");
  for (const Message_Meta& m : {Message_Meta{}, fullMeta(), tricky}) {
    EXPECT_EQ(EncodeMetaJSON(m), referenceJson(m));
  }
}

TEST(DecodeMeta, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    Message_Meta want;
  };
  Message_Meta connected;
  connected.Connection = true;
  Message_Meta ip;
  ip.RemoteIp = "1.2.3.4";
  Message_Meta emptyLists;
  emptyLists.RemoteConfigList.emplace();
  emptyLists.RemoteResult.emplace();
  Message_Meta oneConfig;
  // The text for this record gives only four of the seven keys; the other three strings stay
  // empty.
  oneConfig.RemoteConfigList = std::vector<RemoteConfig>{{1, 2, "ip", "", "TCP", "", ""}};
  Message_Meta nullEntries;
  // A null entry still takes its place in the list: [null] gives one default record, and
  // [null,"x"] gives an empty string followed by "x".
  nullEntries.RemoteConfigList = std::vector<RemoteConfig>{RemoteConfig{}};
  nullEntries.RemoteResult = std::vector<std::string>{"", "x"};
  Message_Meta escaped;
  escaped.ClientKey = "<&>";

  // A key nested in an unknown value must not reach the record: the "remoteIp":"no" inside "extra"
  // is skipped with it. Repeated keys are matched without regard to case, so RemoteIP replaces
  // remoteIp, but a later null does not clear a value already set.
  const Case cases[] = {
      {"empty input", "", {}},
      {"empty object", "{}", {}},
      {"top-level null", "null", {}},
      {"key case ignored", R"({"Connection":true})", connected},
      {"upper-case key", R"({"REMOTEIP":"1.2.3.4"})", ip},
      {"unknown keys ignored",
       R"({"extra":{"a":[1,{"b":null}],"remoteIp":"no"},"remoteIp":"1.2.3.4","more":[[]],"n":1.5})",
       ip},
      {"missing keys leave fields empty", R"({"remoteIp":"1.2.3.4"})", ip},
      {"the last of repeated keys wins", R"({"remoteIp":"9.9.9.9","RemoteIP":"1.2.3.4"})", ip},
      {"null leaves a field as it is",
       R"({"remoteIp":"1.2.3.4","remoteIp":null,"connection":null})", ip},
      {"null lists are absent", R"({"remoteConfigList":null,"remoteResult":null})", {}},
      {"empty lists are present", R"({"remoteConfigList":[],"remoteResult":[]})", emptyLists},
      {"nested keys case ignored",
       R"({"remoteconfiglist":[{"REMOTEPORT":1,"LocalPort":2,"localIP":"ip","proxytype":"TCP","x":[]}]})",
       oneConfig},
      {"null entries are empty values", R"({"remoteConfigList":[null],"remoteResult":[null,"x"]})",
       nullEntries},
      {"escapes", R"({"clientKey":"\u003c\u0026\u003e"})", escaped},
      {"white space", " {\n\t\"connection\" : true }\n", connected},
  };
  for (const Case& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeMeta, RejectedTexts) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A single space is refused although empty input is accepted. Ports must be written as plain
  // integers: 1e2 is refused even though its value is 100. The limits are tested one step outside
  // the int32 range, at 2147483648 and -2147483649, and once with a number too large for 64 bits.
  const Case cases[] = {
      {"white space only", " "},
      {"truncated", R"({"clientKey":"a")"},
      {"trailing bytes", R"({} {})"},
      {"not an object", R"(["clientKey"])"},
      {"string for a boolean", R"({"connection":"true"})"},
      {"number for a string", R"({"clientKey":1})"},
      {"object for a string", R"({"remoteIp":{}})"},
      {"object for a list", R"({"remoteConfigList":{}})"},
      {"string entry in the tunnel list", R"({"remoteConfigList":["x"]})"},
      {"number entry in the result list", R"({"remoteResult":[1]})"},
      {"fraction for a port", R"({"remoteConfigList":[{"remotePort":1.5}]})"},
      {"exponent for a port", R"({"remoteConfigList":[{"remotePort":1e2}]})"},
      {"port above int32", R"({"remoteConfigList":[{"localPort":2147483648}]})"},
      {"port below int32", R"({"remoteConfigList":[{"localPort":-2147483649}]})"},
      {"port far above int64", R"({"remoteConfigList":[{"localPort":99999999999999999999}]})"},
      {"string for a port", R"({"remoteConfigList":[{"remotePort":"80"}]})"},
      {"invalid UTF-8", "{\"clientKey\":\"\xff\"}"},
  };
  for (const Case& c : cases) {
    auto got = decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_FALSE(got.error().message().empty()) << c.name;
  }
}

TEST(DecodeMeta, TypeMismatchNamesTheKey) {
  auto got = decode(R"({"Connection":"yes"})");
  ASSERT_FALSE(got.has_value());
  // The message names the key as the format spells it, "connection", and not as the input wrote
  // it.
  EXPECT_EQ(got.error().message(), R"(meta key "connection" wants a boolean, got string)");
}

}  // namespace
}  // namespace quobel::proto

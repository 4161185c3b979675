// Two properties of the meta JSON: any meta that decodes re-encodes to a text that decodes
// to the same meta and encodes to the same text again; and any byte string put into a text
// field encodes to valid JSON, equal to a general JSON writer's output when the bytes are
// valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "proto/message.h"

using namespace quobel::proto;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void checkReencode(std::span<const std::uint8_t> input) {
  auto meta = DecodeMeta(input);
  if (!meta) return;
  const std::string text = EncodeMetaJSON(*meta);
  auto again = DecodeMeta(bytes(text));
  QUOBEL_FUZZ_CHECK(again.has_value());
  QUOBEL_FUZZ_CHECK(*again == *meta);
  QUOBEL_FUZZ_CHECK(EncodeMetaJSON(*again) == text);
}

std::string htmlEscaped(const std::string& json) {
  std::string out;
  for (char c : json) {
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

void checkStringField(std::string_view raw) {
  Message_Meta m;
  m.RemoteIp.assign(raw);
  const std::string text = EncodeMetaJSON(m);
  auto back = DecodeMeta(bytes(text));
  QUOBEL_FUZZ_CHECK(back.has_value());

  std::string reference;
  try {
    reference = nlohmann::json(m.RemoteIp).dump();
  } catch (const nlohmann::json::type_error&) {
    return;  // not UTF-8: the writer replaced the bad bytes, and the text still decoded
  }
  QUOBEL_FUZZ_CHECK(back->RemoteIp == m.RemoteIp);
  const std::string prefix =
      R"({"clientKey":"","clientId":"","connection":false,"channelId":"",)"
      R"("serverId":"","remoteConfigList":null,"remoteResult":null,"remoteIp":)";
  QUOBEL_FUZZ_CHECK(text == prefix + htmlEscaped(reference) + "}");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkReencode({data, size});
  checkStringField({reinterpret_cast<const char*>(data), size});
  return 0;
}

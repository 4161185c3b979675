// The bytes of a visitor's first DATA as an HTTP tunnel hands them to the capture, then the
// console's JSON of what was kept. Properties: at most one request is kept, its raw bytes
// are exactly the input and its body no longer; its method is a token and its version
// HTTP/1.x; the console's JSON text of it parses back (so it is valid UTF-8), with the
// keys in order, every text as the console's UTF-8 repair gives it, and the Base64 byte
// lists decoding to the kept bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "inspect/request_buffer.h"
#include "inspect/request_capture.h"
#include "log/log.h"
#include "log/writer.h"
#include "toolbox/json.h"

using namespace quobel;
using toolbox::Json;

namespace {

// Capture logs one line per request; the fuzzer has no use for them.
class Discard final : public log::Writer {
 public:
  util::Result<std::size_t> Write(std::string_view b) override { return b.size(); }
};

std::optional<std::string> base64Decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last = i + 4 == text.size();
      if (c == '=' && last && k >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const std::size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

bool isToken(std::string_view s) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void checkRecord(const inspect::CapturedRequest& r, std::string_view input) {
  QUOBEL_FUZZ_CHECK(r.RawRequest.view() == input);
  QUOBEL_FUZZ_CHECK(r.Body.size() <= input.size());
  QUOBEL_FUZZ_CHECK(isToken(r.Method));
  QUOBEL_FUZZ_CHECK(r.Proto.size() == 8 && r.Proto.starts_with("HTTP/1."));
  for (const auto& [name, values] : r.Headers) {
    QUOBEL_FUZZ_CHECK(isToken(name));
    QUOBEL_FUZZ_CHECK(inspect::CanonicalHeaderKey(name) == name);
    QUOBEL_FUZZ_CHECK(!values.empty());
  }
}

void checkJSON(const inspect::CapturedRequest& r) {
  const std::string text = toolbox::EncodeJSON(Json(r));
  auto parsed = toolbox::ParseJSON(text);
  QUOBEL_FUZZ_CHECK(parsed.has_value());
  const Json& j = *parsed;
  QUOBEL_FUZZ_CHECK(j.is_object());

  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  const std::vector<std::string> want = {"id",        "tunnel",    "method", "url",
                                         "proto",     "headers",   "body",   "raw_request",
                                         "timestamp", "incomplete"};
  QUOBEL_FUZZ_CHECK(keys == want);

  QUOBEL_FUZZ_CHECK(j["id"] == r.ID);
  QUOBEL_FUZZ_CHECK(j["method"] == toolbox::ValidUTF8(r.Method));
  QUOBEL_FUZZ_CHECK(j["url"] == toolbox::ValidUTF8(r.URL));
  QUOBEL_FUZZ_CHECK(j["proto"] == r.Proto);
  QUOBEL_FUZZ_CHECK(j["incomplete"] == r.Incomplete);

  const Json& headers = j["headers"];
  QUOBEL_FUZZ_CHECK(headers.is_object() && headers.size() == r.Headers.size());
  for (const auto& [name, values] : r.Headers) {
    QUOBEL_FUZZ_CHECK(headers.contains(name));
    const Json& got = headers[name];
    QUOBEL_FUZZ_CHECK(got.is_array() && got.size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      QUOBEL_FUZZ_CHECK(got[i] == toolbox::ValidUTF8(values[i]));
    }
  }

  const auto body = base64Decode(j["body"].get<std::string>());
  QUOBEL_FUZZ_CHECK(body.has_value() && *body == r.Body.view());
  const auto raw = base64Decode(j["raw_request"].get<std::string>());
  QUOBEL_FUZZ_CHECK(raw.has_value() && *raw == r.RawRequest.view());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutput(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const entity::Tunnel tunnel{"demo.example:80", "HTTP", "127.0.0.1:8080"};
  inspect::RequestBuffer buffer;
  inspect::TryCaptureHTTPRequest({data, size}, tunnel, buffer);
  const std::vector<inspect::CapturedRequest> kept = buffer.GetAll();
  QUOBEL_FUZZ_CHECK(kept.size() <= 1);
  if (kept.empty()) return 0;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRecord(kept[0], input);
  checkJSON(kept[0]);
  return 0;
}

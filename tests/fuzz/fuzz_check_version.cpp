// The update service's check answer as the update check reads it. For every body: no crash;
// a failure carries one of the check's designed texts; a success agrees with a general JSON
// reader on the "code" and on the first package, which alone decides.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "update/check_version.h"

using namespace quobel::update;

namespace {

constexpr const char* kOwnVersion = "4.0.4";

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The first package's "version" as a general reader sees it; empty when absent or null.
std::string firstVersion(const nlohmann::json& doc) {
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return {};
  const auto packages = data->find("packages");
  if (packages == data->end() || !packages->is_array() || packages->empty()) return {};
  const nlohmann::json& first = (*packages)[0];
  if (!first.is_object()) return {};
  const auto version = first.find("version");
  if (version == first.end() || version->is_null()) return {};
  return version->get<std::string>();
}

void checkAnswer(std::string_view body) {
  auto got = ReadCheckVersionAnswer(200, body, kOwnVersion);
  if (!got) {
    const std::string& msg = got.error().message();
    QUOBEL_FUZZ_CHECK(startsWith(msg, "解析响应失败: ") || startsWith(msg, "服务端错误: "));
    return;
  }
  // What the check accepted is a JSON object whose "code" is 200.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    QUOBEL_FUZZ_CHECK(false);
  }
  QUOBEL_FUZZ_CHECK(doc.is_object());
  QUOBEL_FUZZ_CHECK(doc.contains("code") && doc["code"] == 200);

  const std::string version = firstVersion(doc);
  if (got->HasUpdate) {
    QUOBEL_FUZZ_CHECK(!got->Version.empty() && got->Version != kOwnVersion);
    QUOBEL_FUZZ_CHECK(got->Version == version);
  } else {
    QUOBEL_FUZZ_CHECK(*got == DeskUpgradeResult{});
    QUOBEL_FUZZ_CHECK(version.empty() || version == kOwnVersion);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkAnswer(body);
  // Any other HTTP status fails with the status and the body, whatever the body holds.
  auto refused = ReadCheckVersionAnswer(500, body, kOwnVersion);
  QUOBEL_FUZZ_CHECK(!refused && startsWith(refused.error().message(), "服务器返回状态码 500: "));
  return 0;
}

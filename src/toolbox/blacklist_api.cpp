/*
 * Turns HTTP requests on the blacklist into calls on the store passed in and writes the outcome as
 * JSON. The entry point sets the headers, answers OPTIONS itself, cuts the prefix off the path and
 * picks a handler by method. What remains of the path selects the view for GET and names the rule
 * for DELETE; POST ignores it and reads the request body.
 */
#include "toolbox/blacklist_api.h"

#include <charconv>
#include <string>
#include <string_view>

#include "toolbox/json.h"
#include "toolbox/response.h"

namespace quobel::toolbox {
namespace {

constexpr std::string_view kPrefix = "/api/blacklist";
constexpr std::string_view kAddTypeName = "addRequest";

// The decimal integer at the start of `text`: leading blanks skipped, an
// optional sign, whatever follows the digits ignored. `fallback` when there is
// no number or it does not fit.
int64_t leadingInt(std::string_view text, int64_t fallback) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After the one optional sign a digit must follow: "-" and "+-5" give the fallback, while
  // "12abc" goes on to give 12.
  if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc()) return fallback;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative range reaches one further: for -9223372036854775808 the magnitude is kMax + 1.
  // Subtracting from 0 while still unsigned wraps to the right value, where negating a signed one
  // would overflow.
  if (negative) return magnitude > kMax + 1 ? fallback : static_cast<int64_t>(0 - magnitude);
  return magnitude > kMax ? fallback : static_cast<int64_t>(magnitude);
}

int64_t queryInt(const httplib::Request& req, const char* key, int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  const std::string value = req.get_param_value(key);
  return value.empty() ? fallback : leadingInt(value, fallback);
}

// The result is a view into `path`, which must outlive it. "/api/blacklist/12" gives "12", and the
// bare prefix gives an empty view.
std::string_view restOf(const std::string& path) {
  std::string_view rest(path);
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

void handleGet(const httplib::Request& req, httplib::Response& res, std::string_view rest,
               const inspect::BlacklistStore& store) {
  // Tested before the plain hits view, whose "hits/" prefix would match this path too.
  if (rest.starts_with("hits/counts")) {
    Json counts = Json::array();
    for (const auto& c : store.HitCounts()) counts.push_back(c);
    WriteJSON(res, 200, counts);
  } else if (rest == "hits" || rest.starts_with("hits/")) {
    WriteJSON(res, 200,
              Json(store.RecentHits(queryInt(req, "page", 1), queryInt(req, "size", 20))));
  } else {
    // Whatever names no hits view, an empty rest included, lists the rules.
    Json rules = Json::array();
    for (const auto& e : store.List()) rules.push_back(e);
    WriteJSON(res, 200, rules);
  }
}

void handlePost(const httplib::Request& req, httplib::Response& res,
                inspect::BlacklistStore& store) {
  std::string pattern, remark;
  const JsonField fields[] = {
      {"pattern", StringField(kAddTypeName, "pattern", pattern)},
      {"remark", StringField(kAddTypeName, "remark", remark)},
  };
  auto value = ParseFirstJSON(req.body);
  if (!value || !DecodeRecord(*value, kAddTypeName, fields)) {
    WriteJSONError(res, 400, "invalid json");
    return;
  }
  auto id = store.Add(pattern, remark);
  if (!id) {
    WriteJSONError(res, 400, id.error().message());
    return;
  }
  WriteJSON(res, 200, Json{{"id", *id}, {"message", "added"}});
}

void handleDelete(httplib::Response& res, std::string_view rest, inspect::BlacklistStore& store) {
  // "hits" names a view for GET, so it is refused here instead of being looked up as a rule id.
  if (rest.empty() || rest == "hits") {
    WriteJSONError(res, 400, "missing rule id");
    return;
  }
  if (!store.Remove(rest)) {
    WriteJSONError(res, 404, "rule not found");
    return;
  }
  WriteJSON(res, 200, Json{{"id", std::string(rest)}, {"message", "removed"}});
}

}  // namespace

void HandleBlacklistAPI(const httplib::Request& req, httplib::Response& res,
                        inspect::BlacklistStore& store) {
  SetJSONHeaders(res, "GET, POST, DELETE, OPTIONS");
  if (req.method == "OPTIONS") {
    res.status = 200;
    return;
  }
  const std::string_view rest = restOf(req.path);
  if (req.method == "GET") {
    handleGet(req, res, rest, store);
  } else if (req.method == "POST") {
    handlePost(req, res, store);
  } else if (req.method == "DELETE") {
    handleDelete(res, rest, store);
  } else {
    WriteJSONError(res, 405, "method not allowed");
  }
}

}  // namespace quobel::toolbox

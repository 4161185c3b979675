#pragma once

// The JSON byte form shared by every console route, and the lenient reading of
// request bodies: keys are matched without regard to ASCII case, the last of
// several matching keys wins, and keys the target lacks are ignored.

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quobel::toolbox {

using Json = nlohmann::ordered_json;

// One value, compact, followed by a line feed. In strings "<", ">" and "&" are
// written as \u003c, \u003e and \u0026, and every byte that does not begin a
// valid UTF-8 sequence becomes U+FFFD. Objects keep the order of their
// members: build map-like objects from sorted keys, records in field order.
std::string EncodeJSON(const Json& value);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD.
std::string ValidUTF8(std::string_view text);

// The one JSON value that makes up `text` (white space around it allowed).
util::Result<Json> ParseJSON(std::string_view text);
// The first JSON value of `text`; whatever follows it is ignored.
util::Result<Json> ParseFirstJSON(std::string_view text);

// One member of a request record: its key and how to store a value into it.
struct JsonField {
  std::string_view key;
  std::function<util::Status(const Json& value)> assign;
};

// Stores the members of `value` into `fields`. A null value leaves every field
// as it was; a value that is not an object is an error naming `typeName`.
util::Status DecodeRecord(const Json& value, std::string_view typeName,
                          std::span<const JsonField> fields);

// Assigners for the common field types; null leaves the target unchanged.
std::function<util::Status(const Json&)> StringField(std::string_view typeName,
                                                     std::string_view key, std::string& out);
// An object of texts, kept in the order of its keys.
std::function<util::Status(const Json&)> StringMapField(
    std::string_view typeName, std::string_view key,
    std::vector<std::pair<std::string, std::string>>& out);

}  // namespace quobel::toolbox

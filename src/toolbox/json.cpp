/*
 * Turns JSON text into values and back, and stores JSON objects in plain structs. Parser
 * exceptions are caught here and come back as failed results. EncodeJSON repairs text to valid
 * UTF-8 before it serialises. DecodeRecord matches an object's keys to a table of JsonField
 * entries, whose assign functions, made by StringField and StringMapField, write straight into the
 * caller's variables.
 */
#include "toolbox/json.h"

#include <fmt/format.h>

#include <sstream>

namespace quobel::toolbox {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t validSequenceLength(std::string_view s) {
  // `s` must not be empty, because the first byte is read unchecked; both callers stop at the end
  // of the text. `cont` does check its index, so a sequence cut off by the end gives 0.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of characters below
  // 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A copy of `v` whose strings and keys are all valid UTF-8.
Json sanitized(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return isValidUTF8(s) ? v : Json(ValidUTF8(s));
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : v) out.push_back(sanitized(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // Two keys that become equal once repaired end up as one member, with the later value.
      for (const auto& [key, item] : v.items()) out[ValidUTF8(key)] = sanitized(item);
      return out;
    }
    default:
      return v;
  }
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string readerMessage(const std::exception& e) {
  // Only the bracketed tag is cut off, so the text starts at "parse error at ...". A message
  // without the tag is returned whole.
  std::string_view what = e.what();
  if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    // The callers deal with null before they ask for a name, so it is not reported as a number.
    default:
      return "number";
  }
}

bool sameKeyIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

util::Status typeError(const Json& v, std::string_view typeName, std::string_view key,
                       std::string_view want) {
  return util::Fail(fmt::format("cannot unmarshal {} into field {}.{} of type {}", kindName(v),
                                typeName, key, want));
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = validSequenceLength(text.substr(i));
    // Each bad byte is replaced separately. The bytes E2 82 followed by "A" become two replacement
    // characters and "A", because 82 cannot start a sequence either.
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string EncodeJSON(const Json& value) {
  // dump() throws on invalid UTF-8 by default, so the cleaned copy has to be made first.
  const std::string compact = sanitized(value).dump();
  std::string out;
  out.reserve(compact.size() + 1);
  // These characters only ever occur inside strings, so a plain pass is safe.
  for (char c : compact) {
    // Escaping these three keeps the output from being read as markup if it lands in an HTML page.
    // A JSON reader gets the same strings back.
    switch (c) {
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

util::Result<Json> ParseJSON(std::string_view text) {
  try {
    // The whole text has to be one value; anything but whitespace after it is an error.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return util::Fail(readerMessage(e));
  }
}

util::Result<Json> ParseFirstJSON(std::string_view text) {
  // Reading from a stream stops after the first value, so whatever follows it is ignored. Empty
  // text is still an error.
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return util::Fail(readerMessage(e));
  }
  return value;
}

util::Status DecodeRecord(const Json& value, std::string_view typeName,
                          std::span<const JsonField> fields) {
  // null counts as a record with nothing set: the call succeeds and the targets keep their values.
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return util::Fail(fmt::format("cannot unmarshal {} into {}", kindName(value), typeName));
  }
  // Every member is stored that can be; the first type error is reported.
  util::Status first;
  for (const auto& [key, member] : value.items()) {
    for (const JsonField& field : fields) {
      // Unknown keys match no field and are skipped. If "URL" and "url" are both present, both are
      // assigned and the one visited later wins.
      if (!sameKeyIgnoringCase(key, field.key)) continue;
      util::Status st = field.assign(member);
      // A Status is true while there is no error, so `first` is only written once.
      if (!st && first) first = st;
      break;
    }
  }
  return first;
}

std::function<util::Status(const Json&)> StringField(std::string_view typeName,
                                                     std::string_view key, std::string& out) {
  // The function keeps a reference to `out` and views of both names, so all three must outlive it.
  return [typeName, key, &out](const Json& v) -> util::Status {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(v, typeName, key, "string");
    out = v.get<std::string>();
    return {};
  };
}

std::function<util::Status(const Json&)> StringMapField(
    std::string_view typeName, std::string_view key,
    std::vector<std::pair<std::string, std::string>>& out) {
  return [typeName, key, &out](const Json& v) -> util::Status {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError(v, typeName, key, "object of strings");
    // Earlier contents are dropped only once the value is known to be an object; null or a wrong
    // type leaves `out` as it was.
    out.clear();
    util::Status first;
    for (const auto& [name, item] : v.items()) {
      if (item.is_null()) {
        out.emplace_back(name, std::string());
      } else if (item.is_string()) {
        out.emplace_back(name, item.get<std::string>());
      } else if (first) {
        first = typeError(item, typeName, key, "string");
      }
    }
    return first;
  };
}

}  // namespace quobel::toolbox

// The meta JSON text of the wire. The writer is hand-made because every frame of a visitor
// carries the meta; the reader fills the record straight from parser events, so no JSON
// tree is built and keys are seen in text order (a repeated key: the last one wins).

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "proto/message.h"

namespace quobel::proto {

namespace {

// Bytes copied into a JSON string as they are: printable ASCII except the quote, the
// backslash and the characters that are escaped so that the text is safe inside HTML.
constexpr std::array<bool, 256> kPlainBytes = [] {
  // Control characters and bytes from 0x80 up stay false, which sends them to the escape or UTF-8
  // branch of appendString.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
  plain[0x7f] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at s[i], 0 if there is none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // Bounds for the second byte only; some lead bytes narrow them below. Later bytes need just the
  // 10xxxxxx pattern.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as malformed, and the reads below stay
  // inside the string.
  if (s.size() - i < n) return 0;
  // ED A0 80, which would be the surrogate U+D800, fails here because A0 is above 9F. E2 82 AC
  // passes and gives 3.
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Invalid UTF-8 becomes U+FFFD, one per offending byte, so that the text stays valid JSON.
void appendString(std::string& out, std::string_view s) {
  // Plain bytes are not copied one by one: runStart marks the first byte not yet written, and the
  // run is appended in one go when a special byte or the end comes. For ab<c the steps are ab, the
  // escape, then c.
  out += '"';
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlainBytes[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else if (const std::size_t n = utf8SequenceLength(s, i); n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // Moves on by one byte only, so that a valid character right after a broken sequence is
      // kept: E2 82 followed by x gives two replacement characters and then x.
      out += kReplacementChar;
      ++i;
    }
    runStart = i;
  }
  out.append(s.data() + runStart, s.size() - runStart);
  out += '"';
}

void appendInt(std::string& out, std::int32_t v) {
  // The longest value, -2147483648, has 11 characters, so to_chars cannot run out of room.
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Only sizes the reservation in EncodeMetaJSON. Escapes and replacement characters are not
// counted, so a text full of them may make the string grow again, with the same result.
std::size_t estimateSize(const Message_Meta& meta) {
  // Keys, quotes and punctuation of an empty meta and of one RemoteConfig.
  std::size_t n = 136 + meta.ClientKey.size() + meta.ClientId.size() + meta.ChannelId.size() +
                  meta.ServerId.size() + meta.RemoteIp.size();
  if (meta.RemoteConfigList) {
    for (const RemoteConfig& rc : *meta.RemoteConfigList) {
      n += 120 + rc.LocalIp.size() + rc.Remark.size() + rc.ProxyType.size() + rc.Domain.size() +
           rc.HttpAuth.size();
    }
  }
  if (meta.RemoteResult) {
    // Two quotes and a comma for each entry.
    for (const std::string& r : *meta.RemoteResult) n += 3 + r.size();
  }
  return n;
}

void appendRemoteConfig(std::string& out, const RemoteConfig& rc) {
  out += "{\"remotePort\":";
  appendInt(out, rc.RemotePort);
  out += ",\"localPort\":";
  appendInt(out, rc.LocalPort);
  out += ",\"localIp\":";
  appendString(out, rc.LocalIp);
  out += ",\"remark\":";
  appendString(out, rc.Remark);
  out += ",\"proxyType\":";
  appendString(out, rc.ProxyType);
  out += ",\"domain\":";
  appendString(out, rc.Domain);
  out += ",\"httpAuth\":";
  appendString(out, rc.HttpAuth);
  out += '}';
}

// Folds only the first argument; the second must already be lower case, as the lower column of the
// tables is. Other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// The keys of both object kinds share this enum. A new key needs a value here, a row in the
// matching table, a place to store it in MetaReader and a line in the writer; expectedType also
// needs a case unless the value is a string.
enum class Field {
  Unknown,
  ClientKey,
  ClientId,
  Connection,
  ChannelId,
  ServerId,
  RemoteConfigList,
  RemoteResult,
  RemoteIp,
  RemotePort,
  LocalPort,
  LocalIp,
  Remark,
  ProxyType,
  Domain,
  HttpAuth,
};

struct FieldName {
  std::string_view lower;  // the key folded to lower case, for matching
  std::string_view key;    // the key as written, for error texts
  Field field;
};

constexpr FieldName kMetaFields[] = {
    {"clientkey", "clientKey", Field::ClientKey},
    {"clientid", "clientId", Field::ClientId},
    {"connection", "connection", Field::Connection},
    {"channelid", "channelId", Field::ChannelId},
    {"serverid", "serverId", Field::ServerId},
    {"remoteconfiglist", "remoteConfigList", Field::RemoteConfigList},
    {"remoteresult", "remoteResult", Field::RemoteResult},
    {"remoteip", "remoteIp", Field::RemoteIp},
};

constexpr FieldName kRemoteConfigFields[] = {
    {"remoteport", "remotePort", Field::RemotePort}, {"localport", "localPort", Field::LocalPort},
    {"localip", "localIp", Field::LocalIp},          {"remark", "remark", Field::Remark},
    {"proxytype", "proxyType", Field::ProxyType},    {"domain", "domain", Field::Domain},
    {"httpauth", "httpAuth", Field::HttpAuth},
};

// The pointer leads into a constant table, so MetaReader can keep it for error texts. Null means
// an unknown key.
template <std::size_t N>
const FieldName* findField(const FieldName (&fields)[N], std::string_view key) {
  for (const FieldName& f : fields) {
    if (equalsIgnoringCase(key, f.lower)) return &f;
  }
  return nullptr;
}

// nlohmann SAX handler that fills a Message_Meta. A value of the wrong JSON type stops the
// parse with an error; null leaves a field as it is, except that it makes a list absent.
class MetaReader {
 public:
  using json = nlohmann::json;

  // Keeps a reference: the meta must outlive the reader, and it is filled while the text is still
  // being parsed.
  explicit MetaReader(Message_Meta& meta) : meta_(meta) {}

  const std::string& error() const { return error_; }

  bool null() {
    if (skipDepth_ > 0) return true;
    switch (where_) {
      case Where::Root:
        // A text that is just null is accepted and leaves the meta empty.
        where_ = Where::Done;
        return true;
      case Where::Meta:
        // Drops what an earlier occurrence of the same key put in the list.
        if (field_ == Field::RemoteConfigList) meta_.RemoteConfigList.reset();
        if (field_ == Field::RemoteResult) meta_.RemoteResult.reset();
        return true;
      case Where::ConfigList:
        // A null entry still takes its place in the list, as a RemoteConfig with default values.
        meta_.RemoteConfigList->emplace_back();
        return true;
      case Where::ResultList:
        meta_.RemoteResult->emplace_back();
        return true;
      default:
        return true;
    }
  }

  bool boolean(bool v) {
    if (skipDepth_ > 0) return true;
    if (inObject() && field_ == Field::Connection) {
      meta_.Connection = v;
      return true;
    }
    return valueAllowed("boolean");
  }

  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Anything above the int64 range is out of int32 range as well.
    constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without the clamp, 18446744073709551615 would be cast to -1 and pass as a valid port number;
    // clamped, it fails the range check in integer().
    return integer(static_cast<std::int64_t>(v > kInt64Max ? kInt64Max : v));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    if (skipDepth_ > 0) return true;
    // A port written as 80.0 arrives here and is refused, even though its value is whole.
    if (inObject() && isIntField()) return mismatch("a 32-bit integer", "number");
    return valueAllowed("number");
  }

  bool string(json::string_t& v) {
    if (skipDepth_ > 0) return true;
    if (where_ == Where::ResultList) {
      meta_.RemoteResult->push_back(std::move(v));
      return true;
    }
    // inObject must be asked first: outside an object stringField would reach for the last
    // RemoteConfig, which may not exist.
    if (std::string* target = inObject() ? stringField() : nullptr) {
      *target = std::move(v);
      return true;
    }
    return valueAllowed("string");
  }

  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    // Comes before the state switch so that nothing inside an unknown key's value can change
    // where_ or be stored.
    if (skipDepth_ > 0 || startsSkip()) return enterSkip();
    switch (where_) {
      case Where::Root:
        where_ = Where::Meta;
        return true;
      case Where::ConfigList:
        // The entry is added before its keys are read; integer and stringField then write to the
        // last element of the list.
        meta_.RemoteConfigList->emplace_back();
        where_ = Where::Config;
        return true;
      default:
        return valueAllowed("object");
    }
  }

  bool key(json::string_t& k) {
    if (skipDepth_ > 0) return true;
    // Unskipped keys occur only in the meta object or in a config entry, so one test picks the
    // table. A port key at the top level is therefore unknown and its value ignored.
    const FieldName* f =
        where_ == Where::Meta ? findField(kMetaFields, k) : findField(kRemoteConfigFields, k);
    // Set together with field_, so current_ is non-null whenever field_ is a known key. The parser
    // reports a key before its value, so what the previous key or a finished entry left here is
    // replaced before it is used.
    current_ = f;
    field_ = f ? f->field : Field::Unknown;
    return true;
  }

  bool end_object() {
    if (skipDepth_ > 0) return leaveSkip();
    where_ = where_ == Where::Config ? Where::ConfigList : Where::Done;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0 || startsSkip()) return enterSkip();
    // The where_ test matters: inside the list field_ still holds the list's own key, and a nested
    // array would otherwise start the list afresh. Now [[]] ends in an error from valueAllowed.
    if (where_ == Where::Meta && field_ == Field::RemoteConfigList) {
      // Replaces a list left by an earlier occurrence of the key with an empty one, so entries of
      // the two never mix.
      meta_.RemoteConfigList.emplace();
      where_ = Where::ConfigList;
      return true;
    }
    if (where_ == Where::Meta && field_ == Field::RemoteResult) {
      meta_.RemoteResult.emplace();
      where_ = Where::ResultList;
      return true;
    }
    return valueAllowed("array");
  }

  bool end_array() {
    if (skipDepth_ > 0) return leaveSkip();
    // Both lists are direct members of the meta, so the end of either leads back there.
    where_ = Where::Meta;
    return true;
  }

  // Syntax errors end up in the same text as type errors, so DecodeMeta has one place to read
  // from.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  // The position in the document: Root, Meta, then for a list either ConfigList with Config for
  // each entry or ResultList, back to Meta, and Done after the closing brace. Skipped values do
  // not move it.
  enum class Where { Root, Meta, ConfigList, Config, ResultList, Done };

  bool inObject() const { return where_ == Where::Meta || where_ == Where::Config; }
  bool isIntField() const { return field_ == Field::RemotePort || field_ == Field::LocalPort; }

  // The value of an unknown key is skipped whatever it holds.
  bool startsSkip() const { return inObject() && field_ == Field::Unknown; }
  // Counts nested objects and arrays of a skipped value. For {"x":{"a":[1]}} the depth goes 1, 2,
  // 1, 0, and reading resumes in the meta object where it left off.
  bool enterSkip() {
    ++skipDepth_;
    return true;
  }
  bool leaveSkip() {
    --skipDepth_;
    return true;
  }

  // Gives the member that the current key fills, or null when that key does not take a string.
  // Call it only while inObject() holds.
  std::string* stringField() {
    if (where_ == Where::Meta) {
      switch (field_) {
        case Field::ClientKey:
          return &meta_.ClientKey;
        case Field::ClientId:
          return &meta_.ClientId;
        case Field::ChannelId:
          return &meta_.ChannelId;
        case Field::ServerId:
          return &meta_.ServerId;
        case Field::RemoteIp:
          return &meta_.RemoteIp;
        default:
          return nullptr;
      }
    }
    // Here where_ is Config, and start_object has already added the entry, so back() is valid.
    RemoteConfig& rc = meta_.RemoteConfigList->back();
    switch (field_) {
      case Field::LocalIp:
        return &rc.LocalIp;
      case Field::Remark:
        return &rc.Remark;
      case Field::ProxyType:
        return &rc.ProxyType;
      case Field::Domain:
        return &rc.Domain;
      case Field::HttpAuth:
        return &rc.HttpAuth;
      default:
        return nullptr;
    }
  }

  bool integer(std::int64_t v) {
    if (skipDepth_ > 0) return true;
    if (!(inObject() && isIntField())) return valueAllowed("number");
    // Checked before the narrowing cast: 2147483647 is stored, 2147483648 is an error. The limit
    // is that of int32, not of port numbers, so 70000 is stored as it is.
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return mismatch("a 32-bit integer", "number out of range");
    }
    RemoteConfig& rc = meta_.RemoteConfigList->back();
    (field_ == Field::RemotePort ? rc.RemotePort : rc.LocalPort) = static_cast<std::int32_t>(v);
    return true;
  }

  // A scalar, object or array that no field takes: fine for an unknown key, a type
  // mismatch anywhere else.
  bool valueAllowed(const char* got) {
    switch (where_) {
      case Where::Root:
        return fail(std::string("meta must be a JSON object, not ") + got);
      case Where::Meta:
      case Where::Config:
        // Only scalars get here for an unknown key; objects and arrays have gone to enterSkip.
        if (field_ == Field::Unknown) return true;
        return mismatch(expectedType(), got);
      case Where::ConfigList:
        return fail(std::string("remoteConfigList entry must be an object, not ") + got);
      case Where::ResultList:
        return fail(std::string("remoteResult entry must be a string, not ") + got);
      case Where::Done:
        return fail("unexpected value after the meta");
    }
    return false;
  }

  const char* expectedType() const {
    switch (field_) {
      case Field::Connection:
        return "a boolean";
      case Field::RemoteConfigList:
      case Field::RemoteResult:
        return "an array";
      case Field::RemotePort:
      case Field::LocalPort:
        return "a 32-bit integer";
      default:
        return "a string";
    }
  }

  // Needs a known key, since it reads current_; its callers have ruled out Field::Unknown. The key
  // is shown as the table spells it: "clientid": 5 gives meta key "clientId" wants a string, got
  // number.
  bool mismatch(const char* want, const char* got) {
    return fail("meta key \"" + std::string(current_->key) + "\" wants " + want + ", got " + got);
  }

  // The returned false goes back to the parser as the handler's result and stops it, so every
  // failing path must return this value.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Message_Meta& meta_;
  Where where_ = Where::Root;
  Field field_ = Field::Unknown;
  const FieldName* current_ = nullptr;
  // While above zero, value and key events return at once and where_ and field_ keep their values.
  int skipDepth_ = 0;
  std::string error_;
};

}  // namespace

// The key texts here and in appendRemoteConfig must agree, apart from case, with the tables
// DecodeMeta matches against; nothing ties them together.
std::string EncodeMetaJSON(const Message_Meta& meta) {
  std::string out;
  out.reserve(estimateSize(meta));
  out += "{\"clientKey\":";
  appendString(out, meta.ClientKey);
  out += ",\"clientId\":";
  appendString(out, meta.ClientId);
  out += meta.Connection ? ",\"connection\":true" : ",\"connection\":false";
  out += ",\"channelId\":";
  appendString(out, meta.ChannelId);
  out += ",\"serverId\":";
  appendString(out, meta.ServerId);
  out += ",\"remoteConfigList\":";
  if (meta.RemoteConfigList) {
    out += '[';
    bool first = true;
    for (const RemoteConfig& rc : *meta.RemoteConfigList) {
      if (!first) out += ',';
      first = false;
      appendRemoteConfig(out, rc);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"remoteResult\":";
  if (meta.RemoteResult) {
    out += '[';
    bool first = true;
    for (const std::string& r : *meta.RemoteResult) {
      if (!first) out += ',';
      first = false;
      appendString(out, r);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"remoteIp\":";
  appendString(out, meta.RemoteIp);
  out += '}';
  return out;
}

util::Result<Message_Meta> DecodeMeta(std::span<const std::uint8_t> b) {
  util::Result<Message_Meta> result{tl::in_place};
  // Must return before the parser runs, which would report an empty text as a syntax error.
  if (b.empty()) return result;
  MetaReader reader(*result);
  if (!nlohmann::json::sax_parse(reinterpret_cast<const char*>(b.data()),
                                 reinterpret_cast<const char*>(b.data() + b.size()), &reader)) {
    // The result may be half filled by now; it is dropped and only the error text goes to the
    // caller.
    return util::Fail(reader.error());
  }
  return result;
}

}  // namespace quobel::proto

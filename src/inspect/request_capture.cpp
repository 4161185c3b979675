#include "inspect/request_capture.h"

#include <fmt/format.h>
#include <http_parser.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "log/log.h"

namespace quobel::inspect {
namespace {

// RFC 9110 token characters; the parser lets a blank through in field names.
bool isToken(std::string_view s) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// The method texts http-parser recognises itself.
bool listedMethod(std::string_view method) {
#define QUOBEL_METHOD_TEXT(num, name, text) #text,
  static constexpr std::string_view kListed[] = {HTTP_METHOD_MAP(QUOBEL_METHOD_TEXT)};
#undef QUOBEL_METHOD_TEXT
  return std::find(std::begin(kListed), std::end(kListed), method) != std::end(kListed);
}

// The request line's method (after the blank lines a parser skips) and the
// rest of the data from the blank that ends it; none without such a blank.
struct MethodSplit {
  std::string_view method;
  std::string_view rest;
};
std::optional<MethodSplit> splitMethod(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of("\r\n"), text.size()));
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return MethodSplit{text.substr(0, blank), text.substr(blank)};
}

// What the parser callbacks collect from the first request of the data.
struct ParseState {
  std::string url;
  std::string field;
  std::string value;
  bool inValue = false;
  HeaderMap headers;
  std::vector<uint8_t> body;
  bool headersComplete = false;
  bool messageComplete = false;
  bool badFieldName = false;

  void commitHeader() {
    if (!field.empty()) {
      if (!isToken(field)) badFieldName = true;
      const auto end = value.find_last_not_of(" \t");
      value.erase(end == std::string::npos ? 0 : end + 1);
      headers[CanonicalHeaderKey(field)].push_back(std::move(value));
    }
    field.clear();
    value.clear();
    inValue = false;
  }
};

ParseState& stateOf(http_parser* p) { return *static_cast<ParseState*>(p->data); }

int onURL(http_parser* p, const char* at, size_t len) {
  stateOf(p).url.append(at, len);
  return 0;
}

int onHeaderField(http_parser* p, const char* at, size_t len) {
  ParseState& s = stateOf(p);
  if (s.inValue) s.commitHeader();
  s.field.append(at, len);
  return 0;
}

// Also called with no bytes for an empty value, which ends the field name.
int onHeaderValue(http_parser* p, const char* at, size_t len) {
  ParseState& s = stateOf(p);
  s.value.append(at, len);
  s.inValue = true;
  return 0;
}

int onHeadersComplete(http_parser* p) {
  ParseState& s = stateOf(p);
  s.commitHeader();
  s.headersComplete = true;
  return 0;
}

int onBody(http_parser* p, const char* at, size_t len) {
  auto& body = stateOf(p).body;
  body.insert(body.end(), reinterpret_cast<const uint8_t*>(at),
              reinterpret_cast<const uint8_t*>(at) + len);
  return 0;
}

// Only the first of pipelined requests is wanted.
int onMessageComplete(http_parser* p) {
  stateOf(p).messageComplete = true;
  http_parser_pause(p, 1);
  return 0;
}

http_parser_settings makeSettings() {
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_url = onURL;
  s.on_header_field = onHeaderField;
  s.on_header_value = onHeaderValue;
  s.on_headers_complete = onHeadersComplete;
  s.on_body = onBody;
  s.on_message_complete = onMessageComplete;
  return s;
}

void appendEscapedNonASCII(std::string& out, std::string_view part) {
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      fmt::format_to(std::back_inserter(out), "%{:02X}", b);
    } else {
      out += c;
    }
  }
}

// The target the way a URL writer puts it back together: the scheme in small
// letters, the path and fragment with bytes outside ASCII percent-encoded, the
// query as received. None when the target is not a valid URL.
std::optional<std::string> writeBackTarget(const std::string& target, bool isConnect) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(target.data(), target.size(), isConnect ? 1 : 0, &u) != 0) {
    return std::nullopt;
  }
  if (isConnect) return target;  // authority form, host:port

  const auto has = [&](int f) { return (u.field_set & (1u << f)) != 0; };
  const auto field = [&](int f) {
    return std::string_view(target).substr(u.field_data[f].off, u.field_data[f].len);
  };
  std::string out;
  std::size_t tailStart = 0;
  if (has(UF_SCHEMA)) {
    for (const char c : field(UF_SCHEMA)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out += "://";
    if (has(UF_USERINFO)) {
      out += field(UF_USERINFO);
      out += '@';
    }
    const std::string_view host = field(UF_HOST);
    const bool bracketed = host.find(':') != std::string_view::npos;
    if (bracketed) out += '[';
    out += host;
    if (bracketed) out += ']';
    tailStart = u.field_data[UF_HOST].off + u.field_data[UF_HOST].len + (bracketed ? 1 : 0);
    if (has(UF_PORT)) {
      out += ':';
      out += field(UF_PORT);
      tailStart = u.field_data[UF_PORT].off + u.field_data[UF_PORT].len;
    }
  }
  const std::string_view tail = std::string_view(target).substr(tailStart);
  const std::size_t hash = tail.find('#');
  const std::string_view beforeHash = tail.substr(0, hash);
  const std::size_t question = beforeHash.find('?');
  appendEscapedNonASCII(out, beforeHash.substr(0, question));
  if (question != std::string_view::npos) out += beforeHash.substr(question);
  if (hash != std::string_view::npos) appendEscapedNonASCII(out, tail.substr(hash));
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::optional<CapturedRequest> ParseHTTPRequest(std::span<const uint8_t> data) {
  static const http_parser_settings settings = makeSettings();
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  ParseState state;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &state;
  // http-parser stops at a method outside its fixed list, yet any token is a
  // method. Such a request is parsed with GET in its place, which frames a
  // request the same way, so every check on the rest still applies.
  std::string_view method;
  const std::optional<MethodSplit> split = splitMethod(text);
  if (split && isToken(split->method) && !listedMethod(split->method)) {
    method = split->method;
    http_parser_execute(&parser, &settings, "GET", 3);
    http_parser_execute(&parser, &settings, split->rest.data(), split->rest.size());
  } else {
    // A body cut short or broken after the head is kept as far as it went,
    // so the result of the run only matters through headersComplete.
    http_parser_execute(&parser, &settings, text.data(), text.size());
    method = http_method_str(static_cast<http_method>(parser.method));
  }
  if (!state.headersComplete || state.badFieldName || parser.http_major != 1) return std::nullopt;

  const bool isConnect = parser.method == HTTP_CONNECT;
  std::optional<std::string> url = writeBackTarget(state.url, isConnect);
  if (!url) return std::nullopt;

  CapturedRequest req;
  req.Method = std::string(method);
  req.URL = std::move(*url);
  req.Proto = fmt::format("HTTP/{}.{}", parser.http_major, parser.http_minor);
  req.Headers = std::move(state.headers);
  req.Body = Bytes(std::move(state.body));
  // Ran out of bytes before the body's end: the rest came in later DATA. A
  // body that broke off in an error is what the visitor sent, not cut.
  req.Incomplete = !state.messageComplete && parser.http_errno == HPE_OK;
  return req;
}

void TryCaptureHTTPRequest(std::span<const uint8_t> data, const entity::Tunnel& tunnel,
                           RequestBuffer& buffer) {
  if (data.empty() || (tunnel.Protocol != "HTTP" && tunnel.Protocol != "HTTPS")) return;
  std::optional<CapturedRequest> req = ParseHTTPRequest(data);
  if (!req) return;
  req->Tunnel = tunnel;
  req->Timestamp = buffer.Now();
  req->RawRequest = Bytes(data);
  const std::string method = req->Method;
  const std::string url = req->URL;
  buffer.Add(std::move(*req));
  log::Infof("[RequestCapture] captured {} {} for tunnel {} -> {}", method, url, tunnel.PublicUrl,
             tunnel.LocalAddr);
}

}  // namespace quobel::inspect

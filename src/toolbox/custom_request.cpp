/*
 * Sends one HTTP request with libcurl and returns the final response as a plain record, with JSON
 * conversion at both ends. sendHTTPRequest checks the method, URL and headers first, so bad input
 * fails before any network traffic, and stores them in a Hop. Each pass of its loop configures the
 * curl handle from that Hop, lets the callbacks fill a fresh Received, and then either derives the
 * next Hop from a redirect or builds the answer. Calls share nothing but SharedTransport, and a
 * single deadline spans the whole chain.
 */
#include "toolbox/custom_request.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "inspect/request_capture.h"

namespace quobel::toolbox {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;
// Goes into decoding errors, as in "cannot unmarshal number into field CustomReplayRequest.url of
// type string". The field decoders keep views of it, so it has to be static storage.
constexpr std::string_view kTypeName = "CustomReplayRequest";

// The connection pool, DNS cache and TLS sessions that every call shares, as
// one process-wide HTTP client would. Made on first use and never destroyed,
// so no call can outlive it during exit.
class SharedTransport {
 public:
  static CURLSH* Handle() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together, so curl_global_init in the constructor also runs once, before the first easy
    // handle is made.
    static SharedTransport* transport = new SharedTransport;
    return transport->share_;
  }

 private:
  SharedTransport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // The callbacks get this pointer back as `self`. The object lives on the heap and never moves,
    // so the pointer stays valid for as long as curl may lock.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // curl calls this around its use of the shared data, from whichever thread runs the transfer.
  // Each kind of data has its own mutex, so a DNS lookup does not wait for the connection pool.
  // The access mode is ignored: readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedTransport*>(self)->mu_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedTransport*>(self)->mu_.at(static_cast<std::size_t>(data)).unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
  CURLSH* share_ = nullptr;
};

// Folds ASCII letters only, independent of the locale. The four-iterator form of std::equal
// returns false for different lengths instead of reading past the shorter text.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool isTokenChar(char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// Used for header names and for the method. Both are written into the request as they stand, so a
// blank, a colon or a line break inside one would change how the request is read.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// CR or LF would end the header line early and start another, and NUL would cut it short where
// headerList passes a C string to curl. Tab and bytes from 0x80 up are let through.
bool isValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "Get", "Post": how a failed call names its method.
std::string errorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op;
}

// Puts text in double quotes for error messages, with a backslash before each quote and backslash:
// a"b becomes "a\"b". Other bytes, control characters included, are copied unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The scheme of `url` ("" when it has none), in lower case.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == url.npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  const bool valid =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!valid) return {};
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// The host of a URL that has already been checked, in lower case.
std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  // curl allocated the host text, so it is copied first and then released with curl_free.
  std::string out(host);
  curl_free(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Runs on the first URL and again on every redirect target, before curl is asked to fetch it. The
// scheme test comes first so that a missing or foreign scheme gets its own message rather than
// curl's parser error.
util::Status checkURL(std::string_view op, const std::string& url) {
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return util::Fail(
        fmt::format("{} {}: unsupported protocol scheme {}", op, quote(url), quote(scheme)));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::Fail(fmt::format("parse {}: {}", quote(url), curl_url_strerror(rc)));
  }
  return {};
}

// Loopback is never sent through a proxy; other exceptions come from the
// environment as usual.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// Fills in the reason for responses whose status line has none. A code outside the table gives "",
// so onHeader then produces the code followed by a blank.
std::string_view reasonPhrase(int code) {
  switch (code) {
    // clang-format off
    case 100: return "Continue"; case 101: return "Switching Protocols";
    case 102: return "Processing"; case 103: return "Early Hints";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non-Authoritative Information"; case 204: return "No Content";
    case 205: return "Reset Content"; case 206: return "Partial Content";
    case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently";
    case 302: return "Found"; case 303: return "See Other"; case 304: return "Not Modified";
    case 305: return "Use Proxy"; case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized";
    case 402: return "Payment Required"; case 403: return "Forbidden";
    case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large"; case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable"; case 417: return "Expectation Failed";
    case 418: return "I'm a teapot"; case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity"; case 423: return "Locked";
    case 424: return "Failed Dependency"; case 425: return "Too Early";
    case 426: return "Upgrade Required"; case 428: return "Precondition Required";
    case 429: return "Too Many Requests"; case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented";
    case 502: return "Bad Gateway"; case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout"; case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates"; case 507: return "Insufficient Storage";
    case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // clang-format on
    default:
      return "";
  }
}

// One request of the chain: the first, or one made for a redirect.
struct Hop {
  std::string method;
  std::string url;
  // Unset means that there is no body. It is never set together with GET or HEAD: sendHTTPRequest
  // leaves it out for them, and redirected drops it whenever it changes the method to GET.
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical, unique
};

// What curl reports of one response while it arrives.
struct Received {
  std::string statusText;
  int statusCode = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // Set at the blank line that ends a final head; it stays empty while only informational answers
  // have come in.
  std::optional<SteadyClock::time_point> headArrived;

  // curl calls this once for each complete header line, including the status line and the blank
  // line that ends the head. The data has no terminating NUL, so its length comes from the
  // arguments.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& r = *static_cast<Received*>(self);
    std::string_view line(data, size * count);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head: an informational answer before, if any, is gone.
      r.headers.clear();
      r.headArrived.reset();
      auto space = line.find(' ');
      // For "HTTP/1.1 404 Not Found" this leaves "404 Not Found": the first three characters give
      // the code 404 and the whole becomes the status text. A line without a blank leaves it
      // empty, and the code is then 0.
      std::string_view status = space == line.npos ? "" : line.substr(space + 1);
      while (status.starts_with(' ')) status.remove_prefix(1);
      r.statusCode = std::atoi(std::string(status.substr(0, 3)).c_str());
      if (line.starts_with("HTTP/1.")) {
        r.statusText = std::string(status);
      } else {
        // Later versions carry no reason phrase.
        r.statusText = fmt::format("{} {}", r.statusCode, reasonPhrase(r.statusCode));
      }
    } else if (line.empty()) {
      // Codes 100 to 199 announce that another head will follow, so they do not stop the clock.
      // 101 is the exception, since it is the last HTTP head on its connection.
      if (r.statusCode >= 200 || r.statusCode == 101) r.headArrived = SteadyClock::now();
    } else if (auto colon = line.find(':');
               colon != line.npos && line[0] != ' ' && line[0] != '\t') {
      // try_emplace leaves an existing entry alone, so of two Set-Cookie lines the first is kept.
      r.headers.try_emplace(inspect::CanonicalHeaderKey(line.substr(0, colon)),
                            trimmed(line.substr(colon + 1)));
    }
    // Any other return value makes curl abort the transfer with a write error.
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    static_cast<Received*>(self)->body.append(data, size * count);
    return size * count;
  }
};

bool hasHeader(const Hop& hop, std::string_view name) {
  return std::any_of(hop.headers.begin(), hop.headers.end(),
                     [&](const auto& h) { return h.first == name; });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist headerList(const Hop& hop) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : hop.headers) {
    // curl reads "Name:" with nothing after it as an order to drop that header. The form "Name;"
    // is its way to send one with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl's own defaults that the request did not ask for.
  if (!hasHeader(hop, "Accept")) add("Accept:");
  // Without this curl may add "Expect: 100-continue" to larger bodies and wait for an interim
  // answer before it sends them.
  if (!hasHeader(hop, "Expect")) add("Expect:");
  // curl would otherwise label a POSTFIELDS body as application/x-www-form-urlencoded, which the
  // user never said.
  if (hop.body && !hasHeader(hop, "Content-Type")) add("Content-Type:");
  return Slist(list);
}

// Picks the curl mode that gives the right framing, then overrides only the method word where it
// differs. A DELETE with a body is thus set up as a POST and renamed. The handle keeps pointers
// into `hop`, so `hop` must stay unchanged until the transfer is over.
void setMethod(CURL* easy, const Hop& hop) {
  if (hop.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    // The explicit size lets a body contain NUL bytes; curl would otherwise measure it with
    // strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // NOBODY also tells curl not to wait for the body that a Content-Length in the answer may
    // announce. Renaming a GET to HEAD would leave it waiting.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // These announce their empty body with Content-Length: 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// A HEAD answer has no body to decode, and a byte range of a compressed body is in general not
// decodable by itself. An Accept-Encoding chosen by the user is respected, and the body is then
// returned as it was sent.
bool wantsGzip(const Hop& hop) {
  return hop.method != "HEAD" && !hasHeader(hop, "Accept-Encoding") && !hasHeader(hop, "Range");
}

// The request's headers in canonical form, a later one replacing an earlier
// one of the same name; those that the transport sets itself are left out.
util::Result<std::vector<std::pair<std::string, std::string>>> requestHeaders(
    const CustomReplayRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [rawName, value] : request.Headers) {
    // Validation comes before the filter below, so a malformed Host value fails the call even
    // though that header would be left out.
    if (!isToken(rawName)) {
      return util::Fail(fmt::format("invalid header field name {}", quote(rawName)));
    }
    if (!isValidHeaderValue(value)) {
      return util::Fail(fmt::format("invalid header field value for {}", quote(rawName)));
    }
    std::string name = inspect::CanonicalHeaderKey(rawName);
    // curl derives Host from the URL and Content-Length from the size given in setMethod. A user's
    // copy could contradict them, above all after a redirect.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
    if (it != out.end()) {
      // The replaced entry keeps its place: A=1, B=2, A=3 is sent as A=3, B=2.
      it->second = value;
    } else {
      out.emplace_back(std::move(name), value);
    }
  }
  return out;
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The request that follows a redirect to `location`.
Hop redirected(const Hop& from, int code, const std::string& location,
               const std::string& firstHost) {
  Hop next = from;
  next.url = location;
  // 307 and 308 skip this branch, so method and body are sent again as they were.
  if (code == 301 || code == 302 || code == 303) {
    if (from.method != "GET" && from.method != "HEAD") next.method = "GET";
    next.body.reset();
  }
  // Credentials only travel to the original host and its subdomains.
  const std::string host = hostOf(location);
  // The leading dot matters: with "example.com" first, "api.example.com" keeps the credentials and
  // "myexample.com" does not. Since every hop is copied from the one before, headers removed here
  // stay removed even if a later redirect leads back to the first host.
  if (host != firstHost && !host.ends_with("." + firstHost)) {
    std::erase_if(next.headers, [](const auto& h) {
      return h.first == "Authorization" || h.first == "Www-Authenticate" || h.first == "Cookie" ||
             h.first == "Cookie2";
    });
  }
  return next;
}

}  // namespace

util::Result<CustomReplayRequest> DecodeCustomReplayRequest(const Json& value) {
  CustomReplayRequest req;
  // Each entry holds a reference to a member of `req`, so the table is only usable while `req` is
  // alive. If one member has the wrong type, the partly filled record is dropped and the error
  // returned.
  const JsonField fields[] = {
      {"method", StringField(kTypeName, "method", req.Method)},
      {"url", StringField(kTypeName, "url", req.URL)},
      {"headers", StringMapField(kTypeName, "headers", req.Headers)},
      {"body", StringField(kTypeName, "body", req.Body)},
  };
  if (util::Status st = DecodeRecord(value, kTypeName, fields); !st) return util::Fail(st.error());
  return req;
}

Json ToJSON(const CustomReplayResponse& resp) {
  // Starting from an explicit object makes a response without headers encode as {} rather than
  // null.
  Json headers = Json::object();
  for (const auto& [name, value] : resp.Headers) headers[name] = value;
  return Json{{"status_code", resp.StatusCode}, {"status_text", resp.StatusText},
              {"headers", std::move(headers)},  {"body", resp.Body},
              {"elapsed_ms", resp.Elapsed},     {"size_bytes", resp.Size}};
}

util::Result<CustomReplayResponse> sendHTTPRequest(const CustomReplayRequest& request,
                                                   std::chrono::milliseconds timeout) {
  Hop hop;
  hop.method = request.Method.empty() ? "GET" : request.Method;
  if (!isToken(hop.method)) return util::Fail(fmt::format("invalid method {}", quote(hop.method)));
  hop.url = request.URL;
  const std::string op = errorOp(hop.method);
  if (util::Status st = checkURL(op, hop.url); !st) return util::Fail(st.error());
  // A body given with GET or HEAD is silently left out rather than refused.
  if (!request.Body.empty() && hop.method != "GET" && hop.method != "HEAD") hop.body = request.Body;
  auto headers = requestHeaders(request);
  if (!headers) return util::Fail(headers.error());
  hop.headers = std::move(*headers);

  CURLSH* share = SharedTransport::Handle();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return util::Fail("out of memory");
  // Stays the host of the user's own URL for the whole chain. Comparing with the previous hop
  // instead would let credentials move on step by step.
  const std::string firstHost = hostOf(hop.url);
  const std::string noProxy = noProxyList();
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;

  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // This test has to stay in front of CURLOPT_TIMEOUT_MS, where 0 means no limit. With a timeout
    // of 30000 ms and 12000 ms spent on earlier hops, the next one gets 18000 ms. A timeout of
    // zero fails here before anything is sent.
    if (left.count() <= 0) {
      return util::Fail(fmt::format("{} {}: Operation timed out after {} milliseconds", op,
                                    quote(hop.url), timeout.count()));
    }
    // Worked out anew for each hop, because a redirect can change the method. The same value later
    // decides whether the encoding headers are removed.
    const bool gzip = wantsGzip(hop);
    Received received;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Slist headerLines = headerList(hop);
    CURL* h = easy.get();
    // From the second pass on, the handle still points at the previous pass's Received, error
    // buffer and header list, which no longer exist. The reset drops those pointers but keeps live
    // connections.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Keeps curl from using signals for its timeouts, which does not work in a process where
    // several threads make transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    // Keeps a proxy's reply to CONNECT away from onHeader, which would take it for a response
    // head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Received::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Received::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerLines.get());
    // Sends the header and also switches on decoding, so onBody receives plain bytes. A header
    // line added in headerList would only do the former.
    if (gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    setMethod(h, hop);

    // Only transport trouble ends up here. A 404 or 500 is a normal result and is returned as a
    // response.
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return util::Fail(fmt::format("{} {}: {}", op, quote(hop.url), why));
    }

    char* location = nullptr;
    // curl is not told to follow redirects itself; it resolves the Location header against the
    // current URL and reports the absolute target here. The text belongs to the handle, so it is
    // copied before the next reset. A redirect code without a usable Location is returned as the
    // final response.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(received.statusCode) && location != nullptr) {
      std::string next(location);
      // `redirects` counts those already followed. The tenth arrives with 9, and 10 > 10 is false,
      // so it is followed; the eleventh arrives with 10 and fails. One call therefore makes at
      // most 11 requests.
      if (redirects + 1 > kMaxRedirects) {
        return util::Fail(
            fmt::format("{} {}: stopped after {} redirects", op, quote(next), kMaxRedirects));
      }
      if (util::Status st = checkURL(op, next); !st) return util::Fail(st.error());
      hop = redirected(hop, received.statusCode, next, firstHost);
      continue;
    }

    CustomReplayResponse resp;
    resp.StatusCode = received.statusCode;
    resp.StatusText = std::move(received.statusText);
    resp.Headers = std::move(received.headers);
    // Content-Length goes too because it counted the compressed bytes and no longer matches the
    // body. With "identity" nothing was decoded, so both headers stay.
    if (auto ce = resp.Headers.find("Content-Encoding");
        gzip && ce != resp.Headers.end() && !equalsIgnoringCase(ce->second, "identity")) {
      // curl has decoded the body.
      resp.Headers.erase(ce);
      resp.Headers.erase("Content-Length");
    }
    const auto headAt = received.headArrived.value_or(SteadyClock::now());
    // Counts from before the first hop, so the time spent on redirects is included, but not the
    // time to read the final body.
    resp.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(headAt - start).count();
    resp.Body = std::move(received.body);
    resp.Size = static_cast<int64_t>(resp.Body.size());
    return resp;
  }
}

}  // namespace quobel::toolbox

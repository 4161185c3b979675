/*
 * Runs one blocking HTTP exchange on a fresh curl handle and streams the final response to the
 * caller's handlers. Transfer sets up the handle and an Exchange on its stack; curl then calls the
 * three C callbacks, which pass header lines, body pieces and progress to that Exchange. The
 * Exchange decides which response head is the final one, calls the handlers and records why it
 * stopped the transfer. After curl returns, Transfer turns that record and curl's own code into a
 * status, a failure with its stage, or a rethrown exception.
 */
#include "update/http_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace quobel::update {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers may start on several threads at once; call_once makes the others wait until curl's
// process-wide setup is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Header lines arrive with their line ending, so the blank line "\r\n" that closes a head becomes
// empty here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12a" and a value too large for Int both give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Everything the callbacks share; lives on Transfer's stack.
struct Exchange {
  Exchange(const HttpRequest& r, const HttpHandlers& h) : req(r), handlers(h) {}

  const HttpRequest& req;
  const HttpHandlers& handlers;

  // Head of the response being received; reset by each status line.
  long status = 0;
  std::int64_t contentLength = -1;
  bool hasLocation = false;
  bool headDone = false;  // the final response's head is complete

  // What a handler failed with, kept here because curl's callbacks can only say "abort".
  std::optional<util::Error> handlerError;
  std::exception_ptr crash;

  // Counted from construction, so time spent connecting also runs against the stall timeout.
  Clock::time_point lastActivity = Clock::now();
  curl_off_t lastDown = 0, lastUp = 0;
  bool stalled = false;
  bool cancelled = false;

  // Runs a handler; false when it failed or threw, which aborts the exchange.
  template <class F>
  bool call(F&& f) {
    // An exception must not unwind through curl's C frames, so it is stored and Transfer rethrows
    // it after curl has returned.
    try {
      util::Status s = f();
      if (s) return true;
      handlerError = s.error();
    } catch (...) {
      crash = std::current_exception();
    }
    return false;
  }

  // Interim (1xx) and followed redirects (3xx with a Location) are not the
  // final response; curl drops their bodies.
  bool isFinal() const {
    // For example, 100 and a 302 with a Location are passed over, while 304 and a 302 without a
    // Location are final.
    if (status >= 100 && status < 200) return false;
    if (status >= 300 && status < 400 && status != 304 && hasLocation) return false;
    return true;
  }

  bool onHeaderLine(std::string_view line) {
    lastActivity = Clock::now();
    if (headDone) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      // Each head starts afresh, or the Location or length of a redirect would be taken for the
      // next response's.
      status = 0;
      contentLength = -1;
      hasLocation = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 are "200".
        std::string_view code = line.substr(sp + 1, 3);
        status = parseInt<long>(code).value_or(0);
      }
      return true;
    }
    line = trim(line);
    if (line.empty()) {
      // headDone stays false here, so the next status line is still read and a redirect's body is
      // dropped by onBody.
      if (!isFinal()) return true;
      headDone = true;
      if (!handlers.onHead) return true;
      return call([&] { return handlers.onHead(status, contentLength); });
    }
    if (startsWithNoCase(line, "content-length:")) {
      // 15 is the length of "content-length:", as 9 is that of "location:" below. A length that
      // does not parse counts as undeclared.
      contentLength = parseInt<std::int64_t>(trim(line.substr(15))).value_or(-1);
    } else if (startsWithNoCase(line, "location:")) {
      hasLocation = !trim(line.substr(9)).empty();
    }
    return true;
  }

  bool onBody(std::string_view piece) {
    lastActivity = Clock::now();
    if (!headDone || piece.empty() || !handlers.onData) return true;
    return call([&] { return handlers.onData(piece); });
  }

  // curl calls this also while no data moves, which is how a cancel or a stall is noticed on a
  // silent connection.
  bool onProgress(curl_off_t down, curl_off_t up) {
    if (req.cancel != nullptr && req.cancel->load()) {
      cancelled = true;
      return false;
    }
    const auto now = Clock::now();
    if (down != lastDown || up != lastUp) {
      lastDown = down;
      lastUp = up;
      lastActivity = now;
    }
    // With a timeout of 30 s and the last activity at second 10, the first call from second 40 on
    // aborts.
    if (req.stallTimeout.count() > 0 && now - lastActivity >= req.stallTimeout) {
      stalled = true;
      return false;
    }
    return true;
  }
};

std::size_t headerCallback(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  return ex->onHeaderLine(std::string_view(data, len)) ? len : 0;
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->onBody(std::string_view(data, len))) return len;
  return len == 0 ? 1 : 0;  // any other count than len aborts
}

// The unnamed parameters are the expected totals; only the bytes moved so far matter here. A
// nonzero result makes curl abort.
int progressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  return static_cast<Exchange*>(user)->onProgress(down, up) ? 0 : 1;
}

tl::unexpected<TransferFailure> failure(TransferStage stage, std::string text) {
  return tl::unexpected(TransferFailure{stage, util::Error(std::move(text))});
}

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

}  // namespace

tl::expected<long, TransferFailure> Transfer(const HttpRequest& req, const HttpHandlers& handlers) {
  globalInit();

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return failure(TransferStage::Setup, "out of memory");
  // Parsing the URL before the transfer reports a bad one as a Setup failure. With flags 0, a URL
  // without a scheme is refused.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    return failure(TransferStage::Setup,
                   fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(uc)));
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failure(TransferStage::Setup, "cannot create an HTTP handle");
  curl_slist* list = nullptr;
  for (const std::string& line : req.headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append returns null and leaves the old list intact, and no unique_ptr owns it yet,
    // so it is freed by hand.
    if (next == nullptr) {
      curl_slist_free_all(list);
      return failure(TransferStage::Setup, "out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);

  Exchange ex{req, handlers};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  // curl does not take over the URL handle; `url` is declared before `easy` and so is freed after
  // it.
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals, which are process-wide and would disturb transfers on other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The limit must also cover redirects, so that a server cannot send the transfer on to another
  // scheme.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.bufferSize));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so `req.body` must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Progress calls are off by default; without this line neither cancel nor the stall timeout
  // would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);
  // The handler's own outcome is looked at before `rc`, since a handler's abort also makes curl
  // fail, with a text that says nothing of the cause.
  if (ex.crash) std::rethrow_exception(ex.crash);
  if (ex.handlerError)
    return tl::unexpected(TransferFailure{TransferStage::Handler, *ex.handlerError});
  if (rc != CURLE_OK) {
    // Without a final head the stage is Send, even when redirects were already received, as when
    // their limit is exceeded.
    const TransferStage stage = ex.headDone ? TransferStage::Receive : TransferStage::Send;
    if (ex.cancelled) return failure(stage, "transfer cancelled");
    if (ex.stalled) return failure(stage, "no data received for " + seconds(req.stallTimeout));
    return failure(stage, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  if (!ex.headDone) {
    // A response that ended without a head we took for final (a redirect that
    // curl did not follow).
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    ex.status = code;
    ex.headDone = true;
    // onHead has not run yet in this case, so the handler gets its call now, with the length given
    // as undeclared.
    if (handlers.onHead && !ex.call([&] { return handlers.onHead(code, -1); })) {
      if (ex.crash) std::rethrow_exception(ex.crash);
      return tl::unexpected(TransferFailure{TransferStage::Handler, *ex.handlerError});
    }
  }
  return ex.status;
}

}  // namespace quobel::update

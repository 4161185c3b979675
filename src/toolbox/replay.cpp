/*
 * Sends raw request bytes over a new TCP connection and parses one response from what comes back.
 * ReplayCapturedRequest refuses incomplete captures and hands the others to its `replay` function.
 * ReplayRequestToLocal dials, writes, then reads until http-parser's callbacks mark the
 * ResponseParse complete. Each network step goes through runUntil, which turns an asynchronous
 * asio operation into a blocking wait with a deadline.
 */
#include "toolbox/replay.h"

#include <fmt/format.h>
#include <http_parser.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <optional>

#include "inspect/request_capture.h"

namespace quobel::toolbox {
namespace {

using asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

std::string trimmedValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Collects one response from http-parser's callbacks.
struct ResponseParse {
  ReplayResponse resp;
  std::string field, value;
  bool inValue = false;
  bool headersComplete = false;
  bool complete = false;
  bool chunked = false;
  // The answer to a HEAD: its framing headers describe a body that never comes.
  bool noBody = false;

  // http-parser may hand over a name or value in pieces, for instance when a read ends inside it,
  // so both are appended to and stored only here. A name that follows a value ends the pair before
  // it; a repeated header adds another value under the same key, in order of arrival.
  void flushHeader() {
    if (!field.empty())
      resp.Headers[inspect::CanonicalHeaderKey(field)].push_back(trimmedValue(value));
    field.clear();
    value.clear();
    inValue = false;
  }

  static ResponseParse& of(http_parser* p) { return *static_cast<ResponseParse*>(p->data); }
};

const http_parser_settings& parserSettings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_header_field = [](http_parser* p, const char* at, size_t n) {
      auto& st = ResponseParse::of(p);
      if (st.inValue) st.flushHeader();
      st.field.append(at, n);
      return 0;
    };
    s.on_header_value = [](http_parser* p, const char* at, size_t n) {
      auto& st = ResponseParse::of(p);
      st.inValue = true;
      st.value.append(at, n);
      return 0;
    };
    s.on_headers_complete = [](http_parser* p) {
      auto& st = ResponseParse::of(p);
      // No further name follows the last header to trigger this, so it is stored here.
      st.flushHeader();
      st.headersComplete = true;
      st.resp.StatusCode = static_cast<int>(p->status_code);
      st.chunked = (p->flags & F_CHUNKED) != 0;
      return st.noBody ? 1 : 0;  // 1: the message ends with its head
    };
    s.on_body = [](http_parser* p, const char* at, size_t n) {
      ResponseParse::of(p).resp.Body.append(at, n);
      return 0;
    };
    s.on_message_complete = [](http_parser* p) {
      ResponseParse::of(p).complete = true;
      // Exactly one response is read; whatever follows stays unparsed.
      http_parser_pause(p, 1);
      return 0;
    };
    return s;
  }();
  return settings;
}

// Runs the operation that `start` begins on `io` until it completes or
// `deadline` passes; then `cancel` ends it. Returns the operation's error, or
// timed_out.
template <class Start, class Cancel>
asio::error_code runUntil(asio::io_context& io, SteadyTime deadline, Start start, Cancel cancel) {
  asio::steady_timer timer(io, deadline);
  bool finished = false;
  bool expired = false;
  asio::error_code result;
  timer.async_wait([&](const asio::error_code& ec) {
    // The timer's handler may already be queued when the operation finishes; `finished` then keeps
    // it from cancelling anything.
    if (ec || finished) return;
    expired = true;
    cancel();
  });
  start([&](const asio::error_code& ec) {
    finished = true;
    result = ec;
    timer.cancel();
  });
  // A run() that ran out of work leaves the context stopped, so it must be restarted before the
  // next use. run() returns only after both handlers have been called, also when `cancel` was
  // used, which is why they can refer to the locals here.
  io.restart();
  io.run();
  // After a timeout the operation itself reports only that it was aborted, so its error is
  // replaced.
  return expired ? asio::error_code(asio::error::timed_out) : result;
}

// The method of the request line, after any blank lines a parser would skip.
std::string_view requestMethod(std::span<const uint8_t> raw) {
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // With nothing but line ends the search gives npos; std::min turns that into the full length,
  // which remove_prefix allows.
  text.remove_prefix(std::min(text.find_first_not_of("\r\n"), text.size()));
  return text.substr(0, text.find(' '));
}

struct HostPort {
  std::string host, port;
};

std::optional<HostPort> splitHostPort(std::string_view addr) {
  // The last colon splits, so "[::1]:8080" gives host "::1" and port "8080". An empty host or port
  // is passed on as it is.
  auto colon = addr.rfind(':');
  if (colon == addr.npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string ioText(const asio::error_code& ec) {
  return ec == asio::error::timed_out ? "i/o timeout" : ec.message();
}

util::Error connectError(std::string_view text) {
  return util::Error(fmt::format("连接本地服务失败: {}", text));
}

util::Result<tcp::socket> dial(asio::io_context& io, std::string_view localAddr,
                               std::chrono::milliseconds timeout) {
  // One deadline covers lookup and connect together: with 30000 ms, a lookup of 10 s leaves 20 s
  // for the connect.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = splitHostPort(localAddr);
  if (!hp) {
    return util::Fail(
        connectError(fmt::format("dial tcp {0}: address {0}: missing port in address", localAddr)));
  }
  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  asio::error_code ec = runUntil(
      io, deadline,
      [&](auto done) {
        resolver.async_resolve(hp->host, hp->port,
                               [&, done](const asio::error_code& e, auto results) {
                                 endpoints = std::move(results);
                                 done(e);
                               });
      },
      [&] { resolver.cancel(); });
  if (ec) {
    return util::Fail(connectError(fmt::format("dial tcp: lookup {}: {}", hp->host, ioText(ec))));
  }
  tcp::socket sock(io);
  ec = runUntil(
      io, deadline,
      [&](auto done) {
        asio::async_connect(sock, endpoints,
                            [done](const asio::error_code& e, const tcp::endpoint&) { done(e); });
      },
      [&] {
        // Closing ends the attempt in progress and also keeps async_connect from going on to the
        // next endpoint.
        asio::error_code ignored;
        sock.close(ignored);
      });
  if (ec) {
    return util::Fail(connectError(fmt::format("dial tcp {}: {}", localAddr, ioText(ec))));
  }
  return sock;
}

}  // namespace

util::Result<ReplayResponse> ReplayRequestToLocal(std::span<const uint8_t> rawRequest,
                                                  std::string_view localAddr,
                                                  ReplayTimeouts timeouts) {
  // The socket that dial returns works through `io`, so `io` is declared first and destroyed last.
  asio::io_context io;
  auto sock = dial(io, localAddr, timeouts.connect);
  if (!sock) return util::Fail(sock.error());
  auto closeSocket = [&] {
    asio::error_code ignored;
    sock->close(ignored);
  };
  // Starts after the connect and is shared by the write and all reads, so a service that sends a
  // few bytes at a time cannot extend it.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeouts.read;

  asio::error_code ec = runUntil(
      io, deadline,
      [&](auto done) {
        asio::async_write(*sock, asio::buffer(rawRequest.data(), rawRequest.size()),
                          [done](const asio::error_code& e, std::size_t) { done(e); });
      },
      closeSocket);
  if (ec) {
    return util::Fail(fmt::format("发送请求失败: write tcp {}: {}", localAddr, ioText(ec)));
  }

  ResponseParse st;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  parser.data = &st;
  // Must be known before parsing: a HEAD answer with "Content-Length: 500" would otherwise keep
  // the loop waiting for 500 bytes.
  st.noBody = requestMethod(rawRequest) == "HEAD";
  std::array<char, 4096> buf;
  bool receivedAny = false;
  auto fail = [&](std::string_view why) {
    return util::Fail(
        fmt::format("{}{}", st.headersComplete ? "读取响应体失败: " : "读取响应失败: ", why));
  };
  while (!st.complete) {
    std::size_t n = 0;
    ec = runUntil(
        io, deadline,
        [&](auto done) {
          sock->async_read_some(asio::buffer(buf),
                                [&, done](const asio::error_code& e, std::size_t got) {
                                  n = got;
                                  done(e);
                                });
        },
        closeSocket);
    if (ec && ec != asio::error::eof) {
      return fail(fmt::format("read tcp {}: {}", localAddr, ioText(ec)));
    }
    if (ec == asio::error::eof) {
      // The end of the stream completes a body that runs until the close.
      http_parser_execute(&parser, &parserSettings(), nullptr, 0);
      // For a body without a length or chunking the close is the proper end, and the call above
      // has set `complete`. With "Content-Length: 10" and only 4 body bytes received it has not,
      // so the error is "unexpected EOF"; "EOF" means that no byte came at all.
      if (st.complete) break;
      return fail(receivedAny ? "unexpected EOF" : "EOF");
    }
    receivedAny = receivedAny || n > 0;
    http_parser_execute(&parser, &parserSettings(), buf.data(), n);
    const auto err = static_cast<http_errno>(parser.http_errno);
    // HPE_PAUSED is the normal end, set by on_message_complete; bytes in `buf` past the response
    // are dropped.
    if (err != HPE_OK && err != HPE_PAUSED) {
      return fail(fmt::format("malformed HTTP response: {}", http_errno_description(err)));
    }
  }
  closeSocket();

  // http-parser has already taken the chunk framing out of Body, so these headers no longer
  // describe it.
  if (st.chunked) {
    st.resp.Headers.erase("Transfer-Encoding");
    st.resp.Headers.erase("Content-Length");
  }
  return std::move(st.resp);
}

util::Result<ReplayResponse> ReplayCapturedRequest(const inspect::CapturedRequest& req,
                                                   ReplayTimeouts timeouts,
                                                   const ReplayFunc& replay) {
  if (req.Incomplete) {
    return util::Fail(fmt::format(
        "请求未完整捕获，无法重放: 请求体超出了首个数据帧，只收到 {} 字节", req.Body.size()));
  }
  return replay(req.RawRequest.span(), req.Tunnel.LocalAddr, timeouts);
}

}  // namespace quobel::toolbox

/*
 * Builds the client's TLS context from certificate, key and CA files, and opens outgoing
 * connections by splitting an address, resolving the name and connecting. Dial races those steps
 * against a timer and wraps the socket as TLS or plain TCP without a handshake, while DialTls has
 * no timer and returns only after the handshake. Failures come back as util::Fail texts; those
 * from OpenSSL go through SslErrorText, which also empties the thread's error queue.
 */
#include "tunnel/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <iostream>

#include "config/config.h"
#include "config/record_lock.h"

namespace quobel::tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string SslErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  // Peeking takes the newest queue entry, the one closest to the failure, and adds it in
  // parentheses after the code's own message.
  if (const unsigned long e = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += " (";
    text += buf;
    text += ")";
  }
  // The queue belongs to the thread, not to a connection: an entry left here would turn up in the
  // text of a later, unrelated error.
  ERR_clear_error();
  return text;
}

std::string DialError(const std::string& op, const std::string& host, const std::string& port,
                      const std::string& what) {
  // For op "connect", host "example.com" and port "443" the text starts "dial tcp example.com:443:
  // connect: ".
  return "dial tcp " + host + ":" + port + ": " + op + ": " + what;
}

}  // namespace

util::Result<TlsConfig> LoadTlsConfig() {
  const auto files = config::ResolveTlsFiles(config::CopyConfig());
  return LoadTlsConfig(files.cert, files.key, files.ca);
}

util::Result<TlsConfig> LoadTlsConfig(const std::string& certFile, const std::string& keyFile,
                                      const std::string& caFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  ctx->use_certificate_file(certFile, asio::ssl::context::pem, ec);
  if (!ec) ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  // Both files can load and still not belong together, so the key is matched against the
  // certificate here rather than failing in a handshake.
  if (!ec && SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ec = std::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  }
  if (ec) {
    const std::string text = "open " + certFile + ": " + SslErrorText(ec);
    std::cout << "Failed to load client certificate: " << text << std::endl;
    return util::Fail(text);
  }
  // The default system roots are not added, so a server certificate must chain to this file.
  ctx->load_verify_file(caFile, ec);
  if (ec) return util::Fail("load CA bundle " + caFile + ": " + SslErrorText(ec));
  // Without verify_peer an OpenSSL client completes the handshake even when the server's
  // certificate fails verification.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return TlsConfig{std::move(ctx)};
}

util::Result<HostPort> SplitHostPort(const std::string& addr) {
  // Searching from the end keeps the colons of an IPv6 host out of the port: "[::1]:7000" gives
  // "[::1]" and "7000", and the brackets are then dropped for the resolver. The port is not
  // checked and may be empty.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return util::Fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, addr.substr(colon + 1)};
}

awaitable<util::Result<ConnPtr>> Dial(Executor ex, std::string addr, std::string connType,
                                      const TlsConfig* tlsCfg, milliseconds timeout) {
  auto hp = SplitHostPort(addr);
  if (!hp) co_return util::Fail(hp.error());
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  asio::ip::tcp::socket socket(ex);

  // Errors are returned as values, not thrown, so a failed lookup or connect also ends the race
  // below at once instead of waiting for the timer.
  auto attempt = [&]() -> awaitable<std::error_code> {
    auto [rec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
    (void)ep;
    co_return cec;
  };
  // The first to finish cancels the other. Index 1 means the timer won, so one timeout covers
  // lookup and connect together.
  auto result = co_await (attempt() || timer.async_wait(use_nothrow));
  if (result.index() == 1) {
    co_return util::Fail(DialError("dial", hp->host, hp->port, "i/o timeout"));
  }
  if (auto ec = std::get<0>(result)) {
    co_return util::Fail(DialError("connect", hp->host, hp->port, ec.message()));
  }
  ConnPtr conn;
  if (tlsCfg != nullptr && tlsCfg->ctx) {
    conn = std::make_shared<TlsConn>(std::move(socket), *tlsCfg->ctx);
  } else {
    conn = std::make_shared<TcpConn>(std::move(socket));
  }
  conn->connType = std::move(connType);
  co_return conn;
}

awaitable<util::Result<std::shared_ptr<TlsConn>>> DialTls(Executor ex, std::string host,
                                                          std::string port, const TlsConfig& cfg,
                                                          std::optional<Executor> lookupEx) {
  // Only the lookup moves to lookupEx; the socket below is made on ex in either case.
  asio::ip::tcp::resolver resolver(lookupEx ? *lookupEx : ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_nothrow);
  if (rec) co_return util::Fail(DialError("lookup", host, port, rec.message()));
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
  (void)ep;
  if (cec) co_return util::Fail(DialError("connect", host, port, cec.message()));
  std::error_code ignored;
  // Small writes go out without waiting for earlier ones to be acknowledged; if the option cannot
  // be set, the dial goes on.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto conn = std::make_shared<TlsConn>(std::move(socket), *cfg.ctx);
  // SNI for names only; the certificate check covers names and addresses.
  conn->SetHost(host);
  if (auto hec = co_await conn->Handshake()) co_return util::Fail("tls: " + SslErrorText(hec));
  co_return conn;
}

}  // namespace quobel::tunnel

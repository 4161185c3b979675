/*
 * Test peers with a blocking interface over asynchronous I/O. Each object owns an I/O thread:
 * connects and writes run there as coroutines while the caller waits for the result with a
 * time-out. Once the connection is set up, a detached read loop moves incoming frames, bytes or
 * datagrams into a buffer guarded by `mu` and signals `cv`; the receiving methods only wait on
 * that buffer. Destroying an Impl stops the thread before its sockets go away.
 */
#include "support/test_client.h"

#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "io_thread.h"
#include "support/test_certs.h"

namespace quobel::testing {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using util::Fail;

// For TestClient frames and UDP sends; TestPeer::Write takes its limit from the caller.
constexpr std::chrono::seconds kWriteTimeout{30};

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// An empty `cert` means that no client certificate is offered, as in TestPeer::ConnectTls. With
// verify_peer the handshake fails unless the server's chain leads to `ca`; the host name is
// checked separately, by prepareTlsStream.
util::Status loadClientTls(asio::ssl::context& ctx, const ClientTls& tls) {
  asio::error_code ec;
  if (!tls.cert.empty()) {
    ctx.use_certificate_chain_file(tls.cert.string(), ec);
    if (ec) return Fail("client certificate: " + ec.message());
    ctx.use_private_key_file(tls.key.string(), asio::ssl::context::pem, ec);
    if (ec) return Fail("client key: " + ec.message());
  }
  ctx.load_verify_file(tls.ca.string(), ec);
  if (ec) return Fail("CA bundle: " + ec.message());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return {};
}

// Must run before the handshake: the name goes out in the first handshake message as SNI, and the
// callback is called while the server's certificate is verified.
void prepareTlsStream(asio::ssl::stream<tcp::socket>& stream, const std::string& serverName) {
  SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(serverName));
}

}  // namespace

ClientTls DefaultClientTls() {
  const auto& c = GetTestCerts();
  return ClientTls{c.clientCert, c.clientKey, c.ca};
}

ClientTls OtherCaClientTls() {
  const auto& c = GetTestCerts();
  // Keeps the test CA for checking the server, so the client side accepts the server and a refusal
  // comes from the server's check of the client certificate.
  return ClientTls{c.otherClientCert, c.otherClientKey, c.ca};
}

// --- TestClient -----------------------------------------------------------

struct TestClient::Impl {
  // Declared first and so destroyed last, because the stream is built on thread.io.
  detail::IoThread thread;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  // Created only after `ctx` is loaded: an OpenSSL connection takes over the certificate and
  // verify mode that its context has at creation, so later changes to `ctx` wouldn't reach it.
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  // Held for a whole SendRaw call, so frames from several test threads don't interleave. Kept
  // apart from `mu` so that the read loop can go on queueing frames during a slow write.
  std::mutex sendMu;

  // Guards the fields below, which the read loop shares with the test threads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<proto::Message> frames;
  bool closed = false;
  std::string closeReason;
  int keepalives = 0;

  // The explicit Stop is needed because the stream is destroyed before `thread`; the coroutines
  // hold a plain `this` and must not run after that.
  ~Impl() { thread.Stop(); }

  asio::awaitable<asio::error_code> connect(std::uint16_t port) {
    asio::error_code ec;
    co_await stream->lowest_layer().async_connect(loopback(port),
                                                  redirect_error(use_awaitable, ec));
    // Sends small frames at once instead of holding them back to be merged with later data.
    if (!ec) stream->lowest_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) {
      co_await stream->async_handshake(asio::ssl::stream_base::client,
                                       redirect_error(use_awaitable, ec));
    }
    co_return ec;
  }

  // Marks the end without touching `frames`, so frames queued earlier can still be received. The
  // reason is what ReceiveAny reports once the queue is empty.
  void end(std::string reason) {
    std::lock_guard lock(mu);
    if (!closed) closeReason = std::move(reason);
    closed = true;
    cv.notify_all();
  }

  asio::awaitable<void> readLoop() {
    // Received bytes not yet decoded. One read may bring part of a frame or several frames, so the
    // inner loop decodes until a frame is incomplete and the remainder waits for the next read.
    proto::Bytes pending;
    std::vector<std::uint8_t> chunk(256u << 10);
    for (;;) {
      asio::error_code ec;
      const std::size_t n =
          co_await stream->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
      if (ec) {
        end(ec.message());
        co_return;
      }
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      proto::ByteReader reader{pending, 0};
      for (;;) {
        auto message = proto::DecodeMessage(&reader);
        if (!message) {
          // An incomplete frame is normal and just needs more bytes; any other decoding error ends
          // the loop for good, since the start of the next frame is then unknown.
          if (message.error() == proto::NotFullMessageError) break;
          end("undecodable frame: " + message.error().message());
          co_return;
        }
        std::lock_guard lock(mu);
        frames.push_back(std::move(*message));
        cv.notify_all();
      }
      // Drops the decoded frames in one go. With a 100-byte frame and 30 bytes of the next one,
      // `pos` is 100 and 30 bytes stay. This relies on DecodeMessage leaving `pos` at the start of
      // an incomplete frame.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(reader.pos));
    }
  }

  // Takes the bytes by value, so the coroutine owns them. After a time-out the caller has gone on,
  // but the write may still be reading its buffer.
  asio::awaitable<asio::error_code> write(proto::Bytes bytes) {
    asio::error_code ec;
    co_await asio::async_write(*stream, asio::buffer(bytes), redirect_error(use_awaitable, ec));
    co_return ec;
  }

  void closeSocket() {
    // Posted because the socket is in use on the I/O thread and asio sockets must not be used from
    // two threads at once. Only the TCP connection is closed, with no TLS shutdown; the pending
    // read then fails and readLoop records the end.
    asio::post(thread.io, [this] {
      asio::error_code ignored;
      stream->lowest_layer().close(ignored);
    });
  }
};

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestClient::~TestClient() = default;

util::Result<std::unique_ptr<TestClient>> TestClient::Connect(std::uint16_t port,
                                                              const ClientTls& tls,
                                                              std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  if (auto st = loadClientTls(impl->ctx, tls); !st) return Fail(st.error());
  impl->stream.emplace(impl->thread.io, impl->ctx);
  prepareTlsStream(*impl->stream, tls.serverName);
  // Two levels of result: an empty optional is a time-out, while a filled one holds the error code
  // of the connect or handshake.
  auto ec = impl->thread.Wait(impl->connect(port), timeout);
  if (!ec) {
    impl->closeSocket();
    return Fail("TLS connect timed out");
  }
  if (*ec) return Fail("TLS connect failed: " + ec->message());
  // Started only after the handshake, as reads before it would interfere with it. Moving the
  // unique_ptr below doesn't move the Impl, so the loop's `this` stays valid.
  asio::co_spawn(impl->thread.io, impl->readLoop(), asio::detached);
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

util::Status TestClient::SendRaw(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(impl_->sendMu);
  auto ec =
      impl_->thread.Wait(impl_->write(proto::Bytes(bytes.begin(), bytes.end())), kWriteTimeout);
  if (!ec) return Fail("write timed out");
  if (*ec) return Fail("write failed: " + ec->message());
  return {};
}

util::Status TestClient::Send(const proto::Message& message) {
  // An encoding error returns here, before anything is written.
  auto frame = proto::EncodeMessageWithoutGzip(message);
  if (!frame) return Fail(frame.error());
  return SendRaw(*frame);
}

util::Status TestClient::Send(proto::Message_MessageType type, const proto::Message_Meta& meta,
                              std::string_view data) {
  proto::Message m;
  m.Type = type;
  m.Meta = meta;
  m.Data.assign(data.begin(), data.end());
  return Send(m);
}

util::Result<proto::Message> TestClient::ReceiveAny(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; })) {
    return Fail("no frame within " + std::to_string(timeout.count()) + " ms");
  }
  // Queued frames come first; the close is reported only when none are left. A KEEPALIVE returned
  // from here directly is not added to `keepalives`.
  if (impl_->frames.empty()) return Fail("connection closed: " + impl_->closeReason);
  proto::Message m = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return m;
}

util::Result<proto::Message> TestClient::Receive(std::chrono::milliseconds timeout) {
  // One deadline for all rounds, so that a stream of KEEPALIVEs can't extend the wait. With 5000
  // ms and a KEEPALIVE taken after 2000 ms, the next round waits at most 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the wait becomes 0 rather than negative, and a frame already queued is
    // still returned.
    auto m = ReceiveAny(std::max(left, std::chrono::milliseconds(0)));
    if (!m || m->Type != proto::Message_KEEPALIVE) return m;
    std::lock_guard lock(impl_->mu);
    // Counted when taken from the queue, not on arrival, so KeepalivesSeen() grows only while a
    // test is receiving.
    ++impl_->keepalives;
  }
}

util::Result<proto::Message> TestClient::Expect(proto::Message_MessageType type,
                                                std::chrono::milliseconds timeout) {
  auto m = Receive(timeout);
  if (!m) return m;
  // The unexpected frame has already left the queue and is lost to later calls.
  if (m->Type != type) {
    return Fail("expected frame type " + std::to_string(type) + ", got " + std::to_string(m->Type));
  }
  return m;
}

util::Result<proto::Message> TestClient::Register(const std::string& token,
                                                  const std::string& clientId,
                                                  std::chrono::milliseconds timeout) {
  proto::Message_Meta meta;
  meta.ClientKey = token;
  meta.ClientId = clientId;
  // The time-out covers only the wait for the answer; the write has its own limit. The contents of
  // the AUTH frame aren't examined, so the caller must check whether it grants access.
  if (auto st = Send(proto::Message_REGISTER, meta); !st) return Fail(st.error());
  return Expect(proto::Message_AUTH, timeout);
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // `closed` is set when the read loop ends, so an undecodable frame or a local Close() also makes
  // this true.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

int TestClient::KeepalivesSeen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keepalives;
}

void TestClient::Close() { impl_->closeSocket(); }

// --- TestPeer -------------------------------------------------------------

struct TestPeer::Impl {
  detail::IoThread thread;
  // Set for TLS only. Exactly one of `plain` and `tls` is filled before start() runs, and the
  // methods pick their path by testing `tls`.
  std::optional<asio::ssl::context> ctx;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;

  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool closed = false;

  ~Impl() { thread.Stop(); }

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  asio::awaitable<asio::error_code> connect(std::uint16_t port) {
    asio::error_code ec;
    co_await socket().async_connect(loopback(port), redirect_error(use_awaitable, ec));
    if (!ec) socket().set_option(tcp::no_delay(true), ec);
    if (!ec && tls) {
      co_await tls->async_handshake(asio::ssl::stream_base::client,
                                    redirect_error(use_awaitable, ec));
    }
    co_return ec;
  }

  asio::awaitable<void> readLoop() {
    std::vector<char> chunk(64u << 10);
    for (;;) {
      asio::error_code ec;
      std::size_t n = 0;
      if (tls) {
        n = co_await tls->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
      } else {
        n = co_await plain->async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
      }
      // Appending the bytes and marking the close under one lock means that a waiter who sees
      // `closed` also sees all the data. Any read error counts as the close, including the one
      // caused by a local Close(). The lock ends with the round, before the next co_await.
      std::lock_guard lock(mu);
      data.append(chunk.data(), n);
      if (ec) closed = true;
      cv.notify_all();
      if (ec) co_return;
    }
  }

  asio::awaitable<asio::error_code> write(std::string bytes) {
    asio::error_code ec;
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(bytes), redirect_error(use_awaitable, ec));
    } else {
      co_await asio::async_write(*plain, asio::buffer(bytes), redirect_error(use_awaitable, ec));
    }
    co_return ec;
  }

  // Waits until `ready` holds or the peer closed; true when `ready` holds.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred ready) {
    // The close ends the wait early, since no more data can come. `ready` is checked again
    // afterwards because data that arrived before the close may still satisfy it; it is called
    // with the lock held.
    cv.wait_for(lock, timeout, [&] { return ready() || closed; });
    return ready();
  }

  static util::Result<std::unique_ptr<TestPeer>> start(std::unique_ptr<Impl> impl,
                                                       std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
    // On failure `impl` is destroyed on return, which joins the thread before the socket goes
    // away, even if the connect is still pending.
    auto ec = impl->thread.Wait(impl->connect(port), timeout);
    if (!ec) return Fail("connect timed out");
    if (*ec) return Fail("connect failed: " + ec->message());
    asio::co_spawn(impl->thread.io, impl->readLoop(), asio::detached);
    return std::unique_ptr<TestPeer>(new TestPeer(std::move(impl)));
  }
};

TestPeer::TestPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestPeer::~TestPeer() = default;

util::Result<std::unique_ptr<TestPeer>> TestPeer::ConnectTcp(std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->plain.emplace(impl->thread.io);
  return Impl::start(std::move(impl), port, timeout);
}

util::Result<std::unique_ptr<TestPeer>> TestPeer::ConnectTls(std::uint16_t port,
                                                             const std::filesystem::path& ca,
                                                             const std::string& serverName,
                                                             std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->ctx.emplace(asio::ssl::context::tls_client);
  if (auto st = loadClientTls(*impl->ctx, ClientTls{{}, {}, ca, serverName}); !st) {
    return Fail(st.error());
  }
  impl->tls.emplace(impl->thread.io, *impl->ctx);
  prepareTlsStream(*impl->tls, serverName);
  return Impl::start(std::move(impl), port, timeout);
}

util::Status TestPeer::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  // Copies the bytes, since the coroutine may outlive the caller's view after a time-out.
  auto ec = impl_->thread.Wait(impl_->write(std::string(bytes)), timeout);
  if (!ec) return Fail("write timed out");
  if (*ec) return Fail("write failed: " + ec->message());
  return {};
}

util::Result<std::string> TestPeer::ReadExactly(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // With 4 bytes buffered, a request for 10 fails as soon as the peer closes, or else on time-out.
  // The 4 bytes stay buffered for a later read either way.
  if (!impl_->wait(lock, timeout, [&] { return impl_->data.size() >= n; })) {
    return Fail("got " + std::to_string(impl_->data.size()) + " of " + std::to_string(n) +
                " bytes" + (impl_->closed ? " before the close" : " in time"));
  }
  std::string out = impl_->data.substr(0, n);
  impl_->data.erase(0, n);
  return out;
}

util::Result<std::string> TestPeer::ReadUntil(std::string_view delimiter,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->wait(lock, timeout,
                   [&] { return impl_->data.find(delimiter) != std::string::npos; })) {
    return Fail("delimiter not seen; got \"" + impl_->data + "\"");
  }
  // For "HTTP/1.1 200 OK\r\n\r\nhel" and a blank-line delimiter the match is at 15, so `end` is 19
  // and "hel" stays for the next read.
  const std::size_t end = impl_->data.find(delimiter) + delimiter.size();
  std::string out = impl_->data.substr(0, end);
  impl_->data.erase(0, end);
  return out;
}

util::Result<std::string> TestPeer::ReadToEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->wait(lock, timeout, [&] { return impl_->closed; })) {
    return Fail("still open after " + std::to_string(timeout.count()) + " ms");
  }
  std::string out = std::move(impl_->data);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  impl_->data.clear();
  return out;
}

bool TestPeer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->wait(lock, timeout, [&] { return impl_->closed; });
}

void TestPeer::Close() {
  asio::post(impl_->thread.io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->socket().close(ignored);
  });
}

// --- UdpPeer --------------------------------------------------------------

struct UdpPeer::Impl {
  detail::IoThread thread;
  udp::socket socket{thread.io};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> datagrams;

  ~Impl() { thread.Stop(); }

  asio::awaitable<void> readLoop() {
    std::vector<char> buf(64u << 10);
    for (;;) {
      asio::error_code ec;
      const std::size_t n =
          co_await socket.async_receive(asio::buffer(buf), redirect_error(use_awaitable, ec));
      // These errors mean that the socket is cancelled or closed. Others, such as a refusal
      // because nobody listens on the port, concern one datagram and the loop goes on.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      std::lock_guard lock(mu);
      // One entry per datagram, so message boundaries survive, and an empty datagram is kept as an
      // empty string.
      datagrams.emplace_back(buf.data(), n);
      cv.notify_all();
    }
  }

  asio::awaitable<asio::error_code> send(std::string datagram) {
    asio::error_code ec;
    co_await socket.async_send(asio::buffer(datagram), redirect_error(use_awaitable, ec));
    co_return ec;
  }
};

UdpPeer::UdpPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpPeer::~UdpPeer() = default;

util::Result<std::unique_ptr<UdpPeer>> UdpPeer::Open(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  impl->socket.open(udp::v4(), ec);
  // For UDP this only fixes the remote address, so Open succeeds even with no listener; the socket
  // then accepts datagrams from that address alone.
  if (!ec) impl->socket.connect(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return Fail("UDP socket: " + ec.message());
  asio::co_spawn(impl->thread.io, impl->readLoop(), asio::detached);
  return std::unique_ptr<UdpPeer>(new UdpPeer(std::move(impl)));
}

util::Status UdpPeer::Send(std::string_view datagram) {
  auto ec = impl_->thread.Wait(impl_->send(std::string(datagram)), kWriteTimeout);
  if (!ec) return Fail("send timed out");
  if (*ec) return Fail("send failed: " + ec->message());
  return {};
}

util::Result<std::string> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // There is no closed state to watch for here, so a time-out is the only way to fail.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->datagrams.empty(); })) {
    return Fail("no datagram within " + std::to_string(timeout.count()) + " ms");
  }
  std::string d = std::move(impl_->datagrams.front());
  impl_->datagrams.pop_front();
  return d;
}

}  // namespace quobel::testing

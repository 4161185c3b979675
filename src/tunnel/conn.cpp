#include "tunnel/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "tunnel/conn_handler.h"

namespace quobel::tunnel {

namespace {

template <class Endpoint>
std::string FormatEndpoint(const Endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

template <class Socket>
void CloseSocket(Socket& s) {
  std::error_code ignored;
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    s.shutdown(asio::socket_base::shutdown_both, ignored);
  }
  s.close(ignored);
}

// release() is not offered everywhere (older Windows): then the socket stays.
template <class Socket>
bool RebindSocket(Socket& s, const Executor& ex) {
  std::error_code ec;
  const auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return false;
  Socket moved(ex);
  const auto fd = s.release(ec);
  if (ec) return false;
  moved.assign(protocol, fd, ec);
  if (ec) {
    s.assign(protocol, fd, ec);  // back where it was
    return false;
  }
  s = std::move(moved);
  // A socket taken over starts with its own flags.
  s.non_blocking(true, ec);
  return true;
}

// SSL_get_error needs an empty error queue before the call it classifies.
// ERR_clear_error walks every slot of the queue, freeing two strings in each,
// even when it is empty, and the data path asks for it at every read and write.
void ClearSslErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Bytes the session reads from the socket at once. Not more: before each
// record OpenSSL moves what it read ahead behind that record to the front of
// its buffer, so a larger read-ahead copies the stream over and over (at
// 256 KiB, memmove went from 3 % to 14 % of the client's time).
constexpr std::size_t kTlsReadAhead = 64 * 1024;
// What the wait of a TLS connection reads: a record of a small request or
// answer whole. Kept for the connection's life, as the wait may last it.
constexpr std::size_t kTlsWaitRead = 1024;
// A message larger than this takes more than one record: its records are
// gathered (up to IoBufferSize bytes at a time) and sent together.
constexpr std::size_t kTlsRecordPayload = 16384;
// Receive buffer of a local UDP socket (the kernel may cap it lower).
constexpr int kUdpReceiveBuffer = 1 << 20;
// Datagrams received together from a local UDP socket, and the head each
// lands in: the datagrams of a burst are mostly small.
constexpr std::size_t kUdpBurstSlots = 16;
constexpr std::size_t kUdpBurstHead = 2048;

}  // namespace

awaitable<std::error_code> Conn::WriteHeadAndBody(asio::const_buffer head,
                                                  asio::const_buffer body) {
  std::vector<std::uint8_t> joined(head.size() + body.size());
  std::memcpy(joined.data(), head.data(), head.size());
  std::memcpy(joined.data() + head.size(), body.data(), body.size());
  co_return co_await WriteAll(asio::buffer(joined));
}

bool IsNormalClose(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// A peek of one byte, rather than a readiness wait: Asio tries it at once and,
// when nothing is there, parks it without re-arming the descriptor (a system
// call that a wait costs every time).
template <class Socket>
awaitable<std::error_code> PeekReadable(Socket& s) {
  std::uint8_t byte;
  auto [ec, n] = co_await s.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                          use_nothrow);
  (void)n;
  co_return ec;
}

awaitable<std::error_code> TcpConn::WaitReadable() { return PeekReadable(socket_); }

std::size_t TcpConn::ReadableBytes() {
  std::error_code ec;
  const std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

// The socket's own operations do not block (they fail with would_block), so
// the data path can try them directly: a read after WaitReadable, a write to
// a socket with room, complete at once, without a trip through the event
// loop that an asynchronous operation makes even when it completes at once.
TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

awaitable<std::pair<std::error_code, std::size_t>> TcpConn::ReadSome(asio::mutable_buffer buf) {
  std::error_code ec;
  const std::size_t n = socket_.read_some(buf, ec);
  if (ec != asio::error::would_block) co_return std::pair{ec, n};
  auto [aec, an] = co_await socket_.async_read_some(buf, use_nothrow);
  co_return std::pair{aec, an};
}

awaitable<std::pair<std::error_code, std::size_t>> TcpConn::WaitRead(asio::mutable_buffer first) {
  auto [ec, n] = co_await socket_.async_read_some(first, use_nothrow);
  co_return std::pair{ec, n};
}

std::size_t TcpConn::ReadArrived(asio::mutable_buffer buf) {
  std::error_code ec;
  const std::size_t n = socket_.read_some(buf, ec);
  return ec ? 0 : n;
}

awaitable<std::error_code> TcpConn::WriteAll(asio::const_buffer buf) {
  while (buf.size() > 0) {
    std::error_code ec;
    const std::size_t n = socket_.write_some(buf, ec);
    if (ec == asio::error::would_block) break;
    if (ec) co_return ec;
    buf += n;
  }
  if (buf.size() == 0) co_return std::error_code{};
  auto [ec, n] = co_await asio::async_write(socket_, buf, use_nothrow);
  (void)n;
  co_return ec;
}

std::size_t TcpConn::WriteNow(asio::const_buffer buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::error_code ec;
    const std::size_t n = socket_.write_some(buf + done, ec);
    if (ec) break;
    done += n;
  }
  return done;
}

void TcpConn::Close() { CloseSocket(socket_); }

bool TcpConn::Rebind(const Executor& ex) { return RebindSocket(socket_, ex); }

std::string TcpConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

namespace {

// A source/sink BIO type whose data goes through the given callbacks (one of
// read and write may be null); made once per process and never freed.
BIO_METHOD* newBioMethod(const char* name, int (*read)(BIO*, char*, int),
                         int (*write)(BIO*, const char*, int),
                         long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m == nullptr) throw std::bad_alloc();
  if (read != nullptr) BIO_meth_set_read(m, read);
  if (write != nullptr) BIO_meth_set_write(m, write);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, [](BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  });
  return m;
}

}  // namespace

TlsConn::TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  static BIO_METHOD* const readMethod =
      newBioMethod("quobel tls read", &TlsConn::BioRead, nullptr, &TlsConn::BioCtrl);
  static BIO_METHOD* const writeMethod =
      newBioMethod("quobel tls write", nullptr, &TlsConn::BioWrite, &TlsConn::BioWriteCtrl);
  BIO* rbio = BIO_new(readMethod);
  BIO* wbio = BIO_new(writeMethod);
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(rbio, this);
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // One read takes every record that has arrived, not a record header and
  // then its body.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_connect_state(ssl_);
}

TlsConn::~TlsConn() {
  // The socket object closes the descriptor; the session must not.
  SSL_free(ssl_);
}

void TlsConn::SetHost(const std::string& host) {
  std::error_code addrEc;
  asio::ip::make_address(host, addrEc);
  if (addrEc) {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  }
}

awaitable<std::error_code> TlsConn::Handshake() {
  for (;;) {
    // The session holds the descriptor's number, which a closed socket may
    // already have handed to another connection.
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ClearSslErrors();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The handshake's record buffers are not released by themselves.
      SSL_free_buffers(ssl_);
      SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
      co_return std::error_code{};
    }
    if (auto ec = co_await Await(r)) co_return ec;
  }
}

int TlsConn::BioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  if (size <= 0) return 0;
  const auto want = static_cast<std::size_t>(size);
  std::size_t got = 0;
  if (self->waitBegin_ < self->waitEnd_) {
    got = std::min(want, self->waitEnd_ - self->waitBegin_);
    std::memcpy(out, self->waitBuf_.get() + self->waitBegin_, got);
    self->waitBegin_ += got;
    // A wait that filled its buffer read only the start of what has arrived:
    // the session's read-ahead takes the rest with it, several records in one
    // read, rather than the body of one record at a time. One that did not
    // fill it left the socket empty.
    if (got == want || self->waitBegin_ < self->waitEnd_ || self->drained_) {
      return static_cast<int>(got);
    }
  }
  std::error_code ec;
  if (self->deferredRead_) {
    ec = std::exchange(self->deferredRead_, std::error_code{});
  } else {
    const std::size_t n = self->socket_.read_some(asio::buffer(out + got, want - got), ec);
    self->drained_ = ec == asio::error::would_block || ec == asio::error::try_again;
    if (!ec) return static_cast<int>(got + n);
  }
  if (got > 0) {
    // The bytes of the wait go first; the socket's end or failure waits for
    // the session's next read.
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::interrupted) {
      self->deferredRead_ = ec;
    }
    return static_cast<int>(got);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (ec == asio::error::eof) {
    self->bioEof_ = true;
    return 0;
  }
  self->bioError_ = ec;
  return -1;
}

long TlsConn::BioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* self = static_cast<const TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return self->bioEof_ ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->waitEnd_ - self->waitBegin_);
    default:
      return 0;
  }
}

int TlsConn::BioWrite(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  if (self->gather_) {
    if (!self->outBuf_) self->outBuf_ = TakeIoBuffer();
    if (self->outEnd_ == IoBufferSize && !self->SendGathered()) {
      if (self->bioError_) return -1;
      BIO_set_retry_write(bio);
      return -1;
    }
    // The session goes on with the rest of a record that did not fit.
    const std::size_t took = std::min(n, IoBufferSize - self->outEnd_);
    std::memcpy(self->outBuf_.get() + self->outEnd_, in, took);
    self->outEnd_ += took;
    return static_cast<int>(took);
  }
  // Records gathered before go first.
  if (self->outBegin_ < self->outEnd_ && !self->SendGathered()) {
    if (self->bioError_) return -1;
    BIO_set_retry_write(bio);
    return -1;
  }
  std::error_code ec;
  const std::size_t sent = self->socket_.write_some(asio::buffer(in, n), ec);
  if (!ec) return static_cast<int>(sent);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    BIO_set_retry_write(bio);
    return -1;
  }
  self->bioError_ = ec;
  return -1;
}

long TlsConn::BioWriteCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(bio);
      if (self->SendGathered()) return 1;
      if (!self->bioError_) BIO_set_retry_write(bio);
      return 0;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->outEnd_ - self->outBegin_);
    default:
      return 0;
  }
}

bool TlsConn::SendGathered() {
  while (outBegin_ < outEnd_) {
    std::error_code ec;
    const std::size_t sent =
        socket_.write_some(asio::buffer(outBuf_.get() + outBegin_, outEnd_ - outBegin_), ec);
    if (ec) {
      if (ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::interrupted) {
        bioError_ = ec;
      }
      return false;
    }
    outBegin_ += sent;
  }
  outBegin_ = outEnd_ = 0;
  return true;
}

awaitable<std::error_code> TlsConn::FlushGathered() {
  std::error_code result;
  while (!SendGathered()) {
    if (bioError_) {
      result = std::exchange(bioError_, std::error_code{});
      break;
    }
    if (!socket_.is_open()) {
      result = asio::error::bad_descriptor;
      break;
    }
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
    if (ec) {
      result = ec;
      break;
    }
  }
  // Bytes that could not go are dropped with the failed connection.
  outBegin_ = outEnd_ = 0;
  GiveIoBuffer(std::move(outBuf_));
  co_return result;
}

awaitable<std::error_code> TlsConn::Await(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      // Bytes that a wait read and the session has not taken yet.
      if (waitBegin_ < waitEnd_) co_return std::error_code{};
      co_return co_await PeekReadable(socket_);
    case SSL_ERROR_WANT_WRITE: {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_nothrow);
      co_return ec;
    }
    case SSL_ERROR_ZERO_RETURN:
      co_return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      ERR_clear_error();
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      if (auto ec = std::exchange(bioError_, std::error_code{})) co_return ec;
      // End of stream without close_notify, or the socket's own error.
      if (err == 0) co_return asio::ssl::error::stream_truncated;
      co_return std::error_code(err, asio::error::get_system_category());
    }
    default: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        co_return asio::ssl::error::stream_truncated;
      }
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      // A session broken earlier fails again without a queued error.
      if (e == 0) co_return asio::error::connection_aborted;
      co_return std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
  }
}

namespace {

awaitable<std::error_code> Readable() { co_return std::error_code{}; }

}  // namespace

// Not a coroutine itself, so that an idle connection's wait keeps one frame
// fewer.
awaitable<std::error_code> TlsConn::WaitReadable() {
  // Records already taken off the socket are invisible to the socket.
  if (readEnd_ || deferredRead_ || waitBegin_ < waitEnd_ || SSL_has_pending(ssl_) == 1) {
    return Readable();
  }
  // An idle session keeps no record buffers (refused while a write is under
  // way). After a read that left nothing behind the session has released them
  // itself, and the call would only walk its empty record slots.
  if (!std::exchange(buffersReleased_, false)) SSL_free_buffers(ssl_);
  if (!waitBuf_) waitBuf_.reset(new std::uint8_t[kTlsWaitRead]);
  // The session's last read emptied the socket: the asynchronous read's own
  // first try is the one read that finds out whether more came since.
  if (std::exchange(drained_, false)) return ReadWaiting();
  // Records that have arrived meanwhile are read at once: an asynchronous
  // read that completes at once still goes round the event loop (a posted
  // completion and a poll of the reactor).
  std::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(waitBuf_.get(), kTlsWaitRead), ec);
  if (!ec) {
    waitBegin_ = 0;
    waitEnd_ = n;
    drained_ = n < kTlsWaitRead;
    return Readable();
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) deferredRead_ = ec;
  if (deferredRead_) return Readable();
  return ReadWaiting();
}

// The wait is a read, which the session then takes first: a readiness wait
// (a peek) and the session's read would be two system calls, or three when
// the wait first finds the socket empty.
awaitable<std::error_code> TlsConn::ReadWaiting() {
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(waitBuf_.get(), kTlsWaitRead), use_nothrow);
  waitBegin_ = 0;
  waitEnd_ = n;
  // A read that did not fill the buffer took all that had arrived.
  drained_ = n < kTlsWaitRead;
  if (n > 0) co_return std::error_code{};
  co_return ec ? ec : asio::error::eof;
}

std::size_t TlsConn::ReadableBytes() {
  // Decrypted bytes that a read returns without waiting.
  return static_cast<std::size_t>(SSL_pending(ssl_));
}

awaitable<std::pair<std::error_code, std::size_t>> TlsConn::ReadSome(asio::mutable_buffer buf) {
  auto* out = static_cast<std::uint8_t*>(buf.data());
  std::size_t got = 0;
  buffersReleased_ = false;
  if (readEnd_) co_return std::pair{readEnd_, got};
  for (;;) {
    if (!socket_.is_open()) co_return std::pair{asio::error::bad_descriptor, got};
    ClearSslErrors();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, out + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      const bool pending = SSL_has_pending(ssl_) == 1;
      // Take the records already read from the socket too, without waiting.
      if (got < buf.size() && pending) continue;
      buffersReleased_ = !pending && (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0;
      co_return std::pair{std::error_code{}, got};
    }
    if (got > 0) {
      // What arrived is delivered first; an end that came with it is kept
      // for the next read (classifying it does not wait).
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) readEnd_ = co_await Await(r);
      co_return std::pair{std::error_code{}, got};
    }
    if (auto ec = co_await Await(r)) co_return std::pair{ec, std::size_t{0}};
  }
}

awaitable<std::error_code> TlsConn::WriteAll(asio::const_buffer buf) {
  co_return co_await WriteParts({&buf, 1});
}

awaitable<std::error_code> TlsConn::WriteHeadAndBody(asio::const_buffer head,
                                                     asio::const_buffer body) {
  if (head.size() >= kTlsRecordPayload) {
    const asio::const_buffer parts[] = {head, body};
    co_return co_await WriteParts(parts);
  }
  const std::size_t lead = std::min(body.size(), kTlsRecordPayload - head.size());
  std::unique_ptr<std::uint8_t[]> first(new std::uint8_t[head.size() + lead]);
  std::memcpy(first.get(), head.data(), head.size());
  std::memcpy(first.get() + head.size(), body.data(), lead);
  const asio::const_buffer parts[] = {asio::buffer(first.get(), head.size() + lead), body + lead};
  co_return co_await WriteParts(parts);
}

awaitable<std::error_code> TlsConn::WriteParts(std::span<const asio::const_buffer> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  gather_ = total > kTlsRecordPayload;
  std::error_code failed;
  for (const auto& part : parts) {
    const auto* data = static_cast<const std::uint8_t*>(part.data());
    std::size_t done = 0;
    while (done < part.size()) {
      if (!socket_.is_open()) {
        failed = asio::error::bad_descriptor;
        break;
      }
      ClearSslErrors();
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_, data + done, part.size() - done, &n);
      if (r == 1) {
        done += n;
        continue;
      }
      if (auto ec = co_await Await(r)) {
        failed = ec;
        break;
      }
    }
    if (failed) break;
  }
  gather_ = false;
  // A message of one record went straight to the socket.
  if (!outBuf_) co_return failed;
  auto flushed = co_await FlushGathered();
  co_return failed ? failed : flushed;
}

std::size_t TlsConn::WriteNow(asio::const_buffer buf) {
  if (buf.size() > kTlsRecordPayload || outBegin_ < outEnd_) return 0;
  const auto* data = static_cast<const std::uint8_t*>(buf.data());
  std::size_t done = 0;
  // A record the socket did not take whole stays with the session, which
  // WriteAll's next write of the same bytes finishes.
  while (done < buf.size() && socket_.is_open()) {
    ClearSslErrors();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data + done, buf.size() - done, &n) != 1) break;
    done += n;
  }
  return done;
}

void TlsConn::Close() { CloseSocket(socket_); }

bool TlsConn::Rebind(const Executor& ex) { return RebindSocket(socket_, ex); }

std::string TlsConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

// With I/O completion ports a peek is an overlapped receive into the one-byte
// buffer, which a larger datagram does not fit (wine even writes past it): a
// datagram socket waits for readiness instead.
awaitable<std::error_code> UdpConn::WaitReadable() {
  if (hasArrived()) co_return std::error_code{};
  drained_ = false;
#if defined(ASIO_HAS_IOCP)
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
  co_return ec;
#else
  co_return co_await PeekReadable(socket_);
#endif
}

std::size_t UdpConn::ReadableBytes() {
  std::error_code ec;
  const std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

// Direct datagram reads and writes first, as for TCP connections.
UdpConn::UdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // A local service answers a burst of datagrams faster than one loop turn
  // forwards them; the default buffer holds under a hundred, and a datagram
  // the kernel drops is lost for the visitor.
  asio::socket_base::receive_buffer_size size;
  socket_.get_option(size, ignored);
  if (size.value() < kUdpReceiveBuffer) {
    socket_.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ignored);
  }
}

std::optional<std::size_t> UdpConn::nextArrived(asio::mutable_buffer buf) {
  if (!hasArrived()) return std::nullopt;
  return arrived_->CopyTo(arrivedNext_++, buf);
}

bool UdpConn::receiveArrived(std::error_code& ec) {
  arrivedNext_ = 0;
  arrivedCount_ = udpio::ReceiveDatagrams(socket_, *arrived_, ec);
  // Fewer than the slots: the socket was empty, and the next wait tells when
  // it is not, without a receive that finds nothing first.
  drained_ = arrivedCount_ < arrived_->Count();
  return arrivedCount_ > 0;
}

bool UdpConn::batching() {
  if (!arrived_ && batchReceives_) {
    batchReceives_ = udpio::ReceivesInBatches();
    if (batchReceives_) {
      arrived_ = std::make_unique<udpio::DatagramSlots>(kUdpBurstSlots, kUdpBurstHead);
    }
  }
  return arrived_ != nullptr;
}

std::optional<std::size_t> UdpConn::DatagramArrived(asio::mutable_buffer buf) {
  if (batching()) {
    std::error_code ignored;
    if (!hasArrived() && (drained_ || !receiveArrived(ignored))) return std::nullopt;
    return nextArrived(buf);
  }
  std::error_code ec;
  const std::size_t n = socket_.receive(buf, 0, ec);
  if (ec) return std::nullopt;
  return n;
}

awaitable<std::pair<std::error_code, std::size_t>> UdpConn::ReadSome(asio::mutable_buffer buf) {
  // Those received with the last burst come first; after a wait, the burst
  // that woke it, in one call.
  std::error_code ec;
  if (batching() && !hasArrived() && !receiveArrived(ec) && ec) co_return std::pair{ec, 0};
  if (auto n = nextArrived(buf)) co_return std::pair{std::error_code{}, *n};
  const std::size_t n = socket_.receive(buf, 0, ec);
  if (ec != asio::error::would_block) co_return std::pair{ec, n};
  auto [aec, an] = co_await socket_.async_receive(buf, use_nothrow);
  co_return std::pair{aec, an};
}

awaitable<std::error_code> UdpConn::WriteAll(asio::const_buffer buf) {
  std::error_code ec;
  socket_.send(buf, 0, ec);
  if (ec != asio::error::would_block) co_return ec;
  auto [aec, n] = co_await socket_.async_send(buf, use_nothrow);
  (void)n;
  co_return aec;
}

std::size_t UdpConn::SendDatagrams(std::span<const asio::const_buffer> datagrams,
                                   std::error_code& ec) {
  return udpio::SendDatagrams(socket_, datagrams, ec);
}

void UdpConn::Close() { CloseSocket(socket_); }

bool UdpConn::Rebind(const Executor& ex) { return RebindSocket(socket_, ex); }

std::string UdpConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

}  // namespace quobel::tunnel

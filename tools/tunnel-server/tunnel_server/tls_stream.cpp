#include "tunnel_server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <new>
#include <utility>

namespace quobel::tunnel_server {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Ciphertext read from the socket at once: a record to begin with, more for
// bulk data.
constexpr std::size_t kInMin = 16u << 10;
constexpr std::size_t kInMax = 256u << 10;
// Write buffers above this size are given back after a flush.
constexpr std::size_t kKeepOut = 256u << 10;

TlsStream* streamOf(BIO* bio) { return static_cast<TlsStream*>(BIO_get_data(bio)); }

}  // namespace

BIO_METHOD* TlsStream::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel buffers");
    BIO_meth_set_read(m, &TlsStream::bioRead);
    BIO_meth_set_write(m, &TlsStream::bioWrite);
    BIO_meth_set_ctrl(m, &TlsStream::bioCtrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsStream::bioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  TlsStream* s = streamOf(bio);
  const std::size_t n = std::min(static_cast<std::size_t>(size), s->inEnd_ - s->inBegin_);
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(out, s->in_.get() + s->inBegin_, n);
  s->inBegin_ += n;
  return static_cast<int>(n);
}

int TlsStream::bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto& out = streamOf(bio)->out_;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
  return size;
}

long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
  // Records are written by flush(); a flush request has nothing to do here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(bioMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // An idle session keeps no record buffers: thousands of pooled connections.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL takes every record we have at once instead of a header and then a body.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
  // Writes are tried at once, and wait only when the socket is full.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::error_code TlsStream::failure(int result) {
  asio::error_code ec;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
      break;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    default: {
      const unsigned long e = ERR_get_error();
      // A session broken earlier fails again without a queued error.
      ec = e == 0 ? asio::error_code(asio::error::connection_aborted)
                  : asio::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  return ec;
}

asio::mutable_buffer TlsStream::FillBuffer() {
  // A read that filled the buffer asks for a bigger one.
  if (!in_ || (lastReadFull_ && inSize_ < kInMax)) {
    inSize_ = in_ ? 2 * inSize_ : kInMin;
    in_ = std::make_unique_for_overwrite<std::uint8_t[]>(inSize_);
  }
  return asio::buffer(in_.get(), inSize_);
}

void TlsStream::Filled(std::size_t n) {
  lastReadFull_ = n == inSize_;
  inBegin_ = 0;
  inEnd_ = n;
}

bool TlsStream::FillNow(asio::error_code& ec) {
  // A short receive emptied the socket: a try now would mostly find nothing.
  if (!lastReadFull_) return false;
  const asio::mutable_buffer room = FillBuffer();
  const std::size_t n = socket_.receive(room, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    lastReadFull_ = false;
    return false;
  }
  Filled(n);
  return true;
}

asio::awaitable<void> TlsStream::Fill(asio::error_code& ec) {
  // OpenSSL asks for more only once it has taken all that was read before.
  if (inBegin_ < inEnd_) co_return;
  // Without a trip round the event loop when the bytes are there already.
  if (FillNow(ec)) co_return;
  const asio::mutable_buffer room = FillBuffer();
  const std::size_t n = co_await socket_.async_read_some(room, redirect_error(use_awaitable, ec));
  Filled(n);
}

asio::awaitable<void> TlsStream::flush(asio::error_code& ec) {
  while (!out_.empty() && !ec) {
    sending_.clear();
    std::swap(sending_, out_);
    // Without waiting when the socket takes it all, as it mostly does.
    std::size_t sent = socket_.send(asio::buffer(sending_), 0, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      sent = 0;
    }
    if (!ec && sent < sending_.size()) {
      co_await asio::async_write(socket_, asio::buffer(sending_) + sent,
                                 redirect_error(use_awaitable, ec));
    }
  }
  if (sending_.capacity() > kKeepOut) sending_ = {};
  if (out_.capacity() > kKeepOut && out_.empty()) out_ = {};
}

asio::awaitable<void> TlsStream::Handshake(asio::error_code& ec) {
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    // Even a handshake that went through may leave entries in the error queue.
    const asio::error_code failed = failure(r);
    // Our records first, an alert included.
    co_await flush(ec);
    if (r == 1 || ec) co_return;
    if (failed) {
      ec = failed;
      co_return;
    }
    co_await Fill(ec);
    if (ec) co_return;
  }
}

std::size_t TlsStream::TryRead(asio::mutable_buffer buf, asio::error_code& ec) {
  // Nothing read and nothing left in OpenSSL: a call would only fail for want
  // of ciphertext, at the cost of a record look-up and an error queue clean-up.
  if (inBegin_ == inEnd_ && SSL_has_pending(ssl_) == 0 && SSL_is_init_finished(ssl_) == 1) {
    return 0;
  }
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = 0;
    const int r =
        SSL_read_ex(ssl_, static_cast<std::uint8_t*>(buf.data()) + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      // Another call only when there is more, rather than one that fails.
      if (SSL_has_pending(ssl_) == 1 || inBegin_ < inEnd_) continue;
      break;
    }
    const asio::error_code failed = failure(r);
    // What came before an error is delivered first; the error comes again.
    if (got == 0) ec = failed;
    break;
  }
  return got;
}

asio::awaitable<std::size_t> TlsStream::ReadSome(asio::mutable_buffer buf, asio::error_code& ec) {
  for (;;) {
    const std::size_t n = TryRead(buf, ec);
    if (n > 0 || ec) co_return n;
    co_await Fill(ec);
    if (ec) co_return 0;
  }
}

bool TlsStream::encrypt(std::span<const asio::const_buffer> bufs, asio::error_code& ec) {
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    std::size_t n = 0;
    // The buffers take every record, so a write is whole or fails.
    const int r = SSL_write_ex(ssl_, b.data(), b.size(), &n);
    if (r != 1) {
      ec = failure(r);
      if (!ec) ec = asio::error::connection_aborted;
      return false;
    }
  }
  return true;
}

asio::awaitable<void> TlsStream::Write(std::span<const asio::const_buffer> bufs,
                                       asio::error_code& ec) {
  if (encrypt(bufs, ec)) co_await flush(ec);
}

bool TlsStream::TryWrite(std::span<const asio::const_buffer> bufs, asio::error_code& ec) {
  if (!encrypt(bufs, ec)) return false;
  std::size_t sent = socket_.send(asio::buffer(out_), 0, ec);
  if (ec == asio::error::would_block) {
    ec = {};
    sent = 0;
  }
  if (ec) return false;
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  return out_.empty();
}

asio::awaitable<void> TlsStream::Shutdown(asio::error_code& ec) {
  const int r = SSL_shutdown(ssl_);
  if (r < 0) failure(r);
  co_await flush(ec);
  if (r != 0 || ec) co_return;
  // Our close_notify is out; what the peer still sends is read and dropped up
  // to its own.
  std::uint8_t sink[4096];
  for (;;) {
    const std::size_t n = co_await ReadSome(asio::buffer(sink), ec);
    (void)n;
    if (ec) {
      if (ec == asio::error::eof) ec = {};
      co_return;
    }
  }
}

void TlsStream::KeepRecordBuffers(bool keep) {
  if (keep) {
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  } else {
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
}

void TlsStream::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quobel::tunnel_server

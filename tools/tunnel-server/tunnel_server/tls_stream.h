#pragma once

// Internal: the server's side of a TLS connection over a TCP socket.
//
// OpenSSL works on two buffers of ours instead of the socket: the bytes read
// from the socket that it has not decrypted yet, and the records it has made
// that are not written yet. A read takes what the socket has in one receive;
// the records of a whole batch of writes go out in one send.
//
// One reader (ReadSome, Read) and one writer (Write) may be under way at the
// same time; Handshake and Shutdown need the stream to themselves. Every
// member is called on the loop of the stream's socket.

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quobel::tunnel_server {

class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<void> Handshake(asio::error_code& ec);
  // The decrypted bytes there are without reading the socket, up to buf.size();
  // 0 without an error when there are none. End of stream, with or without
  // close_notify, is asio::error::eof.
  std::size_t TryRead(asio::mutable_buffer buf, asio::error_code& ec);
  // Waits for more ciphertext, after a TryRead that could not fill its buffer.
  asio::awaitable<void> Fill(asio::error_code& ec);
  // Fill in two steps, for a read loop that awaits the socket itself rather
  // than through a coroutine call: FillBuffer is the room for one receive,
  // after a TryRead that came up short (OpenSSL has then taken every byte read
  // before); Filled takes the count that the receive returned.
  asio::mutable_buffer FillBuffer();
  void Filled(std::size_t n);
  // Before FillBuffer: when the last receive filled its buffer (more is
  // likely there), the ciphertext that has arrived, without waiting; true
  // when that receive was made (its failure in `ec`), false when the caller
  // has to wait for the socket.
  bool FillNow(asio::error_code& ec);
  // Some decrypted bytes, at least one; waits for them.
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buf, asio::error_code& ec);
  // Every buffer, encrypted, in one send (when the socket takes it at once).
  asio::awaitable<void> Write(std::span<const asio::const_buffer> bufs, asio::error_code& ec);
  // The same without waiting: false when records are left over (for the next
  // Write, which sends them first) or on an error. Not while a Write is under way.
  bool TryWrite(std::span<const asio::const_buffer> bufs, asio::error_code& ec);
  // Whether OpenSSL keeps its record buffers between records (at first it does
  // not: thousands of idle pooled connections). A busy connection keeps them
  // rather than allocating and freeing two per record; one that goes idle
  // again gives them back after its next record each way.
  void KeepRecordBuffers(bool keep);
  // Sends close_notify and waits for the peer's, or for its end of stream.
  asio::awaitable<void> Shutdown(asio::error_code& ec);

  void Close();

 private:
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, int size);
  static int bioWrite(BIO* bio, const char* data, int size);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  bool encrypt(std::span<const asio::const_buffer> bufs, asio::error_code& ec);
  // Writes the records made so far.
  asio::awaitable<void> flush(asio::error_code& ec);
  // The error of an OpenSSL call that failed with `result`, or none when it
  // only needs more ciphertext. Leaves the thread's error queue empty, so
  // that the next call needs no clearing before it.
  asio::error_code failure(int result);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<std::uint8_t[]> in_;  // ciphertext, in_[inBegin_..inEnd_) not yet taken
  std::size_t inSize_ = 0, inBegin_ = 0, inEnd_ = 0;
  bool lastReadFull_ = false;
  std::vector<std::uint8_t> out_;      // records not written yet
  std::vector<std::uint8_t> sending_;  // records being written
};

}  // namespace quobel::tunnel_server

#pragma once

// One network connection of the data plane: a TCP stream, a TLS stream over
// TCP, or a connected UDP socket. Every member is called on the executor the
// connection was made with (its handler's strand).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "tunnel/asio_types.h"
#include "udpio/datagrams.h"

namespace quobel::tunnel {

class Conn {
 public:
  virtual ~Conn() = default;

  // Completes when a read would return without waiting.
  virtual awaitable<std::error_code> WaitReadable() = 0;
  // Bytes a read can return now; 0 when unknown.
  virtual std::size_t ReadableBytes() = 0;
  // One stream read, or one whole datagram.
  virtual awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes all the bytes of one message (one datagram on UDP).
  virtual awaitable<std::error_code> WriteAll(asio::const_buffer buf) = 0;
  // Writes `head` and then `body` as the one message they make together.
  virtual awaitable<std::error_code> WriteHeadAndBody(asio::const_buffer head,
                                                      asio::const_buffer body);
  // As much of a message as the socket takes at once, without waiting: the
  // bytes taken. WriteAll then goes on with the rest, and reports an error met
  // here. Spares a writer whose bytes go at once the coroutine of WriteAll. A
  // connection without it takes none; a datagram is never split.
  virtual std::size_t WriteNow(asio::const_buffer buf) {
    (void)buf;
    return 0;
  }
  virtual void Close() = 0;

  // A connection whose wait can read: WaitRead then stands for WaitReadable
  // and the first ReadSome, and ReadArrived takes the rest without waiting.
  virtual bool ReadsWhileWaiting() const { return false; }
  // Waits until bytes arrive and reads them into `first`, a small buffer the
  // caller keeps while it waits; an error ends the stream, as from ReadSome.
  virtual awaitable<std::pair<std::error_code, std::size_t>> WaitRead(
      asio::mutable_buffer /*first*/) {
    co_return std::pair{co_await WaitReadable(), std::size_t{0}};
  }
  // Bytes that have arrived, without waiting; 0 when there are none. An
  // error is left for the next WaitRead to report.
  virtual std::size_t ReadArrived(asio::mutable_buffer /*buf*/) { return 0; }
  // One more datagram without waiting, into `buf`: its size, or nothing when
  // none has arrived (an error is left for the next wait to report).
  virtual std::optional<std::size_t> DatagramArrived(asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // Datagrams in order, each one datagram, as far as the socket takes them
  // without waiting: how many went; the caller writes the rest with WriteAll.
  // A failed send (not a full socket) is left in `ec` and concerns the
  // datagram after those. A connection without a batch send takes none.
  virtual std::size_t SendDatagrams(std::span<const asio::const_buffer> datagrams,
                                    std::error_code& ec) {
    (void)datagrams;
    ec.clear();
    return 0;
  }
  // Moves the socket to `ex`, for a connection with no operation in flight.
  // False when this connection, or the platform, cannot move.
  virtual bool Rebind(const Executor& ex) {
    (void)ex;
    return false;
  }
  virtual bool IsDatagram() const { return false; }
  virtual std::string RemoteAddress() const = 0;

  // A short text naming the connection's use ("ctrl" for the probe).
  std::string connType;
};

using ConnPtr = std::shared_ptr<Conn>;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  std::size_t WriteNow(asio::const_buffer buf) override;
  void Close() override;
  // The wait is a read: one system call where a readiness wait and a read
  // would be two, or three when the wait first finds the socket empty.
  bool ReadsWhileWaiting() const override { return true; }
  awaitable<std::pair<std::error_code, std::size_t>> WaitRead(asio::mutable_buffer first) override;
  std::size_t ReadArrived(asio::mutable_buffer buf) override;
  bool Rebind(const Executor& ex) override;
  std::string RemoteAddress() const override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// TLS over a non-blocking TCP socket, OpenSSL reading and writing the socket
// itself, and an idle connection keeps no buffers (the session's record
// buffers are released while empty). The wait for the next records reads them
// into a small buffer of its own, which the session takes first: a small
// message costs the one read of its wait. A message of one record goes to the
// socket as it is encrypted; the records of a larger one are gathered and
// handed to the socket together, a few full records per system call instead
// of one each.
class TlsConn final : public Conn {
 public:
  // A client session from `ctx` over the connected `socket`.
  TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Sends `host` as the server name when it is not an address literal, and
  // checks the server certificate against the context's roots and `host`.
  // Without a Handshake the first read or write shakes hands unverified by
  // name.
  void SetHost(const std::string& host);
  awaitable<std::error_code> Handshake();

  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  // The records are those of the message joined: the head and the start of
  // the body make the first record (a copy of one record at most), the body
  // the rest, from where it lies.
  awaitable<std::error_code> WriteHeadAndBody(asio::const_buffer head,
                                              asio::const_buffer body) override;
  // A message of one record only; the records of a larger one are gathered.
  std::size_t WriteNow(asio::const_buffer buf) override;
  void Close() override;
  // The session keeps the descriptor, which does not change.
  bool Rebind(const Executor& ex) override;
  std::string RemoteAddress() const override;
  SSL* native_handle() { return ssl_; }

 private:
  // Waits for what an OpenSSL call that returned `result` asks for; an error
  // when the call failed.
  awaitable<std::error_code> Await(int result);
  awaitable<std::error_code> ReadWaiting();
  // The session's reads: the bytes of the wait first, then the socket.
  static int BioRead(BIO* bio, char* out, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
  // The session's writes: gathered while WriteAll asks for it, else (and
  // behind whatever is still gathered) straight to the socket.
  static int BioWrite(BIO* bio, const char* in, int size);
  static long BioWriteCtrl(BIO* bio, int cmd, long num, void* ptr);
  // Hands gathered bytes to the socket without waiting; false when some stay
  // (the socket is full, or failed: then bioError_ is set).
  bool SendGathered();
  // Sends what is gathered, waiting for room, and gives the buffer back.
  awaitable<std::error_code> FlushGathered();
  // The records of `parts`, one after the other, as of one message.
  awaitable<std::error_code> WriteParts(std::span<const asio::const_buffer> parts);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // What the last wait read and the session has not taken yet.
  std::unique_ptr<std::uint8_t[]> waitBuf_;
  std::size_t waitBegin_ = 0;
  std::size_t waitEnd_ = 0;
  // Records of the message being written, not yet handed to the socket; the
  // buffer is held only while WriteAll runs (or while bytes remain).
  std::unique_ptr<std::uint8_t[]> outBuf_;
  std::size_t outBegin_ = 0;
  std::size_t outEnd_ = 0;
  bool gather_ = false;
  // The socket's failure met by a read of the session, for Await to report.
  std::error_code bioError_;
  bool bioEof_ = false;
  // The socket's end or failure met while the session's read also took bytes
  // of the wait: given to the session's next read.
  std::error_code deferredRead_;
  // The last read of the socket (the session's, or the wait's that did not
  // fill its buffer) left it empty.
  bool drained_ = false;
  // The end of the stream (or a failed session) met by a read that still
  // returned bytes: the next wait and read give it at once, since the socket
  // may stay silent after a close_notify.
  std::error_code readEnd_;
  // The last read returned application data and left nothing in the session,
  // which then released its record buffers itself (SSL_MODE_RELEASE_BUFFERS).
  bool buffersReleased_ = false;
};

class UdpConn final : public Conn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket);
  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  void Close() override;
  std::optional<std::size_t> DatagramArrived(asio::mutable_buffer buf) override;
  std::size_t SendDatagrams(std::span<const asio::const_buffer> datagrams,
                            std::error_code& ec) override;
  bool Rebind(const Executor& ex) override;
  bool IsDatagram() const override { return true; }
  std::string RemoteAddress() const override;

 private:
  // The datagrams of the last burst, in order; the next one into `buf`
  // (nothing when none is left).
  bool hasArrived() const { return arrivedNext_ < arrivedCount_; }
  std::optional<std::size_t> nextArrived(asio::mutable_buffer buf);
  // Receives a burst when the last one is handed out; false when nothing has
  // arrived, with a failure in `ec`.
  bool receiveArrived(std::error_code& ec);
  // Whether the platform receives several datagrams per call (the slots are
  // then made).
  bool batching();

  asio::ip::udp::socket socket_;
  // Datagrams of a burst received together, handed out before the socket is
  // read again; made at the first burst where the platform receives several
  // per call.
  std::unique_ptr<udpio::DatagramSlots> arrived_;
  std::size_t arrivedNext_ = 0;
  std::size_t arrivedCount_ = 0;
  bool batchReceives_ = true;
  // The last burst left the socket empty; cleared by the next wait.
  bool drained_ = false;
};

// Buffers of IoBufferSize bytes, kept by the thread that gave them back
// (a few, until the client is idle): for large transient buffers that a busy
// connection would otherwise allocate and free at every message. A receive
// buffer uses ReadBufferSize of them (conn_handler.h).
std::unique_ptr<std::uint8_t[]> TakeIoBuffer();
void GiveIoBuffer(std::unique_ptr<std::uint8_t[]> buf);

// End of stream, a closed socket, a cancelled operation and a TLS stream cut
// without close_notify are the normal ways a connection ends.
bool IsNormalClose(const std::error_code& ec);

}  // namespace quobel::tunnel

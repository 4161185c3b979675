#pragma once

// Internal: one client TLS connection. Its first REGISTER makes it a control
// connection, its first CONNECTED a proxy connection (KEEPALIVE may come
// before either). A proxy connection serves one visitor at a time and may be
// paired again after DISCONNECTED.
//
// One reader and one writer coroutine run on the session's loop. Frames go out
// one write at a time, so they never interleave: through the bounded queue
// `out` and the writer, or, for a data frame that comes from the loop itself
// while nothing is queued or being written, at once. All members not marked
// otherwise are touched on the loop only.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "proto/message.h"
#include "tunnel_server/async_queue.h"
#include "tunnel_server/core.h"
#include "tunnel_server/tls_stream.h"

namespace quobel::tunnel_server {

// A frame on its way to the client.
struct OutFrame {
  enum class Kind {
    Plain,       // always written
    Data,        // written only while pairing `tag` is current
    VisitorEnd,  // the visitor of `tag` ended: unpair and write it, if still current
    Final,       // written last; the connection is then closed
  };
  proto::Bytes bytes;
  std::uint64_t tag = 0;
  Kind kind = Kind::Plain;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, asio::ip::tcp::socket socket, Loop loop);
  ~Session();

  void Start();
  // Fixed at construction.
  const Loop& loop() const { return loop_; }

  // Any thread.
  void CloseNow();
  void CloseAfter(proto::Bytes finalFrame);
  bool IsControl() const { return role_.load() == Role::Control; }

  // Any thread: frames of the visitor paired under `tag`.
  asio::awaitable<bool> PushData(std::uint64_t tag, proto::Bytes frame);
  // Without waiting (on the session's own loop, the frame may go out at once);
  // false when the queue is full or closed (`frame` is left as it was).
  bool TryPushData(std::uint64_t tag, proto::Bytes& frame);
  // On the session's own loop, with nothing queued or being written before
  // it: writes the frame at once, so that the caller may reuse its buffer.
  // False when it cannot (nothing is taken).
  bool WriteDataNow(std::uint64_t tag, asio::const_buffer frame) { return writeNow(tag, frame); }
  void ForceData(std::uint64_t tag, proto::Bytes frame);
  void PushVisitorEnd(std::uint64_t tag, proto::Bytes disconnectedFrame);
  // Any thread: a frame for the control connection; false when it is gone.
  bool PushControl(proto::Bytes frame);
  // After the server's threads have stopped: drops the links to visitors.
  void Detach();

 private:
  enum class Role { Undecided, Control, Proxy, Refused };

  asio::awaitable<void> run();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> keepaliveLoop();
  // Every frame but DATA and STREAM_DATA, which the reader passes on itself.
  void handle(std::int32_t type, std::span<const std::uint8_t> meta);
  void onRegister(const proto::Message_Meta& meta);
  void onProxyConnected(std::span<const std::uint8_t> metaJson);
  void onProxyDisconnected();
  void onControlVisitorReport(std::int32_t type, std::span<const std::uint8_t> metaJson);
  // On the loop, with nothing queued or being written before it: writes a
  // frame at once instead of through the writer. False when it cannot.
  bool writeNow(std::uint64_t tag, asio::const_buffer frame);
  // writeNow without the tag check: false while the writer has work.
  bool writeIdle(asio::const_buffer frame);
  // The payload of a DATA frame for a datagram visitor, kept for
  // deliverDatagrams with the others of the same read.
  void gatherDatagram(const std::shared_ptr<Visitor>& to, std::span<const std::uint8_t> data);
  // The datagrams gathered so far, in order, to their visitor in one
  // hand-off; before the reader waits, and before any other frame acts.
  asio::awaitable<void> deliverDatagrams();
  void unpair();
  void closeSocket();
  void finished();

  Core& core_;
  const Loop loop_;
  TlsStream stream_;
  AsyncQueue<OutFrame> out_;
  std::atomic<Role> role_{Role::Undecided};
  std::string peer_;  // remote address, for log lines

  std::size_t account_ = 0;           // of a control connection
  std::size_t proxyAccount_ = 0;      // of a proxy connection's visitors
  std::shared_ptr<Visitor> current_;  // the paired visitor
  // DATA payloads of the current read for a datagram visitor (reader only).
  struct Datagrams {
    std::shared_ptr<Visitor> to;
    proto::Bytes bytes;
    std::vector<std::size_t> sizes;
  };
  Datagrams datagrams_;
  std::uint64_t currentTag_ = 0;
  asio::steady_timer keepaliveTimer_;
  asio::steady_timer lingerTimer_;
  bool closed_ = false;
  bool writing_ = false;  // the writer is under way with a batch
  bool ending_ = false;   // the writer has taken the final frame
  int running_ = 0;       // coroutines still running
};

}  // namespace quobel::tunnel_server

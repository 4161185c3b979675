#pragma once

// Internal: one visitor of a public end point, from its arrival to its end.
//
// A visitor is announced with CONNECTED on its account's control connection
// and waits (bytes it sends are kept, bounded) until a proxy connection claims
// it by channelId. Then its bytes go to the proxy as DATA frames and the proxy's
// DATA bytes come back through the bounded queue `down`, written by the
// visitor's own writer coroutine.
//
// All state lives on the visitor's home loop; the members marked "any thread"
// post there. A stream visitor's home moves once, when it pairs, to its proxy
// connection's loop: from then on the relay of the pair runs on one thread.
// The reader makes the move itself (the socket must be idle); the writer only
// starts at the final home, or when the visitor closes before the move.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "proto/message.h"
#include "tunnel_server/async_queue.h"
#include "tunnel_server/core.h"

namespace quobel::tunnel_server {

class Session;

// Bytes for the visitor: buf[off..], or the end marker. For a datagram
// visitor buf[off..] may hold several datagrams, one after the other, each
// of its size in `sizes` (none: the bytes are one).
struct DownChunk {
  proto::Bytes buf;
  std::size_t off = 0;
  bool end = false;
  std::vector<std::size_t> sizes = {};
};

class Visitor : public std::enable_shared_from_this<Visitor> {
 public:
  Visitor(Core& core, Loop loop, std::string remoteIp);
  virtual ~Visitor();

  // Fixed at construction.
  const std::string& ChannelId() const { return channelId_; }
  // Fixed before the visitor is announced and read-only afterwards.
  const proto::Bytes& DisconnectedFrame() const { return disconnectedFrame_; }
  std::size_t Account() const { return tunnel_->account; }

  // On the visitor's loop: starts its coroutines and the pairing timer. What
  // was posted to it before (a visitor may be announced before its start is
  // queued) runs after this.
  void Start();
  // Any thread: the proxy connection that claimed this visitor, under `tag`.
  void OnPaired(std::shared_ptr<Session> proxy, std::uint64_t tag);
  // Any thread: ends the visitor once what is queued for it is written; an HTTP
  // visitor first gets "502 Bad Gateway" when `badGateway`.
  void CloseGraceful(bool badGateway);
  // Any thread: ends the visitor at once.
  void CloseNow();
  // Any thread: queues buf[off..] for the visitor, waiting while its queue is full.
  asio::awaitable<bool> Deliver(proto::Bytes buf, std::size_t off);
  // The same without waiting; false when the queue is full or closed (`buf` is
  // left as it was).
  bool TryDeliver(proto::Bytes& buf, std::size_t off);
  // On the visitor's own loop, while paired and with nothing queued or being
  // written before them: writes the bytes at once (what the socket does not
  // take is copied into the queue), so that the caller may reuse its buffer.
  // False when it cannot (nothing is taken).
  bool DeliverNow(std::span<const std::uint8_t> bytes);
  // Fixed at construction: whether the visitor takes datagrams, which the
  // proxy connection then hands over a read's worth at a time.
  virtual bool TakesDatagrams() const { return false; }
  // Any thread: `sizes.size()` datagrams, one after the other in `bytes`,
  // queued together in order; waits while the queue is full.
  virtual asio::awaitable<bool> DeliverDatagrams(proto::Bytes bytes,
                                                 std::vector<std::size_t> sizes);
  // After the server's threads have stopped: drops the links to other objects.
  void Detach();

 protected:
  enum class State { Routing, Pending, Paired, Closing, Closed };

  // On the home loop, from here on.
  // Starts the coroutines (`running_` counts them) and the pairing timer.
  virtual void begin() = 0;
  // Asks the visitor to move to `target` after its pairing; false when it
  // stays (the writer is then started here).
  virtual bool beginMove(asio::io_context& target) {
    (void)target;
    return false;
  }
  // Writes every buffer to the visitor.
  virtual asio::awaitable<void> write(const std::vector<asio::const_buffer>& bufs,
                                      asio::error_code& ec) = 0;
  // Without waiting, the bytes the transport takes at once; false when it has
  // no such way (the bytes are then queued for write()).
  virtual bool sendNow(asio::const_buffer bytes, std::size_t& sent) {
    (void)bytes;
    (void)sent;
    return false;
  }
  // After the last queued byte: the orderly end of the transport.
  virtual asio::awaitable<void> finish() = 0;
  virtual void closeTransport() = 0;
  virtual void onClosing() {}

  // Builds the meta and announces the visitor; false when the account has no
  // control connection (the visitor then has to be closed).
  bool setup(std::shared_ptr<const TunnelInfo> tunnel);
  // The two steps of setup. announce() may run on another thread than the
  // home, after buildFrames and before anything else touches the frames.
  void buildFrames(std::shared_ptr<const TunnelInfo> tunnel);
  bool announce();
  void startPairingTimer();
  // Runs `f` on the home loop, following the visitor when it has moved.
  template <class F>
  void onHome(F f);
  void pair(std::shared_ptr<Session> proxy, std::uint64_t tag);
  // Starts the writer coroutine on the home loop, once.
  void startWriter();
  // Bytes read from the visitor, as a whole DATA frame with `n` data bytes.
  asio::awaitable<void> forward(proto::Bytes frame, std::size_t n);
  // The same for a paired visitor whose proxy takes the frame without waiting;
  // else false, and `frame` is left for forward().
  bool tryForward(proto::Bytes& frame, std::size_t n);
  // The same for a frame that the proxy writes at once (see
  // Session::WriteDataNow), so that the caller keeps its buffer; else false.
  bool forwardNow(asio::const_buffer frame, std::size_t n);
  // The same for a datagram: never waits, drops when the proxy is congested.
  void forwardDatagram(proto::Bytes frame, std::size_t n);
  proto::Bytes dataFrame(std::span<const std::uint8_t> data) const;
  bool enterClosing();
  // Closes once `response` (may be empty) and what is queued before it are written.
  void closeWith(proto::Bytes response);
  void beginClose(bool badGateway);
  // The visitor went away (or failed): tell the proxy, close everything.
  void leave();
  asio::awaitable<void> writeLoop();
  // On the home loop, while paired and with nothing queued or being written
  // before them: bytes for the visitor go out at once instead of through the
  // writer. False when they cannot.
  bool writeNow(std::span<const std::uint8_t> bytes);
  void exit();

  Core& core_;
  Loop loop_;  // the home loop, for the visitor's own work
  // The home loop, for posts from other threads; written on the old home when
  // the visitor moves.
  std::atomic<asio::io_context*> home_;
  const std::string channelId_;
  const std::string remoteIp_;
  std::shared_ptr<const TunnelInfo> tunnel_;
  std::string metaJson_;
  proto::Bytes connectedFrame_, disconnectedFrame_;
  AsyncQueue<DownChunk> down_;

  State state_ = State::Routing;
  std::shared_ptr<Session> proxy_;
  std::uint64_t tag_ = 0;
  std::vector<proto::Bytes> pre_;  // read before the pairing
  std::size_t preBytes_ = 0;
  // Both stay on the first home, where they are used before the pairing.
  asio::steady_timer pairTimer_;
  asio::steady_timer wake_;  // the reader waits here while `pre_` is full
  bool endQueued_ = false;   // our own close is under way, the writer ends the transport
  bool finishing_ = false;   // the writer has written everything and ends the transport
  bool writerStarted_ = false;
  bool writing_ = false;  // the writer is under way with a batch
  int running_ = 0;
  bool started_ = false;                              // Start has run
  std::vector<std::function<void(Visitor&)>> early_;  // posted before Start
};

enum class VisitorRoute { Fixed, Http, Https };

// A visitor on an accepted TCP connection: of `tunnel` (Fixed), or routed by
// its Host header on the shared HTTP or HTTPS listener.
void StartStreamVisitor(Core& core, asio::ip::tcp::socket socket, Loop loop, VisitorRoute route,
                        std::shared_ptr<const TunnelInfo> tunnel);

class UdpVisitor;

// The public socket of one UDP tunnel; each distinct source address is one
// visitor, which expires after the idle time without datagrams either way. The
// tunnel's visitors share its loop and stay there.
class UdpTunnel : public std::enable_shared_from_this<UdpTunnel> {
 public:
  UdpTunnel(Core& core, std::shared_ptr<const TunnelInfo> tunnel, asio::ip::udp::socket socket,
            Loop loop);
  void Start();
  void Close();  // any thread
  void Detach();

  // On the tunnel's loop.
  asio::ip::udp::socket& socket() { return socket_; }
  void Remove(const asio::ip::udp::endpoint& from, const UdpVisitor* v);
  // Any thread: as udpio::SendDatagramsTo on the tunnel's socket, without
  // waiting; none once the socket is closed.
  std::size_t SendNow(const asio::ip::udp::endpoint& to,
                      std::span<const asio::const_buffer> datagrams, asio::error_code& ec);

 private:
  asio::awaitable<void> readLoop();
  // One datagram to its visitor, made on its first; false when the server
  // is stopping.
  bool dispatch(const std::shared_ptr<UdpTunnel>& self, const asio::ip::udp::endpoint& from,
                std::span<const std::uint8_t> data);
  asio::awaitable<void> sweepLoop();
  // The frames that the burst's visitors keep go to their proxy connections.
  void flushUp();

  Core& core_;
  std::shared_ptr<const TunnelInfo> tunnel_;
  const Loop loop_;
  asio::ip::udp::socket socket_;
  // Held by SendNow's callers on other threads while they use the socket,
  // and by the close: its descriptor is never used after the close.
  std::shared_mutex sendMu_;
  bool sendClosed_ = false;  // guarded by sendMu_
  asio::steady_timer sweep_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<UdpVisitor>> visitors_;
  // Visitors of the burst being read that keep frames for FlushUp.
  std::vector<std::shared_ptr<UdpVisitor>> holding_;
  bool closed_ = false;
};

}  // namespace quobel::tunnel_server

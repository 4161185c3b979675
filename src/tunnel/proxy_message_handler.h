#pragma once

// The handler of every connection with the tunnel server. With a client key
// it serves the control connection (registration, tunnel list, visitors);
// without one, a proxy connection (one visitor's bytes at a time). Both keep
// the connection alive with heartbeats.
//
// Threading: the IMessageHandler calls run on the connection's read loop;
// the heartbeat runs on the connection's strand; visitors announced by
// CONNECTED are served on strands of their own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "entity/tunnel.h"
#include "inspect/blacklist.h"
#include "tunnel/conn_handler.h"
#include "tunnel/message_handler.h"
#include "tunnel/pool.h"
#include "tunnel/timing.h"
#include "util/guarded_ptr.h"

namespace quobel::tunnel {

class ProxyMessageHandler : public IMessageHandler,
                            public std::enable_shared_from_this<ProxyMessageHandler> {
 public:
  // `nextLoop`, on a proxy connection: where the connection goes to wait in
  // the pool, in turn, so that the visitors who take pooled connections spread
  // over the loops whatever order the connections came back in. Without it the
  // connection stays where it is.
  ProxyMessageHandler(std::shared_ptr<ProxyServerConnPoolManager> pool, ConnHandlerPtr connHandler,
                      std::string clientKey, Timing timing = {},
                      std::function<Executor()> nextLoop = {});

  awaitable<void> ConnError(ConnHandlerPtr handler) override;
  awaitable<void> ConnSuccess(ConnHandlerPtr handler) override;
  util::Result<Incoming> Decode(proto::ByteReader* reader) override;
  proto::Bytes Encode(const Outgoing& msg) override;
  std::span<const std::uint8_t> EncodedInPlace(const Outgoing& msg) override;
  std::span<const std::uint8_t> EncodedHead(const Outgoing& msg, proto::Bytes& head) override;
  awaitable<void> MessageReceived(ConnHandlerPtr handler, Incoming& msg) override;
  bool HoldsWrites() const override { return !heldDatagrams_.empty(); }
  awaitable<void> SendHeld(ConnHandlerPtr handler) override;

  // A visitor has taken this proxy connection and announced itself on it: the
  // next DISCONNECTED ends that visit and hands the connection back.
  void VisitStarted() { visiting_.store(true); }

  // Starts the heartbeat task on the bound connection's strand.
  void startHeartbeat();
  void SetConnHandler(const ConnHandlerPtr& h) { connHandler_.store(h); }

 private:
  void onAuth(const ConnHandlerPtr& handler, const proto::Message& msg);
  // `inReadBuffer`: the bytes stay valid until SendHeld, so a datagram for a
  // local UDP service may wait there for the others of the same read.
  awaitable<void> onData(const ConnHandlerPtr& handler, std::span<const std::uint8_t> data,
                         bool inReadBuffer);
  void onDisconnected(const ConnHandlerPtr& handler);
  void onServerClose(const ConnHandlerPtr& handler, const proto::Message& msg);
  // Opens the local service for each tunnel entry of a CONNECTED message.
  // Runs on `loop`, where the local connections are made.
  awaitable<void> serveVisitor(ConnHandlerPtr lp, proto::Message_Meta meta, LoopExecutor loop);
  // The heartbeat's timer on the connection's loop; a plain wait with a
  // small handler rather than a task, so an idle connection keeps no frame
  // for it.
  using HeartbeatTimer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
  void armHeartbeat(std::shared_ptr<HeartbeatTimer> timer);
  void heartbeat(std::shared_ptr<HeartbeatTimer> timer);
  void die();

  std::shared_ptr<ProxyServerConnPoolManager> connPoolManger_;
  // Not owning: the connection handler owns this handler, and the read loop
  // owns the connection handler.
  util::GuardedPtr<std::weak_ptr<ConnHandler>> connHandler_;
  const std::string clientKey_;  // a secret: never logged
  const Timing timing_;
  const std::function<Executor()> nextLoop_;
  std::atomic<bool> died_{false};
  // Between a visitor's CONNECTED and the server's DISCONNECTED: only then
  // may the connection go back to the pool, however often the server repeats
  // DISCONNECTED.
  std::atomic<bool> visiting_{false};
  std::shared_ptr<HeartbeatTimer> heartbeatTimer_;
  // The meta text of the last DATA frame decoded in full; read loop only.
  std::string lastDataMeta_;
  // The blacklist check of the visitor's address at each DATA; read loop only.
  inspect::RepeatedCheck dataCheck_;
  // The DATA payloads of one read for a local UDP service (in the read
  // buffer), sent together by SendHeld; read loop only.
  std::vector<asio::const_buffer> heldDatagrams_;
  ConnHandlerPtr heldFor_;
};

// The tunnel as the views show it.
entity::Tunnel TunnelFromRemoteConfig(const proto::RemoteConfig& cfg,
                                      const std::string& serverHost);

}  // namespace quobel::tunnel

#pragma once

// One visitor's road through the client with real sockets on loopback: the
// tunnel server's end of a proxy connection (mutual TLS as in production, or
// plain TCP), a local service's end (TCP or UDP), and between them the
// client's own ConnHandlers, ProxyMessageHandler, pool and
// RealServerMessageHandler. The test drives both outer ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"
#include "tunnel/conn_handler.h"
#include "tunnel/pool.h"
#include "tunnel/proxy_message_handler.h"
#include "tunnel/real_server_message_handler.h"
#include "tunnel/runtime.h"
#include "tunnel/tls.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel::testing {

inline constexpr std::chrono::milliseconds kIoTimeout{15000};

std::string Text(std::span<const std::uint8_t> b);
proto::Bytes AsBytes(std::string_view s);
// Bytes that differ from one offset to the next, so that a shifted, repeated
// or overwritten stretch shows.
std::string Pattern(std::size_t n, std::uint32_t seed);
// One frame with the meta given as its wire text (which may be broken).
proto::Bytes RawFrame(proto::Message_MessageType type, std::string_view metaText,
                      std::string_view data = {});

// A visitor of a TCP tunnel, as the server announces it.
proto::Message_Meta VisitorMeta(std::string channelId = "ch-1",
                                std::string remoteIp = "203.0.113.9",
                                std::string proxyType = "TCP");

// The test server's TLS context (it asks for the client's certificate) and
// the client's configuration with its test certificate.
asio::ssl::context& ServerTlsContext();
const TlsConfig& ClientTlsConfig();

// The outer end of a connection, driven by the test with time-outs. One
// thread at a time.
class PeerEnd {
 public:
  virtual ~PeerEnd() = default;
  virtual ::testing::AssertionResult Send(std::span<const std::uint8_t> bytes) = 0;
  // Exactly n bytes.
  virtual util::Result<proto::Bytes> Read(std::size_t n) = 0;
  // Everything until the other side closes.
  virtual util::Result<proto::Bytes> ReadToEnd() = 0;
  virtual void Close() = 0;

  ::testing::AssertionResult Send(std::string_view text) { return Send(AsBytes(text)); }
  // The next frame other than KEEPALIVE.
  util::Result<proto::Message> ReceiveFrame();
};

// A connection of the client's and the test's end of it.
struct ConnPair {
  std::unique_ptr<PeerEnd> peer;
  ConnPtr conn;
};
// The client's end made on `ex`.
ConnPair MakeTcpPair(const Executor& ex);
// The client dials with DialTls and its test certificate; the test end is a
// server with the test server certificate that asks for the client's.
ConnPair MakeTlsPair(const Executor& ex);

// A datagram peer of a connected UDP socket of the client's.
class UdpEnd {
 public:
  explicit UdpEnd(const Executor& ex);
  ConnPtr conn;
  ::testing::AssertionResult Send(std::string_view datagram);
  util::Result<std::string> Receive();

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
};

// Forwards to a real connection and counts the bytes its reads returned, so
// that a test can wait until a read loop has taken what was sent. `movable`
// false plays a platform whose sockets cannot change loops (no release).
class WatchedConn final : public Conn {
 public:
  explicit WatchedConn(ConnPtr inner, bool movable = true)
      : inner_(std::move(inner)), movable_(movable) {}
  awaitable<std::error_code> WaitReadable() override { return inner_->WaitReadable(); }
  std::size_t ReadableBytes() override { return inner_->ReadableBytes(); }
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    auto r = co_await inner_->ReadSome(buf);
    bytesRead_ += r.second;
    co_return r;
  }
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override {
    return inner_->WriteAll(buf);
  }
  std::optional<std::size_t> DatagramArrived(asio::mutable_buffer buf) override {
    auto n = inner_->DatagramArrived(buf);
    if (n) bytesRead_ += *n;
    return n;
  }
  std::size_t SendDatagrams(std::span<const asio::const_buffer> datagrams,
                            std::error_code& ec) override {
    return inner_->SendDatagrams(datagrams, ec);
  }
  void Close() override { inner_->Close(); }
  bool Rebind(const Executor& ex) override { return movable_ && inner_->Rebind(ex); }
  bool IsDatagram() const override { return inner_->IsDatagram(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

  std::size_t BytesRead() const { return bytesRead_.load(); }

 private:
  ConnPtr inner_;
  const bool movable_;
  std::atomic<std::size_t> bytesRead_{0};
};

// Hands out the rig's proxy connection as the dialler would. Held, a dial
// waits until Open, so that a test can act while a visitor waits for its
// proxy connection.
class HandOutConnManager final : public IConnManager {
 public:
  // Not owning: the rig owns the handler, whose message handler owns the
  // pool, which owns this.
  explicit HandOutConnManager(const ConnHandlerPtr& conn) : conn_(conn) {}
  awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager>) override;
  bool IsActive(const ConnHandlerPtr& h) override { return h->IsActive(); }
  void Remove(const ConnHandlerPtr& h) override { h->Remove(); }

  void Hold();
  void Open();
  int Waiting() const { return waiting_.load(); }

 private:
  std::weak_ptr<ConnHandler> conn_;
  std::mutex mu_;
  bool held_ = false;                         // guarded by mu_
  std::shared_ptr<asio::steady_timer> gate_;  // guarded by mu_
  std::atomic<int> waiting_{0};
};

enum class Transport { Tcp, Tls };
std::string TransportName(Transport t);

// The proxy connection with its read loop running and the pool that hands it
// out; visitors are added with StartVisitor.
class VisitorRig {
 public:
  // `poolMoves`: a proxy connection handed back goes to wait in the pool on
  // localLoop, as the client's own connections go to the next loop in turn.
  explicit VisitorRig(Transport transport = Transport::Tls, bool poolMoves = false);
  ~VisitorRig();

  struct Visitor {
    ConnHandlerPtr handler;
    std::shared_ptr<RealServerMessageHandler> mh;
    std::shared_ptr<WatchedConn> conn;
    std::unique_ptr<PeerEnd> service;  // TCP
    std::unique_ptr<UdpEnd> udp;       // UDP
  };
  enum class Local { Tcp, Udp };
  // A visitor's local connection, on a loop other than the proxy's, with
  // its read loop started: it takes the proxy connection from the pool.
  Visitor StartVisitor(Local local = Local::Tcp, bool movable = true,
                       proto::Message_Meta meta = VisitorMeta());

  // Sends to the proxy connection and waits until its read loop has read all
  // that was sent so far.
  ::testing::AssertionResult SendToProxy(std::span<const std::uint8_t> bytes);

  // Whether the end of the rig closes every connection and waits for every
  // read loop to finish before the runtime goes. False only for a test of the
  // runtime's own end, with its visitors moved onto the proxy's loop.
  bool drainAtEnd = true;

  Runtime runtime{2};
  Executor proxyLoop;  // the loop of the proxy and control connections
  Executor localLoop;  // another one, where visitors start
  TlsConfig tls;
  ConnHandlerPtr control;
  std::unique_ptr<PeerEnd> controlServer;
  ConnHandlerPtr proxy;
  std::shared_ptr<WatchedConn> proxyConn;
  std::unique_ptr<PeerEnd> server;  // the tunnel server's end of the proxy connection
  std::shared_ptr<HandOutConnManager> manager;
  std::shared_ptr<ProxyServerConnPoolManager> pool;

 private:
  void spawnListen(const ConnHandlerPtr& h, ConnPtr conn, MessageHandlerPtr mh,
                   const std::shared_ptr<std::atomic<int>>& count);

  std::size_t sentToProxy_ = 0;
  std::vector<ConnHandlerPtr> visitors_;
  // Read loops not yet ended; shared with their completion handlers.
  std::shared_ptr<std::atomic<int>> proxyListening_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> visitorsListening_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quobel::tunnel::testing

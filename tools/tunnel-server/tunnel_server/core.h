#pragma once

// Internal: the state shared by every connection of one running server. The
// registries here are guarded by one mutex that is never held while a
// connection's own work runs; each connection keeps the rest of its state on
// its own loop.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "proto/message.h"
#include "tunnel_server/config.h"
#include "tunnel_server/server.h"
#include "util/error.h"

namespace quobel::tunnel_server {

class Session;
class Visitor;
class UdpTunnel;

// The executor of one of the server's threads. Each thread runs one
// io_context, so the work queued on one loop runs in order, one at a time:
// what touches a connection is put on its loop instead of behind a strand.
using Loop = asio::io_context::executor_type;

// Gives an idle socket (no operation under way) to the loop of `to`; false
// when the platform cannot, and the socket stays where it was.
bool MoveSocket(asio::ip::tcp::socket& socket, asio::io_context& to);

// One tunnel as the client is told about it; RemotePort is the bound public port.
struct TunnelInfo {
  std::size_t account = 0;
  std::size_t index = 0;
  proto::RemoteConfig remote;

  bool IsHttp() const {
    return remote.ProxyType == proto::ProxyTypeHTTP || remote.ProxyType == proto::ProxyTypeHTTPS;
  }
};

struct Counters {
  std::atomic<std::uint64_t> controlConnections{0};
  std::atomic<std::uint64_t> proxyConnections{0};
  std::atomic<std::uint64_t> pairings{0};
  std::atomic<std::uint64_t> visitors{0};
  std::atomic<std::uint64_t> bytesFromVisitors{0};
  std::atomic<std::uint64_t> bytesToVisitors{0};
  std::atomic<std::uint64_t> handshakeFailures{0};
};

class Core {
 public:
  explicit Core(ServerConfig config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  util::Status Start();
  // Closes everything and joins the threads. Not from one of the server's threads.
  void Stop();

  // The next thread's loop, round robin, of those that run no UDP tunnel.
  Loop NewLoop();
  // Where a new visitor of `tunnel` starts: the loop of its account's proxy
  // connection freed last, which the client's pool hands out first, so that
  // the pairing stays on one thread; else its control connection's loop.
  Loop VisitorLoop(const TunnelInfo& tunnel);
  const ServerConfig& config() const { return config_; }
  asio::ssl::context& tlsContext() { return *tlsCtx_; }
  asio::ssl::context& httpsContext() { return *httpsCtx_; }
  Counters& counters() { return counters_; }
  bool stopping() const { return stopping_.load(); }

  template <class... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    if (!config_.Log) return;
    const std::string line = fmt::format(f, std::forward<Args>(args)...);
    std::lock_guard lock(logMu_);
    config_.Log(line);
  }

  // Sessions (client TLS connections). AddSession is false once stopping.
  bool AddSession(const std::shared_ptr<Session>& s);
  void RemoveSession(const Session* s);

  std::optional<std::size_t> FindAccount(std::string_view token) const;
  const proto::Bytes& AuthFrame(std::size_t account) const { return accounts_[account].authFrame; }
  // The newest registered control connection of an account gets its visitors.
  void SetControl(std::size_t account, const std::shared_ptr<Session>& s);
  void ClearControl(std::size_t account, const Session* s);
  // A proxy connection of the account is free again (its DISCONNECTED goes out).
  void ProxyFreed(std::size_t account, const std::shared_ptr<Session>& s);

  // Visitors. Every visitor is registered from its start to its end (so that
  // Stop reaches it) under its channel id; Announce makes it claimable by a
  // proxy connection and sends CONNECTED on the account's control connection.
  std::string NewChannelId();
  std::uint64_t NewTag() { return ++tags_; }
  bool RegisterVisitor(const std::shared_ptr<Visitor>& v);  // false once stopping
  bool Announce(const std::shared_ptr<Visitor>& v, std::size_t account,
                const proto::Bytes& connectedFrame);
  // Takes an announced, unclaimed visitor for pairing; each visitor at most once.
  std::shared_ptr<Visitor> Claim(const std::string& channelId);
  // Makes a visitor unclaimable (it is closing).
  void Withdraw(const std::string& channelId);
  std::shared_ptr<Visitor> FindVisitor(const std::string& channelId);
  void RemoveVisitor(const std::string& channelId);

  // The HTTP (https=false) or HTTPS tunnel for a lower-case host name.
  std::shared_ptr<const TunnelInfo> RouteHost(const std::string& host, bool https) const;

  void ServerClose(const std::string& reason);
  void DropAll();
  ServerStats Stats() const;

  std::uint16_t tlsPort = 0, httpPort = 0, httpsPort = 0, adminPort = 0;
  std::vector<std::vector<std::uint16_t>> tunnelPorts;
  std::vector<std::vector<proto::RemoteConfig>> tunnelLists;

 private:
  struct Account {
    std::string token;
    proto::Bytes authFrame;
    std::weak_ptr<Session> control;    // guarded by mu_
    std::weak_ptr<Session> lastFreed;  // guarded by mu_
  };
  struct VisitorEntry {
    std::shared_ptr<Visitor> visitor;
    bool claimable = false;
  };
  struct Listener {
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    Loop loop;  // the acceptor's; guarded by listenersMu_ once the server runs
  };
  enum class ListenerKind { Tls, Http, Https, Admin, Tunnel };

  util::Status loadTls();
  util::Status bindAll();
  util::Result<Listener> listen(const std::string& address, const std::string& what);
  util::Result<Listener> listen(const asio::ip::tcp::endpoint& ep, const std::string& what);
  void spawnAccept(Listener& l, ListenerKind kind, std::shared_ptr<const TunnelInfo> tunnel);
  asio::awaitable<void> acceptLoop(Listener& l, ListenerKind kind,
                                   std::shared_ptr<const TunnelInfo> tunnel);
  // A TCP tunnel's port follows its account's control connection onto its
  // loop, so that a visitor is accepted and announced there without a
  // hand-off between threads. On the port's loop, between accepts; true when
  // it moved (its accept loop then runs on the new loop).
  bool followControl(Listener& l, const std::shared_ptr<const TunnelInfo>& tunnel);
  Loop listenerLoop(const Listener& l);
  // Any thread: closes the port on whichever loop it is on by then.
  void closeListener(Listener& l);
  // The loops of the UDP tunnels, after those of NewLoop; the next of them.
  void addUdpLoops();
  Loop udpLoop();
  asio::awaitable<void> adminSession(std::shared_ptr<asio::ip::tcp::socket> socket);
  std::string adminCommand(const std::string& line);
  void closeAll();

  // One io_context per thread: a connection's work stays on its thread; a
  // stream visitor moves onto its proxy connection's thread when they pair.
  class IoContext : public asio::io_context {
   public:
    IoContext() : asio::io_context(1) {}
    // Handlers of one context may hold objects of another; every context drops
    // its handlers before any of them is destroyed.
    using asio::io_context::shutdown;
  };

  ServerConfig config_;
  std::vector<std::unique_ptr<IoContext>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> nextIo_{0};
  std::size_t sessionLoops_ = 0;  // ios_[0 .. sessionLoops_) are NewLoop's
  std::size_t nextUdpIo_ = 0;     // only while binding
  std::unique_ptr<asio::ssl::context> tlsCtx_, httpsCtx_;
  std::vector<std::thread> threads_;
  std::atomic<bool> started_{false}, stopping_{false};
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threadsRunning_ = 0;
  Counters counters_;
  std::mutex logMu_;
  std::atomic<std::uint64_t> tags_{0}, channels_{0};
  std::uint64_t channelPrefix_ = 0;

  std::vector<Account> accounts_;
  std::map<std::string, std::shared_ptr<const TunnelInfo>> httpRoutes_, httpsRoutes_;
  std::vector<Listener> listeners_;
  std::mutex listenersMu_;  // Listener::loop
  std::vector<std::shared_ptr<UdpTunnel>> udpTunnels_;

  mutable std::mutex mu_;  // sessions_, visitors_, adminConns_, Account::control
  std::unordered_map<const Session*, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::string, VisitorEntry> visitors_;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> adminConns_;
};

}  // namespace quobel::tunnel_server

/*
 * Runs the tunnel server: binds the listeners and tunnel ports, accepts connections and keeps the
 * shared tables through which visitors and client sessions find each other. Start validates, loads
 * certificates, makes the loops, binds, and then gives each loop one thread; Stop closes
 * everything, joins the threads and frees the loops last. Sessions, visitors and each account's
 * control connection are guarded by mu_, while routes and tokens are filled in before the threads
 * start and are read without it. A visitor must be registered before it is announced, and one
 * announcement lets it be claimed once.
 */
#include "tunnel_server/core.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <random>
#include <set>

#include "tunnel_server/session.h"
#include "tunnel_server/visitor.h"

namespace quobel::tunnel_server {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using util::Fail;

util::Result<asio::ip::address> parseIp(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host means all IPv4 interfaces. localhost is replaced by hand because make_address
  // reads literals and resolves no names.
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail("invalid address \"" + host + "\"");
  return address;
}

// "host:port", the host possibly a bracketed IPv6 literal.
util::Result<tcp::endpoint> parseEndpoint(const std::string& text) {
  // Splits at the last colon, so that "[::1]:0" gives the host "[::1]" and the port "0".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Fail("invalid listen address \"" + text + "\"");
  auto address = parseIp(text.substr(0, colon));
  if (!address) return Fail(address.error());
  const std::string portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so the end is compared too: "80x" is
  // refused, as are an empty port and 65536.
  if (err != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Fail("invalid port in \"" + text + "\"");
  }
  return tcp::endpoint(*address, static_cast<std::uint16_t>(port));
}

// Gives an idle socket or acceptor to the loop of `to`; false when it stays.
template <class Socket>
bool moveTo(Socket& socket, asio::io_context& to) {
  asio::error_code ec;
  // assign() below needs the protocol, and a closed socket, which has no local endpoint, is turned
  // away here.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const bool nonBlocking = socket.non_blocking();
  Socket moved(to);
  // release() cancels pending operations, hence the demand for an idle socket. From here until an
  // assign succeeds no object owns the descriptor.
  const auto fd = socket.release(ec);
  if (ec) return false;  // release() is not offered everywhere (older Windows)
  moved.assign(protocol, fd, ec);
  if (ec) {
    socket.assign(protocol, fd, ec);  // back where it was
    socket.non_blocking(nonBlocking, ec);
    return false;
  }
  moved.non_blocking(nonBlocking, ec);
  // Assigns into the caller's object, so pointers and references to it stay valid after the move.
  socket = std::move(moved);
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Runs before anything is bound or loaded, so a bad configuration fails without side effects. It
// checks what the YAML parser does not, which also covers a ServerConfig filled in by code.
util::Status validate(const ServerConfig& c) {
  if (c.Listen.empty()) return Fail("no listen address for client connections");
  if (c.CertFile.empty() || c.KeyFile.empty() || c.ClientCaFile.empty()) {
    return Fail("cert_file, key_file and client_ca_file are required");
  }
  if (c.KeepaliveInterval.count() <= 0 || c.PairingTimeout.count() <= 0 ||
      c.UdpIdleTimeout.count() <= 0) {
    return Fail("intervals must be positive");
  }
  std::set<std::string> tokens;
  std::set<std::string> httpDomains, httpsDomains;
  for (std::size_t a = 0; a < c.Accounts.size(); ++a) {
    const auto& account = c.Accounts[a];
    const std::string where = "account " + std::to_string(a);
    if (account.Token.empty()) return Fail(where + ": empty token");
    if (!tokens.insert(account.Token).second) return Fail(where + ": token used twice");
    for (std::size_t i = 0; i < account.Tunnels.size(); ++i) {
      const auto& t = account.Tunnels[i];
      const std::string at = where + " tunnel " + std::to_string(i);
      const std::string type = NormalizeProxyType(t.ProxyType);
      if (type.empty()) return Fail(at + ": unknown proxy type \"" + t.ProxyType + "\"");
      if (t.RemotePort < 0 || t.RemotePort > 65535 || t.LocalPort < 0 || t.LocalPort > 65535) {
        return Fail(at + ": port out of range");
      }
      if (type == "HTTP" || type == "HTTPS") {
        const bool https = type == "HTTPS";
        // The HTTP and HTTPS tunnels have no port of their own and depend on the shared listener.
        if ((https ? c.HttpsListen : c.HttpListen).empty()) {
          return Fail(at + ": " + type + " tunnel without " + (https ? "https" : "http") +
                      "_listen");
        }
        if (t.Domain.empty()) return Fail(at + ": " + type + " tunnel without domain");
        // Domains are compared in lower case, as the routes are keyed. The two sets are separate,
        // so one domain may serve an HTTP and an HTTPS tunnel.
        if (!(https ? httpsDomains : httpDomains).insert(lower(t.Domain)).second) {
          return Fail(at + ": domain \"" + t.Domain + "\" used twice");
        }
      }
    }
  }
  if (!c.AdminListen.empty()) {
    auto ep = parseEndpoint(c.AdminListen);
    if (!ep) return Fail(ep.error());
    // The admin commands ask for no token, so they are offered to this machine only.
    if (!ep->address().is_loopback()) return Fail("admin_listen must be a loopback address");
  }
  return {};
}

util::Status loadCert(asio::ssl::context& ctx, const std::string& cert, const std::string& key) {
  asio::error_code ec;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec) return Fail("cannot load certificate " + cert + ": " + ec.message());
  ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return Fail("cannot load private key " + key + ": " + ec.message());
  return {};
}

std::unique_ptr<asio::ssl::context> serverContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // What these options leave enabled is TLS 1.2 and later.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  return ctx;
}

}  // namespace

Core::Core(ServerConfig config) : config_(std::move(config)) {
  std::random_device rd;
  // Two 32-bit draws fill the 64-bit prefix: draws of 1 and 2 give 0x0000000100000002.
  channelPrefix_ = (std::uint64_t{rd()} << 32) | rd();
}

// Does nothing more if Stop was already called or Start did not succeed.
Core::~Core() { Stop(); }

util::Status Core::loadTls() {
  tlsCtx_ = serverContext();
  if (auto st = loadCert(*tlsCtx_, config_.CertFile, config_.KeyFile); !st) return st;
  asio::error_code ec;
  tlsCtx_->load_verify_file(config_.ClientCaFile, ec);
  if (ec) return Fail("cannot load client CA " + config_.ClientCaFile + ": " + ec.message());
  // verify_peer alone would let a client through that presents no certificate; the second flag
  // ends such a handshake.
  tlsCtx_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Needed by OpenSSL for session resumption once client certificates are verified.
  static const unsigned char kSessionContext[] = "quobel-tunnel";
  // The length leaves out the terminating zero: 13 of the 14 bytes of the array.
  SSL_CTX_set_session_id_context(tlsCtx_->native_handle(), kSessionContext,
                                 sizeof(kSessionContext) - 1);

  // The context is made even without an HTTPS listener, but certificates are loaded into it only
  // when there is one.
  httpsCtx_ = serverContext();
  if (!config_.HttpsListen.empty()) {
    // Certificate and key fall back separately, so setting just one of them pairs it with the main
    // file of the other.
    const std::string cert =
        config_.HttpsCertFile.empty() ? config_.CertFile : config_.HttpsCertFile;
    const std::string key = config_.HttpsKeyFile.empty() ? config_.KeyFile : config_.HttpsKeyFile;
    if (auto st = loadCert(*httpsCtx_, cert, key); !st) return st;
  }
  return {};
}

util::Result<Core::Listener> Core::listen(const std::string& address, const std::string& what) {
  auto ep = parseEndpoint(address);
  if (!ep) return Fail(what + ": " + ep.error().message());
  return listen(*ep, what);
}

util::Result<Core::Listener> Core::listen(const tcp::endpoint& ep, const std::string& what) {
  // The acceptor's loop is stored beside it, because a tunnel's acceptor may later move to another
  // loop.
  Listener l{nullptr, NewLoop()};
  l.acceptor = std::make_unique<tcp::acceptor>(l.loop);
  asio::error_code ec;
  l.acceptor->open(ep.protocol(), ec);
  // Allows binding again right after a restart, while old connections on the port are still in
  // TIME_WAIT on Unix systems. Each step runs only if the one before succeeded, so ec keeps the
  // first failure.
  if (!ec) l.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l.acceptor->bind(ep, ec);
  if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(what + ": cannot listen on port " + std::to_string(ep.port()) + ": " +
                ec.message());
  }
  return l;
}

// Binds in a fixed order: shared listeners first, since HTTP and HTTPS tunnels report their ports,
// then the tunnels of each account. Any failure returns before a single accept loop has been
// spawned.
util::Status Core::bindAll() {
  struct Wanted {
    const std::string* address;
    ListenerKind kind;
    std::uint16_t* port;
    const char* what;
  };
  const Wanted wanted[] = {
      {&config_.Listen, ListenerKind::Tls, &tlsPort, "listen"},
      {&config_.HttpListen, ListenerKind::Http, &httpPort, "http_listen"},
      {&config_.HttpsListen, ListenerKind::Https, &httpsPort, "https_listen"},
      {&config_.AdminListen, ListenerKind::Admin, &adminPort, "admin_listen"},
  };
  std::vector<std::pair<std::size_t, ListenerKind>> kinds;
  for (const auto& w : wanted) {
    if (w.address->empty()) continue;
    auto l = listen(*w.address, w.what);
    if (!l) return Fail(l.error());
    *w.port = l->acceptor->local_endpoint().port();
    // Remembers the position in listeners_, which is still growing; the accept loops take
    // references only once it is complete.
    kinds.emplace_back(listeners_.size(), w.kind);
    listeners_.push_back(std::move(*l));
  }

  auto publicIp = parseIp(config_.PublicIp);
  if (!publicIp) return Fail("public_ip: " + publicIp.error().message());
  std::vector<std::pair<std::size_t, std::shared_ptr<const TunnelInfo>>> tcpTunnels;
  struct UdpBound {
    Loop loop;
    udp::socket socket;
    std::shared_ptr<const TunnelInfo> info;
  };
  std::vector<UdpBound> udpSockets;
  for (std::size_t a = 0; a < config_.Accounts.size(); ++a) {
    const auto& account = config_.Accounts[a];
    // Both lists get an entry for every account, even one without tunnels, so that they are
    // indexed as [account][tunnel] like the configuration.
    tunnelPorts.emplace_back();
    tunnelLists.emplace_back();
    for (std::size_t i = 0; i < account.Tunnels.size(); ++i) {
      const auto& t = account.Tunnels[i];
      auto info = std::make_shared<TunnelInfo>();
      info->account = a;
      info->index = i;
      info->remote.LocalPort = t.LocalPort;
      info->remote.LocalIp = t.LocalIp;
      info->remote.Remark = t.Remark;
      info->remote.ProxyType = NormalizeProxyType(t.ProxyType);
      info->remote.Domain = t.Domain;
      const std::string where = "account " + std::to_string(a) + " tunnel " + std::to_string(i);
      const std::string& type = info->remote.ProxyType;
      std::uint16_t port = 0;
      if (type == proto::ProxyTypeTCP) {
        // RemotePort 0 lets the system choose a port, which is why the real one is read back from
        // the acceptor.
        auto l = listen(tcp::endpoint(*publicIp, static_cast<std::uint16_t>(t.RemotePort)), where);
        if (!l) return Fail(l.error());
        port = l->acceptor->local_endpoint().port();
        tcpTunnels.emplace_back(listeners_.size(), info);
        listeners_.push_back(std::move(*l));
      } else if (type == proto::ProxyTypeUDP) {
        Loop loop = udpLoop();
        udp::socket socket(loop);
        const udp::endpoint ep(*publicIp, static_cast<std::uint16_t>(t.RemotePort));
        asio::error_code ec;
        socket.open(ep.protocol(), ec);
        if (!ec) socket.bind(ep, ec);
        if (!ec) {
          // One socket takes every visitor's datagrams of the tunnel; the
          // default buffer overflows at a burst of under a hundred.
          asio::error_code ignored;
          // Asks for 4 MiB (1 << 22 bytes). The system may grant less or refuse, and the tunnel
          // then works with what it has.
          socket.set_option(asio::socket_base::receive_buffer_size(1 << 22), ignored);
        }
        if (ec)
          return Fail(where + ": cannot bind UDP port " + std::to_string(t.RemotePort) + ": " +
                      ec.message());
        port = socket.local_endpoint().port();
        udpSockets.push_back(UdpBound{loop, std::move(socket), info});
      } else if (type == proto::ProxyTypeHTTP) {
        port = httpPort;
        // The route shares `info`, so it also sees the RemotePort that is filled in below.
        httpRoutes_[lower(t.Domain)] = info;
      } else {
        port = httpsPort;
        httpsRoutes_[lower(t.Domain)] = info;
      }
      // The port visitors really use: for a configured 0 the one the system chose, for HTTP and
      // HTTPS that of the shared listener.
      info->remote.RemotePort = port;
      tunnelPorts.back().push_back(port);
      tunnelLists.back().push_back(info->remote);
    }
    Account runtime;
    runtime.token = account.Token;
    proto::Message_Meta meta;
    meta.Connection = true;
    meta.ServerId = config_.ServerId;
    meta.RemoteConfigList = tunnelLists.back();
    // The AUTH frame is the same for every login to the account, so it is built once, after the
    // loop above has put the bound ports into the tunnel list.
    proto::AppendFrame(runtime.authFrame, proto::Message_AUTH, proto::EncodeMetaJSON(meta), {});
    // Pushed in configuration order: the position in accounts_ is the account number used by
    // TunnelInfo, tunnelPorts and FindAccount.
    accounts_.push_back(std::move(runtime));
  }

  // Everything is bound; only now start serving.
  for (auto& [index, kind] : kinds) spawnAccept(listeners_[index], kind, nullptr);
  for (auto& [index, info] : tcpTunnels) spawnAccept(listeners_[index], ListenerKind::Tunnel, info);
  // The socket is moved out of the temporary entry; from then on the UdpTunnel owns it.
  for (auto& b : udpSockets) {
    auto u = std::make_shared<UdpTunnel>(*this, b.info, std::move(b.socket), b.loop);
    udpTunnels_.push_back(u);
    u->Start();
  }
  return {};
}

void Core::spawnAccept(Listener& l, ListenerKind kind, std::shared_ptr<const TunnelInfo> tunnel) {
  // The coroutine keeps a reference to `l`, so listeners_ may be cleared only when no thread runs
  // the loops any more.
  asio::co_spawn(l.loop, acceptLoop(l, kind, std::move(tunnel)), asio::detached);
}

// Accepts until the port is closed, the server stops, or a tunnel's port moves to another loop.
// Only tunnel ports move; the shared listeners stay where they were made.
asio::awaitable<void> Core::acceptLoop(Listener& l, ListenerKind kind,
                                       std::shared_ptr<const TunnelInfo> tunnel) {
  tcp::acceptor* acceptor = l.acceptor.get();
  for (;;) {
    if (kind == ListenerKind::Tunnel && followControl(l, tunnel)) co_return;  // goes on there
    // The loop is chosen before the connection arrives, because the socket has to be built on it.
    // A visitor accepted next may therefore land on a loop picked well before.
    const Loop loop = kind == ListenerKind::Tunnel ? VisitorLoop(*tunnel) : NewLoop();
    tcp::socket socket(loop);
    asio::error_code ec;
    co_await acceptor->async_accept(socket, redirect_error(use_awaitable, ec));
    if (ec) {
      // A closed or cancelled acceptor ends the coroutine; other errors are taken as passing and
      // tried again.
      if (stopping() || !acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, say: pause instead of spinning.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    // Failures to set options are ignored here and below; ec is simply overwritten and the
    // connection goes on with the defaults.
    socket.set_option(tcp::no_delay(true), ec);
    if (kind != ListenerKind::Tls && kind != ListenerKind::Admin && config_.VisitorSendBuffer > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(config_.VisitorSendBuffer), ec);
    }
    if (kind == ListenerKind::Tls && config_.ClientSocketBuffer > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(config_.ClientSocketBuffer), ec);
      socket.set_option(asio::socket_base::receive_buffer_size(config_.ClientSocketBuffer), ec);
    }
    switch (kind) {
      case ListenerKind::Tls: {
        auto s = std::make_shared<Session>(*this, std::move(socket), loop);
        // AddSession refuses once the server is stopping; the session is then dropped without
        // having been started.
        if (AddSession(s)) s->Start();
        break;
      }
      case ListenerKind::Http:
        StartStreamVisitor(*this, std::move(socket), loop, VisitorRoute::Http, nullptr);
        break;
      case ListenerKind::Https:
        StartStreamVisitor(*this, std::move(socket), loop, VisitorRoute::Https, nullptr);
        break;
      case ListenerKind::Tunnel:
        StartStreamVisitor(*this, std::move(socket), loop, VisitorRoute::Fixed, tunnel);
        break;
      case ListenerKind::Admin: {
        auto conn = std::make_shared<tcp::socket>(std::move(socket));
        {
          std::lock_guard lock(mu_);
          // The list holds weak references, so ended connections leave empty entries behind;
          // clearing them here keeps the list from growing with every connection.
          std::erase_if(adminConns_, [](const auto& w) { return w.expired(); });
          adminConns_.push_back(conn);
        }
        asio::co_spawn(loop, adminSession(conn), asio::detached);
        break;
      }
    }
  }
}

// Moves a tunnel's port to the loop of its account's control connection. acceptLoop calls it
// between two accepts, when nothing is pending on the acceptor. After true a new accept loop is
// already running there, so the caller must return without touching the acceptor. A port already
// waiting for a visitor follows a new control connection only after that visitor has been
// accepted.
bool Core::followControl(Listener& l, const std::shared_ptr<const TunnelInfo>& tunnel) {
  std::shared_ptr<Session> control;
  {
    std::lock_guard lock(mu_);
    control = accounts_[tunnel->account].control.lock();
  }
  if (!control || stopping()) return false;
  const Loop to = control->loop();
  if (to == listenerLoop(l)) return false;
  // If the system cannot hand the acceptor over, accepting simply continues on the old loop.
  if (!moveTo(*l.acceptor, to.context())) return false;
  {
    // closeListener reads the loop from other threads, so it is changed under a lock of its own.
    std::lock_guard lock(listenersMu_);
    l.loop = to;
  }
  asio::co_spawn(to, acceptLoop(l, ListenerKind::Tunnel, tunnel), asio::detached);
  return true;
}

Loop Core::listenerLoop(const Listener& l) {
  std::lock_guard lock(listenersMu_);
  return l.loop;
}

void Core::closeListener(Listener& l) {
  const Loop at = listenerLoop(l);
  // The acceptor is closed on the loop that runs it, since asio objects must not be used from two
  // threads at once.
  asio::post(at, [this, &l, at] {
    // The port followed its control connection meanwhile: it is closed there.
    if (listenerLoop(l) != at) {
      closeListener(l);
      return;
    }
    asio::error_code ignored;
    l.acceptor->close(ignored);
  });
}

asio::awaitable<void> Core::adminSession(std::shared_ptr<tcp::socket> socket) {
  std::string buf;
  asio::error_code ec;
  for (;;) {
    // The buffer is capped at 4096 bytes, so a longer line without a newline ends in an error and
    // closes the connection.
    const std::size_t n = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buf, 4096),
                                                          '\n', redirect_error(use_awaitable, ec));
    if (ec) break;
    // The read may have fetched more than one line; n counts up to and including the first
    // newline. With "stats\r\ndrop-all\n" buffered, n is 7 and the second command stays for the
    // next round.
    std::string line = buf.substr(0, n);
    buf.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string reply = adminCommand(line);
    co_await asio::async_write(*socket, asio::buffer(reply), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
}

std::string Core::adminCommand(const std::string& line) {
  // Only the first space splits, so "server-close back at noon" has the argument "back at noon".
  // Without a space the whole line is the command.
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "stats") return StatsJson(Stats()) + "\n";
  if (command == "server-close") {
    Log("admin: server-close \"{}\"", argument);
    ServerClose(argument);
    return "ok\n";
  }
  if (command == "drop-all") {
    Log("admin: drop-all");
    DropAll();
    return "ok\n";
  }
  return "error: unknown command \"" + command + "\"\n";
}

util::Status Core::Start() {
  // stopping_ is not reset, so a server that was stopped cannot be started again.
  if (started_ || stopping_) return Fail("the server was started before");
  if (auto st = validate(config_); !st) return st;
  if (auto st = loadTls(); !st) return st;
  int threads = config_.Threads;
  if (threads <= 0) {
    // Half the processors, but between 2 and 8: 12 give 6, 32 give 8, and an unknown count,
    // reported as 0, gives 2.
    threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
  }
  for (int i = 0; i < threads; ++i) ios_.push_back(std::make_unique<IoContext>());
  // Marks the border in ios_: loops below it serve sessions, listeners and stream visitors, those
  // added next serve UDP tunnels. NewLoop divides by it, so it must be set before bindAll.
  sessionLoops_ = ios_.size();
  addUdpLoops();
  if (auto st = bindAll(); !st) {
    // No thread runs yet. The acceptors and sockets go first, as they must not outlive the
    // io_contexts they belong to.
    listeners_.clear();
    udpTunnels_.clear();
    ios_.clear();
    return st;
  }
  // Keeps run() from returning when a loop has nothing to do for a moment; Stop drops the guards.
  for (auto& io : ios_) work_.push_back(asio::make_work_guard(*io));
  started_ = true;
  // Set before the first thread starts, so that a thread that ends early does not count down from
  // zero.
  threadsRunning_ = static_cast<int>(ios_.size());
  for (auto& context : ios_) {
    threads_.emplace_back([this, io = context.get()] {
      io->run();
      std::lock_guard lock(threadsMu_);
      --threadsRunning_;
      threadsCv_.notify_all();
    });
  }
  return {};
}

void Core::closeAll() {
  for (auto& l : listeners_) closeListener(l);
  for (auto& u : udpTunnels_) u->Close();
  // Copies the tables under mu_ and closes after releasing it, so a close that leads back to
  // RemoveSession or RemoveVisitor finds the mutex free.
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Visitor>> visitors;
  std::vector<std::shared_ptr<tcp::socket>> admins;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, s] : sessions_) sessions.push_back(s);
    for (auto& [id, e] : visitors_) visitors.push_back(e.visitor);
    for (auto& w : adminConns_) {
      if (auto s = w.lock()) admins.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->CloseNow();
  for (auto& v : visitors) v->CloseNow();
  for (auto& a : admins) {
    // Posted to the socket's own loop, where its admin coroutine may be using it.
    asio::post(a->get_executor(), [a] {
      asio::error_code ignored;
      a->close(ignored);
    });
  }
}

void Core::Stop() {
  // The exchange lets one caller through; a second Stop, or the destructor after it, returns at
  // once.
  if (!started_.exchange(false)) return;
  // Set before closeAll copies the tables: a session or visitor that asks to be added after the
  // copy sees the flag and is refused, so none is missed.
  stopping_ = true;
  closeAll();
  // Without the guards each run() returns as soon as its last handler and coroutine have finished.
  work_.clear();
  {
    std::unique_lock lock(threadsMu_);
    // Gives the connections up to three seconds to end by themselves; after that stop() makes
    // run() return with work still pending.
    threadsCv_.wait_for(lock, std::chrono::seconds(3), [this] { return threadsRunning_ == 0; });
  }
  for (auto& io : ios_) io->stop();
  // After the joins this thread alone touches the objects, which the clean-up below relies on.
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Whatever did not end by itself is cut loose here; the suspended coroutines
  // go with the io_context, and these links must not keep their objects alive.
  std::unordered_map<const Session*, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::string, VisitorEntry> visitors;
  {
    // The tables are only swapped out under the lock; their objects are detached and destroyed
    // after it is released.
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    visitors.swap(visitors_);
    for (auto& a : accounts_) a.control.reset();
    adminConns_.clear();
  }
  for (auto& [p, s] : sessions) s->Detach();
  for (auto& [id, e] : visitors) e.visitor->Detach();
  sessions.clear();
  visitors.clear();
  for (auto& u : udpTunnels_) u->Detach();
  udpTunnels_.clear();
  listeners_.clear();
  // Twice: dropping one context's handlers may queue work on another.
  for (int round = 0; round < 2; ++round) {
    for (auto& io : ios_) io->shutdown();
  }
  // The loops go last, after the sessions, tunnels and listeners whose sockets belong to them.
  ios_.clear();
}

// Deals the session loops out in turn: with four of them and two UDP loops it returns 0, 1, 2, 3,
// 0 and so on, leaving 4 and 5 out.
Loop Core::NewLoop() { return ios_[nextIo_++ % sessionLoops_]->get_executor(); }

// A UDP tunnel's port reads, dispatches and answers every datagram of its
// visitors on its thread; on a thread that also ran the visitor's proxy
// connection, both halves of the relay queued behind each other. So UDP
// tunnels have threads of their own, one each up to as many as the sessions
// have, which no session, listener or stream visitor is given.
void Core::addUdpLoops() {
  std::size_t tunnels = 0;
  for (const auto& account : config_.Accounts) {
    for (const auto& t : account.Tunnels) {
      if (NormalizeProxyType(t.ProxyType) == proto::ProxyTypeUDP) ++tunnels;
    }
  }
  // Three UDP tunnels beside two session loops get two loops and share them; no UDP tunnels means
  // no extra loops.
  const std::size_t loops = std::min(tunnels, sessionLoops_);
  for (std::size_t i = 0; i < loops; ++i) ios_.push_back(std::make_unique<IoContext>());
}

Loop Core::udpLoop() {
  const std::size_t loops = ios_.size() - sessionLoops_;
  // With four session loops and two UDP loops this yields 4, 5, 4. The divisor is not zero,
  // because bindAll asks only for a UDP tunnel and addUdpLoops has then made at least one loop.
  return ios_[sessionLoops_ + nextUdpIo_++ % loops]->get_executor();
}

// Picks the loop for a tunnel's next visitor: that of the session last passed to ProxyFreed if it
// still exists, else that of the control connection. With no control connection any session loop
// will do, even if a freed session is known.
Loop Core::VisitorLoop(const TunnelInfo& tunnel) {
  std::shared_ptr<Session> control, freed;
  {
    std::lock_guard lock(mu_);
    control = accounts_[tunnel.account].control.lock();
    freed = accounts_[tunnel.account].lastFreed.lock();
  }
  if (!control) return NewLoop();
  return freed ? freed->loop() : control->loop();
}

bool MoveSocket(tcp::socket& socket, asio::io_context& to) { return moveTo(socket, to); }

bool Core::AddSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // This entry owns the session until RemoveSession or Stop; accounts_ holds weak references only.
  sessions_[s.get()] = s;
  return true;
}

void Core::RemoveSession(const Session* s) {
  std::shared_ptr<Session> last;  // destroyed outside the lock
  // Taken after `last` is declared: locals are destroyed in reverse order, so the mutex is
  // released before the session goes.
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s);
  if (it == sessions_.end()) return;
  last = std::move(it->second);
  sessions_.erase(it);
}

std::optional<std::size_t> Core::FindAccount(std::string_view token) const {
  // An empty token matches no account, whatever the table holds.
  if (token.empty()) return std::nullopt;
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    if (accounts_[i].token == token) return i;
  }
  return std::nullopt;
}

void Core::SetControl(std::size_t account, const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // A newer control connection simply replaces the older one, which stays in sessions_ until it is
  // removed.
  accounts_[account].control = s;
}

void Core::ProxyFreed(std::size_t account, const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  accounts_[account].lastFreed = s;
}

void Core::ClearControl(std::size_t account, const Session* s) {
  std::lock_guard lock(mu_);
  auto current = accounts_[account].control.lock();
  // Clears the entry only if it still names `s` or has expired. When a client reconnects and its
  // old connection ends late, the new one must stay in place.
  if (!current || current.get() == s) accounts_[account].control.reset();
}

std::string Core::NewChannelId() {
  // 16 hex digits of prefix and at least 8 of counter: prefix 0x1f and count 10 give
  // 000000000000001f0000000a.
  return fmt::format("{:016x}{:08x}", channelPrefix_, ++channels_);
}

bool Core::RegisterVisitor(const std::shared_ptr<Visitor>& v) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Not claimable yet: until Announce has run, Claim treats the id as unknown.
  visitors_[v->ChannelId()] = VisitorEntry{v, false};
  return true;
}

bool Core::Announce(const std::shared_ptr<Visitor>& v, std::size_t account,
                    const proto::Bytes& connectedFrame) {
  std::shared_ptr<Session> control;
  {
    std::lock_guard lock(mu_);
    control = accounts_[account].control.lock();
    auto it = visitors_.find(v->ChannelId());
    if (!control || it == visitors_.end()) return false;
    // Set before the frame is sent, because the client may answer on another thread before
    // PushControl has returned.
    it->second.claimable = true;
  }
  if (control->PushControl(connectedFrame)) return true;
  // The client was not told, so the claim is taken back; the visitor itself stays registered for
  // its owner to remove.
  Withdraw(v->ChannelId());
  return false;
}

std::shared_ptr<Visitor> Core::Claim(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(channelId);
  if (it == visitors_.end() || !it->second.claimable) return nullptr;
  // Testing and clearing under one lock means that of two proxy connections naming the same
  // channel just one gets the visitor.
  it->second.claimable = false;
  return it->second.visitor;
}

// Ends the chance to claim but keeps the entry, so FindVisitor still finds the visitor. An unknown
// id is ignored.
void Core::Withdraw(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(channelId);
  if (it != visitors_.end()) it->second.claimable = false;
}

std::shared_ptr<Visitor> Core::FindVisitor(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(channelId);
  return it == visitors_.end() ? nullptr : it->second.visitor;
}

void Core::RemoveVisitor(const std::string& channelId) {
  std::shared_ptr<Visitor> last;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = visitors_.find(channelId);
  if (it == visitors_.end()) return;
  last = std::move(it->second.visitor);
  visitors_.erase(it);
}

std::shared_ptr<const TunnelInfo> Core::RouteHost(const std::string& host, bool https) const {
  const auto& routes = https ? httpsRoutes_ : httpRoutes_;
  // An exact match on lower-case keys, so the caller has to pass the host in lower case. The maps
  // do not change once the threads run, hence no lock.
  auto it = routes.find(host);
  return it == routes.end() ? nullptr : it->second;
}

void Core::ServerClose(const std::string& reason) {
  proto::Bytes frame;
  // The frame has empty metadata and carries the reason as its payload bytes.
  proto::AppendFrame(frame, proto::Message_SERVER_CLOSE, proto::EncodeMetaJSON({}),
                     {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  std::vector<std::shared_ptr<Session>> controls;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, s] : sessions_) {
      if (s->IsControl()) controls.push_back(s);
    }
    // Unlinks the control connections at once, so that Announce fails for new visitors while the
    // close frames are still on their way.
    for (auto& a : accounts_) a.control.reset();
  }
  for (auto& s : controls) s->CloseAfter(frame);
}

// Cuts control and proxy connections alike but leaves the listeners open, so clients can connect
// again.
void Core::DropAll() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, s] : sessions_) sessions.push_back(s);
  }
  for (auto& s : sessions) s->CloseNow();
}

ServerStats Core::Stats() const {
  ServerStats s;
  // The counters are read one after another before mu_ is taken, so they may be moments apart; the
  // two active counts belong to the same moment.
  s.ControlConnections = counters_.controlConnections;
  s.ProxyConnections = counters_.proxyConnections;
  s.Pairings = counters_.pairings;
  s.Visitors = counters_.visitors;
  s.BytesFromVisitors = counters_.bytesFromVisitors;
  s.BytesToVisitors = counters_.bytesToVisitors;
  s.HandshakeFailures = counters_.handshakeFailures;
  std::lock_guard lock(mu_);
  s.ActiveConnections = sessions_.size();
  s.ActiveVisitors = visitors_.size();
  return s;
}

}  // namespace quobel::tunnel_server

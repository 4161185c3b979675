#include "toolbox/server.h"

#include <httplib.h>

#include <algorithm>
#include <asio.hpp>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "toolbox/connections.h"
#include "toolbox/handler.h"
#include "toolbox/listen_socket.h"
#include "toolbox/response.h"
#include "toolbox/routes.h"

namespace quobel::toolbox {
namespace {

constexpr int kMaxRequestsPerConnection = 100;

// What the request being served on this thread asks of its connection. Set
// by serveTurn around the one request it hands to httplib, whose callbacks
// run synchronously on the same thread.
struct Turn {
  bool headParsed = false;      // otherwise httplib answered 400 or 414 itself
  bool bodyLeftUnread = false;  // answered without reading the whole body
};
thread_local Turn* currentTurn = nullptr;

void leaveBodyUnread() {
  if (currentTurn) currentTurn->bodyLeftUnread = true;
}

// httplib parses the requests and writes the answers; the connections are
// ours. A listener hands its accepted sockets to `admit`; the processor,
// which has none, serves the requests that serveTurn gives it.
class ConsoleHTTPServer final : public httplib::Server {
 public:
  explicit ConsoleHTTPServer(std::function<void(socket_t)> admit = {}) : admit_(std::move(admit)) {}

  // httplib closes its listening socket only when an accept loop ran; a
  // socket bound for a port that is then given up has to be closed by hand.
  void WidenBacklog() {
    if (socket_t sock = svr_sock_; sock != INVALID_SOCKET) WidenListenBacklog(sock);
  }

  void CloseUnserved() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }

  // One request from `strm`: head, body and answer. False when nothing could
  // be answered (the client had gone).
  bool ServeOne(httplib::Stream& strm, bool lastOne, bool& clientCloses) {
    return process_request(strm, lastOne, clientCloses, frameBody);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    admit_(sock);
    return true;
  }

  static void frameBody(httplib::Request& req) {
    if (currentTurn) currentTurn->headParsed = true;
    // A request that names neither a Content-Length nor a Transfer-Encoding
    // has no body; httplib would read one up to the end of the connection.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.set_header("Content-Length", "0");
    }
    // httplib reads bodies only for these methods; another one stays unread.
    const bool bodyRead = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                          req.method == "DELETE";
    if (!bodyRead && AnnouncesBody(req)) leaveBodyUnread();
  }

  std::function<void(socket_t)> admit_;
};

// The accept loop hands each socket on at once; nothing is queued here.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// httplib's view of one of our connections during a turn.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& c) : c_(c) {}

  bool is_readable() const override { return c_.WaitReadable(); }
  bool is_writable() const override { return c_.WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override { return c_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.RemoteIP();
    port = c_.RemotePort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.LocalIP();
    port = c_.LocalPort();
  }
  socket_t socket() const override { return c_.Native(); }

 private:
  Connection& c_;
};

}  // namespace

// What the worker threads need; they keep it alive after the server object
// is gone.
struct ToolboxServer::Shared {
  explicit Shared(const ToolboxOptions& opts)
      : ctx{opts.requests ? *opts.requests : inspect::globalRequestBuffer(),
            opts.blacklist ? *opts.blacklist : inspect::GetIPBlacklist(),
            opts.files ? *opts.files : toolboxFiles(),
            opts.replay,
            opts.customRequestTimeout,
            Outbound{}},
        handler(opts.listenAddr, ctx, opts.maxBody) {}

  // One request of `c`, on a worker thread.
  TurnEnd serveTurn(Connection& c) {
    Turn turn;
    currentTurn = &turn;
    ConnectionStream strm(c);
    const bool lastOne = c.Served() + 1 >= kMaxRequestsPerConnection;
    bool clientCloses = false;
    const bool answered = processor->ServeOne(strm, lastOne, clientCloses);
    currentTurn = nullptr;
    if (turn.bodyLeftUnread) return TurnEnd::Linger;
    // After a head that did not parse, nothing tells where the next request
    // would begin.
    if (!answered || !turn.headParsed || lastOne || clientCloses) return TurnEnd::Close;
    return TurnEnd::KeepAlive;
  }

  RouteContext ctx;
  ConsoleHandler handler;
  std::shared_ptr<ConsoleHTTPServer> processor;
};

struct ToolboxServer::Listener {
  std::shared_ptr<ConsoleHTTPServer> http;
  std::string address;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool BrowsersRefusePort(int port) {
  // The "bad ports" of the Fetch standard, which Chromium and Firefox refuse
  // to load anything from.
  static constexpr int kBad[] = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
      42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
      111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
      465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
      587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
      5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  return std::binary_search(std::begin(kBad), std::end(kBad), port);
}

namespace {

bool hasIPv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

std::string unbracketed(std::string addr) {
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  return addr;
}

// The address of the start line: localhost unless the console was opened to
// one specific other address.
std::string startURL(const std::string& listenAddr, int port) {
  const std::string host = unbracketed(listenAddr);
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    return fmt::format("http://localhost:{}", port);
  }
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

time_t wholeSeconds(std::chrono::milliseconds d) {
  return std::max<time_t>(1, static_cast<time_t>((d.count() + 999) / 1000));
}

void logPanic(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "unknown";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::Errorf("[Toolbox] panic serving {}: {}", req.path, what);
  res.headers.clear();
  WritePlainError(res, 500, "internal error");
}

// The body, read whole unless it passes `maxBody`; then, or when it cannot be
// read, `res` holds the answer and the rest of the body stays unread.
std::optional<std::string> readBody(const httplib::ContentReader& reader, std::size_t maxBody,
                                    httplib::Response& res) {
  std::string body;
  bool tooLarge = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (n > maxBody - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (read) return body;
  leaveBodyUnread();
  res.headers.clear();
  SetJSONHeaders(res);
  if (tooLarge) {
    WriteJSONError(res, 413, "request body too large");
  } else {
    WriteJSONError(res, 400, "failed to read body");
  }
  return std::nullopt;
}

// The server that processes the requests. The head checks run before any byte
// of a body is read (and before a "100 Continue"); every method and path then
// goes to our own router.
std::shared_ptr<ConsoleHTTPServer> newProcessor(const ToolboxOptions& opts,
                                                const ConsoleHandler& handler) {
  auto http = std::make_shared<ConsoleHTTPServer>();
  http->set_keep_alive_timeout(wholeSeconds(opts.idleTimeout));
  http->set_keep_alive_max_count(kMaxRequestsPerConnection);
  http->set_payload_max_length(opts.maxBody);
  http->set_exception_handler(logPanic);
  auto checkHead = [&handler](const httplib::Request& req, httplib::Response& res) {
    if (handler.CheckHead(req, res)) return true;
    if (AnnouncesBody(req)) leaveBodyUnread();
    return false;
  };
  http->set_expect_100_continue_handler(
      [checkHead](const httplib::Request& req, httplib::Response& res) {
        return checkHead(req, res) ? 100 : res.status;
      });
  http->set_pre_routing_handler([checkHead](const httplib::Request& req, httplib::Response& res) {
    return checkHead(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
  });
  const std::string all = "[\\s\\S]*";
  auto serve = [&handler](const httplib::Request& req, httplib::Response& res) {
    handler.Serve(req, res);
  };
  auto serveWithBody = [&handler, maxBody = opts.maxBody](const httplib::Request& req,
                                                          httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
    auto body = readBody(reader, maxBody, res);
    if (!body) return;
    httplib::Request whole = req;
    whole.body = std::move(*body);
    handler.Serve(whole, res);
  };
  http->Get(all, serve);
  http->Options(all, serve);
  http->Post(all, serveWithBody);
  http->Put(all, serveWithBody);
  http->Patch(all, serveWithBody);
  http->Delete(all, serveWithBody);
  return http;
}

// A listener: httplib's accept loop, which hands each socket to the gate.
std::shared_ptr<ConsoleHTTPServer> newListener(const std::string& addr,
                                               const std::shared_ptr<ConnectionGate>& gate) {
  const asio::ip::tcp protocol =
      addr.find(':') == std::string::npos ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  auto http = std::make_shared<ConsoleHTTPServer>(
      [gate, protocol](socket_t sock) { gate->Admit(sock, protocol); });
  http->new_task_queue = [] { return new HandOver; };
  http->set_socket_options(SetListenSocketOptions);
  http->set_tcp_nodelay(true);
  return http;
}

}  // namespace

util::Result<std::unique_ptr<ToolboxServer>> ToolboxServer::Start(ToolboxOptions opts) {
  std::unique_ptr<ToolboxServer> server(new ToolboxServer);
  server->shared_ = std::make_shared<Shared>(opts);
  server->shared_->processor = newProcessor(opts, server->shared_->handler);
  ConnectionLimits limits;
  limits.headTimeout = opts.headTimeout;
  limits.idleTimeout = opts.idleTimeout;
  limits.readTimeout = opts.readTimeout;
  limits.writeTimeout = opts.writeTimeout;
  limits.maxConnections = opts.maxConnections;
  limits.maxServing = opts.maxServing;
  server->gate_ = ConnectionGate::Start(
      limits, [shared = server->shared_](Connection& c) { return shared->serveTurn(c); });

  std::vector<std::string> addresses;
  if (opts.listenAddr.empty()) {
    addresses.push_back("127.0.0.1");
    if (hasIPv6Loopback()) addresses.push_back("::1");
  } else {
    addresses.push_back(unbracketed(opts.listenAddr));
  }

  const int lastPort = opts.firstPort + maxToolboxRetry - 1;
  for (int port = opts.firstPort; port <= lastPort; ++port) {
    if (BrowsersRefusePort(port)) continue;
    std::vector<std::unique_ptr<Listener>> bound;
    for (const std::string& addr : addresses) {
      auto l = std::make_unique<Listener>();
      l->http = newListener(addr, server->gate_);
      l->address = addr;
      if (!l->http->bind_to_port(addr, port)) break;
      l->http->WidenBacklog();
      bound.push_back(std::move(l));
    }
    if (bound.size() == addresses.size()) {
      server->port_ = port;
      server->addresses_ = addresses;
      server->listeners_ = std::move(bound);
      break;
    }
    for (auto& l : bound) l->http->CloseUnserved();
    log::Infof("[Toolbox] port {} in use, trying next...", port);
  }
  if (server->port_ == 0) {
    log::Errorf("[Toolbox] all ports {}-{} in use, toolbox server disabled", opts.firstPort,
                lastPort);
    return util::Fail(fmt::format("all ports {}-{} in use", opts.firstPort, lastPort));
  }

  if (!opts.listenAddr.empty()) {
    log::Warn("[Toolbox] toolbox_listen is set: the console listens on ", opts.listenAddr,
              " and can be reached from other machines");
  }
  const std::string url = startURL(opts.listenAddr, server->port_);
  for (std::size_t i = 0; i < server->listeners_.size(); ++i) {
    Listener* l = server->listeners_[i].get();
    l->thread = std::thread([l, url, first = i == 0] {
      if (first) log::Infof("[Toolbox] web interface started: {}", url);
      if (!l->http->listen_after_bind()) {
        log::Errorf("[Toolbox] server start failed: accept on {} failed", l->address);
      }
      l->done = true;
    });
  }
  return server;
}

ToolboxServer::~ToolboxServer() { Stop(); }

void ToolboxServer::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : listeners_) {
    // httplib ignores a stop that comes before its accept loop has begun.
    while (!l->http->is_running() && !l->done) std::this_thread::yield();
    l->http->stop();
    if (l->thread.joinable()) l->thread.join();
  }
  gate_->Stop();
}

int ToolboxServer::OpenConnections() const { return static_cast<int>(gate_->Open()); }

bool ToolboxServer::WaitConnectionsClosed(std::chrono::milliseconds timeout) const {
  return gate_->WaitClosed(timeout);
}

namespace {

std::mutex globalMu;
std::shared_ptr<ToolboxServer> globalServer;
bool globalStarting = false;
std::atomic<int> globalPort{0};

}  // namespace

util::Status StartToolboxServer(ToolboxOptions opts) {
  {
    std::lock_guard lock(globalMu);
    if (globalStarting || (globalServer && !globalServer->Stopped())) {
      return util::Fail("toolbox server already running");
    }
    globalStarting = true;
  }
  auto started = ToolboxServer::Start(std::move(opts));
  std::lock_guard lock(globalMu);
  globalStarting = false;
  if (!started) return util::Fail(started.error());
  globalPort = (*started)->Port();
  globalServer = std::move(*started);
  return {};
}

void stopToolboxServer() {
  std::shared_ptr<ToolboxServer> server = toolboxServer();
  if (!server) return;
  server->Stop();
  log::Infof("[Toolbox] server stopped");
}

int actualToolboxPort() { return globalPort; }

std::shared_ptr<ToolboxServer> toolboxServer() {
  std::lock_guard lock(globalMu);
  return globalServer;
}

}  // namespace quobel::toolbox

#include "toolbox/server.h"

#include <httplib.h>

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "log/log.h"
#include "toolbox/guard.h"
#include "toolbox/listen_socket.h"
#include "toolbox/mux.h"
#include "toolbox/response.h"
#include "toolbox/routes.h"

namespace quobel::toolbox {

// What the connection threads need; they keep it alive after the server
// object is gone.
struct ToolboxServer::Shared {
  explicit Shared(const ToolboxOptions& opts)
      : guard(opts.listenAddr),
        ctx{opts.requests ? *opts.requests : inspect::globalRequestBuffer(),
            opts.blacklist ? *opts.blacklist : inspect::GetIPBlacklist(),
            opts.files ? *opts.files : toolboxFiles(), opts.replay, opts.customRequestTimeout} {
    RegisterRoutes(mux, ctx);
  }

  void Serve(const httplib::Request& req, httplib::Response& res) const {
    if (guard.Allow(req, res)) mux.Serve(req, res);
  }

  void ConnectionStarted() {
    std::lock_guard lock(mu);
    ++connections;
  }
  void ConnectionEnded() {
    std::lock_guard lock(mu);
    if (--connections == 0) idle.notify_all();
  }

  RequestGuard guard;
  RouteContext ctx;
  ServeMux mux;

  mutable std::mutex mu;
  std::condition_variable idle;
  int connections = 0;
};

namespace {

// httplib closes its listening socket only when an accept loop ran; a socket
// bound for a port that is then given up has to be closed by hand.
class ConsoleHTTPServer final : public httplib::Server {
 public:
  void CloseUnserved() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }
};

}  // namespace

struct ToolboxServer::Listener {
  std::shared_ptr<ConsoleHTTPServer> http;
  std::string address;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

// httplib's pool would hold a thread per kept-alive connection and make stop
// wait for them; here each connection gets a thread of its own that keeps
// what it uses alive, and nothing waits for it.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::weak_ptr<httplib::Server> http,
                      std::shared_ptr<ToolboxServer::Shared> shared)
      : http_(std::move(http)), shared_(std::move(shared)) {}

  void enqueue(std::function<void()> fn) override {
    auto run = [http = http_.lock(), shared = shared_, fn] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Errorf("[Toolbox] connection crashed: {}", e.what());
      } catch (...) {
        log::Errorf("[Toolbox] connection crashed");
      }
      shared->ConnectionEnded();
    };
    shared_->ConnectionStarted();
    try {
      std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
      run();  // no thread to spare: serve it on the accepting thread
    }
  }

  void shutdown() override {}

 private:
  std::weak_ptr<httplib::Server> http_;
  std::shared_ptr<ToolboxServer::Shared> shared_;
};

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

std::shared_ptr<ConsoleHTTPServer> newHTTPServer(
    const ToolboxOptions& opts, const std::shared_ptr<ToolboxServer::Shared>& shared) {
  auto http = std::make_shared<ConsoleHTTPServer>();
  std::weak_ptr<httplib::Server> weak = http;
  http->new_task_queue = [weak, shared] { return new ThreadPerConnection(weak, shared); };
  http->set_socket_options(SetListenSocketOptions);
  http->set_tcp_nodelay(true);
  http->set_read_timeout(opts.readTimeout);
  http->set_write_timeout(opts.writeTimeout);
  http->set_keep_alive_timeout(wholeSeconds(opts.idleTimeout));
  http->set_keep_alive_max_count(100);
  http->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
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
      });
  // Every method and path goes to our own router.
  const std::string all = "[\\s\\S]*";
  auto serve = [shared](const httplib::Request& req, httplib::Response& res) {
    shared->Serve(req, res);
  };
  http->Get(all, serve);
  http->Post(all, serve);
  http->Put(all, serve);
  http->Patch(all, serve);
  http->Delete(all, serve);
  http->Options(all, serve);
  return http;
}

}  // namespace

util::Result<std::unique_ptr<ToolboxServer>> ToolboxServer::Start(ToolboxOptions opts) {
  std::unique_ptr<ToolboxServer> server(new ToolboxServer);
  server->shared_ = std::make_shared<Shared>(opts);

  std::vector<std::string> addresses;
  if (opts.listenAddr.empty()) {
    addresses.push_back("127.0.0.1");
    if (hasIPv6Loopback()) addresses.push_back("::1");
  } else {
    addresses.push_back(unbracketed(opts.listenAddr));
  }

  const int lastPort = opts.firstPort + maxToolboxRetry - 1;
  for (int port = opts.firstPort; port <= lastPort; ++port) {
    std::vector<std::unique_ptr<Listener>> bound;
    for (const std::string& addr : addresses) {
      auto l = std::make_unique<Listener>();
      l->http = newHTTPServer(opts, server->shared_);
      l->address = addr;
      if (!l->http->bind_to_port(addr, port)) break;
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
}

int ToolboxServer::OpenConnections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->connections;
}

bool ToolboxServer::WaitConnectionsClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, timeout, [&] { return shared_->connections == 0; });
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

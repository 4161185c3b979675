#pragma once

// The toolbox web console's HTTP server.
//
// By default it listens on loopback only (127.0.0.1, and ::1 where the machine
// has it) on the first free port from 4040 to 4049. Connections wait for their
// request heads on one event thread, with deadlines; up to `maxServing`
// requests are then served at once on worker threads (see connections.h).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inspect/blacklist.h"
#include "inspect/request_buffer.h"
#include "toolbox/replay.h"
#include "toolbox/toolbox_files.h"
#include "util/error.h"

namespace httplib {
class Server;
}

namespace quobel::toolbox {

class ConnectionGate;

inline constexpr int startToolboxPort = 4040;
inline constexpr int maxToolboxRetry = 10;

// Ports a browser will not load a page from (4045 is one of them): the port
// scan passes over them, since a console there could not be opened.
bool BrowsersRefusePort(int port);

struct ToolboxOptions {
  // The ports tried are firstPort .. firstPort + maxToolboxRetry - 1.
  int firstPort = startToolboxPort;
  // Empty: loopback only. Otherwise the one address to listen on ("0.0.0.0",
  // "192.168.1.20", "::"), as the configuration's toolbox_listen sets it; the
  // start then logs a warning, and Host headers naming that address are
  // accepted too.
  std::string listenAddr;

  // A request head must be complete this long after the connection opened,
  // or after the first byte of a kept-alive connection's next request.
  std::chrono::milliseconds headTimeout{10000};
  // For the rest of a request once its head is in (a large or chunked body).
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  // How long a kept-alive connection waits for its next request; announced
  // to clients in whole seconds.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxConnections = 64;
  std::size_t maxServing = 16;
  // Larger request bodies are refused with 413: room for a custom request
  // whose body is a few MiB of text.
  std::size_t maxBody = 4 * 1024 * 1024;
  ReplayTimeouts replay;
  std::chrono::milliseconds customRequestTimeout{30000};

  // Null: the process-wide buffer, store and built-in files. Anything set
  // must outlive the server, including connections still open after Stop.
  inspect::RequestBuffer* requests = nullptr;
  inspect::BlacklistStore* blacklist = nullptr;
  const FileSet* files = nullptr;
};

// One running console. Start and Stop may be called from any thread, Stop
// more than once.
class ToolboxServer {
 public:
  // Binds the first free port, starts serving and returns at once. Logs one
  // Info line per port in use; when every port is in use, logs the Error line
  // and fails.
  static util::Result<std::unique_ptr<ToolboxServer>> Start(ToolboxOptions opts);
  ~ToolboxServer();

  ToolboxServer(const ToolboxServer&) = delete;
  ToolboxServer& operator=(const ToolboxServer&) = delete;

  int Port() const { return port_; }
  // The addresses listened on, as "127.0.0.1", "::1".
  const std::vector<std::string>& Addresses() const { return addresses_; }

  // Closes the listeners and every open connection, and returns without
  // waiting for requests in progress: their clients see the connection end
  // at once, and their worker threads end when the request returns.
  void Stop();

  bool Stopped() const { return stopped_; }

  // Connections not yet closed, counting those whose request is still in
  // progress after Stop.
  int OpenConnections() const;
  // Waits until no connection is open; false when `timeout` passed first.
  bool WaitConnectionsClosed(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  ToolboxServer() = default;
  struct Listener;

  int port_ = 0;
  std::vector<std::string> addresses_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConnectionGate> gate_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopped_{false};
};

// The process-wide console. StartToolboxServer binds and starts serving on
// threads of its own, then returns; it fails (after logging) when no port is
// free or a console is already running. It is meant to be called once per
// process; tests may start again after a stop.
util::Status StartToolboxServer(ToolboxOptions opts = {});
// Stops the console if one was started, logging "[Toolbox] server stopped".
void stopToolboxServer();
// The bound port: 0 until a start succeeded, then that port (also after stop).
int actualToolboxPort();
// The console last started, or null; kept after stop.
std::shared_ptr<ToolboxServer> toolboxServer();

}  // namespace quobel::toolbox

#pragma once

// The console's connections before and between their requests.
//
// Every accepted connection waits on one event thread until its whole request
// head (and a small body with it) has arrived, within a deadline. Only then
// does a worker thread take it, for one request; a kept-alive connection then
// comes back to wait for its next request. Slow and idle clients therefore
// hold a socket and a small buffer, never a thread; at most `maxServing`
// requests are served at once, and at most `maxConnections` connections are
// open, the oldest waiting one giving way to a new one.

#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quobel::toolbox {

struct ConnectionLimits {
  // From the accept, or from the first byte of a kept-alive connection's next
  // request, until the request head is complete.
  std::chrono::milliseconds headTimeout{10000};
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // For the rest of a request while it is served (a large or chunked body).
  std::chrono::milliseconds readTimeout{30000};
  // For each write of an answer that the client does not take.
  std::chrono::milliseconds writeTimeout{30000};
  // How long a connection closed with its body unread is drained first, so
  // that the client gets to read the answer instead of a reset.
  std::chrono::milliseconds lingerTimeout{2000};
  std::size_t maxConnections = 64;
  std::size_t maxServing = 16;
  // A longer head is answered with 431 and the connection closed.
  std::size_t maxHead = 64 * 1024;
  // A body of at most this many bytes arrives whole before a worker takes
  // the request; a larger one is read by the worker.
  std::size_t maxWaitedBody = 64 * 1024;
};

// How a turn left its connection.
enum class TurnEnd {
  KeepAlive,  // wait for the next request
  Close,
  Linger,  // close, but drain what the client still sends first
};

class ConnectionGate;

// One accepted connection. The worker that serves a turn is the only one to
// touch it during that turn.
class Connection {
 public:
  Connection(asio::io_context& io, asio::ip::tcp::socket sock);

  // Worker side, during a turn. Read answers from what has arrived before
  // the socket, and waits no later than the turn's deadline: bytes read, 0 at
  // the end of the stream, -1 on an error or a time-out.
  long Read(char* data, std::size_t size);
  // Bytes written, or -1.
  long Write(const char* data, std::size_t size);
  bool WaitReadable();
  bool WaitWritable();

  socket_t Native() { return sock_.native_handle(); }
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }
  const std::string& LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }
  // Requests served on this connection before the current one.
  int Served() const { return served_; }

 private:
  friend class ConnectionGate;
  enum class State { Waiting, Ready, Serving, Lingering, Closed };

  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;
  std::string in_;  // received bytes; a turn takes them from inPos_ on
  std::size_t inPos_ = 0;
  std::size_t scanned_ = 0;  // how far in_ was searched for the end of the head
  State state_ = State::Waiting;
  // Which wait the event thread's handlers belong to; bumped by a close on
  // any thread.
  std::atomic<uint64_t> generation_{0};
  std::chrono::steady_clock::time_point since_;
  bool idle_ = false;  // waiting for a kept-alive connection's next request
  std::chrono::steady_clock::time_point turnDeadline_;
  std::chrono::milliseconds readTimeout_{0}, writeTimeout_{0};
  int served_ = 0;
  std::string remoteIP_, localIP_;
  int remotePort_ = 0, localPort_ = 0;
};

// Shared by the listeners of one console. Start, Admit and Stop may be called
// from any thread. Worker threads keep the gate alive while they run.
class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  // Serves the one request at the start of the connection's input; runs on a
  // worker thread and may block for as long as the request takes.
  using ServeFn = std::function<TurnEnd(Connection&)>;

  static std::shared_ptr<ConnectionGate> Start(ConnectionLimits limits, ServeFn serve);
  ~ConnectionGate();

  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Takes over an accepted socket.
  void Admit(socket_t sock, const asio::ip::tcp& protocol);

  // Ends every connection at once: waiting ones are closed, those being
  // served are shut down, so their clients see the end now, and closed by
  // their worker when its request returns. Returns without waiting for them.
  void Stop();

  // Connections not yet closed, counting those still served after Stop.
  std::size_t Open() const;
  // Waits until Open() is 0; false when `timeout` passed first.
  bool WaitClosed(std::chrono::milliseconds timeout) const;

 private:
  using ConnPtr = std::shared_ptr<Connection>;
  enum class Scan { NeedMore, Ready, TooLarge };

  ConnectionGate(ConnectionLimits limits, ServeFn serve);

  // Event thread.
  void admitted(const ConnPtr& c);
  bool makeRoom(const ConnPtr& c);
  void wait(const ConnPtr& c, bool idle);
  void readMore(const ConnPtr& c);
  void armTimer(const ConnPtr& c, std::chrono::milliseconds after);
  Scan scan(Connection& c) const;
  void dispatch(const ConnPtr& c);
  void refuseHead(const ConnPtr& c);
  void linger(const ConnPtr& c);
  void drain(const ConnPtr& c, std::shared_ptr<std::array<char, 4096>> buf);

  // Worker threads.
  void work(ConnPtr c);
  void afterTurn(const ConnPtr& c, TurnEnd end);

  // Any thread, with no operation of the event thread pending on `c`.
  void close(const ConnPtr& c);

  const ConnectionLimits limits_;
  const ServeFn serve_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  std::set<ConnPtr> open_;     // guarded by mu_
  std::deque<ConnPtr> ready_;  // heads complete, waiting for a worker; mu_
  std::size_t serving_ = 0;    // worker threads running; mu_
  bool stopped_ = false;       // mu_
};

}  // namespace quobel::toolbox

/*
 * Moves connections through a cycle of waiting for a request, being served and waiting again. An
 * admitted socket enters `open_` and goes to the event thread, which buffers input until a request
 * is complete, then starts a detached worker or queues the connection in `ready_`. After a turn
 * the worker closes the connection or posts it back to the event thread, and takes the next queued
 * one or ends. `mu_` guards the states and the shared containers, and a generation number lets
 * handlers notice that the wait they belong to is over.
 */
#include "toolbox/connections.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "toolbox/socket_io.h"

namespace quobel::toolbox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;

// The Content-Length counts the JSON text with its final newline, 37 bytes, and has to change
// along with the text.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 37\r\n"
    "Connection: close\r\n\r\n"
    "{\"error\":\"request header too large\"}\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The value of the first header `name` (lower case) in `head`, or none.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line, so it is never taken for a header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == head.npos ? head.npos : end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return a == lower(b); })) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// How many body bytes to wait for before a worker takes the request: the
// Content-Length when it is small enough, otherwise none (the worker reads
// the body, or refuses it).
std::size_t bodyToWaitFor(std::string_view head, std::size_t maxWaited) {
  // A client that sends Expect may hold its body back until it is answered, so waiting here would
  // only run into the time-out. A chunked body has no length to wait for.
  if (headerValue(head, "transfer-encoding") || headerValue(head, "expect")) return 0;
  auto length = headerValue(head, "content-length");
  if (!length) return 0;
  std::size_t n = 0;
  const char* last = length->data() + length->size();
  auto [end, ec] = std::from_chars(length->data(), last, n);
  // The whole value must be a number: "12 " or "5, 5" counts as no length, and the worker deals
  // with the body.
  if (ec != std::errc() || end != last || n > maxWaited) return 0;
  return n;
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

Connection::Connection(asio::io_context& io, asio::ip::tcp::socket sock)
    : sock_(std::move(sock)), timer_(io) {
  // The error code overloads keep a peer that has already gone from throwing; the address then
  // stays empty and the port 0.
  asio::error_code ec;
  if (auto remote = sock_.remote_endpoint(ec); !ec) {
    remoteIP_ = remote.address().to_string();
    remotePort_ = remote.port();
  }
  if (auto local = sock_.local_endpoint(ec); !ec) {
    localIP_ = local.address().to_string();
    localPort_ = local.port();
  }
}

bool Connection::WaitReadable() {
  // Buffered bytes count as readable. Asking the socket alone could wait out the deadline while
  // the request already lies in `in_`.
  return inPos_ < in_.size() || WaitSocket(Native(), SocketWait::Read, until(turnDeadline_));
}

bool Connection::WaitWritable() { return WaitSocket(Native(), SocketWait::Write, writeTimeout_); }

long Connection::Read(char* data, std::size_t size) {
  // httplib reads a head a byte at a time: the bytes taken are dropped from
  // the buffer once, when the turn is over.
  if (inPos_ < in_.size()) {
    const std::size_t n = std::min(size, in_.size() - inPos_);
    std::copy_n(in_.data() + inPos_, n, data);
    inPos_ += n;
    return static_cast<long>(n);
  }
  for (;;) {
    const long n = RecvSome(Native(), data, size);
    if (n >= 0) return n;
    // The clock is checked even after a successful wait, so a client trickling bytes cannot
    // stretch the turn past its deadline.
    if (n == -2 || !WaitSocket(Native(), SocketWait::Read, until(turnDeadline_)) ||
        Clock::now() >= turnDeadline_) {
      return -1;
    }
  }
}

// Gives either the full `size` or -1, never a partial count. Each wait has the whole write
// time-out to itself, so a slow client that keeps taking bytes is not cut off.
long Connection::Write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long n = SendSome(Native(), data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == -2 || !WaitSocket(Native(), SocketWait::Write, writeTimeout_)) {
      return -1;
    }
  }
  return static_cast<long>(size);
}

// The work guard keeps the event loop running while no connection has an operation pending.
ConnectionGate::ConnectionGate(ConnectionLimits limits, ServeFn serve)
    : limits_(limits), serve_(std::move(serve)), work_(asio::make_work_guard(io_)) {}

std::shared_ptr<ConnectionGate> ConnectionGate::Start(ConnectionLimits limits, ServeFn serve) {
  std::shared_ptr<ConnectionGate> gate(new ConnectionGate(limits, std::move(serve)));
  // The thread gets a plain pointer: a shared one would keep the destructor, and the Stop in it,
  // from running until someone else called Stop.
  gate->thread_ = std::thread([g = gate.get()] { g->io_.run(); });
  return gate;
}

ConnectionGate::~ConnectionGate() { Stop(); }

void ConnectionGate::Admit(socket_t native, const asio::ip::tcp& protocol) {
  asio::error_code ec;
  asio::ip::tcp::socket sock(io_);
  sock.assign(protocol, native, ec);
  if (ec) {
    // The socket object did not take the handle, so it has to be closed directly.
    httplib::detail::close_socket(native);
    return;
  }
  auto c = std::make_shared<Connection>(io_, std::move(sock));
  c->since_ = Clock::now();
  c->readTimeout_ = limits_.readTimeout;
  c->writeTimeout_ = limits_.writeTimeout;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so a connection is either turned away here or
    // seen by Stop when it goes through `open_`.
    if (stopped_) {
      c->sock_.close(ec);
      return;
    }
    open_.insert(c);
  }
  asio::post(io_, [this, c] { admitted(c); });
}

void ConnectionGate::admitted(const ConnPtr& c) {
  if (makeRoom(c)) wait(c, false);
}

// Past the bound, the connection that has waited longest for its request
// gives way: it is the likeliest to be a slow client, and a client that
// means it reconnects. When every other one is being served, `c` goes.
bool ConnectionGate::makeRoom(const ConnPtr& c) {
  ConnPtr victim;
  {
    std::lock_guard lock(mu_);
    // `c` is already in `open_`: with a bound of 64, the 65th connection makes the size 65 and one
    // has to go.
    if (open_.size() <= limits_.maxConnections) return true;
    for (const ConnPtr& other : open_) {
      const bool waiting = other->state_ == Connection::State::Waiting ||
                           other->state_ == Connection::State::Lingering;
      if (other != c && waiting && (!victim || other->since_ < victim->since_)) victim = other;
    }
  }
  // Called with the lock released, because close takes `mu_` itself. The result is false only when
  // `c` was the one closed, and the caller must then not wait on it.
  close(victim ? victim : c);
  return victim != nullptr;
}

void ConnectionGate::wait(const ConnPtr& c, bool idle) {
  {
    std::lock_guard lock(mu_);
    if (c->state_ == Connection::State::Closed) return;
    c->state_ = Connection::State::Waiting;
  }
  ++c->generation_;
  // Bytes beyond the finished turn stay and move to the front, so a request sent early is found by
  // the scan below without another read.
  c->in_.erase(0, c->inPos_);
  c->inPos_ = 0;
  // A new connection has waited since its admission; a kept-alive one since
  // its last answer.
  if (idle) c->since_ = Clock::now();
  // If part of the next request is already here, the head time-out applies instead of the longer
  // idle one.
  c->idle_ = idle && c->in_.empty();
  switch (scan(*c)) {
    case Scan::Ready:
      dispatch(c);
      return;
    case Scan::TooLarge:
      refuseHead(c);
      return;
    case Scan::NeedMore:
      break;
  }
  armTimer(c, c->idle_ ? limits_.idleTimeout : limits_.headTimeout);
  readMore(c);
}

void ConnectionGate::armTimer(const ConnPtr& c, std::chrono::milliseconds after) {
  c->timer_.expires_after(after);
  c->timer_.async_wait([this, c, gen = c->generation_.load()](const asio::error_code& ec) {
    // A cancelled wait reports an error, but one that had already expired when it was cancelled
    // does not; the generation catches it once the connection has moved on.
    if (ec || gen != c->generation_) return;
    close(c);
  });
}

void ConnectionGate::readMore(const ConnPtr& c) {
  const std::size_t old = c->in_.size();
  // The read writes straight into this added space, so `in_` must stay untouched until the handler
  // trims it. With 100 bytes held and 20 received, the size goes from 100 to 16484 and back to
  // 120.
  c->in_.resize(old + kReadChunk);
  c->sock_.async_read_some(
      asio::buffer(c->in_.data() + old, kReadChunk),
      [this, c, old, gen = c->generation_.load()](const asio::error_code& ec, std::size_t n) {
        c->in_.resize(old + n);
        if (gen != c->generation_) return;
        if (ec) {
          close(c);
          return;
        }
        if (c->idle_) {
          // The next request has begun: its head has the usual time.
          c->idle_ = false;
          armTimer(c, limits_.headTimeout);
        }
        switch (scan(*c)) {
          case Scan::Ready:
            c->timer_.cancel();
            dispatch(c);
            return;
          case Scan::TooLarge:
            c->timer_.cancel();
            refuseHead(c);
            return;
          case Scan::NeedMore:
            readMore(c);
        }
      });
}

ConnectionGate::Scan ConnectionGate::scan(Connection& c) const {
  const std::string_view in(c.in_);
  // The blank line may be split between two reads, so the search steps back three bytes: if 10
  // bytes were searched and bytes 7 to 9 are "\r\n\r", it resumes at 7.
  const std::size_t from = c.scanned_ >= 3 ? c.scanned_ - 3 : 0;
  const std::size_t end = in.find("\r\n\r\n", from);
  if (end == std::string_view::npos) {
    c.scanned_ = in.size();
    // At the limit with no end in sight, a complete head could only be longer than allowed.
    return in.size() >= limits_.maxHead ? Scan::TooLarge : Scan::NeedMore;
  }
  const std::size_t headLength = end + 4;
  if (headLength > limits_.maxHead) return Scan::TooLarge;
  const std::size_t body = bodyToWaitFor(in.substr(0, headLength), limits_.maxWaitedBody);
  // A 200-byte head announcing a 50-byte body is ready at 250 bytes.
  return in.size() >= headLength + body ? Scan::Ready : Scan::NeedMore;
}

void ConnectionGate::dispatch(const ConnPtr& c) {
  ++c->generation_;
  // The bytes of this turn will be dropped from `in_`, so the search for the next head has to
  // begin at 0.
  c->scanned_ = 0;
  c->turnDeadline_ = Clock::now() + limits_.readTimeout;
  bool startWorker = false;
  {
    std::lock_guard lock(mu_);
    if (c->state_ == Connection::State::Closed) return;
    if (stopped_) {
      startWorker = false;
    } else if (serving_ < limits_.maxServing) {
      // Counted before the thread exists, so that the bound on workers holds; a failed thread
      // start takes it back below.
      ++serving_;
      c->state_ = Connection::State::Serving;
      startWorker = true;
    } else {
      c->state_ = Connection::State::Ready;
      ready_.push_back(c);
      return;
    }
  }
  if (!startWorker) {
    close(c);
    return;
  }
  try {
    // The worker is detached, so its shared pointer is what keeps the gate alive while it runs.
    std::thread([self = shared_from_this(), c]() mutable { self->work(std::move(c)); }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu_);
      --serving_;
    }
    close(c);
  }
}

void ConnectionGate::refuseHead(const ConnPtr& c) {
  ++c->generation_;
  c->in_.clear();
  c->inPos_ = 0;
  // The text is a constant with static storage, so it outlives the asynchronous write.
  asio::async_write(c->sock_, asio::buffer(kHeadTooLarge.data(), kHeadTooLarge.size()),
                    [this, c](const asio::error_code& ec, std::size_t) {
                      if (ec) {
                        close(c);
                      } else {
                        linger(c);
                      }
                    });
}

void ConnectionGate::linger(const ConnPtr& c) {
  {
    std::lock_guard lock(mu_);
    if (c->state_ == Connection::State::Closed) return;
    c->state_ = Connection::State::Lingering;
  }
  ++c->generation_;
  // The wait starts afresh here, which also sets the connection's rank when room has to be made.
  c->since_ = Clock::now();
  c->in_.clear();
  c->in_.shrink_to_fit();
  c->inPos_ = 0;
  asio::error_code ignored;
  // Only the sending side ends: the client sees the answer is complete while its remaining bytes
  // can still be read.
  c->sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Armed once and not renewed by drain, so the time-out bounds the whole drain however much the
  // client sends.
  armTimer(c, limits_.lingerTimeout);
  drain(c, std::make_shared<std::array<char, 4096>>());
}

void ConnectionGate::drain(const ConnPtr& c, std::shared_ptr<std::array<char, 4096>> buf) {
  // The handler holds the shared buffer, which keeps it alive during the read and lets the next
  // read use it again.
  c->sock_.async_read_some(asio::buffer(*buf), [this, c, buf, gen = c->generation_.load()](
                                                   const asio::error_code& ec, std::size_t) {
    if (gen != c->generation_) return;
    if (ec) {
      close(c);
      return;
    }
    drain(c, buf);
  });
}

void ConnectionGate::work(ConnPtr c) {
  for (;;) {
    // Stays Close when serving throws, so a connection left in an unknown state is not used again.
    TurnEnd end = TurnEnd::Close;
    try {
      end = serve_(*c);
    } catch (const std::exception& e) {
      log::Errorf("[Toolbox] connection crashed: {}", e.what());
    } catch (...) {
      log::Errorf("[Toolbox] connection crashed");
    }
    // Has to come before afterTurn, which may hand the connection to the event thread; the worker
    // must not touch it after that.
    ++c->served_;
    afterTurn(c, end);

    std::lock_guard lock(mu_);
    // Finding the queue empty and giving up the worker's place happen under one lock. Otherwise
    // dispatch could queue a connection in between, counting on a worker that is about to end.
    if (ready_.empty()) {
      --serving_;
      return;
    }
    c = std::move(ready_.front());
    ready_.pop_front();
    c->state_ = Connection::State::Serving;
    // The deadline set on queueing is replaced, so time spent waiting for a worker does not
    // shorten the turn.
    c->turnDeadline_ = Clock::now() + limits_.readTimeout;
  }
}

void ConnectionGate::afterTurn(const ConnPtr& c, TurnEnd end) {
  {
    // Posted under the lock: a stop that comes later still lets the event
    // thread run it; after a stop the event thread is gone and the worker
    // closes.
    std::lock_guard lock(mu_);
    if (!stopped_ && end != TurnEnd::Close) {
      // Posted rather than called, since the timer and the asynchronous reads belong to the event
      // thread. The state stays Serving until the handler runs, so makeRoom does not pick this
      // connection meanwhile.
      asio::post(io_, [this, c, end] {
        if (end == TurnEnd::KeepAlive) {
          wait(c, true);
        } else {
          linger(c);
        }
      });
      return;
    }
  }
  close(c);
}

void ConnectionGate::close(const ConnPtr& c) {
  {
    std::lock_guard lock(mu_);
    // Makes a second close do nothing, whichever thread comes first.
    if (c->state_ == Connection::State::Closed) return;
    c->state_ = Connection::State::Closed;
    // `c` must not refer to the element inside `open_`, because erasing would destroy it while it
    // is still in use below.
    open_.erase(c);
    if (open_.empty()) closed_.notify_all();
  }
  // Raised before the cancelling, so handlers that this close wakes find themselves outdated and
  // leave the connection alone.
  ++c->generation_;
  asio::error_code ignored;
  c->timer_.cancel();
  c->sock_.close(ignored);
}

void ConnectionGate::Stop() {
  std::vector<ConnPtr> queued;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Only shut down, not closed, so that the handle stays valid for a worker still using it.
    for (const ConnPtr& c : open_) ShutdownSocket(c->Native());
    // Queued connections have neither a worker nor a pending read that would close them, so they
    // are closed here, from a copy because close takes the lock again.
    queued.assign(ready_.begin(), ready_.end());
    ready_.clear();
  }
  for (const ConnPtr& c : queued) close(c);
  // The waiting connections now read their end and close; then the event
  // thread has nothing left to do.
  work_.reset();
  // A thread cannot join itself, so the join is left out when Stop runs on the event thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t ConnectionGate::Open() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool ConnectionGate::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so with nothing open this returns true at once, and
  // `mu_` is released during the wait so that close can get in.
  return closed_.wait_for(lock, timeout, [&] { return open_.empty(); });
}

}  // namespace quobel::toolbox

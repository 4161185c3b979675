// quobel-benchtool: the local services and the load generators that
// bench/run.py drives. Every command prints JSON lines on standard output.
//
//   serve [--threads=N]
//       TCP echo, UDP echo and a tiny kept-alive HTTP responder on loopback
//       ports; prints {"tcp_echo":P,"udp_echo":P,"http":P} and runs until
//       standard input closes.
//   latency --port=P [--count=2000] [--warm=10]
//       Sequential new connections, each sending one byte and waiting for its
//       echo; connect time included. Prints the percentiles in microseconds.
//   concurrency --port=P [--conns=10000] [--bytes=4096] [--parallel=500]
//       Opens CONNS connections that each send BYTES distinct bytes and check
//       the echo byte for byte, keeping every connection open. When all are
//       done it prints {"event":"open",...} and waits for a line on standard
//       input before it closes them and prints the result.
//   udp --port=P [--seconds=10] [--size=1200] [--window=128]
//       Echoed datagrams per second with at most WINDOW in flight; a window
//       that sees no echo for 20 ms is written off as lost.

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// With this token an await hands back a tuple that starts with the error code instead of throwing.
// That is why the awaits below are unpacked as [ec, ...] and tested by hand.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// --name=value options; a bare --name is "1".
class Options {
 public:
  // Parsing starts at index first, and arguments without leading dashes are skipped. The split is
  // at the first equals sign, so --a=b=c stores b=c under a. When a name is repeated, the last
  // value wins.
  Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.substr(0, 2) != "--") continue;
      a.remove_prefix(2);
      const auto eq = a.find('=');
      if (eq == std::string_view::npos) {
        values_[std::string(a)] = "1";
      } else {
        values_[std::string(a.substr(0, eq))] = std::string(a.substr(eq + 1));
      }
    }
  }
  std::string Text(const std::string& name, std::string def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
  }
  // Text that does not start with a number makes std::stol throw. A bare --port reads as 1,
  // because the constructor stores "1" for it.
  long Int(const std::string& name, long def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : std::stol(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

// The flush matters when standard output is a pipe: the line would otherwise sit in the stdio
// buffer while the harness waits for it.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The host has to be a numeric address, since make_address does no name lookup and throws on
// anything else.
tcp::endpoint Target(const Options& o) {
  return {asio::ip::make_address(o.Text("host", "127.0.0.1")),
          static_cast<unsigned short>(o.Int("port", 0))};
}

// The calling thread is one of the workers, so threads=4 starts three more, and 1 or less starts
// none. Returns once the context is stopped or has no work left.
void RunThreads(asio::io_context& ioc, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

// ---- serve -----------------------------------------------------------------

awaitable<void> EchoSession(tcp::socket s) {
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    // The end of the stream arrives as an error too. Leaving the loop ends the coroutine, which
    // owns the socket and so closes it.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    if (ec) break;
    // The next read waits for this write to finish, because both use the same buffer.
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow);
    (void)w;
    if (wec) break;
  }
}

// Content-Length has to match the body: 12 characters of text and the newline make 13. A
// kept-alive client finds the end of the response by it.
constexpr std::string_view kHttpResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

// GET requests without bodies; pipelined requests are answered together.
awaitable<void> HttpSession(tcp::socket s) {
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  std::string in;
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
    if (ec) break;
    in.append(buf, n);
    out.clear();
    std::size_t pos;
    // Each blank line ends one request and earns one response. An incomplete request stays in the
    // string, so a terminator split between two reads is still found. Two and a half requests in
    // one read give two responses now and the third when its rest arrives.
    while ((pos = in.find("\r\n\r\n")) != std::string::npos) {
      in.erase(0, pos + 4);
      out.append(kHttpResponse);
    }
    // No request is complete yet, so there is nothing to write.
    if (out.empty()) continue;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), nothrow);
    (void)w;
    if (wec) break;
  }
}

// Spawns one detached session per connection and goes straight back to accepting. The acceptor is
// held by reference and has to outlive the loop.
template <class Session>
awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Session session) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      // Closing the acceptor, as Serve does at shutdown, completes the pending accept with this
      // error and ends the loop.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: back off instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await t.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(s)), asio::detached);
  }
}

// Binds to port 0, so the system picks a free port, which Serve then reads from local_endpoint.
// The largest allowed backlog lets a burst of new connections queue until the accept loop reaches
// them.
tcp::acceptor Listen(asio::io_context& ioc) {
  tcp::acceptor a(ioc);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  return a;
}

int Serve(const Options& o) {
  asio::io_context ioc;
  auto echo = Listen(ioc);
  auto http = Listen(ioc);
  // On a context of its own that nobody runs: a socket of `ioc` would be in
  // its threads' epoll set, and every datagram would wake one of them for
  // nothing (edge-triggered readiness), taking CPU from the processes under
  // test.
  asio::io_context udpIo;
  udp::socket udpSock(udpIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udpSock.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  udpSock.set_option(asio::socket_base::send_buffer_size(4 << 20));
  asio::co_spawn(ioc, AcceptLoop(echo, EchoSession), asio::detached);
  asio::co_spawn(ioc, AcceptLoop(http, HttpSession), asio::detached);
  // Both acceptors are listening and the UDP socket is bound by now, so a client may use the ports
  // as soon as it reads this line. Datagrams that come before the UDP thread starts wait in the
  // socket's buffer.
  PrintLine(fmt::format(R"({{"tcp_echo":{},"udp_echo":{},"http":{}}})",
                        echo.local_endpoint().port(), udpSock.local_endpoint().port(),
                        http.local_endpoint().port()));

  // Blocking UDP echo on a thread of its own: one socket, one datagram at a time.
  std::thread udpThread([&] {
    // Larger than any UDP payload, so a datagram is not cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = udpSock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return;
      if (ec) continue;
      // A failed send is ignored; to the client it looks like a lost datagram.
      udpSock.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  });
  // The harness ends the services by closing our standard input (or killing us).
  std::thread stdinWatch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // Posted so that the acceptors are closed on a thread running the context, not on this one.
    // The stop makes run() return even while sessions are still open, which lets RunThreads join
    // its pool.
    asio::post(ioc, [&] {
      echo.close();
      http.close();
      ioc.stop();
    });
  });
  RunThreads(ioc, static_cast<int>(o.Int("threads", 4)));
  stdinWatch.join();
  std::fflush(stdout);
  // Returning instead would destroy udpThread while it is joinable, which calls std::terminate.
  // _Exit runs no destructors and need not flush stdio, hence the explicit flush before it.
  std::_Exit(0);  // the UDP thread is blocked in a receive
}

// ---- latency ---------------------------------------------------------------

// Completes with the operation's error, or timed_out when the deadline passes.
template <class Op>
awaitable<std::error_code> WithTimeout(Op op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, and the await resumes after both have ended,
  // so references held by op stay valid until then. A failing op returns its error as a value
  // rather than throwing, so it wins the race at once instead of waiting for the deadline.
  auto r = co_await (std::move(op) || timer.async_wait(nothrow));
  // Index 1 means that the timer finished first.
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(r);
}

// Connecting and exchanging have a limit of 10 seconds each, so one call may take about 20
// seconds. The socket belongs to the caller and is left open, which the warm-up relies on.
awaitable<std::error_code> OneByteRoundTrip(tcp::socket& s, const tcp::endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  (void)ex;
  // The closure is a named local because its coroutine reaches the captures through it, so it has
  // to live until the await is over. The same holds for exchange below.
  auto connect = [&]() -> awaitable<std::error_code> {
    auto [ec] = co_await s.async_connect(ep, nothrow);
    co_return ec;
  };
  if (auto ec = co_await WithTimeout(connect(), std::chrono::seconds(10))) co_return ec;
  std::error_code ignored;
  // Set after connecting, because async_connect is what opens the socket; before that there is no
  // descriptor to set it on.
  s.set_option(tcp::no_delay(true), ignored);
  auto exchange = [&]() -> awaitable<std::error_code> {
    std::uint8_t out = 'x';
    std::uint8_t in = 0;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(&out, 1), nothrow);
    (void)w;
    if (wec) co_return wec;
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(&in, 1), nothrow);
    (void)r;
    if (rec) co_return rec;
    // A wrong byte is reported as an error of its own, so it counts as a failure and not as a fast
    // answer.
    co_return in == out ? std::error_code{} : asio::error::fault;
  };
  co_return co_await WithTimeout(exchange(), std::chrono::seconds(10));
}

// Takes a copy because it sorts, and picks the nearest sample without interpolating. For 2000
// samples, p=0.99 gives 0.99 * 1999 + 0.5 = 1979.51, so index 1979, and p=1.0 gives the last one.
// No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

awaitable<void> LatencyRun(const Options& o, std::string& result) {
  auto ex = co_await asio::this_coro::executor;
  const auto ep = Target(o);
  // Warm-up: connections open together, so a pool behind the target fills.
  const long warm = o.Int("warm", 10);
  {
    // Holding the sockets keeps the warm-up connections open side by side; dropping each one after
    // its round trip would leave a single connection open at a time. Their errors are ignored, as
    // nothing here is measured.
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (long i = 0; i < warm; ++i) {
      held.push_back(std::make_unique<tcp::socket>(ex));
      co_await OneByteRoundTrip(*held.back(), ep);
    }
    held.clear();
    // The pause gives the target time to deal with the closed connections before timing starts.
    asio::steady_timer settle(ex, std::chrono::milliseconds(300));
    co_await settle.async_wait(nothrow);
  }
  const long count = o.Int("count", 2000);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  long errors = 0;
  std::string firstError;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    // A new socket per sample. It is closed at the end of the pass, after t1 is taken, so closing
    // is not part of the latency.
    tcp::socket s(ex);
    const auto t0 = Clock::now();
    const auto ec = co_await OneByteRoundTrip(s, ep);
    const auto t1 = Clock::now();
    // Failures are counted but left out of the percentiles and the mean; a 10 second timeout would
    // otherwise swamp them.
    if (ec) {
      ++errors;
      if (firstError.empty()) firstError = ec.message();
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double mean = 0;
  for (double x : us) mean += x;
  if (!us.empty()) mean /= static_cast<double>(us.size());
  result = fmt::format(
      R"({{"count":{},"ok":{},"errors":{},"first_error":"{}","p50_us":{:.1f},"p90_us":{:.1f},)"
      R"("p99_us":{:.1f},"max_us":{:.1f},"mean_us":{:.1f},"seconds":{:.3f}}})",
      count, us.size(), errors, firstError, Percentile(us, 0.5), Percentile(us, 0.9),
      Percentile(us, 0.99), Percentile(us, 1.0), mean, seconds);
}

// The coroutine writes into result by reference. run() returns when it has finished and no work is
// left, and after that the result may be read.
int Latency(const Options& o) {
  asio::io_context ioc(1);
  std::string result;
  asio::co_spawn(ioc, LatencyRun(o, result), asio::detached);
  ioc.run();
  PrintLine(result);
  return 0;
}

// ---- concurrency -----------------------------------------------------------

// The distinct bytes that connection `index` sends.
std::vector<std::uint8_t> Pattern(std::size_t index, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // Adding 1 keeps the seed of connection 0 from being zero, a state the shifts below could never
  // leave. The multiplier is odd, so different indexes give different seeds modulo 2^64.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (index + 1);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

struct ConcurrencyState {
  // One instance lives in ConcurrencyRun and is shared by reference with its workers. next is the
  // first index not yet claimed. When the workers have returned normally, ok + failed + mismatched
  // equals conns, and held has ok entries.
  tcp::endpoint ep;
  std::size_t conns = 0;
  std::size_t bytes = 0;
  std::size_t next = 0;
  std::size_t ok = 0;
  std::size_t failed = 0;
  std::size_t mismatched = 0;
  std::string firstError;
  std::vector<std::unique_ptr<tcp::socket>> held;
};

awaitable<void> ConcurrencyWorker(ConcurrencyState& st) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> in;
  while (st.next < st.conns) {
    // There is no await between the test and the increment, so two workers on the one thread
    // cannot claim the same index.
    const std::size_t index = st.next++;
    auto s = std::make_unique<tcp::socket>(ex);
    const auto out = Pattern(index, st.bytes);
    // Sizes the buffer, since async_read fills it exactly, and clears what the previous connection
    // left in it.
    in.assign(st.bytes, 0);
    auto exchange = [&]() -> awaitable<std::error_code> {
      auto [ec] = co_await s->async_connect(st.ep, nothrow);
      if (ec) co_return ec;
      std::error_code ignored;
      s->set_option(tcp::no_delay(true), ignored);
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(out), nothrow);
      (void)w;
      if (wec) co_return wec;
      auto [rec, r] = co_await asio::async_read(*s, asio::buffer(in), nothrow);
      (void)r;
      co_return rec;
    };
    // One limit covers connecting, sending and receiving together.
    const auto ec = co_await WithTimeout(exchange(), std::chrono::seconds(60));
    if (ec) {
      ++st.failed;
      if (st.firstError.empty()) st.firstError = ec.message();
      // The socket is destroyed here, so a failed connection is closed and does not appear among
      // the open ones.
      continue;
    }
    if (in != out) {
      ++st.mismatched;
      continue;
    }
    ++st.ok;
    // Moving the socket into held keeps the connection open after this pass.
    st.held.push_back(std::move(s));
  }
}

awaitable<void> ConcurrencyRun(const Options& o, std::string& result) {
  auto ex = co_await asio::this_coro::executor;
  ConcurrencyState st;
  st.ep = Target(o);
  st.conns = static_cast<std::size_t>(o.Int("conns", 10000));
  st.bytes = static_cast<std::size_t>(o.Int("bytes", 4096));
  st.held.reserve(st.conns);
  // At least one worker is needed: with none, nothing would cancel allDone and the wait would last
  // its full 24 hours.
  const long parallel = std::max(1L, o.Int("parallel", 500));
  const auto start = Clock::now();
  // The workers share one thread, so the counters need no lock.
  auto group = std::make_shared<std::size_t>(0);
  // Serves as a signal rather than a clock: the last worker to finish cancels it, which ends the
  // wait below. The error from that cancellation is the normal outcome and is ignored.
  asio::steady_timer allDone(ex, std::chrono::hours(24));
  for (long i = 0; i < parallel; ++i) {
    // This handler runs whether the worker returned or threw, so an exception cannot leave the
    // count short.
    asio::co_spawn(ex, ConcurrencyWorker(st), [&, group](std::exception_ptr) {
      if (++*group == static_cast<std::size_t>(parallel)) allDone.cancel();
    });
  }
  co_await allDone.async_wait(nothrow);
  const double setup = std::chrono::duration<double>(Clock::now() - start).count();
  PrintLine(fmt::format(R"({{"event":"open","open":{},"setup_s":{:.3f}}})", st.held.size(), setup));

  // The harness samples memory now and answers with a line.
  std::string line;
  // Blocks the context's only thread on purpose: the workers are done, and the held connections
  // stay open until the line comes. End of input releases it as well.
  std::getline(std::cin, line);
  for (auto& s : st.held) {
    std::error_code ignored;
    s->close(ignored);
  }
  result = fmt::format(
      R"({{"conns":{},"bytes":{},"ok":{},"failed":{},"mismatched":{},"first_error":"{}",)"
      R"("setup_s":{:.3f}}})",
      st.conns, st.bytes, st.ok, st.failed, st.mismatched, st.firstError, setup);
}

int Concurrency(const Options& o) {
  asio::io_context ioc(1);
  std::string result;
  asio::co_spawn(ioc, ConcurrencyRun(o, result), asio::detached);
  ioc.run();
  PrintLine(result);
  return 0;
}

// ---- udp -------------------------------------------------------------------

struct UdpState {
  // sent doubles as the next sequence number. What is in flight is sent - received - writtenOff,
  // and the window limits that.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t writtenOff = 0;
  std::uint64_t duplicates = 0;
  // Indexed by sequence number; true once that datagram's echo has been counted.
  std::vector<bool> seen;
  bool sending = true;
};

// Runs beside the send loop on the same thread, so the shared state needs no lock. It works while
// the sender is suspended in an await, and ends when UdpRun closes the socket.
awaitable<void> UdpReceiver(udp::socket& s, UdpState& st, asio::steady_timer& wake) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_receive(asio::buffer(buf), nothrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // Anything shorter than 8 bytes cannot hold a sequence number. Other receive errors are
    // skipped, so they do not end the run.
    if (ec || n < 8) continue;
    std::uint64_t seq = 0;
    // Reads the number with its highest byte first, as the sender wrote it: final bytes 1 and 2
    // after six zeros give 1 * 256 + 2 = 258.
    for (int i = 0; i < 8; ++i) seq = seq << 8 | buf[static_cast<std::size_t>(i)];
    if (seq >= st.seen.size()) continue;
    // A repeated echo must not raise received, or it would open the window for a datagram that is
    // still missing.
    if (st.seen[seq]) {
      ++st.duplicates;
      continue;
    }
    st.seen[seq] = true;
    ++st.received;
    // Wakes the sender if it is waiting on a full window; otherwise this has no effect.
    wake.cancel();
  }
}

awaitable<void> UdpRun(const Options& o, std::string& result) {
  auto ex = co_await asio::this_coro::executor;
  const auto tep = Target(o);
  udp::socket s(ex, udp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  s.set_option(asio::socket_base::send_buffer_size(4 << 20));
  // Connecting lets async_send go without an address and makes the system drop datagrams from
  // other senders.
  s.connect(udp::endpoint(tep.address(), tep.port()));
  UdpState st;
  // The sequence number takes 8 bytes, so a smaller size is raised to 8.
  const auto size = static_cast<std::size_t>(std::max(8L, o.Int("size", 1200)));
  const auto window = static_cast<std::uint64_t>(std::max(1L, o.Int("window", 128)));
  const auto seconds = std::chrono::milliseconds(o.Int("seconds", 10) * 1000);
  asio::steady_timer wake(ex);
  asio::co_spawn(ex, UdpReceiver(s, st, wake), asio::detached);
  std::vector<std::uint8_t> out(size, 0x5a);
  const auto start = Clock::now();
  const auto end = start + seconds;
  while (Clock::now() < end) {
    // With 300 sent, 172 received and none written off, 128 are in flight, so the default window
    // is full and the loop waits.
    if (st.sent - st.received - st.writtenOff >= window) {
      wake.expires_after(std::chrono::milliseconds(20));
      // An error means that the receiver cancelled the wait because an echo came, so the loop goes
      // back to check the window and the clock. No error means that the full 20 ms passed.
      auto [ec] = co_await wake.async_wait(nothrow);
      // No echo for 20 ms: what is in flight is taken as lost.
      if (!ec) st.writtenOff = st.sent - st.received;
      continue;
    }
    const std::uint64_t seq = st.sent;
    // Grown before sending, so the receiver finds a slot for the echo. The size goes from 0 to
    // 65536 and then to 196608, with the new entries false.
    if (seq >= st.seen.size()) st.seen.resize(st.seen.size() * 2 + 65536);
    for (int i = 0; i < 8; ++i)
      out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    auto [ec, n] = co_await s.async_send(asio::buffer(out), nothrow);
    (void)n;
    // A failed send is not counted, so the next pass uses the same sequence number and leaves no
    // gap.
    if (ec) continue;
    ++st.sent;
  }
  // Taken before the drain, so the pause does not lower the rates, though echoes that arrive
  // during it still count as received.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Echoes still on their way.
  asio::steady_timer drain(ex, std::chrono::milliseconds(300));
  co_await drain.async_wait(nothrow);
  std::error_code ignored;
  // Ends the receiver's pending read; without this it would keep the context busy and run() would
  // not return.
  s.close(ignored);
  // Based on echoes that really came back, not on writtenOff: 2000 sent and 1990 received give
  // 0.5. Nothing sent gives 0 instead of a division by zero.
  const double loss =
      st.sent ? 100.0 * static_cast<double>(st.sent - st.received) / static_cast<double>(st.sent)
              : 0;
  result = fmt::format(R"({{"size":{},"sent":{},"received":{},"duplicates":{},"loss_pct":{:.3f},)"
                       R"("sent_per_s":{:.0f},"echoed_per_s":{:.0f},"seconds":{:.3f}}})",
                       size, st.sent, st.received, st.duplicates, loss,
                       static_cast<double>(st.sent) / elapsed,
                       static_cast<double>(st.received) / elapsed, elapsed);
}

int Udp(const Options& o) {
  asio::io_context ioc(1);
  std::string result;
  asio::co_spawn(ioc, UdpRun(o, result), asio::detached);
  ioc.run();
  PrintLine(result);
  return 0;
}

}  // namespace

// Exits with 2 for a missing or unknown command and with 1 when a command throws. Options start at
// index 2, after the program name and the command.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s serve|latency|concurrency|udp [--name=value...]\n", argv[0]);
    return 2;
  }
  const std::string_view cmd = argv[1];
  const Options o(argc, argv, 2);
  try {
    if (cmd == "serve") return Serve(o);
    if (cmd == "latency") return Latency(o);
    if (cmd == "concurrency") return Concurrency(o);
    if (cmd == "udp") return Udp(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchtool %s: %s\n", argv[1], e.what());
    return 1;
  }
  std::fprintf(stderr, "benchtool: unknown command %s\n", argv[1]);
  return 2;
}

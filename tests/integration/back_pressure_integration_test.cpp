// The data path when the sockets fill: visitors and a local service with small
// socket buffers that stop reading until the other end's writer is held up, so
// that every hop in between (the client's writes to the local service and to
// the server, the server's writes to the visitor and to the client) meets a
// socket that takes part of a write or none. Every byte must arrive, in order,
// also when a side closes while bytes are still on their way.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "support/local_services.h"

namespace quobel::integration {
namespace {

using tcp = asio::ip::tcp;
using testing::MakeTunnel;

// Small enough that a paused reader holds its writer up after a few KiB on
// its own hop (the kernel doubles it and keeps its own minimum).
constexpr int kSmallBuffer = 4096;
// The proxy connections' buffers on the server's side: small enough that a
// few MiB fill every hop, large enough for the records of a gathered write.
constexpr int kProxyBuffer = 64 * 1024;
constexpr auto kGuard = 30s;

// Each 8-byte word holds the stream's id and the word's position, so a lost,
// repeated or moved chunk shows where.
std::string Pattern(std::size_t n, std::uint32_t stream) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t word = (std::uint64_t{stream} << 40) | (i / 8);
    out[i] = static_cast<char>(word >> (8 * (i % 8)));
  }
  return out;
}

// Where `got` first differs from `want`, for a failure that says where.
std::string Mismatch(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
         " bytes, first difference at " + std::to_string(i);
}

// How far one direction's writer has gone, and how often it found the socket
// full for a while: the reader of that direction waits on it to go on. Any
// thread.
class Progress {
 public:
  void Wrote(std::size_t n) {
    Update([&] { written_ += n; });
  }
  void Done() {
    Update([&] { done_ = true; });
  }
  void Stalled() {
    Update([&] { ++stalls_; });
  }
  // Calls `then` on `io` once the writer has written `bytes`, has stalled
  // once more, or has finished.
  void WhenWritten(std::size_t bytes, asio::io_context& io, std::function<void()> then) {
    std::lock_guard lock(mu_);
    Waiter w{bytes, stalls_, &io, std::move(then)};
    if (Ready(w)) {
      asio::post(io, std::move(w.then));
    } else {
      waiters_.push_back(std::move(w));
    }
  }
  // Drops the waits of a reader that gave up.
  void Forget(asio::io_context& io) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.io == &io; });
  }

 private:
  struct Waiter {
    std::size_t bytes;
    int stalls;
    asio::io_context* io;
    std::function<void()> then;
  };
  bool Ready(const Waiter& w) const { return written_ >= w.bytes || stalls_ > w.stalls || done_; }
  template <class F>
  void Update(F change) {
    std::lock_guard lock(mu_);
    change();
    std::erase_if(waiters_, [&](Waiter& w) {
      if (!Ready(w)) return false;
      asio::post(*w.io, std::move(w.then));
      return true;
    });
  }
  std::mutex mu_;
  std::size_t written_ = 0;
  int stalls_ = 0;
  bool done_ = false;
  std::vector<Waiter> waiters_;
};

// Sizes of the writes in turn: single bytes, a record's payload and one more,
// and writes larger than one gathered send.
constexpr std::size_t kWriteSizes[] = {1, 100, 16384, 16385, 3, 70000, 300007, 8};
// The first pause of a reader lasts until its writer has found its socket
// full for kStall, which on loopback means every hop in between is full; each
// later one until the writer is kLead ahead, more than the small buffers at
// the reader's end hold. Between pauses a reader reads kPauseEvery bytes.
// kStall only decides how full the hops get, never what arrives.
constexpr auto kStall = 100ms;
constexpr std::size_t kLead = 192 * 1024;
constexpr std::size_t kPauseEvery = 512 * 1024;

// One end of a connection (a visitor or the local service's side), on an
// io_context of its own that Run drives on the calling thread: it writes its
// bytes in mixed sizes, telling `sent` how far it got, and meanwhile reads up
// to `limit` bytes (or to the end) with pauses that wait on `received`, the
// writer on the other side. The guard timer only keeps a broken data path
// from hanging the run.
class Endpoint {
 public:
  // Connected or accepted by the caller before Run.
  tcp::socket& Socket() { return socket_; }
  struct Outcome {
    std::string received;
    asio::error_code writeError;
  };
  Outcome Run(std::string bytes, Progress& sent, bool closeAfter, std::size_t limit,
              Progress& received) {
    bytes_ = std::move(bytes);
    sent_ = &sent;
    closeAfter_ = closeAfter;
    limit_ = limit;
    received_ = &received;
    socket_.non_blocking(true);
    guard_.expires_after(kGuard);
    guard_.async_wait([this](asio::error_code ec) {
      if (!ec) socket_.shutdown(tcp::socket::shutdown_both, ec);
    });
    WriteNext();
    Pause(SIZE_MAX);
    io_.run();
    received.Forget(io_);
    return {std::move(got_), writeError_};
  }

 private:
  void WriteNext() {
    while (written_ < bytes_.size()) {
      const std::size_t size = std::min(kWriteSizes[chunk_ % std::size(kWriteSizes)] - inChunk_,
                                        bytes_.size() - written_);
      asio::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(bytes_.data() + written_, size), ec);
      if (ec == asio::error::would_block) {
        stall_.expires_after(kStall);
        stall_.async_wait([this](asio::error_code sec) {
          if (!sec) sent_->Stalled();
        });
        socket_.async_wait(tcp::socket::wait_write, [this](asio::error_code wec) {
          stall_.cancel();
          if (wec) return WriteEnded(wec);
          WriteNext();
        });
        return;
      }
      if (ec) return WriteEnded(ec);
      // A write that the socket took in part goes on with the rest.
      written_ += n;
      inChunk_ += n;
      sent_->Wrote(n);
      if (inChunk_ == kWriteSizes[chunk_ % std::size(kWriteSizes)]) ++chunk_, inChunk_ = 0;
    }
    WriteEnded({});
  }
  void WriteEnded(asio::error_code ec) {
    writeError_ = ec;
    sent_->Done();
    if (closeAfter_) socket_.shutdown(tcp::socket::shutdown_send, ec);
    writing_ = false;
    MaybeFinish();
  }
  void Pause(std::size_t until) {
    received_->WhenWritten(until, io_, [this] {
      nextPause_ = got_.size() + kPauseEvery;
      ReadNext();
    });
  }
  void ReadNext() {
    if (got_.size() >= limit_) return ReadEnded();
    if (got_.size() >= nextPause_) return Pause(got_.size() + kLead);
    const std::size_t want = std::min(sizeof buf_, limit_ - got_.size());
    socket_.async_read_some(asio::buffer(buf_, want), [this](asio::error_code ec, std::size_t n) {
      got_.append(buf_, n);
      if (ec) return ReadEnded();
      ReadNext();
    });
  }
  void ReadEnded() {
    reading_ = false;
    MaybeFinish();
  }
  void MaybeFinish() {
    if (!writing_ && !reading_) guard_.cancel();
  }

  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::steady_timer guard_{io_};
  asio::steady_timer stall_{io_};
  std::string bytes_;
  Progress* sent_ = nullptr;
  Progress* received_ = nullptr;
  bool closeAfter_ = false;
  std::size_t limit_ = 0;
  std::size_t written_ = 0, chunk_ = 0, inChunk_ = 0;
  bool writing_ = true, reading_ = true;
  asio::error_code writeError_;
  std::size_t nextPause_ = 0;
  std::string got_;
  char buf_[4096];
};

// What one visitor sends and expects. The visitor's first 8 bytes are its
// stream's first word, which tells the local service whose connection it is.
struct Plan {
  std::uint32_t id;
  std::size_t up;              // visitor to local service
  std::size_t down;            // local service to visitor
  bool visitorCloses = false;  // the visitor closes after its bytes, while they are on their way
  bool serviceCloses = false;  // the local service closes after its bytes
};

std::uint32_t DownStream(std::uint32_t id) { return id | 0x8000; }

// A local service with small socket buffers that reads and writes each
// connection as its visitor's plan says, on a thread per connection.
class SlowService {
 public:
  explicit SlowService(std::map<std::uint32_t, Plan> plans) : plans_(std::move(plans)) {
    acceptor_.open(tcp::v4());
    // Accepted sockets take these over, before the window is agreed.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
    acceptor_.set_option(asio::socket_base::send_buffer_size(kSmallBuffer));
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    accept_ = std::thread([this] { AcceptAll(); });
  }
  ~SlowService() { Join(); }
  // Once every connection has been served.
  void Join() {
    if (accept_.joinable()) accept_.join();
    for (auto& t : serving_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // After Join: what went wrong with `id`'s connection, empty when every byte arrived.
  std::string Result(std::uint32_t id) {
    std::lock_guard lock(mu_);
    const auto it = results_.find(id);
    return it == results_.end() ? "local service: never served" : it->second;
  }
  // The visitor side's handle on one direction.
  Progress& Up(std::uint32_t id) { return progress_.at(id).up; }
  Progress& Down(std::uint32_t id) { return progress_.at(id).down; }

 private:
  struct Directions {
    Progress up, down;
  };

  void AcceptAll() {
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      auto end = std::make_unique<Endpoint>();
      asio::error_code ec;
      acceptor_.accept(end->Socket(), ec);
      if (ec) return;
      serving_.emplace_back([this, end = std::move(end)] { Serve(*end); });
    }
  }

  void Serve(Endpoint& end) {
    tcp::socket& s = end.Socket();
    // The first word names the visitor.
    std::string head(8, '\0');
    asio::error_code ec;
    asio::read(s, asio::buffer(head), ec);
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<std::uint8_t>(head[i]);
    const auto id = static_cast<std::uint32_t>(word >> 40);
    const auto it = plans_.find(id);
    if (ec || it == plans_.end()) return;
    const Plan& plan = it->second;
    auto& progress = progress_.at(id);
    auto outcome = end.Run(Pattern(plan.down, DownStream(id)), progress.down, plan.serviceCloses,
                           plan.visitorCloses ? SIZE_MAX : plan.up - 8, progress.up);
    std::string result = Mismatch(head + outcome.received, Pattern(plan.up, id));
    if (!result.empty()) result = "local service: " + result;
    if (outcome.writeError) result += " local service write: " + outcome.writeError.message();
    std::lock_guard lock(mu_);
    results_[id] = result;
  }

  std::map<std::uint32_t, Plan> plans_;
  std::map<std::uint32_t, Directions> progress_ = [this] {
    std::map<std::uint32_t, Directions> m;
    for (const auto& [id, plan] : plans_) m[id];
    return m;
  }();
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread accept_;
  std::vector<std::thread> serving_;
  std::mutex mu_;
  std::map<std::uint32_t, std::string> results_;
};

// One visitor: connects with small buffers, writes its bytes while it reads
// the local service's with pauses; empty when every byte came back right.
std::string RunVisitor(std::uint16_t port, const Plan& plan, SlowService& service) {
  Endpoint end;
  tcp::socket& s = end.Socket();
  s.open(tcp::v4());
  // Before the connection, so that the window is agreed small.
  s.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
  s.set_option(asio::socket_base::send_buffer_size(kSmallBuffer));
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "connect: " + ec.message();
  auto outcome = end.Run(Pattern(plan.up, plan.id), service.Up(plan.id), plan.visitorCloses,
                         plan.serviceCloses ? SIZE_MAX : plan.down, service.Down(plan.id));
  if (outcome.writeError) return "visitor write: " + outcome.writeError.message();
  const std::string result = Mismatch(outcome.received, Pattern(plan.down, DownStream(plan.id)));
  return result.empty() ? result : "visitor: " + result;
}

class BackPressureTest : public ClientFixture {
 protected:
  // Runs every plan as a visitor of one TCP tunnel, all at once.
  void RunAll(const std::vector<Plan>& plans) {
    std::map<std::uint32_t, Plan> byId;
    for (const auto& p : plans) byId[p.id] = p;
    SlowService service(byId);
    tunnel_server::AccountConfig account;
    account.Token = "token-1";
    account.Tunnels = {MakeTunnel("TCP", service.Port())};
    // The hops next to the paused readers fill first and most: the server's
    // writes to the visitor and the client's to the local service.
    auto config = testing::MakeTestServerConfig({account});
    config.VisitorSendBuffer = kSmallBuffer;
    config.ClientSocketBuffer = kProxyBuffer;
    StartServer(std::move(config));
    timing_.localSendBuffer = kSmallBuffer;
    StartClient("token-1");
    ASSERT_TRUE(WaitStatus("online")) << "status " << Status();
    const std::uint16_t port = server_->server().TunnelPort(0, 0);

    std::vector<std::string> visitorResults(plans.size());
    std::vector<std::thread> visitors;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      visitors.emplace_back([&, i] { visitorResults[i] = RunVisitor(port, plans[i], service); });
    }
    for (auto& t : visitors) t.join();
    service.Join();
    for (std::size_t i = 0; i < plans.size(); ++i) {
      SCOPED_TRACE("visitor " + std::to_string(plans[i].id));
      EXPECT_EQ(visitorResults[i], "");
      EXPECT_EQ(service.Result(plans[i].id), "");
    }
  }
};

constexpr std::size_t kMiB = 1 << 20;

TEST_F(BackPressureTest, LargeTransfersBothWaysAtOnceThroughPausedReaders) {
  RunAll({{1, 6 * kMiB, 6 * kMiB}});
}

TEST_F(BackPressureTest, ManyVisitorsAtOnceEachGetTheirOwnBytes) {
  std::vector<Plan> plans;
  for (std::uint32_t id = 1; id <= 8; ++id) plans.push_back({id, kMiB + id * 4099, kMiB - id * 77});
  RunAll(plans);
}

TEST_F(BackPressureTest, BytesOnTheirWayWhenASideClosesAllArrive) {
  // The visitor closes its sending side once the socket took its last byte,
  // long before a paused local service has read it; and the other way round.
  RunAll({{1, 3 * kMiB, 0, true, false}, {2, 8, 3 * kMiB, false, true}});
}

}  // namespace
}  // namespace quobel::integration

/*
 * Gives tests blocking calls on the far ends of loopback connections while the client's handlers
 * run on the runtime's own loops. Each far end owns a private io_context that turns only inside
 * RunWithin, on the calling test thread, so a test reads as sequential steps. VisitorRig joins
 * such pairs into a proxy connection, a pool and visitors; the two sides meet through sockets,
 * atomic counters and the lock in HandOutConnManager. Teardown has a fixed order, because handlers
 * link to each other and the links may be cut only where no read loop uses them.
 */
#include "data_path_rig.h"

#include <future>

#include "support/test_certs.h"

namespace quobel::tunnel::testing {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Runs one asynchronous operation on the test's own context for at most
// kIoTimeout; the operation is cancelled when it has not completed by then.
template <class Start, class Cancel>
std::error_code RunWithin(asio::io_context& io, Start start, Cancel cancel) {
  std::optional<std::error_code> result;
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // restart.
  io.restart();
  start([&](std::error_code ec, auto&&...) { result = ec; });
  io.run_for(kIoTimeout);
  if (result) return *result;
  // The handler refers to result and to the caller's buffers, so the cancelled operation is run to
  // its end before they go out of scope. What it reports then is dropped.
  cancel();
  io.restart();
  io.run();
  return asio::error::timed_out;
}

// An orderly end, a TLS stream cut without its closing alert, and a reset all count as the end, so
// ReadToEnd does not tell a clean close from an abrupt one.
bool IsEnd(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

template <class Stream>
class StreamPeer final : public PeerEnd {
 public:
  template <class... Args>
  explicit StreamPeer(Args&&... args) : stream_(io_, std::forward<Args>(args)...) {}

  asio::io_context& io() { return io_; }
  Stream& stream() { return stream_; }

  ::testing::AssertionResult Send(std::span<const std::uint8_t> bytes) override {
    const auto ec = Run([&](auto h) {
      asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), std::move(h));
    });
    if (ec) return ::testing::AssertionFailure() << "send: " << ec.message();
    return ::testing::AssertionSuccess();
  }
  using PeerEnd::Send;

  // Fails, and gives none of the bytes, if the stream ends or kIoTimeout passes before n have
  // come.
  util::Result<proto::Bytes> Read(std::size_t n) override {
    proto::Bytes out(n);
    const auto ec =
        Run([&](auto h) { asio::async_read(stream_, asio::buffer(out), std::move(h)); });
    if (ec) return util::Fail("read of " + std::to_string(n) + " bytes: " + ec.message());
    return out;
  }

  util::Result<proto::Bytes> ReadToEnd() override {
    proto::Bytes out;
    std::array<std::uint8_t, 65536> chunk;
    for (;;) {
      // Each read has its own kIoTimeout, so the whole may take longer while bytes keep coming.
      std::size_t got = 0;
      const auto ec = Run([&](auto h) {
        stream_.async_read_some(asio::buffer(chunk),
                                [&got, h = std::move(h)](std::error_code e, std::size_t n) mutable {
                                  got = n;
                                  h(e);
                                });
      });
      // Appended before ec is looked at, so that bytes delivered along with an error are kept.
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      if (IsEnd(ec)) return out;
      if (ec) {
        return util::Fail("read to the end after " + std::to_string(out.size()) +
                          " bytes: " + ec.message());
      }
    }
  }

  // Acts on the socket below any TLS layer, so no TLS closing alert is sent. Errors are ignored,
  // which lets a test close an end that is already gone.
  void Close() override {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  template <class Start>
  std::error_code Run(Start start) {
    return RunWithin(io_, std::move(start), [this] {
      std::error_code ignored;
      stream_.lowest_layer().cancel(ignored);
    });
  }

 private:
  // Declared before stream_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  Stream stream_;
};

using TcpPeer = StreamPeer<tcp::socket>;
using TlsPeer = StreamPeer<asio::ssl::stream<tcp::socket>>;

}  // namespace

asio::ssl::context& ServerTlsContext() {
  // Never deleted, so TLS streams may refer to it until the process ends.
  static asio::ssl::context* ctx = [] {
    const auto& certs = quobel::testing::GetTestCerts();
    auto* c = new asio::ssl::context(asio::ssl::context::tls_server);
    c->use_certificate_chain_file(certs.serverChain.string());
    c->use_private_key_file(certs.serverKey.string(), asio::ssl::context::pem);
    c->load_verify_file(certs.ca.string());
    // Without the second flag, a client that presents no certificate would still complete the
    // handshake.
    c->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return c;
  }();
  return *ctx;
}

const TlsConfig& ClientTlsConfig() {
  static const TlsConfig cfg = [] {
    const auto& certs = quobel::testing::GetTestCerts();
    auto loaded =
        LoadTlsConfig(certs.clientCert.string(), certs.clientKey.string(), certs.ca.string());
    // A throw leaves the static uninitialised, so the next call tries to load again.
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return *loaded;
  }();
  return cfg;
}

std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

proto::Bytes AsBytes(std::string_view s) { return proto::Bytes(s.begin(), s.end()); }

// Steps a wrapping 32-bit generator and takes bits 16 to 23 of each state, since the lowest bits
// repeat after a few steps. Equal seeds give equal text. With seed 0, x starts at 1 and the first
// step makes it 1103527590; shifted by 16 that is 16838, whose low byte 0xC6 is the first
// character.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

proto::Bytes RawFrame(proto::Message_MessageType type, std::string_view metaText,
                      std::string_view data) {
  proto::Bytes out;
  const auto bytes = AsBytes(data);
  proto::AppendFrame(out, type, metaText, bytes);
  return out;
}

proto::Message_Meta VisitorMeta(std::string channelId, std::string remoteIp,
                                std::string proxyType) {
  proto::Message_Meta meta;
  meta.ChannelId = std::move(channelId);
  meta.ServerId = "srv";
  meta.RemoteIp = std::move(remoteIp);
  meta.RemoteConfigList = std::vector<proto::RemoteConfig>{
      {7000, 8080, "127.0.0.1", "web", std::move(proxyType), "example.test", ""}};
  return meta;
}

util::Result<proto::Message> PeerEnd::ReceiveFrame() {
  for (;;) {
    auto head = Read(4);
    if (!head) return util::Fail(head.error());
    // The head is the length of what follows it, high byte first: 00 00 01 02 means 258 more
    // bytes. The shifted bytes are widened first, as a shift by 24 could reach the sign bit of an
    // int.
    const std::size_t total = (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) |
                              (std::size_t{(*head)[2]} << 8) | (*head)[3];
    auto body = Read(total);
    if (!body) return util::Fail(body.error());
    // DecodeMessage gets the whole frame, length included, so the body is put back behind its
    // head.
    head->insert(head->end(), body->begin(), body->end());
    proto::ByteReader reader{*head, 0};
    auto m = proto::DecodeMessage(&reader);
    if (!m) return util::Fail(m.error());
    if (m->Type != proto::Message_KEEPALIVE) return m;
  }
}

ConnPair MakeTcpPair(const Executor& ex) {
  auto peer = std::make_unique<TcpPeer>();
  // Port 0 lets the system pick a free one. The acceptor listens from its construction, so the
  // blocking connect completes through the backlog before accept is called, and one thread can do
  // both.
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  peer->stream().connect(acceptor.local_endpoint());
  tcp::socket accepted(ex);
  acceptor.accept(accepted);
  accepted.set_option(tcp::no_delay(true));
  peer->stream().set_option(tcp::no_delay(true));
  return {std::move(peer), std::make_shared<TcpConn>(std::move(accepted))};
}

ConnPair MakeTlsPair(const Executor& ex) {
  auto peer = std::make_unique<TlsPeer>(ServerTlsContext());
  tcp::acceptor acceptor(peer->io(), {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  // The dial runs on ex while this thread accepts and does the server's half of the handshake, so
  // ex needs a loop that runs on another thread.
  auto dial =
      asio::co_spawn(ex, DialTls(ex, "127.0.0.1", port, ClientTlsConfig()), asio::use_future);
  acceptor.accept(peer->stream().lowest_layer());
  peer->stream().lowest_layer().set_option(tcp::no_delay(true));
  const auto ec = peer->Run([&](auto h) {
    peer->stream().async_handshake(asio::ssl::stream_base::server, std::move(h));
  });
  if (ec) throw std::runtime_error("server handshake: " + ec.message());
  // The server's half can finish before the client's coroutine returns, so the dial gets a wait of
  // its own.
  if (dial.wait_for(kIoTimeout) != std::future_status::ready) {
    throw std::runtime_error("the client's dial did not complete");
  }
  auto conn = dial.get();
  if (!conn) throw std::runtime_error("client dial: " + conn.error().message());
  return {std::move(peer), *conn};
}

UdpEnd::UdpEnd(const Executor& ex) {
  socket_.open(udp::v4());
  socket_.bind({asio::ip::address_v4::loopback(), 0});
  // Both sockets are bound before either connects, as each needs the other's port. Once connected,
  // each receives datagrams from the other alone.
  udp::socket local(ex, {asio::ip::address_v4::loopback(), 0});
  local.connect(socket_.local_endpoint());
  socket_.connect(local.local_endpoint());
  conn = std::make_shared<UdpConn>(std::move(local));
}

::testing::AssertionResult UdpEnd::Send(std::string_view datagram) {
  std::error_code ec;
  socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  if (ec) return ::testing::AssertionFailure() << "send: " << ec.message();
  return ::testing::AssertionSuccess();
}

util::Result<std::string> UdpEnd::Receive() {
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::string buf(65536, '\0');
  std::size_t got = 0;
  const auto ec = RunWithin(
      io_,
      [&](auto h) {
        socket_.async_receive(asio::buffer(buf),
                              [&got, h = std::move(h)](std::error_code e, std::size_t n) mutable {
                                got = n;
                                h(e);
                              });
      },
      [this] {
        std::error_code ignored;
        socket_.cancel(ignored);
      });
  if (ec) return util::Fail("receive: " + ec.message());
  buf.resize(got);
  return buf;
}

awaitable<util::Result<ConnHandlerPtr>> HandOutConnManager::Create(
    std::shared_ptr<ProxyServerConnPoolManager>) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> gate;
  {
    // The lock ends with this block: held across the suspension below, it would block Hold and
    // Open.
    std::lock_guard lk(mu_);
    if (held_) {
      // This time is never reached, so the wait lasts until Open cancels the timer.
      gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      gate_ = gate;
    }
  }
  if (gate) {
    // Raised after gate_ is set, so a test that sees the count go up knows that Open will find the
    // gate.
    ++waiting_;
    co_await gate->async_wait(use_nothrow);
    --waiting_;
  }
  // Looked up after the wait, so a handler that went away meanwhile shows as a failed dial.
  auto conn = conn_.lock();
  if (!conn) co_return util::Fail("dial tcp 127.0.0.1:1: connect: connection refused");
  co_return conn;
}

void HandOutConnManager::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void HandOutConnManager::Open() {
  std::lock_guard lk(mu_);
  held_ = false;
  // A timer must not be used from two threads at once, so the cancel is posted to the timer's own
  // executor. With no dial held, gate_ is null and nothing is posted.
  if (auto g = std::exchange(gate_, nullptr)) asio::post(g->get_executor(), [g] { g->cancel(); });
}

std::string TransportName(Transport t) { return t == Transport::Tls ? "Tls" : "Tcp"; }

VisitorRig::VisitorRig(Transport transport, bool poolMoves) {
  proxyLoop = runtime.context().get_executor();
  // Asks until the answer differs from proxyLoop, so the runtime must have a second loop.
  do {
    localLoop = runtime.executor();
  } while (localLoop == proxyLoop);

  Timing timing;
  timing.connErrorPause = std::chrono::milliseconds(10);

  control = std::make_shared<ConnHandler>(proxyLoop);
  auto cp = MakeTcpPair(control->strand());
  controlServer = std::move(cp.peer);
  // Control is bound but gets no read loop here; what is written to it arrives at controlServer.
  control->Bind(cp.conn, std::make_shared<ProxyMessageHandler>(nullptr, control, "secret", timing));

  proxy = std::make_shared<ConnHandler>(proxyLoop);
  auto pp =
      transport == Transport::Tls ? MakeTlsPair(proxy->strand()) : MakeTcpPair(proxy->strand());
  server = std::move(pp.peer);
  proxyConn = std::make_shared<WatchedConn>(pp.conn);
  manager = std::make_shared<HandOutConnManager>(proxy);
  pool = std::make_shared<ProxyServerConnPoolManager>(10, manager);
  pool->Init();
  std::function<Executor()> nextLoop;
  if (poolMoves) nextLoop = [to = localLoop] { return to; };
  auto pmh = std::make_shared<ProxyMessageHandler>(pool, proxy, "", timing, nextLoop);
  // As the dialler does: usable at once, before the loop has started.
  proxy->Bind(proxyConn, pmh);
  spawnListen(proxy, proxyConn, pmh, proxyListening_);
}

void VisitorRig::spawnListen(const ConnHandlerPtr& h, ConnPtr conn, MessageHandlerPtr mh,
                             const std::shared_ptr<std::atomic<int>>& count) {
  // Counted before the spawn, so a loop that has not started yet is not taken for one that ended.
  // The completion handler shares the counter, not the rig, and drops any exception from Listen.
  ++*count;
  asio::co_spawn(h->strand(), h->Listen(std::move(conn), std::move(mh)),
                 [count](std::exception_ptr) { --*count; });
}

VisitorRig::~VisitorRig() {
  // A dial still held would keep its coroutine suspended, so the gate opens first.
  manager->Open();
  // Linked handlers point at each other; they are unlinked so that they can
  // go, where no read loop reads the links meanwhile.
  auto unlink = [this] {
    proxy->SetNextConn(nullptr);
    for (auto& v : visitors_) v->SetNextConn(nullptr);
  };
  if (!drainAtEnd) {
    // The visitors' loops run on the proxy's strand (they moved there).
    std::promise<void> done;
    // The lambda's references stay valid because this thread waits for it. The rig must therefore
    // not be destroyed on the proxy's strand, where that wait would never end.
    asio::post(proxy->strand(), [&] {
      unlink();
      done.set_value();
    });
    done.get_future().wait();
    return;
  }
  // A loop's pending work may hold what belongs to another loop: every read
  // loop ends before the runtime takes the loops down. The visitors end
  // first, then the proxy connection, as when the server ends a visit.
  for (auto& v : visitors_) v->Remove();
  // A loop that does not end is reported as a test failure, and the teardown goes on.
  if (!Eventually([&] { return visitorsListening_->load() == 0; })) {
    ADD_FAILURE() << visitorsListening_->load() << " visitors' read loops did not end";
  }
  proxy->Remove();
  control->Remove();
  if (!Eventually([&] { return proxyListening_->load() == 0; })) {
    ADD_FAILURE() << "the proxy connection's read loop did not end";
  }
  // With the read loops over, this thread may cut the links itself. Members then go in reverse
  // order of declaration, so the runtime outlives the handlers, the manager and the pool.
  unlink();
}

VisitorRig::Visitor VisitorRig::StartVisitor(Local local, bool movable, proto::Message_Meta meta) {
  Visitor v;
  // The handler comes first because the local socket is made on its strand.
  v.handler = std::make_shared<ConnHandler>(localLoop);
  ConnPtr inner;
  if (local == Local::Tcp) {
    auto p = MakeTcpPair(v.handler->strand());
    v.service = std::move(p.peer);
    inner = p.conn;
  } else {
    v.udp = std::make_unique<UdpEnd>(v.handler->strand());
    inner = v.udp->conn;
  }
  v.conn = std::make_shared<WatchedConn>(inner, movable);
  v.mh = std::make_shared<RealServerMessageHandler>(control, pool, "secret", std::move(meta));
  spawnListen(v.handler, v.conn, v.mh, visitorsListening_);
  // Kept so that the destructor can remove and unlink the visitor even if the test has dropped its
  // own copy.
  visitors_.push_back(v.handler);
  return v;
}

::testing::AssertionResult VisitorRig::SendToProxy(std::span<const std::uint8_t> bytes) {
  if (auto sent = server->Send(bytes); !sent) return sent;
  sentToProxy_ += bytes.size();
  // Compares running totals: after sends of 100 and 50 bytes it waits for 150. Bytes sent through
  // server directly raise only BytesRead and would end the wait early. Read does not yet mean
  // handled.
  if (!Eventually([&] { return proxyConn->BytesRead() >= sentToProxy_; })) {
    return ::testing::AssertionFailure() << "the proxy connection read " << proxyConn->BytesRead()
                                         << " of " << sentToProxy_ << " bytes";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quobel::tunnel::testing

#include "tunnel_server/visitor.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tunnel_server/http_route.h"
#include "tunnel_server/session.h"
#include "tunnel_server/tls_stream.h"
#include "tunnel_server/wire.h"
#include "udpio/datagrams.h"

namespace quobel::tunnel_server {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Visitor bytes kept while no proxy connection has claimed the visitor yet.
constexpr std::size_t kPrePairingLimit = 256u << 10;
// Bytes queued towards one visitor before the proxy's reader has to wait.
constexpr std::size_t kDownLimit = 1u << 20;
// How long a closing visitor may take to answer our end with its own.
constexpr auto kLinger = std::chrono::seconds(2);
// A read is framed in place and mostly written from there at once; one that
// has to be queued takes the buffer along when it is at least this size, else
// it is copied into a frame of its own size so that queued frames do not pin
// 64 KiB each.
constexpr std::size_t kInPlaceMin = 16u << 10;
// Datagrams read together after a wake-up of a UDP tunnel: slots per receive,
// and receives before the loop lets its other work run.
constexpr std::size_t kBurstSlots = 16;
constexpr std::size_t kBurstRounds = 4;
// A paired UDP visitor's DATA frames of one burst go to its proxy connection
// together, in one buffer of up to this size (one TLS record's plaintext, a
// larger datagram alone): one hand-off to the proxy's thread, one
// allocation, instead of one of each per datagram.
constexpr std::size_t kUpBatch = 16u << 10;
// The request head is forwarded as the first DATA, so it must fit in one.
constexpr std::size_t kMaxHead = wire::kMaxDataSize;

// The visitor's IP address as the client expects it: no port, IPv4 as IPv4 even
// behind a dual-stack listener.
std::string addressText(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string visitorAddress(const tcp::socket& s) {
  asio::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : addressText(ep.address());
}

proto::Bytes responseBytes(int status, std::string_view reason) {
  const std::string text = PlainResponse(status, reason);
  return proto::Bytes(text.begin(), text.end());
}

}  // namespace

Visitor::Visitor(Core& core, Loop loop, std::string remoteIp)
    : core_(core),
      loop_(loop),
      home_(&loop.context()),
      channelId_(core.NewChannelId()),
      remoteIp_(std::move(remoteIp)),
      down_(kDownLimit),
      pairTimer_(loop),
      wake_(loop) {}

Visitor::~Visitor() = default;

template <class F>
void Visitor::onHome(F f) {
  asio::io_context* at = home_.load(std::memory_order_acquire);
  asio::post(at->get_executor(), [self = shared_from_this(), at, f = std::move(f)]() mutable {
    // Moved away after this was posted: the new home is the one that counts.
    if (self->home_.load(std::memory_order_acquire) != at) {
      self->onHome(std::move(f));
      return;
    }
    if (!self->started_) {
      self->early_.emplace_back(std::move(f));
      return;
    }
    f(*self);
  });
}

void Visitor::Start() {
  begin();
  started_ = true;
  for (auto& f : std::exchange(early_, {})) f(*this);
}

bool Visitor::setup(std::shared_ptr<const TunnelInfo> tunnel) {
  buildFrames(std::move(tunnel));
  if (!announce()) return false;
  state_ = State::Pending;
  return true;
}

void Visitor::buildFrames(std::shared_ptr<const TunnelInfo> tunnel) {
  tunnel_ = std::move(tunnel);
  proto::Message_Meta meta;
  meta.ChannelId = channelId_;
  meta.ServerId = core_.config().ServerId;
  meta.RemoteConfigList = std::vector<proto::RemoteConfig>{tunnel_->remote};
  meta.RemoteIp = remoteIp_;
  metaJson_ = proto::EncodeMetaJSON(meta);
  proto::AppendFrame(connectedFrame_, proto::Message_CONNECTED, metaJson_, {});
  proto::AppendFrame(disconnectedFrame_, proto::Message_DISCONNECTED, metaJson_, {});
}

bool Visitor::announce() {
  return core_.Announce(shared_from_this(), tunnel_->account, connectedFrame_);
}

void Visitor::startPairingTimer() {
  pairTimer_.expires_after(core_.config().PairingTimeout);
  pairTimer_.async_wait([self = shared_from_this(), at = &loop_.context()](asio::error_code ec) {
    // A visitor that has moved is paired.
    if (ec || self->home_.load(std::memory_order_acquire) != at) return;
    if (self->state_ == State::Routing || self->state_ == State::Pending) {
      self->core_.Log("visitor {} from {} not paired in time, closed", self->channelId_,
                      self->remoteIp_);
      self->beginClose(false);
    }
  });
}

proto::Bytes Visitor::dataFrame(std::span<const std::uint8_t> data) const {
  proto::Bytes frame;
  proto::AppendFrame(frame, proto::Message_DATA, metaJson_, data);
  return frame;
}

asio::awaitable<void> Visitor::forward(proto::Bytes frame, std::size_t n) {
  if (state_ == State::Paired) {
    core_.counters().bytesFromVisitors += n;
    auto proxy = proxy_;
    co_await proxy->PushData(tag_, std::move(frame));
    co_return;
  }
  if (state_ != State::Pending) co_return;  // closing: the bytes have nowhere to go
  pre_.push_back(std::move(frame));
  preBytes_ += n;
  // Stop reading (and so hold the visitor back) until the pairing takes the bytes.
  while (state_ == State::Pending && preBytes_ >= kPrePairingLimit) {
    asio::error_code ignored;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(redirect_error(use_awaitable, ignored));
  }
}

bool Visitor::forwardNow(asio::const_buffer frame, std::size_t n) {
  if (state_ != State::Paired || !proxy_->WriteDataNow(tag_, frame)) return false;
  core_.counters().bytesFromVisitors += n;
  return true;
}

bool Visitor::tryForward(proto::Bytes& frame, std::size_t n) {
  if (state_ != State::Paired || !proxy_->TryPushData(tag_, frame)) return false;
  core_.counters().bytesFromVisitors += n;
  return true;
}

void Visitor::forwardDatagram(proto::Bytes frame, std::size_t n) {
  if (state_ == State::Paired) {
    if (proxy_->TryPushData(tag_, frame)) core_.counters().bytesFromVisitors += n;
  } else if (state_ == State::Pending && preBytes_ < kPrePairingLimit) {
    pre_.push_back(std::move(frame));
    preBytes_ += n;
  }
}

void Visitor::OnPaired(std::shared_ptr<Session> proxy, std::uint64_t tag) {
  onHome([proxy = std::move(proxy), tag](Visitor& v) mutable { v.pair(std::move(proxy), tag); });
}

void Visitor::pair(std::shared_ptr<Session> proxy, std::uint64_t tag) {
  if (state_ != State::Pending) {
    // Closed between the claim and now: free the proxy connection again.
    proxy->PushVisitorEnd(tag, disconnectedFrame_);
    return;
  }
  state_ = State::Paired;
  proxy_ = std::move(proxy);
  tag_ = tag;
  pairTimer_.cancel();
  core_.counters().bytesFromVisitors += preBytes_;
  for (auto& frame : pre_) proxy_->ForceData(tag, std::move(frame));
  pre_.clear();
  preBytes_ = 0;
  wake_.cancel();
  asio::io_context& target = proxy_->loop().context();
  if (&target != &loop_.context() && beginMove(target)) return;
  startWriter();
}

void Visitor::startWriter() {
  if (writerStarted_) return;
  writerStarted_ = true;
  ++running_;
  asio::co_spawn(loop_, writeLoop(), asio::detached);
}

bool Visitor::enterClosing() {
  if (state_ == State::Closing || state_ == State::Closed) return false;
  core_.Withdraw(channelId_);
  if (state_ == State::Paired) proxy_->PushVisitorEnd(tag_, disconnectedFrame_);
  state_ = State::Closing;
  pre_.clear();
  preBytes_ = 0;
  wake_.cancel();
  pairTimer_.cancel();
  onClosing();
  return true;
}

void Visitor::closeWith(proto::Bytes response) {
  if (!enterClosing()) return;
  if (!response.empty()) {
    const std::size_t size = response.size();
    down_.ForcePush(DownChunk{std::move(response)}, size);
  }
  down_.ForcePush(DownChunk{{}, 0, true}, 0);
  endQueued_ = true;
  startWriter();
}

void Visitor::beginClose(bool badGateway) {
  const bool answer = badGateway && tunnel_ && tunnel_->IsHttp();
  closeWith(answer ? responseBytes(502, "Bad Gateway") : proto::Bytes{});
}

void Visitor::leave() {
  enterClosing();
  down_.Close();
  closeTransport();
}

void Visitor::CloseGraceful(bool badGateway) {
  onHome([badGateway](Visitor& v) { v.beginClose(badGateway); });
}

void Visitor::CloseNow() {
  onHome([](Visitor& v) { v.leave(); });
}

asio::awaitable<bool> Visitor::Deliver(proto::Bytes buf, std::size_t off) {
  const std::size_t size = buf.size() - off;
  DownChunk chunk{std::move(buf), off};  // named: see Session::PushData
  co_return co_await down_.Push(std::move(chunk), size);
}

asio::awaitable<bool> Visitor::DeliverDatagrams(proto::Bytes bytes,
                                                std::vector<std::size_t> sizes) {
  const std::size_t size = bytes.size();
  DownChunk chunk{std::move(bytes), 0, false, std::move(sizes)};
  if (down_.TryPush(std::move(chunk), size)) co_return true;
  co_return co_await down_.Push(std::move(chunk), size);
}

bool Visitor::TryDeliver(proto::Bytes& buf, std::size_t off) {
  const std::size_t size = buf.size() - off;
  DownChunk chunk{std::move(buf), off};
  if (down_.TryPush(std::move(chunk), size)) return true;
  buf = std::move(chunk.buf);
  return false;
}

bool Visitor::DeliverNow(std::span<const std::uint8_t> bytes) { return writeNow(bytes); }

bool Visitor::writeNow(std::span<const std::uint8_t> bytes) {
  if (!loop_.running_in_this_thread() || state_ != State::Paired || !writerStarted_ || writing_ ||
      !down_.Empty()) {
    return false;
  }
  std::size_t sent = 0;
  if (!sendNow(asio::buffer(bytes.data(), bytes.size()), sent)) return false;
  if (sent < bytes.size()) {
    // The rest is the writer's, with the socket's error if there was one.
    const auto rest = bytes.subspan(sent);
    down_.ForcePush(DownChunk{proto::Bytes(rest.begin(), rest.end())}, rest.size());
  }
  return true;
}

void Visitor::Detach() {
  proxy_.reset();
  pre_.clear();
  early_.clear();
}

asio::awaitable<void> Visitor::writeLoop() {
  auto self = shared_from_this();
  std::vector<DownChunk> batch;
  std::vector<asio::const_buffer> bufs;
  asio::error_code ec;
  bool end = false;
  // No co_await inside a && condition: g++ 12 evaluates it even when the left side is false.
  while (!end) {
    if (!co_await down_.PopAll(batch)) break;
    bufs.clear();
    for (const auto& chunk : batch) {
      if (chunk.end) {
        end = true;
        break;
      }
      const std::uint8_t* at = chunk.buf.data() + chunk.off;
      if (chunk.sizes.empty()) {
        bufs.emplace_back(at, chunk.buf.size() - chunk.off);
        continue;
      }
      for (const std::size_t n : chunk.sizes) {
        bufs.emplace_back(at, n);
        at += n;
      }
    }
    writing_ = true;
    if (!bufs.empty()) co_await write(bufs, ec);
    writing_ = false;
    batch.clear();
    if (ec) break;
  }
  if (end && !ec) {
    finishing_ = true;
    co_await finish();
  }
  down_.Close();
  closeTransport();
  exit();
}

void Visitor::exit() {
  if (--running_ > 0) return;
  state_ = State::Closed;
  pairTimer_.cancel();
  wake_.cancel();
  down_.Close();
  core_.RemoveVisitor(channelId_);
  proxy_.reset();
}

// --- TCP and TLS visitors -------------------------------------------------

namespace {

template <class Stream>
class StreamVisitor final : public Visitor {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  StreamVisitor(Core& core, Loop loop, std::string remoteIp, tcp::socket socket, VisitorRoute route,
                std::shared_ptr<const TunnelInfo> tunnel)
      : Visitor(core, loop, std::move(remoteIp)),
        stream_(makeStream(core, std::move(socket))),
        route_(route),
        fixedTunnel_(std::move(tunnel)) {}

  void begin() override {
    running_ = 1;  // the reader; the writer counts itself in when it starts
    asio::error_code ignored;
    socket().non_blocking(true, ignored);  // for the writer's sends, see write()
    startPairingTimer();
    asio::co_spawn(loop_, readLoop(), asio::detached);
  }

  // A visitor of a fixed tunnel is announced by whoever starts it (see
  // StartStreamVisitor). Before its start: the frames are made, and what it
  // reads is kept for the pairing.
  void PrepareFixed() {
    buildFrames(fixedTunnel_);
    state_ = State::Pending;
  }
  // Any thread, once, after PrepareFixed; false when nobody serves the
  // tunnel now (the visitor then has to be closed).
  bool AnnounceFixed() { return announce(); }

 private:
  static Stream makeStream(Core& core, tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), core.httpsContext());
    } else {
      (void)core;
      return socket;
    }
  }

  std::shared_ptr<StreamVisitor> self() {
    return std::static_pointer_cast<StreamVisitor>(shared_from_this());
  }

  tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.socket();
    } else {
      return stream_;
    }
  }

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, asio::error_code& ec) {
    if constexpr (kTls) {
      co_return co_await stream_.ReadSome(buf, ec);
    } else {
      co_return co_await stream_.async_read_some(buf, redirect_error(use_awaitable, ec));
    }
  }

  // Reads the request head and picks the tunnel by Host; false when the
  // visitor was answered (404) or went away.
  asio::awaitable<bool> route(asio::error_code& ec) {
    proto::Bytes head;
    for (;;) {
      const std::size_t old = head.size();
      head.resize(kMaxHead);
      const std::size_t n =
          co_await readSome(asio::buffer(head.data() + old, head.size() - old), ec);
      head.resize(old + n);
      if (ec || state_ != State::Routing) co_return false;
      const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
      if (FindHeadEnd(text) != std::string_view::npos) break;
      if (head.size() >= kMaxHead) {
        respond(400, "Bad Request");
        co_return false;
      }
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const std::string host = RequestHost(text.substr(0, FindHeadEnd(text)));
    auto tunnel = core_.RouteHost(host, kTls);
    if (!tunnel) {
      respond(404, "Not Found");
      co_return false;
    }
    if (!setup(std::move(tunnel))) {
      beginClose(true);
      co_return false;
    }
    const std::size_t n = head.size();
    proto::Bytes frame = dataFrame(head);  // named: see Session::PushData
    co_await forward(std::move(frame), n);
    co_return true;
  }

  void respond(int status, std::string_view reason) { closeWith(responseBytes(status, reason)); }

  // The reader runs from the start to the end of the visitor; when it moves,
  // it ends here and starts again at the new home.
  asio::awaitable<void> readLoop() {
    auto keep = self();
    asio::error_code ec;
    reading_ = true;
    if (state_ == State::Routing) {
      if constexpr (kTls) {
        co_await stream_.Handshake(ec);
        handshakeDone_ = !ec;
      }
      if (!ec && route_ != VisitorRoute::Fixed) co_await route(ec);
    }
    proto::Bytes next = wire::NewFrame(metaJson_, wire::kMaxDataSize);
    const std::size_t prefix = wire::kHeaderSize + metaJson_.size();
    // The last read filled its frame: the visitor is sending faster than we
    // forward, and the next read is tried at once rather than after a trip
    // round the event loop (which an asynchronous read that completes at once
    // makes too).
    bool readFull = false;
    while (!ec && !(kTls && finishing_)) {
      if (moveTarget_ != nullptr) {
        if (moveAway()) co_return;  // reading_ stays set: the reader goes on over there
        continue;
      }
      const auto room = asio::buffer(next.data() + prefix, wire::kMaxDataSize);
      std::size_t n = 0;
      if constexpr (kTls) {  // not through readSome(): a coroutine call per read is dear
        n = co_await stream_.ReadSome(room, ec);
      } else {
        if (readFull) {
          n = stream_.receive(room, 0, ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        }
        if (n == 0 && !ec) {
          n = co_await stream_.async_read_some(room, redirect_error(use_awaitable, ec));
        }
        readFull = n == wire::kMaxDataSize;
      }
      if (std::exchange(readCancelled_, false) && ec == asio::error::operation_aborted) {
        ec = {};  // stopped for the move, or for nothing if the move was called off
        continue;
      }
      if (ec) break;
      if (state_ != State::Pending && state_ != State::Paired) continue;  // draining
      wire::PutHeader(next.data(), proto::Message_DATA, metaJson_.size(), n);
      if (forwardNow(asio::buffer(next.data(), prefix + n), n)) continue;  // `next` stays ours
      proto::Bytes frame;
      if (n >= kInPlaceMin) {
        frame = std::move(next);
        wire::Seal(frame, proto::Message_DATA, metaJson_.size(), n);
        next = wire::NewFrame(metaJson_, wire::kMaxDataSize);
      } else {
        frame = dataFrame({next.data() + prefix, n});
      }
      if (!tryForward(frame, n)) co_await forward(std::move(frame), n);
    }
    reading_ = false;
    if (finishing_) {
      if (linger_) linger_->cancel();  // the writer waits for this reader in finish()
    } else if (!endQueued_) {
      leave();
    }
    exit();
  }

  bool beginMove(asio::io_context& target) override {
    moveTarget_ = &target;
    // The reader makes the move once its read has stopped.
    readCancelled_ = true;
    asio::error_code ignored;
    socket().cancel(ignored);
    return true;
  }

  // On the old home, with the reader stopped: hands the socket and the relay to
  // the new home. False when the socket cannot move; the relay then runs here.
  bool moveAway() {
    asio::io_context& target = *std::exchange(moveTarget_, nullptr);
    readCancelled_ = false;  // when there was no read to stop
    if (!MoveSocket(socket(), target)) {
      startWriter();
      return false;
    }
    asio::post(target.get_executor(), [keep = self(), loop = target.get_executor()] {
      keep->loop_ = loop;
      keep->startWriter();
      asio::co_spawn(loop, keep->readLoop(), asio::detached);
    });
    // Only now: whatever is posted to the new home comes after the relay's start.
    home_.store(&target, std::memory_order_release);
    return true;
  }

  void onClosing() override { moveTarget_ = nullptr; }  // a closing visitor stays

  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bufs,
                              asio::error_code& ec) override {
    if constexpr (kTls) {
      co_await stream_.Write(bufs, ec);
    } else {
      // Without waiting when the socket takes it all, as it mostly does.
      std::size_t sent = stream_.send(bufs, 0, ec);
      if (ec == asio::error::would_block) {
        ec = {};
        sent = 0;
      }
      if (ec) co_return;
      std::vector<asio::const_buffer> rest;
      for (const auto& b : bufs) {
        const std::size_t skip = std::min(sent, b.size());
        sent -= skip;
        if (skip < b.size()) rest.push_back(b + skip);
      }
      if (!rest.empty()) {
        co_await asio::async_write(stream_, rest, redirect_error(use_awaitable, ec));
      }
    }
  }

  asio::awaitable<void> finish() override {
    asio::error_code ignored;
    linger_.emplace(loop_);
    if constexpr (kTls) {
      // close_notify needs the stream to ourselves: stop the reader first.
      if (reading_) socket().cancel(ignored);
      while (reading_) {
        linger_->expires_at(asio::steady_timer::time_point::max());
        co_await linger_->async_wait(redirect_error(use_awaitable, ignored));
      }
      if (handshakeDone_ && socket().is_open()) {
        linger_->expires_after(kLinger);
        linger_->async_wait([keep = self()](asio::error_code ec) {
          if (!ec) keep->closeTransport();
        });
        co_await stream_.Shutdown(ignored);
        linger_->cancel();
      }
    } else {
      // Our end first, then let the visitor close its side, so that it reads
      // everything before the connection goes.
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      if (reading_) {
        linger_->expires_after(kLinger);
        co_await linger_->async_wait(redirect_error(use_awaitable, ignored));
      }
    }
  }

  bool sendNow(asio::const_buffer bytes, std::size_t& sent) override {
    if constexpr (kTls) {
      return Visitor::sendNow(bytes, sent);
    } else {
      asio::error_code ec;
      sent = stream_.send(bytes, 0, ec);
      if (ec) sent = 0;  // full, or broken: the writer finds out which
      return true;
    }
  }

  void closeTransport() override {
    asio::error_code ignored;
    socket().close(ignored);
    if (linger_) linger_->cancel();
  }

  Stream stream_;
  const VisitorRoute route_;
  std::shared_ptr<const TunnelInfo> fixedTunnel_;
  std::optional<asio::steady_timer> linger_;  // made by the writer, at the final home
  asio::io_context* moveTarget_ = nullptr;    // a move is asked for
  bool readCancelled_ = false;                // the reader's read was stopped for it
  bool reading_ = false;
  bool handshakeDone_ = false;
};

}  // namespace

namespace {

// Announced from the thread that accepted it, its control connection's (see
// Core::followControl), so that CONNECTED goes out now, before the visitor's
// own loop is even woken for its start; what the announcement sets off (the
// pairing, a close) waits there for the start.
void startFixedVisitor(Core& core, std::shared_ptr<StreamVisitor<tcp::socket>> v, Loop loop) {
  if (!core.RegisterVisitor(v)) return;  // stopping: the socket closes with `v`
  v->PrepareFixed();
  const bool announced = v->AnnounceFixed();
  if (loop.running_in_this_thread()) {
    v->Start();
  } else {
    asio::post(loop, [v] { v->Start(); });
  }
  if (!announced) v->CloseGraceful(false);
}

}  // namespace

void StartStreamVisitor(Core& core, tcp::socket socket, Loop loop, VisitorRoute route,
                        std::shared_ptr<const TunnelInfo> tunnel) {
  core.counters().visitors++;
  std::string ip = visitorAddress(socket);
  if (route == VisitorRoute::Fixed) {
    startFixedVisitor(core,
                      std::make_shared<StreamVisitor<tcp::socket>>(
                          core, loop, std::move(ip), std::move(socket), route, std::move(tunnel)),
                      loop);
    return;
  }
  std::shared_ptr<Visitor> v;
  if (route == VisitorRoute::Https) {
    v = std::make_shared<StreamVisitor<TlsStream>>(core, loop, std::move(ip), std::move(socket),
                                                   route, std::move(tunnel));
  } else {
    v = std::make_shared<StreamVisitor<tcp::socket>>(core, loop, std::move(ip), std::move(socket),
                                                     route, std::move(tunnel));
  }
  if (!core.RegisterVisitor(v)) return;  // stopping: the socket closes with `v`
  asio::post(loop, [v] { v->Start(); });
}

// --- UDP ------------------------------------------------------------------

class UdpVisitor final : public Visitor {
 public:
  UdpVisitor(Core& core, std::shared_ptr<UdpTunnel> tunnel, Loop loop, udp::endpoint from)
      : Visitor(core, loop, addressText(from.address())),
        udp_(std::move(tunnel)),
        from_(from),
        lastActive_(std::chrono::steady_clock::now()) {}

  void begin() override {
    startPairingTimer();
    startWriter();  // a UDP visitor has no reader of its own, and it never moves
  }

  bool TakesDatagrams() const override { return true; }

  // The proxy connection's thread sends the datagrams itself while nothing
  // waits for the writer before them: no hand-off to the tunnel's thread. What
  // the socket does not take at once goes to the writer, in order.
  asio::awaitable<bool> DeliverDatagrams(proto::Bytes bytes,
                                         std::vector<std::size_t> sizes) override {
    const std::size_t sent = sendDatagramsNow(bytes, sizes);
    if (sent == sizes.size()) co_return true;
    std::size_t off = 0;
    for (std::size_t i = 0; i < sent; ++i) off += sizes[i];
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
    sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sent));
    const std::size_t queued = sizes.size();
    queued_.fetch_add(queued);
    const bool ok = co_await Visitor::DeliverDatagrams(std::move(bytes), std::move(sizes));
    if (!ok) queued_.fetch_sub(queued);
    co_return ok;
  }

  // The tunnel's info is passed here, not in begin(), since setup may fail.
  bool Announce(std::shared_ptr<const TunnelInfo> info) { return setup(std::move(info)); }

  // One datagram from the visitor. A paired visitor keeps its frame for
  // FlushUp, and true says that it held none before.
  bool Datagram(std::span<const std::uint8_t> data) {
    lastActive_.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    if (state_ == State::Paired) {
      const bool held = !up_.empty();
      const std::size_t frame = wire::kHeaderSize + metaJson_.size() + data.size();
      // The frames kept so far fill one TLS record; this one begins the next.
      if (held && up_.size() + frame > kUpBatch) FlushUp();
      // AppendFrame reserves only its own frame: room for the burst at once
      // rather than a larger copy of the frames so far at every datagram.
      if (up_.empty()) up_.reserve(std::max(kUpBatch, frame));
      proto::AppendFrame(up_, proto::Message_DATA, metaJson_, data);
      upBytes_ += data.size();
      if (up_.size() >= kUpBatch) FlushUp();
      return !held && !up_.empty();
    }
    if (state_ == State::Pending) forwardDatagram(dataFrame(data), data.size());
    return false;
  }

  // The frames kept by Datagram, in order, to the proxy connection.
  void FlushUp() {
    if (up_.empty()) return;
    proto::Bytes frames;
    frames.swap(up_);
    const std::size_t n = std::exchange(upBytes_, 0);
    if (state_ == State::Paired) forwardDatagram(std::move(frames), n);
  }

  bool IdleSince(std::chrono::steady_clock::time_point limit) const {
    return lastActive_.load(std::memory_order_relaxed) < limit;
  }
  void Expire() { leave(); }
  void Refuse() { beginClose(false); }
  void DetachTunnel() { udp_.reset(); }

 private:
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bufs,
                              asio::error_code& ec) override {
    auto tunnel = udp_;
    std::size_t done = 0;
    // As many as the socket takes at once, in as few system calls as it allows.
    while (tunnel && done < bufs.size()) {
      asio::error_code failed;
      done +=
          udpio::SendDatagramsTo(tunnel->socket(), from_, std::span(bufs).subspan(done), failed);
      if (!failed) break;
      ++done;  // a datagram that cannot go is lost, as UDP goes
    }
    // The socket is full: the rest wait for room.
    for (; tunnel && done < bufs.size(); ++done) {
      asio::error_code ignored;
      co_await tunnel->socket().async_send_to(bufs[done], from_,
                                              redirect_error(use_awaitable, ignored));
    }
    lastActive_.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    // Every queued buffer is a datagram of DeliverDatagrams; only now may
    // the next ones overtake the writer.
    queued_.fetch_sub(bufs.size());
    ec = {};
  }

  // Any thread: the first of the datagrams in `bytes` that the tunnel's
  // socket takes at once, while the visitor is open and the writer has none
  // before them; how many went, or were lost as a failed send loses them.
  std::size_t sendDatagramsNow(const proto::Bytes& bytes, const std::vector<std::size_t>& sizes) {
    auto tunnel = udp_;
    if (!tunnel || !open_.load() || queued_.load() != 0) return 0;
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(sizes.size());
    const std::uint8_t* at = bytes.data();
    for (const std::size_t n : sizes) {
      bufs.emplace_back(at, n);
      at += n;
    }
    std::size_t done = 0;
    while (done < bufs.size()) {
      asio::error_code failed;
      done += tunnel->SendNow(from_, std::span(bufs).subspan(done), failed);
      if (!failed) break;
      ++done;  // a datagram that cannot go is lost, as UDP goes
    }
    if (done > 0) lastActive_.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    return done;
  }

  asio::awaitable<void> finish() override { co_return; }

  void closeTransport() override { onClosing(); }

  void onClosing() override {
    open_.store(false);
    if (udp_) udp_->Remove(from_, this);
  }

  std::shared_ptr<UdpTunnel> udp_;
  const udp::endpoint from_;
  // Written also by the proxy connection's thread (sendDatagramsNow).
  std::atomic<std::chrono::steady_clock::time_point> lastActive_;
  // Until the visitor closes, the proxy connection's thread may send to it.
  std::atomic<bool> open_{true};
  // Datagrams handed to the writer and not yet sent by it.
  std::atomic<std::size_t> queued_{0};
  proto::Bytes up_;  // DATA frames of this burst, for FlushUp
  std::size_t upBytes_ = 0;
};

UdpTunnel::UdpTunnel(Core& core, std::shared_ptr<const TunnelInfo> tunnel, udp::socket socket,
                     Loop loop)
    : core_(core),
      tunnel_(std::move(tunnel)),
      loop_(loop),
      socket_(std::move(socket)),
      sweep_(loop) {
  // Before any operation, so that sends from other threads (SendNow) find the
  // socket's mode set and never change it.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void UdpTunnel::Start() {
  asio::co_spawn(loop_, readLoop(), asio::detached);
  asio::co_spawn(loop_, sweepLoop(), asio::detached);
}

void UdpTunnel::Close() {
  asio::post(loop_, [self = shared_from_this()] {
    self->closed_ = true;
    asio::error_code ignored;
    {
      std::unique_lock lock(self->sendMu_);
      self->sendClosed_ = true;
      self->socket_.close(ignored);
    }
    self->sweep_.cancel();
    auto visitors = self->visitors_;
    for (auto& [from, v] : visitors) v->Expire();
  });
}

void UdpTunnel::Detach() {
  holding_.clear();
  for (auto& [from, v] : visitors_) {
    v->DetachTunnel();
    v->Detach();
  }
  visitors_.clear();
}

std::size_t UdpTunnel::SendNow(const udp::endpoint& to,
                               std::span<const asio::const_buffer> datagrams,
                               asio::error_code& ec) {
  std::shared_lock lock(sendMu_);
  if (sendClosed_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  return udpio::SendDatagramsTo(socket_, to, datagrams, ec);
}

void UdpTunnel::Remove(const udp::endpoint& from, const UdpVisitor* v) {
  auto it = visitors_.find(from);
  if (it != visitors_.end() && it->second.get() == v) visitors_.erase(it);
}

asio::awaitable<void> UdpTunnel::readLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(64u << 10);
  udpio::DatagramSlots more(kBurstSlots, udpio::DatagramSlots::kMaxDatagram);
  udp::endpoint from;
  while (!closed_) {
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                              redirect_error(use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // e.g. an ICMP error for an earlier datagram
    if (!dispatch(self, from, {buf.data(), n})) {
      flushUp();
      break;
    }
    // The datagrams that arrived with it, without a wait each.
    for (std::size_t round = 0; round < kBurstRounds && !closed_; ++round) {
      const std::size_t got = udpio::ReceiveDatagrams(socket_, more, ec);
      for (std::size_t i = 0; i < got; ++i) {
        if (!dispatch(self, more.From(i), more.Data(i))) {
          flushUp();
          co_return;
        }
      }
      if (got < more.Count()) break;
    }
    flushUp();
  }
}

void UdpTunnel::flushUp() {
  for (auto& v : holding_) v->FlushUp();
  holding_.clear();
}

bool UdpTunnel::dispatch(const std::shared_ptr<UdpTunnel>& self, const udp::endpoint& from,
                         std::span<const std::uint8_t> data) {
  auto it = visitors_.find(from);
  if (it == visitors_.end()) {
    core_.counters().visitors++;
    auto v = std::make_shared<UdpVisitor>(core_, self, loop_, from);
    if (!core_.RegisterVisitor(v)) return false;
    it = visitors_.emplace(from, v).first;
    v->Start();
    if (!v->Announce(tunnel_)) {
      v->Refuse();
      return true;
    }
  }
  if (it->second->Datagram(data)) holding_.push_back(it->second);
  return true;
}

asio::awaitable<void> UdpTunnel::sweepLoop() {
  auto self = shared_from_this();
  const auto idle = core_.config().UdpIdleTimeout;
  const auto period = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(5));
  while (!closed_) {
    asio::error_code ec;
    sweep_.expires_after(period);
    co_await sweep_.async_wait(redirect_error(use_awaitable, ec));
    if (closed_) break;
    const auto limit = std::chrono::steady_clock::now() - idle;
    std::vector<std::shared_ptr<UdpVisitor>> expired;
    for (auto& [from, v] : visitors_) {
      if (v->IdleSince(limit)) expired.push_back(v);
    }
    for (auto& v : expired) v->Expire();
  }
}

}  // namespace quobel::tunnel_server

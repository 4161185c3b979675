#include "tunnel_server/visitor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string_view>
#include <type_traits>

#include "tunnel_server/http_route.h"
#include "tunnel_server/session.h"
#include "tunnel_server/wire.h"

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
// Reads of at least this size become a frame in place; smaller ones are copied
// into a frame of their own size so that queued frames do not pin 64 KiB each.
constexpr std::size_t kInPlaceMin = 16u << 10;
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

Visitor::Visitor(Core& core, Strand strand, std::string remoteIp)
    : core_(core),
      strand_(strand),
      channelId_(core.NewChannelId()),
      remoteIp_(std::move(remoteIp)),
      down_(kDownLimit),
      pairTimer_(strand),
      wake_(strand) {}

Visitor::~Visitor() = default;

bool Visitor::setup(std::shared_ptr<const TunnelInfo> tunnel) {
  tunnel_ = std::move(tunnel);
  proto::Message_Meta meta;
  meta.ChannelId = channelId_;
  meta.ServerId = core_.config().ServerId;
  meta.RemoteConfigList = std::vector<proto::RemoteConfig>{tunnel_->remote};
  meta.RemoteIp = remoteIp_;
  metaJson_ = proto::EncodeMetaJSON(meta);
  proto::AppendFrame(connectedFrame_, proto::Message_CONNECTED, metaJson_, {});
  proto::AppendFrame(disconnectedFrame_, proto::Message_DISCONNECTED, metaJson_, {});
  if (!core_.Announce(shared_from_this(), tunnel_->account, connectedFrame_)) return false;
  state_ = State::Pending;
  return true;
}

void Visitor::startPairingTimer() {
  pairTimer_.expires_after(core_.config().PairingTimeout);
  pairTimer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec) return;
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

void Visitor::forwardDatagram(proto::Bytes frame, std::size_t n) {
  if (state_ == State::Paired) {
    if (proxy_->TryPushData(tag_, std::move(frame))) core_.counters().bytesFromVisitors += n;
  } else if (state_ == State::Pending && preBytes_ < kPrePairingLimit) {
    pre_.push_back(std::move(frame));
    preBytes_ += n;
  }
}

void Visitor::OnPaired(std::shared_ptr<Session> proxy, std::uint64_t tag) {
  asio::post(strand_, [self = shared_from_this(), proxy = std::move(proxy), tag]() mutable {
    if (self->state_ != State::Pending) {
      // Closed between the claim and now: free the proxy connection again.
      proxy->PushVisitorEnd(tag, self->disconnectedFrame_);
      return;
    }
    self->state_ = State::Paired;
    self->proxy_ = std::move(proxy);
    self->tag_ = tag;
    self->pairTimer_.cancel();
    self->core_.counters().bytesFromVisitors += self->preBytes_;
    for (auto& frame : self->pre_) self->proxy_->ForceData(tag, std::move(frame));
    self->pre_.clear();
    self->preBytes_ = 0;
    self->wake_.cancel();
  });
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
  asio::post(strand_, [self = shared_from_this(), badGateway] { self->beginClose(badGateway); });
}

void Visitor::CloseNow() {
  asio::post(strand_, [self = shared_from_this()] { self->leave(); });
}

asio::awaitable<bool> Visitor::Deliver(proto::Bytes buf, std::size_t off) {
  const std::size_t size = buf.size() - off;
  DownChunk chunk{std::move(buf), off};  // named: see Session::PushData
  co_return co_await down_.Push(std::move(chunk), size);
}

void Visitor::Detach() {
  proxy_.reset();
  pre_.clear();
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
      bufs.emplace_back(chunk.buf.data() + chunk.off, chunk.buf.size() - chunk.off);
    }
    if (!bufs.empty()) co_await write(bufs, ec);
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
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  StreamVisitor(Core& core, Strand strand, std::string remoteIp, tcp::socket socket,
                VisitorRoute route, std::shared_ptr<const TunnelInfo> tunnel)
      : Visitor(core, strand, std::move(remoteIp)),
        stream_(makeStream(core, std::move(socket))),
        route_(route),
        fixedTunnel_(std::move(tunnel)),
        linger_(strand) {}

  void begin() override {
    running_ = 2;
    startPairingTimer();
    if (route_ == VisitorRoute::Fixed && !setup(fixedTunnel_)) {
      beginClose(false);  // nobody serves the tunnel now
    }
    asio::co_spawn(strand_, readLoop(), asio::detached);
    asio::co_spawn(strand_, writeLoop(), asio::detached);
  }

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

  // Reads the request head and picks the tunnel by Host; false when the
  // visitor was answered (404) or went away.
  asio::awaitable<bool> route(asio::error_code& ec) {
    proto::Bytes head;
    for (;;) {
      const std::size_t old = head.size();
      head.resize(kMaxHead);
      const std::size_t n = co_await stream_.async_read_some(
          asio::buffer(head.data() + old, head.size() - old), redirect_error(use_awaitable, ec));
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

  asio::awaitable<void> readLoop() {
    auto keep = self();
    asio::error_code ec;
    reading_ = true;
    if constexpr (kTls) {
      co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                       redirect_error(use_awaitable, ec));
      handshakeDone_ = !ec;
    }
    if (!ec && route_ != VisitorRoute::Fixed) co_await route(ec);
    proto::Bytes next = wire::NewFrame(metaJson_, wire::kMaxDataSize);
    const std::size_t prefix = wire::kHeaderSize + metaJson_.size();
    while (!ec && !(kTls && finishing_)) {
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(next.data() + prefix, wire::kMaxDataSize),
                                           redirect_error(use_awaitable, ec));
      if (ec) break;
      if (state_ != State::Pending && state_ != State::Paired) continue;  // draining
      proto::Bytes frame;
      if (n >= kInPlaceMin) {
        frame = std::move(next);
        wire::Seal(frame, proto::Message_DATA, metaJson_.size(), n);
        next = wire::NewFrame(metaJson_, wire::kMaxDataSize);
      } else {
        frame = dataFrame({next.data() + prefix, n});
      }
      co_await forward(std::move(frame), n);
    }
    reading_ = false;
    if (finishing_) {
      linger_.cancel();  // the writer waits for this reader in finish()
    } else if (!endQueued_) {
      leave();
    }
    exit();
  }

  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bufs,
                              asio::error_code& ec) override {
    co_await asio::async_write(stream_, bufs, redirect_error(use_awaitable, ec));
  }

  asio::awaitable<void> finish() override {
    asio::error_code ignored;
    if constexpr (kTls) {
      // close_notify needs the stream to ourselves: stop the reader first.
      if (reading_) stream_.lowest_layer().cancel(ignored);
      while (reading_) {
        linger_.expires_at(asio::steady_timer::time_point::max());
        co_await linger_.async_wait(redirect_error(use_awaitable, ignored));
      }
      if (handshakeDone_ && stream_.lowest_layer().is_open()) {
        linger_.expires_after(kLinger);
        linger_.async_wait([keep = self()](asio::error_code ec) {
          if (!ec) keep->closeTransport();
        });
        co_await stream_.async_shutdown(redirect_error(use_awaitable, ignored));
        linger_.cancel();
      }
    } else {
      // Our end first, then let the visitor close its side, so that it reads
      // everything before the connection goes.
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      if (reading_) {
        linger_.expires_after(kLinger);
        co_await linger_.async_wait(redirect_error(use_awaitable, ignored));
      }
    }
  }

  void closeTransport() override {
    asio::error_code ignored;
    stream_.lowest_layer().close(ignored);
    linger_.cancel();
  }

  Stream stream_;
  const VisitorRoute route_;
  std::shared_ptr<const TunnelInfo> fixedTunnel_;
  asio::steady_timer linger_;
  bool reading_ = false;
  bool handshakeDone_ = false;
};

}  // namespace

void StartStreamVisitor(Core& core, tcp::socket socket, Strand strand, VisitorRoute route,
                        std::shared_ptr<const TunnelInfo> tunnel) {
  core.counters().visitors++;
  std::string ip = visitorAddress(socket);
  std::shared_ptr<Visitor> v;
  if (route == VisitorRoute::Https) {
    v = std::make_shared<StreamVisitor<asio::ssl::stream<tcp::socket>>>(
        core, strand, std::move(ip), std::move(socket), route, std::move(tunnel));
  } else {
    v = std::make_shared<StreamVisitor<tcp::socket>>(core, strand, std::move(ip), std::move(socket),
                                                     route, std::move(tunnel));
  }
  if (!core.RegisterVisitor(v)) return;  // stopping: the socket closes with `v`
  asio::post(strand, [v] { v->Start(); });
}

// --- UDP ------------------------------------------------------------------

class UdpVisitor final : public Visitor {
 public:
  UdpVisitor(Core& core, std::shared_ptr<UdpTunnel> tunnel, Strand strand, udp::endpoint from)
      : Visitor(core, strand, addressText(from.address())),
        udp_(std::move(tunnel)),
        from_(from),
        lastActive_(std::chrono::steady_clock::now()) {}

  void begin() override {
    running_ = 1;
    startPairingTimer();
    asio::co_spawn(strand_, writeLoop(), asio::detached);
  }

  // The tunnel's info is passed here, not in begin(), since setup may fail.
  bool Announce(std::shared_ptr<const TunnelInfo> info) { return setup(std::move(info)); }

  void Datagram(std::span<const std::uint8_t> data) {
    lastActive_ = std::chrono::steady_clock::now();
    if (state_ == State::Pending || state_ == State::Paired) {
      forwardDatagram(dataFrame(data), data.size());
    }
  }

  bool IdleSince(std::chrono::steady_clock::time_point limit) const { return lastActive_ < limit; }
  void Expire() { leave(); }
  void Refuse() { beginClose(false); }
  void DetachTunnel() { udp_.reset(); }

 private:
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bufs,
                              asio::error_code& ec) override {
    auto tunnel = udp_;
    for (const auto& b : bufs) {
      if (!tunnel) break;
      asio::error_code ignored;  // a datagram that cannot go is lost, as UDP goes
      co_await tunnel->socket().async_send_to(b, from_, redirect_error(use_awaitable, ignored));
    }
    lastActive_ = std::chrono::steady_clock::now();
    ec = {};
  }

  asio::awaitable<void> finish() override { co_return; }

  void closeTransport() override { onClosing(); }

  void onClosing() override {
    if (udp_) udp_->Remove(from_, this);
  }

  std::shared_ptr<UdpTunnel> udp_;
  const udp::endpoint from_;
  std::chrono::steady_clock::time_point lastActive_;
};

UdpTunnel::UdpTunnel(Core& core, std::shared_ptr<const TunnelInfo> tunnel, udp::socket socket,
                     Strand strand)
    : core_(core),
      tunnel_(std::move(tunnel)),
      strand_(strand),
      socket_(std::move(socket)),
      sweep_(strand) {}

void UdpTunnel::Start() {
  asio::co_spawn(strand_, readLoop(), asio::detached);
  asio::co_spawn(strand_, sweepLoop(), asio::detached);
}

void UdpTunnel::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    asio::error_code ignored;
    self->socket_.close(ignored);
    self->sweep_.cancel();
    auto visitors = self->visitors_;
    for (auto& [from, v] : visitors) v->Expire();
  });
}

void UdpTunnel::Detach() {
  for (auto& [from, v] : visitors_) {
    v->DetachTunnel();
    v->Detach();
  }
  visitors_.clear();
}

void UdpTunnel::Remove(const udp::endpoint& from, const UdpVisitor* v) {
  auto it = visitors_.find(from);
  if (it != visitors_.end() && it->second.get() == v) visitors_.erase(it);
}

asio::awaitable<void> UdpTunnel::readLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(64u << 10);
  udp::endpoint from;
  while (!closed_) {
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                              redirect_error(use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // e.g. an ICMP error for an earlier datagram
    auto it = visitors_.find(from);
    if (it == visitors_.end()) {
      core_.counters().visitors++;
      auto v = std::make_shared<UdpVisitor>(core_, self, strand_, from);
      if (!core_.RegisterVisitor(v)) break;
      it = visitors_.emplace(from, v).first;
      v->Start();
      if (!v->Announce(tunnel_)) {
        v->Refuse();
        continue;
      }
    }
    it->second->Datagram({buf.data(), n});
  }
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

#include "tunnel/proxy_message_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "config/record_lock.h"
#include "inspect/blacklist.h"
#include "inspect/request_capture.h"
#include "log/log.h"
#include "state/state.h"
#include "tunnel/client_id.h"
#include "tunnel/idle_memory.h"
#include "tunnel/real_server_message_handler.h"
#include "util/panic.h"
#include "util/stack_trace.h"

namespace quobel::tunnel {

namespace {

std::string_view AsText(const proto::Bytes& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::string ServerHost() {
  const std::string addr = config::CopyConfig().ServerAddr;
  return addr.substr(0, addr.find(':'));
}

// Datagrams of one read held for one system call at most.
constexpr std::size_t kHeldDatagrams = 64;

bool IsHttpType(const std::string& t) {
  return t == proto::ProxyTypeHTTP || t == proto::ProxyTypeHTTPS;
}

void SetConnStatus(const std::string& status) {
  if (auto s = state::stateManager()) s->SetConnStatus(status);
}

}  // namespace

entity::Tunnel TunnelFromRemoteConfig(const proto::RemoteConfig& cfg,
                                      const std::string& serverHost) {
  entity::Tunnel t;
  if (!cfg.Domain.empty() && IsHttpType(cfg.ProxyType)) {
    t.PublicUrl = cfg.Domain;
  } else if (!cfg.Domain.empty()) {
    t.PublicUrl = cfg.Domain + ":" + std::to_string(cfg.RemotePort);
  } else {
    t.PublicUrl = serverHost + ":" + std::to_string(cfg.RemotePort);
  }
  t.Protocol = cfg.ProxyType;
  t.LocalAddr = cfg.LocalIp + ":" + std::to_string(cfg.LocalPort);
  return t;
}

ProxyMessageHandler::ProxyMessageHandler(std::shared_ptr<ProxyServerConnPoolManager> pool,
                                         ConnHandlerPtr connHandler, std::string clientKey,
                                         Timing timing, std::function<Executor()> nextLoop)
    : connPoolManger_(std::move(pool)),
      connHandler_(connHandler),
      clientKey_(std::move(clientKey)),
      timing_(timing),
      nextLoop_(std::move(nextLoop)) {}

proto::Bytes ProxyMessageHandler::Encode(const Outgoing& msg) {
  if (const auto* m = std::get_if<const proto::Message*>(&msg)) {
    if (*m == nullptr) return {};
    auto bytes = proto::EncodeMessageWithoutGzip(**m);
    if (!bytes) {
      log::Error("decode err", bytes.error());
      return {};
    }
    return std::move(*bytes);
  }
  if (const auto* f = std::get_if<OutFrame>(&msg)) {
    proto::Bytes out;
    if (f->metaJson) {
      proto::AppendFrame(out, f->type, *f->metaJson, f->data);
    } else {
      proto::AppendFrame(out, f->type, proto::EncodeMetaJSON({}), f->data);
    }
    return out;
  }
  if (const auto* e = std::get_if<EncodedFrames>(&msg)) return {e->bytes.begin(), e->bytes.end()};
  return {};
}

std::span<const std::uint8_t> ProxyMessageHandler::EncodedInPlace(const Outgoing& msg) {
  if (const auto* e = std::get_if<EncodedFrames>(&msg)) return e->bytes;
  return {};
}

namespace {

// Below this a frame is one TLS record or little more, and copying its
// payload into the frame costs less than writing head and payload apart.
constexpr std::size_t kHeadApartFrom = 16 * 1024;

}  // namespace

std::span<const std::uint8_t> ProxyMessageHandler::EncodedHead(const Outgoing& msg,
                                                               proto::Bytes& head) {
  const auto* f = std::get_if<OutFrame>(&msg);
  if (f == nullptr || !f->metaJson || f->data.size() < kHeadApartFrom) return {};
  proto::AppendFrameHead(head, f->type, *f->metaJson, f->data.size());
  return f->data;
}

namespace {

std::int32_t BigEndian32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
}

// The parts of a complete frame at the start of `b` with a meta of one byte or
// more; nothing for anything else, which the full decoder then judges.
struct FrameView {
  std::int32_t type = 0;
  std::span<const std::uint8_t> meta;
  std::span<const std::uint8_t> data;
  std::size_t size = 0;
};

std::optional<FrameView> ViewFrame(std::span<const std::uint8_t> b) {
  constexpr std::size_t kHead = 16;
  if (b.size() < kHead) return std::nullopt;
  const std::int32_t total = BigEndian32(b.data());
  const std::int32_t metaLength = BigEndian32(b.data() + 12);
  if (total < 12 || b.size() - 4 < static_cast<std::size_t>(total)) return std::nullopt;
  if (metaLength <= 0 || metaLength > total - 12) return std::nullopt;
  FrameView f;
  f.type = BigEndian32(b.data() + 4);
  f.size = 4 + static_cast<std::size_t>(total);
  f.meta = b.subspan(kHead, static_cast<std::size_t>(metaLength));
  f.data = b.subspan(kHead + f.meta.size(), f.size - kHead - f.meta.size());
  return f;
}

}  // namespace

util::Result<Incoming> ProxyMessageHandler::Decode(proto::ByteReader* reader) {
  if (reader == nullptr) return util::Fail("buffer is nil");
  // The server repeats a visitor's meta in each of its DATA frames; only the
  // first one of a run needs decoding, and DATA is handled by its payload.
  const auto view = ViewFrame(reader->buf.subspan(reader->pos));
  // memcmp: std::equal between bytes and chars compares one byte at a time.
  if (view && view->type == proto::Message_DATA && !lastDataMeta_.empty() &&
      view->meta.size() == lastDataMeta_.size() &&
      std::memcmp(view->meta.data(), lastDataMeta_.data(), lastDataMeta_.size()) == 0) {
    reader->pos += view->size;
    return Incoming(DataFrame{view->data});
  }
  auto msg = proto::DecodeMessage(reader);
  if (!msg) {
    // A malformed frame within an intact length is passed over alone, so
    // that the frames read with it are still delivered.
    if (msg.error() != proto::NotFullMessageError) proto::SkipFrame(reader);
    return util::Fail(msg.error());
  }
  if (view && msg->Type == proto::Message_DATA)
    lastDataMeta_.assign(view->meta.begin(), view->meta.end());
  return Incoming(std::move(*msg));
}

awaitable<void> ProxyMessageHandler::ConnSuccess(ConnHandlerPtr handler) {
  if (clientKey_.empty()) co_return;
  proto::Message reg;
  reg.Type = proto::Message_REGISTER;
  reg.Meta.ClientKey = clientKey_;
  reg.Meta.ClientId = getOrCreateClientId();
  handler->Write(&reg);
}

awaitable<void> ProxyMessageHandler::MessageReceived(ConnHandlerPtr handler, Incoming& in) {
  if (const auto* data = std::get_if<DataFrame>(&in)) {
    co_await onData(handler, data->data, true);
    co_return;
  }
  auto* msg = std::get_if<proto::Message>(&in);
  if (msg == nullptr) co_return;
  // Every other frame acts after the datagrams before it have gone.
  if (HoldsWrites()) co_await SendHeld(handler);
  switch (msg->Type) {
    case proto::Message_AUTH:
      onAuth(handler, *msg);
      break;
    case proto::Message_CONNECTED: {
      // A task of its own, so this read loop is not held up by the visitor;
      // it runs where the proxy connection that it will get lives, so that
      // the visitor's first bytes need no hand-off between threads.
      const LoopExecutor home = connPoolManger_->NextIdleLoop().value_or(handler->strand());
      asio::co_spawn(home, serveVisitor(handler, std::move(msg->Meta), home), asio::detached);
      break;
    }
    case proto::Message_DISCONNECTED:
      onDisconnected(handler);
      break;
    case proto::Message_DATA:
      co_await onData(handler, msg->Data, false);
      break;
    case proto::Message_SERVER_CLOSE:
      onServerClose(handler, *msg);
      break;
    default:
      break;
  }
}

void ProxyMessageHandler::onAuth(const ConnHandlerPtr& handler, const proto::Message& msg) {
  if (msg.Meta.Connection) {
    std::vector<entity::Tunnel> tunnels;
    if (msg.Meta.RemoteConfigList) {
      const std::string host = ServerHost();
      for (const auto& cfg : *msg.Meta.RemoteConfigList)
        tunnels.push_back(TunnelFromRemoteConfig(cfg, host));
    }
    if (tunnels.empty()) return;
    if (auto s = state::stateManager()) {
      s->SetTunnels(tunnels);
      s->SetConnStatus("online");
    }
    return;
  }
  const std::string text(AsText(msg.Data));
  log::Infof("server refused connection: {}", text);
  handler->CloseConn();
  SetConnStatus("disconnected");
  if (auto s = state::stateManager()) s->Shutdown(text);
}

void ProxyMessageHandler::onDisconnected(const ConnHandlerPtr& handler) {
  if (auto partner = handler->NextConn()) {
    partner->SetNextConn(nullptr);
    partner->CloseConn();
    handler->SetNextConn(nullptr);
  }
  // The next visitor's frames carry another meta; an idle connection keeps none.
  lastDataMeta_.clear();
  lastDataMeta_.shrink_to_fit();
  dataCheck_.Reset();
  // A DISCONNECTED with no visit under way (repeated, or stale after the pool
  // handed the connection out again) must not pool it a second time.
  if (!clientKey_.empty() || !visiting_.exchange(false)) return;
  // Connections come back in bursts from one loop (the visitors of that loop
  // leave together), and the pool hands the last ones out first.
  if (nextLoop_ && connPoolManger_->IdleCount() < static_cast<std::size_t>(connPoolManger_->Size))
    handler->MoveIdleTo(nextLoop_());
  connPoolManger_->Return(handler);
}

awaitable<void> ProxyMessageHandler::SendHeld(ConnHandlerPtr handler) {
  (void)handler;
  auto to = std::move(heldFor_);
  if (to) co_await to->AsyncWriteDatagrams(heldDatagrams_);
  heldDatagrams_.clear();
}

awaitable<void> ProxyMessageHandler::onData(const ConnHandlerPtr& handler,
                                            std::span<const std::uint8_t> data, bool inReadBuffer) {
  auto partner = handler->NextConn();
  if (partner != heldFor_ && HoldsWrites()) co_await SendHeld(handler);
  if (!partner) co_return;
  auto local = std::dynamic_pointer_cast<RealServerMessageHandler>(partner->messageHandler());
  if (local && dataCheck_.IsBlocked(local->Meta().RemoteIp)) {
    if (HoldsWrites()) co_await SendHeld(handler);
    log::Infof("IP {} blocked by blacklist during DATA, closing connection",
               local->Meta().RemoteIp);
    local->IPBlocked();
    partner->CloseConn();
    handler->SetNextConn(nullptr);
    co_return;
  }
  if (inReadBuffer && (partner == heldFor_ || partner->IsDatagram())) {
    heldFor_ = std::move(partner);
    heldDatagrams_.emplace_back(data.data(), data.size());
    if (heldDatagrams_.size() >= kHeldDatagrams) co_await SendHeld(handler);
    co_return;
  }
  // Named, not a temporary: g++ 12 mishandles class temporaries inside a
  // co_await expression.
  Outgoing bytes = data;
  co_await partner->AsyncWrite(std::move(bytes));
  if (!local || local->captured.load()) co_return;
  const auto& list = local->Meta().RemoteConfigList;
  if (!list || list->empty() || !IsHttpType(list->front().ProxyType)) co_return;
  local->captured.store(true);
  const auto& c = list->front();
  entity::Tunnel t{c.Domain + ":" + std::to_string(c.RemotePort), c.ProxyType,
                   c.LocalIp + ":" + std::to_string(c.LocalPort)};
  inspect::TryCaptureHTTPRequest(data, t);
}

void ProxyMessageHandler::onServerClose(const ConnHandlerPtr& handler, const proto::Message& msg) {
  log::Infof("received SERVER_CLOSE from server, closing connection permanently: {}",
             AsText(msg.Data));
  SetConnStatus("server_closed");
  handler->CloseConn();
}

awaitable<void> ProxyMessageHandler::serveVisitor(ConnHandlerPtr lp, proto::Message_Meta meta,
                                                  LoopExecutor loop) {
  if (!meta.RemoteConfigList) co_return;
  auto ex = co_await asio::this_coro::executor;
  const auto entries = *meta.RemoteConfigList;
  for (const auto& cfg : entries) {
    const std::string port = std::to_string(cfg.LocalPort);
    auto local = std::make_shared<RealServerMessageHandler>(lp, connPoolManger_, clientKey_, meta);
    if (inspect::IsBlocked(meta.RemoteIp)) {
      local->IPBlocked();
      continue;
    }
    // On the task's own loop: the local connection joins its proxy
    // connection there without moving.
    auto handler = std::make_shared<ConnHandler>(loop);
    if (cfg.ProxyType == proto::ProxyTypeTCP || IsHttpType(cfg.ProxyType)) {
      asio::ip::tcp::socket socket(ex);
      std::error_code cec;
      std::error_code addrEc;
      const auto addr = asio::ip::make_address(cfg.LocalIp, addrEc);
      if (!addrEc && cfg.LocalPort >= 0 && cfg.LocalPort <= 65535) {
        // An address needs no look-up (which runs on a thread of its own).
        auto [ec] = co_await socket.async_connect({addr, static_cast<std::uint16_t>(cfg.LocalPort)},
                                                  use_nothrow);
        cec = ec;
      } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, endpoints] = co_await resolver.async_resolve(cfg.LocalIp, port, use_nothrow);
        cec = rec;
        if (!rec) {
          auto [ec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
          (void)ep;
          cec = ec;
        }
      }
      if (cec) {
        log::Error("connect realServer failed", util::Error("dial tcp " + cfg.LocalIp + ":" + port +
                                                            ": connect: " + cec.message()));
        local->ConnFailed();
        continue;
      }
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (timing_.localSendBuffer > 0) {
        socket.set_option(asio::socket_base::send_buffer_size(timing_.localSendBuffer), ignored);
      }
      ConnPtr conn = std::make_shared<TcpConn>(std::move(socket));
      VisitorInUse inUse;
      co_await handler->Listen(std::move(conn), local);
    } else if (cfg.ProxyType == proto::ProxyTypeUDP) {
      asio::ip::udp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(cfg.LocalIp, port, use_nothrow);
      if (rec || endpoints.empty()) {
        log::Errorf("udp解析服务器地址错误: {}",
                    rec ? rec.message() : std::string("no address for ") + cfg.LocalIp);
        local->ConnFailed();
        continue;
      }
      asio::ip::udp::socket socket(ex);
      std::error_code ec;
      const auto target = endpoints.begin()->endpoint();
      socket.open(target.protocol(), ec);
      if (!ec) socket.connect(target, ec);
      if (ec) {
        log::Errorf("连接UDP服务器错误: {}", ec.message());
        local->ConnFailed();
        continue;
      }
      ConnPtr conn = std::make_shared<UdpConn>(std::move(socket));
      VisitorInUse inUse;
      co_await handler->Listen(std::move(conn), local);
    }
  }
}

void ProxyMessageHandler::startHeartbeat() {
  auto h = connHandler_.load().lock();
  if (!h) return;
  heartbeatTimer_ = std::make_shared<HeartbeatTimer>(h->strand());
  // The timer is only touched on its strand.
  asio::post(heartbeatTimer_->get_executor(),
             [self = shared_from_this(), timer = heartbeatTimer_] { self->armHeartbeat(timer); });
}

void ProxyMessageHandler::armHeartbeat(std::shared_ptr<HeartbeatTimer> timer) {
  timer->expires_after(timing_.heartbeatInterval);
  auto* t = timer.get();
  t->async_wait([self = shared_from_this(), timer = std::move(timer)](std::error_code) mutable {
    self->heartbeat(std::move(timer));
  });
}

void ProxyMessageHandler::heartbeat(std::shared_ptr<HeartbeatTimer> timer) {
  try {
    auto h = connHandler_.load().lock();
    if (died_.load() || !h) return;
    const std::int64_t now = UnixNow();
    const std::int64_t inactive = now - h->LastActiveTime();
    if (inactive * 1000 >= timing_.inactivityLimit.count()) {
      log::Infof("proxy connection timeout: {}, inactive seconds: {}", h->Describe(),
                 now - h->ReadTime());
      h->CloseConn();
      return;
    }
    proto::Message keepalive;
    keepalive.Type = proto::Message_KEEPALIVE;
    h->Write(&keepalive);
    armHeartbeat(std::move(timer));
  } catch (...) {
    log::Errorf("proxy message handler run time panic: {}",
                util::PanicValue(std::current_exception()));
    std::fputs(util::CurrentStackTrace(1 << 16).c_str(), stderr);
  }
}

void ProxyMessageHandler::die() {
  died_.store(true);
  if (auto t = heartbeatTimer_) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

awaitable<void> ProxyMessageHandler::ConnError(ConnHandlerPtr handler) {
  // Held datagrams point into a read buffer that is gone (a crash in the loop).
  heldDatagrams_.clear();
  heldFor_.reset();
  log::Errorf("connError: {}", handler->Describe());
  die();
  if (auto partner = handler->NextConn()) {
    partner->SetNextConn(nullptr);
    partner->CloseConn();
    handler->SetNextConn(nullptr);
  }
  handler->SetMessageHandler(nullptr);
  connHandler_.store(std::weak_ptr<ConnHandler>());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(timing_.connErrorPause);
  co_await pause.async_wait(use_nothrow);
}

}  // namespace quobel::tunnel

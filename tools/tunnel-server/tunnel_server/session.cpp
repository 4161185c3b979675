#include "tunnel_server/session.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <string_view>

#include "tunnel_server/visitor.h"
#include "tunnel_server/wire.h"

namespace quobel::tunnel_server {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Frames queued towards one client connection before producers have to wait.
constexpr std::size_t kOutLimit = 1u << 20;
// Small frames of one batch are joined into one TLS write up to this size.
constexpr std::size_t kCoalesceLimit = 64u << 10;
// A frame body buffer larger than this is not kept for the next frame.
constexpr std::size_t kKeepBody = 512u << 10;
// A datagram visitor's payloads of one read are handed over together, in
// batches of about this size at most.
constexpr std::size_t kDatagramBatch = 64u << 10;
// After the final frame: how long the client may take to close its side.
constexpr auto kSessionLinger = std::chrono::seconds(2);

const proto::Bytes& keepaliveFrame() {
  static const proto::Bytes frame = [] {
    proto::Bytes f;
    proto::AppendFrame(f, proto::Message_KEEPALIVE, proto::EncodeMetaJSON({}), {});
    return f;
  }();
  return frame;
}

proto::Bytes refusalFrame() {
  proto::Message_Meta meta;
  meta.Connection = false;
  static constexpr std::string_view kText = "unknown auth token";
  proto::Bytes f;
  proto::AppendFrame(f, proto::Message_AUTH, proto::EncodeMetaJSON(meta),
                     {reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()});
  return f;
}

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

Session::Session(Core& core, asio::ip::tcp::socket socket, Loop loop)
    : core_(core),
      loop_(loop),
      stream_(std::move(socket), core.tlsContext()),
      out_(kOutLimit),
      keepaliveTimer_(loop),
      lingerTimer_(loop) {
  asio::error_code ec;
  const auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

Session::~Session() = default;

void Session::Start() { asio::co_spawn(loop_, run(), asio::detached); }

void Session::CloseNow() {
  asio::post(loop_, [self = shared_from_this()] { self->closeSocket(); });
}

void Session::CloseAfter(proto::Bytes finalFrame) {
  const std::size_t size = finalFrame.size();
  out_.ForcePush(OutFrame{std::move(finalFrame), 0, OutFrame::Kind::Final}, size);
}

asio::awaitable<bool> Session::PushData(std::uint64_t tag, proto::Bytes frame) {
  const std::size_t size = frame.size();
  // Named, not a temporary: g++ 12 mishandles temporaries in co_await expressions.
  OutFrame f{std::move(frame), tag, OutFrame::Kind::Data};
  co_return co_await out_.Push(std::move(f), size);
}

bool Session::TryPushData(std::uint64_t tag, proto::Bytes& frame) {
  if (writeNow(tag, asio::buffer(frame))) return true;
  const std::size_t size = frame.size();
  OutFrame f{std::move(frame), tag, OutFrame::Kind::Data};
  if (out_.TryPush(std::move(f), size)) return true;
  frame = std::move(f.bytes);
  return false;
}

void Session::ForceData(std::uint64_t tag, proto::Bytes frame) {
  const std::size_t size = frame.size();
  out_.ForcePush(OutFrame{std::move(frame), tag, OutFrame::Kind::Data}, size);
}

void Session::PushVisitorEnd(std::uint64_t tag, proto::Bytes disconnectedFrame) {
  const std::size_t size = disconnectedFrame.size();
  out_.ForcePush(OutFrame{std::move(disconnectedFrame), tag, OutFrame::Kind::VisitorEnd}, size);
}

bool Session::PushControl(proto::Bytes frame) {
  const std::size_t size = frame.size();
  return out_.ForcePush(OutFrame{std::move(frame)}, size);
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  ++running_;
  asio::error_code ec;
  co_await stream_.Handshake(ec);
  if (ec) {
    core_.counters().handshakeFailures++;
    core_.Log("TLS handshake with {} failed: {}", peer_, ec.message());
    closeSocket();
    finished();
    co_return;
  }
  running_ += 2;
  asio::co_spawn(loop_, writeLoop(), asio::detached);
  asio::co_spawn(loop_, keepaliveLoop(), asio::detached);

  co_await readLoop();
  // Datagrams read before the end still go to their visitor, before its end.
  co_await deliverDatagrams();

  closeSocket();
  const Role role = role_.load();
  if (role == Role::Control) core_.ClearControl(account_, this);
  if (current_) {
    auto v = current_;
    unpair();
    v->CloseGraceful(false);
  }
  if (role == Role::Control || role == Role::Proxy) {
    core_.Log("{} connection from {} closed", role == Role::Control ? "control" : "proxy", peer_);
  }
  finished();
}

asio::awaitable<void> Session::readLoop() {
  std::array<std::uint8_t, wire::kHeaderSize> header{};
  // Kept for the next frame while each one is written on at once, the usual case.
  proto::Bytes body;
  asio::error_code ec;
  while (!closed_) {
    // A frame is mostly decrypted already when its header is: both are taken
    // without waiting, and the socket is awaited here rather than through a
    // coroutine call (TlsStream::Fill) for each wait; in a stream of full
    // receives the next one is made at once, without a wait round the loop.
    for (std::size_t got = 0; got < header.size() && !ec;) {
      got += stream_.TryRead(asio::buffer(header) + got, ec);
      if (got == header.size() || ec) break;
      // The datagrams of one read go out before the next read, waited for or not.
      if (!datagrams_.sizes.empty()) co_await deliverDatagrams();
      if (stream_.FillNow(ec)) continue;
      const asio::mutable_buffer room = stream_.FillBuffer();
      const std::size_t n =
          co_await stream_.socket().async_read_some(room, redirect_error(use_awaitable, ec));
      stream_.Filled(n);
    }
    if (ec) co_return;
    const std::uint32_t total = wire::GetInt32(header.data());
    const auto type = static_cast<std::int32_t>(wire::GetInt32(header.data() + 4));
    const std::uint32_t metaSize = wire::GetInt32(header.data() + 12);
    if (total < wire::kBodyHeaderSize || total > wire::kMaxBodySize ||
        metaSize > total - wire::kBodyHeaderSize) {
      core_.Log("bad frame header from {}, closing", peer_);
      co_return;
    }
    const std::size_t bodySize = total - wire::kBodyHeaderSize;
    if (body.size() < bodySize) body.resize(bodySize);
    for (std::size_t got = 0; got < bodySize && !ec;) {
      got += stream_.TryRead(asio::buffer(body.data() + got, bodySize - got), ec);
      if (got == bodySize || ec) break;
      // The datagrams of one read go out before the next read, waited for or not.
      if (!datagrams_.sizes.empty()) co_await deliverDatagrams();
      if (stream_.FillNow(ec)) continue;
      const asio::mutable_buffer room = stream_.FillBuffer();
      const std::size_t n =
          co_await stream_.socket().async_read_some(room, redirect_error(use_awaitable, ec));
      stream_.Filled(n);
    }
    if (ec) co_return;
    if (type == proto::Message_DATA || type == proto::Message_STREAM_DATA) {
      // A frame without meta carries no data either (as the client decodes it).
      if (role_.load() == Role::Proxy && current_ && metaSize > 0 && bodySize > metaSize) {
        core_.counters().bytesToVisitors += bodySize - metaSize;
        auto v = current_;
        if (v->TakesDatagrams()) {
          if (datagrams_.to && datagrams_.to != v) co_await deliverDatagrams();
          gatherDatagram(v, {body.data() + metaSize, bodySize - metaSize});
          if (datagrams_.bytes.size() >= kDatagramBatch) co_await deliverDatagrams();
        } else if (!v->DeliverNow({body.data() + metaSize, bodySize - metaSize})) {
          body.resize(bodySize);
          if (!v->TryDeliver(body, metaSize)) co_await v->Deliver(std::move(body), metaSize);
          body = {};  // queued for the visitor
        }
      }
    } else {
      if (!datagrams_.sizes.empty()) co_await deliverDatagrams();
      handle(type, {body.data(), metaSize});
    }
    // A connection between visitors, or after an unusually large frame, keeps none.
    if (!current_ || body.size() > kKeepBody) body = {};
  }
}

void Session::gatherDatagram(const std::shared_ptr<Visitor>& to,
                             std::span<const std::uint8_t> data) {
  datagrams_.to = to;
  datagrams_.bytes.insert(datagrams_.bytes.end(), data.begin(), data.end());
  datagrams_.sizes.push_back(data.size());
}

asio::awaitable<void> Session::deliverDatagrams() {
  if (datagrams_.sizes.empty()) co_return;
  auto to = std::move(datagrams_.to);
  proto::Bytes bytes = std::move(datagrams_.bytes);
  std::vector<std::size_t> sizes = std::move(datagrams_.sizes);
  datagrams_ = {};
  co_await to->DeliverDatagrams(std::move(bytes), std::move(sizes));
}

void Session::handle(std::int32_t type, std::span<const std::uint8_t> meta) {
  const Role role = role_.load();
  switch (type) {
    case proto::Message_REGISTER:
      if (role == Role::Undecided) {
        auto decoded = proto::DecodeMeta(meta);
        if (decoded) {
          onRegister(*decoded);
        } else {
          core_.Log("undecodable REGISTER from {}: {}", peer_, decoded.error().message());
        }
      }
      break;
    case proto::Message_CONNECTED:
      if (role == Role::Undecided) {
        role_ = Role::Proxy;
        core_.counters().proxyConnections++;
        core_.Log("proxy connection from {}", peer_);
      }
      if (role_.load() == Role::Proxy) onProxyConnected(meta);
      break;
    case proto::Message_DISCONNECTED:
      if (role == Role::Proxy) {
        onProxyDisconnected();
      } else if (role == Role::Control) {
        onControlVisitorReport(type, meta);
      }
      break;
    case proto::Message_DISCONNECTED404:
    case proto::Message_TYPE_IP_BLOCKED:
      if (role == Role::Control) onControlVisitorReport(type, meta);
      break;
    default:  // DATA above; KEEPALIVE, STREAM_START, STREAM_END and the rest ask nothing of us
      break;
  }
}

void Session::onRegister(const proto::Message_Meta& meta) {
  const auto account = core_.FindAccount(meta.ClientKey);
  if (!account) {
    role_ = Role::Refused;
    core_.Log("registration from {} refused: unknown token", peer_);
    CloseAfter(refusalFrame());
    return;
  }
  role_ = Role::Control;
  account_ = *account;
  core_.counters().controlConnections++;
  // AUTH first, so that no CONNECTED can overtake it.
  PushControl(core_.AuthFrame(account_));
  core_.SetControl(account_, shared_from_this());
  core_.Log("control connection from {} registered for account {} (client id \"{}\")", peer_,
            account_, meta.ClientId);
}

void Session::onProxyConnected(std::span<const std::uint8_t> metaJson) {
  auto meta = proto::DecodeMeta(metaJson);
  if (!meta) {
    core_.Log("undecodable CONNECTED from {}: {}", peer_, meta.error().message());
    return;
  }
  auto v = core_.Claim(meta->ChannelId);
  if (!v) {
    // The visitor is gone (or never was): let the client release its side.
    proto::Bytes f;
    proto::AppendFrame(f, proto::Message_DISCONNECTED, asText(metaJson), {});
    PushControl(std::move(f));
    return;
  }
  if (current_) {  // a client should not do this; the older visitor loses
    auto old = current_;
    unpair();
    old->CloseGraceful(false);
  }
  current_ = v;
  proxyAccount_ = v->Account();
  stream_.KeepRecordBuffers(true);
  currentTag_ = core_.NewTag();
  core_.counters().pairings++;
  v->OnPaired(shared_from_this(), currentTag_);
}

void Session::onProxyDisconnected() {
  // Without a visitor this crossed our own DISCONNECTED, which already freed
  // the connection on the client's side; a second one would free it twice.
  if (!current_) return;
  auto v = current_;
  unpair();
  v->CloseGraceful(false);
  core_.ProxyFreed(proxyAccount_, shared_from_this());
  PushControl(v->DisconnectedFrame());
}

void Session::onControlVisitorReport(std::int32_t type, std::span<const std::uint8_t> metaJson) {
  auto meta = proto::DecodeMeta(metaJson);
  if (!meta) return;
  if (auto v = core_.FindVisitor(meta->ChannelId)) {
    v->CloseGraceful(type == proto::Message_DISCONNECTED404);
  }
}

bool Session::writeNow(std::uint64_t tag, asio::const_buffer frame) {
  // The tag is checked here as the writer checks it, at the moment of writing.
  return loop_.running_in_this_thread() && tag == currentTag_ && writeIdle(frame);
}

bool Session::writeIdle(asio::const_buffer frame) {
  if (closed_ || writing_ || ending_ || !out_.Empty()) return false;
  asio::error_code ec;
  if (stream_.TryWrite({&frame, 1}, ec)) return true;
  if (ec) {
    closeSocket();
  } else {
    out_.ForcePush(OutFrame{}, 0);  // the rest is the writer's: an empty frame wakes it
  }
  return true;
}

void Session::unpair() {
  current_.reset();
  currentTag_ = 0;
  stream_.KeepRecordBuffers(false);
}

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  std::vector<OutFrame> batch;
  std::vector<asio::const_buffer> bufs;
  proto::Bytes joined;
  asio::error_code ec;
  while (!ending_) {
    if (!co_await out_.PopAll(batch)) break;  // not in the condition: see Visitor::writeLoop
    bufs.clear();
    std::size_t total = 0;
    for (auto& f : batch) {
      // Tags are checked here, at the moment of writing: a frame of a pairing
      // that has ended never follows the DISCONNECTED that ended it.
      if (f.kind == OutFrame::Kind::Data && f.tag != currentTag_) continue;
      if (f.kind == OutFrame::Kind::VisitorEnd) {
        if (f.tag != currentTag_) continue;
        unpair();
        core_.ProxyFreed(proxyAccount_, self);
      }
      bufs.emplace_back(f.bytes.data(), f.bytes.size());
      total += f.bytes.size();
      if (f.kind == OutFrame::Kind::Final) {
        ending_ = true;
        break;
      }
    }
    writing_ = true;
    if (bufs.size() > 1 && total <= kCoalesceLimit) {
      joined.clear();
      for (const auto& b : bufs) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        joined.insert(joined.end(), p, p + b.size());
      }
      const asio::const_buffer one = asio::buffer(joined);
      co_await stream_.Write({&one, 1}, ec);
    } else if (!bufs.empty()) {
      co_await stream_.Write(bufs, ec);
    }
    writing_ = false;
    batch.clear();
    if (ec) break;
  }
  if (ending_ && !ec && !closed_) {
    // Our side ends here; the reader runs on until the client closes its side.
    asio::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lingerTimer_.expires_after(kSessionLinger);
    co_await lingerTimer_.async_wait(redirect_error(use_awaitable, ignored));
  }
  closeSocket();
  finished();
}

asio::awaitable<void> Session::keepaliveLoop() {
  auto self = shared_from_this();
  const auto interval = core_.config().KeepaliveInterval;
  while (!closed_) {
    asio::error_code ec;
    keepaliveTimer_.expires_after(interval);
    co_await keepaliveTimer_.async_wait(redirect_error(use_awaitable, ec));
    if (closed_) break;
    proto::Bytes frame = keepaliveFrame();
    out_.TryPush(OutFrame{std::move(frame)}, keepaliveFrame().size());
  }
  finished();
}

void Session::closeSocket() {
  if (closed_) return;
  closed_ = true;
  out_.Close();
  keepaliveTimer_.cancel();
  lingerTimer_.cancel();
  stream_.Close();
}

void Session::finished() {
  if (--running_ == 0) core_.RemoveSession(this);
}

void Session::Detach() {
  current_.reset();
  datagrams_ = {};
}

}  // namespace quobel::tunnel_server

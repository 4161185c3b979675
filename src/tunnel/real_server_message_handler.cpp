#include "tunnel/real_server_message_handler.h"

#include <fmt/format.h>

#include <functional>
#include <span>

#include "log/log.h"
#include "tunnel/proxy_message_handler.h"
#include "tunnel/traffic_log.h"

namespace quobel::tunnel {

namespace {

std::string DescribeRemoteConfig(const proto::RemoteConfig& c) {
  return fmt::format(
      "{{RemotePort:{} LocalPort:{} LocalIp:{} Remark:{} ProxyType:{} Domain:{} HttpAuth:{}}}",
      c.RemotePort, c.LocalPort, c.LocalIp, c.Remark, c.ProxyType, c.Domain, c.HttpAuth);
}

// The fixed parts of the traffic line; none without a tunnel.
bool IsUdpVisitor(const proto::Message_Meta& m) {
  return m.RemoteConfigList && !m.RemoteConfigList->empty() &&
         m.RemoteConfigList->front().ProxyType == proto::ProxyTypeUDP;
}

// A batch goes out before it outgrows one TLS record (16 KiB of plaintext):
// a larger one would take a second record, and its write the path that
// gathers several.
constexpr std::size_t kBatchBytes = 16 * 1024;

std::shared_ptr<const TrafficLog::Parts> MakeTrafficParts(const proto::Message_Meta& m) {
  if (!m.RemoteConfigList || m.RemoteConfigList->empty()) return nullptr;
  const auto& c = m.RemoteConfigList->front();
  return std::make_shared<const TrafficLog::Parts>(
      TrafficLog::Parts{fmt::format("[{} tunnel ", c.ProxyType),
                        fmt::format("]{}:{}->{}:{} <<<< msg from remoteIP:{} (size=", c.Domain,
                                    c.RemotePort, c.LocalIp, c.LocalPort, m.RemoteIp)});
}

}  // namespace

std::string DescribeMeta(const proto::Message_Meta& m) {
  std::string list = "[]";
  if (m.RemoteConfigList) {
    list = "[";
    for (std::size_t i = 0; i < m.RemoteConfigList->size(); ++i) {
      if (i) list += " ";
      list += DescribeRemoteConfig((*m.RemoteConfigList)[i]);
    }
    list += "]";
  }
  std::string results = "[]";
  if (m.RemoteResult) results = fmt::format("[{}]", fmt::join(*m.RemoteResult, " "));
  return fmt::format(
      "{{ClientId:{} Connection:{} ChannelId:{} ServerId:{} RemoteConfigList:{} RemoteResult:{} "
      "RemoteIp:{}}}",
      m.ClientId, m.Connection, m.ChannelId, m.ServerId, list, results, m.RemoteIp);
}

RealServerMessageHandler::RealServerMessageHandler(ConnHandlerPtr lpConnHandler,
                                                   std::shared_ptr<ProxyServerConnPoolManager> pool,
                                                   std::string clientKey, proto::Message_Meta meta)
    : LpConnHandler(std::move(lpConnHandler)),
      ConnPool(std::move(pool)),
      ClientKey(std::move(clientKey)),
      meta_(std::move(meta)),
      metaJson_(std::make_shared<const std::string>(proto::EncodeMetaJSON(meta_))),
      trafficParts_(MakeTrafficParts(meta_)),
      batchesDatagrams_(IsUdpVisitor(meta_)) {}

util::Result<Incoming> RealServerMessageHandler::Decode(proto::ByteReader* reader) {
  if (reader == nullptr) return util::Fail("buffer is nil");
  auto bytes = reader->buf.subspan(reader->pos);
  reader->pos = reader->buf.size();
  return Incoming(bytes);
}

proto::Bytes RealServerMessageHandler::Encode(const Outgoing& msg) {
  if (const auto* raw = std::get_if<std::span<const std::uint8_t>>(&msg)) {
    return proto::Bytes(raw->begin(), raw->end());
  }
  return {};
}

std::span<const std::uint8_t> RealServerMessageHandler::EncodedInPlace(const Outgoing& msg) {
  if (const auto* raw = std::get_if<std::span<const std::uint8_t>>(&msg)) return *raw;
  return {};
}

awaitable<void> RealServerMessageHandler::ConnSuccess(ConnHandlerPtr handler) {
  // The pool's line for a pooled connection follows the CONNECTED frame: the
  // server pairs the visitor meanwhile (with file logging a line's write also
  // lists the log folder).
  std::function<void()> handOutLine;
  auto proxy = co_await ConnPool->Get(&handOutLine);
  struct WriteLine {
    std::function<void()>& line;
    ~WriteLine() {
      if (line) line();
    }
  } writeLine{handOutLine};
  if (!proxy) {
    log::Infof("get proxy connection err: {}, meta: {}", proxy.error(), DescribeMeta(meta_));
    if (LpConnHandler) LpConnHandler->Write(frame(proto::Message_DISCONNECTED));
    handler->CloseConn();
    co_return;
  }
  // Both connections of the visitor on one strand: bytes pass between them
  // without a thread hand-off.
  handler->MoveTo((*proxy)->strand());
  (*proxy)->SetNextConn(handler);
  handler->SetNextConn(*proxy);
  // A proxy connection that ended after the pool handed it out found no
  // partner to close; its end is seen here instead (the link is made first,
  // so one of the two sides always sees the other).
  if (!(*proxy)->IsActive()) {
    (*proxy)->SetNextConn(nullptr);
    handler->SetNextConn(nullptr);
    if (LpConnHandler) LpConnHandler->Write(frame(proto::Message_DISCONNECTED));
    handler->CloseConn();
    co_return;
  }
  if (auto p = std::dynamic_pointer_cast<ProxyMessageHandler>((*proxy)->messageHandler())) {
    p->VisitStarted();
  }
  if ((*proxy)->strand().running_in_this_thread()) {
    // On the proxy connection's own strand (the usual case) the frame goes
    // out at once instead of through a writer task.
    Outgoing connected = frame(proto::Message_CONNECTED);
    co_await (*proxy)->AsyncWrite(std::move(connected));
  } else {
    (*proxy)->Write(frame(proto::Message_CONNECTED));
  }
}

awaitable<void> RealServerMessageHandler::MessageReceived(ConnHandlerPtr handler, Incoming& msg) {
  auto partner = handler->NextConn();
  if (!partner) co_return;
  const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&msg);
  if (bytes == nullptr) co_return;
  if (batchesDatagrams_ && bytes->size() <= kMaxDataFrame) {
    MessageLog(proto::Message_DATA, bytes->size());
    const std::size_t before = batch_.size();
    proto::AppendFrame(batch_, proto::Message_DATA, *metaJson_, *bytes);
    if (batch_.size() > kBatchBytes && before > 0) {
      // The frames before it fill one record; this one begins the next batch.
      co_await sendBatch(partner, before);
    } else if (batch_.size() >= kBatchBytes) {
      co_await sendBatch(partner, batch_.size());
    }
    co_return;
  }
  if (bytes->size() <= kMaxDataFrame) {
    MessageLog(proto::Message_DATA, bytes->size());
    Outgoing data = frame(proto::Message_DATA, *bytes);
    co_await partner->AsyncWrite(std::move(data));
    co_return;
  }
  if (!streaming_) {
    MessageLog(proto::Message_STREAM_START, 0);
    partner->Write(frame(proto::Message_STREAM_START));
    streaming_ = true;
  }
  MessageLog(proto::Message_STREAM_DATA, bytes->size());
  Outgoing data = frame(proto::Message_STREAM_DATA, *bytes);
  co_await partner->AsyncWrite(std::move(data));
}

awaitable<void> RealServerMessageHandler::ReadsDrained(ConnHandlerPtr handler) {
  if (batch_.empty()) co_return;
  if (auto partner = handler->NextConn()) {
    co_await sendBatch(partner, batch_.size());
  } else {
    batch_.clear();
  }
}

awaitable<void> RealServerMessageHandler::sendBatch(const ConnHandlerPtr& partner,
                                                    std::size_t bytes) {
  Outgoing frames = EncodedFrames{std::span(batch_).first(bytes)};
  co_await partner->AsyncWrite(std::move(frames));
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(bytes));
}

awaitable<void> RealServerMessageHandler::ConnError(ConnHandlerPtr handler) {
  auto partner = handler->NextConn();
  // Datagrams read before the end still go first.
  if (partner && !batch_.empty()) co_await sendBatch(partner, batch_.size());
  proto::Bytes().swap(batch_);
  if (streaming_) {
    if (partner) partner->Write(frame(proto::Message_STREAM_END));
    streaming_ = false;
  }
  if (partner) {
    partner->Write(frame(proto::Message_DISCONNECTED));
    partner->SetNextConn(nullptr);
  }
  handler->SetMessageHandler(nullptr);
  co_return;
}

void RealServerMessageHandler::IPBlocked() {
  log::Infof("IP blocked by blacklist: {}", meta_.RemoteIp);
  if (LpConnHandler) LpConnHandler->Write(frame(proto::Message_TYPE_IP_BLOCKED));
}

void RealServerMessageHandler::ConnFailed() {
  if (LpConnHandler) LpConnHandler->Write(frame(proto::Message_DISCONNECTED404));
}

void RealServerMessageHandler::MessageLog(proto::Message_MessageType type, std::size_t size) const {
  if (!trafficParts_) return;
  if (log::GetLogLevel() < log::Level::Info) return;
  TrafficLog::Get().Add(trafficParts_, type, size);
}

}  // namespace quobel::tunnel

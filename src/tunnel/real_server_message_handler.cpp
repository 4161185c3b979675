#include "tunnel/real_server_message_handler.h"

#include <fmt/format.h>

#include "log/log.h"

namespace quobel::tunnel {

namespace {

std::string DescribeRemoteConfig(const proto::RemoteConfig& c) {
  return fmt::format(
      "{{RemotePort:{} LocalPort:{} LocalIp:{} Remark:{} ProxyType:{} Domain:{} HttpAuth:{}}}",
      c.RemotePort, c.LocalPort, c.LocalIp, c.Remark, c.ProxyType, c.Domain, c.HttpAuth);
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
      metaJson_(std::make_shared<const std::string>(proto::EncodeMetaJSON(meta_))) {}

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

awaitable<void> RealServerMessageHandler::ConnSuccess(ConnHandlerPtr handler) {
  auto proxy = co_await ConnPool->Get();
  if (!proxy) {
    log::Infof("get proxy connection err: {}, meta: {}", proxy.error(), DescribeMeta(meta_));
    if (LpConnHandler) LpConnHandler->Write(frame(proto::Message_DISCONNECTED));
    handler->CloseConn();
    co_return;
  }
  (*proxy)->SetNextConn(handler);
  handler->SetNextConn(*proxy);
  (*proxy)->Write(frame(proto::Message_CONNECTED));
}

awaitable<void> RealServerMessageHandler::MessageReceived(ConnHandlerPtr handler, Incoming& msg) {
  auto partner = handler->NextConn();
  if (!partner) co_return;
  const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&msg);
  if (bytes == nullptr) co_return;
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

awaitable<void> RealServerMessageHandler::ConnError(ConnHandlerPtr handler) {
  auto partner = handler->NextConn();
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
  if (!meta_.RemoteConfigList || meta_.RemoteConfigList->empty()) return;
  if (log::GetLogLevel() < log::Level::Info) return;
  const auto& c = meta_.RemoteConfigList->front();
  std::string_view name;
  switch (type) {
    case proto::Message_DATA:
      name = "DATA";
      break;
    case proto::Message_STREAM_DATA:
      name = "STREAM_DATA";
      break;
    case proto::Message_STREAM_START:
      name = "STREAM_START";
      break;
    case proto::Message_STREAM_END:
      name = "STREAM_END";
      break;
    default:
      break;
  }
  const std::string other = name.empty() ? fmt::format("TYPE_{}", static_cast<int>(type)) : "";
  log::Infof("[{} tunnel {}]{}:{}->{}:{} <<<< msg from remoteIP:{} (size={})", c.ProxyType,
             name.empty() ? std::string_view(other) : name, c.Domain, c.RemotePort, c.LocalIp,
             c.LocalPort, meta_.RemoteIp, size);
}

}  // namespace quobel::tunnel

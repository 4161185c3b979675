#pragma once

// The handler of one connection to a local service, made for one visitor.
// It takes a proxy connection from the pool, links the two, and frames what
// the local service sends into messages that carry the visitor's meta.
//
// Threading: ConnSuccess, MessageReceived and ConnError run on the local
// connection's read loop; IPBlocked may also run on the proxy connection's.

#include <atomic>
#include <memory>
#include <string>

#include "proto/message.h"
#include "tunnel/conn_handler.h"
#include "tunnel/message_handler.h"
#include "tunnel/pool.h"
#include "tunnel/traffic_log.h"

namespace quobel::tunnel {

// A read of at most this many bytes goes out as one DATA frame.
inline constexpr std::size_t kMaxDataFrame = 65536;

class RealServerMessageHandler : public IMessageHandler {
 public:
  RealServerMessageHandler(ConnHandlerPtr lpConnHandler,
                           std::shared_ptr<ProxyServerConnPoolManager> pool, std::string clientKey,
                           proto::Message_Meta meta);

  awaitable<void> ConnError(ConnHandlerPtr handler) override;
  awaitable<void> ConnSuccess(ConnHandlerPtr handler) override;
  util::Result<Incoming> Decode(proto::ByteReader* reader) override;
  proto::Bytes Encode(const Outgoing& msg) override;
  std::span<const std::uint8_t> EncodedInPlace(const Outgoing& msg) override;
  awaitable<void> MessageReceived(ConnHandlerPtr handler, Incoming& msg) override;
  awaitable<void> ReadsDrained(ConnHandlerPtr handler) override;

  // Reports a blacklisted visitor over the control connection.
  void IPBlocked();
  // Reports an unreachable local service over the control connection.
  void ConnFailed();
  // The traffic line of a frame sent to the server, handed to the traffic
  // log's writer.
  void MessageLog(proto::Message_MessageType type, std::size_t size) const;

  const proto::Message_Meta& Meta() const { return meta_; }
  // Set once the first DATA from the server was offered for capture; touched
  // only by the proxy connection's read loop.
  std::atomic<bool> captured{false};

 private:
  OutFrame frame(proto::Message_MessageType type, std::span<const std::uint8_t> data = {}) const {
    return OutFrame{type, metaJson_, data};
  }

  ConnHandlerPtr LpConnHandler;
  std::shared_ptr<ProxyServerConnPoolManager> ConnPool;
  const std::string ClientKey;  // a secret: never logged
  const proto::Message_Meta meta_;
  // The meta never changes, so its JSON is encoded once for every frame.
  const std::shared_ptr<const std::string> metaJson_;
  // The traffic line's fixed parts; null when the meta lists no tunnel.
  const std::shared_ptr<const TrafficLog::Parts> trafficParts_;
  bool streaming_ = false;  // local read loop only
  // A UDP visitor's datagrams that arrived together: their DATA frames go to
  // the server in one write (one TLS record, one send) once the local socket
  // is drained. Local read loop only.
  const bool batchesDatagrams_;
  proto::Bytes batch_;
  // Writes the first `bytes` of the batch (whole frames) and drops them.
  awaitable<void> sendBatch(const ConnHandlerPtr& partner, std::size_t bytes);
};

// The meta with field names, the client key left out, for log lines.
std::string DescribeMeta(const proto::Message_Meta& meta);

}  // namespace quobel::tunnel

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "proto/message.h"
#include "tunnel/asio_types.h"
#include "util/error.h"

namespace quobel::tunnel {

class ConnHandler;

// A frame whose meta JSON was encoded once and is shared by every frame of
// the same visitor.
struct OutFrame {
  proto::Message_MessageType type = proto::Message_PLACEHOLDER;
  std::shared_ptr<const std::string> metaJson;
  std::span<const std::uint8_t> data;
};

// Whole frames that the caller encoded one after the other, to go out in one
// write (a burst of datagrams from a local UDP service).
struct EncodedFrames {
  std::span<const std::uint8_t> bytes;
};

// What may be written through ConnHandler::Write: a whole message, a frame
// with a prepared meta, raw bytes, or frames already encoded. The referenced
// bytes only need to live until Write returns: they are encoded before it
// does.
using Outgoing =
    std::variant<const proto::Message*, OutFrame, std::span<const std::uint8_t>, EncodedFrames>;

// The payload of a DATA frame whose meta text is byte for byte that of the
// connection's previous DATA frame: the meta was checked then and is not
// decoded again, since DATA is handled by its payload alone. Points into the
// read buffer, valid during MessageReceived only.
struct DataFrame {
  std::span<const std::uint8_t> data;
};

// What a decoder yields: a frame of the server protocol, a DATA frame's
// payload, or the raw bytes of one read from a local service (pointing into
// the read buffer, valid during MessageReceived only).
using Incoming = std::variant<proto::Message, std::span<const std::uint8_t>, DataFrame>;

// The per-connection protocol. ConnSuccess, Decode, MessageReceived and
// ConnError run on the connection's read loop; Encode on the writer's thread.
class IMessageHandler {
 public:
  virtual ~IMessageHandler() = default;
  virtual awaitable<void> ConnError(std::shared_ptr<ConnHandler> handler) = 0;
  virtual awaitable<void> ConnSuccess(std::shared_ptr<ConnHandler> handler) = 0;
  // One message from the reader's unread bytes. On an error other than
  // NotFullMessageError, a decoder that knows where the bad message ends
  // leaves the reader behind it, and the read loop goes on from there.
  virtual util::Result<Incoming> Decode(proto::ByteReader* reader) = 0;
  // Empty bytes: nothing to send.
  virtual proto::Bytes Encode(const Outgoing& msg) = 0;
  // When msg encodes to bytes that msg already holds (raw bytes passed on
  // unchanged), those bytes: a writer that waits for its write can send them
  // without a copy. Empty otherwise, and then Encode is used.
  virtual std::span<const std::uint8_t> EncodedInPlace(const Outgoing& msg) {
    (void)msg;
    return {};
  }
  // When msg is a frame with a large payload, for a writer that waits for its
  // write: the frame's head, put into `head`, and the payload it holds, which
  // then goes out behind the head without being copied. Empty otherwise.
  virtual std::span<const std::uint8_t> EncodedHead(const Outgoing& msg, proto::Bytes& head) {
    (void)msg;
    (void)head;
    return {};
  }
  virtual awaitable<void> MessageReceived(std::shared_ptr<ConnHandler> handler, Incoming& msg) = 0;
  // True when MessageReceived held back writes that point into the read
  // buffer (datagrams for a local UDP service, to go in one system call): the
  // read loop then calls SendHeld once the bytes of one read are handled,
  // before the buffer is reused.
  virtual bool HoldsWrites() const { return false; }
  virtual awaitable<void> SendHeld(std::shared_ptr<ConnHandler> handler) {
    (void)handler;
    co_return;
  }
  // A datagram connection's read loop has handled every datagram it read and
  // is about to wait for more: what the handler held back to send together
  // goes out now.
  virtual awaitable<void> ReadsDrained(std::shared_ptr<ConnHandler> handler) {
    (void)handler;
    co_return;
  }
};

using MessageHandlerPtr = std::shared_ptr<IMessageHandler>;

}  // namespace quobel::tunnel

#pragma once

// Frames of the wire protocol between the client and the tunnel server:
//   totalLength u32 | type i32 | serialType i32 (2) | metaLength i32 | meta JSON | data
// all integers big-endian, totalLength counting the bytes after itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quobel::proto {

using Bytes = std::vector<std::uint8_t>;

enum Message_MessageType : std::int32_t {
  Message_PLACEHOLDER = 0,
  Message_REGISTER = 1,
  Message_AUTH = 2,
  Message_CONNECTED = 3,
  Message_DISCONNECTED = 4,
  Message_DISCONNECTED404 = 5,
  Message_KEEPALIVE = 6,
  Message_DATA = 7,
  Message_STREAM_DATA = 8,
  Message_STREAM_START = 9,
  Message_STREAM_END = 10,
  Message_SERVER_CLOSE = 11,
  Message_TYPE_IP_BLOCKED = 12,
};

extern const std::map<std::int32_t, std::string> Message_MessageType_name;
extern const std::map<std::string, std::int32_t> Message_MessageType_value;

inline constexpr std::int32_t SerialTypeProtoBuffer = 1;
inline constexpr std::int32_t SerialTypeJson = 2;

inline constexpr const char* ProxyTypeTCP = "TCP";
inline constexpr const char* ProxyTypeUDP = "UDP";
inline constexpr const char* ProxyTypeHTTP = "HTTP";
inline constexpr const char* ProxyTypeHTTPS = "HTTPS";

// One tunnel definition.
struct RemoteConfig {
  std::int32_t RemotePort = 0;
  std::int32_t LocalPort = 0;
  std::string LocalIp;
  std::string Remark;
  std::string ProxyType;
  std::string Domain;
  std::string HttpAuth;

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// Frame metadata; an absent list is written as null, an empty one as [].
struct Message_Meta {
  std::string ClientKey;
  std::string ClientId;
  bool Connection = false;
  std::string ChannelId;
  std::string ServerId;
  std::optional<std::vector<RemoteConfig>> RemoteConfigList;
  std::optional<std::vector<std::string>> RemoteResult;
  std::string RemoteIp;

  friend bool operator==(const Message_Meta&, const Message_Meta&) = default;
};

struct Message {
  Message_MessageType Type = Message_PLACEHOLDER;
  Message_Meta Meta;
  Bytes Data;
};

// "message is not full": more bytes are needed. Compare by identity.
extern const util::Error NotFullMessageError;

// A byte buffer with a read position; DecodeMessage advances `pos` past the
// frame it decodes.
struct ByteReader {
  std::span<const std::uint8_t> buf;
  std::size_t pos = 0;

  std::size_t Unread() const { return buf.size() - pos; }
};

// The meta as the compact JSON text of the wire: every key, table order, no
// white space, <, > and & escaped.
std::string EncodeMetaJSON(const Message_Meta& meta);

// Appends one complete frame (with its total length) to `out`; the meta is
// given as already encoded JSON so that a visitor's frames can reuse it. The
// payload is copied once, into `out`, which grows at most once. A frame whose
// length would not fit the signed 32-bit total length is a caller bug: Panic.
void AppendFrame(Bytes& out, std::int32_t type, std::string_view metaJson,
                 std::span<const std::uint8_t> data);
// The bytes of such a frame that come before its `dataSize` data bytes, for a
// writer that sends the data from where it lies: this, then the data, is the
// frame AppendFrame makes.
void AppendFrameHead(Bytes& out, std::int32_t type, std::string_view metaJson,
                     std::size_t dataSize);

// The frame without its 4-byte total length. Fails only for a frame over the
// 32-bit length limit. Text fields that are not UTF-8 are sent with each bad
// byte replaced by U+FFFD.
util::Result<Bytes> EncodeMessage(const Message& message);
// The complete frame; every frame the client sends comes from here.
util::Result<Bytes> EncodeMessageWithoutGzip(const Message& message);

// Empty input gives an empty meta. Keys match without regard to (ASCII) case;
// unknown keys are ignored; null leaves a field empty (a list absent). A value
// of the wrong JSON type, or a port outside int32, is an error.
util::Result<Message_Meta> DecodeMeta(std::span<const std::uint8_t> b);

// Decodes exactly one frame from the reader's unread bytes and moves `pos`
// behind it. A null reader fails with "reader is nil"; an incomplete frame
// with NotFullMessageError. On any error the read position is unchanged. The
// data is copied once, into the message; the buffer need not outlive the call.
util::Result<Message> DecodeMessage(ByteReader* reader);

// Moves the reader behind the frame at its position when that frame's extent
// can be trusted: a total length of at least 12 with the whole frame in the
// buffer. The total length is the stream's only separator, so a frame that
// fails to decode inside an intact length spoils only itself. False, and the
// position unchanged, otherwise.
bool SkipFrame(ByteReader* reader);

}  // namespace quobel::proto

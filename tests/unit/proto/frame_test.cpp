/*
 * Pins the byte layout of protocol frames and how the decoder walks through a buffer of them.
 * Small helpers write frames field by field without the encoder, so a mistake that encoder and
 * decoder share still shows up against bytes stated here. The encoder's output is compared with
 * such bytes, with what the append functions produce, and with what the decoder reads back. The
 * decoding tests separate two outcomes: NotFullMessageError, which leaves the reader's position
 * alone so that the same bytes can be tried again with more behind them, and the other errors,
 * where more bytes would not help.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"

namespace quobel::proto {
namespace {

// 136 bytes long, the number the keepalive test states as its meta length. A new or renamed key
// changes that number and the 148 and 152 derived from it.
constexpr std::string_view kEmptyMetaJson =
    R"({"clientKey":"","clientId":"","connection":false,"channelId":"","serverId":"",)"
    R"("remoteConfigList":null,"remoteResult":null,"remoteIp":""})";

// Writes the value big-endian, highest byte first, so 148 becomes 00 00 00 94 in hex.
void putInt32(Bytes& out, std::int32_t v) {
  // Shifting the unsigned form gives negative test values their two's complement bytes: -1 comes
  // out as four 0xff bytes.
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame written field by field, so that tests can state lengths that do not match.
Bytes rawFrame(std::int32_t totalLength, std::int32_t type, std::int32_t metaLength,
               std::string_view meta, const Bytes& data) {
  // The lengths are written as given and never compared with `meta` or `data`. The order is total
  // length, type, serial type, meta length, then the meta and data bytes.
  Bytes out;
  putInt32(out, totalLength);
  putInt32(out, type);
  putInt32(out, SerialTypeJson);
  putInt32(out, metaLength);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The total length leaves out its own four bytes and counts the three int32 fields behind it,
// which are the 12, plus meta and data. An 18-byte meta with 5 bytes of data states 12 + 18 + 5 =
// 35 and makes a frame of 39 bytes.
Bytes wellFormedFrame(std::int32_t type, std::string_view meta, const Bytes& data) {
  const auto metaLength = static_cast<std::int32_t>(meta.size());
  return rawFrame(12 + metaLength + static_cast<std::int32_t>(data.size()), type, metaLength, meta,
                  data);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageTypeTables, HoldTheThirteenPairsBothWays) {
  ASSERT_EQ(Message_MessageType_name.size(), 13u);
  ASSERT_EQ(Message_MessageType_value.size(), 13u);
  // With 13 entries on each side, finding every name again under its own number proves the two
  // tables are exact inverses; a name used twice would fail here.
  for (const auto& [number, name] : Message_MessageType_name) {
    EXPECT_EQ(Message_MessageType_value.at(name), number) << name;
  }
  EXPECT_EQ(Message_MessageType_name.at(Message_KEEPALIVE), "KEEPALIVE");
  EXPECT_EQ(Message_MessageType_name.at(Message_DISCONNECTED404), "DISCONNECTED404");
  EXPECT_EQ(Message_MessageType_value.at("TYPE_IP_BLOCKED"), Message_TYPE_IP_BLOCKED);
}

TEST(EncodeMessage, KeepaliveIsTheExact152ByteFrame) {
  Bytes expected;
  // 148 is 12 bytes of fields plus 136 of meta and no data; the four length bytes themselves bring
  // the frame to 152.
  putInt32(expected, 148);
  putInt32(expected, 6);
  putInt32(expected, 2);
  putInt32(expected, 136);
  expected.insert(expected.end(), kEmptyMetaJson.begin(), kEmptyMetaJson.end());
  ASSERT_EQ(expected.size(), 152u);

  Message keepalive;
  keepalive.Type = Message_KEEPALIVE;
  auto frame = EncodeMessageWithoutGzip(keepalive);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, expected);

  // EncodeMessage gives the same bytes without the leading total length, hence the comparison from
  // the fifth byte on.
  auto body = EncodeMessage(keepalive);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, Bytes(expected.begin() + 4, expected.end()));
}

TEST(EncodeMessage, AppendFrameAddsBehindExistingBytesAndMatchesTheEncoder) {
  Message m;
  m.Type = Message_DATA;
  m.Meta.ChannelId = "ch-1";
  m.Data = bytesOf("payload");
  auto frame = EncodeMessageWithoutGzip(m);
  ASSERT_TRUE(frame.has_value());

  // The two bytes already in the buffer must survive and must not be counted in the total length,
  // which covers the new frame alone.
  Bytes out = bytesOf("xy");
  AppendFrame(out, Message_DATA, EncodeMetaJSON(m.Meta), m.Data);
  EXPECT_EQ(out, concat({bytesOf("xy"), *frame}));

  // The head alone, with the payload behind it, is the same frame.
  Bytes head = bytesOf("xy");
  // The head needs the payload's size up front because the total length counts bytes that the
  // caller adds later. Here it must include the 7 bytes of "payload" although none of them is in
  // `head` yet.
  AppendFrameHead(head, Message_DATA, EncodeMetaJSON(m.Meta), m.Data.size());
  EXPECT_EQ(concat({head, m.Data}), out);
}

TEST(EncodeMessage, RoundTripsThroughTheDecoder) {
  Message m;
  m.Type = Message_CONNECTED;
  m.Meta.ChannelId = "c";
  m.Meta.RemoteIp = "203.0.113.9";
  m.Meta.RemoteConfigList = std::vector<RemoteConfig>{{8080, 80, "127.0.0.1", "", "HTTP", "", ""}};
  // Zero and 0xff bytes show that data is carried as raw bytes, neither ended by a NUL nor treated
  // as text.
  m.Data = Bytes{0, 1, 2, 0xff};
  auto frame = EncodeMessageWithoutGzip(m);
  ASSERT_TRUE(frame.has_value());

  ByteReader reader{*frame};
  auto back = DecodeMessage(&reader);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Type, m.Type);
  EXPECT_EQ(back->Meta, m.Meta);
  EXPECT_EQ(back->Data, m.Data);
  // The reader must stop exactly behind the frame, since the next decode starts from there.
  EXPECT_EQ(reader.pos, frame->size());
}

TEST(DecodeMessage, NullReader) {
  auto r = DecodeMessage(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reader is nil");
}

// The read loop appends each read to its buffer and decodes again from the same start.
TEST(DecodeMessage, FrameArrivingOverSeveralReads) {
  Message keepalive;
  keepalive.Type = Message_KEEPALIVE;
  const Bytes frame = *EncodeMessageWithoutGzip(keepalive);
  ASSERT_EQ(frame.size(), 152u);

  struct Case {
    const char* name;
    std::vector<std::size_t> reads;
  };
  // The first case cuts the frame inside the length field (3 bytes), right behind it (4) and
  // inside the body (104). The reads of each case add up to 152.
  const Case cases[] = {
      {"3, 1, 100, then the remaining 48", {3, 1, 100, 48}},
      {"the length alone, then the body", {4, 148}},
      {"one byte at a time", std::vector<std::size_t>(152, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes received;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      received.insert(received.end(), frame.begin() + offset, frame.begin() + offset + c.reads[i]);
      offset += c.reads[i];
      // A new reader starts at position 0 over all bytes received so far, so nothing of an earlier
      // attempt carries over except the buffer.
      ByteReader reader{received};
      auto r = DecodeMessage(&reader);
      // Only the last read completes the frame; after each earlier one the decoder must ask for
      // more and leave the position at 0.
      if (i + 1 < c.reads.size()) {
        ASSERT_FALSE(r.has_value()) << "after " << offset << " bytes";
        ASSERT_EQ(r.error(), NotFullMessageError) << "after " << offset << " bytes";
        ASSERT_EQ(reader.pos, 0u);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->Type, Message_KEEPALIVE);
        EXPECT_EQ(reader.pos, 152u);
      }
    }
  }
}

TEST(DecodeMessage, NotFullLeavesThePositionWhereItWas) {
  const Bytes data = concat({wellFormedFrame(Message_DATA, kEmptyMetaJson, bytesOf("abc")),
                             wellFormedFrame(Message_DATA, kEmptyMetaJson, bytesOf("def"))});
  // Each frame is 4 + 12 + 136 + 3 = 155 bytes. Without the last byte the buffer holds 309, so the
  // second frame states 151 bytes behind its length and finds 150.
  const Bytes truncated(data.begin(), data.end() - 1);
  ByteReader reader{truncated};
  ASSERT_TRUE(DecodeMessage(&reader).has_value());
  const std::size_t afterFirst = reader.pos;
  auto r = DecodeMessage(&reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NotFullMessageError);
  // The position stays at 155, the start of the second frame, and not behind the length field that
  // was already looked at.
  EXPECT_EQ(reader.pos, afterFirst);
}

TEST(DecodeMessage, SeveralFramesInOneBufferEachWithItsOwnData) {
  const std::string meta = R"({"channelId":"c1"})";
  // The position must advance by the stated total length plus 4, whatever the decoder made of the
  // contents. The third frame takes 4 + 17 = 21 bytes; if its 5 unused data bytes were left
  // unread, the fourth frame would be read from the wrong place.
  const Bytes buffer = concat({
      wellFormedFrame(Message_DATA, meta, bytesOf("first")),
      wellFormedFrame(Message_DISCONNECTED, meta, {}),
      // Meta length 0: the 5 data bytes are skipped and the message is empty.
      rawFrame(12 + 5, Message_DATA, 0, "", bytesOf("junk!")),
      wellFormedFrame(Message_DATA, meta, bytesOf("second")),
  });

  struct Want {
    Message_MessageType type;
    std::string channelId;
    std::string data;
  };
  const Want wants[] = {
      {Message_DATA, "c1", "first"},
      {Message_DISCONNECTED, "c1", ""},
      {Message_DATA, "", ""},
      {Message_DATA, "c1", "second"},
  };
  ByteReader reader{buffer};
  for (const Want& want : wants) {
    auto r = DecodeMessage(&reader);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Type, want.type);
    EXPECT_EQ(r->Meta.ChannelId, want.channelId);
    EXPECT_EQ(r->Data, bytesOf(want.data));
  }
  EXPECT_EQ(reader.pos, buffer.size());
  // With every byte consumed, the end of the buffer counts as an incomplete frame, not as an error
  // of its own.
  auto end = DecodeMessage(&reader);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), NotFullMessageError);
}

TEST(DecodeMessage, MetaLengthZeroGivesAnEmptyMeta) {
  // The type is still taken from the frame, while the 5 data bytes are dropped along with the
  // missing meta.
  const Bytes frame = rawFrame(12 + 5, Message_AUTH, 0, "", bytesOf("hello"));
  ByteReader reader{frame};
  auto r = DecodeMessage(&reader);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Type, Message_AUTH);
  EXPECT_EQ(r->Meta, Message_Meta{});
  EXPECT_TRUE(r->Data.empty());
}

TEST(DecodeMessage, KeyLetterCaseDoesNotMatter) {
  const Bytes frame = wellFormedFrame(Message_AUTH, R"({"Connection":true})", {});
  ByteReader reader{frame};
  auto r = DecodeMessage(&reader);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Meta.Connection);
}

TEST(DecodeMessage, IncompleteFramesAreNotFull) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes only148;
  putInt32(only148, 148);
  // In the last case a length of 8 is below the 12-byte minimum, yet with only 7 bytes behind it
  // the answer is still "not full". The same length with enough bytes is an error in the malformed
  // frames below.
  const Case cases[] = {
      {"nothing", {}},
      {"three bytes", {0, 0, 0}},
      {"a length of 148 and nothing more", only148},
      {"a length of 148 and 100 bytes", concat({only148, Bytes(100, 0)})},
      // The length check comes before the minimum-size check.
      {"a length of 8 and 7 bytes", concat({Bytes{0, 0, 0, 8}, Bytes(7, 0)})},
  };
  for (const Case& c : cases) {
    ByteReader reader{c.bytes};
    auto r = DecodeMessage(&reader);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), NotFullMessageError) << c.name;
    EXPECT_EQ(reader.pos, 0u) << c.name;
  }
}

TEST(DecodeMessage, MalformedFramesAreDecodeErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each frame holds all the bytes it states, or states a negative length, so waiting for more
  // cannot be the answer. For the meta length past the frame, a total of 15 leaves 3 bytes behind
  // the fields while the meta claims 4.
  const Case cases[] = {
      {"total length 8", rawFrame(8, Message_DATA, 0, "", {})},
      {"total length 0", Bytes{0, 0, 0, 0}},
      {"total length -1", concat({Bytes{0xff, 0xff, 0xff, 0xff}, Bytes(12, 0)})},
      {"total length INT32_MIN", Bytes{0x80, 0, 0, 0}},
      {"meta length -1", rawFrame(12 + 4, Message_DATA, -1, "", Bytes(4, 0))},
      {"meta length past the frame", rawFrame(12 + 3, Message_DATA, 4, "{}", Bytes(1, 0))},
      {"meta length INT32_MIN", rawFrame(12, Message_DATA, INT32_MIN, "", {})},
      {"meta that is not JSON", wellFormedFrame(Message_DATA, "{not json", {})},
      {"meta with a value of the wrong type",
       wellFormedFrame(Message_DATA, R"({"connection":"yes"})", {})},
  };
  for (const Case& c : cases) {
    ByteReader reader{c.bytes};
    auto r = DecodeMessage(&reader);
    ASSERT_FALSE(r.has_value()) << c.name;
    // An answer of "not full" here would leave a read loop waiting for bytes that could never
    // complete the frame.
    EXPECT_FALSE(r.error() == NotFullMessageError) << c.name;
    EXPECT_FALSE(r.error().message().empty()) << c.name;
  }
}

TEST(DecodeMessage, NotFullIsRecognisedByIdentityNotText) {
  EXPECT_EQ(NotFullMessageError.message(), "message is not full");
  // A second error with the same text is not equal, so callers have to compare with
  // NotFullMessageError itself and not with its message.
  EXPECT_FALSE(util::Error("message is not full") == NotFullMessageError);
}

}  // namespace
}  // namespace quobel::proto

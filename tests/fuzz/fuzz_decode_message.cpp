// Decodes every frame of the input the way the read loop does, and checks that each decoded
// message survives an encode and a second decode unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "proto/message.h"

using namespace quobel::proto;

namespace {

void checkRoundTrip(const Message& m) {
  auto frame = EncodeMessageWithoutGzip(m);
  QUOBEL_FUZZ_CHECK(frame.has_value());
  ByteReader reader{*frame};
  auto back = DecodeMessage(&reader);
  QUOBEL_FUZZ_CHECK(back.has_value());
  QUOBEL_FUZZ_CHECK(reader.pos == frame->size());
  QUOBEL_FUZZ_CHECK(back->Type == m.Type);
  QUOBEL_FUZZ_CHECK(back->Meta == m.Meta);
  QUOBEL_FUZZ_CHECK(back->Data == m.Data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader{{data, size}};
  for (;;) {
    const std::size_t before = reader.pos;
    auto m = DecodeMessage(&reader);
    if (!m) {
      if (m.error() == NotFullMessageError) QUOBEL_FUZZ_CHECK(reader.pos == before);
      break;
    }
    QUOBEL_FUZZ_CHECK(reader.pos >= before + 16 && reader.pos <= size);
    QUOBEL_FUZZ_CHECK(m->Data.size() <= reader.pos - before - 16);
    checkRoundTrip(*m);
  }
  return 0;
}

// Frame encode and decode for the data path: a 64 KiB DATA frame carrying the meta that a
// visitor's frames repeat. "copied_B" is the bytes moved per frame by large
// memcpy/memmove calls; one payload copy is 65536.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "copy_counter.h"
#include "proto/message.h"

namespace quobel::proto {
namespace {

constexpr std::size_t kPayloadSize = 64 * 1024;

// The benchmarks call this before their timed loops, so building the message and filling its
// payload cost them no measured time.
Message dataMessage() {
  Message m;
  m.Type = Message_DATA;
  m.Meta.ChannelId = "3f0c6a1e-8b9d-4c52-a7e1-52b9d0f4c8a3";
  m.Meta.ServerId = "hk-edge-02";
  m.Meta.RemoteIp = "203.0.113.57:53124";
  m.Meta.RemoteConfigList = std::vector<RemoteConfig>{
      {30080, 8080, "127.0.0.1", "blog", ProxyTypeHTTP, "k3x9.tunnel.quobel.example", ""}};
  m.Data.resize(kPayloadSize);
  // The factor 31 is odd, so all 256 byte values occur before the pattern repeats. Index 1 gives
  // 31, and index 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<std::uint8_t>(i * 31);
  return m;
}

// Frame bytes per second (GB, shown as GB=.../s) and the payload bytes copied per frame.
class FrameCounters {
 public:
  // The count of copied bytes is a running total for the whole program, so this notes where it
  // stands. Construct the counters after the fixtures, or the copies made in preparing them are
  // charged to the loop.
  explicit FrameCounters(benchmark::State& state)
      : state_(state), copiedBefore_(bench::CountedCopyBytes()) {}
  // Call this after the loop, when the iteration count and the copied bytes are final. With 100000
  // iterations of 65536 bytes, GB is 6.5536 before the library divides it by the elapsed time. If
  // 6553600000 bytes were counted, copied_B is 65536.
  void Report(std::size_t frameSize) {
    const auto frames = static_cast<double>(state_.iterations());
    state_.counters["GB"] = benchmark::Counter(frames * static_cast<double>(frameSize) * 1e-9,
                                               benchmark::Counter::kIsRate);
    state_.counters["copied_B"] =
        static_cast<double>(bench::CountedCopyBytes() - copiedBefore_) / frames;
    state_.counters["frame_B"] = static_cast<double>(frameSize);
  }

 private:
  benchmark::State& state_;
  std::uint64_t copiedBefore_;
};

void BM_EncodeMessageWithoutGzip(benchmark::State& state) {
  const Message m = dataMessage();
  std::size_t frameSize = 0;
  FrameCounters counters(state);
  for (auto _ : state) {
    auto frame = EncodeMessageWithoutGzip(m);
    benchmark::DoNotOptimize(frame->data());
    frameSize = frame->size();
  }
  counters.Report(frameSize);
}
BENCHMARK(BM_EncodeMessageWithoutGzip);

void BM_AppendFrameWithEncodedMeta(benchmark::State& state) {
  const Message m = dataMessage();
  // The meta is encoded once, outside the loop. The loop therefore measures framing alone, where
  // the benchmark above passes the whole message in every iteration.
  const std::string meta = EncodeMetaJSON(m.Meta);
  std::size_t frameSize = 0;
  FrameCounters counters(state);
  for (auto _ : state) {
    // A fresh buffer per iteration keeps its allocation in the measured cost and stops frames from
    // piling up behind one another.
    Bytes frame;
    AppendFrame(frame, Message_DATA, meta, m.Data);
    benchmark::DoNotOptimize(frame.data());
    frameSize = frame.size();
  }
  counters.Report(frameSize);
}
BENCHMARK(BM_AppendFrameWithEncodedMeta);

void BM_DecodeMessage(benchmark::State& state) {
  const Bytes frame = *EncodeMessageWithoutGzip(dataMessage());
  FrameCounters counters(state);
  for (auto _ : state) {
    // A new reader makes each iteration start at the first byte of the same frame.
    ByteReader reader{frame};
    auto m = DecodeMessage(&reader);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m->Data.data());
  }
  counters.Report(frame.size());
}
BENCHMARK(BM_DecodeMessage);

// The floor for the three above: a fresh 64 KiB buffer and one copy into it.
void BM_AllocateAndCopyPayload(benchmark::State& state) {
  const Message m = dataMessage();
  FrameCounters counters(state);
  for (auto _ : state) {
    Bytes copy(m.Data.begin(), m.Data.end());
    benchmark::DoNotOptimize(copy.data());
  }
  counters.Report(m.Data.size());
}
BENCHMARK(BM_AllocateAndCopyPayload);

void BM_EncodeMetaJSON(benchmark::State& state) {
  const Message m = dataMessage();
  for (auto _ : state) {
    std::string text = EncodeMetaJSON(m.Meta);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeMetaJSON);

void BM_DecodeMeta(benchmark::State& state) {
  const std::string text = EncodeMetaJSON(dataMessage().Meta);
  // A view of the text, not a copy, so text has to outlive the loop.
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()};
  for (auto _ : state) {
    auto meta = DecodeMeta(bytes);
    benchmark::DoNotOptimize(meta->ChannelId.data());
  }
}
BENCHMARK(BM_DecodeMeta);

}  // namespace
}  // namespace quobel::proto

#include "tunnel/traffic_log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "proto/message.h"

namespace quobel::tunnel {

namespace {

std::string_view TypeName(std::int32_t type) {
  switch (type) {
    case proto::Message_DATA:
      return "DATA";
    case proto::Message_STREAM_DATA:
      return "STREAM_DATA";
    case proto::Message_STREAM_START:
      return "STREAM_START";
    case proto::Message_STREAM_END:
      return "STREAM_END";
    default:
      return {};
  }
}

void AppendLine(fmt::memory_buffer& out, const TrafficLog::Parts& p, std::int32_t type,
                std::size_t size) {
  const std::string_view name = TypeName(type);
  if (name.empty()) {
    fmt::format_to(std::back_inserter(out), "{}TYPE_{}{}{})", p.head, type, p.tail, size);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{}{}{})", p.head, name, p.tail, size);
  }
}

// How long the first line of a batch may wait for others: short enough for a
// log that is read as it grows, long enough that a busy data path costs the
// writer a wake-up per batch of hundreds of lines.
constexpr auto kGather = std::chrono::milliseconds(10);

}  // namespace

TrafficLog& TrafficLog::Get() {
  // Never destroyed: read loops may still log while the process exits.
  static TrafficLog* const log = [] {
    auto* l = new TrafficLog;
    l->writer_ = std::thread([l] { l->run(); });
    l->writer_.detach();
    std::atexit([] { Get().Flush(); });
    return l;
  }();
  return *log;
}

void TrafficLog::Add(std::shared_ptr<const Parts> parts, std::int32_t type, std::size_t size) {
  std::unique_lock lk(mu_);
  progress_.wait(lk, [&] { return queue_.size() < kMaxQueued; });
  queue_.push_back(Line{std::move(parts), type, size});
  ++added_;
  // A gathering writer is woken only by a full batch; a busy one finds the
  // line on its next round.
  if (writerIdle_ || (gathering_ && queue_.size() == kBatchLines)) work_.notify_one();
}

void TrafficLog::Flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = added_;
  ++flushing_;
  if (writerIdle_ || gathering_) work_.notify_one();
  progress_.wait(lk, [&] { return written_ >= target; });
  --flushing_;
}

bool TrafficLog::gather(std::unique_lock<std::mutex>& lk) {
  gathering_ = true;
  work_.wait_for(lk, kGather, [&] { return flushing_ > 0 || queue_.size() >= kBatchLines; });
  gathering_ = false;
  return !queue_.empty();
}

void TrafficLog::run() {
  std::vector<Line> batch;
  for (;;) {
    // The lines' parts are let go before the lock that the callers take.
    const std::size_t done = batch.size();
    batch.clear();
    {
      std::unique_lock lk(mu_);
      written_ += done;
      progress_.notify_all();
      // While the data path is busy the next lines are on their way already:
      // gather them at once, one timed wait per batch, and no caller has to
      // wake the writer. Only a writer that found nothing waits to be woken.
      // A caller of Flush does not wait for the gathering time.
      while (!gather(lk)) {
        writerIdle_ = true;
        work_.wait(lk, [&] { return !queue_.empty(); });
        writerIdle_ = false;
      }
      batch.swap(queue_);
    }
    // The whole batch in one write: with file logging every write of the log
    // also looks at the folder for rotation.
    log::InfofLines(batch.size(), [&](std::size_t i, fmt::memory_buffer& out) {
      AppendLine(out, *batch[i].parts, batch[i].type, batch[i].size);
    });
  }
}

}  // namespace quobel::tunnel

#include "log/queued_writer.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace quobel::log {

namespace {

// A batch buffer grown past this by a burst is given back after the burst.
constexpr std::size_t kKeptCapacity = 256 * 1024;

}  // namespace

QueuedWriter::QueuedWriter(std::shared_ptr<Writer> out, Clock clock)
    : QueuedWriter(std::move(out), std::move(clock), Timing{}) {}

QueuedWriter::QueuedWriter(std::shared_ptr<Writer> out, Clock clock, Timing timing)
    : out_(std::move(out)), clock_(std::move(clock)), timing_(timing) {
  thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

util::Result<std::size_t> QueuedWriter::Write(std::string_view b) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::unique_lock lk(mu_);
  return queueLine(lk, b, now);
}

util::Result<std::size_t> QueuedWriter::queueLine(std::unique_lock<std::mutex>& lk,
                                                  std::string_view b,
                                                  std::chrono::system_clock::time_point when) {
  progress_.wait(lk, [&] {
    return queue_.bytes.empty() || queue_.bytes.size() + b.size() <= timing_.maxQueuedBytes;
  });
  queue_.bytes.append(b);
  queue_.ends.push_back(queue_.bytes.size());
  queue_.times.push_back(when);
  ++added_;
  // A polling writer finds the line on its own; only a sleeping one costs the
  // caller a wake-up, and only the first caller after it fell asleep.
  const bool wake = std::exchange(sleeping_, false);
  lk.unlock();
  if (wake) work_.notify_one();
  return b.size();
}

util::Result<std::size_t> QueuedWriter::WriteHere(std::string_view b,
                                                  std::chrono::system_clock::time_point when) {
  std::unique_lock lk(mu_);
  // Behind queued lines, or while they are being written, the line queues
  // too: it must not overtake them, and waiting for them would be longer.
  if (!queue_.ends.empty() || writing_) return queueLine(lk, b, when);
  writing_ = true;
  ++added_;
  lk.unlock();
  auto written = out_->WriteAt(b, when);
  lk.lock();
  writing_ = false;
  ++written_;
  progress_.notify_all();
  // Lines queued meanwhile waited for this write; their wake-up found the
  // writer thread unable to start.
  const bool wake = !queue_.ends.empty();
  if (wake) sleeping_ = false;
  lk.unlock();
  if (wake) work_.notify_one();
  return written;
}

void QueuedWriter::Flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = added_;
  if (written_ >= target) return;
  sleeping_ = false;
  work_.notify_one();  // no need to wait for the writer's next look
  progress_.wait(lk, [&] { return written_ >= target; });
}

bool QueuedWriter::awaitLines(std::unique_lock<std::mutex>& lk,
                              std::chrono::steady_clock::time_point lastWrite) {
  while (queue_.ends.empty() || writing_) {
    if (stop_ && queue_.ends.empty()) return false;
    if (std::chrono::steady_clock::now() - lastWrite < timing_.linger) {
      work_.wait_for(lk, timing_.poll);
      continue;
    }
    sleeping_ = true;
    work_.wait(lk, [&] { return queue_.ends.empty() ? stop_ : !writing_; });
    sleeping_ = false;
  }
  return true;
}

void QueuedWriter::run() {
  Lines batch;
  auto lastWrite = std::chrono::steady_clock::time_point();
  std::unique_lock lk(mu_);
  while (awaitLines(lk, lastWrite)) {
    std::swap(batch, queue_);
    writing_ = true;
    lk.unlock();
    writeOut(batch);
    const std::size_t count = batch.ends.size();
    batch.bytes.clear();
    batch.ends.clear();
    batch.times.clear();
    if (batch.bytes.capacity() > kKeptCapacity) batch = Lines{};
    lastWrite = std::chrono::steady_clock::now();
    lk.lock();
    writing_ = false;
    written_ += count;
    progress_.notify_all();
  }
}

void QueuedWriter::writeOut(const Lines& lines) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < lines.ends.size(); ++i) {
    const std::size_t end = lines.ends[i];
    auto written =
        out_->WriteAt(std::string_view(lines.bytes).substr(begin, end - begin), lines.times[i]);
    if (!written) {
      fmt::print(stderr, "Failed to write to log, {}\n", written.error().message());
      std::fflush(stderr);
    }
    begin = end;
  }
}

}  // namespace quobel::log

// The file's writer thread: every line handed over reaches the wrapped writer
// whole, with one write of its own, in each caller's order and with the time
// it was handed over; a sleeping writer wakes for a line without a Flush, a
// full queue holds its callers back, and a failed line is reported and does
// not stop the next.

#include "log/queued_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace quobel::log {
namespace {

using std::chrono::system_clock;
using testing::FrozenClock;
using testing::LocalTime;

// Keeps every write with its time. While closed, writes wait at the gate; a
// write of `failText` fails.
class GatedSink final : public Writer {
 public:
  struct Written {
    std::string text;
    system_clock::time_point when;
    std::thread::id thread;
  };

  util::Result<std::size_t> Write(std::string_view b) override {
    return WriteAt(b, system_clock::time_point());
  }
  util::Result<std::size_t> WriteAt(std::string_view b, system_clock::time_point when) override {
    std::unique_lock lk(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lk, [&] { return open_; });
    if (b == failText_) return util::Fail("disk full");
    writes_.push_back({std::string(b), when, std::this_thread::get_id()});
    changed_.notify_all();
    return b.size();
  }

  void SetOpen(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    changed_.notify_all();
  }
  void FailOn(std::string text) {
    std::lock_guard lk(mu_);
    failText_ = std::move(text);
  }
  // Waits (bounded) until `n` lines were written or `n` writes had begun.
  bool AwaitWritten(std::size_t n) {
    return await([&] { return writes_.size() >= n; });
  }
  bool AwaitEntered(std::size_t n) {
    return await([&] { return entered_ >= n; });
  }
  std::vector<Written> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  template <class Pred>
  bool await(Pred pred) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, std::chrono::seconds(10), pred);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t entered_ = 0;
  std::string failText_;
  std::vector<Written> writes_;
};

QueuedWriter::Timing Quick() {
  QueuedWriter::Timing t;
  t.poll = std::chrono::milliseconds(1);
  t.linger = std::chrono::milliseconds(0);  // asleep as soon as the queue is empty
  return t;
}

TEST(QueuedWriterTest, LinesFromManyThreadsArriveWholeOncePerLineAndInEachThreadsOrder) {
  auto sink = std::make_shared<GatedSink>();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    QueuedWriter w(sink, {}, Quick());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          EXPECT_TRUE(w.Write(fmt::format("thread {} line {}\n", t, i)));
        }
      });
    }
    for (auto& th : threads) th.join();
    w.Flush();
    EXPECT_EQ(sink->Writes().size(), static_cast<std::size_t>(kThreads * kLines));
    w.Write("queued at the end\n");
  }  // the destructor writes what is still queued
  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  EXPECT_EQ(writes.back().text, "queued at the end\n");
  std::map<int, int> next;
  for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(writes[k].text.c_str(), "thread %d line %d\n", &t, &i), 2)
        << writes[k].text;
    EXPECT_EQ(writes[k].text, fmt::format("thread {} line {}\n", t, i));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
}

TEST(QueuedWriterTest, ASleepingWriterIsWokenByTheNextLine) {
  auto sink = std::make_shared<GatedSink>();
  auto timing = Quick();  // no linger: whenever the queue is empty the writer sleeps
  timing.poll = std::chrono::hours(1);
  QueuedWriter w(sink, {}, timing);
  for (std::size_t n = 1; n <= 3; ++n) {
    w.Write("line\n");
    // No Flush: the line alone must bring the writer back.
    ASSERT_TRUE(sink->AwaitWritten(n)) << n;
  }
}

TEST(QueuedWriterTest, AWriteHereTakesItsTurnInTheQueue) {
  auto sink = std::make_shared<GatedSink>();
  auto timing = Quick();
  timing.poll = std::chrono::hours(1);  // only a wake-up starts the writer thread
  QueuedWriter w(sink, {}, timing);
  const auto at = [](system_clock::duration d) { return system_clock::time_point(d); };

  // Nothing queued: the line is written on the caller's thread, with its time.
  ASSERT_TRUE(w.WriteHere("alone\n", at(std::chrono::seconds(1))));
  // While a caller writes, another line queues behind it and follows it
  // without a Flush.
  sink->SetOpen(false);
  std::thread::id hereThread;
  std::thread here([&] {
    hereThread = std::this_thread::get_id();
    EXPECT_TRUE(w.WriteHere("here\n", {}));
  });
  ASSERT_TRUE(sink->AwaitEntered(2));
  w.Write("behind here\n");
  sink->SetOpen(true);
  here.join();
  ASSERT_TRUE(sink->AwaitWritten(3)) << "the line behind a WriteHere waits for a Flush";
  // Behind a line that the writer thread holds, a WriteHere queues instead of
  // waiting for the file.
  sink->SetOpen(false);
  w.Write("held\n");
  ASSERT_TRUE(sink->AwaitEntered(4));
  auto queued = std::async(std::launch::async, [&] { return w.WriteHere("after held\n", {}); });
  EXPECT_EQ(queued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  sink->SetOpen(true);
  EXPECT_TRUE(queued.get());
  w.Flush();

  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 5u);
  const char* texts[] = {"alone\n", "here\n", "behind here\n", "held\n", "after held\n"};
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].text, texts[i]);
  EXPECT_EQ(writes[0].when, at(std::chrono::seconds(1)));
  EXPECT_EQ(writes[0].thread, std::this_thread::get_id());
  EXPECT_EQ(writes[1].thread, hereThread);
  EXPECT_NE(writes[2].thread, hereThread);
  EXPECT_EQ(writes[4].thread, writes[3].thread);
}

TEST(QueuedWriterTest, EachLineCarriesTheTimeItWasHandedOver) {
  auto sink = std::make_shared<GatedSink>();
  FrozenClock clock(LocalTime(2024, 5, 1, 23, 59, 59));
  QueuedWriter w(sink, clock.Fn(), Quick());
  sink->SetOpen(false);
  w.Write("before midnight\n");
  ASSERT_TRUE(sink->AwaitEntered(1));  // the writer holds it while the clock moves on
  const auto after = LocalTime(2024, 5, 2, 0, 0, 1);
  clock.Set(after);
  w.Write("after midnight\n");
  sink->SetOpen(true);
  w.Flush();
  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].when, LocalTime(2024, 5, 1, 23, 59, 59));
  EXPECT_EQ(writes[1].when, after);
}

TEST(QueuedWriterTest, AFullQueueHoldsItsCallersBackAndDropsNothing) {
  auto sink = std::make_shared<GatedSink>();
  auto timing = Quick();
  timing.maxQueuedBytes = 16;
  QueuedWriter w(sink, {}, timing);
  sink->SetOpen(false);
  w.Write("first line 0001\n");  // 16 bytes: taken by the writer, stuck at the gate
  ASSERT_TRUE(sink->AwaitEntered(1));
  w.Write("queued line 002\n");  // fills the queue
  std::atomic<bool> third{false};
  std::thread caller([&] {
    w.Write("waiting line 03\n");
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third.load()) << "a caller went past a full queue";
  sink->SetOpen(true);
  caller.join();
  w.Flush();
  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].text, "first line 0001\n");
  EXPECT_EQ(writes[1].text, "queued line 002\n");
  EXPECT_EQ(writes[2].text, "waiting line 03\n");
}

TEST(QueuedWriterTest, AFailedLineIsReportedAndTheNextIsWritten) {
  auto sink = std::make_shared<GatedSink>();
  sink->FailOn("lost\n");
  QueuedWriter w(sink, {}, Quick());
  ::testing::internal::CaptureStderr();
  w.Write("lost\n");
  w.Write("kept\n");
  w.Flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].text, "kept\n");
}

}  // namespace
}  // namespace quobel::log

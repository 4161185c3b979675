// The traffic lines of the data path go through a writer thread of their own.
// After Flush every line handed over before it is in the log, whole, and in
// the order each connection handed its lines over; a full queue makes the
// callers wait and drops nothing.

#include "tunnel/traffic_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/writer.h"
#include "proto/message.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;

// Keeps every write. A write that contains `gateText` waits until Open: the
// traffic log's writer is then stuck inside the log while others go on adding.
class GatedLog final : public log::Writer {
 public:
  explicit GatedLog(std::string gateText = {}) : gateText_(std::move(gateText)) {}

  util::Result<std::size_t> Write(std::string_view b) override {
    std::unique_lock lk(mu_);
    if (!gateText_.empty() && b.find(gateText_) != std::string_view::npos) {
      entered_ = true;
      opened_.wait(lk, [&] { return open_; });
    }
    writes_.emplace_back(b);
    return b.size();
  }
  bool Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    opened_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string Text() {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }

 private:
  const std::string gateText_;
  std::mutex mu_;
  std::condition_variable opened_;
  bool entered_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
  std::vector<std::string> writes_;
};

// One connection's lines: its fixed parts and the type of its line `seq`.
struct LoggedConn {
  explicit LoggedConn(int id)
      : parts(std::make_shared<const TrafficLog::Parts>(TrafficLog::Parts{
            "[TCP tunnel ", "]conn" + std::to_string(id) + ".test:7000->127.0.0.1:8080 <<<< msg " +
                                "from remoteIP:198.51.100." + std::to_string(id) + " (size="})) {}

  static std::int32_t Type(std::size_t seq) {
    static constexpr std::int32_t kTypes[] = {proto::Message_DATA, proto::Message_STREAM_START,
                                              proto::Message_STREAM_DATA, proto::Message_STREAM_END,
                                              proto::Message_DISCONNECTED};
    return kTypes[seq % std::size(kTypes)];
  }
  // The message of line `seq`; its size is the sequence number.
  std::string Message(std::size_t seq) const {
    static const std::map<std::int32_t, std::string> kNames = {
        {proto::Message_DATA, "DATA"},
        {proto::Message_STREAM_START, "STREAM_START"},
        {proto::Message_STREAM_DATA, "STREAM_DATA"},
        {proto::Message_STREAM_END, "STREAM_END"},
        {proto::Message_DISCONNECTED, "TYPE_4"}};
    return parts->head + kNames.at(Type(seq)) + parts->tail + std::to_string(seq) + ")";
  }
  void Add(std::size_t seq) const { TrafficLog::Get().Add(parts, Type(seq), seq); }

  std::shared_ptr<const TrafficLog::Parts> parts;
};

// Checks that the log holds, for each connection, exactly lines 0..n-1 in
// order, every one whole; lines of other connections may come in between.
::testing::AssertionResult HasEveryLineInOrder(const std::vector<std::string>& writes,
                                               const std::vector<LoggedConn>& conns,
                                               std::size_t n) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].empty() || writes[i].back() != '\n') {
      return ::testing::AssertionFailure() << "write " << i << " ends inside a line";
    }
  }
  std::string all;
  for (const auto& w : writes) all += w;
  std::vector<std::size_t> next(conns.size(), 0);
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    const std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    const auto ip = line.find("remoteIP:198.51.100.");
    if (ip == std::string::npos) continue;  // not one of these connections' lines
    const int id = std::stoi(line.substr(ip + 20));
    if (id < 0 || static_cast<std::size_t>(id) >= conns.size()) {
      return ::testing::AssertionFailure() << "a line of no connection: " << line;
    }
    const std::string want = "\t[INFO]\t\t" + conns[id].Message(next[id]);
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab) != want) {
      return ::testing::AssertionFailure()
             << "connection " << id << " line " << next[id] << ":\n  got  " << line
             << "\n  want <time stamp>" << want;
    }
    ++next[id];
  }
  for (std::size_t id = 0; id < conns.size(); ++id) {
    if (next[id] != n) {
      return ::testing::AssertionFailure()
             << "connection " << id << " has " << next[id] << " of " << n << " lines";
    }
  }
  return ::testing::AssertionSuccess();
}

class TrafficLogTest : public ::testing::Test {
 protected:
  void Install(std::shared_ptr<GatedLog> out) {
    // Lines of earlier tests go where they belong first.
    TrafficLog::Get().Flush();
    log::SetLogLevel(log::Level::Info);
    previous_ = log::SetOutput(std::move(out));
  }
  void TearDown() override {
    TrafficLog::Get().Flush();
    log::SetOutput(previous_);
  }

 private:
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(TrafficLogTest, LinesOfManyThreadsAreWholeAndInOrderAfterFlush) {
  auto out = std::make_shared<GatedLog>();
  Install(out);
  constexpr int kThreads = 8;
  constexpr std::size_t kLines = 2500;  // together more than the queue holds
  std::vector<LoggedConn> conns;
  for (int id = 0; id < kThreads; ++id) conns.emplace_back(id);

  std::atomic<int> lateFlushes{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      for (std::size_t seq = 0; seq < kLines; ++seq) conns[id].Add(seq);
      // Flush returns once this thread's lines are written, while the others
      // are still adding.
      TrafficLog::Get().Flush();
      if (out->Text().find(conns[id].Message(kLines - 1) + "\n") == std::string::npos) {
        ++lateFlushes;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lateFlushes.load(), 0) << "a Flush returned before the caller's lines were written";
  TrafficLog::Get().Flush();
  EXPECT_TRUE(HasEveryLineInOrder(out->Writes(), conns, kLines));
}

TEST_F(TrafficLogTest, LinesReachTheLogWithoutAFlush) {
  // The writer gathers lines for a while, but neither waits for a full batch
  // nor for a Flush: a lone line, and a few after the writer went idle again,
  // are written on their own.
  auto out = std::make_shared<GatedLog>();
  Install(out);
  std::vector<LoggedConn> conns;
  conns.emplace_back(0);
  conns[0].Add(0);
  ASSERT_TRUE(Eventually([&] { return HasEveryLineInOrder(out->Writes(), conns, 1); }));
  for (std::size_t seq = 1; seq < 4; ++seq) conns[0].Add(seq);
  EXPECT_TRUE(Eventually([&] { return HasEveryLineInOrder(out->Writes(), conns, 4); }));
}

TEST_F(TrafficLogTest, AFullQueueMakesCallersWaitAndDropsNothing) {
  // The writer gets stuck writing the first line; everything else queues up.
  auto out = std::make_shared<GatedLog>("remoteIP:192.0.2.1 ");
  Install(out);
  auto stuck = std::make_shared<const TrafficLog::Parts>(
      TrafficLog::Parts{"[TCP tunnel ", "]a:1->b:2 <<<< msg from remoteIP:192.0.2.1 (size="});
  TrafficLog::Get().Add(stuck, proto::Message_DATA, 1);
  ASSERT_TRUE(Eventually([&] { return out->Entered(); }));

  constexpr int kThreads = 6;
  constexpr std::size_t kLines = 4000;
  std::vector<LoggedConn> conns;
  for (int id = 0; id < kThreads; ++id) conns.emplace_back(id);
  std::atomic<std::size_t> added{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      for (std::size_t seq = 0; seq < kLines; ++seq) {
        conns[id].Add(seq);
        ++added;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return added.load() >= 1000; }));
  EXPECT_LT(added.load(), kThreads * kLines) << "callers go on while nothing is written";
  out->Open();
  for (auto& t : threads) t.join();
  TrafficLog::Get().Flush();
  const auto writes = out->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_NE(writes.front().find("remoteIP:192.0.2.1 (size=1)\n"), std::string::npos);
  EXPECT_TRUE(HasEveryLineInOrder(writes, conns, kLines));
}

}  // namespace
}  // namespace quobel::tunnel

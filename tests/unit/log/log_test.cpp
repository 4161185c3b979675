/*
 * Checks the logger's public calls from the text of a line down to the daily file on disk.
 * LoggerTest swaps in a CaptureWriter and a frozen clock, so that whole lines can be compared;
 * LogpathTest builds on it but uses real files and the real clock. A file target is written
 * through a queue, which is why these tests call Flush before they read a file. Output, clock,
 * threshold and callback are shared by the whole process, so whatever a test changes has to be put
 * back.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/ar_file.h"
#include "log/queued_writer.h"
#include "log/writer.h"
#include "log_test_support.h"

namespace quobel::log {
namespace {

using testing::CaptureWriter;
using testing::DateOf;
using testing::FrozenClock;
using ::testing::HasSubstr;
using testing::LocalTime;
using testing::ReadFile;
using testing::TempDir;

// Points the logger at a capture writer and a clock at 2024-03-05 07:08:09
// local time (single-digit fields show the zero padding).
class LoggerTest : public ::testing::Test {
 protected:
  // SetOutput and SetClock hand back what they replace, and TearDown needs both values to restore
  // the logger for later tests.
  void SetUp() override {
    prevOut_ = SetOutput(capture_);
    prevClock_ = SetClock(clock_.Fn());
    SetLogLevel(Level::Info);
    SetLogCallback({});
  }
  // The callback goes first, because it may hold this fixture or a test's local variables.
  void TearDown() override {
    SetLogCallback({});
    SetLogLevel(Level::Info);
    SetClock(prevClock_);
    SetOutput(prevOut_);
  }

  // From now on the callback's messages are kept for Callbacks().
  void CollectCallbacks() {
    SetLogCallback([this](const std::string& m) {
      std::lock_guard lock(cbMu_);
      callbacks_.push_back(m);
    });
  }
  std::vector<std::string> Callbacks() {
    std::lock_guard lock(cbMu_);
    return callbacks_;
  }

  // Has to match the time given to clock_ below, as expected lines are built from it.
  const std::string stamp_ = "2024-03-05 07:08:09";
  FrozenClock clock_{LocalTime(2024, 3, 5, 7, 8, 9)};
  std::shared_ptr<CaptureWriter> capture_ = std::make_shared<CaptureWriter>();

 private:
  std::shared_ptr<Writer> prevOut_;
  Clock prevClock_;
  std::mutex cbMu_;
  std::vector<std::string> callbacks_;
};

TEST_F(LoggerTest, InfoAndWarningLinesHaveAnEmptyLocation) {
  struct Case {
    std::string want;
    std::function<void()> emit;
  };
  // The two tabs in a row enclose the empty location field. Println puts a blank between all its
  // values, where Info would print 1, "2" and 3 as "123".
  const std::vector<Case> cases = {
      {"\t[INFO]\t\tplain 1\n", [] { Info("plain ", 1); }},
      {"\t[WARNING]\t\twarned\n", [] { Warn("warned"); }},
      {"\t[INFO]\t\tformat 7\n", [] { Infof("format {}", 7); }},
      {"\t[WARNING]\t\tformat x\n", [] { Warnf("format {}", "x"); }},
      {"\t[INFO]\t\t1 2 3\n", [] { Println(1, "2", 3); }},
  };
  for (const auto& c : cases) {
    capture_->Clear();
    c.emit();
    EXPECT_EQ(capture_->Writes(), std::vector<std::string>{stamp_ + c.want});
  }
}

TEST_F(LoggerTest, BulkInfoLinesAreInfofLinesInOneWriteAndFollowTheThreshold) {
  const std::vector<std::string> messages = {"first", "second line", "third"};
  auto emit = [&] {
    // The filler adds just the message for index i; the logger supplies the time, level, tabs and
    // line end.
    InfofLines(messages.size(),
               [&](std::size_t i, fmt::memory_buffer& out) { out.append(messages[i]); });
  };
  CollectCallbacks();
  emit();
  std::string want;
  for (const auto& m : messages) want += stamp_ + "\t[INFO]\t\t" + m + "\n";
  // Three lines, but a single Write call. Like other formatted calls, the bulk call does not reach
  // the callback.
  EXPECT_EQ(capture_->Writes(), std::vector<std::string>{want});
  EXPECT_TRUE(Callbacks().empty());

  capture_->Clear();
  // A count of zero neither calls the filler nor writes an empty block.
  InfofLines(0, [](std::size_t, fmt::memory_buffer&) { ADD_FAILURE() << "no line to fill"; });
  SetLogLevel(Level::Warn);
  emit();
  SetLogLevel(Level::Info);
  EXPECT_TRUE(capture_->Writes().empty());
}

TEST_F(LoggerTest, BulkLinesForAFilesQueueAreWrittenOnTheCallingThread) {
  // Keeps each write with the thread that made it.
  class ThreadSink final : public Writer {
   public:
    util::Result<std::size_t> Write(std::string_view b) override {
      std::lock_guard lock(mu);
      writes.push_back({std::string(b), std::this_thread::get_id()});
      return b.size();
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::thread::id>> writes;
  };
  auto sink = std::make_shared<ThreadSink>();
  // Single lines would go through the queue's own thread. The thread id kept by the sink shows
  // that the bulk block was written directly by the caller.
  SetOutput(std::make_shared<QueuedWriter>(sink, clock_.Fn()));
  InfofLines(2, [](std::size_t i, fmt::memory_buffer& out) {
    out.append(std::string_view(i ? "b" : "a"));
  });
  // Whatever is still queued has to be through before the writes are counted.
  Flush();
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0].first, stamp_ + "\t[INFO]\t\ta\n" + stamp_ + "\t[INFO]\t\tb\n");
  EXPECT_EQ(sink->writes[0].second, std::this_thread::get_id());
}

TEST_F(LoggerTest, ErrorLinesNameTheCallersFileAndLine) {
  Error("broken: ", util::Error("disk"));
  // Must stay directly below the call it refers to: a line put between them makes the expected
  // number wrong.
  const int plainLine = __LINE__ - 1;
  Errorf("failed {} times", 3);
  const int formatLine = __LINE__ - 1;

  const std::string file = __FILE__;
  EXPECT_EQ(capture_->Writes(),
            (std::vector<std::string>{stamp_ + "\t[ERROR]\t" + file + ":" +
                                          std::to_string(plainLine) + "\tbroken: disk\n",
                                      stamp_ + "\t[ERROR]\t" + file + ":" +
                                          std::to_string(formatLine) + "\tfailed 3 times\n"}));
}

// A blank is added between neighbours when neither is text, so 1, 2 gives "1 2" but 1, "a", 2
// gives "1a2". An Error value does not count as text, hence "boom 3".
TEST_F(LoggerTest, PlainCallsBlankOnlyBetweenTwoValuesThatAreNotText) {
  CollectCallbacks();
  Info("a", 1);
  Info(1, 2);
  Info("a", "b");
  Info(1, "a", 2);
  Info(std::string("s"), 4);
  Info(1.5, true);
  Info(util::Error("boom"), 3);
  EXPECT_EQ(Callbacks(),
            (std::vector<std::string>{"a1", "1 2", "ab", "1a2", "s4", "1.5 true", "boom 3"}));
}

// With the threshold at Error, the callback still gets the three plain messages, while the output
// gets "loud" and the formatted error. The threshold thus limits what is written and not what the
// callback sees.
TEST_F(LoggerTest, CallbackGetsPlainCallsWhateverTheThresholdButNeverFormattedOnes) {
  SetLogLevel(Level::Error);
  CollectCallbacks();

  Info("quiet info");
  Warn("quiet warn");
  Infof("formatted {}", "info");
  Error("loud");
  Errorf("formatted {}", "error");

  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"quiet info", "quiet warn", "loud"}));
  const auto writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], HasSubstr("\tloud\n"));
  EXPECT_THAT(writes[1], HasSubstr("\tformatted error\n"));
}

TEST_F(LoggerTest, CallbackRunsAfterTheLineIsWrittenAndOutsideTheLock) {
  std::vector<std::string> seenByCallback;
  // Logging from inside the callback does not call it again, because Infof is a formatted call; a
  // plain Info here would recurse.
  SetLogCallback([&](const std::string& m) {
    seenByCallback = capture_->Writes();
    Infof("callback saw {}", m);  // would deadlock if the logger's lock were held
  });
  Info("first");
  // Cleared before the locals it refers to go out of scope.
  SetLogCallback({});

  ASSERT_EQ(seenByCallback.size(), 1u);
  EXPECT_THAT(seenByCallback[0], HasSubstr("\tfirst\n"));
  const auto writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[1], HasSubstr("\tcallback saw first\n"));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndTheNextLineIsTried) {
  capture_->SetFailing(true);
  ::testing::internal::CaptureStderr();
  Info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("disk full"));

  capture_->SetFailing(false);
  Info("kept");
  // CaptureWriter keeps a text even when it reports failure, so the lost line is writes[0] and the
  // kept one writes[1].
  const auto writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[1], HasSubstr("\tkept\n"));
}

TEST_F(LoggerTest, ConcurrentCallersWriteWholeLinesOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Plain and formatted calls are mixed so that both paths have to share one lock.
        if (i % 2 == 0) {
          Info("thread ", t, " line ", i);
        } else {
          Errorf("thread {} line {}", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(capture_->Overlapped());
  const auto writes = capture_->Writes();
  // 8 threads with 300 lines each make 2400 writes: none lost, none joined together.
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& w : writes) {
    ASSERT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
    int t = -1, i = -1;
    // Searched from the end because Errorf lines carry a file name and line number before the
    // message.
    const auto pos = w.rfind("\tthread ");
    ASSERT_NE(pos, std::string::npos) << w;
    ASSERT_EQ(std::sscanf(w.c_str() + pos, "\tthread %d line %d\n", &t, &i), 2) << w;
    // Threads may interleave freely, but the lines of one thread must keep the order in which it
    // logged them.
    ASSERT_EQ(i, next[t]) << "lines of one thread out of order";
    ++next[t];
  }
}

// Real files, real clock: SetLogpath opens today's file.
class LogpathTest : public LoggerTest {
 protected:
  // The base class saves the earlier clock first; the empty clock then selects the real time,
  // which TodayFile relies on.
  void SetUp() override {
    LoggerTest::SetUp();
    SetClock({});
  }
  // The file output is dropped before the base class restores the old one and before dir_ deletes
  // the folder.
  void TearDown() override {
    SetLogpath("std#");
    LoggerTest::TearDown();
  }
  std::string TodayFile(const std::string& base) const {
    return base + "/logs/" + DateOf(std::chrono::system_clock::now()) + ".log";
  }
  TempDir dir_;
};

TEST_F(LogpathTest, FailureLeavesTheOutputUnchanged) {
  testing::WriteFile(dir_.path() / "plain-file", "not a folder");
  // "plain-file" is a file, so the folder below it cannot be made. The capture writer must then
  // still be the output.
  SetLogpath("file#" + dir_.str() + "/plain-file/sub/log");
  Info("still captured");

  EXPECT_EQ(capture_->Writes().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "plain-file" / "sub"));
}

TEST_F(LogpathTest, FileTargetWritesToTheDailyFileAndEmptyPathReopensIt) {
  // The last part of the path is replaced: "<dir>/log" leads to "<dir>/logs/<date>.log".
  SetLogpath("file#" + dir_.str() + "/log");
  Info("to the file");
  Flush();
  const std::string file = TodayFile(dir_.str());
  EXPECT_THAT(ReadFile(file), ::testing::EndsWith("\t[INFO]\t\tto the file\n"));
  EXPECT_TRUE(capture_->Writes().empty());

  // With the capture writer back in place, "again" can reach the file only if SetLogpath("")
  // really rebuilds the output.
  SetOutput(capture_);
  SetLogpath("");  // keeps the file path and rebuilds the output from it
  Info("again");
  Flush();
  EXPECT_THAT(ReadFile(file), HasSubstr("\tto the file\n"));
  EXPECT_THAT(ReadFile(file), ::testing::EndsWith("\tagain\n"));
  EXPECT_TRUE(capture_->Writes().empty());
}

TEST(GetLogOutTest, OnlyTheFileTargetOpensAFile) {
  TempDir dir;
  struct Case {
    std::string out;
    bool file;
    std::string created;  // relative to dir
  };
  const std::string today = DateOf(std::chrono::system_clock::now());
  // Text after a second '#' is ignored, and "x.log" is dropped in favour of the "logs" folder. For
  // "std#" the path must not be created at all.
  const std::vector<Case> cases = {
      {"file#" + dir.str() + "/a/log", true, "a/logs/" + today + ".log"},
      {"file#" + dir.str() + "/b/x.log#more", true, "b/logs/" + today + ".log"},
      {"std#" + dir.str() + "/c/log", false, "c"},
      {"stdout", false, ""},
  };
  for (const auto& c : cases) {
    auto w = getLogOut(c.out, "logs");
    ASSERT_TRUE(w) << c.out << ": " << w.error().message();
    // A file is written by a thread of its own.
    auto* queued = dynamic_cast<QueuedWriter*>(w->get());
    EXPECT_EQ(queued != nullptr, c.file) << c.out;
    auto* f = queued ? dynamic_cast<arFile*>(queued->Wrapped().get()) : nullptr;
    EXPECT_EQ(f != nullptr, c.file) << c.out;
    if (c.created.empty()) continue;
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.created), c.file) << c.out;
    if (f) {
      EXPECT_EQ(f->Path(), dir.str() + "/" + c.created);
    }
  }
}

TEST(CreateArFileOutTest, NamesTheFileAfterTheClocksDate) {
  TempDir dir;
  const Clock prev = SetClock(FrozenClock(LocalTime(2021, 6, 7, 12, 0, 0)).Fn());
  auto f = createArFileOut(dir.str() + "/deep/er/log", "logs");
  // There is no fixture here to restore the clock, so this comes before the ASSERT, which would
  // otherwise leave the test with the clock still frozen.
  SetClock(prev);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Path(), dir.str() + "/deep/er/logs/2021-06-07.log");
  EXPECT_TRUE(std::filesystem::is_regular_file((*f)->Path()));
}

TEST_F(LogpathTest, RunAcrossMidnightStartsTheNewDaysFile) {
  const auto start = std::chrono::system_clock::now();
  FrozenClock clock(start);
  SetClock(clock.Fn());
  SetLogpath("file#" + dir_.str() + "/log");
  Info("before midnight");

  const auto tm = testing::LocalFields(start);
  // Day + 1 may run past the month's end, which LocalTime normalises.
  const auto after = LocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + 1, 0, 0, 1);
  // There is no Flush before the clock moves, so the first line may still be queued; it must land
  // in the old day's file all the same.
  clock.Set(after);
  Info("after midnight");
  Flush();

  const auto logs = dir_.path() / "logs";
  const std::string oldText = ReadFile(logs / (DateOf(start) + ".log"));
  const std::string newText = ReadFile(logs / (DateOf(after) + ".log"));
  EXPECT_THAT(oldText, HasSubstr("\tbefore midnight\n"));
  EXPECT_THAT(oldText, ::testing::Not(HasSubstr("after midnight")));
  EXPECT_THAT(newText, ::testing::EndsWith("\tafter midnight\n"));
  // The new file opens with the later line's own time, so nothing from the day before was carried
  // over.
  EXPECT_THAT(newText, ::testing::StartsWith(DateOf(after) + " 00:00:01\t[INFO]"));
}

}  // namespace
}  // namespace quobel::log

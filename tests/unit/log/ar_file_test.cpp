/*
 * Checks the dated log file behind newARFile: the switch to a new file name when a period ends,
 * and the clean-up of old files that goes with writing. A test opens a file through MustOpen,
 * changes the clock or the files' own times, and then calls Write, because rotation and clean-up
 * are seen after a write and not at a set time. The rotation tests steer a FrozenClock, while the
 * clean-up tests leave the clock alone and backdate files on disk. Each test works in a temporary
 * folder of its own.
 */
#include "log/ar_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_test_support.h"

namespace quobel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;
using testing::DateOf;
using testing::FrozenClock;
using ::testing::HasSubstr;
using testing::LocalFields;
using testing::LocalTime;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A failed ASSERT leaves just this helper, so the calling test carries on after it. The returned
// count must cover the whole text, which rules out a short write being taken as success.
void MustWrite(arFile& f, const std::string& text) {
  auto n = f.Write(text);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, text.size());
}

// Gives back null when the open fails, after recording the failure, so callers check the pointer
// with ASSERT_TRUE before they use it. An empty clock is passed on as it is.
std::shared_ptr<arFile> MustOpen(const std::string& path, RotateType rt, Clock clock = {}) {
  auto f = newARFile(path, rt, std::move(clock));
  EXPECT_TRUE(f) << path << ": " << f.error().message();
  return f ? *f : nullptr;
}

// The time a file was last written, as the clock that the rotation uses.
system_clock::time_point ModifiedAt(const fs::path& p) {
  // File times may count from another epoch than system_clock, so they are converted before being
  // compared with, or set on, the test clock.
  return fs::file_time_type::clock::to_sys(fs::last_write_time(p));
}

// Each case writes once within the file's own period and once at the first instant of the next,
// then checks which file took each line.
TEST(ArFileTest, EachTypeRotatesAtTheFirstWriteOfTheNextPeriod) {
  struct Case {
    RotateType rt;
    std::function<system_clock::time_point(const std::tm&)> nextPeriod;
    std::string nameFormat;
  };
  // The lambdas add one to a field without caring about overflow, since LocalTime normalises it:
  // day 31 + 1 in January becomes 1 February. The name comes from the new period, so a step to
  // 2024-03-05 07:08:10 with RotateTypeSecond gives ".20240305070810.log". The day form has dashes
  // and no leading dot.
  const std::vector<Case> cases = {
      {RotateTypeDay,
       [](const std::tm& t) {
         return LocalTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday + 1, 0, 0, 0);
       },
       "{:%Y-%m-%d}.log"},
      {RotateTypeHour,
       [](const std::tm& t) {
         return LocalTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour + 1, 0, 0);
       },
       ".{:%Y%m%d%H}.log"},
      {RotateTypeMinute,
       [](const std::tm& t) {
         return LocalTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min + 1, 0);
       },
       ".{:%Y%m%d%H%M}.log"},
      {RotateTypeSecond,
       [](const std::tm& t) {
         return LocalTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                          t.tm_sec + 1);
       },
       ".{:%Y%m%d%H%M%S}.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameFormat);
    TempDir dir;
    const std::string first = dir.str() + "/current.log";
    FrozenClock clock;
    auto f = MustOpen(first, c.rt, clock.Fn());
    ASSERT_TRUE(f);
    // The file's own time, so that "the same period" holds even when the
    // second ticked while it was being created.
    const auto created = ModifiedAt(first);
    clock.Set(created);
    MustWrite(*f, "same period\n");
    EXPECT_EQ(f->Path(), first);

    // This is the exact start of the next period, which must already count as the new one; a
    // comparison that is late by one step would fail here.
    const auto next = c.nextPeriod(LocalFields(created));
    clock.Set(next);
    MustWrite(*f, "next period\n");
    const std::string want =
        dir.str() + "/" + fmt::format(fmt::runtime(c.nameFormat), LocalFields(next));
    EXPECT_EQ(f->Path(), want);
    EXPECT_EQ(ReadFile(want), "next period\n");
    // The line that causes the rotation goes to the new file as a whole, and the old file stays as
    // it was.
    EXPECT_EQ(ReadFile(first), "same period\n");
  }
}

TEST(ArFileTest, UnknownTypeNeverRotates) {
  TempDir dir;
  FrozenClock clock;
  // The value 9 stands for a type that the rotation does not know. Forty days later a day, hour,
  // minute or second type would have rotated, yet the path must stay the same.
  auto f = MustOpen(dir.str() + "/current.log", static_cast<RotateType>(9), clock.Fn());
  ASSERT_TRUE(f);
  clock.Set(system_clock::now() + hours(24 * 40));
  MustWrite(*f, "still here\n");
  EXPECT_EQ(f->Path(), dir.str() + "/current.log");
}

TEST(ArFileTest, ReopeningTheSameDaysFileAppends) {
  TempDir dir;
  const std::string path = dir.str() + "/" + DateOf(system_clock::now()) + ".log";
  // Text that was there before the first open must survive too, so opening may not truncate.
  WriteFile(path, "from an earlier run\n");
  {
    auto f = MustOpen(path, RotateTypeDay);
    ASSERT_TRUE(f);
    MustWrite(*f, "one\n");
  }
  auto f = MustOpen(path, RotateTypeDay);
  ASSERT_TRUE(f);
  MustWrite(*f, "two\n");
  EXPECT_EQ(ReadFile(path), "from an earlier run\none\ntwo\n");
}

TEST(ArFileTest, OpenCreatesMissingFoldersOrFails) {
  TempDir dir;
  const std::string deep = dir.str() + "/a/b/c/today.log";
  auto f = MustOpen(deep, RotateTypeDay);
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::is_regular_file(deep));
  EXPECT_EQ(fs::file_size(deep), 0u);

  // A plain file stands where a folder is needed, so the folders below it cannot be created and
  // newARFile has to return an error.
  WriteFile(dir.path() / "file", "x");
  auto bad = newARFile(dir.str() + "/file/sub/today.log", RotateTypeDay);
  EXPECT_FALSE(bad);
}

TEST(ArFileTest, FailedRotationWritesNothingAndTheNextWriteTriesAgain) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  auto f = MustOpen((logs / "today.log").string(), RotateTypeDay);
  ASSERT_TRUE(f);
  // The clock is not moved here: the first write has to fail because the folder has gone, even
  // though the file had been opened before.
  fs::remove_all(logs);

  auto n = f->Write("lost\n");
  EXPECT_FALSE(n);

  // With the folder back, the same object must recover by itself, without a new call to newARFile.
  fs::create_directory(logs);
  auto again = f->Write("kept\n");
  EXPECT_TRUE(again) << again.error().message();
}

// The clean-up keeps the newest dated log files and leaves everything else.
class CleanupTest : public ::testing::Test {
 protected:
  // The current file is made here with the present time, so it is newer than the backdated files
  // the tests add. A failed ASSERT in SetUp keeps the test body from running with a null file_.
  void SetUp() override {
    current_ = dir_.str() + "/" + DateOf(system_clock::now()) + ".log";
    file_ = MustOpen(current_, RotateTypeDay);
    ASSERT_TRUE(file_);
  }

  // An own file per rotation form, each a day older than the one before.
  std::vector<fs::path> MakeOwnFiles(int count) {
    // The index picks the form by k % 4 and also fills the last two digits, which keeps the names
    // distinct: k = 5 gives ".2000010105.log", six days old. Some names are no real dates, such as
    // "2000-01-00.log" for k = 0, and must still count as own files.
    static const char* const kForms[] = {"2000-01-{:02}.log", ".20000101{:02}.log",
                                         ".2000010100{:02}.log", ".200001010000{:02}.log"};
    std::vector<fs::path> made;
    for (int k = 0; k < count; ++k) {
      const fs::path p = dir_.path() / fmt::format(fmt::runtime(kForms[k % 4]), k);
      WriteFile(p, "old\n");
      fs::last_write_time(p, fs::file_time_type::clock::now() - hours(24 * (k + 1)));
      made.push_back(p);
    }
    return made;
  }

  // At 1000 days these are far older than the own files, so a clean-up that counted them would
  // delete them first.
  void MakeAncient(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - hours(24 * 1000));
  }

  TempDir dir_;
  std::string current_;
  std::shared_ptr<arFile> file_;
};

TEST_F(CleanupTest, KeepsTheNewestThirtyOwnFilesAndNeverTouchesOthers) {
  // Each name but the first misses an own form by a little: an extra suffix or prefix, a digit too
  // few or too many, capitals, underscores, or 14 digits without the leading dot.
  const std::vector<std::string> foreignNames = {
      "notes.txt",      "2000-01-01.log.bak", "x2000-01-01.log",
      "2000-1-01.log",  ".200001011.log",     "2000-01-01.LOG",
      "2000_01_01.log", ".2000010100000.log", "20000101010101.log"};
  for (const auto& name : foreignNames) {
    WriteFile(dir_.path() / name, "not ours\n");
    MakeAncient(dir_.path() / name);
  }
  const fs::path folder = dir_.path() / "2000-02-02.log";
  fs::create_directory(folder);
  // Windows' C runtime cannot set a folder's time: there the folder is the
  // newest entry, and a clean-up that took it for a log file would delete
  // one own file too many.
  std::error_code folderTime;
  fs::last_write_time(folder, fs::file_time_type::clock::now() - hours(24 * 1000), folderTime);
  // The link has an own file's name and points to the ancient notes.txt, so following it would
  // make it look like the oldest log.
  const fs::path link = dir_.path() / "2000-03-03.log";
  // Where the system lets this process make one (mingw's library does not).
  std::error_code noLink;
  fs::create_symlink(dir_.path() / "notes.txt", link, noLink);

  const auto own = MakeOwnFiles(31);  // with the current file: 32 of our own
  // The results are checked right after this call, so the clean-up has to be finished when Write
  // returns.
  MustWrite(*file_, "line\n");

  for (const auto& name : foreignNames) EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(noLink || fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(current_));
  // Thirty are kept: the current file and own[0] to own[28]. The two oldest, own[29] and own[30],
  // go.
  for (int k = 0; k < 29; ++k) EXPECT_TRUE(fs::exists(own[k])) << own[k];
  EXPECT_FALSE(fs::exists(own[29]));
  EXPECT_FALSE(fs::exists(own[30]));
  EXPECT_EQ(ReadFile(current_), "line\n");
}

TEST_F(CleanupTest, RotateCountSetsHowManyAreKept) {
  const auto own = MakeOwnFiles(8);
  // The new count applies to the next write: the current file, own[0] and own[1] make three, and
  // the other six go.
  file_->SetRotateCount(3);
  MustWrite(*file_, "line\n");

  EXPECT_TRUE(fs::exists(current_));
  EXPECT_TRUE(fs::exists(own[0]));
  EXPECT_TRUE(fs::exists(own[1]));
  for (int k = 2; k < 8; ++k) EXPECT_FALSE(fs::exists(own[k])) << own[k];
}

TEST(SortDirFilesTest, ListsOwnFilesOldestFirst) {
  TempDir dir;
  // File i is i days old, so the expected order is the reverse of this list. Sorting by name would
  // put the dotted name first and fail.
  const std::vector<std::string> names = {"2000-01-03.log", ".2000010101.log", "2000-01-01.log"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    WriteFile(dir.path() / names[i], "x");
    fs::last_write_time(dir.path() / names[i],
                        fs::file_time_type::clock::now() - hours(static_cast<int>(i)));
  }
  WriteFile(dir.path() / "other.txt", "x");
  auto files = sortDirFiles(dir.str() + "/");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> got;
  for (const auto& e : *files) got.push_back(e.path.filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{"2000-01-01.log", ".2000010101.log", "2000-01-03.log"}));

  // A missing folder is an error and not an empty list.
  EXPECT_FALSE(sortDirFiles(dir.str() + "/missing/"));
}

}  // namespace
}  // namespace quobel::log

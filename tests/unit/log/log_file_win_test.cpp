// The Windows log file: its times come from the open handle, and the file can
// be deleted or renamed while it is open, as on POSIX.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "log/log_file.h"

namespace quobel::log::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works through two handles at once: the log's own, opened by OpenAppend, and separate ones that
// read, rename or delete the same file.
class LogFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A folder name outside the ANSI code page.
    dir_ = fs::temp_directory_path() / fs::path(u8"quobel-日志") / std::to_string(rd());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Reads while the log still has the file open, so the log's handle must share reading. Binary
  // mode keeps line ends as they were written.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LogFileWinTest, TimesAreThoseOfTheOpenFile) {
  const fs::path path = dir_ / "quobel-2026-01-02.log";
  // The two seconds on either side allow for file times that are not exactly in step with
  // system_clock.
  const auto before = std::chrono::system_clock::now() - 2s;
  // OpenAppend takes the path as UTF-8 bytes; the cast is needed because u8string holds char8_t.
  auto f = OpenAppend(reinterpret_cast<const char*>(path.u8string().c_str()));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Write("one\n"));
  auto st = (*f)->Stat();
  ASSERT_TRUE(st) << st.error().message();
  const auto after = std::chrono::system_clock::now() + 2s;
  EXPECT_GT(st->modified, before);
  EXPECT_LT(st->modified, after);
  ASSERT_TRUE(st->created.has_value());
  EXPECT_GT(*st->created, before);
  EXPECT_LE(*st->created, st->modified + 1s);
  ASSERT_TRUE((*f)->Close());
}

TEST_F(LogFileWinTest, AppendsAndMayBeDeletedOrRenamedWhileOpen) {
  const fs::path path = dir_ / "quobel-2026-01-03.log";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // log opens the file.
  std::ofstream(path, std::ios::binary) << "kept\n";
  auto f = OpenAppend(reinterpret_cast<const char*>(path.u8string().c_str()));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Write("two\n"));
  EXPECT_EQ(slurp(path), "kept\ntwo\n");

  const fs::path moved = dir_ / "moved.log";
  std::error_code ec;
  fs::rename(path, moved, ec);
  EXPECT_FALSE(ec) << "rename while open: " << ec.message();
  // The handle follows the file and not its name, so this line must turn up under the new name.
  ASSERT_TRUE((*f)->Write("three\n"));
  EXPECT_EQ(slurp(moved), "kept\ntwo\nthree\n");

  EXPECT_TRUE(fs::remove(moved, ec)) << "delete while open: " << ec.message();
  // Deleting takes away the name but leaves the handle usable; Write has to fail from Close
  // onwards.
  EXPECT_TRUE((*f)->Write("four\n")) << "writes go on into the deleted file";
  EXPECT_TRUE((*f)->Stat());
  ASSERT_TRUE((*f)->Close());
  EXPECT_FALSE((*f)->Write("late\n")) << "closed";
}

}  // namespace
}  // namespace quobel::log::detail

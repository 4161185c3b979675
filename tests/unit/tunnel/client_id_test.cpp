/*
 * Checks how the client gets its id: from a file in a given folder if that has usable content,
 * otherwise newly made from a clock reading and stored there. A new id is the reading followed by
 * the reading XOR kClientIdMask, each as 16 hex digits. Tests pass their own clock to make ids
 * predictable, and each works in a temporary folder that TearDown removes.
 */
#include "tunnel/client_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace quobel::tunnel {
namespace {

namespace fs = std::filesystem;

// XOR with a mask whose top bit is clear leaves the sign of the clock value as it is.
static_assert((kClientIdMask >> 63) == 0, "both id halves must stay non-negative");

class ClientIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quobel-clientid-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path idPath() const { return dir_ / kClientIdFileName; }

  // nullopt means no file, which differs from an empty one. Binary mode keeps line ends as they
  // were written.
  std::optional<std::string> readId() const {
    std::ifstream in(idPath(), std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool isNewId(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }

  // A clock that moves one nanosecond per reading.
  std::function<std::int64_t()> steppingClock(std::int64_t start) {
    // The counter lives in the returned function object, so a copy of it counts on separately.
    return [n = start]() mutable { return n++; };
  }

  fs::path dir_;
};

TEST_F(ClientIdTest, FileContentDecidesTheId) {
  const std::string made =
      "0123456789abcdef"
      "5b1fd386791f1ac7";  // 0x0123456789abcdef ^ mask
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
    std::string fileAfter;
  };
  const Case cases[] = {
      {"short id in blanks and line end", "  abc123 \t\r\n", "abc123", "  abc123 \t\r\n"},
      {"hand-written id of another form", "my id: 42", "my id: 42", "my id: 42"},
      {"only a line end", "\n", made, made},
      {"only white space", " \t\r\n\v\f ", made, made},
      {"missing", std::nullopt, made, made},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a file behind, which would hide the "missing" case.
    fs::remove(idPath());
    if (c.content) std::ofstream(idPath(), std::ios::binary) << *c.content;

    EXPECT_EQ(getOrCreateClientId(dir_, [] { return std::int64_t{0x0123456789abcdef}; }), c.want);
    // Usable content stays untouched, blanks included; only a blank or missing file is written.
    EXPECT_EQ(readId(), c.fileAfter);
  }
}

TEST_F(ClientIdTest, NewIdHasTwoFullHalves) {
  // Small clock values keep their leading zeros in both halves.
  std::string id = getOrCreateClientId(dir_, [] { return std::int64_t{1}; });
  // 1 XOR the mask changes just the last digit, from 8 to 9.
  EXPECT_EQ(id,
            "0000000000000001"
            "5a3c96e1f0b4d729");
  EXPECT_TRUE(isNewId(id));
}

TEST_F(ClientIdTest, CreatedIdIsStoredAndReturnedAgain) {
  const fs::path before = fs::current_path();
  // The call without arguments uses the working directory. That is process-wide, so it is restored
  // before TearDown deletes the folder.
  fs::current_path(dir_);
  std::string first = getOrCreateClientId();
  std::string second = getOrCreateClientId();
  fs::current_path(before);

  EXPECT_TRUE(isNewId(first)) << first;
  EXPECT_EQ(second, first);
  EXPECT_EQ(readId(), first);  // no line end
}

TEST_F(ClientIdTest, CreatedIdFileIsWritableByTheOwnerOnly) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  getOrCreateClientId();
  fs::current_path(before);

  EXPECT_EQ(fs::status(idPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ClientIdTest, UnwritableLocationGivesNewIdEachCall) {
  // Both fail for root too: the id path is a folder, or its folder is missing.
  fs::create_directory(dir_ / "blocked");
  fs::create_directory(dir_ / "blocked" / kClientIdFileName);
  const fs::path places[] = {dir_ / "blocked", dir_ / "missing"};
  for (const fs::path& place : places) {
    SCOPED_TRACE(place.string());
    auto clock = steppingClock(1'700'000'000'000'000'000);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      std::string id = getOrCreateClientId(place, clock);
      EXPECT_TRUE(isNewId(id)) << id;
      ids.insert(id);
    }
    // Nothing could be stored, so each call must read the clock again: start, start + 1, start +
    // 2.
    EXPECT_EQ(ids.size(), 3u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace quobel::tunnel

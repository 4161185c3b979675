/*
 * Checks the search for a font file able to show Chinese, where a fake existence test stands in
 * for the disk, and the reading of a face name, which needs one font really installed.
 */
#include "gui/font.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quobel::gui {
namespace {

TEST(FontTest, FirstExistingPathInTheDesignedOrder) {
  std::vector<std::string> asked;
  // Emptied per search, so asked holds the latest probes alone.
  auto only = [&](std::set<std::string> present) {
    asked.clear();
    return findChineseFont([&, present](const std::string& p) {
      asked.push_back(p);
      return present.count(p) > 0;
    });
  };
  EXPECT_EQ(only({}), "");
  EXPECT_EQ(asked, std::vector<std::string>(kChineseFontPaths.begin(), kChineseFontPaths.end()));
  EXPECT_EQ(only({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                  "/usr/share/fonts/truetype/noto/NotoSansCJKsc-Regular.ttf"}),
            "/usr/share/fonts/truetype/noto/NotoSansCJKsc-Regular.ttf");
  EXPECT_EQ(only({"C:\\Windows\\Fonts\\msyh.ttc", "/Library/Fonts/PingFang SC.ttc"}),
            "C:\\Windows\\Fonts\\msyh.ttc");
  // The search stops at its first hit, the third path asked.
  EXPECT_EQ(asked.size(), 3u);
}

TEST(FontTest, FaceNameOfAFontFile) {
  // The set-up installs this font for the GUI tests.
  const std::string wqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  ASSERT_TRUE(std::filesystem::exists(wqy));
  EXPECT_EQ(FontFaceName(wqy), "WenQuanYi Micro Hei");
  EXPECT_EQ(FontFaceName("/nonexistent/font.ttf"), "");
  // A file that is no font gives an empty name, like a missing one.
  EXPECT_EQ(FontFaceName("/etc/hostname"), "");
}

}  // namespace
}  // namespace quobel::gui

#pragma once

// The font able to show Chinese text that the desktop theme uses.

#include <array>
#include <functional>
#include <string>

namespace quobel::gui {

inline constexpr std::array<const char*, 7> kChineseFontPaths{
    "C:\\Windows\\Fonts\\simhei.ttf",
    "C:\\Windows\\Fonts\\simsun.ttc",
    "C:\\Windows\\Fonts\\msyh.ttc",
    "/Library/Fonts/PingFang SC.ttc",
    "/Library/Fonts/STHeiti Light.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansCJKsc-Regular.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

using PathExists = std::function<bool(const std::string& path)>;

// The first of kChineseFontPaths for which `exists` holds (the file system by
// default), or an empty string. Any thread.
std::string findChineseFont(const PathExists& exists = nullptr);

// The family name of the first face in the font file at `path`, or an empty
// string when the file cannot be read as a font. Any thread.
std::string FontFaceName(const std::string& path);

}  // namespace quobel::gui

/*
 * Probes a fixed list of font paths in order, so earlier entries win when several exist.
 */
#include "gui/font.h"

#include <filesystem>

namespace quobel::gui {

std::string findChineseFont(const PathExists& exists) {
  for (const char* path : kChineseFontPaths) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as not found instead of throwing.
    const bool found = exists ? exists(path) : std::filesystem::exists(path, ec);
    if (found) return path;
  }
  return "";
}

}  // namespace quobel::gui

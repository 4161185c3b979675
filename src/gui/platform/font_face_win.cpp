// Windows has no font library that names the face in a file without
// installing it, so the name is read from the file's own name table: the
// family (name 1) as Windows itself records it, which is what GDI matches.

#include <cstdint>
#include <fstream>
#include <optional>

#include "gui/font.h"
#include "util/wide_win.h"

namespace quobel::gui {
namespace {

constexpr uint16_t kPlatformMac = 1;
constexpr uint16_t kPlatformWindows = 3;
constexpr uint16_t kNameFamily = 1;
constexpr uint16_t kLanguageEnUs = 0x0409;

// Big-endian reads at absolute offsets of one open file.
class FontFile {
 public:
  explicit FontFile(const std::string& path)
      : in_(util::WidenUtf8(path).c_str(), std::ios::binary) {}

  bool ok() const { return static_cast<bool>(in_); }

  std::optional<std::string> bytes(uint32_t offset, uint32_t length) {
    std::string out(length, '\0');
    in_.clear();
    in_.seekg(offset);
    if (!in_.read(out.data(), length)) return std::nullopt;
    return out;
  }
  std::optional<uint32_t> u16(uint32_t offset) { return number(offset, 2); }
  std::optional<uint32_t> u32(uint32_t offset) { return number(offset, 4); }

 private:
  std::optional<uint32_t> number(uint32_t offset, uint32_t size) {
    auto b = bytes(offset, size);
    if (!b) return std::nullopt;
    uint32_t v = 0;
    for (unsigned char c : *b) v = (v << 8) | c;
    return v;
  }

  std::ifstream in_;
};

// The offset of the first face's table directory: a collection (.ttc)
// lists its faces first.
std::optional<uint32_t> firstFace(FontFile& f) {
  auto tag = f.bytes(0, 4);
  if (!tag) return std::nullopt;
  if (*tag == "ttcf") return f.u32(12);
  if (*tag == std::string("\0\1\0\0", 4) || *tag == "OTTO" || *tag == "true") return 0;
  return std::nullopt;
}

std::optional<uint32_t> nameTable(FontFile& f, uint32_t face) {
  auto count = f.u16(face + 4);
  if (!count) return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint32_t record = face + 12 + 16 * i;
    auto tag = f.bytes(record, 4);
    if (!tag) return std::nullopt;
    if (*tag == "name") return f.u32(record + 8);
  }
  return std::nullopt;
}

std::string fromUtf16Be(const std::string& raw) {
  std::wstring wide;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    wide.push_back(static_cast<wchar_t>((static_cast<unsigned char>(raw[i]) << 8) |
                                        static_cast<unsigned char>(raw[i + 1])));
  }
  return util::NarrowToUtf8(wide);
}

// Windows' US English family name, else its first family name in any
// language, else the Macintosh one (Roman, read as ASCII).
std::string familyName(FontFile& f, uint32_t table) {
  auto count = f.u16(table + 2);
  auto strings = f.u16(table + 4);
  if (!count || !strings) return "";
  std::string windowsAny, mac;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint32_t r = table + 6 + 12 * i;
    auto platform = f.u16(r), language = f.u16(r + 4), id = f.u16(r + 6);
    auto length = f.u16(r + 8), offset = f.u16(r + 10);
    if (!platform || !language || !id || !length || !offset) return "";
    if (*id != kNameFamily) continue;
    auto raw = f.bytes(table + *strings + *offset, *length);
    if (!raw || raw->empty()) continue;
    if (*platform == kPlatformWindows) {
      std::string name = fromUtf16Be(*raw);
      if (*language == kLanguageEnUs) return name;
      if (windowsAny.empty()) windowsAny = name;
    } else if (*platform == kPlatformMac && mac.empty()) {
      mac = *raw;
    }
  }
  return windowsAny.empty() ? mac : windowsAny;
}

}  // namespace

std::string FontFaceName(const std::string& path) {
  FontFile f(path);
  if (!f.ok()) return "";
  auto face = firstFace(f);
  if (!face) return "";
  auto table = nameTable(f, *face);
  if (!table) return "";
  return familyName(f, *table);
}

}  // namespace quobel::gui

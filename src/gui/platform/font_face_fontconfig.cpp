#include <fontconfig/fontconfig.h>

#include "gui/font.h"

namespace quobel::gui {

std::string FontFaceName(const std::string& path) {
  int count = 0;
  FcPattern* pattern =
      FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
  if (pattern == nullptr) return "";
  std::string name;
  FcChar8* family = nullptr;
  // The first family is the face's own name, in English where the font has it.
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
    name = reinterpret_cast<const char*>(family);
  }
  FcPatternDestroy(pattern);
  return name;
}

}  // namespace quobel::gui

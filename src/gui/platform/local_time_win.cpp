/*
 * Converts the current time with localtime_s, whose result pointer comes first, unlike
 * localtime_r.
 */
#include <time.h>

#include "gui/platform/local_time.h"

namespace quobel::gui {

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm out{};
  ::localtime_s(&out, &now);
  return out;
}

}  // namespace quobel::gui

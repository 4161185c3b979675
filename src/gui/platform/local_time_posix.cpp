/*
 * Converts the current time with localtime_r, which fills a local struct, not shared storage.
 */
#include <time.h>

#include "gui/platform/local_time.h"

namespace quobel::gui {

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

}  // namespace quobel::gui

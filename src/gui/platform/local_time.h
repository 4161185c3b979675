#pragma once

#include <ctime>

namespace quobel::gui {

// The local wall-clock time now. Any thread.
std::tm LocalTimeNow();

}  // namespace quobel::gui

#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace quobel::gui {

// Starts `path` with `args` as its whole argument list (the first included)
// and the current environment; does not wait for it. Any thread.
util::Status StartProcess(const std::string& path, const std::vector<std::string>& args);

// Flushes the standard streams and ends the process at once with `status`,
// without running destructors or waiting for other threads.
[[noreturn]] void ExitProcess(int status);

}  // namespace quobel::gui

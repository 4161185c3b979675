#pragma once

// Running a console tool without showing its window, for the system tools the
// log-on start drives. hidden_process_win.cpp implements it; other systems
// have none. Any thread; each call blocks until the tool has ended.

#include <string>
#include <vector>

#include "util/error.h"

namespace quobel::autostart {

struct ProcessExit {
  unsigned long exitCode = 0;
  std::string output;  // standard output and standard error, in the order written
};

// Runs `program` with `args` (each reaches the program as one argument) and
// waits for it to end. A bare name is looked up along PATH only, never in the
// current or the executable's folder; a path is run as given. The tool gets
// no console window, reads an empty standard input, and inherits only its
// own three standard handles. An error only when it could not be started.
util::Result<ProcessExit> RunHidden(const std::string& program,
                                    const std::vector<std::string>& args);

}  // namespace quobel::autostart

#pragma once

#include <string>

#include "util/error.h"

namespace quobel::update {

// The full path of the running executable, with links resolved, as it was when
// the process started: read once during static initialisation, so a later
// rename of the file (an installed update) does not change it. Any thread.
const util::Result<std::string>& ExecutablePath();

}  // namespace quobel::update

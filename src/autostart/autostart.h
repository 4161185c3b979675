#pragma once

// Start of the desktop client when the user logs on to Windows. Elsewhere
// every operation answers ErrUnsupported and does nothing. The operations hold
// no state; any thread may call them, and each may wait for a system tool.

#include <string>

#include "util/error.h"

namespace quobel::autostart {

// "autostart is only supported on Windows"; compared by identity.
extern const util::Error ErrUnsupported;

// True when `err` is ErrUnsupported.
bool IsUnsupported(const util::Error& err);

util::Result<bool> IsEnabled();
// Both paths are full paths: the executable and the configuration file that
// the client started at log-on uses.
util::Status Enable(const std::string& exePath, const std::string& cfgPath);
// A value that is already absent counts as removed.
util::Status Disable();

}  // namespace quobel::autostart

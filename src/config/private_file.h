#pragma once

#include <string>

#include "util/error.h"

namespace quobel::config {

// Writes content to path, creating or replacing the file, readable and
// writable by its owner only. The restriction is applied before any byte is
// written, so the content never sits in a file with looser rights.
util::Status WriteOwnerOnlyFile(const std::string& path, const std::string& content);

}  // namespace quobel::config

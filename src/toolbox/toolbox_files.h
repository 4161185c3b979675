#pragma once

// The read-only files that the console serves, built into the executable.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quobel::toolbox {

// A set of named byte blocks. The bytes must outlive the set (the built-in set
// points at static arrays). Immutable after construction, so any thread may
// read it.
class FileSet {
 public:
  FileSet() = default;
  FileSet(std::initializer_list<std::pair<const std::string, std::span<const uint8_t>>> files)
      : files_(files) {}

  // The file's bytes, or "open <name>: file does not exist".
  util::Result<std::span<const uint8_t>> ReadFile(std::string_view name) const;

 private:
  std::map<std::string, std::span<const uint8_t>, std::less<>> files_;
};

// The built-in set: "toolbox.html" and "logo.png" from src/toolbox/web.
const FileSet& toolboxFiles();

}  // namespace quobel::toolbox

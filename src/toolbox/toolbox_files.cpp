/*
 * Looks up a name in the set and returns a view of its bytes, without copying them.
 */
#include "toolbox/toolbox_files.h"

#include <fmt/format.h>

namespace quobel::toolbox {

util::Result<std::span<const uint8_t>> FileSet::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return util::Fail(fmt::format("open {}: file does not exist", name));
  return it->second;
}

}  // namespace quobel::toolbox

/*
 * Stubs that fail at once with the shared error, so the paths given to Enable go unread.
 */
#include "autostart/autostart.h"

namespace quobel::autostart {

util::Result<bool> IsEnabled() { return util::Fail(ErrUnsupported); }

util::Status Enable(const std::string&, const std::string&) { return util::Fail(ErrUnsupported); }

util::Status Disable() { return util::Fail(ErrUnsupported); }

}  // namespace quobel::autostart

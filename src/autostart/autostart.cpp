/*
 * Defines the one error object that callers test for with IsUnsupported.
 */
#include "autostart/autostart.h"

namespace quobel::autostart {

const util::Error ErrUnsupported("autostart is only supported on Windows");

bool IsUnsupported(const util::Error& err) { return err == ErrUnsupported; }

}  // namespace quobel::autostart

// Display widths follow LC_CTYPE; the dashboard's own start-up picks a UTF-8
// locale, and so do these tests, before any of them runs.
#include <clocale>

namespace {
const bool kUtf8Ctype = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
}  // namespace

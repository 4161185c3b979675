#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "console.h"

namespace quobel {
namespace {

// A handle the parent passed: a file, a pipe, a character device.
bool passedByParent(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The C runtime's stream and the process's standard handle both move to the
// console, for code that writes through either (ncurses asks for the handle).
void reopenOnConsole(std::FILE* stream, const char* device, const char* mode, DWORD which) {
  if (std::freopen(device, mode, stream) == nullptr) return;
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))));
}

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// The console's code page before the program changed it, given back when the
// program returns: the program's text is UTF-8 and needs that code page while
// it writes, the parent's shell its own afterwards.
UINT parentCodePage = 0;

void writeUtf8ToConsole(bool ownConsole) {
  if (!isConsole(STD_OUTPUT_HANDLE) && !isConsole(STD_ERROR_HANDLE)) return;
  if (!ownConsole) {
    parentCodePage = ::GetConsoleOutputCP();
    std::atexit(ReleaseConsole);
  }
  ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace

void ReleaseConsole() {
  if (parentCodePage != 0) ::SetConsoleOutputCP(parentCodePage);
}

void UseConsole(ConsoleUse use) {
  const bool in = passedByParent(STD_INPUT_HANDLE);
  const bool out = passedByParent(STD_OUTPUT_HANDLE);
  const bool err = passedByParent(STD_ERROR_HANDLE);
  // The parent's console, when it has one, also when every stream was passed
  // on (the console front, quobel.com, passes its console handles): Ctrl+C
  // reaches only the processes attached to a console.
  const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
  bool own = false;
  if (!in || !out || !err) {
    if (!attached) {
      if (use == ConsoleUse::ParentOnly || !::AllocConsole()) return;
      own = true;
    }
    if (!in) reopenOnConsole(stdin, "CONIN$", "r", STD_INPUT_HANDLE);
    if (!out) reopenOnConsole(stdout, "CONOUT$", "w", STD_OUTPUT_HANDLE);
    if (!err) {
      reopenOnConsole(stderr, "CONOUT$", "w", STD_ERROR_HANDLE);
      std::setvbuf(stderr, nullptr, _IONBF, 0);  // as unbuffered as it was
    }
  }
  writeUtf8ToConsole(own);
}

}  // namespace quobel

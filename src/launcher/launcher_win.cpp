// quobel.com, the console front of quobel.exe.
//
// quobel.exe is a GUI program, so cmd and PowerShell do not wait for it, and
// the shell's prompt would read the console's keys beside the dashboard.
// Typed without its extension, `quobel` finds this console program first
// (PATHEXT lists .COM before .EXE): it starts quobel.exe from its own folder
// with the same arguments on the same console, waits for it and ends with its
// exit status, so the shell waits too.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/command_line.h"

namespace {

// Ctrl+C and Ctrl+Break reach every process on the console: the client
// handles them and ends, and the front waits for that end. A handler of its
// own, not an ignored signal, which the client would inherit.
BOOL WINAPI WaitForTheClient(DWORD) { return TRUE; }

std::wstring OwnPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// The client gets this process's standard handles, console or redirected
// alike, and attaches to the console that they belong to.
HANDLE PassedOn(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  HANDLE inheritable = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &inheritable, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return inheritable;
}

}  // namespace

int wmain() {
  ::SetConsoleCtrlHandler(WaitForTheClient, TRUE);
  const std::wstring program = quobel::launcher::SiblingProgram(OwnPath());
  std::wstring commandLine =
      quobel::launcher::CommandLineFor(program, quobel::launcher::ArgumentsOf(::GetCommandLineW()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = PassedOn(STD_INPUT_HANDLE);
  startup.hStdOutput = PassedOn(STD_OUTPUT_HANDLE);
  startup.hStdError = PassedOn(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    const DWORD error = ::GetLastError();
    std::fwprintf(stderr, L"quobel: cannot start %ls (error %lu)\n", program.c_str(), error);
    return 1;
  }
  ::CloseHandle(process.hThread);
  // The client sets the console's output code page to UTF-8 and gives the
  // shell's back when it ends; this does it too in case it was killed.
  const UINT codePage = ::GetConsoleOutputCP();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  if (codePage != 0) ::SetConsoleOutputCP(codePage);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

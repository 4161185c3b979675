/*
 * Starts a test program with CreateProcessW and exchanges text with it through two anonymous
 * pipes. Start builds the quoted command line and hands the process handle and the parent's pipe
 * ends to WinChild, which closes them in Finish. The destructor calls Finish too, so a child is
 * waited for even when a test leaves early.
 */
#include <windows.h>

#include "child_program.h"

namespace quobel::update::testing {
namespace {

class WinChild final : public ChildProgram {
 public:
  WinChild(HANDLE process, HANDLE in, HANDLE out) : process_(process), in_(in), out_(out) {}
  ~WinChild() override { Finish(); }

  std::string ReadLine() override {
    std::string line;
    char c;
    DWORD n = 0;
    // Carriage returns are dropped, so a line ending in CR LF reads the same as on other systems.
    while (::ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      if (c != '\r') line += c;
    }
    return line;
  }

  int Finish() override {
    // A null process handle marks a finished child; a repeated call returns the stored status.
    if (process_ == nullptr) return status_;
    ::CloseHandle(in_);
    // Remaining output is read away first, since a child blocked on a full pipe would make the
    // endless wait hang.
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(out_, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    ::CloseHandle(out_);
    DWORD code = 0;
    status_ = ::WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
                      ::GetExitCodeProcess(process_, &code)
                  ? static_cast<int>(code)
                  : -1;
    ::CloseHandle(process_);
    process_ = nullptr;
    return status_;
  }

 private:
  HANDLE process_;
  HANDLE in_;
  HANDLE out_;
  int status_ = -1;
};

// One command-line argument as the C runtime splits them again: quoted, with
// the backslashes before a quote doubled.
std::wstring Quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // One backslash before a quote becomes 2 * 1 + 1 = 3, read back as a literal backslash and a
    // literal quote. Before other characters the count is unchanged.
    q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote: a final single
  // one becomes two.
  q.append(2 * slashes, L'\\');
  return q + L"\"";
}

}  // namespace

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::filesystem::path& exe,
                                                  const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    return nullptr;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring cmd = Quoted(exe.wstring());
  for (const auto& a : args) cmd += L" " + Quoted(std::filesystem::path(a).wstring());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  const BOOL started = ::CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  // The parent has closed its copies of the child's ends by now; an open outWrite would keep reads
  // from reporting the end of output.
  if (!started) {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WinChild>(pi.hProcess, inWrite, outRead);
}

}  // namespace quobel::update::testing

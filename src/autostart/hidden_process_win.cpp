#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "autostart/hidden_process.h"
#include "util/wide_win.h"

namespace quobel::autostart {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

util::Error lastError(const std::string& what) {
  return util::Error(what + ": " + util::WindowsErrorText(::GetLastError()));
}

bool hasDirectory(const std::wstring& program) {
  return program.find_first_of(L"\\/:") != std::wstring::npos;
}

// The search path alone: CreateProcessW's own search would try the
// executable's and the current folder first.
util::Result<std::wstring> resolve(const std::string& program) {
  std::wstring name = util::WidenUtf8(program);
  if (hasDirectory(name)) return name;
  const DWORD pathLen = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(pathLen, L'\0');
  if (pathLen > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), pathLen));
  if (path.empty()) return util::Fail("\"" + program + "\": not found in PATH");
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return util::Fail("\"" + program + "\": not found in PATH");
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal except before a double quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote, and the quote itself, are escaped.
    cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  // The closing quote follows: the backslashes before it are doubled.
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring commandLine(const std::wstring& exe, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, exe);
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, util::WidenUtf8(a));
  }
  return cmd;
}

// Starts the tool with `output` as its standard output and error and `input`
// as its standard input, handing it those two handles and no other.
util::Result<PROCESS_INFORMATION> start(const std::wstring& exe, std::wstring cmd, HANDLE input,
                                        HANDLE output) {
  HANDLE inherited[] = {input, output};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return tl::unexpected(lastError("InitializeProcThreadAttributeList"));
  }
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return tl::unexpected(lastError("UpdateProcThreadAttribute"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = output;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return tl::unexpected(lastError("start " + util::NarrowToUtf8(exe)));
  }
  return pi;
}

// Reads until the tool (and whatever holds the pipe's other end) has closed it.
std::string readAll(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

util::Result<ProcessExit> RunHidden(const std::string& program,
                                    const std::vector<std::string>& args) {
  auto exe = resolve(program);
  if (!exe) return tl::unexpected(exe.error());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0)) {
    return tl::unexpected(lastError("CreatePipe"));
  }
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.get() == nullptr) return tl::unexpected(lastError("open NUL"));

  auto pi = start(*exe, commandLine(*exe, args), nul.get(), writeEnd.get());
  if (!pi) return tl::unexpected(pi.error());
  Handle process(pi->hProcess), thread(pi->hThread);
  // Only the tool holds the write end now, so the read ends when it does.
  writeEnd.reset();
  nul.reset();

  ProcessExit result;
  result.output = readAll(readEnd.get());
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return tl::unexpected(lastError("GetExitCodeProcess"));
  }
  result.exitCode = code;
  return result;
}

}  // namespace quobel::autostart

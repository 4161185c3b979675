#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "gui/platform/process.h"
#include "util/wide_win.h"

namespace quobel::gui {
namespace {

// The stand-in program beside this test's executable.
std::string echoProgram() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return util::NarrowToUtf8(self.substr(0, self.find_last_of(L'\\') + 1)) + QUOBEL_ARGV_ECHO;
}

// One named pipe that the child opens as its output file.
class PipeSink {
 public:
  PipeSink()
      : name_("\\\\.\\pipe\\quobel-process-test-" + std::to_string(::GetCurrentProcessId())),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        pipe_(::CreateNamedPipeW(util::WidenUtf8(name_).c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 0,
                                 4096, 0, nullptr)) {}
  ~PipeSink() {
    ::CloseHandle(pipe_);
    ::CloseHandle(event_);
  }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }
  const std::string& name() const { return name_; }

  // Everything the child writes until it closes the file; empty when it has
  // not opened it within the wait.
  std::string readAll(DWORD waitMillis) {
    if (!wait([&](OVERLAPPED* o) { return ::ConnectNamedPipe(pipe_, o); }, waitMillis)) return "";
    std::string out;
    char buf[256];
    for (;;) {
      DWORD n = 0;
      if (!wait([&](OVERLAPPED* o) { return ::ReadFile(pipe_, buf, sizeof buf, nullptr, o); },
                waitMillis, &n)) {
        return out;  // the child closed its end
      }
      out.append(buf, n);
    }
  }

 private:
  template <class Start>
  bool wait(Start start, DWORD waitMillis, DWORD* transferred = nullptr) {
    OVERLAPPED o{};
    o.hEvent = event_;
    ::ResetEvent(event_);
    if (!start(&o)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) return true;
      if (err != ERROR_IO_PENDING) return false;
      if (::WaitForSingleObject(event_, waitMillis) != WAIT_OBJECT_0) {
        ::CancelIo(pipe_);
        return false;
      }
    }
    DWORD n = 0;
    const bool done = ::GetOverlappedResult(pipe_, &o, &n, TRUE);
    if (transferred != nullptr) *transferred = n;
    return done;
  }

  std::string name_;
  HANDLE event_;
  HANDLE pipe_;
};

std::vector<std::string> splitAtNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

TEST(ProcessTest, StartsWithExactlyTheGivenArgumentsAndDoesNotWait) {
  PipeSink sink;
  ASSERT_TRUE(sink.ok());
  const std::string program = echoProgram();
  // The arguments that the command line's quoting rules make hard: blanks,
  // empty, quotes, backslashes before a quote and at the end, non-ASCII.
  const std::vector<std::string> args = {
      program,       sink.name(), "two words", "", "say \"hi\"", "a\\\"b", "C:\\dir with space\\",
      "C:\\plain\\", "tab\there", "中文 路径"};
  ASSERT_TRUE(StartProcess(program, args));
  EXPECT_EQ(splitAtNul(sink.readAll(30000)), args);
}

TEST(ProcessTest, AMissingProgramIsAnError) {
  auto started = StartProcess("C:\\nonexistent\\quobel.exe", {"C:\\nonexistent\\quobel.exe"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("C:\\nonexistent\\quobel.exe"), std::string::npos);
}

}  // namespace
}  // namespace quobel::gui

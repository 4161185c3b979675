#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "util/stack_trace.h"
#include "util/wide_win.h"

namespace quobel::util {
namespace {

// "module+0xOFFSET": with no symbols in the program, the offset into its
// module is what a map file or a debugger resolves.
std::string describeFrame(void* pc) {
  HMODULE module = nullptr;
  char offset[32];
  if (::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(pc), &module) == 0) {
    std::snprintf(offset, sizeof offset, "%p", pc);
    return offset;
  }
  wchar_t name[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(module, name, MAX_PATH);
  const auto rel = reinterpret_cast<const char*>(pc) - reinterpret_cast<const char*>(module);
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(rel));
  return NarrowToUtf8(std::filesystem::path(std::wstring(name, n)).filename().wstring()) + offset;
}

}  // namespace

std::string CurrentStackTrace(std::size_t maxBytes) {
  // More frames than 4096 bytes of text can hold, so the cut falls in the text.
  constexpr ULONG kMaxFrames = 128;
  void* frames[kMaxFrames];
  // Frame 0 is this function.
  const USHORT n = ::RtlCaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  std::string trace;
  for (USHORT i = 0; i < n && trace.size() < maxBytes; ++i) {
    if (!trace.empty()) trace += '\n';
    trace += describeFrame(frames[i]);
  }
  if (trace.size() > maxBytes) trace.resize(maxBytes);
  return trace;
}

}  // namespace quobel::util

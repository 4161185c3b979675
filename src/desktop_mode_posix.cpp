#include <dlfcn.h>

#include <filesystem>
#include <iostream>

#include "desktop_mode.h"
#include "gui/wx/desktop_entry.h"
#include "update/executable_path.h"

namespace quobel {
namespace {

constexpr int kStatusNoGui = 2;

std::string modulePath() {
  const auto& exe = update::ExecutablePath();
  const std::filesystem::path dir =
      exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::path(".");
  return (dir / QUOBEL_DESKTOP_MODULE).string();
}

int cannotLoad(const std::string& path, const char* why) {
  std::cerr << "quobel: the desktop GUI cannot be loaded from " << path << ": "
            << (why != nullptr ? why : "unknown error")
            << "; start the terminal mode with -gui=false\n";
  return kStatusNoGui;
}

}  // namespace

int RunDesktopMode(const entity::CmdArgs& cmdArgs, std::vector<std::string> processArgs) {
  const std::string path = modulePath();
  // Every symbol bound now: a module that does not fit this executable fails
  // here with the missing name, not later in the middle of the GUI. The
  // module stays loaded until the process ends.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return cannotLoad(path, dlerror());
  auto* run = reinterpret_cast<gui::wx::RunDesktopFn>(dlsym(module, gui::wx::kDesktopEntryName));
  if (run == nullptr) return cannotLoad(path, dlerror());
  return run(&cmdArgs, &processArgs);
}

}  // namespace quobel

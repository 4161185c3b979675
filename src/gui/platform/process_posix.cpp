/*
 * Launches a program without waiting for it, and ends the current process with its output flushed.
 */
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "gui/platform/process.h"

extern char** environ;

namespace quobel::gui {

util::Status StartProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, so they hold only while args is unchanged.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the list by this null.
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    return util::Fail("fork/exec " + path + ": " +
                      std::error_code(err, std::generic_category()).message());
  }
  return {};
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  // _Exit need not flush stdio buffers, so pending output is written first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quobel::gui

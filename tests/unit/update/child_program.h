#pragma once

// A program started by a test, with pipes to its standard input and output.
// One thread uses it; the destructor ends its input and waits for its exit.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quobel::update::testing {

class ChildProgram {
 public:
  // Null when the program cannot be started.
  static std::unique_ptr<ChildProgram> Start(const std::filesystem::path& exe,
                                             const std::vector<std::string>& args);
  virtual ~ChildProgram() = default;

  // One line of its output without the line end; "" once the output has ended.
  virtual std::string ReadLine() = 0;
  // Ends its input and waits for it to exit: its exit status, or -1.
  virtual int Finish() = 0;
};

}  // namespace quobel::update::testing

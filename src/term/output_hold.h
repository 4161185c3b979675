#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quobel::term {

// Keeps the process's own writes off a console that a full-screen view owns.
// While the hold lasts, whatever is written to the held descriptors (standard
// output and standard error by default) that are that same console is kept
// back instead of scrolling the screen under the view; Release writes it out
// on the console, which by then shows the normal screen again. Descriptors
// that are not the console (a file, a pipe, another terminal) stay as they
// are. At most kMaxHeldBytes are kept, the latest ones.
//
// Threading: any thread may write to the held descriptors at any time; the
// hold's own calls belong to one thread. The console descriptor must stay open
// until Release has returned.
class OutputHold {
 public:
  static constexpr std::size_t kMaxHeldBytes = 64 * 1024;

  // Starts holding the descriptors of `fds` that refer to the terminal of
  // `consoleFd`; without any, the hold does nothing.
  explicit OutputHold(int consoleFd, const std::vector<int>& fds = {1, 2});
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;

  // Whether any descriptor is held.
  bool Holding() const;
  // Gives the descriptors back and writes what they received to the console.
  // Later calls do nothing.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobel::term

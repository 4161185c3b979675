#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "state/state.h"
#include "term/area.h"
#include "term/cell_grid.h"
#include "term/terminal.h"
#include "util/broadcast.h"
#include "util/chan.h"

namespace quobel::term {

struct TermViewOptions {
  // Redraw interval on top of the redraws for state changes and keys.
  std::chrono::milliseconds tick{2000};
  // Pause between taking over the console and the first flush.
  std::chrono::milliseconds settle{100};
  TerminalOptions terminal;
};

// The full-screen console dashboard of the terminal mode: a View of the
// controller. Ctrl+C asks the controller to quit; "C" clears the captured
// requests.
//
// Lifetime and threading: made by NewTermView, which takes over the console
// and starts the run task (the only one that draws) and the input task through
// the controller's Go; both keep the view alive, and the controller must
// outlive them. Shutdown may be called from any thread except those two, any
// number of times; it returns once the console has been restored, after which
// the view listens to nothing and its input task ends. Clear and APrintf draw
// into the back buffer and belong to the run task.
class TermView final : public state::View, public std::enable_shared_from_this<TermView> {
 public:
  ~TermView() override;

  void Shutdown() override;

  void Clear() { area_.Clear(); }
  template <class... Args>
  void APrintf(Attr fg, int x, int y, fmt::format_string<Args...> format, Args&&... args) {
    area_.APrintf(fg, x, y, format, std::forward<Args>(args)...);
  }

 private:
  friend std::shared_ptr<TermView> NewTermView(state::IController& ctl, TermViewOptions options);
  TermView(state::IController& ctl, TermViewOptions options);

  void run();
  void draw();
  void input();
  void closeDown(const util::Broadcast<int>::Listener& redrawListener);

  state::IController& ctl;
  state::StateHub::Listener updates;
  util::Chan<int> shutdown;
  util::Broadcast<int> redraw;
  Terminal terminal_;
  CellGrid screen_;
  area area_;
  const std::chrono::milliseconds tick_;
};

// Takes over the console and starts the view's tasks; the caller then adds
// the view to the controller's views.
std::shared_ptr<TermView> NewTermView(state::IController& ctl, TermViewOptions options = {});

}  // namespace quobel::term

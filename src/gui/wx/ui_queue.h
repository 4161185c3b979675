#pragma once

// The one hand-off point from other threads to the GUI thread.

#include <wx/app.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace quobel::gui::wx {

// Runs functions on the GUI thread in the order they were posted. Post may be
// called from any thread. Copies share one alive flag: once Stop has run (on
// the GUI thread, before the widgets go), functions still queued are dropped
// there, so nothing touches a destroyed widget.
class UiQueue {
 public:
  UiQueue() : alive_(std::make_shared<std::atomic<bool>>(true)) {}

  void Post(std::function<void()> fn) const {
    if (!*alive_ || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([alive = alive_, fn = std::move(fn)] {
      if (*alive) fn();
    });
  }
  void Stop() const { *alive_ = false; }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace quobel::gui::wx

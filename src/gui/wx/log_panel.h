#pragma once

// The log tab: the client's log messages with the time each arrived, the last
// 1000 of them, selectable and copyable, never editable.

#include <atomic>
#include <memory>

#include "gui/log_feed.h"
#include "gui/wx/ui_queue.h"
#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

// Threading: Create and the clear button run on the GUI thread. The log
// callback that Create installs only offers the message to the feed's queue;
// the feed's task asks for a redraw through `ui`, at most one queued at a time,
// and the redraw shows the feed's text as it is then. Lives until the process
// ends (the log callback refers to it).
class LogPanel {
 public:
  explicit LogPanel(UiQueue ui) : ui_(std::move(ui)) {}
  wxWindow* Create(wxWindow* parent);

 private:
  void requestRedraw();
  void redraw();  // GUI thread
  void clear();   // GUI thread

  const UiQueue ui_;
  std::shared_ptr<LogFeed> feed_;
  std::atomic<bool> redrawQueued_{false};
  wxPanel* panel_ = nullptr;
  wxTextCtrl* logEntry_ = nullptr;
  wxStaticText* placeholder_ = nullptr;
};

}  // namespace quobel::gui::wx

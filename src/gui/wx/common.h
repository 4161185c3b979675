#pragma once

// Small pieces shared by the panels: notifications, state listeners, headings
// and the progress lines of the start-up.

#include <functional>
#include <string>

#include "gui/status_view.h"
#include "gui/wx/wx_headers.h"
#include "state/state.h"

namespace quobel::gui::wx {

// One line on standard error (the start-up's "[DEBUG] ..." lines), written at
// once, whatever the log level.
void debugLine(const char* text);

// A desktop notification. GUI thread only.
void SendNotification(const std::string& title, const std::string& body);

// Starts a thread that registers a listener on `hub` and calls onState for
// every state it receives, for the rest of the process (unregistering on every
// way out). onState runs on that thread and must not wait for the GUI thread.
void ListenStates(state::StateHub& hub, std::function<void(const state::StatePtr&)> onState);

// A centred bold label.
wxStaticText* Heading(wxWindow* parent, const std::string& text);

inline wxString U8(const std::string& s) { return wxString::FromUTF8(s); }
inline std::string ToU8(const wxString& s) { return std::string(s.utf8_str()); }
inline wxColour Colour(Rgb c) { return wxColour(c.r, c.g, c.b); }

}  // namespace quobel::gui::wx

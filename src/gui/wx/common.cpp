#include "gui/wx/common.h"

#include <cstdio>
#include <thread>

#include "util/broadcast.h"

namespace quobel::gui::wx {

void debugLine(const char* text) {
  // One write for the whole line: log lines of other threads go to the same
  // stream and must not land inside it.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SendNotification(const std::string& title, const std::string& body) {
  wxNotificationMessage message(U8(title), U8(body));
  message.Show(wxNotificationMessage::Timeout_Auto);
}

void ListenStates(state::StateHub& hub, std::function<void(const state::StatePtr&)> onState) {
  std::thread([&hub, onState = std::move(onState)] {
    auto listener = hub.Reg();
    struct Unreg {
      state::StateHub& hub;
      state::StateHub::Listener& l;
      ~Unreg() { hub.UnReg(l); }
    } unreg{hub, listener};
    while (auto value = listener->Recv()) {
      if (*value) onState(*value);
    }
  }).detach();
}

wxStaticText* Heading(wxWindow* parent, const std::string& text) {
  auto* label = new wxStaticText(parent, wxID_ANY, U8(text), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL);
  label->SetFont(label->GetFont().Bold());
  return label;
}

}  // namespace quobel::gui::wx

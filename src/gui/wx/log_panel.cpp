/*
 * Shows the text of a LogFeed in a read-only field and feeds it from the log callback. A message
 * goes to the feed's Offer; the feed then calls requestRedraw, which posts a redraw to the GUI
 * thread. Create makes the widgets before it starts the feed, so no redraw meets a null widget.
 */
#include "gui/wx/log_panel.h"

#include "gui/wx/common.h"
#include "log/log.h"

namespace quobel::gui::wx {

wxWindow* LogPanel::Create(wxWindow* parent) {
  panel_ = new wxPanel(parent);
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(Heading(panel_, "系统日志"), 0, wxEXPAND | wxALL, 6);
  box->Add(new wxStaticLine(panel_), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  placeholder_ = new wxStaticText(panel_, wxID_ANY, U8("日志输出将显示在这里..."));
  placeholder_->SetForegroundColour(Colour(kGrey128));
  // Read-only keeps selection and copying while no edit can change the text.
  logEntry_ = new wxTextCtrl(panel_, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
  logEntry_->SetFont(wxFont(wxFontInfo(logEntry_->GetFont().GetPointSize())
                                .Family(wxFONTFAMILY_TELETYPE)
                                .FaceName(logEntry_->GetFont().GetFaceName())));
  box->Add(placeholder_, 0, wxALL, 8);
  box->Add(logEntry_, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
  box->Add(new wxStaticLine(panel_), 0, wxEXPAND | wxALL, 6);
  auto* clearBtn = new wxButton(panel_, wxID_ANY, U8("清空日志"));
  clearBtn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { clear(); });
  box->Add(clearBtn, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 6);
  panel_->SetSizer(box);
  // The feed does not exist yet, so redraw takes the text as empty and leaves the placeholder
  // showing.
  redraw();

  feed_ = std::make_shared<LogFeed>(LogFeed::Options{}, [this] { requestRedraw(); });
  // The callback shares ownership of the feed, so the feed lives as long as the callback does.
  log::SetLogCallback([feed = feed_](const std::string& message) { feed->Offer(message); });
  feed_->Start();
  return panel_;
}

void LogPanel::requestRedraw() {
  // exchange returns the old value: true means a redraw is already waiting and will pick up this
  // change too.
  if (redrawQueued_.exchange(true)) return;
  ui_.Post([this] {
    // Cleared before the text is read, so a message arriving during the redraw queues another one
    // instead of being missed.
    redrawQueued_ = false;
    redraw();
  });
}

void LogPanel::redraw() {
  const std::string text = feed_ ? feed_->Text() : std::string();
  logEntry_->ChangeValue(U8(text));
  logEntry_->SetInsertionPointEnd();
  logEntry_->ShowPosition(logEntry_->GetLastPosition());
  // True only when the placeholder's visibility is out of step with the text, so the layout is not
  // redone for each message.
  if (placeholder_->IsShown() != text.empty()) {
    placeholder_->Show(text.empty());
    panel_->Layout();
  }
}

void LogPanel::clear() {
  feed_->Clear();
  redraw();
}

}  // namespace quobel::gui::wx

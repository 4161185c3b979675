/*
 * Runs the dashboard as two tasks that NewTermView starts. The run task draws a frame, then sleeps
 * until a state update, a redraw request, a tick or a stop request; the input task turns terminal
 * events into actions. Input never draws itself: it changes the size or clears the requests and
 * publishes on redraw to wake the other task. Shutdown waits until closeDown has closed the
 * terminal and the channel.
 */
#include "term/term_view.h"

#include <optional>
#include <thread>
#include <vector>

#include "inspect/request_buffer.h"
#include "term/dashboard.h"
#include "util/panic.h"

namespace quobel::term {

TermView::TermView(state::IController& ctl, TermViewOptions options)
    : ctl(ctl),
      terminal_(std::move(options.terminal)),
      area_(screen_, 0, 0, 0, 0, ColorWhite, ColorDefault),
      tick_(options.tick) {}

TermView::~TermView() = default;

std::shared_ptr<TermView> NewTermView(state::IController& ctl, TermViewOptions options) {
  const auto settle = options.settle;
  std::shared_ptr<TermView> view(new TermView(ctl, std::move(options)));
  // Without a console the dashboard still runs; it just shows nothing.
  (void)view->terminal_.Init();
  std::this_thread::sleep_for(settle);
  view->terminal_.Present(view->screen_);

  const auto [w, h] = view->terminal_.Size();
  view->area_.w = w;
  view->area_.h = h;
  // Must precede the tasks, because run waits on this listener from its first round.
  view->updates = ctl.Updates().Reg();
  // Both lambdas hold the shared_ptr, so the view lives at least as long as its tasks.
  ctl.Go([view] { view->run(); });
  ctl.Go([view] { view->input(); });
  return view;
}

void TermView::Shutdown() {
  shutdown.Send(1);
  // A value here comes from a concurrent Shutdown whose request the run task
  // has already taken through ours; only the closing ends the wait.
  while (shutdown.Recv()) {
  }
}

void TermView::run() {
  const auto redrawListener = redraw.Reg();
  try {
    auto nextTick = std::chrono::steady_clock::now() + tick_;
    for (;;) {
      draw();
      std::optional<int> stop;
      std::optional<int> redrawRequest;
      std::optional<state::StatePtr> update;
      const util::Selected s = util::SelectUntil(
          {util::RecvCase(shutdown, stop), util::RecvCase(*redrawListener, redrawRequest),
           util::RecvCase(*updates, update)},
          nextTick);
      // The index follows the order of the cases, so 0 is the stop request, and -1 means that
      // nextTick has passed. Other results just lead to the next draw.
      if (s.index == 0) break;
      if (s.index == -1) {
        // Like a ticker, skip the ticks that a slow frame has missed.
        const auto now = std::chrono::steady_clock::now();
        nextTick += tick_;
        // With a tick of 1 s, one due at 10 s but noticed at 12.5 s moves to 13.5 s, since 11 s is
        // already over.
        if (nextTick <= now) nextTick = now + tick_;
      }
    }
  } catch (...) {
    // Whoever waits in Shutdown must still get the console back.
    closeDown(redrawListener);
    throw;
  }
  closeDown(redrawListener);
}

// The order matters: the terminal is closed before the channel, since closing the channel lets
// Shutdown return and its caller may use the console at once.
void TermView::closeDown(const util::Broadcast<int>::Listener& redrawListener) {
  redraw.UnReg(redrawListener);
  ctl.Updates().UnReg(updates);
  terminal_.Close();
  shutdown.Close();
}

void TermView::draw() {
  const state::StatePtr st = ctl.State();
  // Before a state is set there is nothing to show; a later wake-up tries again.
  if (!st) return;
  const Dashboard d = Snapshot(*st, ctl.GetToolboxAddr());
  const std::vector<inspect::CapturedRequest> requests = inspect::globalRequestBuffer().GetAll();
  // This also blanks the grid. If the area grows before DrawScreen reads its size, the grid drops
  // the cells beyond its edge.
  screen_.Resize(area_.w, area_.h);
  DrawScreen(area_, d, requests);
  terminal_.Present(screen_);
}

void TermView::input() {
  for (;;) {
    const Event ev = terminal_.NextEvent();
    switch (ev.kind) {
      case Event::Kind::Closed:
        return;
      case Event::Kind::Key:
        // In raw mode Ctrl+C arrives as a key and raises no signal, so quitting has to be
        // requested here.
        if (ev.Ch == KeyCtrlC) {
          ctl.Shutdown("");
        } else if (ev.Ch == U'c' || ev.Ch == U'C') {
          inspect::globalRequestBuffer().Clear();
          redraw.Publish(1);
        }
        break;
      case Event::Kind::Resize: {
        const auto [w, h] = terminal_.Size();
        area_.w = w;
        area_.h = h;
        redraw.Publish(1);
        break;
      }
      case Event::Kind::Error:
        util::Panic(ev.Message);
      case Event::Kind::Other:
        break;
    }
  }
}

}  // namespace quobel::term

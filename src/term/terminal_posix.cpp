#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "term/output_hold.h"
#include "term/terminal.h"
#include "term/tty_screen.h"

namespace quobel::term {

namespace {

// Bounds how late a resize is noticed: the console's size is compared at
// every read attempt.
constexpr int kPollMillis = 100;

}  // namespace

struct Terminal::Impl {
  explicit Impl(TerminalOptions o) : options(std::move(o)) {}

  bool openScreen();
  void closeScreenOut();

  const TerminalOptions options;
  std::mutex mu;  // guards everything below and every screen call
  std::condition_variable closedCv;
  int screenOut = -1;  // the screen's own copy of `out`, never held
  std::unique_ptr<OutputHold> hold;
  std::unique_ptr<TtyScreen> screen;  // set up and not yet closed
  bool closed = false;
  bool drain = false;  // the last read took a key; more may be buffered already
  int emptyReads = 0;  // reads in a row that found the input readable but empty
};

// The screen draws through a descriptor of its own, so that standard output
// can be held even where `out` is standard output itself.
bool Terminal::Impl::openScreen() {
  std::fflush(options.out);
  screenOut = ::fcntl(fileno(options.out), F_DUPFD_CLOEXEC, 0);
  if (screenOut < 0) return false;
  hold = std::make_unique<OutputHold>(screenOut, options.heldFds);
  const char* termType = options.type.empty() ? nullptr : options.type.c_str();
  screen = TtyScreen::Open(fileno(options.in), screenOut, termType);
  if (!screen) {
    closeScreenOut();
    return false;
  }
  return true;
}

// After the screen has restored the console: what was held goes out now.
void Terminal::Impl::closeScreenOut() {
  hold.reset();
  ::close(screenOut);
  screenOut = -1;
}

Terminal::Terminal(TerminalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Terminal::~Terminal() { Close(); }

bool Terminal::Init() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->screen || impl_->closed) return impl_->screen != nullptr;
  // Without a console on both sides there is nothing to take over; escape
  // sequences would only end up in a file or a pipe.
  if (isatty(fileno(impl_->options.in)) == 0 || isatty(fileno(impl_->options.out)) == 0) {
    return false;
  }
  return impl_->openScreen();
}

std::pair<int, int> Terminal::Size() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->screen ? impl_->screen->Size() : std::pair{0, 0};
}

void Terminal::Present(const CellGrid& grid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->screen) impl_->screen->Present(grid);
}

Event Terminal::NextEvent() {
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->screen) {
      impl_->closedCv.wait(lk, [&] { return impl_->closed; });
      return KindEvent(Event::Kind::Closed);
    }
  }
  const int fd = fileno(impl_->options.in);
  for (;;) {
    short revents = 0;
    bool drain = false;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      drain = impl_->drain;
    }
    if (!drain) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, kPollMillis);
      if (n < 0 && errno != EINTR) {
        return KindEvent(Event::Kind::Error,
                         std::string("terminal input error: ") + std::strerror(errno));
      }
      if (n > 0) revents = p.revents;
    }

    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return KindEvent(Event::Kind::Closed);
    if (auto e = impl_->screen->Read()) {
      impl_->drain = true;
      impl_->emptyReads = 0;
      return *e;
    }
    impl_->drain = false;
    if ((revents & POLLHUP) != 0) return KindEvent(Event::Kind::Error, "terminal input closed");
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
      return KindEvent(Event::Kind::Error, "terminal input error");
    }
    if ((revents & POLLIN) == 0) {
      impl_->emptyReads = 0;
      continue;
    }
    // Readable with nothing to read, twice in a row (once could be the tail of
    // a sequence that the screen took): the input has ended.
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
      if (++impl_->emptyReads >= 2) return KindEvent(Event::Kind::Error, "terminal input closed");
    }
  }
}

void Terminal::Close() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->screen) {
    impl_->screen.reset();
    impl_->closeScreenOut();
  }
  impl_->closedCv.notify_all();
}

}  // namespace quobel::term

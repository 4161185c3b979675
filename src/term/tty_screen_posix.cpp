#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "term/tty_screen.h"
#include "term/utf8.h"

// Last: terminfo's header defines a macro for every capability name.
#include <term.h>

namespace quobel::term {

namespace {

// How long a sequence that has begun (an escape sequence, a UTF-8 character)
// may take to arrive in full, while the terminal's lock is held.
constexpr int kSequenceMillis = 25;

// Padding ("$<5>") is for hardware terminals; an emulator needs none.
std::string withoutPadding(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

// The entry's own fields, through terminfo's macros: looking a capability up
// by name would walk terminfo's tables of names.
std::string capString(const char* s) { return s == nullptr ? std::string() : withoutPadding(s); }

// The entry is read once and let go: the strings are all this screen needs,
// and a later set-up (another terminal, a test) finds no entry left behind.
std::optional<TtyScreen::Caps> loadCaps(const char* type, int outFd) {
  int err = 0;
  if (setupterm(type, outFd, &err) != 0) return std::nullopt;
  TtyScreen::Caps c;
  c.enter = capString(enter_ca_mode);
  c.leave = capString(exit_ca_mode);
  c.hideCursor = capString(cursor_invisible);
  c.showCursor = capString(cursor_normal);
  c.clear = capString(clear_screen);
  c.move = capString(cursor_address);
  c.plain = capString(exit_attribute_mode);
  c.bold = capString(enter_bold_mode);
  c.origPair = capString(orig_pair);
  c.foreground = capString(set_a_foreground);
  c.background = capString(set_a_background);
  c.colors = max_colors >= 8 && !c.foreground.empty() && !c.background.empty();
  c.lastCellScrolls = auto_right_margin && !eat_newline_glitch;
  c.moveInColor = move_standout_mode;
  c.rows = lines;
  c.cols = columns;
  del_curterm(cur_term);
  if (c.move.empty() || c.clear.empty()) return std::nullopt;
  return c;
}

std::string param(const std::string& cap, int a, int b = 0) {
  const char* s = tiparm(cap.c_str(), a, b);
  return s == nullptr ? std::string() : withoutPadding(s);
}

// The basic colour of `a` in terminfo's numbering; -1 for the default.
short colorIndex(Attr a) {
  const Attr c = ColorOf(a);
  if (c >= ColorBlack && c <= ColorWhite) return static_cast<short>(c - ColorBlack);
  return -1;
}

constexpr short kWhite = 7;
constexpr short kBlack = 0;

// What one cell shows: a character of one or two columns, or a blank that may
// carry a mark of no width.
struct Shown {
  char32_t ch = U' ';
  char32_t mark = 0;
  int span = 1;
  Attr fg = ColorDefault;
  Attr bg = ColorDefault;

  bool Blank() const { return ch == U' ' && mark == 0; }
  // Blanks look alike whatever their foreground.
  bool LooksLike(const Shown& o) const {
    if (span != o.span || bg != o.bg || ch != o.ch || mark != o.mark) return false;
    return Blank() || fg == o.fg;
  }
};

// Cell (x, y) of `grid` as the console can show it, `cols` cells wide: half a
// wide character, a control character or the right half of a wide one on its
// own show as a blank.
template <class Grid>
Shown shownAt(const Grid& grid, int x, int y, int cols) {
  const Cell c = grid.At(x, y);
  Shown s;
  s.fg = static_cast<Attr>(ColorOf(c.Fg) | (IsBold(c.Fg) ? AttrBold : 0));
  s.bg = ColorOf(c.Bg);
  const int width = c.Ch == 0 ? -1 : ConsoleCellWidth(c.Ch);
  if (width == 2) {
    if (x + 1 < cols && grid.At(x + 1, y).Ch == 0) {
      s.ch = c.Ch;
      s.span = 2;
    }
  } else if (width == 1) {
    s.ch = c.Ch;
  } else if (width == 0) {
    s.mark = c.Ch;
  }
  return s;
}

// As curses' raw() and noecho(), and no carriage-return translation (nonl()).
termios rawModes(termios t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN | ECHO | ECHONL);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | BRKINT | PARMRK | ICRNL | INLCR | IGNCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// What a signal that ends the process restores while a screen is open: a kill
// (SIGTERM, or SIGINT from outside, as raw mode sends no signals) must not
// leave the console in raw mode on the alternate screen. Static, so that the
// handler touches nothing a closing screen frees.
struct KillRestore {
  int in = -1;
  int out = -1;
  termios cooked{};
  char leave[256] = {};
  std::size_t leaveLen = 0;
};
KillRestore killRestore;
std::atomic<bool> killRestoreArmed{false};
constexpr int kKillSignals[] = {SIGINT, SIGTERM};
struct sigaction previousActions[std::size(kKillSignals)];
bool handlersInstalled[std::size(kKillSignals)] = {};

void restoreOnKill(int sig) {
  if (killRestoreArmed.exchange(false)) {
    const KillRestore& r = killRestore;
    if (::write(r.out, r.leave, r.leaveLen) < 0) {
      // Nothing more can be done for the console.
    }
    ::tcsetattr(r.in, TCSADRAIN, &r.cooked);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Arms the restore, with handlers only where the program has none of its own.
void armKillRestore(int in, int out, const termios& cooked, const std::string& leave) {
  if (leave.size() > sizeof killRestore.leave) return;
  killRestore.in = in;
  killRestore.out = out;
  killRestore.cooked = cooked;
  std::memcpy(killRestore.leave, leave.data(), leave.size());
  killRestore.leaveLen = leave.size();
  killRestoreArmed.store(true);
  for (std::size_t i = 0; i < std::size(kKillSignals); ++i) {
    struct sigaction current {};
    if (::sigaction(kKillSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction restore {};
    restore.sa_handler = restoreOnKill;
    sigemptyset(&restore.sa_mask);
    handlersInstalled[i] = ::sigaction(kKillSignals[i], &restore, &previousActions[i]) == 0;
  }
}

void disarmKillRestore() {
  killRestoreArmed.store(false);
  for (std::size_t i = 0; i < std::size(kKillSignals); ++i) {
    if (handlersInstalled[i]) ::sigaction(kKillSignals[i], &previousActions[i], nullptr);
    handlersInstalled[i] = false;
  }
}

}  // namespace

// A cell in 32 bits: the character in 21, the foreground's colour and bold in
// 5, the background's colour in 4.
void TtyScreen::ShownGrid::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  cells_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), pack(Cell{}));
}

Cell TtyScreen::ShownGrid::At(int x, int y) const {
  const std::uint32_t v = cells_[static_cast<size_t>(y * width_ + x)];
  const auto fg = static_cast<Attr>(((v >> 21) & 0xF) | (((v >> 25) & 1) != 0 ? AttrBold : 0));
  return Cell{v & 0x1FFFFF, fg, static_cast<Attr>((v >> 26) & 0xF)};
}

void TtyScreen::ShownGrid::Set(int x, int y, const Cell& c) {
  cells_[static_cast<size_t>(y * width_ + x)] = pack(c);
}

std::uint32_t TtyScreen::ShownGrid::pack(const Cell& c) {
  return (static_cast<std::uint32_t>(c.Ch) & 0x1FFFFF) |
         (static_cast<std::uint32_t>(ColorOf(c.Fg) & 0xF) << 21) |
         (static_cast<std::uint32_t>(IsBold(c.Fg) ? 1 : 0) << 25) |
         (static_cast<std::uint32_t>(ColorOf(c.Bg) & 0xF) << 26);
}

std::unique_ptr<TtyScreen> TtyScreen::Open(int inFd, int outFd, const char* type) {
  termios cooked{};
  if (::tcgetattr(inFd, &cooked) != 0) return nullptr;
  auto caps = loadCaps(type, outFd);
  if (!caps) return nullptr;
  const termios raw = rawModes(cooked);
  if (::tcsetattr(inFd, TCSADRAIN, &raw) != 0) return nullptr;
  return std::unique_ptr<TtyScreen>(new TtyScreen(inFd, outFd, std::move(*caps), cooked));
}

TtyScreen::TtyScreen(int inFd, int outFd, Caps caps, const termios& cooked)
    : in_(inFd), out_(outFd), caps_(std::move(caps)), cooked_(cooked) {
  size_ = consoleSize();
  frame_ = caps_.enter + caps_.hideCursor;
  send();
  armKillRestore(
      in_, out_, cooked_,
      caps_.plain + (caps_.colors ? caps_.origPair : "") + caps_.showCursor + caps_.leave);
}

TtyScreen::~TtyScreen() {
  disarmKillRestore();
  frame_ += caps_.plain;
  if (caps_.colors) frame_ += caps_.origPair;
  // Where the console has no alternate screen, the shell's prompt comes next.
  frame_ += param(caps_.move, std::max(size_.second - 1, 0), 0);
  frame_ += caps_.showCursor + caps_.leave;
  send();
  ::tcsetattr(in_, TCSADRAIN, &cooked_);
}

std::pair<int, int> TtyScreen::consoleSize() const {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  if (caps_.cols > 0 && caps_.rows > 0) return {caps_.cols, caps_.rows};
  return {80, 24};
}

void TtyScreen::Present(const CellGrid& grid) {
  const auto [width, height] = size_;
  if (front_.Width() != width || front_.Height() != height) {
    // A new size: start from a cleared console, which shows blanks only.
    frame_ += caps_.plain + caps_.clear;
    pen_ = Pen{};
    cursorX_ = cursorY_ = -1;
    front_.Resize(width, height);
  }
  const int rows = std::min(height, grid.Height());
  const int cols = std::min(width, grid.Width());
  for (int y = 0; y < rows; ++y) {
    int force = -1;  // a column whose glyph the last drawing cut in half
    for (int x = 0; x < cols;) {
      const Shown want = shownAt(grid, x, y, cols);
      const Shown was = shownAt(front_, x, y, cols);
      if (x != force && want.LooksLike(was)) {
        x += want.span;
        continue;
      }
      const int end = x + want.span;
      if (caps_.lastCellScrolls && y == height - 1 && end == width) break;
      // A wide glyph that the console showed from x, or from the cell this
      // one's right half covers, loses a half: what stays must be drawn again.
      if (was.span == 2 && want.span == 1) {
        force = end;
      } else if (want.span == 2 && shownAt(front_, x + 1, y, cols).span == 2) {
        force = end;
      }
      const Pen pen = penFor(grid.At(x, y));
      if (!refill(grid, x, y, cols)) {
        // Where moving in colour is safe, the pen is set first, so that the
        // text follows its position directly.
        if (caps_.moveInColor) use(pen);
        moveTo(x, y);
      }
      use(pen);
      if (want.mark != 0) {
        frame_.push_back(' ');
        AppendUtf8(frame_, want.mark);
      } else {
        AppendUtf8(frame_, want.ch);
      }
      for (int i = x; i < end; ++i) front_.Set(i, y, grid.At(i, y));
      cursorX_ = end < width ? end : -1;
      x = end;
    }
  }
  send();
}

// Reaches column x of row y by writing the unchanged cells between the cursor
// and it again, where that is shorter than a cursor move and the pen in use
// shows them as they are (a blank needs only its background).
bool TtyScreen::refill(const CellGrid& grid, int x, int y, int cols) {
  if (cursorY_ != y || cursorX_ < 0 || cursorX_ >= x || !pen_) return false;
  if (static_cast<size_t>(x - cursorX_) >= param(caps_.move, y, x).size()) return false;
  std::string text;
  for (int i = cursorX_; i < x; ++i) {
    const Shown s = shownAt(grid, i, y, cols);
    const Pen p = penFor(grid.At(i, y));
    if (s.span != 1 || s.mark != 0) return false;
    if (s.Blank() ? p.bg != pen_->bg : !(p == *pen_)) return false;
    AppendUtf8(text, s.ch);
  }
  frame_ += text;
  cursorX_ = x;
  return true;
}

void TtyScreen::moveTo(int x, int y) {
  if (cursorX_ == x && cursorY_ == y) return;
  frame_ += param(caps_.move, y, x);
  cursorX_ = x;
  cursorY_ = y;
}

TtyScreen::Pen TtyScreen::penFor(const Cell& c) const {
  Pen p;
  p.bold = IsBold(c.Fg);
  if (!caps_.colors) return p;
  p.fg = colorIndex(c.Fg);
  p.bg = colorIndex(c.Bg);
  if (caps_.origPair.empty()) {
    // Without a way back to the console's own colours, white on black.
    if (p.fg < 0) p.fg = kWhite;
    if (p.bg < 0) p.bg = kBlack;
  }
  return p;
}

void TtyScreen::use(const Pen& pen) {
  if (pen_ && *pen_ == pen) return;
  frame_ += caps_.plain;
  if (caps_.colors && (!pen_ || pen_->fg >= 0 || pen_->bg >= 0)) frame_ += caps_.origPair;
  if (pen.bold) frame_ += caps_.bold;
  if (pen.fg >= 0) frame_ += param(caps_.foreground, pen.fg);
  if (pen.bg >= 0) frame_ += param(caps_.background, pen.bg);
  pen_ = pen;
}

void TtyScreen::send() {
  size_t done = 0;
  while (done < frame_.size()) {
    const ssize_t n = ::write(out_, frame_.data() + done, frame_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the console is gone; the input side reports it
    done += static_cast<size_t>(n);
  }
  frame_.clear();
}

std::optional<Event> TtyScreen::Read() {
  if (const auto now = consoleSize(); now != size_) {
    size_ = now;
    return KindEvent(Event::Kind::Resize);
  }
  if (pending_.empty() && !fill(0)) return std::nullopt;
  const auto b = static_cast<unsigned char>(pending_[0]);
  if (b == 0x1B) return takeEscape();
  if (b >= 0x80) return takeUtf8();
  pending_.erase(0, 1);
  return KeyEvent(b);
}

// Takes what has arrived on the input, waiting up to `waitMillis` for it;
// false when nothing came.
bool TtyScreen::fill(int waitMillis) {
  pollfd p{in_, POLLIN, 0};
  if (::poll(&p, 1, waitMillis) <= 0 || (p.revents & POLLIN) == 0) return false;
  char buf[256];
  const ssize_t n = ::read(in_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// A function or cursor key, Alt with a key, or Escape alone: none of them is
// one of the dashboard's keys, so each is taken whole as one other event.
Event TtyScreen::takeEscape() {
  if (pending_.size() == 1) fill(kSequenceMillis);
  size_t len = 1;
  if (pending_.size() >= 2 && (pending_[1] == '[' || pending_[1] == 'O')) {
    const bool csi = pending_[1] == '[';
    auto complete = [&] {
      if (!csi) return pending_.size() >= 3 ? size_t{3} : size_t{0};
      for (size_t i = 2; i < pending_.size(); ++i) {
        const auto c = static_cast<unsigned char>(pending_[i]);
        if (c >= 0x40 && c <= 0x7E) return i + 1;
      }
      return size_t{0};
    };
    len = complete();
    if (len == 0 && fill(kSequenceMillis)) len = complete();
    if (len == 0) len = pending_.size();
  }
  pending_.erase(0, len);
  return KindEvent(Event::Kind::Other);
}

Event TtyScreen::takeUtf8() {
  const auto lead = static_cast<unsigned char>(pending_[0]);
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len > pending_.size()) fill(kSequenceMillis);
  if (len == 0 || len > pending_.size()) {
    pending_.erase(0, 1);
    return KindEvent(Event::Kind::Other);
  }
  char32_t ch = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(pending_[i]);
    if ((c & 0xC0) != 0x80) {
      pending_.erase(0, 1);
      return KindEvent(Event::Kind::Other);
    }
    ch = (ch << 6) | (c & 0x3F);
  }
  pending_.erase(0, len);
  return KeyEvent(ch);
}

}  // namespace quobel::term

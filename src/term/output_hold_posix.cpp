#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "term/output_hold.h"

namespace quobel::term {

namespace {

bool sameTerminal(int fd, const struct stat& console) {
  struct stat st {};
  return ::isatty(fd) != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == console.st_rdev;
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

struct OutputHold::Impl {
  void pump();
  bool readSome();

  int consoleFd = -1;
  std::vector<std::pair<int, int>> saved;  // held descriptor, its original
  int readEnd = -1;
  int stopRead = -1;
  int stopWrite = -1;
  std::thread reader;
  std::string held;  // written by the reader only until it has been joined
};

// Appends what the pipe holds now, keeping the latest bytes; false once it
// has nothing more.
bool OutputHold::Impl::readSome() {
  char buf[4096];
  const ssize_t n = ::read(readEnd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  held.append(buf, static_cast<size_t>(n));
  if (held.size() > 2 * kMaxHeldBytes) held.erase(0, held.size() - kMaxHeldBytes);
  return true;
}

// Reads until told to stop, then takes what is left. The stop does not wait
// for the pipe's end: a write end may live on elsewhere (a child process).
void OutputHold::Impl::pump() {
  for (;;) {
    pollfd p[2] = {{readEnd, POLLIN, 0}, {stopRead, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents != 0 && !readSome() && (p[0].revents & POLLIN) == 0) break;
  }
  while (readSome()) {
  }
}

OutputHold::OutputHold(int consoleFd, const std::vector<int>& fds)
    : impl_(std::make_unique<Impl>()) {
  struct stat console {};
  if (::isatty(consoleFd) == 0 || ::fstat(consoleFd, &console) != 0) return;
  std::vector<int> toHold;
  for (int fd : fds) {
    if (fd != consoleFd && sameTerminal(fd, console)) toHold.push_back(fd);
  }
  int pipeFds[2];
  int stopFds[2];
  if (toHold.empty() || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (::pipe2(stopFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return;
  }
  // Writers block on a full pipe as they would on a slow console; only the
  // reading side must never wait.
  ::fcntl(pipeFds[1], F_SETFL, 0);
  impl_->consoleFd = consoleFd;
  impl_->readEnd = pipeFds[0];
  impl_->stopRead = stopFds[0];
  impl_->stopWrite = stopFds[1];
  // What stdio has buffered so far belongs on the console, before the hold.
  std::fflush(nullptr);
  for (int fd : toHold) {
    const int original = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (original < 0) continue;
    if (::dup2(pipeFds[1], fd) < 0) {
      ::close(original);
      continue;
    }
    impl_->saved.emplace_back(fd, original);
  }
  ::close(pipeFds[1]);
  impl_->reader = std::thread([impl = impl_.get()] { impl->pump(); });
}

OutputHold::~OutputHold() { Release(); }

bool OutputHold::Holding() const { return !impl_->saved.empty(); }

void OutputHold::Release() {
  if (impl_->readEnd < 0) return;
  std::fflush(nullptr);
  for (const auto& [fd, original] : impl_->saved) {
    ::dup2(original, fd);
    ::close(original);
  }
  impl_->saved.clear();
  ::close(impl_->stopWrite);
  impl_->reader.join();
  ::close(impl_->stopRead);
  ::close(impl_->readEnd);
  impl_->readEnd = -1;
  std::string held = std::move(impl_->held);
  if (held.size() > kMaxHeldBytes) held.erase(0, held.size() - kMaxHeldBytes);
  writeAll(impl_->consoleFd, held);
}

}  // namespace quobel::term

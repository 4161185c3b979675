#include "log/log.h"

#include <fmt/chrono.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/ar_file.h"
#include "log/queued_writer.h"
#include "log/writer.h"

namespace quobel::log {
namespace {

using std::chrono::system_clock;

// Standard output or error: one fwrite and a flush per line, so a line never
// waits in a buffer when the process dies.
class StdWriter final : public Writer {
 public:
  StdWriter(std::FILE* f, const char* name) : f_(f), name_(name) {}
  util::Result<std::size_t> Write(std::string_view b) override {
    const std::size_t n = std::fwrite(b.data(), 1, b.size(), f_);
    if (n != b.size() || std::fflush(f_) != 0) {
      const int err = errno;
      std::clearerr(f_);
      return util::Fail(std::string("write ") + name_ + ": " + std::strerror(err));
    }
    return n;
  }

 private:
  std::FILE* f_;
  const char* name_;
};

std::shared_ptr<Writer> stderrWriter() {
  static const auto w = std::make_shared<StdWriter>(stderr, "/dev/stderr");
  return w;
}

std::shared_ptr<Writer> stdoutWriter() {
  static const auto w = std::make_shared<StdWriter>(stdout, "/dev/stdout");
  return w;
}

// time stamp \t [LEVEL] \t file:line (error lines only) \t message \n
class CustomerLogFormatter {
 public:
  std::string_view TimestampFormat = "{:%Y-%m-%d %H:%M:%S}";

  void Format(fmt::memory_buffer& out, Level level, system_clock::time_point t,
              std::string_view message, const std::source_location& loc) {
    FormatHead(out, level, t, loc);
    out.append(message.data(), message.data() + message.size());
    out.push_back('\n');
  }

  // Everything before the message.
  void FormatHead(fmt::memory_buffer& out, Level level, system_clock::time_point t,
                  const std::source_location& loc) {
    appendStamp(out, system_clock::to_time_t(t));
    out.push_back('\t');
    out.push_back('[');
    const std::string_view name = LevelName(level);
    out.append(name.data(), name.data() + name.size());
    out.push_back(']');
    out.push_back('\t');
    if (level == Level::Error)
      fmt::format_to(std::back_inserter(out), "{}:{}", loc.file_name(), loc.line());
    out.push_back('\t');
  }

 private:
  // The stamp changes once a second; the local-time conversion is the costly part.
  void appendStamp(fmt::memory_buffer& out, std::time_t sec) {
    if (sec != stampSec_) {
      stamp_.clear();
      fmt::format_to(std::back_inserter(stamp_), fmt::runtime(TimestampFormat),
                     fmt::localtime(sec));
      stampSec_ = sec;
    }
    out.append(stamp_.data(), stamp_.data() + stamp_.size());
  }

  std::time_t stampSec_ = -1;
  fmt::memory_buffer stamp_;
};

struct Logger {
  std::mutex mu;
  std::shared_ptr<Writer> out = stderrWriter();  // guarded by mu
  std::string commonLogPath = "std#";            // guarded by mu
  Clock clock;                                   // guarded by mu; empty: system clock
  CustomerLogFormatter formatter;                // guarded by mu
  fmt::memory_buffer line;                       // guarded by mu; reused for every line

  std::atomic<int> threshold{static_cast<int>(Level::Info)};

  std::mutex cbMu;
  std::shared_ptr<const LogCallback> logCallback;  // guarded by cbMu
  std::atomic<bool> hasCallback{false};
};

// Never destroyed: code may log from static destructors.
Logger& defaultLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

Clock currentClock() {
  Logger& l = defaultLogger();
  std::lock_guard lock(l.mu);
  return l.clock;
}

std::string todayStamp(const Clock& clock) {
  const auto now = clock ? clock() : system_clock::now();
  return fmt::format("{:%Y-%m-%d}", fmt::localtime(system_clock::to_time_t(now)));
}

// Lines beyond this leave the shared buffer at its usual size afterwards.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARNING";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

void SetLogCallback(LogCallback cb) {
  Logger& l = defaultLogger();
  std::lock_guard lock(l.cbMu);
  const bool set = static_cast<bool>(cb);
  l.logCallback = set ? std::make_shared<const LogCallback>(std::move(cb)) : nullptr;
  l.hasCallback.store(set, std::memory_order_release);
}

void SetLogLevel(Level level) {
  defaultLogger().threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLogLevel() {
  return static_cast<Level>(defaultLogger().threshold.load(std::memory_order_relaxed));
}

void SetLogpath(const std::string& path) {
  Logger& l = defaultLogger();
  std::string current;
  {
    std::lock_guard lock(l.mu);
    if (!path.empty()) l.commonLogPath = path;
    current = l.commonLogPath;
  }
  // Opening a file must not stall other threads' lines.
  auto out = getLogOut(current, "logs");
  if (!out) return;
  std::shared_ptr<Writer> old;
  {
    std::lock_guard lock(l.mu);
    old = std::exchange(l.out, std::move(*out));
  }
  old->Flush();
}

util::Result<std::shared_ptr<Writer>> getLogOut(const std::string& out, const std::string& cat) {
  const auto hash = out.find('#');
  if (out.substr(0, hash) != "file") return stdoutWriter();
  std::string logDir = "./logs/default.log";
  if (hash != std::string::npos) logDir = out.substr(hash + 1, out.find('#', hash + 1) - hash - 1);
  auto f = createArFileOut(logDir, cat);
  if (!f) return util::Fail(f.error());
  Clock clock = currentClock();
  // The file's rotation check lists the folder at every line: a thread of
  // its own pays for it, not the thread that logs.
  static const bool flushAtExit = [] { return std::atexit([] { Flush(); }) == 0; }();
  (void)flushAtExit;
  return std::shared_ptr<Writer>(std::make_shared<QueuedWriter>(std::move(*f), std::move(clock)));
}

util::Result<std::shared_ptr<arFile>> createArFileOut(const std::string& logDir,
                                                      const std::string& cat) {
  const std::string hint = logDir.empty() ? std::string("./logs/default.log") : logDir;
  // A hint without any "/" names a file in the working directory.
  const auto slash = hint.rfind('/');
  const std::string base = slash == std::string::npos ? std::string(".") : hint.substr(0, slash);
  Clock clock = currentClock();
  const std::string path = base + "/" + cat + "/" + todayStamp(clock) + ".log";
  auto f = newARFile(path, RotateTypeDay, std::move(clock));
  if (!f) return util::Fail(f.error());
  (*f)->SetRotateCount(DefaultRotateCount);
  return f;
}

std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> out) {
  Logger& l = defaultLogger();
  if (!out) out = stderrWriter();
  std::shared_ptr<Writer> old;
  {
    std::lock_guard lock(l.mu);
    old = std::exchange(l.out, std::move(out));
  }
  old->Flush();
  return old;
}

void Flush() {
  Logger& l = defaultLogger();
  std::shared_ptr<Writer> out;
  {
    std::lock_guard lock(l.mu);
    out = l.out;
  }
  out->Flush();
}

Clock SetClock(Clock clock) {
  Logger& l = defaultLogger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.clock, std::move(clock));
}

namespace {

// A failed write is reported on standard error.
void ReportFailed(const util::Result<std::size_t>& written) {
  if (written) return;
  fmt::print(stderr, "Failed to write to log, {}\n", written.error().message());
  std::fflush(stderr);
}

// Writes the line buffer out.
void WriteOut(Logger& l) {
  ReportFailed(l.out->Write(std::string_view(l.line.data(), l.line.size())));
  if (l.line.capacity() > kKeptLineCapacity) l.line = fmt::memory_buffer();
}

}  // namespace

namespace detail {

bool Enabled(Level level) {
  return static_cast<int>(level) <= defaultLogger().threshold.load(std::memory_order_relaxed);
}

bool HasCallback() { return defaultLogger().hasCallback.load(std::memory_order_acquire); }

void Write(Level level, std::string_view message, const std::source_location& loc) {
  if (!Enabled(level)) return;
  Logger& l = defaultLogger();
  std::lock_guard lock(l.mu);
  const auto now = l.clock ? l.clock() : system_clock::now();
  l.line.clear();
  l.formatter.Format(l.line, level, now, message, loc);
  WriteOut(l);
}

void CallCallback(const std::string& message) {
  Logger& l = defaultLogger();
  std::shared_ptr<const LogCallback> cb;
  {
    std::lock_guard lock(l.cbMu);
    cb = l.logCallback;
  }
  if (cb) (*cb)(message);
}

}  // namespace detail
void InfofLines(std::size_t count,
                const std::function<void(std::size_t, fmt::memory_buffer&)>& append) {
  if (count == 0 || !detail::Enabled(Level::Info)) return;
  Logger& l = defaultLogger();
  const auto loc = std::source_location::current();
  // Bulk writers call this from threads of their own: an output that takes
  // the lines on the calling thread (the file's queue) is written after the
  // logger's lock is let go, so that other lines do not wait for the file.
  // The buffer is the call's own: with a thread_local one (it has a
  // destructor) on the writer thread, which never ends, the Windows build hung
  // at process exit.
  fmt::memory_buffer lines;
  std::shared_ptr<Writer> here;
  system_clock::time_point now;
  {
    std::lock_guard lock(l.mu);
    now = l.clock ? l.clock() : system_clock::now();
    lines.clear();
    for (std::size_t i = 0; i < count; ++i) {
      l.formatter.FormatHead(lines, Level::Info, now, loc);
      append(i, lines);
      lines.push_back('\n');
    }
    if (l.out->WritesHere()) {
      here = l.out;
    } else {
      ReportFailed(l.out->Write(std::string_view(lines.data(), lines.size())));
    }
  }
  if (here) ReportFailed(here->WriteHere(std::string_view(lines.data(), lines.size()), now));
}

}  // namespace quobel::log

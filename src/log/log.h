#pragma once

// The process-wide levelled logger. Lines have the form
//   time stamp \t [LEVEL] \t location (error lines only) \t message \n
// Info/Warn/Error join plain values and also feed the log callback (even when
// the line is below the threshold); Infof/Warnf/Errorf fill a fmt format and
// reach the log only. Every entry point may be called from any thread.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace quobel::log {

enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

using LogCallback = std::function<void(const std::string&)>;

// Receives the message text of every Info/Warn/Error call; none by default.
void SetLogCallback(LogCallback cb);
void SetLogLevel(Level level);
Level GetLogLevel();
// "std" or "file", optionally followed by "#" and a directory hint. An empty
// path keeps the current one; the output is rebuilt from it. A failure leaves
// the output unchanged, silently.
void SetLogpath(const std::string& path);
// Returns once every line logged before the call is in the output. With file
// logging lines are written by a thread of the file's own (a few milliseconds
// later); they are also written at normal exit.
void Flush();
// Terminal-mode set-up from the loaded configuration (log_to, log_level).
util::Status initLogger();

class Writer;  // log/writer.h
class arFile;  // log/ar_file.h

// `out` as in SetLogpath: a rotating file under category `cat` for "file"
// (written by a thread of its own, log/queued_writer.h), standard output
// otherwise.
util::Result<std::shared_ptr<Writer>> getLogOut(const std::string& out, const std::string& cat);
// Opens <directory of logDir>/<cat>/<today>.log with daily rotation;
// logDir "./logs/default.log" when empty.
util::Result<std::shared_ptr<arFile>> createArFileOut(const std::string& logDir,
                                                      const std::string& cat);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Seams for tests; both return what they replace. SetOutput points the logger
// at any writer (null restores standard error); what the old one holds is
// written first. SetClock sets the time source
// of the time stamps and of the files that SetLogpath opens (empty: the
// system clock).
std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> out);
Clock SetClock(Clock clock);

namespace detail {

bool Enabled(Level level);
bool HasCallback();
// Writes one formatted line when `level` passes the threshold; `loc` is
// printed on error lines only.
void Write(Level level, std::string_view message, const std::source_location& loc);
void CallCallback(const std::string& message);

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                                !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, util::Error>) {
    out.append(v.message());
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Go's rule for joining operands: a blank only between two neighbours of
// which neither is text.
template <class... Ts>
std::string Join(const Ts&... vs) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prevText) out.push_back(' ');
    AppendValue(out, v);
    prevText = text;
    first = false;
  };
  (one(vs), ...);
  return out;
}

template <class... Ts>
std::string JoinWithBlanks(const Ts&... vs) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out.push_back(' ');
    AppendValue(out, v);
    first = false;
  };
  (one(vs), ...);
  return out;
}

template <class... Ts>
void Plain(Level level, const std::source_location& loc, const Ts&... vs) {
  const bool enabled = Enabled(level);
  const bool cb = HasCallback();
  if (!enabled && !cb) return;
  std::string msg = Join(vs...);
  if (enabled) Write(level, msg, loc);
  if (cb) CallCallback(msg);
}

// A format string that also records where the call was made.
template <class... Args>
struct FormatWithLocation {
  template <class S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

template <class... Args>
void Formatted(Level level, const std::source_location& loc, fmt::format_string<Args...> f,
               Args&&... args) {
  if (!Enabled(level)) return;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  Write(level, std::string_view(buf.data(), buf.size()), loc);
}

}  // namespace detail

template <class... Ts>
struct Info {
  explicit Info(const Ts&... vs, std::source_location loc = std::source_location::current()) {
    detail::Plain(Level::Info, loc, vs...);
  }
};
template <class... Ts>
Info(const Ts&...) -> Info<Ts...>;

template <class... Ts>
struct Warn {
  explicit Warn(const Ts&... vs, std::source_location loc = std::source_location::current()) {
    detail::Plain(Level::Warn, loc, vs...);
  }
};
template <class... Ts>
Warn(const Ts&...) -> Warn<Ts...>;

template <class... Ts>
struct Error {
  explicit Error(const Ts&... vs, std::source_location loc = std::source_location::current()) {
    detail::Plain(Level::Error, loc, vs...);
  }
};
template <class... Ts>
Error(const Ts&...) -> Error<Ts...>;

// Many info lines with a single write to the output, for bulk writers (the
// data path's traffic lines): `append(i, buf)` appends the message of line i.
// Each line is what Infof would write; like Infof, the callback is not fed.
// From a thread of the caller's own, which may wait for the output: a file's
// lines are written on it (log/writer.h, WriteHere).
void InfofLines(std::size_t count,
                const std::function<void(std::size_t, fmt::memory_buffer&)>& append);

template <class... Args>
void Infof(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Formatted<Args...>(Level::Info, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Formatted<Args...>(Level::Warn, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Formatted<Args...>(Level::Error, f.loc, f.fmt, std::forward<Args>(args)...);
}

// Info level, every value separated by a blank, no callback.
template <class... Ts>
void Println(const Ts&... vs) {
  if (!detail::Enabled(Level::Info)) return;
  detail::Write(Level::Info, detail::JoinWithBlanks(vs...), std::source_location::current());
}

}  // namespace quobel::log

// util::Error prints as its message in formats.
template <>
struct fmt::formatter<quobel::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quobel::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

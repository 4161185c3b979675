/*
 * Appends log bytes to a file of one local calendar period and moves to a new file when a write
 * falls outside it. Each write runs rotate under mu_, which trims surplus dated files, reopens a
 * missing handle and then compares the file's creation time with the write's time. The period is
 * read from the file rather than remembered, so a restarted process still judges an existing file
 * by its age. The listing helpers decide by name and type what may be deleted.
 */
#include "log/ar_file.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace quobel::log {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Up to and including the last "/"; empty when there is none.
std::string dirPart(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names that the rotation types give their files.
bool isDatedLogName(std::string_view name) {
  constexpr std::string_view kExt = ".log";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return false;
  const std::string_view stem = name.substr(0, name.size() - kExt.size());
  // "2024-05-01" has 10 characters with dashes at 4 and 7; the other types give a dot plus 10, 12
  // or 14 digits. These shapes must follow periodName, or the clean-up would miss its files.
  if (stem.size() == 10 && stem[4] == '-' && stem[7] == '-') {
    return allDigits(stem.substr(0, 4)) && allDigits(stem.substr(5, 2)) &&
           allDigits(stem.substr(8, 2));
  }
  if (stem.size() == 11 || stem.size() == 13 || stem.size() == 15) {
    return stem[0] == '.' && allDigits(stem.substr(1));
  }
  return false;
}

std::tm localFields(system_clock::time_point t) {
  return fmt::localtime(system_clock::to_time_t(t));
}

bool samePeriod(const std::tm& a, const std::tm& b, RotateType rt) {
  const bool day = a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  switch (rt) {
    case RotateTypeDay:
      return day;
    case RotateTypeHour:
      return day && a.tm_hour == b.tm_hour;
    case RotateTypeMinute:
      return day && a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
    case RotateTypeSecond:
      return day && a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
  }
  return true;  // an unknown type never rotates
}

std::string periodName(const std::tm& t, RotateType rt) {
  switch (rt) {
    case RotateTypeDay:
      return fmt::format("{:%Y-%m-%d}.log", t);
    case RotateTypeHour:
      return fmt::format(".{:%Y%m%d%H}.log", t);
    case RotateTypeMinute:
      return fmt::format(".{:%Y%m%d%H%M}.log", t);
    case RotateTypeSecond:
      return fmt::format(".{:%Y%m%d%H%M%S}.log", t);
  }
  // Not reached from rotate: samePeriod calls an unknown type unchanged, so no new name is asked
  // for.
  return {};
}

// The entries named as a rotation names its files. Plain files come with
// their type from the listing itself, so this costs no call per file.
util::Result<std::vector<fs::directory_entry>> listDatedLogFiles(const std::string& dir) {
  std::error_code ec;
  // dirPart gives an empty string for a path without "/", which means the working directory.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  if (ec) return util::Fail("open " + dir + ": " + ec.message());
  std::vector<fs::directory_entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code typeEc;
    if (isDatedLogName(e.path().filename().string()) && e.is_regular_file(typeEc)) {
      out.push_back(e);
    }
  }
  // A failed increment turns the iterator into the end one, so the loop just stops and the error
  // has to be checked here.
  if (ec) return util::Fail("readdir " + dir + ": " + ec.message());
  return out;
}

// Regular files only (a link named like a log file is not ours), oldest first.
std::vector<DirEntry> byModification(const std::vector<fs::directory_entry>& entries) {
  std::vector<DirEntry> out;
  for (const auto& e : entries) {
    std::error_code ec;
    // The listing's is_regular_file follows links, so a link to a file gets that far;
    // symlink_status looks at the link itself.
    if (e.symlink_status(ec).type() != fs::file_type::regular) continue;
    const auto modified = e.last_write_time(ec);
    if (ec) continue;  // gone since the listing
    out.push_back({e.path(), modified});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    // Equal times fall back to the path, which keeps the deletion order fixed.
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  return out;
}

}  // namespace

arFile::arFile(std::string path, RotateType rt, Clock clock)
    : path_(std::move(path)), rt_(rt), clock_(std::move(clock)) {}

arFile::~arFile() = default;

util::Result<std::shared_ptr<arFile>> newARFile(const std::string& path, RotateType rt,
                                                arFile::Clock clock) {
  // The constructor is private, so make_shared could not reach it; this friend can.
  std::shared_ptr<arFile> f(new arFile(path, rt, std::move(clock)));
  if (auto st = f->open(); !st) return util::Fail(st.error());
  return f;
}

void arFile::SetRotateCount(int count) {
  std::lock_guard lock(mu_);
  rotateCount_ = count;
}

void arFile::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::string arFile::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

system_clock::time_point arFile::now() const { return clock_ ? clock_() : system_clock::now(); }

util::Result<std::size_t> arFile::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  return writeLocked(b, now());
}

util::Result<std::size_t> arFile::WriteAt(std::string_view b, system_clock::time_point when) {
  std::lock_guard lock(mu_);
  return writeLocked(b, when);
}

util::Result<std::size_t> arFile::writeLocked(std::string_view b, system_clock::time_point when) {
  if (auto st = rotate(when); !st) return util::Fail(st.error());
  // A successful rotate leaves fh_ set, either kept or freshly opened.
  return fh_->Write(b);
}

util::Status arFile::open() {
  const std::string dir = dirPart(path_);
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return util::Fail("mkdir " + dir + ": " + ec.message());
  }
  auto fh = detail::OpenAppend(path_);
  if (!fh) return util::Fail(fh.error());
  auto st = (*fh)->Stat();
  if (!st) return util::Fail(st.error());
  // Taken before this handle writes anything, so an old file keeps its old date. fh_ is set last:
  // after a failure here it stays null and rotate tries again.
  modifiedAtOpen_ = st->modified;
  fh_ = std::move(*fh);
  return {};
}

util::Status arFile::rotate(system_clock::time_point now) {
  const std::string dir = dirPart(path_);
  auto listed = listDatedLogFiles(dir);
  if (!listed) return util::Fail(listed.error());
  // Without the clamp a negative count would turn into a huge size and nothing would be deleted.
  // Trimming comes before the new file is made, so a rotation can leave one file over the count
  // until the next write.
  const auto keep = static_cast<std::size_t>(std::max(rotateCount_, 0));
  // Modification times cost a status call per file: only ask when over the count.
  if (listed->size() > keep) {
    const auto files = byModification(*listed);
    // Uses files.size() because links have dropped out since the listing. With 32 files and keep
    // 30, indexes 0 and 1 go, the two oldest; adding keep instead of subtracting it avoids
    // unsigned wrap-around when fewer remain.
    for (std::size_t i = 0; i + keep < files.size(); ++i) {
      std::error_code ignored;
      fs::remove(files[i].path, ignored);
    }
  }

  // A failed close or open of an earlier rotation left no file: start again.
  if (!fh_) {
    if (auto st = open(); !st) return st;
  }
  auto st = fh_->Stat();
  if (!st) return util::Fail(st.error());
  const auto created = FileCreateTime(*st);
  const std::tm createdAt =
      localFields(created ? system_clock::time_point(*created) : modifiedAtOpen_);
  const std::tm nowAt = localFields(now);
  // With daily files, one created on 2024-05-01 at 23:59 and a write at 00:00 the next day differ
  // in tm_mday, so the write goes to "2024-05-02.log".
  if (samePeriod(createdAt, nowAt, rt_)) return {};

  auto closed = fh_->Close();
  // Dropped even when Close failed: the next call then reopens the old path_, finds its period
  // over and rotates again. If open fails below, path_ already holds the new name for the retry.
  fh_.reset();
  if (!closed) return closed;
  path_ = dir + periodName(nowAt, rt_);
  return open();
}

util::Result<std::vector<DirEntry>> sortDirFiles(const std::string& dir) {
  auto listed = listDatedLogFiles(dir);
  if (!listed) return util::Fail(listed.error());
  return byModification(*listed);
}

std::optional<std::chrono::sys_seconds> FileCreateTime(const detail::FileStatus& st) {
  if (!st.created) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*st.created);
}

}  // namespace quobel::log

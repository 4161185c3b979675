/*
 * Routes each request to one handler by its decoded path, or answers it with a 301 or a plain 404.
 * Serve compares the path with CleanPath first, then looks for a subtree that lacks only its
 * slash, and asks Match last, so a handler runs only on clean paths. The patterns sit in two maps
 * that Handle fills and Serve merely reads.
 */
#include "toolbox/mux.h"

#include <fmt/format.h>

#include <vector>

#include "toolbox/response.h"

namespace quobel::toolbox {
namespace {

std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  // The decoded path must be escaped again, while the query is copied from `target` as it came.
  // Either can hold `&`, so the link in the body goes through htmlEscape.
  std::string location = EscapePath(path);
  if (std::string q = rawQuery(req); !q.empty()) location += "?" + q;
  res.status = 301;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_header("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    res.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location));
  }
}

}  // namespace

// "/a//b/../c/" becomes "/a/c/": the empty segment is skipped and ".." drops b. A ".." with
// nothing left to drop is ignored, and an empty path gives "/". The segments are views into
// `path`.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  // "%" and "?" are not in the set: a decoded "?" must go out as %3F, or the rest of the path
  // would be read as the query.
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

void ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.ends_with('/')) {
    subtree_[pattern] = std::move(handler);
  } else {
    exact_[pattern] = std::move(handler);
  }
}

const Handler* ServeMux::Match(std::string_view path) const {
  const Handler* best = nullptr;
  std::size_t bestLength = 0;
  // An exact hit is as long as the path itself, so no subtree pattern can replace it: "/a/b" (4)
  // beats "/a/" (3).
  if (auto it = exact_.find(path); it != exact_.end()) {
    best = &it->second;
    bestLength = it->first.size();
  }
  for (const auto& [pattern, handler] : subtree_) {
    if (pattern.size() > bestLength && path.starts_with(pattern)) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

void ServeMux::Serve(const httplib::Request& req, httplib::Response& res) const {
  const std::string& path = req.path;
  if (std::string clean = CleanPath(path); clean != path) {
    redirect(req, res, clean);
    return;
  }
  // A path registered in both forms is served as it stands; only one known solely with its slash
  // is redirected.
  if (!exact_.contains(path) && subtree_.contains(path + "/")) {
    redirect(req, res, path + "/");
    return;
  }
  if (const Handler* handler = Match(path)) {
    (*handler)(req, res);
    return;
  }
  WritePlainError(res, 404, "404 page not found");
}

}  // namespace quobel::toolbox

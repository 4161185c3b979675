#pragma once

// The console's router. It works on the percent-decoded request path: a pattern
// that ends in "/" matches its whole subtree, any other pattern only itself,
// and the longest matching pattern wins. Paths that are not in clean form, and
// subtree roots asked for without their slash, are answered with 301.

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quobel::toolbox {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Patterns are registered before serving starts; Serve may then run on any
// number of threads at once.
class ServeMux {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  // The handler for `path` (already clean), or null.
  const Handler* Match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> subtree_;
};

// The canonical form of a path: a leading "/", no empty, "." or ".."
// segments, and a trailing "/" only where the path had one.
std::string CleanPath(std::string_view path);

// `path` with every byte percent-encoded that may not stand in a URL path.
std::string EscapePath(std::string_view path);

}  // namespace quobel::toolbox

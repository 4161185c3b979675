/*
 * Checks how the toolbox's router turns a request path into a handler call, a redirect or a 404.
 * CleanPath and EscapePath are tested alone first; the redirect tests then need both, since a
 * Location is the cleaned path in escaped form. The MuxRoutes fixture registers handlers that
 * answer with their own pattern, so the body tells which one ran. Requests are built by hand and
 * passed to Serve, with no socket involved.
 */
#include "toolbox/mux.h"

#include <gtest/gtest.h>

namespace quobel::toolbox {
namespace {

TEST(CleanPath, Forms) {
  // A trailing slash survives cleaning, ".." at the root stays at the root, and "..." is an
  // ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"//api//requests", "/api/requests"},
      {"/api/./requests", "/api/requests"},
      {"/api/x/../requests", "/api/requests"},
      {"/../../a", "/a"},
      {"/api/replay//", "/api/replay/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.", "/"},
      {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e\\f"), "/a%20b%3Fc%23d%25e%5Cf");
  // Escaping works on bytes, so one character of three UTF-8 bytes becomes three escapes.
  EXPECT_EQ(EscapePath("/工"), "/%E5%B7%A5");
}

// Which pattern answered, or the router's own answer.
class MuxRoutes : public ::testing::Test {
 protected:
  MuxRoutes() {
    for (const char* p : {"/", "/logo.png", "/api/requests", "/api/requests/", "/api/replay/",
                          "/api/replay/custom", "/api/blacklist", "/api/blacklist/"}) {
      // Copying the pointer is enough: it refers to a string literal, which outlives the handlers.
      mux.Handle(p, [p](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.body = p;
      });
    }
  }

  httplib::Response Serve(const std::string& method, const std::string& path,
                          const std::string& query = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // The query is set in target alone, so a redirect has to take it from there.
    req.target = path + (query.empty() ? "" : "?" + query);
    httplib::Response res;
    mux.Serve(req, res);
    return res;
  }

  ServeMux mux;
};

TEST_F(MuxRoutes, LongestPatternWins) {
  // A pattern ending in a slash covers the paths below it; one without matches just itself. So
  // /logo.png/x falls back to "/", and /api/replay/customer goes to /api/replay/ and not to the
  // custom route.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/index.html", "/"},
      {"/logo.png", "/logo.png"},
      {"/logo.png/x", "/"},
      {"/api/requests", "/api/requests"},
      {"/api/requests/", "/api/requests/"},
      {"/api/requests/abc", "/api/requests/"},
      {"/api/replay/abc", "/api/replay/"},
      {"/api/replay/custom", "/api/replay/custom"},
      {"/api/replay/custom/x", "/api/replay/"},
      {"/api/replay/customer", "/api/replay/"},
      {"/api/blacklist", "/api/blacklist"},
      {"/api/blacklist/hits/counts", "/api/blacklist/"},
      {"/api/blacklistx", "/"},
  };
  for (const auto& [path, pattern] : cases) {
    auto res = Serve("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, pattern) << path;
  }
}

TEST_F(MuxRoutes, RedirectsToCanonicalPaths) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  };
  // /api/replay is registered just with its slash, so the bare form is redirected, whatever the
  // method. The query is carried over as written. "/a b/../c d" is cleaned to "/c d" and then
  // escaped.
  const Case cases[] = {
      {"POST", "/api/replay", "", "/api/replay/"},
      {"GET", "/api/replay", "a=1&b", "/api/replay/?a=1&b"},
      {"GET", "//api/requests", "", "/api/requests"},
      {"DELETE", "/api/./blacklist/x", "", "/api/blacklist/x"},
      {"GET", "/api/x/../requests", "page=2", "/api/requests?page=2"},
      {"GET", "/a b/../c d", "", "/c%20d"},
  };
  for (const Case& c : cases) {
    auto res = Serve(c.method, c.path, c.query);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.path;
  }
  // Subtree roots with an exact pattern of their own are not redirected.
  EXPECT_EQ(Serve("GET", "/api/requests").status, 200);
  EXPECT_EQ(Serve("GET", "/api/blacklist").status, 200);
}

TEST(ServeMux, UnroutedPathIsPlainNotFound) {
  // A router of its own without a "/" pattern, because in the fixture "/" would catch the path.
  ServeMux mux;
  mux.Handle("/only", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  httplib::Request req;
  req.method = "GET";
  req.path = req.target = "/other";
  httplib::Response res;
  mux.Serve(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace quobel::toolbox

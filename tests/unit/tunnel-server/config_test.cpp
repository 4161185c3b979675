// The YAML configuration and the Host routing rules.

#include "tunnel_server/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tunnel_server/http_route.h"

namespace quobel::tunnel_server {
namespace {

// `rel` under the root of the current drive, in this system's form: "/etc" on
// Linux, "C:\etc" on Windows.
std::string rooted(std::string_view rel) {
  // The root already ends in a separator, so `rel` is given without a leading one.
  // make_preferred() turns the forward slashes into backslashes on Windows, so the result can be
  // compared as text with a path the parser built.
  return (std::filesystem::current_path().root_path() / std::filesystem::path(rel))
      .make_preferred()
      .string();
}

TEST(ServerConfigTest, ParsesEveryKeyAndResolvesRelativePaths) {
  // The raw string is split around rooted() because an absolute path looks different on each
  // system. The IPv6 listener is quoted, since a plain YAML value that begins with "[" would start
  // a list.
  const std::string yaml = R"(
listen: 127.0.0.1:7443
http_listen: 0.0.0.0:80
https_listen: "[::1]:443"
admin_listen: 127.0.0.1:7444
public_ip: 0.0.0.0
cert_file: certs/server-chain.pem
key_file: )" + rooted("abs/server.key") +
                           R"(
client_ca_file: certs/ca.pem
https_cert_file: web.pem
https_key_file: web.key
keepalive_interval: 0.25
pairing_timeout: 3
udp_idle_timeout: 90
server_id: edge-1
threads: 3
accounts:
  - token: secret-1
    tunnels:
      - proxy_type: tcp
        remote_port: 7000
        local_ip: 192.168.1.2
        local_port: 22
        remark: ssh
      - proxy_type: HTTP
        local_port: 8080
        domain: www.example
  - token: secret-2
)";
  // The second argument is the directory that relative file keys are resolved against:
  // certs/ca.pem comes back below etc/quobel, while key_file, already absolute, comes back
  // unchanged.
  auto c = ParseServerConfig(yaml, rooted("etc/quobel"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Listen, "127.0.0.1:7443");
  EXPECT_EQ(c->HttpListen, "0.0.0.0:80");
  EXPECT_EQ(c->HttpsListen, "[::1]:443");
  EXPECT_EQ(c->AdminListen, "127.0.0.1:7444");
  EXPECT_EQ(c->PublicIp, "0.0.0.0");
  EXPECT_EQ(c->CertFile, rooted("etc/quobel/certs/server-chain.pem"));
  EXPECT_EQ(c->KeyFile, rooted("abs/server.key"));
  EXPECT_EQ(c->ClientCaFile, rooted("etc/quobel/certs/ca.pem"));
  EXPECT_EQ(c->HttpsCertFile, rooted("etc/quobel/web.pem"));
  EXPECT_EQ(c->HttpsKeyFile, rooted("etc/quobel/web.key"));
  // Intervals are given in seconds and may be fractions: 0.25 must give 250 ms, where whole
  // seconds would cut it to 0.
  EXPECT_EQ(c->KeepaliveInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(c->PairingTimeout, std::chrono::seconds(3));
  EXPECT_EQ(c->UdpIdleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(c->ServerId, "edge-1");
  EXPECT_EQ(c->Threads, 3);
  ASSERT_EQ(c->Accounts.size(), 2u);
  EXPECT_EQ(c->Accounts[0].Token, "secret-1");
  // An ASSERT, as the indexing below would run past the end of a shorter list.
  ASSERT_EQ(c->Accounts[0].Tunnels.size(), 2u);
  const auto& tcp = c->Accounts[0].Tunnels[0];
  EXPECT_EQ(tcp.ProxyType, "tcp");
  EXPECT_EQ(tcp.RemotePort, 7000);
  EXPECT_EQ(tcp.LocalIp, "192.168.1.2");
  EXPECT_EQ(tcp.LocalPort, 22);
  EXPECT_EQ(tcp.Remark, "ssh");
  const auto& http = c->Accounts[0].Tunnels[1];
  EXPECT_EQ(http.LocalIp, "127.0.0.1");  // the default
  EXPECT_EQ(http.Domain, "www.example");
  // A token alone makes a valid account; its tunnel list is empty, not an error.
  EXPECT_TRUE(c->Accounts[1].Tunnels.empty());
}

TEST(ServerConfigTest, DefaultsWhenKeysAreAbsent) {
  // One harmless key is needed here, because an empty document is refused.
  auto c = ParseServerConfig("cert_file: a.pem\n", "/x");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Listen, "127.0.0.1:0");
  EXPECT_TRUE(c->HttpListen.empty());
  EXPECT_EQ(c->KeepaliveInterval, std::chrono::seconds(20));
  EXPECT_EQ(c->PairingTimeout, std::chrono::seconds(10));
  EXPECT_TRUE(c->Accounts.empty());
}

TEST(ServerConfigTest, RefusesWhatItCannotUse) {
  // `error` is just a fragment the message must contain. Misspelled keys are refused at the top
  // level and inside an account, and the message names the key.
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"", "empty document"},
      {"listen: [1, 2\n", "config"},
      {"lisen: 127.0.0.1:1\n", "unknown key \"lisen\""},
      {"keepalive_interval: 0\n", "positive"},
      {"pairing_timeout: soon\n", "pairing_timeout"},
      {"accounts: {token: x}\n", "expected a list"},
      {"accounts:\n  - token: x\n    tunels: []\n", "unknown key \"tunels\""},
      {"accounts:\n  - token: x\n    tunnels:\n      - local_port: abc\n", "local_port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto c = ParseServerConfig(tc.yaml, "/x");
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().message().find(tc.error), std::string::npos) << c.error().message();
  }
}

TEST(HttpRouteTest, RequestHostIsTheFirstHostHeaderWithoutPortInLowerCase) {
  // The brackets of an IPv6 host stay, so its inner colons are not taken for a port. X-Host must
  // not match as Host, and a host in the request line does not count: without a Host header the
  // result is empty.
  const struct {
    const char* head;
    const char* host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nhOsT:   a.example:8080  \r\n\r\n", "a.example"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]"},
      {"GET / HTTP/1.1\nHost: lf.example\n\n", "lf.example"},
      {"GET / HTTP/1.1\r\nX-Host: x.example\r\nHost: y.example\r\n\r\n", "y.example"},
      {"GET / HTTP/1.0\r\n\r\n", ""},
      {"GET http://host.example/ HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    EXPECT_EQ(RequestHost(tc.head), tc.host);
  }
}

TEST(HttpRouteTest, HeadEndsAtTheFirstBlankLine) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string::npos);
  // The result is the offset just past the blank line: 14 characters of request line plus two CRLF
  // pairs make 18, and with bare LF 14 + 2 make 16.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\n\nbody"), 16u);
}

TEST(HttpRouteTest, PlainResponseIsCompleteAndCloses) {
  // The body repeats the status line text: "502 Bad Gateway" is 15 characters and the newline
  // makes the Content-Length of 16.
  EXPECT_EQ(PlainResponse(502, "Bad Gateway"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 16\r\nConnection: close\r\n\r\n502 Bad Gateway\n");
}

}  // namespace
}  // namespace quobel::tunnel_server

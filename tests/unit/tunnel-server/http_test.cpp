// Visitors of the shared HTTP and HTTPS listeners, routed by their Host header.

#include <gtest/gtest.h>

#include <thread>

#include "server_test_support.h"
#include "support/test_certs.h"
#include "support/test_client.h"

namespace quobel::tunnel_server {
namespace {

using quobel::testing::MakeTunnel;
using quobel::testing::TestPeer;

// The bool parameter picks the listener: true for HTTPS, false for HTTP. Each TEST_P below runs
// once for either, against a new server.
class HttpTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // a.example exists on both listeners with different local ports, so a mix-up of the two shows as
  // 8001 against 8003. B.example is HTTP only and s.example HTTPS only; the capital B checks that
  // the configured domain's case is ignored too.
  void SetUp() override {
    StartServer({AccountConfig{
        "web",
        {MakeTunnel("HTTP", 8001, "a.example"), MakeTunnel("HTTP", 8002, "B.example"),
         MakeTunnel("HTTPS", 8003, "a.example"), MakeTunnel("HTTPS", 8004, "s.example")}}});
  }

  bool https() const { return GetParam(); }

  // The name given for TLS is the same whatever the request, so visitors differ in their Host
  // header alone.
  util::Result<std::unique_ptr<TestPeer>> visit() {
    if (!https()) return TestPeer::ConnectTcp(server().HttpPort());
    return TestPeer::ConnectTls(server().HttpsPort(), quobel::testing::GetTestCerts().ca,
                                "localhost");
  }

  // Host is not the first header, so it has to be searched for. `host` goes in unchanged and may
  // carry a port.
  static std::string request(const std::string& host) {
    return "GET /index.html HTTP/1.1\r\nUser-Agent: test\r\nHost: " + host +
           "\r\nAccept: */*\r\n\r\n";
  }
};

TEST_P(HttpTest, VisitorIsRoutedByHostAndItsRequestIsTheFirstData) {
  struct Case {
    const char* host;
    int httpLocalPort;
    int httpsLocalPort;
  };
  // Port stripped, letter case ignored.
  const Case cases[] = {
      {"a.example", 8001, 8003}, {"b.EXAMPLE:8080", 8002, 0}, {"S.example:443", 0, 8004}};
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("web"));
  for (const auto& tc : cases) {
    const int localPort = https() ? tc.httpsLocalPort : tc.httpLocalPort;
    // 0 marks a domain that has no tunnel on this listener.
    if (localPort == 0) continue;
    SCOPED_TRACE(tc.host);
    QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
    const std::string sent = request(tc.host);
    ASSERT_TRUE(visitor->Write(sent));
    // The request must be written before this: the visitor's tunnel, and so its announcement,
    // depends on the Host header.
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    const auto& tunnels = *pairing.connected.Meta.RemoteConfigList;
    // Of the account's four tunnels the announcement carries just the matching one.
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].LocalPort, localPort);
    EXPECT_EQ(tunnels[0].ProxyType, https() ? "HTTPS" : "HTTP");
    EXPECT_EQ(tunnels[0].RemotePort, https() ? server().HttpsPort() : server().HttpPort());

    QUOBEL_ASSIGN_OR_FAIL(first, pairing.proxy->Expect(proto::Message_DATA));
    EXPECT_EQ(Text(first.Data), sent);  // plain HTTP for the client, also behind HTTPS
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, response));
    QUOBEL_ASSIGN_OR_FAIL(got, visitor->ReadExactly(response.size()));
    EXPECT_EQ(got, response);
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, pairing.connected.Meta));
    EXPECT_TRUE(visitor->WaitClosed());
  }
}

TEST_P(HttpTest, UnknownHostGets404AndIsNotAnnounced) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("web"));
  // One request names a domain without a tunnel, the other has no Host header at all.
  for (const std::string& bad :
       {request("nobody.example"), std::string("GET / HTTP/1.0\r\n\r\n")}) {
    QUOBEL_ASSIGN_OR_FAIL(stray, visit());
    ASSERT_TRUE(stray->Write(bad));
    QUOBEL_ASSIGN_OR_FAIL(answer, stray->ReadToEnd());
    // rfind() from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  }
  // The next announcement is for the next routable visitor.
  QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
  ASSERT_TRUE(visitor->Write(request("a.example")));
  QUOBEL_ASSIGN_OR_FAIL(connected, control->Expect(proto::Message_CONNECTED));
  EXPECT_EQ(connected.Meta.RemoteConfigList->front().Domain, "a.example");
  // Two strays and one routed visitor: those answered with 404 are counted as well.
  EXPECT_EQ(server().Stats().Visitors, 3u);
}

TEST_P(HttpTest, Disconnected404GivesTheVisitorA502) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("web"));
  QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
  ASSERT_TRUE(visitor->Write(request("a.example")));
  QUOBEL_ASSIGN_OR_FAIL(connected, control->Expect(proto::Message_CONNECTED));
  // The report goes over the control connection, before any proxy connection has paired. The HTTP
  // visitor gets an answer where a TCP visitor would just be closed.
  ASSERT_TRUE(control->Send(proto::Message_DISCONNECTED404, connected.Meta));
  QUOBEL_ASSIGN_OR_FAIL(answer, visitor->ReadToEnd());
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
}

TEST_P(HttpTest, VisitorWhileNoClientIsOnlineGets502) {
  // No control connection is registered here. The host is known, so the answer is 502 and not 404.
  QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
  ASSERT_TRUE(visitor->Write(request("a.example")));
  QUOBEL_ASSIGN_OR_FAIL(answer, visitor->ReadToEnd());
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
}

TEST_P(HttpTest, RequestHeadSplitOverSeveralWritesIsRoutedWhole) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("web"));
  QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
  const std::string sent = request("a.example");
  // The first 20 bytes end in "GET /index.html HTTP", well before the Host header, so this part
  // alone cannot be routed.
  ASSERT_TRUE(visitor->Write(sent.substr(0, 20)));
  ASSERT_TRUE(visitor->Write(sent.substr(20)));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  std::string got;
  // The request may come back in more than one DATA frame, so frames are added up until its full
  // length is there.
  while (got.size() < sent.size()) {
    QUOBEL_ASSIGN_OR_FAIL(data, pairing.proxy->Expect(proto::Message_DATA));
    got += Text(data.Data);
  }
  EXPECT_EQ(got, sent);
}

// A body that is still on its way while the visitor pairs (and moves to its
// proxy connection's thread, see RelayTest) arrives whole and in order; behind
// HTTPS that includes what the visitor's TLS session had read but not yet
// decrypted.
TEST_P(HttpTest, BodyOnTheWayWhileTheVisitorPairsArrivesWhole) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("web"));
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    QUOBEL_ASSIGN_OR_FAIL(visitor, visit());
    // Size and seed change with `i`, so bytes left over from an earlier round could not pass for
    // this one's.
    const std::string body = RandomBytes(400 * 1024 + i, 30 + i);
    const std::string sent = "POST /upload HTTP/1.1\r\nHost: a.example\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    // The write may block until the server reads on after the pairing, so it needs its own thread.
    // A jthread also joins when an assertion leaves the loop early, before `sent` and `visitor`,
    // which it uses by reference, are destroyed.
    std::jthread writer([&] { EXPECT_TRUE(visitor->Write(sent)); });
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    QUOBEL_ASSIGN_OR_FAIL(got, ReadData(*pairing.proxy, sent.size()));
    writer.join();
    // Comparing hashes keeps a failure from printing some 400 KiB of random bytes.
    EXPECT_EQ(Sha256Hex(got), Sha256Hex(sent));

    const std::string response = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, response));
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, pairing.connected.Meta));
    // Reading to the end proves both that the response was flushed before the close and that
    // nothing follows it.
    QUOBEL_ASSIGN_OR_FAIL(answer, visitor->ReadToEnd());
    EXPECT_EQ(answer, response);
  }
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, HttpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace quobel::tunnel_server

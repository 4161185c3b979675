// The local services of the test-support library, which the client's
// integration tests stand on.

#include <gtest/gtest.h>

#include "server_test_support.h"
#include "support/local_services.h"
#include "support/test_client.h"

namespace quobel::testing {
namespace {

// Checks the echo servers and the HTTP responder by talking to each as a plain client and
// comparing the bytes that come back. Each service is started by its constructor and asked for its
// port; its counters are checked as well, since other tests wait on them.
TEST(LocalServicesTest, TcpEchoWritesBackEveryByte) {
  TcpEchoServer echo;
  const std::string payload = tunnel_server::RandomBytes(300 * 1024, 3);
  for (int i = 1; i <= 2; ++i) {
    QUOBEL_ASSIGN_OR_FAIL(peer, TestPeer::ConnectTcp(echo.Port()));
    ASSERT_TRUE(peer->Write(payload));
    QUOBEL_ASSIGN_OR_FAIL(back, peer->ReadExactly(payload.size()));
    EXPECT_EQ(back, payload);
    // The count is a running total, so the second round waits for 2, not for another 1.
    EXPECT_TRUE(echo.WaitConnections(i, kDefaultTimeout));
  }
}

TEST(LocalServicesTest, UdpEchoSendsEveryDatagramBack) {
  UdpEchoServer echo;
  QUOBEL_ASSIGN_OR_FAIL(peer, UdpPeer::Open(echo.Port()));
  for (const char* d : {"one", "two"}) {
    ASSERT_TRUE(peer->Send(d));
    QUOBEL_ASSIGN_OR_FAIL(back, peer->Receive());
    EXPECT_EQ(back, d);
  }
  EXPECT_EQ(echo.Datagrams(), 2);
}

TEST(LocalServicesTest, HttpResponderAnswersEachRequestOnAKeptAliveConnection) {
  HttpResponder http("body text");
  QUOBEL_ASSIGN_OR_FAIL(peer, TestPeer::ConnectTcp(http.Port()));
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nbody text";
  // The responder must consume the four body bytes. Left unread, "abcd" would stand in front of
  // the next request, and requests[1] would not start with "GET /b".
  ASSERT_TRUE(peer->Write("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"));
  // Reading exactly one response leaves the stream at the start of the second.
  QUOBEL_ASSIGN_OR_FAIL(first, peer->ReadExactly(response.size()));
  EXPECT_EQ(first, response);
  ASSERT_TRUE(peer->Write("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  QUOBEL_ASSIGN_OR_FAIL(second, peer->ReadExactly(response.size()));
  EXPECT_EQ(second, response);
  ASSERT_TRUE(http.WaitRequests(2, kDefaultTimeout));
  const auto requests = http.Requests();
  EXPECT_EQ(requests[0].rfind("POST /a HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u);
}

}  // namespace
}  // namespace quobel::testing

// Registration, the TLS listener, heartbeats and the admin side of the server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_test_support.h"
#include "support/test_certs.h"
#include "support/test_client.h"

namespace quobel::tunnel_server {
namespace {

using quobel::testing::MakeTunnel;
using quobel::testing::TestClient;
using quobel::testing::TestPeer;

// Runs a tunnel server on loopback and checks what its clients, visitors and administrators see.
// Most tests use a fixture whose SetUp starts the server; a test then typically registers a
// control connection by token, connects a visitor to a tunnel port and looks at the frames,
// counters or closed connections that follow. The close and drop tests run once through the
// library and once through the admin port. The start tests build the server directly, because
// Start itself is what they check. Tunnels are addressed by account index, then tunnel index, in
// configuration order.
class RegistrationTest : public ServerTest {
 protected:
  // Account 0 has one tunnel of each type, account 1 a single TCP tunnel. If the server does not
  // start, the fatal failure in SetUp makes gtest skip the test body, so tests can use server()
  // unchecked. The 50 ms interval keeps the keepalive test short.
  void SetUp() override {
    StartServer({AccountConfig{"token-a",
                               {MakeTunnel("tcp", 7001, "", "ssh"), MakeTunnel("UDP", 7002),
                                MakeTunnel("HTTP", 8080, "Web.Example", "site"),
                                MakeTunnel("HTTPS", 8443, "secure.example")}},
                 AccountConfig{"token-b", {MakeTunnel("TCP", 9000)}}},
                [](ServerConfig& c) { c.KeepaliveInterval = std::chrono::milliseconds(50); });
  }
};

TEST_F(RegistrationTest, AcceptedRegistrationListsTheTunnelsWithTheirBoundPorts) {
  QUOBEL_ASSIGN_OR_FAIL(control, Connect());
  QUOBEL_ASSIGN_OR_FAIL(auth, control->Register("token-a", "client-1"));
  EXPECT_TRUE(auth.Meta.Connection);
  ASSERT_TRUE(auth.Meta.RemoteConfigList.has_value());
  const auto& list = *auth.Meta.RemoteConfigList;
  ASSERT_EQ(list.size(), 4u);

  struct Want {
    const char* type;
    std::uint16_t port;
    int localPort;
    const char* domain;
    const char* remark;
  };
  // In configuration order, since the loop compares by index. The type configured as "tcp" must
  // come back as "TCP", while "Web.Example" keeps its case. HTTP and HTTPS tunnels have no port of
  // their own and report the shared listener's.
  const Want want[] = {
      {"TCP", server().TunnelPort(0, 0), 7001, "", "ssh"},
      {"UDP", server().TunnelPort(0, 1), 7002, "", ""},
      {"HTTP", server().HttpPort(), 8080, "Web.Example", "site"},
      {"HTTPS", server().HttpsPort(), 8443, "secure.example", ""},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].ProxyType, want[i].type);
    // Without this, a port that was never bound would pass the next check as 0 == 0.
    EXPECT_NE(want[i].port, 0);
    EXPECT_EQ(list[i].RemotePort, want[i].port);
    EXPECT_EQ(list[i].LocalIp, "127.0.0.1");
    EXPECT_EQ(list[i].LocalPort, want[i].localPort);
    EXPECT_EQ(list[i].Domain, want[i].domain);
    EXPECT_EQ(list[i].Remark, want[i].remark);
  }
  EXPECT_EQ(list, server().Tunnels(0));
  EXPECT_NE(server().TunnelPort(0, 0), server().TunnelPort(1, 0));
  EXPECT_EQ(server().Stats().ControlConnections, 1u);
}

TEST_F(RegistrationTest, UnknownTokenIsRefusedWithATextAndTheConnectionClosed) {
  // The empty token is a case of its own: it must be refused like a wrong one, not taken as a
  // missing setting.
  for (const char* token : {"no-such-token", ""}) {
    SCOPED_TRACE(token);
    QUOBEL_ASSIGN_OR_FAIL(control, Connect());
    QUOBEL_ASSIGN_OR_FAIL(auth, control->Register(token));
    EXPECT_FALSE(auth.Meta.Connection);
    EXPECT_FALSE(auth.Data.empty());
    EXPECT_TRUE(control->WaitClosed());
  }
  // Read after both connections have closed, so a refused registration must leave nothing behind
  // in the count.
  EXPECT_EQ(server().Stats().ControlConnections, 0u);
}

TEST_F(RegistrationTest, ClientCertificateFromAnotherCaIsRefusedAtTheHandshake) {
  // With TLS 1.3 the client may finish its half of the handshake before the
  // server refuses; either way no frame gets through.
  auto client = TestClient::Connect(server().TlsPort(), quobel::testing::OtherCaClientTls());
  if (client) {
    auto auth = (*client)->Register("token-a");
    EXPECT_FALSE(auth.has_value());
  }
  // The refusal happens on the server's side, maybe after the client has gone on, so the test
  // waits for the log line before it reads counters. This also needs the server to count the
  // failure before it logs it.
  ASSERT_TRUE(log_.WaitFor("TLS handshake"));
  EXPECT_EQ(server().Stats().HandshakeFailures, 1u);
  EXPECT_EQ(server().Stats().ControlConnections, 0u);
}

TEST_F(RegistrationTest, KeepalivesComeEveryIntervalOnEveryConnection) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("token-a"));
  QUOBEL_ASSIGN_OR_FAIL(idle, Connect());  // not yet a control or proxy connection
  // Two frames from each connection show that the keepalive repeats, and that it does not depend
  // on a registration.
  for (auto* c : {control.get(), idle.get()}) {
    for (int i = 0; i < 2; ++i) {
      QUOBEL_ASSIGN_OR_FAIL(frame, c->ReceiveAny());
      EXPECT_EQ(frame.Type, proto::Message_KEEPALIVE);
      EXPECT_EQ(frame.Meta, proto::Message_Meta{});
      EXPECT_TRUE(frame.Data.empty());
    }
  }
  // The client's own KEEPALIVE changes nothing.
  ASSERT_TRUE(control->Send(proto::Message_KEEPALIVE));
  // The next frame is again a plain KEEPALIVE, so the one sent above brought neither an answer of
  // another type nor a close.
  QUOBEL_ASSIGN_OR_FAIL(frame, control->ReceiveAny());
  EXPECT_EQ(frame.Type, proto::Message_KEEPALIVE);
}

TEST_F(RegistrationTest, AccountsGetOnlyTheirOwnVisitors) {
  QUOBEL_ASSIGN_OR_FAIL(a, RegisterControl("token-a"));
  QUOBEL_ASSIGN_OR_FAIL(b, RegisterControl("token-b"));
  // The visitor of account b comes first. Had its CONNECTED also gone to a, it would be waiting
  // there ahead of a's own, and the last check would see local port 9000 instead of 7001.
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(server().TunnelPort(1, 0)));
  QUOBEL_ASSIGN_OR_FAIL(connected, b->Expect(proto::Message_CONNECTED));
  ASSERT_TRUE(connected.Meta.RemoteConfigList.has_value());
  EXPECT_EQ(connected.Meta.RemoteConfigList->front().LocalPort, 9000);
  // Account a's next frame is the one for its own visitor, not b's.
  QUOBEL_ASSIGN_OR_FAIL(own, TestPeer::ConnectTcp(server().TunnelPort(0, 0)));
  QUOBEL_ASSIGN_OR_FAIL(mine, a->Expect(proto::Message_CONNECTED));
  EXPECT_EQ(mine.Meta.RemoteConfigList->front().LocalPort, 7001);
}

class AdminCommandTest : public ServerTest {
 protected:
  void SetUp() override { StartServer({AccountConfig{"token-a", {MakeTunnel("TCP", 7001)}}}); }

  // One admin command on a connection of its own; returns the answer line.
  std::string command(const std::string& line) {
    // Failures come back as text, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A caller comparing with "ok\n" then shows the cause in its failure message.
    auto admin = TestPeer::ConnectTcp(server().AdminPort());
    if (!admin) return "connect failed: " + admin.error().message();
    if (auto st = (*admin)->Write(line + "\n"); !st) return st.error().message();
    auto answer = (*admin)->ReadUntil("\n");
    return answer ? *answer : answer.error().message();
  }
};

// server-close and drop-all, through the library and through the admin port.
class AdminTest : public AdminCommandTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool viaAdminPort() const { return GetParam(); }

  void serverClose(const std::string& reason) {
    if (viaAdminPort()) {
      // The reason contains spaces, so the command must take the whole rest of the line: the test
      // later expects "closed for maintenance" complete.
      EXPECT_EQ(command("server-close " + reason), "ok\n");
    } else {
      server().ServerClose(reason);
    }
  }

  void dropAll() {
    if (viaAdminPort()) {
      EXPECT_EQ(command("drop-all"), "ok\n");
    } else {
      server().DropAll();
    }
  }
};

TEST_P(AdminTest, ServerCloseReachesEveryControlConnectionWhichIsThenClosed) {
  QUOBEL_ASSIGN_OR_FAIL(first, RegisterControl("token-a"));
  // Same token again: a second control connection must not replace the first, as both are expected
  // to get the close frame.
  QUOBEL_ASSIGN_OR_FAIL(second, RegisterControl("token-a"));
  serverClose("closed for maintenance");
  for (auto* c : {first.get(), second.get()}) {
    // The frame is read before the close is checked; a server that closed without delivering the
    // reason would fail here.
    QUOBEL_ASSIGN_OR_FAIL(frame, c->Expect(proto::Message_SERVER_CLOSE));
    EXPECT_EQ(Text(frame.Data), "closed for maintenance");
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST_P(AdminTest, DropAllClosesControlAndProxyConnections) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("token-a"));
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(server().TunnelPort(0, 0)));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  // One byte sent through the proxy connection and read by the visitor proves that the two are
  // joined. Without it, dropAll could run before the server had handled the pairing, and the test
  // would not cover an active one.
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, "x"));
  ASSERT_TRUE(visitor->ReadExactly(1));
  dropAll();
  EXPECT_TRUE(control->WaitClosed());
  EXPECT_TRUE(pairing.proxy->WaitClosed());
  EXPECT_TRUE(visitor->WaitClosed());
}

// Bool() yields false and true; the lambda turns them into the readable test name endings
// "Library" and "AdminPort".
INSTANTIATE_TEST_SUITE_P(LibraryAndAdminPort, AdminTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AdminPort" : "Library"; });

TEST_F(AdminCommandTest, StatsIsOneJsonLineOfCounters) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl("token-a"));
  const std::string line = command("stats");
  // Must be fatal, since back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  const auto stats = nlohmann::json::parse(line);
  EXPECT_EQ(stats.at("control_connections"), 1);
  for (const char* key :
       {"proxy_connections", "pairings", "visitors", "bytes_from_visitors", "bytes_to_visitors"}) {
    // The admin connection that asks for the counters must not show up in them as a visitor or
    // proxy connection.
    EXPECT_EQ(stats.at(key), 0) << key;
  }
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(command("no-such-command").rfind("error:", 0), 0u);
}

TEST(TunnelServerStartTest, PortsJsonNamesEveryBoundPort) {
  TunnelServer server(quobel::testing::MakeTestServerConfig(
      {AccountConfig{"t", {MakeTunnel("TCP", 1), MakeTunnel("HTTP", 2, "h.example")}},
       AccountConfig{"u", {MakeTunnel("UDP", 3)}}}));
  ASSERT_TRUE(server.Start());
  const auto ports = nlohmann::json::parse(server.PortsJson());
  EXPECT_EQ(ports.at("tls"), server.TlsPort());
  EXPECT_EQ(ports.at("http"), server.HttpPort());
  EXPECT_EQ(ports.at("https"), server.HttpsPort());
  EXPECT_EQ(ports.at("admin"), server.AdminPort());
  // One inner array per account, one entry per tunnel. The HTTP tunnel is listed with the shared
  // HTTP port, so the expected shape is [[tcp, http],[udp]].
  EXPECT_EQ(ports.at("tunnels"),
            nlohmann::json::parse("[[" + std::to_string(server.TunnelPort(0, 0)) + "," +
                                  std::to_string(server.HttpPort()) + "],[" +
                                  std::to_string(server.TunnelPort(1, 0)) + "]]"));
  server.Stop();
  server.Stop();  // idempotent
}

TEST(TunnelServerStartTest, StartFailsOnBadMaterialOrSettings) {
  using Adjust = void (*)(ServerConfig&);
  // Each case spoils one setting and names a part of the error text that must result, so a start
  // that fails for another reason does not pass.
  const struct {
    const char* name;
    Adjust adjust;
    const char* error;
  } cases[] = {
      {"missing key", [](ServerConfig& c) { c.KeyFile = "/nonexistent/server.key"; },
       "private key"},
      {"missing CA", [](ServerConfig& c) { c.ClientCaFile = "/nonexistent/ca.pem"; }, "client CA"},
      {"unknown type",
       [](ServerConfig& c) {
         c.Accounts = {AccountConfig{"t", {MakeTunnel("SCTP", 1)}}};
       },
       "unknown proxy type"},
      {"http without domain",
       [](ServerConfig& c) {
         c.Accounts = {AccountConfig{"t", {MakeTunnel("HTTP", 1)}}};
       },
       "without domain"},
      {"same domain twice",
       [](ServerConfig& c) {
         // The domains differ only in case and belong to different accounts; they must still count
         // as the same one.
         c.Accounts = {AccountConfig{"t", {MakeTunnel("HTTP", 1, "a.example")}},
                       AccountConfig{"u", {MakeTunnel("HTTP", 2, "A.example")}}};
       },
       "used twice"},
      {"same token twice",
       [](ServerConfig& c) {
         // No tunnels here, so the token is the only thing that can clash.
         c.Accounts = {AccountConfig{"t", {}}, AccountConfig{"t", {}}};
       },
       "token used twice"},
      {"admin not on loopback", [](ServerConfig& c) { c.AdminListen = "0.0.0.0:0"; }, "loopback"},
      {"bad address", [](ServerConfig& c) { c.Listen = "127.0.0.1"; }, "invalid listen address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration for each case, so that no earlier adjustment carries over.
    ServerConfig config = quobel::testing::MakeTestServerConfig({});
    tc.adjust(config);
    TunnelServer server(std::move(config));
    auto st = server.Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(tc.error), std::string::npos) << st.error().message();
  }
}

TEST(TunnelServerStartTest, ATakenTunnelPortFailsTheStart) {
  TunnelServer first(
      quobel::testing::MakeTestServerConfig({AccountConfig{"t", {MakeTunnel("TCP", 1)}}}));
  ASSERT_TRUE(first.Start());
  auto taken = MakeTunnel("TCP", 1);
  // The port is known only once the first server has started. That server stays in scope, and so
  // keeps the port, until the second has tried to bind it.
  taken.RemotePort = first.TunnelPort(0, 0);
  TunnelServer second(quobel::testing::MakeTestServerConfig({AccountConfig{"t", {taken}}}));
  EXPECT_FALSE(second.Start().has_value());
}

}  // namespace
}  // namespace quobel::tunnel_server

// The records and the ends of a TLS connection as a peer makes them. The
// wait for records reads a little of them itself, which the session takes
// first: records smaller or larger than that, many at once, and records cut
// by the segments, all arrive whole. A peer whose last records and
// close_notify arrive in one TCP segment, while its socket stays open and
// silent: the read that returns the data also takes in the close, and the
// read loop must still end at once; the same with the end of the stream in
// place of the close_notify. A peer that resets the connection: the
// writes to it fail, and the process goes on. Messages of one record and of
// many (whose records are gathered before they go), also into a socket that
// fills up, arrive whole and in order, as do messages written as a head and
// a body apart.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_path_rig.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;
using testing::Frame;
using testing::RecordingHandler;

// A blocking OpenSSL server on the test's thread that can write its last
// records and its close_notify in one flush.
class OneFlushServer {
 public:
  OneFlushServer() = default;
  OneFlushServer(const OneFlushServer&) = delete;
  OneFlushServer& operator=(const OneFlushServer&) = delete;
  ~OneFlushServer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  void AcceptAndShakeHands() {
    acceptor_.accept(socket_);
    ssl_ = SSL_new(testing::ServerTlsContext().native_handle());
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    if (SSL_accept(ssl_) != 1) throw std::runtime_error("server handshake failed");
  }

  // Closes the socket with a reset instead of an orderly end.
  void Reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  // Exactly `n` bytes of what the client wrote, decrypted.
  proto::Bytes Read(std::size_t n) {
    proto::Bytes got(n);
    std::size_t at = 0;
    while (at < n) {
      const int r =
          SSL_read(ssl_, got.data() + at, static_cast<int>(std::min<std::size_t>(n - at, 1 << 20)));
      if (r <= 0) throw std::runtime_error("server read failed");
      at += static_cast<std::size_t>(r);
    }
    return got;
  }

  // `payload` as records, then close_notify, handed to the socket in one
  // write; the socket itself stays open.
  void SendAndCloseInOneFlush(const proto::Bytes& payload) {
    const auto records = Encrypt(payload, true);
    asio::write(socket_, asio::buffer(records));
  }

  // `payload` as records, then the end of the stream without close_notify.
  void SendAndEndStream(const proto::Bytes& payload) {
    const auto records = Encrypt(payload, false);
    asio::write(socket_, asio::buffer(records));
    socket_.shutdown(asio::socket_base::shutdown_send);
  }

  // `payload` as records, handed to the socket in writes that end at the
  // offsets `cuts` of the encrypted bytes, and the rest in one more.
  void SendCut(const proto::Bytes& payload, const std::vector<std::size_t>& cuts) {
    const auto records = Encrypt(payload, false);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      asio::write(socket_, asio::buffer(records.data() + at, cut - at));
      at = cut;
    }
    asio::write(socket_, asio::buffer(records.data() + at, records.size() - at));
  }

 private:
  // The records of `payload` (and the close_notify), as the socket would get them.
  proto::Bytes Encrypt(const proto::Bytes& payload, bool close) {
    BIO* held = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, held);
    if (SSL_write(ssl_, payload.data(), static_cast<int>(payload.size())) <= 0) {
      throw std::runtime_error("server write failed");
    }
    if (close) SSL_shutdown(ssl_);
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(held, &bytes);
    return proto::Bytes(bytes, bytes + n);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket socket_{io_};
  SSL* ssl_ = nullptr;
};

// Dials `server` from `ex` and lets it shake hands.
util::Result<std::shared_ptr<TlsConn>> DialServer(const Executor& ex, OneFlushServer& server) {
  auto dial = asio::co_spawn(
      ex, DialTls(ex, "127.0.0.1", server.Port(), testing::ClientTlsConfig()), asio::use_future);
  server.AcceptAndShakeHands();
  if (dial.wait_for(testing::kIoTimeout) != std::future_status::ready) {
    return util::Fail("the dial did not end");
  }
  return dial.get();
}

// A handler's read loop on a TLS connection to a OneFlushServer, its messages
// recorded.
struct ListeningConn {
  // The connection, once its loop has reported it made.
  ::testing::AssertionResult Start() {
    auto conn = DialServer(handler->strand(), server);
    if (!conn) return ::testing::AssertionFailure() << conn.error().message();
    asio::co_spawn(handler->strand(), handler->Listen(*conn, mh), asio::detached);
    if (!Eventually([&] { return mh->connSuccesses() == 1; })) {
      return ::testing::AssertionFailure() << "the read loop did not report the connection";
    }
    return ::testing::AssertionSuccess();
  }

  Runtime runtime{2};
  std::shared_ptr<ConnHandler> handler = std::make_shared<ConnHandler>(runtime.executor());
  std::shared_ptr<RecordingHandler> mh = std::make_shared<RecordingHandler>();
  OneFlushServer server;
};

// The writes end without an error and the server reads exactly `expected`.
void ExpectWritesArrive(OneFlushServer& server, std::future<std::error_code>& writes,
                        const proto::Bytes& expected) {
  const auto got = server.Read(expected.size());
  ASSERT_EQ(writes.wait_for(testing::kIoTimeout), std::future_status::ready);
  EXPECT_FALSE(writes.get());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes differ at "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                      got.begin();
}

// The frames of `sizes` (payload bytes each, distinct contents), the
// encrypted bytes cut at `cuts` (past their end: not cut).
struct RecordCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> cuts;
};

TEST(TlsReadTest, RecordsOfEverySizeAndCutArriveWhole) {
  const RecordCase cases[] = {
      {"one small record", {100}, {}},
      {"a record larger than the wait reads", {5000}, {}},
      {"a frame over many full records", {70000}, {}},
      {"many small records in one segment", std::vector<std::size_t>(40, 60), {}},
      {"a record cut in its header", {600}, {3}},
      {"a record cut in its body", {600}, {300}},
      {"records cut where the wait's read ends", {3000, 10}, {1024, 1030}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningConn tls;
    ASSERT_TRUE(tls.Start());
    auto& mh = tls.mh;

    proto::Bytes frames;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string data(c.sizes[i], '\0');
      for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (i + j) % 26);
      const auto f = Frame(proto::Message_DATA, data);
      frames.insert(frames.end(), f.begin(), f.end());
      sent.push_back(std::move(data));
    }
    tls.server.SendCut(frames, c.cuts);

    ASSERT_TRUE(Eventually([&] { return mh->messages().size() == sent.size(); }))
        << mh->messages().size() << " of " << sent.size() << " frames";
    const auto got = mh->messages();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(std::string(got[i].Data.begin(), got[i].Data.end()), sent[i]) << "frame " << i;
    }
    EXPECT_EQ(mh->connErrors(), 0);
    tls.handler->Remove();
  }
}

TEST(TlsCloseTest, ACloseNotifyInTheSegmentOfTheLastDataEndsTheLoopAtOnce) {
  ListeningConn tls;
  ASSERT_TRUE(tls.Start());
  auto& mh = tls.mh;

  proto::Bytes last = Frame(proto::Message_DATA, "the last bytes");
  const auto disconnected = Frame(proto::Message_DISCONNECTED);
  last.insert(last.end(), disconnected.begin(), disconnected.end());
  tls.server.SendAndCloseInOneFlush(last);

  ASSERT_TRUE(Eventually([&] { return mh->messages().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return mh->connErrors() == 1; }, std::chrono::seconds(5)))
      << "the read loop waits on a socket that stays silent";
  EXPECT_FALSE(tls.handler->IsActive());
}

// The wait reads the records, and the read behind it meets the end of the
// stream: the records are still delivered, and the end comes after them.
TEST(TlsCloseTest, TheEndOfTheStreamRightBehindTheLastRecordsComesAfterThem) {
  ListeningConn tls;
  ASSERT_TRUE(tls.Start());
  auto& mh = tls.mh;
  tls.server.SendAndEndStream(Frame(proto::Message_DATA, "the last bytes"));

  ASSERT_TRUE(Eventually([&] { return mh->messages().size() == 1; }));
  const auto got = mh->messages();
  EXPECT_EQ(std::string(got[0].Data.begin(), got[0].Data.end()), "the last bytes");
  EXPECT_TRUE(Eventually([&] { return mh->connErrors() == 1; }));
  EXPECT_FALSE(tls.handler->IsActive());
}

TEST(TlsWriteTest, MessagesOfOneRecordAndOfManyArriveWholeAndInOrder) {
  Runtime runtime(2);
  const auto ex = runtime.executor();
  OneFlushServer server;
  auto dial = asio::co_spawn(
      ex, DialTls(ex, "127.0.0.1", server.Port(), testing::ClientTlsConfig()), asio::use_future);
  server.AcceptAndShakeHands();
  ASSERT_EQ(dial.wait_for(testing::kIoTimeout), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error().message();

  // One record, many records (more than the socket takes before the server
  // reads, and more than one gathering), one record exactly, one byte over.
  const std::size_t sizes[] = {100, (2 << 20) + 7, 16384, 16385, 5, 300000};
  std::vector<proto::Bytes> messages;
  proto::Bytes expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    proto::Bytes m(sizes[i]);
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>((i * 7 + j) % 251);
    expected.insert(expected.end(), m.begin(), m.end());
    messages.push_back(std::move(m));
  }
  auto c = *conn;
  auto writes = asio::co_spawn(
      ex,
      [c, &messages]() -> awaitable<std::error_code> {
        for (const auto& m : messages) {
          if (auto ec = co_await c->WriteAll(asio::buffer(m))) co_return ec;
        }
        co_return std::error_code{};
      },
      asio::use_future);
  ExpectWritesArrive(server, writes, expected);
}

// A frame's head and its payload written apart: the bytes are those of the
// frame joined, for a payload that ends within the first record, that fills it
// exactly, that goes one byte past it, that spans many gatherings, and for a
// head of a record or more.
TEST(TlsWriteTest, AHeadAndABodyArriveAsTheMessageTheyMake) {
  Runtime runtime(2);
  const auto ex = runtime.executor();
  OneFlushServer server;
  auto conn = DialServer(ex, server);
  ASSERT_TRUE(conn) << conn.error().message();

  const std::pair<std::size_t, std::size_t> sizes[] = {
      {300, 1000},   {300, 16384 - 300}, {300, 16385 - 300}, {250, 70000},
      {20, 1 << 20}, {16384, 100},       {20000, 40000}};
  std::vector<std::pair<proto::Bytes, proto::Bytes>> messages;
  proto::Bytes expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    proto::Bytes head(sizes[i].first), body(sizes[i].second);
    for (std::size_t j = 0; j < head.size(); ++j) head[j] = static_cast<std::uint8_t>(i + j * 3);
    for (std::size_t j = 0; j < body.size(); ++j)
      body[j] = static_cast<std::uint8_t>((i * 5 + j) % 253);
    expected.insert(expected.end(), head.begin(), head.end());
    expected.insert(expected.end(), body.begin(), body.end());
    messages.emplace_back(std::move(head), std::move(body));
  }
  auto c = *conn;
  auto writes = asio::co_spawn(
      ex,
      [c, &messages]() -> awaitable<std::error_code> {
        for (const auto& [head, body] : messages) {
          if (auto ec = co_await c->WriteHeadAndBody(asio::buffer(head), asio::buffer(body))) {
            co_return ec;
          }
        }
        co_return std::error_code{};
      },
      asio::use_future);
  ExpectWritesArrive(server, writes, expected);
}

// OpenSSL writes to the socket itself: on a reset connection that raised
// SIGPIPE, which ended the whole process.
TEST(TlsCloseTest, WritesToAPeerThatResetTheConnectionFailAndTheProcessGoesOn) {
  Runtime runtime(2);
  const auto ex = runtime.executor();
  OneFlushServer server;
  auto conn = DialServer(ex, server);
  ASSERT_TRUE(conn) << conn.error().message();
  server.Reset();
  const proto::Bytes bytes(1000, 'x');
  // The first failed write reports the reset; the ones after it meet a
  // closed socket, where the signal was raised.
  for (int i = 0; i < 3; ++i) {
    const auto ec =
        asio::co_spawn(ex, (*conn)->WriteAll(asio::buffer(bytes)), asio::use_future).get();
    if (i > 0) {
      EXPECT_TRUE(ec) << "write " << i << " to a reset connection succeeded";
    }
  }
}

}  // namespace
}  // namespace quobel::tunnel

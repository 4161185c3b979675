/*
 * Checks the pool of idle proxy connections from outside: what Get hands out, what Return keeps,
 * and when a new connection is dialled. The pool runs against FakeConnManager, whose sets and
 * counter let a test tell a reused handler from a dialled one without any socket. Each Get runs as
 * a coroutine on the runtime and blocks the test thread until its result is there, so the steps of
 * a test follow one another strictly.
 */
#include "tunnel/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>

#include "log/log.h"
#include "log/writer.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

// Stands in for the dialler: hands out fresh handlers, on the runtime's loops
// in turn, and remembers which of them count as active and which were removed.
class FakeConnManager final : public IConnManager {
 public:
  explicit FakeConnManager(Runtime& runtime) : loops_{runtime.executor(), runtime.executor()} {}

  awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager>) override {
    std::lock_guard lk(mu_);
    if (failDial_) co_return util::Fail("dial tcp: connection refused");
    // Dials alternate between the loops: the first goes to loops_[0], the second to loops_[1].
    // Tests that need two handlers on different loops rely on this.
    auto h = std::make_shared<ConnHandler>(loops_[created_ % 2]);
    active_.insert(h.get());
    created_++;
    co_return h;
  }
  bool IsActive(const ConnHandlerPtr& h) override {
    std::lock_guard lk(mu_);
    return active_.count(h.get()) > 0;
  }
  // Unlike Deactivate, this also records the handler, so a test can tell a connection the pool
  // removed from one that merely went inactive.
  void Remove(const ConnHandlerPtr& h) override {
    std::lock_guard lk(mu_);
    active_.erase(h.get());
    removed_.insert(h.get());
  }

  void Deactivate(const ConnHandlerPtr& h) {
    std::lock_guard lk(mu_);
    active_.erase(h.get());
  }
  void FailDials() { failDial_ = true; }
  int created() {
    std::lock_guard lk(mu_);
    return created_;
  }
  bool removed(const ConnHandlerPtr& h) {
    std::lock_guard lk(mu_);
    return removed_.count(h.get()) > 0;
  }

 private:
  const Executor loops_[2];  // the runtime's two loops
  std::mutex mu_;
  // Addresses serve as identities only and are not followed; the sets keep no handler alive.
  std::set<ConnHandler*> active_;
  std::set<ConnHandler*> removed_;
  int created_ = 0;
  bool failDial_ = false;
};

class PoolTest : public ::testing::Test {
 protected:
  // Declared first, since manager_ takes its loops from it and it has to outlive the pool and the
  // handlers.
  Runtime runtime_{2};
  std::shared_ptr<FakeConnManager> manager_ = std::make_shared<FakeConnManager>(runtime_);
  std::shared_ptr<ProxyServerConnPoolManager> pool_ =
      std::make_shared<ProxyServerConnPoolManager>(10, manager_);

  void SetUp() override { pool_->Init(); }

  // Blocks on the future, so it must be called from the test thread and not from one of the
  // runtime's loops.
  util::Result<ConnHandlerPtr> Get() {
    return asio::co_spawn(runtime_.executor(), pool_->Get(), asio::use_future).get();
  }
};

TEST_F(PoolTest, AnEmptyPoolDialsForEveryVisitor) {
  auto a = Get();
  auto b = Get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(manager_->created(), 2);
}

TEST_F(PoolTest, TheMostRecentlyReturnedConnectionIsReusedFirst) {
  auto a = *Get();
  auto b = *Get();
  // Returned as a, then b, and handed out as b, then a: last in, first out. The count stays at 2,
  // so neither Get dialled.
  pool_->Return(a);
  pool_->Return(b);
  EXPECT_EQ(*Get(), b);
  EXPECT_EQ(*Get(), a);
  EXPECT_EQ(manager_->created(), 2);
}

TEST_F(PoolTest, TheNextIdleLoopIsThatOfTheConnectionGetHandsOutNext) {
  EXPECT_FALSE(pool_->NextIdleLoop());
  auto a = *Get();
  auto b = *Get();
  // On one shared loop the checks below could not tell a from b.
  ASSERT_NE(a->strand(), b->strand());
  pool_->Return(a);
  pool_->Return(b);
  // Asking takes nothing out of the pool: the Get that follows still receives b.
  EXPECT_EQ(pool_->NextIdleLoop(), b->strand());
  EXPECT_EQ(*Get(), b);
  EXPECT_EQ(pool_->NextIdleLoop(), a->strand());
  EXPECT_EQ(*Get(), a);
  EXPECT_FALSE(pool_->NextIdleLoop());
}

// Keeps what the logger writes.
class LogLines final : public log::Writer {
 public:
  util::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    text_.append(b);
    return b.size();
  }
  std::size_t Count(std::string_view what) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

TEST_F(PoolTest, AHandOutLineLeftToTheCallerIsWrittenOnlyWhenItSaysSo) {
  auto lines = std::make_shared<LogLines>();
  auto previous = log::SetOutput(lines);
  // Dials one handler, puts it back and notes its address. The pool keeps it alive after the local
  // pointer goes, so the address still names it when the next Get takes it out.
  const std::string expected = "get connection from pool: " + fmt::format("{}", [&] {
                                 auto a = *Get();
                                 pool_->Return(a);
                                 return static_cast<const void*>(a.get());
                               }());
  std::function<void()> line;
  auto got = asio::co_spawn(runtime_.executor(), pool_->Get(&line), asio::use_future).get();
  ASSERT_TRUE(got);
  EXPECT_EQ(lines->Count("get connection from pool"), 0u);
  ASSERT_TRUE(line);
  line();
  EXPECT_EQ(lines->Count(expected), 1u);
  // A dialled connection has no such line; without a place for it, a pooled
  // one's is written at once.
  std::function<void()> none;
  // The pool is empty while got is out, so this Get dials and leaves none unset.
  ASSERT_TRUE(asio::co_spawn(runtime_.executor(), pool_->Get(&none), asio::use_future).get());
  EXPECT_FALSE(none);
  pool_->Return(*got);
  ASSERT_TRUE(Get());
  // One line came from calling line(), the second from the plain Get just above.
  EXPECT_EQ(lines->Count(expected), 2u);
  log::SetOutput(previous);
}

TEST_F(PoolTest, AnEleventhReturnedConnectionIsClosed) {
  std::vector<ConnHandlerPtr> conns;
  // All eleven are taken before any goes back, so each one is a fresh dial. The fixture's pool
  // holds 10, which leaves no room for the last.
  for (int i = 0; i < 11; ++i) conns.push_back(*Get());
  for (auto& c : conns) pool_->Return(c);
  EXPECT_EQ(pool_->IdleCount(), 10u);
  EXPECT_TRUE(manager_->removed(conns.back()));
  EXPECT_FALSE(manager_->removed(conns.front()));
}

TEST_F(PoolTest, InactivePooledConnectionsAreDroppedByGet) {
  auto a = *Get();
  auto b = *Get();
  pool_->Return(a);
  pool_->Return(b);
  manager_->Deactivate(b);
  EXPECT_EQ(*Get(), a) << "the closed one is skipped, the next active one handed out";
  manager_->Deactivate(a);
  // Handed back although it is already inactive. The next Get must not give it out, so it makes
  // the third dial, and the pool ends up empty.
  pool_->Return(a);
  auto c = Get();
  ASSERT_TRUE(c);
  EXPECT_NE(*c, a);
  EXPECT_EQ(manager_->created(), 3);
  EXPECT_EQ(pool_->IdleCount(), 0u);
}

TEST_F(PoolTest, AFailedDialWithAnEmptyPoolReturnsTheError) {
  manager_->FailDials();
  auto r = Get();
  ASSERT_FALSE(r);
  // The text is the one Create failed with, so the pool passes the dialler's error on unchanged.
  EXPECT_EQ(r.error().message(), "dial tcp: connection refused");
}

}  // namespace
}  // namespace quobel::tunnel

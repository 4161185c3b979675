/*
 * Runs the tunnel client: Run blocks its caller while the start coroutine loads the TLS settings,
 * probes the server, builds the connection pool and then serves one control connection after
 * another. Stop and Disconnect set the cancel flag of the shared RunContext and close the control
 * connection; the loop looks at the flag between its steps. mu_ guards running_, ctx_, pool_ and
 * connHandler_ and is not held across a dial or a wait. Progress is published as status text,
 * which the loop also reads back to decide whether to reconnect.
 */
#include "tunnel/application.h"

#include <charconv>
#include <future>
#include <thread>

#include "config/config.h"
#include "config/record_lock.h"
#include "log/log.h"
#include "tunnel/conn_manager.h"
#include "tunnel/idle_memory.h"
#include "tunnel/pool.h"
#include "tunnel/proxy_message_handler.h"
#include "tunnel/tls.h"

namespace quobel::tunnel {

namespace {

constexpr int kPoolSize = 10;

void SetConnStatus(const std::string& status) {
  if (auto s = state::stateManager()) s->SetConnStatus(status);
}

std::string ConnStatus() {
  auto s = state::stateManager();
  return s ? s->GetConnStatus() : std::string();
}

std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // For the last part pos is npos, and the oversized count makes substr take the rest. "a:"
    // gives "a" and "", and an empty text gives one empty part, so the result is never empty.
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// A decimal integer with an optional sign, the whole text.
util::Result<long long> ParseDecimal(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus, so a leading plus is skipped here.
  if (first != last && *first == '+') ++first;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Syntax is judged before range: twenty nines followed by "x" is a syntax error, since ptr stops
  // at the "x", while twenty nines alone are out of range. The last test refuses "+-5", which
  // would otherwise pass as -5 once the plus is skipped.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last || first == last ||
      (text[0] == '+' && first < last && *first == '-')) {
    return util::Fail("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return util::Fail("strconv.Atoi: parsing \"" + text + "\": value out of range");
  }
  return v;
}

}  // namespace

Application::Application(Timing timing, std::shared_ptr<Runtime> runtime)
    : timing_(timing),
      runtime_(runtime ? std::move(runtime) : std::make_shared<Runtime>()),
      ctx_(std::make_shared<RunContext>()) {}

Application::~Application() = default;

bool Application::running() {
  std::lock_guard lk(mu_);
  return running_;
}

std::shared_ptr<ProxyServerConnPoolManager> Application::pool() {
  std::lock_guard lk(mu_);
  return pool_;
}

void Application::Run() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      log::Info("already running, skip");
      return;
    }
    running_ = true;
  }
  // Declared only after running_ was claimed, so the early return above cannot clear another run's
  // flag. It also clears the flag when the run throws; otherwise Disconnect would wait forever.
  struct ClearRunning {
    Application* app;
    ~ClearRunning() {
      std::lock_guard lk(app->mu_);
      app->running_ = false;
    }
  } clear{this};

  log::SetLogLevel(log::Level::Info);
  config::GetConfig();  // crashes the task when no configuration was loaded
  std::shared_ptr<RunContext> ctx;
  {
    std::lock_guard lk(mu_);
    // The run keeps the context it began with: Disconnect later puts a new one in ctx_, and this
    // run must go on seeing its own cancelled flag.
    ctx = ctx_;
  }
  auto ctrl = std::make_shared<ConnHandler>(runtime_->executor());
  std::promise<void> finished;
  auto result = finished.get_future();
  // The handler may refer to the local promise because Run waits for it below. The returned Status
  // is dropped, so callers of Run learn of exceptions only.
  asio::co_spawn(ctrl->strand(), start(ctx, ctrl),
                 [&finished](std::exception_ptr e, const util::Status&) {
                   if (e) {
                     finished.set_exception(e);
                   } else {
                     finished.set_value();
                   }
                 });
  result.get();  // a crash of the run is rethrown here, for the caller's guard
}

awaitable<std::shared_ptr<TlsConn>> Application::connect(std::shared_ptr<RunContext> ctx,
                                                         std::string host, std::string port,
                                                         const TlsConfig& conf) {
  auto ex = co_await asio::this_coro::executor;
  // Failed dials are retried without limit; a null result therefore means that the run was
  // cancelled.
  while (!ctx->cancelled.load()) {
    SetConnStatus("connecting");
    auto conn = co_await DialTls(ex, host, port, conf);
    if (conn) co_return *conn;
    log::Println("Error dialing", conn.error().message());
    // Deliberately not cut short by cancellation: the context is looked at
    // again only at the top of the loop.
    asio::steady_timer wait(ex);
    wait.expires_after(timing_.reconnectInterval);
    co_await wait.async_wait(use_nothrow);
  }
  co_return nullptr;
}

awaitable<util::Status> Application::start(std::shared_ptr<RunContext> ctx, ConnHandlerPtr ctrl) {
  auto ex = co_await asio::this_coro::executor;
  // A copy: the desktop's configuration panel may save while this runs.
  const config::ClientConfig cfg = config::CopyConfig();
  const std::string serverAddr = cfg.ServerAddr;

  auto tls = LoadTlsConfig();
  if (!tls) {
    log::Errorf("load cert config err:{}", tls.error());
    SetConnStatus("disconnected");
    co_return util::Fail(tls.error());
  }

  // A single trial dial before anything is built. Failure here ends the run, whereas a failed dial
  // in connect is retried.
  auto probe = co_await Dial(ex, serverAddr, "ctrl", &*tls, timing_.probeTimeout);
  if (!probe) {
    log::Error("tunnelCtrlServer Start dial remote server error:", probe.error());
    SetConnStatus("disconnected");
    co_return util::Fail(probe.error());
  }
  (*probe)->Close();

  const auto parts = SplitAll(serverAddr, ':');
  // Exactly one colon is accepted: "host:7000" gives two parts.
  if (parts.size() != 2) {
    log::Errorf("invalid server addr::{}", serverAddr);
    co_return util::Fail("invalid server addr:" + serverAddr);
  }
  auto port = ParseDecimal(parts[1]);
  if (!port) {
    log::Errorf("invalid server port:{}", parts[1]);
    co_return util::Fail(port.error());
  }

  // Proxy connections spread over the runtime's loops, one after the other.
  // Dials happen only while the run (and so the runtime) lives; the lambda may
  // be destroyed later and holds nothing that needs the runtime then. Their
  // look-ups run where the control connection's do: visitors' dials come
  // from every loop, and each loop would keep a look-up thread of its own.
  Runtime* runtime = runtime_.get();
  auto connManager = std::make_shared<ConnManager>([runtime] { return runtime->executor(); },
                                                   serverAddr, *tls, timing_, ex);
  auto pool = std::make_shared<ProxyServerConnPoolManager>(kPoolSize, connManager);
  pool->Init();
  {
    // Published for pool() and closeControl, which other threads may call; until then closeControl
    // finds no handler from this run to close.
    std::lock_guard lk(mu_);
    connHandler_ = ctrl;
    pool_ = pool;
  }
  // Idle proxy connections belong to this run; a later run makes its own.
  struct CloseIdleAtEnd {
    std::shared_ptr<ProxyServerConnPoolManager> pool;
    ~CloseIdleAtEnd() { pool->CloseIdle(); }
  } closeIdle{pool};

  // The parsed number is written out again, so "+7000" is dialled as "7000".
  const std::string portText = std::to_string(*port);
  while (!ctx->cancelled.load()) {
    auto conn = co_await connect(ctx, parts[0], portText, *tls);
    if (!conn) {
      log::Info("connect canceled");
      SetConnStatus("disconnected");
      co_return util::Fail("context canceled");
    }
    {
      std::lock_guard lk(mu_);
      connHandler_ = ctrl;
    }
    // Each control connection gets a new message handler, while the pool and ctrl serve the whole
    // run.
    auto mh = std::make_shared<ProxyMessageHandler>(pool, ctrl, cfg.AuthToken, timing_);
    ctrl->Bind(conn, mh);
    mh->startHeartbeat();
    StartupRelease().Arm(ex);
    co_await ctrl->Listen(conn, mh);

    // Tested before the cancel flag, so that "server_closed" stays as the final status and the run
    // ends with success. Without a state manager the status is empty and this branch is not taken.
    if (ConnStatus() == "server_closed") {
      log::Info("已被服务端踢下线，不再自动重连");
      co_return util::Status{};
    }
    if (ctx->cancelled.load()) {
      log::Info("connection stopped by user");
      SetConnStatus("disconnected");
      co_return util::Fail("context canceled");
    }
    // The next dial follows at once; only a failed dial waits for reconnectInterval.
    SetConnStatus("reconnecting");
  }
  log::Info("context canceled, stopping connection");
  SetConnStatus("disconnected");
  co_return util::Fail("context canceled");
}

void Application::closeControl() {
  ConnHandlerPtr h;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and closed outside it, so mu_ is not held while Remove runs.
    h = connHandler_;
  }
  if (h && h->Remove()) log::Info("connection closed");
}

// Returns without waiting for the run to end. The cancelled context stays in ctx_, so a later Run
// ends with "context canceled" until Disconnect has replaced it.
void Application::Stop() {
  log::Info("app stop");
  {
    std::lock_guard lk(mu_);
    // Set before the connection is closed: when Listen then returns, the loop must find the flag,
    // or it would reconnect.
    ctx_->cancelled.store(true);
  }
  closeControl();
}

// Blocks until Run has returned, so it must not be called from work that Run itself waits for. If
// a dial has just failed, this can take the rest of reconnectInterval, as that wait is not cut
// short.
void Application::Disconnect() {
  log::Info("disconnecting...");
  {
    std::lock_guard lk(mu_);
    ctx_->cancelled.store(true);
  }
  closeControl();
  while (running()) std::this_thread::sleep_for(timing_.disconnectPoll);
  // Written after the run has ended, so its own last status cannot overwrite this one.
  if (auto s = state::stateManager()) {
    s->SetConnStatus("disconnected");
    s->SetTunnels({});
  }
  std::lock_guard lk(mu_);
  // A new object instead of a reset flag: whoever still holds the old context keeps seeing it
  // cancelled, and the next Run starts with a clear one.
  ctx_ = std::make_shared<RunContext>();
}

}  // namespace quobel::tunnel

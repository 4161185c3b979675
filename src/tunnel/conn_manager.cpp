/*
 * Dials the tunnel server over TLS and turns the connection into a running ConnHandler. Create
 * picks a loop, dials, binds the protocol handler, then starts the heartbeat and read loop there;
 * a failed dial is logged and returned.
 */
#include "tunnel/conn_manager.h"

#include "log/log.h"
#include "tunnel/proxy_message_handler.h"

namespace quobel::tunnel {

awaitable<util::Result<ConnHandlerPtr>> ConnManager::Create(
    std::shared_ptr<ProxyServerConnPoolManager> pool) {
  auto handler = std::make_shared<ConnHandler>(nextExecutor_());
  // Stays as the result when addr_ does not split into host and port, so nothing is dialled then.
  util::Result<std::shared_ptr<TlsConn>> conn = util::Fail("invalid server address " + addr_);
  if (auto hp = SplitHostPort(addr_)) {
    // The connection lives on its own loop; the handshake is made on the
    // caller's.
    Executor strand = handler->strand();
    Executor lookupEx = co_await asio::this_coro::executor;
    if (lookupEx_) lookupEx = *lookupEx_;
    conn = co_await DialTls(strand, std::move(hp->host), std::move(hp->port), conf_, lookupEx);
  }
  if (!conn) {
    log::Errorf("Error dialing:{}", conn.error());
    co_return util::Fail(conn.error());
  }
  auto mh =
      std::make_shared<ProxyMessageHandler>(std::move(pool), handler, "", timing_, nextExecutor_);
  // Before the spawn, since Listen may start later: the returned handler must already be active
  // and able to encode the caller's writes.
  handler->Bind(*conn, mh);
  mh->startHeartbeat();
  asio::co_spawn(handler->strand(), handler->Listen(*conn, mh), asio::detached);
  co_return handler;
}

bool ConnManager::IsActive(const ConnHandlerPtr& handler) { return handler && handler->IsActive(); }

void ConnManager::Remove(const ConnHandlerPtr& handler) {
  if (handler) handler->Remove();
}

}  // namespace quobel::tunnel

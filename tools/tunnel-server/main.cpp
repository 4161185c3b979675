// quobel-tunnel-server CONFIG.yaml
// Prints one JSON line with the bound ports on standard output, then one line
// per connection event on standard error, until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "tunnel_server/config.h"
#include "tunnel_server/server.h"

namespace ts = quobel::tunnel_server;

namespace {

void logLine(std::string_view line) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Stamp and line go out in a single fwrite, because the server calls this from several threads
  // and separate writes could interleave.
  const std::string text = fmt::format("{} {}\n", stamp, line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.yaml\n", argv[0]);
    return 2;
  }
  auto config = ts::LoadServerConfig(argv[1]);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().message().c_str());
    return 1;
  }
  // Has to be set before the config is moved into the server.
  config->Log = logLine;
  ts::TunnelServer server(std::move(*config));
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  const std::string ports = server.PortsJson() + "\n";
  std::fwrite(ports.data(), 1, ports.size(), stdout);
  // Standard output is usually fully buffered when it is a pipe; without the flush a parent
  // process would wait for the ports in vain.
  std::fflush(stdout);

  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](const asio::error_code&, int signal) {
    logLine(fmt::format("signal {}, stopping", signal));
  });
  // Blocks the main thread until the one signal wait completes; the loop then has no work left,
  // run() returns and the server is stopped.
  signals.run();
  server.Stop();
  return 0;
}

// The configuration file loader on arbitrary file contents. For every file: no crash and no
// unbounded memory; a file that loads saves to a file that loads back to the same record.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/config_for_test.h"
#include "fuzz/fuzz_check.h"

using namespace quobel::config;

namespace {

namespace fs = std::filesystem;

// One folder per process (libFuzzer may run several), removed at exit.
const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quobel-fuzz-config-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    });
    return d;
  }();
  return dir;
}

bool same(const ClientConfig& a, const ClientConfig& b) {
  return a.ServerAddr == b.ServerAddr && a.AuthToken == b.AuthToken &&
         a.UpdateEndpoint == b.UpdateEndpoint && a.LogTo == b.LogTo && a.LogLevel == b.LogLevel &&
         a.TlsCertFile == b.TlsCertFile && a.TlsKeyFile == b.TlsKeyFile &&
         a.TlsCaFile == b.TlsCaFile && a.ToolboxListen == b.ToolboxListen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = workDir() / "input.conf";
  const fs::path saved = workDir() / "saved.conf";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ResetConfigForTest();
  LoadResult first = LoadConfig(input.string());
  QUOBEL_FUZZ_CHECK(first.cfg != nullptr);
  if (first.err) return 0;
  const ClientConfig loaded = *first.cfg;

  QUOBEL_FUZZ_CHECK(SaveConfig(loaded, saved.string()).has_value());
  ResetConfigForTest();
  LoadResult again = LoadConfig(saved.string());
  QUOBEL_FUZZ_CHECK(!again.err);
  QUOBEL_FUZZ_CHECK(same(*again.cfg, loaded));
  return 0;
}

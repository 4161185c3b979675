// The TLS files may live in a folder whose name is outside the system's code
// page (on Windows the program's manifest makes the narrow APIs take UTF-8).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/test_certs.h"
#include "tunnel/tls.h"

namespace quobel::tunnel {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

TEST(TlsPathsTest, CertificatesLoadFromANonAsciiFolder) {
  const auto& certs = quobel::testing::GetTestCerts();
  std::random_device rd;
  const fs::path dir =
      fs::temp_directory_path() / fs::path(u8"quobel-证书 ü") / std::to_string(rd());
  fs::create_directories(dir);
  fs::copy_file(certs.clientCert, dir / "client.pem");
  fs::copy_file(certs.clientKey, dir / "client.key");
  fs::copy_file(certs.ca, dir / "ca.pem");

  auto tls =
      LoadTlsConfig(utf8(dir / "client.pem"), utf8(dir / "client.key"), utf8(dir / "ca.pem"));
  EXPECT_TRUE(tls) << tls.error().message();

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace quobel::tunnel

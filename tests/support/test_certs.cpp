/*
 * Prepares a folder of certificates once per process and hands out the paths in it. Unless the
 * build supplies a folder, a script fills a fresh temporary one, which an exit handler removes.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace quobel::testing {

namespace {

#ifdef QUOBEL_TEST_CERTS_DIR
// Made by the build, shared by every test binary, never removed.
std::filesystem::path prepareCertDir() { return QUOBEL_TEST_CERTS_DIR; }
#else
std::filesystem::path makeTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() /
               ("quobel-certs-" + std::to_string(rd()) + std::to_string(rd()));
    // Returns false when the name already exists, so a collision leads to another try with new
    // random numbers.
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("cannot create a temporary folder for test certificates");
}

std::filesystem::path* certDir = nullptr;

void removeCertDir() {
  std::error_code ignored;
  // The error_code overload matters here: an exception leaving an exit handler would terminate the
  // process.
  std::filesystem::remove_all(*certDir, ignored);
}

std::filesystem::path prepareCertDir() {
  const auto dir = makeTempDir();
  const std::string command =
      std::string("bash '") + QUOBEL_MAKE_CERTS_SCRIPT + "' '" + dir.string() + "' >&2";
  if (std::system(command.c_str()) != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    throw std::runtime_error("make-certs.sh failed: " + command);
  }
  // Set before the handler is registered, and never freed, so the handler can still read the path
  // at exit.
  certDir = new std::filesystem::path(dir);
  std::atexit(removeCertDir);
  return dir;
}
#endif

TestCerts* makeCerts() {
  const auto dir = prepareCertDir();
  auto* certs = new TestCerts;
  certs->dir = dir;
  certs->ca = dir / "ca.pem";
  certs->serverChain = dir / "server-chain.pem";
  certs->serverKey = dir / "server.key";
  certs->clientCert = dir / "client.pem";
  certs->clientKey = dir / "client.key";
  certs->otherCa = dir / "other-ca" / "ca.pem";
  certs->otherServerCert = dir / "other-ca" / "server.pem";
  certs->otherServerKey = dir / "other-ca" / "server.key";
  certs->otherClientCert = dir / "other-ca" / "client.pem";
  certs->otherClientKey = dir / "other-ca" / "client.key";
  certs->wrongHostChain = dir / "wrong-host" / "server-chain.pem";
  certs->wrongHostKey = dir / "wrong-host" / "server.key";
  return certs;
}

}  // namespace

const TestCerts& GetTestCerts() {
  // Concurrent first callers wait for one initialisation. If makeCerts throws, the static stays
  // uninitialised and the next call tries again.
  static TestCerts* certs = makeCerts();  // kept for the whole run
  return *certs;
}

}  // namespace quobel::testing

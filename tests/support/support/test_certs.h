#pragma once

// TLS material for tests: scripts/make-certs.sh run once per test binary into a
// temporary folder, which is removed when the process exits. The Windows build,
// whose tests run under wine where no shell starts, makes it once at build time
// instead (build/win/tests/support/test-certs).

#include <filesystem>

namespace quobel::testing {

struct TestCerts {
  std::filesystem::path dir;
  std::filesystem::path ca;           // bundle: intermediate + root
  std::filesystem::path serverChain;  // localhost / 127.0.0.1, with the intermediate
  std::filesystem::path serverKey;
  std::filesystem::path clientCert;       // from the intermediate
  std::filesystem::path clientKey;        // PKCS#8
  std::filesystem::path otherCa;          // an unrelated CA
  std::filesystem::path otherServerCert;  // localhost, from the unrelated CA
  std::filesystem::path otherServerKey;
  std::filesystem::path otherClientCert;  // from the unrelated CA
  std::filesystem::path otherClientKey;
  std::filesystem::path wrongHostChain;  // right CA, only DNS:wrong.example
  std::filesystem::path wrongHostKey;
};

// Makes the files on the first call; thread-safe. Throws std::runtime_error when
// the script fails (the calling test then fails with its message).
const TestCerts& GetTestCerts();

}  // namespace quobel::testing

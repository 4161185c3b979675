/*
 * Computes a file's SHA-256 through OpenSSL and compares hex digests. The file is read in
 * fixed-size pieces, so memory use does not grow with its size.
 */
#include "update/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>

namespace quobel::update {
namespace {

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

util::Result<std::string> Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail("open " + path);
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return util::Fail("sha256: cannot start the digest");
  }
  std::array<char, 32768> buf;
  // The last read may come up short and set the fail state, yet gcount still tells its bytes:
  // 40000 bytes go in as 32768 and then 7232.
  while (in) {
    in.read(buf.data(), buf.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return util::Fail("sha256: digest update failed");
    }
  }
  // Reaching the end sets eof and fail but not bad, so bad marks a real read error.
  if (in.bad()) return util::Fail("read " + path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &mdLen) != 1) {
    return util::Fail("sha256: digest final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(mdLen * 2);
  for (unsigned int i = 0; i < mdLen; ++i) {
    // High half first: 0x3f gives '3', then 'f'.
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0f]);
  }
  return hex;
}

bool DigestMatches(std::string_view actualHex, std::string_view expected) {
  // std::equal reads as many characters of `expected` as `actualHex` has, so the lengths must
  // agree first.
  if (expected.empty() || expected.size() != actualHex.size()) return false;
  return std::equal(actualHex.begin(), actualHex.end(), expected.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace quobel::update

// quobel-tls-session --port=P --certs=DIR [--count=50]
//
// What an idle TLS client session costs in OpenSSL alone, with the client's
// own settings (client certificate, verification by name, released record
// buffers): dials COUNT sessions to the tunnel server on loopback, completes
// each handshake, takes the session tickets, and prints the heap bytes in use
// per session as JSON. The floor under the client's idle proxy connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Option(int argc, char** argv, std::string_view name, std::string def) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, prefix.size()) == prefix) return std::string(a.substr(prefix.size()));
  }
  return def;
}

SSL* Dial(SSL_CTX* ctx, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                      SSL_MODE_RELEASE_BUFFERS);
  SSL_set_tlsext_host_name(s, "localhost");
  SSL_set1_host(s, "localhost");
  if (SSL_connect(s) != 1) return nullptr;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 100);
  char byte;
  SSL_read(s, &byte, 1);  // takes the session tickets; nothing else comes
  ERR_clear_error();
  SSL_free_buffers(s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::atoi(Option(argc, argv, "port", "0").c_str());
  const std::string certs = Option(argc, argv, "certs", ".");
  const int count = std::atoi(Option(argc, argv, "count", "50").c_str());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_use_certificate_file(ctx, (certs + "/client.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (certs + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, (certs + "/ca.pem").c_str(), nullptr) != 1) {
    std::fprintf(stderr, "tls-session: cannot load the certificates from %s\n", certs.c_str());
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::vector<SSL*> sessions;
  // One first, so that lazily made tables are not counted.
  if (SSL* s = Dial(ctx, port)) sessions.push_back(s);
  const auto before = mallinfo2();
  for (int i = 0; i < count; ++i) {
    SSL* s = Dial(ctx, port);
    if (s == nullptr) {
      std::fprintf(stderr, "tls-session: handshake %d failed\n", i);
      return 1;
    }
    sessions.push_back(s);
  }
  const auto after = mallinfo2();
  std::printf("{\"sessions\":%d,\"heap_kib_per_session\":%.2f}\n", count,
              static_cast<double>(after.uordblks - before.uordblks) / 1024.0 / count);
  return 0;
}

/*
 * Turns YAML text into a ServerConfig, or into an error that names the place of the mistake, such
 * as config.accounts[0].tunnels[1]. The text passes from file to parsed tree to typed fields, and
 * the first error ends the work. A key that is absent or null leaves the default of the struct in
 * place. What is checked here is form: known keys, value types, positive intervals; whether ports,
 * domains and tokens make sense together is left to the code that starts the server.
 */
#include "tunnel_server/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace quobel::tunnel_server {

namespace {

using util::Fail;

// Unknown keys are refused so that a misspelt key does not silently keep its default.
util::Status onlyKeys(const YAML::Node& map, const std::set<std::string>& known,
                      const std::string& where) {
  if (!map.IsMap()) return Fail(where + ": expected a mapping");
  for (const auto& kv : map) {
    const auto key = kv.first.as<std::string>();
    // The key is converted with as<std::string>, which throws for a key that is not a scalar;
    // ParseServerConfig catches that.
    if (!known.contains(key)) return Fail(where + ": unknown key \"" + key + "\"");
  }
  return {};
}

// Leaves `out` untouched when the key is absent or null, so the caller's default stands. A value
// of the wrong type becomes an error with its full path.
template <class T>
util::Status read(const YAML::Node& map, const char* key, T& out, const std::string& where) {
  const YAML::Node node = map[key];
  if (!node || node.IsNull()) return {};
  try {
    out = node.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail(where + "." + key + ": " + e.what());
  }
  return {};
}

util::Status readSeconds(const YAML::Node& map, const char* key, std::chrono::milliseconds& out,
                         const std::string& where) {
  double seconds = -1;
  // Absence is settled first: read would leave the -1 in place and the test for a positive value
  // would then refuse a key nobody wrote.
  if (!map[key] || map[key].IsNull()) return {};
  if (auto st = read(map, key, seconds, where); !st) return st;
  // Written as !(seconds > 0) so that NaN, which fails every comparison, is refused along with
  // zero and negatives.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    return Fail(where + "." + key + ": must be a positive number of seconds");
  }
  // Rounds to whole milliseconds but not down to zero: 2.5 gives 2500, while 0.0001 rounds to 0
  // and is raised to 1.
  out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  return {};
}

// An empty path stays empty, because empty has a meaning of its own for the HTTPS files: use the
// main certificate or key.
void resolve(std::string& path, const std::filesystem::path& baseDir) {
  if (!path.empty() && std::filesystem::path(path).is_relative()) {
    path = (baseDir / path).lexically_normal().string();
  }
}

util::Result<TunnelConfig> parseTunnel(const YAML::Node& node, const std::string& where) {
  static const std::set<std::string> keys = {"proxy_type", "remote_port", "local_ip",
                                             "local_port", "domain",      "remark"};
  if (auto st = onlyKeys(node, keys, where); !st) return Fail(st.error());
  TunnelConfig t;
  // The braced list runs every read before the loop looks at the first status, so with several bad
  // values the one listed first is reported.
  for (auto st :
       {read(node, "proxy_type", t.ProxyType, where),
        read(node, "remote_port", t.RemotePort, where), read(node, "local_ip", t.LocalIp, where),
        read(node, "local_port", t.LocalPort, where), read(node, "domain", t.Domain, where),
        read(node, "remark", t.Remark, where)}) {
    if (!st) return Fail(st.error());
  }
  return t;
}

util::Result<ServerConfig> parse(const YAML::Node& root, const std::filesystem::path& baseDir) {
  static const std::set<std::string> keys = {
      "listen",           "http_listen",        "https_listen",
      "admin_listen",     "public_ip",          "cert_file",
      "key_file",         "client_ca_file",     "https_cert_file",
      "https_key_file",   "keepalive_interval", "pairing_timeout",
      "udp_idle_timeout", "server_id",          "threads",
      "accounts"};
  const std::string top = "config";
  if (auto st = onlyKeys(root, keys, top); !st) return Fail(st.error());
  ServerConfig c;
  for (auto st :
       {read(root, "listen", c.Listen, top), read(root, "http_listen", c.HttpListen, top),
        read(root, "https_listen", c.HttpsListen, top),
        read(root, "admin_listen", c.AdminListen, top), read(root, "public_ip", c.PublicIp, top),
        read(root, "cert_file", c.CertFile, top), read(root, "key_file", c.KeyFile, top),
        read(root, "client_ca_file", c.ClientCaFile, top),
        read(root, "https_cert_file", c.HttpsCertFile, top),
        read(root, "https_key_file", c.HttpsKeyFile, top),
        readSeconds(root, "keepalive_interval", c.KeepaliveInterval, top),
        readSeconds(root, "pairing_timeout", c.PairingTimeout, top),
        readSeconds(root, "udp_idle_timeout", c.UdpIdleTimeout, top),
        read(root, "server_id", c.ServerId, top), read(root, "threads", c.Threads, top)}) {
    if (!st) return Fail(st.error());
  }
  for (std::string* p :
       {&c.CertFile, &c.KeyFile, &c.ClientCaFile, &c.HttpsCertFile, &c.HttpsKeyFile}) {
    resolve(*p, baseDir);
  }

  const YAML::Node accounts = root["accounts"];
  // No accounts at all is accepted and gives an empty list; the same holds for an account without
  // tunnels.
  if (accounts && !accounts.IsNull()) {
    if (!accounts.IsSequence()) return Fail("config.accounts: expected a list");
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const std::string where = "config.accounts[" + std::to_string(i) + "]";
      const YAML::Node a = accounts[i];
      if (auto st = onlyKeys(a, {"token", "tunnels"}, where); !st) return Fail(st.error());
      AccountConfig account;
      if (auto st = read(a, "token", account.Token, where); !st) return Fail(st.error());
      const YAML::Node tunnels = a["tunnels"];
      if (tunnels && !tunnels.IsNull()) {
        if (!tunnels.IsSequence()) return Fail(where + ".tunnels: expected a list");
        for (std::size_t j = 0; j < tunnels.size(); ++j) {
          auto t = parseTunnel(tunnels[j], where + ".tunnels[" + std::to_string(j) + "]");
          if (!t) return Fail(t.error());
          account.Tunnels.push_back(std::move(*t));
        }
      }
      c.Accounts.push_back(std::move(account));
    }
  }
  return c;
}

}  // namespace

std::string NormalizeProxyType(std::string_view type) {
  std::string up(type);
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (up == "TCP" || up == "UDP" || up == "HTTP" || up == "HTTPS") return up;
  return {};
}

util::Result<ServerConfig> ParseServerConfig(std::string_view yaml,
                                             const std::filesystem::path& baseDir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("config: ") + e.what());
  }
  if (!root || root.IsNull()) return Fail("config: empty document");
  // Catches what the helpers let through, such as a conversion of a mapping key; errors in values
  // are already handled in read.
  try {
    return parse(root, baseDir);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("config: ") + e.what());
  }
}

util::Result<ServerConfig> LoadServerConfig(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // A bare file name has an empty parent path, so relative paths in it then stay relative to the
  // working directory.
  return ParseServerConfig(text.str(), file.parent_path());
}

}  // namespace quobel::tunnel_server

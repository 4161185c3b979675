#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace quobel::config {

// The client's settings as kept in the YAML configuration file. Keys:
// server_addr, auth_token, update_endpoint, log_to, log_level, tls_cert_file,
// tls_key_file, tls_ca_file, toolbox_listen.
struct ClientConfig {
  std::string ServerAddr;
  std::string AuthToken;
  std::string UpdateEndpoint;
  std::string LogTo;
  std::string LogLevel;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsCaFile;
  // An address other than loopback for the toolbox console (optional).
  std::string ToolboxListen;
};

// A configuration file holds a few short lines; a larger file is refused
// without being parsed.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

extern const util::Error CfgNotLoadError;  // "config not loade"
extern const util::Error EndOfInputError;  // "EOF": the file holds no YAML document

struct LoadResult {
  std::shared_ptr<ClientConfig> cfg;
  std::optional<util::Error> err;
};

// Loads filePath into the process-wide record and returns it. A missing file
// yields defaults and no error (no file is created); an empty or undecodable
// file, or one above kMaxConfigFileBytes, yields defaults plus the error. A later load decodes into
// the same record, so keys its file lacks keep their values. Also remembers the file's folder for
// ResolveTlsFiles. The pointer is handed out under a lock; the record's fields are not: loads
// belong to start-up, before other readers run.
LoadResult LoadConfig(const std::string& filePath);

// The record of the last LoadConfig. Throws util::PanicError("config not loade")
// before any load.
std::shared_ptr<ClientConfig> GetConfig();

// Writes cfg to path as YAML, permission bits 0600 (it holds the auth token).
util::Status SaveConfig(const ClientConfig& cfg, const std::string& path);

struct TlsFiles {
  std::string cert, key, ca;
};

// The TLS files to use: the tls_* settings, relative ones taken from the folder
// of the loaded configuration file, and quobel-client.crt, quobel-client.key,
// quobel-ca.pem in that folder when unset.
TlsFiles ResolveTlsFiles(const ClientConfig& cfg);

}  // namespace quobel::config

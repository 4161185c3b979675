#include "config/config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "config/config_for_test.h"
#include "config/private_file.h"
#include "quobel/build_config.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quobel::config {

const util::Error CfgNotLoadError("config not loade");
const util::Error EndOfInputError("EOF");

namespace fs = std::filesystem;

namespace {

struct Field {
  const char* key;
  std::string ClientConfig::*member;
};

// The first five are always written, in this order; the optional ones only when set.
constexpr Field kFields[] = {
    {"server_addr", &ClientConfig::ServerAddr},
    {"auth_token", &ClientConfig::AuthToken},
    {"update_endpoint", &ClientConfig::UpdateEndpoint},
    {"log_to", &ClientConfig::LogTo},
    {"log_level", &ClientConfig::LogLevel},
    {"tls_cert_file", &ClientConfig::TlsCertFile},
    {"tls_key_file", &ClientConfig::TlsKeyFile},
    {"tls_ca_file", &ClientConfig::TlsCaFile},
    {"toolbox_listen", &ClientConfig::ToolboxListen},
};
constexpr size_t kAlwaysWritten = 5;

struct Current {
  std::mutex mu;
  std::shared_ptr<ClientConfig> cfg;
  fs::path dir;  // folder of the last loaded file
};

Current& current() {
  static Current c;
  return c;
}

ClientConfig Defaults() {
  ClientConfig c;
  c.ServerAddr = std::string(build::kDefaultServerHost) + ":5432";
  c.LogTo = "file";
  c.LogLevel = "error";
  return c;
}

fs::path DirOf(const std::string& filePath) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(filePath), ec);
  if (ec) abs = fs::path(filePath);
  return abs.parent_path();
}

util::Error SysError(const std::string& op, const std::string& path, int err) {
  std::string reason = err != 0 ? std::generic_category().message(err) : "failed";
  return util::Error(op + " " + path + ": " + reason);
}

// Reads at most one byte past the limit, so that a huge file, or a device
// that never ends, is refused at once instead of being parsed for minutes.
std::optional<util::Error> ReadWholeFile(const std::string& path, std::string& out) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return SysError("open", path, errno);
  char buf[4096];
  while (out.size() <= kMaxConfigFileBytes && (in.read(buf, sizeof buf) || in.gcount() > 0)) {
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return SysError("read", path, errno);
  if (out.size() > kMaxConfigFileBytes) {
    return util::Error("read " + path + ": the file is larger than " +
                       std::to_string(kMaxConfigFileBytes) + " bytes");
  }
  return std::nullopt;
}

// Only asks the parser whether the input holds a first document; yaml-cpp's
// Load gives an empty input and a "~" document the same null node.
class DocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

util::Error YamlError(const YAML::Mark& mark, const std::string& what) {
  if (mark.is_null()) return util::Error("yaml: " + what);
  return util::Error("yaml: line " + std::to_string(mark.line + 1) + ": " + what);
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Sequence:
      return "sequence";
    default:
      return "scalar";
  }
}

// Lenient decode of the first document into `into`: unknown keys are ignored,
// keys the document lacks keep their value in `into`.
std::optional<util::Error> Decode(const std::string& text, ClientConfig& into) {
  YAML::Node root;
  try {
    std::istringstream probeInput(text);
    YAML::Parser probe(probeInput);
    DocumentProbe handler;
    if (!probe.HandleNextDocument(handler)) return EndOfInputError;
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return util::Error("yaml: " + e.msg);
    return util::Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                       std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (root.IsNull()) return std::nullopt;
  if (!root.IsMap()) {
    return YamlError(root.Mark(),
                     std::string("cannot decode a ") + KindName(root) + " into the configuration");
  }
  std::set<std::string> seen;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    if (!seen.insert(key).second) {
      return YamlError(entry.first.Mark(), "mapping key \"" + key + "\" already defined");
    }
    for (const Field& f : kFields) {
      if (key != f.key) continue;
      const YAML::Node& value = entry.second;
      if (value.IsNull()) {
        into.*f.member = "";
      } else if (value.IsScalar()) {
        // The reader passes bytes that are not UTF-8 through, but no YAML
        // writer can put them back: the value would change at the next save.
        if (!util::IsUtf8(value.Scalar())) {
          return YamlError(value.Mark(), "the value of " + key + " is not valid UTF-8");
        }
        into.*f.member = value.Scalar();
      } else {
        return YamlError(value.Mark(), std::string("cannot decode a ") + KindName(value) +
                                           " into the text of " + key);
      }
    }
  }
  return std::nullopt;
}

bool NeedsEscapes(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

}  // namespace

LoadResult LoadConfig(const std::string& filePath) {
  Current& c = current();
  std::lock_guard lock(c.mu);
  c.dir = DirOf(filePath);

  std::optional<util::Error> err;
  std::error_code ec;
  if (fs::status(filePath, ec).type() != fs::file_type::not_found) {
    std::string text;
    err = ReadWholeFile(filePath, text);
    if (!err) {
      // Decoding into a copy keeps a failed load from leaving half its values
      // in the record that other parts already hold.
      ClientConfig decoded = c.cfg ? *c.cfg : ClientConfig{};
      err = Decode(text, decoded);
      if (!err) {
        if (c.cfg) {
          *c.cfg = std::move(decoded);
        } else {
          c.cfg = std::make_shared<ClientConfig>(std::move(decoded));
        }
        return {c.cfg, std::nullopt};
      }
    }
  }
  c.cfg = std::make_shared<ClientConfig>(Defaults());
  return {c.cfg, err};
}

std::shared_ptr<ClientConfig> GetConfig() {
  Current& c = current();
  std::lock_guard lock(c.mu);
  if (!c.cfg) util::Panic(CfgNotLoadError.message());
  return c.cfg;
}

util::Status SaveConfig(const ClientConfig& cfg, const std::string& path) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const std::string& value = cfg.*kFields[i].member;
    if (i >= kAlwaysWritten && value.empty()) continue;
    out << YAML::Key << kFields[i].key << YAML::Value;
    // The automatic style leaves a carriage return unescaped; force escapes
    // so every value stays on its own line.
    if (NeedsEscapes(value)) out << YAML::DoubleQuoted;
    out << value;
  }
  out << YAML::EndMap;
  if (!out.good()) return util::Fail("yaml: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return WriteOwnerOnlyFile(path, text);
}

void ResetConfigForTest() {
  Current& c = current();
  std::lock_guard lock(c.mu);
  c.cfg.reset();
  c.dir.clear();
}

TlsFiles ResolveTlsFiles(const ClientConfig& cfg) {
  fs::path dir;
  {
    Current& c = current();
    std::lock_guard lock(c.mu);
    dir = c.dir;
  }
  auto resolve = [&dir](const std::string& configured, const char* fallback) {
    fs::path p = configured.empty() ? fs::path(fallback) : fs::path(configured);
    if (p.is_relative()) p = dir / p;
    return p.string();
  };
  return TlsFiles{resolve(cfg.TlsCertFile, "quobel-client.crt"),
                  resolve(cfg.TlsKeyFile, "quobel-client.key"),
                  resolve(cfg.TlsCaFile, "quobel-ca.pem")};
}

}  // namespace quobel::config

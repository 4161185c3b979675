/*
 * Checks how the client's YAML settings are loaded, installed as the process-wide record, saved
 * again and turned into TLS file paths. Load tests write a file into a scratch directory, pass its
 * path to LoadConfig and compare the returned record field by field; save tests read the raw bytes
 * back. The current record is shared state, and a later load decodes into it, so the fixture
 * resets it around each test and the loops reset it between cases. A load that fails still returns
 * a record, filled with the built-in defaults, next to the error.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "config/config_for_test.h"
#include "quobel/build_config.h"
#include "util/panic.h"

namespace quobel::config {
namespace {

namespace fs = std::filesystem;

ClientConfig Defaults() {
  ClientConfig c;
  c.ServerAddr = std::string(build::kDefaultServerHost) + ":5432";
  c.LogTo = "file";
  c.LogLevel = "error";
  return c;
}

// Uses EXPECT rather than ASSERT so that one run reports all differing fields. A field added to
// ClientConfig needs a line here, or the load and round-trip tests will not notice when it gets
// lost.
void ExpectSame(const ClientConfig& want, const ClientConfig& got) {
  EXPECT_EQ(want.ServerAddr, got.ServerAddr);
  EXPECT_EQ(want.AuthToken, got.AuthToken);
  EXPECT_EQ(want.UpdateEndpoint, got.UpdateEndpoint);
  EXPECT_EQ(want.LogTo, got.LogTo);
  EXPECT_EQ(want.LogLevel, got.LogLevel);
  EXPECT_EQ(want.TlsCertFile, got.TlsCertFile);
  EXPECT_EQ(want.TlsKeyFile, got.TlsKeyFile);
  EXPECT_EQ(want.TlsCaFile, got.TlsCaFile);
  EXPECT_EQ(want.ToolboxListen, got.ToolboxListen);
}

class ConfigTest : public ::testing::Test {
 protected:
  // The reset matters because the loaded record is process-wide: GetConfigCrashesBeforeAnyLoad
  // needs it gone, and other tests would decode on top of an earlier one. The random number in the
  // name keeps test processes running side by side apart.
  void SetUp() override {
    ResetConfigForTest();
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quobel-config-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ResetConfigForTest();
    fs::remove_all(dir_);
  }

  // Binary mode prevents newline translation on Windows, which the exact sizes in the limit test
  // depend on. The temporary stream closes at the end of its statement, so the content is written
  // out before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static fs::perms Mode(const std::string& path) { return fs::status(path).permissions(); }

  fs::path dir_;
};

TEST_F(ConfigTest, GetConfigCrashesBeforeAnyLoad) {
  try {
    GetConfig();
    FAIL() << "GetConfig returned without a loaded configuration";
  } catch (const util::PanicError& e) {
    EXPECT_EQ(e.value(), "config not loade");
    EXPECT_EQ(e.value(), CfgNotLoadError.message());
  }
}

enum class Outcome { Ok, EndOfInput, OtherError };

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  Outcome outcome;
  ClientConfig want;
};

TEST_F(ConfigTest, LoadIntoFreshRecord) {
  ClientConfig onlyAddr;
  onlyAddr.ServerAddr = "127.0.0.1:7000";
  // Positional, so the values must follow the member order of ClientConfig; the "all keys" text
  // below lists its keys in that same order.
  ClientConfig full{"h:1",   "tok",    "https://u", "stdout", "debug",
                    "c.crt", "/k.key", "ca.pem",    "0.0.0.0"};
  ClientConfig nulls;
  nulls.LogTo = "stdout";
  // Plain scalars are taken as text without YAML typing: `5432` arrives as the string "5432" and
  // `true` as "true".
  ClientConfig numeric;
  numeric.ServerAddr = "5432";
  numeric.AuthToken = "true";

  // Once a document decodes, even the empty one after `---`, keys it does not set are expected as
  // in a default-constructed record, not as in Defaults(). Defaults() is wanted when nothing
  // decodes. A missing file counts as success, while an existing file without a document reports
  // end of input.
  const LoadCase cases[] = {
      {"missing", std::nullopt, Outcome::Ok, Defaults()},
      {"empty", "", Outcome::EndOfInput, Defaults()},
      {"blank and comments", "  \n# nothing here\n\n", Outcome::EndOfInput, Defaults()},
      {"only server_addr", "server_addr: 127.0.0.1:7000\n", Outcome::Ok, onlyAddr},
      {"unknown key", "server_addr: 127.0.0.1:7000\nfoo: bar\n", Outcome::Ok, onlyAddr},
      {"all keys",
       "server_addr: h:1\nauth_token: tok\nupdate_endpoint: https://u\nlog_to: stdout\n"
       "log_level: debug\ntls_cert_file: c.crt\ntls_key_file: /k.key\ntls_ca_file: ca.pem\n"
       "toolbox_listen: 0.0.0.0\n",
       Outcome::Ok, full},
      {"null values", "auth_token: ~\nserver_addr: null\nlog_to: stdout\nlog_level:\n", Outcome::Ok,
       nulls},
      {"scalars taken as written", "server_addr: 5432\nauth_token: true\n", Outcome::Ok, numeric},
      {"explicit empty document", "---\n", Outcome::Ok, ClientConfig{}},
      {"only the first document", "server_addr: 127.0.0.1:7000\n---\nserver_addr: other:1\n",
       Outcome::Ok, onlyAddr},
      {"broken flow", "server_addr: [127.0.0.1\n", Outcome::OtherError, Defaults()},
      {"bad indentation", "server_addr: a\n  auth_token: b\n", Outcome::OtherError, Defaults()},
      {"not a mapping", "just some text\n", Outcome::OtherError, Defaults()},
      {"a list", "- server_addr: a\n", Outcome::OtherError, Defaults()},
      {"mapping as value", "server_addr:\n  host: a\n", Outcome::OtherError, Defaults()},
      {"duplicate key", "log_to: a\nlog_to: b\n", Outcome::OtherError, Defaults()},
      // Bytes that no YAML writer can give back as they were.
      {"value not UTF-8",
       "auth_token: tok\xff\xfe"
       "en\n",
       Outcome::OtherError, Defaults()},
      {"value with an encoded surrogate", "auth_token: \"\xed\xa0\x80\"\n", Outcome::OtherError,
       Defaults()},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A load decodes into the current record, so without this reset the keys of one case could
    // leak into the next.
    ResetConfigForTest();
    std::string path = (dir_ / "quobel.conf").string();
    fs::remove(path);
    if (c.content) Write("quobel.conf", *c.content);

    LoadResult r = LoadConfig(path);

    ASSERT_NE(r.cfg, nullptr);
    // The returned record is the installed one even after an error, so callers of GetConfig() see
    // the defaults too.
    EXPECT_EQ(r.cfg, GetConfig());
    ExpectSame(c.want, *r.cfg);
    switch (c.outcome) {
      case Outcome::Ok:
        // The streamed part is evaluated just when the expectation fails, so reading err here is
        // fine although it is empty on success.
        EXPECT_FALSE(r.err.has_value()) << r.err->message();
        break;
      case Outcome::EndOfInput:
        ASSERT_TRUE(r.err.has_value());
        EXPECT_EQ(*r.err, EndOfInputError);
        break;
      case Outcome::OtherError:
        ASSERT_TRUE(r.err.has_value());
        EXPECT_FALSE(*r.err == EndOfInputError);
        EXPECT_FALSE(r.err->message().empty());
        break;
    }
    EXPECT_EQ(fs::exists(path), c.content.has_value());
  }
}

TEST_F(ConfigTest, UnreadableFileGivesDefaultsAndError) {
  fs::create_directory(dir_ / "conf-dir");
  LoadResult r = LoadConfig((dir_ / "conf-dir").string());
  ASSERT_TRUE(r.err.has_value());
  ExpectSame(Defaults(), *r.cfg);
}

// A file of exactly `size` bytes that sets server_addr, padded with a comment.
std::string PaddedConfig(size_t size) {
  std::string text = "server_addr: 127.0.0.1:7000\n#";
  // Resizing to size - 1 leaves room for the final newline. The fixed text takes 29 bytes, so size
  // must be at least 30: a smaller one would cut into the setting, and 0 would wrap around.
  text.resize(size - 1, 'x');
  return text + "\n";
}

TEST_F(ConfigTest, FileAboveTheSizeLimitIsRefusedUnparsed) {
  const std::string atLimit = Write("limit.conf", PaddedConfig(kMaxConfigFileBytes));
  LoadResult r = LoadConfig(atLimit);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.cfg->ServerAddr, "127.0.0.1:7000");

  // One byte more, and also a device that never ends where the system has
  // one: refused with the path and the limit in the error, without reading on.
  std::vector<std::string> tooLarge{Write("big.conf", PaddedConfig(kMaxConfigFileBytes + 1))};
  if (fs::is_character_file("/dev/zero")) tooLarge.push_back("/dev/zero");
  for (const std::string& path : tooLarge) {
    SCOPED_TRACE(path);
    ResetConfigForTest();
    r = LoadConfig(path);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->message().find(path), std::string::npos) << r.err->message();
    EXPECT_NE(r.err->message().find(std::to_string(kMaxConfigFileBytes)), std::string::npos)
        << r.err->message();
    ExpectSame(Defaults(), *r.cfg);
  }
}

TEST_F(ConfigTest, ReloadDecodesIntoCurrentRecord) {
  auto first = LoadConfig(Write("a.conf", "server_addr: a:1\nauth_token: tok\nlog_to: stdout\n"));
  ASSERT_FALSE(first.err);

  // Keys in the second file overwrite and the rest survive: log_to goes from stdout to file,
  // log_level becomes info, and the address and token of a.conf stay. Holders of first.cfg see the
  // change, as the record is the same object.
  auto second = LoadConfig(Write("b.conf", "log_level: info\nlog_to: file\n"));
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.cfg, first.cfg);
  EXPECT_EQ(first.cfg->ServerAddr, "a:1");
  EXPECT_EQ(first.cfg->AuthToken, "tok");
  EXPECT_EQ(first.cfg->LogTo, "file");
  EXPECT_EQ(first.cfg->LogLevel, "info");

  // A failed reload installs fresh defaults and leaves the old record as it was,
  // not half-decoded.
  auto third = LoadConfig(Write("c.conf", "auth_token: other\nserver_addr: [x\n"));
  ASSERT_TRUE(third.err);
  EXPECT_NE(third.cfg, first.cfg);
  EXPECT_EQ(GetConfig(), third.cfg);
  ExpectSame(Defaults(), *third.cfg);
  // `auth_token: other` is valid and stands before the broken line, so decoding straight into the
  // live record would have left "other" here.
  EXPECT_EQ(first.cfg->AuthToken, "tok");
}

TEST_F(ConfigTest, SaveWritesDesignedKeysInOrder) {
  ClientConfig c;
  c.ServerAddr = "127.0.0.1:7000";
  c.LogTo = "stdout";
  c.LogLevel = "info";
  std::string path = (dir_ / "out.conf").string();
  // The first five keys are written even when empty, as `""`, while the TLS keys and
  // toolbox_listen are left out as long as they have no value.
  ASSERT_TRUE(SaveConfig(c, path));
  EXPECT_EQ(Slurp(path),
            "server_addr: 127.0.0.1:7000\n"
            "auth_token: \"\"\n"
            "update_endpoint: \"\"\n"
            "log_to: stdout\n"
            "log_level: info\n");

  c.TlsKeyFile = "certs/client.key";
  ASSERT_TRUE(SaveConfig(c, path));
  EXPECT_EQ(Slurp(path),
            "server_addr: 127.0.0.1:7000\n"
            "auth_token: \"\"\n"
            "update_endpoint: \"\"\n"
            "log_to: stdout\n"
            "log_level: info\n"
            "tls_key_file: certs/client.key\n");
}

TEST_F(ConfigTest, SaveAndLoadRoundTripAnyText) {
  // Texts that a YAML reader could take for something else if written bare, plus control
  // characters, line breaks and values long enough to be folded. The NUL entry passes its length
  // of 8, because the constructor would otherwise stop after "nul".
  const std::string values[] = {
      "",
      "plain",
      "null",
      "~",
      "true",
      "0x1F",
      "123",
      " lead and trail ",
      "a: b",
      "#comment",
      "tail #x",
      "- item",
      "'single",
      "\"double",
      "*alias",
      "&anchor",
      "!tag",
      "%dir",
      "{flow",
      "[flow",
      "|block",
      ">folded",
      "---",
      "line\nbreak",
      "cr\rreturn",
      "crlf\r\n",
      "tab\there",
      std::string("nul\0byte", 8),
      "\x01\x7f",
      "\\back\\slash",
      "中文 令牌",
      "\xc2\xa0nbsp",
      std::string(3000, 'x'),
      "word " + std::string(200, 'w') + " word " + std::string(200, 'v'),
  };
  std::string path = (dir_ / "rt.conf").string();
  for (const std::string& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    // The added letters move the special characters away from the end and from the start: for
    // `#comment` the token is `#commentt` and log_to is `x#comment`.
    ClientConfig c{v, v + "t", v, "x" + v, v, v, v, v, v};
    ASSERT_TRUE(SaveConfig(c, path));
    std::string text = Slurp(path);
    // One `key: value` line per key, whatever the value holds; a raw CR would
    // break the line for editors and other readers.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), v.empty() ? 5 : 9) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    // A key left out of the file would keep its earlier value in a reused record, so the
    // comparison needs a fresh one.
    ResetConfigForTest();
    LoadResult r = LoadConfig(path);
    ASSERT_FALSE(r.err) << r.err->message() << "\n" << text;
    ExpectSame(c, *r.cfg);
  }
}

TEST_F(ConfigTest, SaveRestrictsFileToOwner) {
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  ClientConfig c = Defaults();
  c.AuthToken = "secret";

  std::string fresh = (dir_ / "new.conf").string();
  ASSERT_TRUE(SaveConfig(c, fresh));
  EXPECT_EQ(Mode(fresh), ownerOnly);

  // Saving must also narrow the rights of a file that already exists, here from 0777 to 0600, and
  // not just choose them at creation.
  std::string loose = Write("loose.conf", "auth_token: old\n");
  fs::permissions(loose, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  ASSERT_TRUE(SaveConfig(c, loose));
  EXPECT_EQ(Mode(loose), ownerOnly);
  EXPECT_NE(Slurp(loose).find("auth_token: secret\n"), std::string::npos);
}

TEST_F(ConfigTest, SaveFailureIsReturned) {
  util::Status s = SaveConfig(Defaults(), (dir_ / "no-such-dir" / "q.conf").string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no-such-dir"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(ConfigTest, TlsFilesResolveBesideLoadedFile) {
  fs::path confDir = dir_ / "conf";
  fs::create_directories(confDir);
  LoadResult r = LoadConfig((confDir / "quobel.conf").string());  // missing: defaults
  ASSERT_FALSE(r.err);

  // Even a load that found no file fixes the directory for TLS names; unset fields fall back to
  // fixed file names inside it.
  TlsFiles byDefault = ResolveTlsFiles(*r.cfg);
  EXPECT_EQ(byDefault.cert, (confDir / "quobel-client.crt").string());
  EXPECT_EQ(byDefault.key, (confDir / "quobel-client.key").string());
  EXPECT_EQ(byDefault.ca, (confDir / "quobel-ca.pem").string());

  // A changed copy that was not installed still resolves beside the loaded file. The relative
  // certificate path is joined to that directory, the absolute key path is kept as it is, and the
  // unset CA keeps its default name.
  ClientConfig c = *r.cfg;
  c.TlsCertFile = "certs/me.crt";
  c.TlsKeyFile = (dir_ / "elsewhere.key").string();
  TlsFiles set = ResolveTlsFiles(c);
  EXPECT_EQ(set.cert, (confDir / "certs/me.crt").string());
  EXPECT_EQ(set.key, (dir_ / "elsewhere.key").string());
  EXPECT_EQ(set.ca, (confDir / "quobel-ca.pem").string());
}

}  // namespace
}  // namespace quobel::config

#pragma once

// Test support for the updater: a local HTTPS update service with a test CA
// made at run time, a recording shared state, a log sink that can be waited
// on, and a temporary folder holding a small executable to update.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_program.h"
#include "log/log.h"
#include "log/writer.h"
#include "state/state.h"
#include "state/state_manager.h"
#include "update/check_version.h"

namespace quobel::update::testing {

namespace fs = std::filesystem;

// The C runtime's environment, set and removed the same way on both systems.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}
using namespace std::chrono_literals;

// Long enough never to fire on a working run; waits end as soon as the event
// happens.
inline constexpr auto kWait = 15s;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

class TempDir {
 public:
  explicit TempDir(const char* prefix = "quobel-update") {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / fmt::format("{}-{:08x}", prefix, rd());
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A CA and a server certificate for 127.0.0.1 / localhost, made once per test
// process with the openssl command-line tool (by the build on Windows).
struct TestPki {
  fs::path ca, serverCert, serverKey;

  static const TestPki& Get() {
#ifdef QUOBEL_TEST_CERTS_DIR
    // Made by the build (tests/support), where the tests run under wine and
    // no shell starts the openssl tool.
    static const TestPki pki{fs::path(QUOBEL_TEST_CERTS_DIR) / "ca.pem",
                             fs::path(QUOBEL_TEST_CERTS_DIR) / "server-chain.pem",
                             fs::path(QUOBEL_TEST_CERTS_DIR) / "server.key"};
#else
    static TempDir dir("quobel-update-pki");
    static const TestPki pki = make(dir.path());
#endif
    return pki;
  }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + cmd);
    }
  }

  static TestPki make(const fs::path& d) {
    const std::string q = "'" + d.string() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    WriteFile(d / "server.ext",
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run("openssl req -x509" + ec + " -days 2 -subj '/CN=Quobel Update Test CA'" + " -keyout " + q +
        "ca.key' -out " + q + "ca.pem'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    run("openssl req" + ec + " -subj '/CN=127.0.0.1' -keyout " + q + "server.key' -out " + q +
        "server.csr'");
    run("openssl x509 -req -days 2 -set_serial 2 -in " + q + "server.csr' -CA " + q +
        "ca.pem' -CAkey " + q + "ca.key' -extfile " + q + "server.ext' -out " + q + "server.pem'");
    return TestPki{d / "ca.pem", d / "server.pem", d / "server.key"};
  }
};

// How the service answers a check.
struct CheckAnswer {
  int status = 200;
  std::string body = R"({"code":200,"msg":"ok","data":{"packages":[]}})";
  bool stall = false;  // answer nothing until the service is destroyed
};

// How the service serves one package path.
struct PackageAnswer {
  enum class Framing { Length, Chunked, UntilClose };
  int status = 200;
  std::string body;
  Framing framing = Framing::Length;
  bool stallHalfway = false;  // send half of the body, then nothing more
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
};

inline std::string CheckBody(const std::vector<DeskPackageInfo>& packages, int code = 200,
                             const std::string& msg = "ok") {
  std::string list;
  for (const auto& p : packages) {
    if (!list.empty()) list += ",";
    list += fmt::format(
        R"({{"appId":"{}","os":"{}","arch":"{}","version":"{}","upgradeType":"{}","pkgUrl":"{}","pkgHash":"{}"}})",
        p.AppId, p.OS, p.Arch, p.Version, p.UpgradeType, p.PkgUrl, p.PkgHash);
  }
  return fmt::format(R"({{"code":{},"msg":"{}","data":{{"packages":[{}]}}}})", code, msg, list);
}

// The update service on 127.0.0.1, over HTTPS with the test CA: the check end
// point at its designed path, packages under /pkg/<name>, and /redirect/<name>
// answering 302 to /pkg/<name>. Scripted per test; safe to script while it
// serves.
class UpdateService {
 public:
  UpdateService()
      : server_(TestPki::Get().serverCert.string().c_str(),
                TestPki::Get().serverKey.string().c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("SSLServer: bad certificate or key");
    server_.Post(kCheckVersionPath,
                 [this](const httplib::Request& req, httplib::Response& res) { check(req, res); });
    server_.Get(R"(/pkg/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { package(req, res); });
    server_.Get(R"(/redirect/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/pkg/" + req.matches[1].str());
    });
    // One request per connection: a body without length ends only when the
    // server closes.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, and the library has no
    // event for that: spin briefly on its flag.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::yield();
    }
  }

  ~UpdateService() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  int Port() const { return port_; }
  std::string CheckUrl() const { return Url(kCheckVersionPath); }
  std::string Url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  std::string PackageUrl(const std::string& name) const { return Url("/pkg/" + name); }
  static std::string CaFile() { return TestPki::Get().ca.string(); }

  void SetCheck(CheckAnswer answer) {
    std::lock_guard lk(mu_);
    check_ = std::move(answer);
  }
  void SetPackage(const std::string& name, PackageAnswer answer) {
    std::lock_guard lk(mu_);
    packages_[name] = std::move(answer);
  }

  std::vector<RecordedRequest> Checks() const {
    std::lock_guard lk(mu_);
    return checks_;
  }
  int Downloads(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(name);
    return it == downloads_.end() ? 0 : it->second;
  }
  bool WaitChecks(std::size_t n, std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return checks_.size() >= n; });
  }

 private:
  void record(const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    checks_.push_back(std::move(r));
  }

  void holdUntilReleased() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
  }

  void check(const httplib::Request& req, httplib::Response& res) {
    CheckAnswer answer;
    {
      std::lock_guard lk(mu_);
      record(req);
      answer = check_;
    }
    cv_.notify_all();
    if (answer.stall) holdUntilReleased();
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }

  void package(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1].str();
    PackageAnswer answer;
    {
      std::lock_guard lk(mu_);
      ++downloads_[name];
      auto it = packages_.find(name);
      if (it == packages_.end()) {
        res.status = 404;
        res.set_content("no such package", "text/plain");
        return;
      }
      answer = it->second;
    }
    res.status = answer.status;
    auto body = std::make_shared<std::string>(answer.body);
    if (answer.stallHalfway) {
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              sink.write(body->data(), body->size() / 2);
              return true;
            }
            holdUntilReleased();
            return false;
          });
      return;
    }
    // Several pieces, so that a reader sees the body arrive in parts.
    auto provide = [body](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(10000, body->size() - offset);
      return sink.write(body->data() + offset, n);
    };
    switch (answer.framing) {
      case PackageAnswer::Framing::Length:
        res.set_content(*body, "application/octet-stream");
        break;
      case PackageAnswer::Framing::Chunked:
        res.set_chunked_content_provider("application/octet-stream", provide);
        break;
      case PackageAnswer::Framing::UntilClose:
        res.set_content_provider("application/octet-stream", provide);
        break;
    }
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  CheckAnswer check_;
  std::map<std::string, PackageAnswer> packages_;
  std::vector<RecordedRequest> checks_;
  std::map<std::string, int> downloads_;
};

// The process-wide state for one test: a real StateManager without a
// controller, behind a layer that records every update-status and
// server-version change in order. Installed on construction, removed on
// destruction.
class RecordingState final : public state::State {
 public:
  RecordingState() : inner_(state::NewStatManager(state::Version, nullptr)) {}

  static std::shared_ptr<RecordingState> Install() {
    auto s = std::make_shared<RecordingState>();
    state::SetStateManager(s);
    return s;
  }

  std::string GetClientVersion() override { return inner_->GetClientVersion(); }
  std::string GetConnStatus() override { return inner_->GetConnStatus(); }
  std::string GetServerVersion() override { return inner_->GetServerVersion(); }
  std::vector<entity::Tunnel> GetTunnels() override { return inner_->GetTunnels(); }
  state::UpdateStatus GetUpdateStatus() override { return inner_->GetUpdateStatus(); }
  void SetConnStatus(const std::string& s) override { inner_->SetConnStatus(s); }
  void SetTunnels(const std::vector<entity::Tunnel>& t) override { inner_->SetTunnels(t); }
  void Shutdown(const std::string& m) override { inner_->Shutdown(m); }

  void SetServerVersion(const std::string& version) override {
    if (crashOnServerVersion_) throw std::runtime_error("state exploded");
    inner_->SetServerVersion(version);
    push("server " + version);
  }
  void SetUpdateStatus(state::UpdateStatus status) override {
    inner_->SetUpdateStatus(status);
    push(fmt::format("status {}", status));
  }

  void CrashOnServerVersion() { crashOnServerVersion_ = true; }

  // "status <n>" and "server <version>", in the order they were set.
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool WaitEvents(std::size_t n, std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
  }

 private:
  void push(std::string e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  std::shared_ptr<state::StateManager> inner_;
  std::atomic<bool> crashOnServerVersion_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline std::string StatusEvent(state::UpdateStatus s) { return fmt::format("status {}", s); }

// Takes the log's lines for the life of the object.
class LogCapture final : public log::Writer {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    log::SetLogLevel(log::Level::Info);
    c->previous_ = log::SetOutput(c);
    return c;
  }
  void Uninstall() { log::SetOutput(previous_); }

  util::Result<std::size_t> Write(std::string_view b) override {
    {
      std::lock_guard lk(mu_);
      text_.append(b);
    }
    cv_.notify_all();
    return b.size();
  }

  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  std::size_t Count(const std::string& part) const {
    const std::string t = Text();
    std::size_t n = 0;
    for (auto pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + 1)) ++n;
    return n;
  }
  bool WaitFor(const std::string& part, std::size_t times = 1,
               std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t n = 0;
      for (auto pos = text_.find(part); pos != std::string::npos; pos = text_.find(part, pos + 1)) {
        ++n;
      }
      return n >= times;
    });
  }

 private:
  std::shared_ptr<log::Writer> previous_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

// The stand-in program (stand_in.cpp), built beside the tests.
inline const fs::path kStandIn = QUOBEL_UPDATE_STAND_IN;

// A copy of the stand-in program that prints `version`, padded at its end to
// `size` bytes so that it downloads in many pieces.
inline std::string ProgramPrinting(const std::string& version, std::size_t size = 0) {
  static const std::string marker = "QUOBEL-STAND-IN-VERSION:";
  std::string s = ReadFile(kStandIn);
  const std::size_t at = s.find(marker);
  if (at == std::string::npos || s.find(marker, at + 1) != std::string::npos ||
      version.size() >= 64 - marker.size()) {
    throw std::runtime_error("no single version field in " + kStandIn.string());
  }
  s.replace(at + marker.size(), version.size() + 1, version + '\0');
  if (size > s.size()) s.append(size - s.size(), '\0');
  return s;
}

// A temporary folder with a real program standing in for the running client
// (P), so installs never touch the test binary.
class InstallDir {
 public:
  InstallDir() : exe_(dir_.path() / fs::path("quobel").replace_extension(kStandIn.extension())) {
    WriteFile(exe_, ProgramPrinting("old-4.0.4"));
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }
  const fs::path& dir() const { return dir_.path(); }
  const fs::path& exe() const { return exe_; }
  fs::path tmp() const { return exe_.string() + ".tmp"; }
  fs::path old() const { return exe_.string() + ".old"; }

  // What P prints when started, or "" when it cannot be started.
  std::string Run() const {
    auto p = ChildProgram::Start(exe_, {});
    if (!p) return "";
    std::string printed = p->ReadLine();
    return p->Finish() == 0 ? printed : "";
  }
  // P started and kept running until the result's Finish.
  std::unique_ptr<ChildProgram> Start() const { return ChildProgram::Start(exe_, {"wait"}); }

 private:
  TempDir dir_;
  fs::path exe_;
};

}  // namespace quobel::update::testing

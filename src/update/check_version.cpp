/*
 * Builds the JSON body of a version check and turns the service's answer into an upgrade decision.
 * ReadCheckVersionAnswer drives the answer's path: HTTP status, DecodeCheckVersionResp, the
 * answer's own code, then ChooseDeskUpgrade; the first failing step ends it with an error.
 * Decoding parses the whole document first and then fills a default-constructed record through
 * Decoder. Nothing is kept between calls.
 */
#include "update/check_version.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quobel::update {
namespace {

using nlohmann::json;

// The decoder is strict about types but lenient about presence: a missing or
// null key leaves the field at its zero value.
class Decoder {
 public:
  util::Status Text(const json& obj, const char* key, std::string& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return typeError(key, "string", *v);
    out = v->get<std::string>();
    return {};
  }

  util::Status Integer(const json& obj, const char* key, std::int64_t& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return {};
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return {};
    }
    if (v->is_number_unsigned()) return util::Fail(fmt::format("field \"{}\" out of range", key));
    return typeError(key, "integer", *v);
  }

  util::Status Package(const json& v, DeskPackageInfo& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError("packages[]", "object", v);
    // The pairs hold pointers into `out`, so each key is decoded straight into its field. The
    // first wrong type ends the loop with the earlier fields already written.
    for (auto [key, field] : {std::pair{"appId", &out.AppId},
                              {"os", &out.OS},
                              {"arch", &out.Arch},
                              {"version", &out.Version},
                              {"upgradeType", &out.UpgradeType},
                              {"pkgUrl", &out.PkgUrl},
                              {"pkgHash", &out.PkgHash}}) {
      if (auto s = Text(v, key, *field); !s) return s;
    }
    return {};
  }

  util::Status Data(const json& obj, checkVersionData& out) {
    const json* data = find(obj, "data");
    if (data == nullptr) return {};
    if (!data->is_object()) return typeError("data", "object", *data);
    const json* packages = find(*data, "packages");
    if (packages == nullptr) return {};
    if (!packages->is_array()) return typeError("packages", "array", *packages);
    // One entry per array element, so a null element stays an empty package at its own index. As
    // the first element it means no update, because its version is empty.
    out.Packages.resize(packages->size());
    for (std::size_t i = 0; i < packages->size(); ++i) {
      if (auto s = Package((*packages)[i], out.Packages[i]); !s) return s;
    }
    return {};
  }

 private:
  // Folds an absent key and a null value into nullptr. The pointer leads into `obj`, so it holds
  // only while that document lives unchanged.
  static const json* find(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  static util::Status typeError(const char* key, const char* want, const json& got) {
    return util::Fail(
        fmt::format("field \"{}\": cannot decode {} as {}", key, got.type_name(), want));
  }
};

}  // namespace

checkVersionReq NewCheckVersionReq(const std::string& appVersion, const std::string& userId) {
  return checkVersionReq{
      .AppId = kDeskAppId,
      .AppVersion = appVersion,
      .Tags = {{"arch", "amd64"}, {"os", "windows"}},
      .UserId = userId,
  };
}

util::Result<std::string> EncodeCheckVersionReq(const checkVersionReq& req) {
  // ordered_json writes keys in the order they were added, so the order of the assignments below
  // is the order in the body.
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [k, v] : req.Tags) tags[k] = v;  // std::map iterates in ascending key order
  nlohmann::ordered_json body;
  body["app_id"] = req.AppId;
  body["app_version"] = req.AppVersion;
  body["tags"] = std::move(tags);
  body["user_id"] = req.UserId;
  // dump throws on text that is not valid UTF-8; the exception becomes an ordinary failure here.
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(e.what());
  }
}

util::Result<checkVersionResp> DecodeCheckVersionResp(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return util::Fail(e.what());
  }
  checkVersionResp resp;
  // A body of just `null` gives the zero record, whose code 0 ReadCheckVersionAnswer then refuses.
  if (doc.is_null()) return resp;
  if (!doc.is_object()) {
    return util::Fail(fmt::format("cannot decode {} as the check answer object", doc.type_name()));
  }
  Decoder d;
  // A failure returns only the error, so a half-filled `resp` never reaches the caller.
  if (auto s = d.Integer(doc, "code", resp.Code); !s) return tl::unexpected(s.error());
  if (auto s = d.Text(doc, "msg", resp.Msg); !s) return tl::unexpected(s.error());
  if (auto s = d.Data(doc, resp.Data); !s) return tl::unexpected(s.error());
  return resp;
}

DeskUpgradeResult ChooseDeskUpgrade(const std::vector<DeskPackageInfo>& packages,
                                    const std::string& ownVersion) {
  if (packages.empty()) return {};
  const DeskPackageInfo& pkg = packages.front();
  // Only inequality counts, not order: for own version "2.0" an offered "1.9" is an update too.
  if (pkg.Version.empty() || pkg.Version == ownVersion) return {};
  return DeskUpgradeResult{
      .HasUpdate = true,
      .Version = pkg.Version,
      .PkgUrl = pkg.PkgUrl,
      .UpgradeType = pkg.UpgradeType,
      .PkgHash = pkg.PkgHash,
  };
}

util::Result<DeskUpgradeResult> ReadCheckVersionAnswer(long status, std::string_view body,
                                                       const std::string& ownVersion) {
  if (status != 200) return util::Fail(fmt::format("服务器返回状态码 {}: {}", status, body));
  auto resp = DecodeCheckVersionResp(body);
  if (!resp) {
    return util::Fail(fmt::format("解析响应失败: {}, body: {}", resp.error().message(), body));
  }
  // This is the code inside the JSON, apart from the HTTP status. When missing it stays 0, so `{}`
  // decodes well but ends here with an empty message.
  if (resp->Code != 200) return util::Fail(fmt::format("服务端错误: {}", resp->Msg));
  return ChooseDeskUpgrade(resp->Data.Packages, ownVersion);
}

}  // namespace quobel::update

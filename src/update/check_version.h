#pragma once

// The records of the update service's version check and the choice of the
// offered package. Pure functions: no I/O, callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quobel::update {

inline constexpr const char* kCheckVersionPath = "/prod-api/system/upgradeconfig/checkVersion";
inline constexpr const char* kDeskAppId = "quobel_client_desk";

// The body of a check, encoded with its keys in field order.
struct checkVersionReq {
  std::string AppId;
  std::string AppVersion;
  std::map<std::string, std::string> Tags;  // keys ascending
  std::string UserId;
};

// One offered package.
struct DeskPackageInfo {
  std::string AppId;
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string UpgradeType;
  std::string PkgUrl;
  std::string PkgHash;
};

struct checkVersionData {
  std::vector<DeskPackageInfo> Packages;
};

// The service's answer. Absent or null fields keep their zero values.
struct checkVersionResp {
  std::int64_t Code = 0;
  std::string Msg;
  checkVersionData Data;
};

// The outcome of a check. A result without update has all fields empty.
struct DeskUpgradeResult {
  bool HasUpdate = false;
  std::string Version;
  std::string PkgUrl;
  std::string UpgradeType;
  std::string PkgHash;

  friend bool operator==(const DeskUpgradeResult&, const DeskUpgradeResult&) = default;
};

// The request of a desktop client of `appVersion`: app id, version, the
// {"arch":"amd64","os":"windows"} tags and the user id.
checkVersionReq NewCheckVersionReq(const std::string& appVersion, const std::string& userId);

// {"app_id":..,"app_version":..,"tags":{..},"user_id":..}; fails when a text
// is not valid UTF-8.
util::Result<std::string> EncodeCheckVersionReq(const checkVersionReq& req);

// Fails on malformed JSON and on a field of the wrong JSON type.
util::Result<checkVersionResp> DecodeCheckVersionResp(std::string_view body);

// The first package decides; the others are not looked at. It is an update
// when its version is not empty and differs from `ownVersion` byte for byte.
DeskUpgradeResult ChooseDeskUpgrade(const std::vector<DeskPackageInfo>& packages,
                                    const std::string& ownVersion);

// What a check makes of the service's answer, once received: the HTTP
// status, the JSON, its "code", then the choice of package. Errors carry the
// texts that the check returns.
util::Result<DeskUpgradeResult> ReadCheckVersionAnswer(long status, std::string_view body,
                                                       const std::string& ownVersion);

}  // namespace quobel::update

// The Windows form of an owner-only file: a protected DACL that grants the
// current user alone, on a new file and on one that had looser rights.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "config/private_file.h"

namespace quobel::config {
namespace {

namespace fs = std::filesystem;

std::string currentUserSid() {
  HANDLE token = nullptr;
  EXPECT_NE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token), 0);
  // The first query passes no buffer and is expected to fail; it is there to report the size,
  // since a SID has no fixed length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  EXPECT_NE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size), 0);
  ::CloseHandle(token);
  char* text = nullptr;
  ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

struct Dacl {
  bool isProtected = false;
  std::vector<std::pair<std::string, ACCESS_MASK>> allowed;  // SID text, rights
  int others = 0;                                            // entries of other kinds
};

// Turns the file's DACL into plain values that can be compared. `acl` points into the block owned
// by `sd`, so `sd` is freed after the loop, and the SIDs are copied out as text to outlive it.
Dacl readDacl(const fs::path& file) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  Dacl d;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  d.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL means unrestricted access in Windows. Here it leaves `allowed` empty, so the check
  // for exactly one entry fails as it should.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ::GetAce(acl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // The cast below is valid for plain allow entries alone. Entries of other types are counted
    // instead of dropped, so that the test can insist there are none.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++d.others;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* text = nullptr;
    ::ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text);
    d.allowed.emplace_back(text, allowed->Mask);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return d;
}

// Everyone may do everything: the looser rights an existing file may have.
void grantEveryone(const fs::path& file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // In SDDL, `D:P` is a protected DACL and the one entry allows (`A`) full file access (`FA`) to
  // Everyone (`WD`), whose SID reads S-1-1-0 in text form.
  ASSERT_NE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr),
            0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  // The API wants a non-const path, hence the cast; the temporary wide string lives until the call
  // returns. `acl` belongs to `sd`, which must not be freed before this.
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.wstring().c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrivateFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quobel-private-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all does not throw when a file turns out to be undeletable, so
    // teardown cannot hide the failure the test itself reports.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(PrivateFileWinTest, OnlyTheCurrentUserHoldsRightsAndTheFileStaysDeletable) {
  const std::string user = currentUserSid();
  struct Case {
    const char* name;
    bool existsLoose;
  };
  for (const Case& c : {Case{"new.conf", false}, Case{"loose.conf", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    if (c.existsLoose) {
      // The old text is longer than the new one, so a write that failed to truncate would leave a
      // tail for the slurp check to find.
      std::ofstream(file) << "auth_token: old and longer than the new content\n";
      grantEveryone(file);
      // Makes sure the loose rights really took hold; otherwise the case would prove no more than
      // the one for a new file.
      ASSERT_EQ(readDacl(file).allowed.front().first, "S-1-1-0");
    }
    ASSERT_TRUE(WriteOwnerOnlyFile(file.string(), "auth_token: secret\n"));
    // The access mask is not compared. The second write and the removal below try out in practice
    // that the owner kept enough rights.
    const Dacl d = readDacl(file);
    EXPECT_TRUE(d.isProtected) << "inherited entries would widen the rights";
    ASSERT_EQ(d.allowed.size(), 1u);
    EXPECT_EQ(d.allowed[0].first, user);
    EXPECT_EQ(d.others, 0);
    EXPECT_EQ(slurp(file), "auth_token: secret\n");
    // The owner can still replace and delete it.
    ASSERT_TRUE(WriteOwnerOnlyFile(file.string(), "auth_token: again\n"));
    std::error_code ec;
    EXPECT_TRUE(fs::remove(file, ec)) << ec.message();
  }
}

TEST_F(PrivateFileWinTest, NonAsciiPathsWork) {
  const fs::path file = dir_ / fs::path(u8"配置 ü") / "quobel.conf";
  fs::create_directories(file.parent_path());
  // The function takes its path as UTF-8 bytes. u8string() yields them whatever the ANSI code page
  // is, and the cast is needed where its characters are char8_t.
  ASSERT_TRUE(WriteOwnerOnlyFile(reinterpret_cast<const char*>(file.u8string().c_str()), "x: 1\n"));
  EXPECT_EQ(slurp(file), "x: 1\n");
}

}  // namespace
}  // namespace quobel::config

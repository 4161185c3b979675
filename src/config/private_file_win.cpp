#include <aclapi.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "config/private_file.h"
#include "util/wide_win.h"

namespace quobel::config {
namespace {

util::Error winError(const std::string& op, const std::string& path, DWORD code) {
  return util::Error(op + " " + path + ": " + util::WindowsErrorText(code));
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The SID of the user this process runs as, read from its token.
util::Result<std::vector<unsigned char>> currentUserSid() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
    return util::Fail("open process token: " + util::WindowsErrorText(::GetLastError()));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size) == 0) {
    return util::Fail("read process token: " + util::WindowsErrorText(::GetLastError()));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  const DWORD sidSize = ::GetLengthSid(user->User.Sid);
  std::vector<unsigned char> sid(sidSize);
  ::CopySid(sidSize, sid.data(), user->User.Sid);
  return sid;
}

// A DACL with one entry, full control for the current user, protected from
// the folder's inherited entries: the Windows form of permission bits 0600.
// The user's own SID rather than OWNER RIGHTS, which would also take the
// right to delete the file from its owner's other processes.
class OwnerOnlyDacl {
 public:
  util::Status Make(const std::string& path) {
    auto sid = currentUserSid();
    if (!sid) return util::Fail(sid.error());
    sid_ = std::move(*sid);
    const DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid_.data());
    acl_.resize(aclSize);
    if (::InitializeAcl(acl(), aclSize, ACL_REVISION) == 0 ||
        ::AddAccessAllowedAce(acl(), ACL_REVISION, GENERIC_ALL, sid_.data()) == 0 ||
        ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        ::SetSecurityDescriptorDacl(&sd_, TRUE, acl(), FALSE) == 0 ||
        ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0) {
      return util::Fail(winError("acl", path, ::GetLastError()));
    }
    return {};
  }

  // For a file that CreateFileW makes.
  SECURITY_ATTRIBUTES* Attributes() {
    sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd_, FALSE};
    return &sa_;
  }

  // Sets the DACL by path: wine keeps a handle's rights as the file was
  // created, so a file is first made empty, then restricted, then filled.
  util::Status Apply(const std::wstring& file, const std::string& path) {
    const DWORD rc =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl(), nullptr);
    if (rc != ERROR_SUCCESS) return util::Fail(winError("chmod", path, rc));
    return {};
  }

 private:
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

util::Status WriteOwnerOnlyFile(const std::string& path, const std::string& content) {
  OwnerOnlyDacl dacl;
  if (auto st = dacl.Make(path); !st) return st;
  const std::wstring wide = util::WidenUtf8(path);
  // Emptied (or made, with the DACL) before the rights change, so that the
  // content never sits in a file with looser rights.
  Handle empty(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, dacl.Attributes(), CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (empty.get() == INVALID_HANDLE_VALUE) {
    empty.release();
    return util::Fail(winError("open", path, ::GetLastError()));
  }
  empty.reset();
  if (auto st = dacl.Apply(wide, path); !st) return st;
  Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return util::Fail(winError("open", path, ::GetLastError()));
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (::WriteFile(file.get(), p, chunk, &n, nullptr) == 0) {
      return util::Fail(winError("write", path, ::GetLastError()));
    }
    p += n;
    left -= n;
  }
  if (::CloseHandle(file.release()) == 0)
    return util::Fail(winError("close", path, ::GetLastError()));
  return {};
}

}  // namespace quobel::config

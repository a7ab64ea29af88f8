/*
 * Wraps a token handle in AccessToken and reads or changes a few of its properties through the
 * advapi32 token calls. The factories open or duplicate a handle, adding TOKEN_QUERY to the
 * requested access of each returned handle so the queries below can read it, and return nothing
 * when a platform call fails. Variable-size queries go through QueryVariable's two-call pattern.
 * User aborts when such a query fails, while IntegrityLevel falls back to an all-ones value.
 */
#include "base/win/access_token.h"

#include <vector>

#include "base/check.h"
#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

namespace base::win {

namespace {

// The variable-size answer of GetTokenInformation for |klass|; empty when
// the query fails.
std::optional<std::vector<win32::BYTE>> QueryVariable(
    win32::HANDLE token, win32::TOKEN_INFORMATION_CLASS klass) {
  win32::DWORD size = 0;
  // The first call, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER to report the size;
  // success or any other error means there is nothing to read.
  if (win32::GetTokenInformation(token, klass, nullptr, 0, &size) ||
      win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::vector<win32::BYTE> buffer(size);
  // The second call passes exactly the size the first one reported.
  if (!win32::GetTokenInformation(token, klass, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  return buffer;
}

}  // namespace

AccessToken::AccessToken(win32::HANDLE token) : token_(token) {}

AccessToken::~AccessToken() = default;

std::optional<AccessToken> AccessToken::FromProcess(
    win32::HANDLE process, bool impersonation, win32::DWORD desired_access) {
  win32::HANDLE token = nullptr;
  if (!impersonation) {
    // TOKEN_QUERY is added so the accessors can read the token whatever the caller asked for.
    if (!win32::OpenProcessToken(process, desired_access | win32::TOKEN_QUERY,
                                 &token)) {
      return std::nullopt;
    }
    return AccessToken(token);
  }
  // For an impersonation token, the process token is opened with duplicate access only and then
  // copied as an impersonation token at identification level; only the copy is kept.
  if (!win32::OpenProcessToken(process, win32::TOKEN_DUPLICATE, &token)) {
    return std::nullopt;
  }
  // ScopedHandle closes the process token on every return path, including after a failed
  // duplication.
  ScopedHandle primary(token);
  win32::HANDLE impersonation_token = nullptr;
  if (!win32::DuplicateTokenEx(
          primary.Get(), desired_access | win32::TOKEN_QUERY, nullptr,
          win32::SecurityIdentification, win32::TokenImpersonation,
          &impersonation_token)) {
    return std::nullopt;
  }
  return AccessToken(impersonation_token);
}

std::optional<AccessToken> AccessToken::FromCurrentProcess(
    bool impersonation, win32::DWORD desired_access) {
  return FromProcess(win32::GetCurrentProcess(), impersonation, desired_access);
}

std::optional<AccessToken> AccessToken::FromToken(win32::HANDLE token,
                                                  win32::DWORD desired_access) {
  win32::HANDLE duplicate = nullptr;
  // Duplicating within the current process gives this object a handle of its own with TOKEN_QUERY
  // added, separate from the caller's handle.
  if (!win32::DuplicateHandle(
          win32::GetCurrentProcess(), token, win32::GetCurrentProcess(),
          &duplicate, desired_access | win32::TOKEN_QUERY, win32::FALSE, 0)) {
    return std::nullopt;
  }
  return AccessToken(duplicate);
}

Sid AccessToken::User() const {
  std::optional<std::vector<win32::BYTE>> buffer =
      QueryVariable(get(), win32::TokenUser);
  // User treats a failed query or an unreadable SID as fatal, unlike IntegrityLevel.
  CHECK(buffer);
  const auto* user = reinterpret_cast<const win32::TOKEN_USER*>(buffer->data());
  std::optional<Sid> sid = Sid::FromPSID(user->User.Sid);
  CHECK(sid);
  return *sid;
}

win32::DWORD AccessToken::IntegrityLevel() const {
  constexpr win32::DWORD kUnknown = 0xFFFFFFFF;
  std::optional<std::vector<win32::BYTE>> buffer =
      QueryVariable(get(), win32::TokenIntegrityLevel);
  if (!buffer) return kUnknown;
  const auto* label =
      reinterpret_cast<const win32::TOKEN_MANDATORY_LABEL*>(buffer->data());
  win32::PSID sid = label->Label.Sid;
  // At least one sub-authority is needed because the level is read from the last one; a label SID
  // with 2 sub-authorities yields the one at index 1.
  if (!win32::IsValidSid(sid) || *win32::GetSidSubAuthorityCount(sid) == 0) {
    return kUnknown;
  }
  return *win32::GetSidSubAuthority(sid,
                                    *win32::GetSidSubAuthorityCount(sid) - 1);
}

bool AccessToken::IsElevationTypeSplit() const {
  win32::DWORD type = 0;
  win32::DWORD size = 0;
  if (!win32::GetTokenInformation(get(), win32::TokenElevationType, &type,
                                  sizeof(type), &size)) {
    return false;
  }
  // The default type means no split; any other elevation type counts as split.
  return type != win32::TokenElevationTypeDefault;
}

std::optional<AccessToken> AccessToken::DuplicatePrimary(
    win32::DWORD desired_access) const {
  win32::HANDLE primary = nullptr;
  // The copy is a primary token with TOKEN_QUERY added, owned by the returned object.
  if (!win32::DuplicateTokenEx(get(), desired_access | win32::TOKEN_QUERY,
                               nullptr, win32::SecurityAnonymous,
                               win32::TokenPrimary, &primary)) {
    return std::nullopt;
  }
  return AccessToken(primary);
}

std::optional<bool> AccessToken::SetPrivilege(const std::u16string& name,
                                              bool enable) {
  win32::TOKEN_PRIVILEGES requested = {};
  // Resolves the privilege name to its locally unique id; an unknown name returns nothing.
  if (!win32::LookupPrivilegeValueW(nullptr, name.c_str(),
                                    &requested.Privileges[0].Luid)) {
    return std::nullopt;
  }
  requested.PrivilegeCount = 1;
  requested.Privileges[0].Attributes = enable ? win32::SE_PRIVILEGE_ENABLED : 0;
  win32::TOKEN_PRIVILEGES previous = {};
  win32::DWORD previous_size = 0;
  // AdjustTokenPrivileges can succeed yet set ERROR_NOT_ALL_ASSIGNED when the token lacks the
  // privilege, so the last error is checked even after success.
  if (!win32::AdjustTokenPrivileges(get(), win32::FALSE, &requested,
                                    sizeof(previous), &previous,
                                    &previous_size) ||
      win32::GetLastError() == win32::ERROR_NOT_ALL_ASSIGNED) {
    return std::nullopt;
  }
  // No entry in the previous state means nothing had to change: the
  // privilege already was as requested.
  const win32::DWORD attributes = previous.PrivilegeCount == 1
                                      ? previous.Privileges[0].Attributes
                                      : requested.Privileges[0].Attributes;
  // The result is the privilege's state before this call; for example, enabling a privilege that
  // is already enabled leaves the previous state empty, and the requested attributes then give
  // true.
  return (attributes & win32::SE_PRIVILEGE_ENABLED) != 0;
}

}  // namespace base::win

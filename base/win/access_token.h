// A process's or thread's access token, owned, with the queries and the
// privilege change the program makes on it.
#ifndef BASE_WIN_ACCESS_TOKEN_H_
#define BASE_WIN_ACCESS_TOKEN_H_

#include <optional>
#include <string>

#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "win32/types.h"

namespace base::win {

class AccessToken {
 public:
  // The token of |process|, opened with |desired_access| and TOKEN_QUERY.
  // With |impersonation|, an identification-level impersonation copy of it
  // instead. Empty on failure, the last error saying why.
  static std::optional<AccessToken> FromProcess(
      win32::HANDLE process, bool impersonation = false,
      win32::DWORD desired_access = 0);
  static std::optional<AccessToken> FromCurrentProcess(
      bool impersonation = false, win32::DWORD desired_access = 0);
  // Another handle to the token |token|, with |desired_access| and
  // TOKEN_QUERY.
  static std::optional<AccessToken> FromToken(win32::HANDLE token,
                                              win32::DWORD desired_access = 0);

  AccessToken(AccessToken&&) = default;
  AccessToken& operator=(AccessToken&&) = default;
  ~AccessToken();

  // The token's user. A token that cannot say is a fault that stops the
  // process.
  Sid User() const;
  // The integrity label's relative id (0x2000 medium, 0x3000 high, ...);
  // 0xFFFFFFFF when the query fails.
  win32::DWORD IntegrityLevel() const;
  // Whether the token is one half of an administrator's split token (the
  // full or the limited one); false when the query fails.
  bool IsElevationTypeSplit() const;

  // A primary token copied from this one.
  std::optional<AccessToken> DuplicatePrimary(
      win32::DWORD desired_access = 0) const;

  // Enables or disables the privilege |name| ("SeImpersonatePrivilege").
  // Gives whether it was enabled before; empty when the token lacks it or
  // the change fails.
  std::optional<bool> SetPrivilege(const std::u16string& name, bool enable);

  win32::HANDLE get() const { return token_.Get(); }

 private:
  explicit AccessToken(win32::HANDLE token);

  ScopedHandle token_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_TOKEN_H_

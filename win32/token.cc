/*
 * Keeps the process's token in one lazily loaded record guarded by a mutex. The first query after
 * a load or reload reads the two environment variables, and later queries return the cached
 * values.
 */
#include "win32/token.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32/text.h"

namespace win32 {

namespace {

struct Token {
  std::mutex lock;
  bool loaded = false;
  bool elevated = false;
  std::u16string user_sid;
};

Token& GetToken() {
  // The record is never deleted, so queries stay usable during static destruction at exit.
  static Token* token = new Token;
  return *token;
}

// Requires the token's lock.
void LoadLocked(Token& token) {
  if (token.loaded) return;
  const char* elevated = getenv(kTokenElevatedVariable);
  // Only exactly "1" elevates: "0", "true" or an empty value leave the token limited.
  token.elevated = elevated && strcmp(elevated, "1") == 0;
  const char* sid = getenv(kTokenUserSidVariable);
  // An empty SID variable counts as unset and falls back to the interactive user.
  token.user_sid = sid && *sid ? Utf8ToUtf16(sid) : InteractiveUserSid();
  token.loaded = true;
}

}  // namespace

std::u16string InteractiveUserSid() {
  // The result is kMachineDomainSid followed by "-1001".
  return std::u16string(kMachineDomainSid) + u"-" +
         Utf8ToUtf16(std::to_string(kInteractiveUserRid));
}

std::u16string CurrentUserSid() {
  Token& token = GetToken();
  std::lock_guard<std::mutex> guard(token.lock);
  LoadLocked(token);
  return token.user_sid;
}

bool IsCurrentProcessElevated() {
  Token& token = GetToken();
  std::lock_guard<std::mutex> guard(token.lock);
  LoadLocked(token);
  return token.elevated;
}

void SetCurrentProcessElevatedForTesting(bool elevated) {
  Token& token = GetToken();
  std::lock_guard<std::mutex> guard(token.lock);
  // Loading first sets loaded, so a later lazy load cannot overwrite the elevation set here.
  LoadLocked(token);
  token.elevated = elevated;
  if (elevated) {
    setenv(kTokenElevatedVariable, "1", 1);
  } else {
    unsetenv(kTokenElevatedVariable);
  }
}

void ReloadTokenForTesting() {
  Token& token = GetToken();
  std::lock_guard<std::mutex> guard(token.lock);
  // Only the flag is cleared; the next query reads the environment again.
  token.loaded = false;
}

}  // namespace win32

#include "base/debug/crash_logging_switches.h"

#include <cstdio>
#include <deque>
#include <string>

#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"

namespace base::debug {

namespace {

constexpr uint32_t kSwitchCapacity = 64;

constinit StaticCrashKeyString<4> g_num_switches("num-switches");

// A numbered switch key with its own name text, which the annotation
// refers to.
struct SwitchKey {
  explicit SwitchKey(size_t number) {
    std::snprintf(name, sizeof(name), "switch-%zu", number);
  }
  SwitchKey(const SwitchKey&) = delete;
  SwitchKey& operator=(const SwitchKey&) = delete;

  char name[32];
  StaticCrashKeyString<kSwitchCapacity> key{name};
};

struct SwitchKeys {
  Lock lock;
  // A deque never moves its elements, and the annotation list holds on to
  // them; it only grows.
  std::deque<SwitchKey> keys;  // guarded by lock
};

SwitchKeys& GetSwitchKeys() {
  static SwitchKeys* keys = new SwitchKeys;
  return *keys;
}

}  // namespace

void RecordSwitchesAsCrashKeys(const CommandLine& command_line) {
  const CommandLine::StringVector& argv = command_line.argv();
  const size_t entries = argv.empty() ? 0 : argv.size() - 1;
  g_num_switches.Set(std::to_string(entries));

  SwitchKeys& switch_keys = GetSwitchKeys();
  AutoLock hold(switch_keys.lock);
  size_t i = 0;
  for (; i < entries; ++i) {
    if (switch_keys.keys.size() < i + 1) switch_keys.keys.emplace_back(i + 1);
    switch_keys.keys[i].key.Set(WideToUTF8(argv[i + 1]));
  }
  for (; i < switch_keys.keys.size(); ++i) switch_keys.keys[i].key.Clear();
}

}  // namespace base::debug

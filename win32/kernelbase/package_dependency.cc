/*
 * Records package-dependency requests in one mutex-guarded process-wide State instead of acting on
 * them. TryCreatePackageDependency checks its arguments, numbers a new record and hands back its
 * id as a process-heap string. AddPackageDependency and DeletePackageDependency look a record up
 * by that id. The test functions copy the records out, or clear them and set the result that later
 * valid creates return.
 */
#include "win32/kernelbase/package_dependency.h"

#include <cstring>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/heap_alloc.h"

namespace win32 {

namespace {

// next_id is never reset, so ids keep counting across ResetPackageDependenciesForTesting.
struct State {
  std::mutex mutex;
  std::vector<PackageDependencyRecord> dependencies;
  HRESULT try_create_result = S_OK;
  unsigned next_id = 1;
};

State& GetState() {
  static auto* state = new State;
  return *state;
}

// A copy of `text` in a block of the process heap; null when none is left.
LPWSTR HeapString(const std::u16string& text) {
  // Size counts the terminator too: "ab" takes (2 + 1) * 2 = 6 bytes.
  auto* copy = static_cast<LPWSTR>(
      HeapAlloc(GetProcessHeap(), 0, (text.size() + 1) * sizeof(char16_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

// Decimal digits are ASCII, so widening each char gives the same text.
std::u16string Decimal(unsigned value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

HRESULT TryCreatePackageDependency(
    void* user, LPCWSTR package_family_name, PACKAGE_VERSION min_version,
    PackageDependencyProcessorArchitectures architectures,
    PackageDependencyLifetimeKind lifetime_kind, LPCWSTR lifetime_artifact,
    CreatePackageDependencyOptions options, LPWSTR* id) {
  if (!id) return E_INVALIDARG;
  *id = nullptr;
  if (!package_family_name || !*package_family_name) return E_INVALIDARG;
  // Only a process lifetime may come without a non-empty artifact.
  if (lifetime_kind != PackageDependencyLifetimeKind_Process &&
      (!lifetime_artifact || !*lifetime_artifact)) {
    return E_INVALIDARG;
  }
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A negative HRESULT is a failure and is returned as it stands, with nothing recorded.
  if (state.try_create_result < 0) return state.try_create_result;
  PackageDependencyRecord record;
  // The first record is "PackageDependency-1". The counter moves on even if the copy below fails.
  record.id = u"PackageDependency-" + Decimal(state.next_id++);
  record.package_family_name = package_family_name;
  record.min_version = min_version.Version;
  record.architectures = architectures;
  record.lifetime_kind = lifetime_kind;
  if (lifetime_artifact) record.lifetime_artifact = lifetime_artifact;
  record.options = options;
  record.user_given = user != nullptr;
  *id = HeapString(record.id);
  // Without memory for the id, nothing is recorded.
  if (!*id) return E_OUTOFMEMORY;
  state.dependencies.push_back(std::move(record));
  return S_OK;
}

HRESULT AddPackageDependency(LPCWSTR id, INT /*rank*/,
                             AddPackageDependencyOptions /*options*/,
                             PACKAGEDEPENDENCY_CONTEXT* context,
                             LPWSTR* package_full_name) {
  if (!id || !context || !package_full_name) return E_INVALIDARG;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const PackageDependencyRecord& record : state.dependencies) {
    // Ids are matched by exact, case-sensitive comparison.
    if (record.id != id) continue;
    *context = reinterpret_cast<PACKAGEDEPENDENCY_CONTEXT>(
        static_cast<uintptr_t>(&record - state.dependencies.data() + 1));
    *package_full_name = HeapString(record.package_family_name);
    // The context is the record's position plus one, so the first record gives 1 and never null.
    return *package_full_name ? S_OK : E_OUTOFMEMORY;
  }
  return E_INVALIDARG;
}

HRESULT DeletePackageDependency(LPCWSTR id) {
  if (!id) return E_INVALIDARG;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto it = state.dependencies.begin(); it != state.dependencies.end();
       ++it) {
    if (it->id == id) {
      // Removes only the first record with this id.
      state.dependencies.erase(it);
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

// Returns a copy taken under the lock, so callers can read it without holding the mutex.
std::vector<PackageDependencyRecord> PackageDependenciesForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.dependencies;
}

// Clears the records and sets the result, leaving next_id as it is.
void ResetPackageDependenciesForTesting(HRESULT try_create_result) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.dependencies.clear();
  state.try_create_result = try_create_result;
}

}  // namespace win32

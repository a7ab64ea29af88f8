#include "base/debug/crash_logging.h"

#include <algorithm>
#include <cstring>

namespace base::debug {

namespace {

std::atomic<CrashKeyBackend*> g_backend{nullptr};

// Head of the annotation list; keys are only ever pushed.
std::atomic<CrashKey*> g_annotation_list{nullptr};

bool IsSupportedCapacity(uint32_t capacity) {
  return capacity == 32 || capacity == 64 || capacity == 256 ||
         capacity == 1024;
}

void LinkIntoAnnotationList(CrashKey* key) {
  bool expected = false;
  if (!key->linked.compare_exchange_strong(expected, true)) return;
  CrashKey* head = g_annotation_list.load(std::memory_order_relaxed);
  do {
    key->next = head;
  } while (!g_annotation_list.compare_exchange_weak(
      head, key, std::memory_order_release, std::memory_order_relaxed));
}

class InProcessCrashKeyBackend : public CrashKeyBackend {
 public:
  CrashKey* Allocate(const char* name, uint32_t capacity) override {
    if (!IsSupportedCapacity(capacity)) return nullptr;
    // Never freed: the annotation list refers to it for good.
    return new CrashKey(name, capacity);
  }

  void Set(CrashKey* key, std::string_view value) override {
    if (!IsSupportedCapacity(key->capacity)) return;
    const size_t length = std::min<size_t>(value.size(), key->capacity);
    // An empty view may have no characters behind it at all (null data).
    if (length) std::memcpy(key->value.get(), value.data(), length);
    key->length.store(static_cast<uint32_t>(length),
                      std::memory_order_release);
    LinkIntoAnnotationList(key);
  }

  void Clear(CrashKey* key) override {
    if (!IsSupportedCapacity(key->capacity)) return;
    key->length.store(0, std::memory_order_release);
  }

  void DumpToStream(std::ostream& out) override {
    out << "Crash key dumping is inherently thread-unsafe so it's disabled "
           "in official builds.";
  }
};

}  // namespace

CrashKey::CrashKey(const char* name, uint32_t capacity)
    : name(name), capacity(capacity), value(new char[capacity]()) {}

CrashKey* AllocateCrashKey(const char* name, uint32_t capacity) {
  CrashKeyBackend* backend = g_backend.load(std::memory_order_acquire);
  return backend ? backend->Allocate(name, capacity) : nullptr;
}

void SetCrashKeyValue(CrashKey* key, std::string_view value) {
  CrashKeyBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && key) backend->Set(key, value);
}

void ClearCrashKeyValue(CrashKey* key) {
  CrashKeyBackend* backend = g_backend.load(std::memory_order_acquire);
  if (backend && key) backend->Clear(key);
}

ScopedCrashKey::ScopedCrashKey(CrashKey* key, std::string_view value)
    : key_(key) {
  SetCrashKeyValue(key_, value);
}

ScopedCrashKey::~ScopedCrashKey() { ClearCrashKeyValue(key_); }

void InstallCrashKeyBackend(std::unique_ptr<CrashKeyBackend> backend) {
  delete g_backend.exchange(backend.release(), std::memory_order_acq_rel);
}

void CreateCrashKeyBackend() {
  InstallCrashKeyBackend(std::make_unique<InProcessCrashKeyBackend>());
}

std::optional<std::string> ReadCrashKeyValue(std::string_view name) {
  for (CrashKey* key = g_annotation_list.load(std::memory_order_acquire); key;
       key = key->next) {
    if (name == key->name) {
      return std::string(key->value.get(),
                         key->length.load(std::memory_order_acquire));
    }
  }
  return std::nullopt;
}

}  // namespace base::debug

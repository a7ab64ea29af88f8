/*
 * Routes the front-end crash-key calls through one atomically swapped back end; the in-process
 * back end makes keys whose fixed buffers are their annotations' values, so setting a value is a
 * copy plus a size update, read back here through the annotation list.
 */
#include "base/debug/crash_logging.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace base::debug {

namespace {

// Acquire loads pair with the acq_rel exchange in InstallCrashKeyBackend, so a back end's
// construction is visible before calls reach it.
std::atomic<CrashKeyBackend*> g_backend{nullptr};

// Matches the CrashKeySize values; any other capacity, say 128, is refused by all three key
// methods.
bool IsSupportedCapacity(uint32_t capacity) {
  return capacity == 32 || capacity == 64 || capacity == 256 ||
         capacity == 1024;
}

class InProcessCrashKeyBackend : public CrashKeyBackend {
 public:
  CrashKey* Allocate(const char* name, uint32_t capacity) override {
    if (!IsSupportedCapacity(capacity)) return nullptr;
    // Never freed, as the annotation list may refer to it for good; a
    // process-wide list keeps it reachable even after a backend change.
    static std::mutex lock;
    static auto* const keys = new std::vector<CrashKey*>;
    // Built outside the lock; only the push onto the shared list is serialized.
    CrashKey* key = new CrashKey(name, capacity);
    std::lock_guard<std::mutex> guard(lock);
    keys->push_back(key);
    return key;
  }

  void Set(CrashKey* key, std::string_view value) override {
    if (!IsSupportedCapacity(key->capacity)) return;
    // A 100-byte value in a 64-byte key copies 64 bytes; no terminator is written, the
    // annotation's size marks the end.
    const size_t length = std::min<size_t>(value.size(), key->capacity);
    // An empty view may have no characters behind it at all (null data).
    if (length) std::memcpy(key->value.get(), value.data(), length);
    key->annotation.SetSize(static_cast<uint32_t>(length));
  }

  void Clear(CrashKey* key) override {
    if (!IsSupportedCapacity(key->capacity)) return;
    // Only the size resets; the bytes stay, but a reader gets an empty value.
    key->annotation.SetSize(0);
  }

  void DumpToStream(std::ostream& out) override {
    out << "Crash key dumping is inherently thread-unsafe so it's disabled "
           "in official builds.";
  }
};

}  // namespace

// value is declared before annotation, so its zero-filled buffer exists when the annotation is
// handed its address.
CrashKey::CrashKey(const char* name, uint32_t capacity)
    : name(name), capacity(capacity), value(new char[capacity]()),
      annotation(crashpad::Annotation::Type::kString, name, value.get()) {}

CrashKey* AllocateCrashKey(const char* name, uint32_t capacity) {
  CrashKeyBackend* backend = g_backend.load(std::memory_order_acquire);
  return backend ? backend->Allocate(name, capacity) : nullptr;
}

void SetCrashKeyValue(CrashKey* key, std::string_view value) {
  CrashKeyBackend* backend = g_backend.load(std::memory_order_acquire);
  // A null key comes from Allocate with an unsupported capacity or from having no back end.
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

ScopedCrashKey::~ScopedCrashKey() {
  ClearCrashKeyValue(key_);
  key_ = nullptr;
}

void InstallCrashKeyBackend(std::unique_ptr<CrashKeyBackend> backend) {
  // The previous back end is deleted, but keys it allocated survive in the static list.
  delete g_backend.exchange(backend.release(), std::memory_order_acq_rel);
}

void CreateCrashKeyBackend() {
  // The list lives in the process information record, where a handler
  // looks for it even before the first key is set.
  crashpad::AnnotationList::Register();
  InstallCrashKeyBackend(std::make_unique<InProcessCrashKeyBackend>());
}

std::optional<std::string> ReadCrashKeyValue(std::string_view name) {
  const crashpad::AnnotationList* list = crashpad::AnnotationList::Get();
  if (!list) return std::nullopt;
  for (const crashpad::Annotation* annotation = list->head(); annotation;
       annotation = annotation->next()) {
    // Returns the first string annotation of that name met from the head; size bytes are copied,
    // so no terminator is needed.
    if (annotation->type() == crashpad::Annotation::Type::kString &&
        name == annotation->name()) {
      return std::string(static_cast<const char*>(annotation->value()),
                         annotation->size());
    }
  }
  return std::nullopt;
}

}  // namespace base::debug

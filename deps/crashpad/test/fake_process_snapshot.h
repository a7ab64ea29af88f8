// In-memory process snapshots for tests of user-stream sources: modules
// with annotations, an exception with its context, and memory made of
// byte ranges at chosen addresses.
#ifndef DEPS_CRASHPAD_TEST_FAKE_PROCESS_SNAPSHOT_H_
#define DEPS_CRASHPAD_TEST_FAKE_PROCESS_SNAPSHOT_H_

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deps/crashpad/snapshot/process_snapshot.h"

namespace crashpad::test {

// AnnotationObjects returns a copy of `annotations`, so a test can fill that public vector
// directly or through AddAnnotation, and later edits do not change results already returned.
class FakeModuleSnapshot : public ModuleSnapshot {
 public:
  std::vector<AnnotationSnapshot> AnnotationObjects() const override {
    return annotations;
  }
  // The bytes of `value` are copied into the annotation, and `type` is stored as given (1 means
  // text in AnnotationSnapshot).
  void AddAnnotation(std::string name, uint16_t type, std::string_view value) {
    annotations.push_back({std::move(name), type,
                           std::vector<uint8_t>(value.begin(), value.end())});
  }
  std::vector<AnnotationSnapshot> annotations;
};

class FakeCPUContext : public CPUContext {
 public:
  CPUArchitecture architecture() const override { return arch; }
  bool Is64Bit() const override { return is_64_bit; }
  // The registers are exposed only while `arch` is x86-64; any other `arch` makes this return
  // null, whatever `is_64_bit` says, since that flag is reported separately.
  const CPUContextX86_64* x86_64() const override {
    return arch == kCPUArchitectureX86_64 ? &registers : nullptr;
  }
  CPUArchitecture arch = kCPUArchitectureX86_64;
  bool is_64_bit = true;
  CPUContextX86_64 registers = {};
};

class FakeExceptionSnapshot : public ExceptionSnapshot {
 public:
  uint32_t Exception() const override { return code; }
  const std::vector<uint64_t>& Codes() const override { return parameters; }
  const CPUContext* Context() const override {
    return context ? &*context : nullptr;
  }
  uint32_t code = 0;
  std::vector<uint64_t> parameters;
  // Engaged by default, so a fake exception has a context unless a test resets this optional to
  // get a null Context().
  std::optional<FakeCPUContext> context = FakeCPUContext();
};

// Memory made of separate ranges; a read must lie inside one of them.
class FakeProcessMemory : public ProcessMemory {
 public:
  // Picks the range with the greatest start not above `address` (upper_bound, then one step back),
  // and succeeds only if the whole read fits in that one range; the check is written as `size >
  // size() - offset` so that offset plus size cannot overflow. Example: with 8 bytes at 0x1000,
  // Read(0x1004, 4) copies bytes 4..7, Read(0x1004, 5) fails, and Read(0xFFF, 1) fails because no
  // range starts at or below it.
  bool Read(uint64_t address, size_t size, void* buffer) const override {
    // Every call is counted, failed ones included; the counter is mutable because Read is const.
    ++reads;
    auto it = ranges.upper_bound(address);
    if (it == ranges.begin()) return false;
    --it;
    const uint64_t offset = address - it->first;
    if (offset > it->second.size() || size > it->second.size() - offset)
      return false;
    std::memcpy(buffer, it->second.data() + offset, size);
    return true;
  }
  void Add(uint64_t address, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Adding at an existing start address replaces that range; ranges with different starts are
    // kept apart even if they overlap, and a read is checked only against the nearest start below
    // it.
    ranges[address] = std::vector<uint8_t>(bytes, bytes + size);
  }
  std::map<uint64_t, std::vector<uint8_t>> ranges;
  mutable int reads = 0;
};

class FakeProcessSnapshot : public ProcessSnapshot {
 public:
  uint32_t ProcessID() const override { return process_id; }
  // The pointers point into `modules` and stay valid only while this fake and its modules live.
  std::vector<const ModuleSnapshot*> Modules() const override {
    std::vector<const ModuleSnapshot*> result;
    for (const auto& module : modules) result.push_back(module.get());
    return result;
  }
  const ExceptionSnapshot* Exception() const override {
    return exception ? &*exception : nullptr;
  }
  const ProcessMemory* Memory() const override {
    return memory ? &*memory : nullptr;
  }

  // The snapshot keeps ownership; the returned pointer is for the test to fill.
  FakeModuleSnapshot* AddModule() {
    modules.push_back(std::make_unique<FakeModuleSnapshot>());
    return modules.back().get();
  }

  uint32_t process_id = 0;
  std::vector<std::unique_ptr<FakeModuleSnapshot>> modules;
  // Empty by default, so Exception() returns null until a test sets one.
  std::optional<FakeExceptionSnapshot> exception;
  // Engaged by default, so Memory() is non-null; reset it to model a process whose memory cannot
  // be read.
  std::optional<FakeProcessMemory> memory = FakeProcessMemory();
};

}  // namespace crashpad::test

#endif  // DEPS_CRASHPAD_TEST_FAKE_PROCESS_SNAPSHOT_H_

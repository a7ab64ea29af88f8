// What the crash handler knows of a crashed process when it writes a
// report: its modules with their annotations, the exception that ended it,
// and a reader of its memory. User-stream sources are handed one.
#ifndef DEPS_CRASHPAD_SNAPSHOT_PROCESS_SNAPSHOT_H_
#define DEPS_CRASHPAD_SNAPSHOT_PROCESS_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crashpad {

// One annotation as read out of the crashed process.
struct AnnotationSnapshot {
  std::string name;
  uint16_t type = 0;  // 1: text
  std::vector<uint8_t> value;
};

class ModuleSnapshot {
 public:
  virtual ~ModuleSnapshot() = default;
  virtual std::vector<AnnotationSnapshot> AnnotationObjects() const = 0;
};

enum CPUArchitecture : uint32_t {
  kCPUArchitectureUnknown = 0,
  kCPUArchitectureX86 = 1,
  kCPUArchitectureX86_64 = 2,
};

// The sixteen general registers and the instruction pointer of an x86-64
// thread, in this order.
struct CPUContextX86_64 {
  static constexpr size_t kRegisterCount = 17;
  uint64_t registers[kRegisterCount];
};

class CPUContext {
 public:
  virtual ~CPUContext() = default;
  virtual CPUArchitecture architecture() const = 0;
  virtual bool Is64Bit() const = 0;
  // The registers, for an x86-64 context only; null otherwise.
  virtual const CPUContextX86_64* x86_64() const = 0;
};

class ExceptionSnapshot {
 public:
  virtual ~ExceptionSnapshot() = default;
  virtual uint32_t Exception() const = 0;
  // For an access violation the second is the inaccessible address.
  virtual const std::vector<uint64_t>& Codes() const = 0;
  // The faulting thread's context, or null.
  virtual const CPUContext* Context() const = 0;
};

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;
  // True only when every byte was read.
  virtual bool Read(uint64_t address, size_t size, void* buffer) const = 0;
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  virtual uint32_t ProcessID() const = 0;
  virtual std::vector<const ModuleSnapshot*> Modules() const = 0;
  // Null when the process did not crash by an exception.
  virtual const ExceptionSnapshot* Exception() const = 0;
  // Null when the process's memory cannot be read.
  virtual const ProcessMemory* Memory() const = 0;
};

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_SNAPSHOT_PROCESS_SNAPSHOT_H_

// Maps code addresses to the loaded modules that hold them, and describes
// each module by base address, size, build identifier and the base name of
// its debug file. A cached module keeps its module loaded while the cache
// lives.
#ifndef BASE_PROFILER_MODULE_CACHE_H_
#define BASE_PROFILER_MODULE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"
#include "win32/types.h"

namespace base {

class ModuleCache {
 public:
  class Module {
   public:
    virtual ~Module() = default;
    virtual uintptr_t GetBaseAddress() const = 0;
    virtual std::string GetBuildId() const = 0;
    virtual FilePath GetDebugBaseName() const = 0;
    virtual size_t GetSize() const = 0;
    virtual bool IsNative() const = 0;
  };

  // Supplies modules the platform lookup does not know; not owned.
  class AuxiliaryModuleProvider {
   public:
    virtual std::unique_ptr<const Module>
    TryCreateModuleForAddress(uintptr_t address) = 0;

   protected:
    virtual ~AuxiliaryModuleProvider() = default;
  };

  ModuleCache();
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;
  ~ModuleCache();

  // The module holding |address|, made and kept on first use; none for an
  // address outside every module.
  const Module* GetModuleForAddress(uintptr_t address);

  // The module holding |address| among those already cached.
  const Module* FindCachedModule(uintptr_t address) const;

  void SetAuxiliaryModuleProvider(AuxiliaryModuleProvider* provider) {
    auxiliary_module_provider_ = provider;
  }

 private:
  struct ModuleAndAddressCompare {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<const Module>& a,
                    const std::unique_ptr<const Module>& b) const;
    bool operator()(const std::unique_ptr<const Module>& a,
                    uintptr_t address) const;
    bool operator()(uintptr_t address,
                    const std::unique_ptr<const Module>& b) const;
  };

  std::set<std::unique_ptr<const Module>, ModuleAndAddressCompare>
      native_modules_;
  mutable Lock non_native_lock_;
  std::vector<std::unique_ptr<const Module>> non_native_modules_;
  std::vector<std::unique_ptr<const Module>> inactive_non_native_modules_;
  AuxiliaryModuleProvider* auxiliary_module_provider_ = nullptr;
};

// A module from the platform's loader; none for an address outside the
// application's range or outside every module.
std::unique_ptr<const ModuleCache::Module>
CreateModuleForAddress(uintptr_t address);

// The build identifier of a debug record: the GUID as 32 upper-case hex
// digits, then the age in decimal.
std::string BuildIdFromDebugRecord(const win32::GUID& guid, uint32_t age);

}  // namespace base

#endif  // BASE_PROFILER_MODULE_CACHE_H_

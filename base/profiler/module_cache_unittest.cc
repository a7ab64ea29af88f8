/*
 * Checks ModuleCache and CreateModuleForAddress against this test's own image, addresses outside
 * every module, an injected failure of the module-information call and a provider of fake modules,
 * then checks the build-identifier format. Recorded checked calls show how often a module is made.
 */
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/profiler/module_cache.h"
#include "win32/test/machine_access.h"

namespace base {
namespace {

// Two functions of this image, so both addresses fall in one module.
void FirstFunctionInThisModule() {}
void SecondFunctionInThisModule() {}

uintptr_t AddressOf(void (*function)()) {
  return reinterpret_cast<uintptr_t>(function);
}

TEST(ModuleCacheTest, AddressesOfOneModuleShareOneCachedModule) {
  ModuleCache cache;
  const uintptr_t first = AddressOf(&FirstFunctionInThisModule);
  const uintptr_t second = AddressOf(&SecondFunctionInThisModule);
  EXPECT_EQ(cache.FindCachedModule(first), nullptr);

  win32::fault::StartRecording();
  const ModuleCache::Module* module = cache.GetModuleForAddress(first);
  const ModuleCache::Module* again = cache.GetModuleForAddress(second);
  const std::vector<win32::fault::CheckedCall> calls =
      win32::fault::StopRecording();

  ASSERT_NE(module, nullptr);
  EXPECT_EQ(again, module);
  EXPECT_EQ(cache.FindCachedModule(second), module);
  // The module was made (and its reference taken) once.
  size_t lookups = 0;
  // A single module-information call across both lookups shows the second address was answered
  // from the cache rather than by making a new module.
  for (const auto& call : calls)
    lookups += call.call == "K32GetModuleInformation";
  EXPECT_EQ(lookups, 1u);

  EXPECT_TRUE(module->IsNative());
  // The range is half-open, [base, base + size): an address may equal the base but not the end.
  EXPECT_LE(module->GetBaseAddress(), first);
  EXPECT_LT(first, module->GetBaseAddress() + module->GetSize());
  EXPECT_LT(second, module->GetBaseAddress() + module->GetSize());
  // The program's image carries no CodeView record.
  EXPECT_EQ(module->GetBuildId(), "");
  EXPECT_TRUE(module->GetDebugBaseName().empty());
}

TEST(ModuleCacheTest, AddressesOutsideEveryModuleHaveNone) {
  ModuleCache cache;
  auto heap_block = std::make_unique<int>(1);
  // Address zero, a low address and a live heap block lie in no loaded image; the cache and the
  // free function must agree on each.
  const uintptr_t cases[] = {
      0,
      0x1000,  // below the application range
      reinterpret_cast<uintptr_t>(heap_block.get()),
  };
  for (uintptr_t address : cases) {
    EXPECT_EQ(cache.GetModuleForAddress(address), nullptr) << address;
    EXPECT_EQ(CreateModuleForAddress(address), nullptr) << address;
  }
}

TEST(ModuleCacheTest, FailedModuleInformationGivesNone) {
  // With the module-information call failing, no module is made even for an address in this image;
  // ClearAll keeps the failure from reaching later tests.
  win32::fault::Inject("K32GetModuleInformation", 5);
  EXPECT_EQ(CreateModuleForAddress(AddressOf(&FirstFunctionInThisModule)),
            nullptr);
  win32::fault::ClearAll();
}

class FakeModule : public ModuleCache::Module {
 public:
  FakeModule(uintptr_t base, size_t size) : base_(base), size_(size) {}
  uintptr_t GetBaseAddress() const override { return base_; }
  std::string GetBuildId() const override { return "FAKE"; }
  FilePath GetDebugBaseName() const override { return FilePath(u"fake.pdb"); }
  size_t GetSize() const override { return size_; }
  bool IsNative() const override { return true; }

 private:
  uintptr_t base_;
  size_t size_;
};

class FakeProvider : public ModuleCache::AuxiliaryModuleProvider {
 public:
  std::unique_ptr<const ModuleCache::Module>
  TryCreateModuleForAddress(uintptr_t address) override {
    ++calls;
    // Covers [0x200000, 0x300000): base 0x200000 plus size 0x100000, so 0x2FFFFF is the last byte.
    if (address < 0x200000 || address >= 0x300000) return nullptr;
    return std::make_unique<FakeModule>(0x200000, 0x100000);
  }
  int calls = 0;
};

TEST(ModuleCacheTest, AuxiliaryProviderFillsInAndItsModulesAreCached) {
  ModuleCache cache;
  FakeProvider provider;
  cache.SetAuxiliaryModuleProvider(&provider);
  const ModuleCache::Module* module = cache.GetModuleForAddress(0x200010);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetBuildId(), "FAKE");
  EXPECT_EQ(cache.GetModuleForAddress(0x2FFFFF), module);
  // 0x2FFFFF was answered from the cache, so the provider ran only for 0x200010.
  EXPECT_EQ(provider.calls, 1);
  // The end of the range belongs to no module.
  EXPECT_EQ(cache.GetModuleForAddress(0x300000), nullptr);
}

TEST(ModuleCacheTest, BuildIdIsTheGuidDigitsThenTheAge) {
  const win32::GUID guid = {0x01234567,
                            0x89AB,
                            0xCDEF,
                            {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The three fields and eight bytes give 32 digits in field order with leading zeros kept, such
  // as 01234567 for 0x01234567; age 1 appends "1" and age 42 appends "42", in decimal.
  EXPECT_EQ(BuildIdFromDebugRecord(guid, 1),
            "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(BuildIdFromDebugRecord(guid, 42),
            "0123456789ABCDEF0123456789ABCDEF42");
}

}  // namespace
}  // namespace base

/*
 * Checks the package-dependency calls: requests missing a required argument fail with E_INVALIDARG
 * and record nothing. A valid request made through the function looked up in the loaded module is
 * recorded as given. Its id then works with AddPackageDependency and a single
 * DeletePackageDependency. A failure result set for testing is handed back to a later valid
 * request. The fixture clears the shared records before and after each test.
 */
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/heap_alloc.h"
#include "win32/kernel32/module.h"
#include "win32/kernelbase/package_dependency.h"

namespace win32 {
namespace {

class PackageDependencyTest : public testing::Test {
 protected:
  // Resetting on both sides leaves the default S_OK result and no records, so tests do not see
  // each other's dependencies.
  PackageDependencyTest() { ResetPackageDependenciesForTesting(); }
  ~PackageDependencyTest() override { ResetPackageDependenciesForTesting(); }
};

TEST_F(PackageDependencyTest, RefusesIncompleteRequests) {
  struct {
    const char16_t* family;
    PackageDependencyLifetimeKind kind;
    const char16_t* artifact;
    bool out;
  } const kCases[] = {
      {nullptr, PackageDependencyLifetimeKind_Process, nullptr, true},
      {u"", PackageDependencyLifetimeKind_Process, nullptr, true},
      {u"F_x", PackageDependencyLifetimeKind_FilePath, nullptr, true},
      {u"F_x", PackageDependencyLifetimeKind_RegistryKey, u"", true},
      {u"F_x", PackageDependencyLifetimeKind_Process, nullptr, false},
  };
  for (const auto& c : kCases) {
    // Starts non-null so the check below shows the call cleared it before refusing.
    LPWSTR id = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(TryCreatePackageDependency(
                  nullptr, c.family, {1},
                  PackageDependencyProcessorArchitectures_None, c.kind,
                  c.artifact, CreatePackageDependencyOptions_None,
                  c.out ? &id : nullptr),
              E_INVALIDARG);
    if (c.out) {
      EXPECT_EQ(id, nullptr);
    }
  }
  EXPECT_TRUE(PackageDependenciesForTesting().empty());
}

// Found through the loaded module as a program finds it; the id comes from
// the process heap and names the dependency until it is deleted.
TEST_F(PackageDependencyTest, CreateAddDelete) {
  const HMODULE module = GetModuleHandleW(u"KernelBase.dll");
  ASSERT_NE(module, nullptr);
  auto* try_create = reinterpret_cast<decltype(&TryCreatePackageDependency)>(
      GetProcAddress(module, "TryCreatePackageDependency"));
  ASSERT_NE(try_create, nullptr);

  LPWSTR id = nullptr;
  // The version holds major 2, minor 0, build 1, revision 0, at 16 bits each with major highest.
  ASSERT_EQ(try_create(nullptr, u"Family_abc", {0x0002000000010000},
                       PackageDependencyProcessorArchitectures_None,
                       PackageDependencyLifetimeKind_FilePath, u"C:\\dir",
                       CreatePackageDependencyOptions_ScopeIsSystem, &id),
            S_OK);
  ASSERT_NE(id, nullptr);
  const std::u16string id_text = id;
  // The caller owns the returned id, and the stored record keeps its own copy, so freeing it here
  // changes nothing below.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, id));

  const auto records = PackageDependenciesForTesting();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id_text);
  EXPECT_EQ(records[0].package_family_name, u"Family_abc");
  EXPECT_EQ(records[0].min_version, 0x0002000000010000u);
  EXPECT_EQ(records[0].lifetime_artifact, u"C:\\dir");
  // 2 is CreatePackageDependencyOptions_ScopeIsSystem, stored as given.
  EXPECT_EQ(records[0].options, 2);

  PACKAGEDEPENDENCY_CONTEXT context = nullptr;
  LPWSTR full_name = nullptr;
  EXPECT_EQ(AddPackageDependency(id_text.c_str(), 0,
                                 AddPackageDependencyOptions_None, &context,
                                 &full_name),
            S_OK);
  // The context is non-null for a found dependency.
  EXPECT_NE(context, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, full_name));
  EXPECT_EQ(DeletePackageDependency(id_text.c_str()), S_OK);
  // A deleted id is unknown, so deleting it again fails.
  EXPECT_EQ(DeletePackageDependency(id_text.c_str()), E_INVALIDARG);
  EXPECT_TRUE(PackageDependenciesForTesting().empty());

  // A refusal set by a test comes back for a valid request.
  ResetPackageDependenciesForTesting(E_ACCESSDENIED);
  EXPECT_EQ(
      TryCreatePackageDependency(nullptr, u"Family_abc", {1},
                                 PackageDependencyProcessorArchitectures_None,
                                 PackageDependencyLifetimeKind_Process, nullptr,
                                 CreatePackageDependencyOptions_None, &id),
      E_ACCESSDENIED);
  // The out pointer is cleared even when the set result refuses the request.
  EXPECT_EQ(id, nullptr);
}

}  // namespace
}  // namespace win32

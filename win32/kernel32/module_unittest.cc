/*
 * Exercises the loader calls: name and path resolution, argument checks, export lookup by name and
 * ordinal, reference counting, pinning and imports, the executable as a module, and hidden
 * modules, hidden exports and export overrides. The fixture resets module state after each test,
 * but modules a test registers stay in the table for later tests.
 */
#include "win32/kernel32/module.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_module_override.h"
#include "win32/machine/text.h"

namespace win32 {
namespace {

// A second built-in module that exports the same splitter as shell32.dll.
constexpr char16_t kDownlevel[] = u"api-ms-win-downlevel-shell32-l1-1-0.dll";

// The two return values differ, so a call through a looked-up pointer shows which function it
// reached.
int Answer() { return 42; }
int OtherAnswer() { return 7; }

class ModuleTableTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetModulesForTesting(); }
};

// LOAD_LIBRARY_SEARCH_SYSTEM32 is one of the known flags, so it is accepted without changing the
// lookup. FreeLibrary balances each load.
TEST_F(ModuleTableTest, SplitterIsExportedByBothShellModules) {
  for (const char16_t* name : {kDownlevel, u"shell32.dll"}) {
    HMODULE module =
        LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(module, nullptr) << Utf16ToUtf8(name);
    EXPECT_EQ(GetProcAddress(module, "CommandLineToArgvW"),
              ExportedFunction(&CommandLineToArgvW));
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(ModuleTableTest, NamesAndPathsOfTheSystemDirectoryFindTheModule) {
  HMODULE shell = LoadLibraryW(u"shell32.dll");
  ASSERT_NE(shell, nullptr);
  const char16_t* same[] = {u"SHELL32.DLL", u"shell32",
                            u"C:\\Windows\\System32\\shell32.dll",
                            u"c:/windows/SYSTEM32/Shell32.dll",
                            u"C:\\Windows\\Temp\\..\\System32\\shell32"};
  for (const char16_t* name : same) {
    // Each of these loads raises shell32's count and is never freed here; TearDown resets it.
    EXPECT_EQ(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
              shell)
        << Utf16ToUtf8(name);
    EXPECT_EQ(GetModuleHandleW(name), shell) << Utf16ToUtf8(name);
  }

  // A trailing dot means "no extension"; other folders hold no built-in
  // modules; unknown names are unknown.
  const char16_t* missing[] = {u"shell32.", u"C:\\Temp\\shell32.dll",
                               u"nosuch.dll", u"", u"System32\\"};
  // "shell32." loses its extension; "" fails Load's empty-name check; the others resolve to no
  // registered module.
  for (const char16_t* name : missing) {
    // Clearing the last error first proves that the failing call itself set ERROR_MOD_NOT_FOUND.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr) << Utf16ToUtf8(name);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << Utf16ToUtf8(name);
  }
}

TEST_F(ModuleTableTest, BadArgumentsAreRefused) {
  SetLastError(0);
  // Any non-null file handle is refused, whatever the flags.
  EXPECT_EQ(LoadLibraryExW(u"shell32.dll", reinterpret_cast<HANDLE>(4), 0),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"shell32.dll", nullptr, 0x80000000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A non-null start value shows that the failing call clears the output.
  HMODULE module = reinterpret_cast<HMODULE>(8);
  EXPECT_FALSE(
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         u"shell32.dll", &module));
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleTableTest, ExportsByNameAndByOrdinal) {
  // One export is name-only (ordinal 0) and the other ordinal-only (null name).
  AddBuiltinModule(u"lookup-test.dll",
                   {{"Answer", 0, ExportedFunction(&Answer)},
                    {nullptr, 437, ExportedFunction(&OtherAnswer)}});
  HMODULE module = LoadLibraryW(u"lookup-test.dll");
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "Answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto by_ordinal = reinterpret_cast<int (*)()>(
      GetProcAddress(module, MAKEINTRESOURCEA(437)));
  ASSERT_NE(by_ordinal, nullptr);
  EXPECT_EQ(by_ordinal(), 7);

  // Names are case-sensitive; an ordinal never matches a name-only export.
  for (const char* name :
       {"answer", "Missing", MAKEINTRESOURCEA(438), MAKEINTRESOURCEA(0)}) {
    // "answer" differs only in case; 438 is not registered; ordinal 0 matches nothing, because
    // name-only exports hold 0 and the lookup requires a non-zero ordinal.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }

  // A later registration replaces the export of the same name.
  AddBuiltinModule(u"lookup-test.dll",
                   {{"Answer", 0, ExportedFunction(&OtherAnswer)}});
  // The earlier handle sees the replacement because AddLocked reuses the same record.
  EXPECT_EQ(GetProcAddress(module, "Answer"), ExportedFunction(&OtherAnswer));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTableTest, ReferenceCountsDecideWhenAModuleUnloads) {
  // Registered without loaded_at_start, so the module is not loaded until a LoadLibrary call.
  AddBuiltinModule(u"counted.dll", {{"Answer", 0, ExportedFunction(&Answer)}});
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"counted.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE first = LoadLibraryW(u"counted.dll");
  // "counted" gets ".dll" and resolves to the same record.
  HMODULE second = LoadLibraryW(u"counted");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  HMODULE unchanged = nullptr;
  // This query leaves the count at 2; the next, with flags 0, raises it to 3.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 u"counted.dll", &unchanged));
  EXPECT_EQ(unchanged, first);
  HMODULE counted = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, u"counted.dll", &counted));
  EXPECT_EQ(counted, first);

  // Three references: two loads and the counted handle query.
  for (int i = 0; i < 3; ++i) {
    // The module stays visible before each free; the third free takes references to 0 and unloads
    // it.
    EXPECT_EQ(GetModuleHandleW(u"counted.dll"), first) << i;
    EXPECT_TRUE(FreeLibrary(first)) << i;
  }
  EXPECT_EQ(GetModuleHandleW(u"counted.dll"), nullptr);
  SetLastError(0);
  // The record still exists, so the failure is ERROR_MOD_NOT_FOUND (module not loaded), not
  // ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(GetProcAddress(first, "Answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // An address that is no record is refused just the same.
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST_F(ModuleTableTest, PinnedAndImportedModulesStayLoaded) {
  // A module with no exports can still be loaded and pinned.
  AddBuiltinModule(u"pinned.dll", {});
  HMODULE module = LoadLibraryW(u"pinned.dll");
  ASSERT_NE(module, nullptr);
  HMODULE pinned = nullptr;
  // Pinning through the full path leaves the count at 1 from the load.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN,
                                 u"C:\\Windows\\System32\\pinned.dll",
                                 &pinned));
  EXPECT_EQ(pinned, module);
  EXPECT_TRUE(FreeLibrary(module));
  // The first free takes the count to 0; the second finds the module still loaded because it is
  // pinned, so it also succeeds.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(u"pinned.dll"), module);

  // The program's own imports are there without a load.
  for (const char16_t* name :
       {u"kernel32.dll", u"Kernel32.dll", u"ntdll.dll", u"shell32.dll"}) {
    HMODULE imported = GetModuleHandleW(name);
    ASSERT_NE(imported, nullptr) << Utf16ToUtf8(name);
    // Imported modules have no references to drop, and loaded_at_start keeps them loaded.
    EXPECT_TRUE(FreeLibrary(imported));
    EXPECT_EQ(GetModuleHandleW(name), imported) << Utf16ToUtf8(name);
  }
  SetLastError(0);
  EXPECT_EQ(
      GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "NoSuchExport"),
      nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModuleTableTest, TheExecutableIsAModule) {
  HMODULE executable = GetModuleHandleW(nullptr);
  ASSERT_NE(executable, nullptr);
  HMODULE from_address = nullptr;
  // Answer's code lies in the executable's image, so its address yields the executable's handle.
  EXPECT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
      reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Answer)),
      &from_address));
  EXPECT_EQ(from_address, executable);
  int on_stack = 0;
  // A stack address lies in no image, so dladdr does not report the executable and the call fails.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&on_stack),
                                  &from_address));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  const std::u16string path = GetModuleFileNameForProcess();
  // The full executable path resolves to the executable without adding ".dll".
  EXPECT_EQ(LoadLibraryW(path.c_str()), executable);
  char16_t buffer[MAX_PATH * 4];
  ASSERT_EQ(GetModuleFileNameW(executable, buffer, MAX_PATH * 4), path.size());
  EXPECT_EQ(std::u16string(buffer), path);
  // Answer was never added through AddExecutableExports, so the lookup fails.
  EXPECT_EQ(GetProcAddress(executable, "Answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModuleTableTest, TheExecutableFindsItsOwnExports) {
  HMODULE executable = GetModuleHandleW(nullptr);
  EXPECT_EQ(GetProcAddress(executable, "OtherAnswer"), nullptr);
  AddExecutableExports({{"OtherAnswer", 0, ExportedFunction(&Answer)}});
  // The second registration replaces the first export of the same name.
  AddExecutableExports({{"OtherAnswer", 0, ExportedFunction(&OtherAnswer)}});
  EXPECT_EQ(GetProcAddress(executable, "OtherAnswer"),
            ExportedFunction(&OtherAnswer));
  // Built-in modules do not see them.
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "OtherAnswer"),
            nullptr);
}

TEST_F(ModuleTableTest, ABuiltinModuleLivesInTheSystemDirectory) {
  // Matched without regard to case and with ".dll" added; the returned path uses the name as
  // registered.
  HMODULE shell = GetModuleHandleW(u"SHELL32");
  ASSERT_NE(shell, nullptr);
  char16_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(shell, buffer, MAX_PATH);
  EXPECT_EQ(std::u16string(buffer, length),
            u"C:\\Windows\\System32\\shell32.dll");
}

TEST_F(ModuleTableTest, HiddenModulesAndExportsAreNotFound) {
  HMODULE before = LoadLibraryW(kDownlevel);
  ASSERT_NE(before, nullptr);
  {
    // While the guard lives, the test expects loads and lookups by name to fail, but the handle
    // taken before to keep working.
    test::ScopedHiddenModule hidden(kDownlevel);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(kDownlevel), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(kDownlevel), nullptr);
    // A handle taken before stays usable.
    EXPECT_NE(GetProcAddress(before, "CommandLineToArgvW"), nullptr);
  }
  {
    // This form is expected to hide only the named export, leaving the module findable.
    test::ScopedHiddenModule hidden(kDownlevel, "CommandLineToArgvW");
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(before, "CommandLineToArgvW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  // Once the guard is gone, the export is expected to resolve again.
  EXPECT_NE(GetProcAddress(before, "CommandLineToArgvW"), nullptr);
  EXPECT_TRUE(FreeLibrary(before));
}

TEST_F(ModuleTableTest, ExportOverridesComeAndGo) {
  {
    // Within this scope, the test expects the replacement function to be returned and a previously
    // unknown module to be loadable.
    test::ScopedExportOverride answer(u"shell32.dll", "CommandLineToArgvW",
                                      ExportedFunction(&Answer));
    test::ScopedExportOverride added(u"new-module.dll", "Answer",
                                     ExportedFunction(&Answer));
    EXPECT_EQ(
        GetProcAddress(GetModuleHandleW(u"shell32.dll"), "CommandLineToArgvW"),
        ExportedFunction(&Answer));
    HMODULE module = LoadLibraryW(u"new-module.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "Answer"), ExportedFunction(&Answer));
    FreeLibrary(module);
  }
  // After the scope ends, the test expects the original export back and the added module gone.
  EXPECT_EQ(
      GetProcAddress(GetModuleHandleW(u"shell32.dll"), "CommandLineToArgvW"),
      ExportedFunction(&CommandLineToArgvW));
  EXPECT_EQ(LoadLibraryW(u"new-module.dll"), nullptr);
}

}  // namespace
}  // namespace win32

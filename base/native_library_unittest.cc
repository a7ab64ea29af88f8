/*
 * Exercises library loading against a test machine on which `library_` makes kLibrary loadable
 * from C:\Windows\System32 with one export, Answer. Tests make individual attempts fail with
 * chosen Win32 codes by injecting faults into LoadLibraryExW or LoadLibraryW. The fixture undoes
 * every test's changes to the current directory, the faults and the loaded modules, so pins and
 * failures do not carry over.
 */
#include "base/native_library.h"

#include <gtest/gtest.h>

#include <string>

#include "base/scoped_native_library.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/module.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_module_override.h"

namespace base {
namespace {

// Returns a known value, so a call through the resolved pointer proves the export is this
// function.
int Answer() { return 42; }

constexpr char16_t kLibrary[] = u"quisk_test_library.dll";
constexpr char16_t kLibraryPath[] =
    u"C:\\Windows\\System32\\quisk_test_library.dll";

class NativeLibraryTest : public win32::test::MachineTest {
 protected:
  // The starting directory is kept so the destructor can restore it after tests that change it.
  NativeLibraryTest()
      : directory_(CurrentDirectory()),
        library_(kLibrary, "Answer", win32::ExportedFunction(&Answer)) {}

  ~NativeLibraryTest() override {
    win32::SetCurrentDirectoryW(directory_.c_str());
    win32::fault::ClearAll();
    // Modules are reset last, so a library pinned by one test is gone in the next.
    win32::ResetModulesForTesting();
  }

  static std::u16string CurrentDirectory() {
    char16_t buffer[260];
    const win32::DWORD length = win32::GetCurrentDirectoryW(260, buffer);
    return std::u16string(buffer, length);
  }

  // GetModuleHandleW does not raise the reference count, so checking does not keep a module
  // loaded.
  static bool IsLoaded(const char16_t* name) {
    return win32::GetModuleHandleW(name) != nullptr;
  }

 private:
  const std::u16string directory_;
  win32::test::ScopedExportOverride library_;
};

TEST_F(NativeLibraryTest, LoadsResolvesAndUnloads) {
  {
    ScopedNativeLibrary library{FilePath(kLibraryPath)};
    ASSERT_TRUE(library.is_valid());
    EXPECT_EQ(library.GetError()->code, 0u);
    auto* answer =
        reinterpret_cast<int (*)()>(library.GetFunctionPointer("Answer"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.GetFunctionPointer("Missing"), nullptr);
    EXPECT_TRUE(IsLoaded(kLibrary));
  }
  // The scoped library's end released the only reference.
  EXPECT_FALSE(IsLoaded(kLibrary));

  ScopedNativeLibrary missing{FilePath(u"C:\\Windows\\System32\\none.dll")};
  EXPECT_FALSE(missing.is_valid());
  // A missing file reports ERROR_MOD_NOT_FOUND, and lookups on the invalid library give null.
  EXPECT_EQ(missing.GetError()->code, win32::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(missing.GetFunctionPointer("Answer"), nullptr);
}

TEST_F(NativeLibraryTest, SecondAttemptRunsFromTheLibraryFolder) {
  ASSERT_TRUE(win32::SetCurrentDirectoryW(u"C:\\Users"));
  struct Case {
    const char* what;
    const char16_t* path;
    win32::DWORD first_fault;   // 0: the first attempt works
    win32::DWORD second_fault;  // 0: the second attempt is not made to fail
    const char16_t* directory;  // current directory during the loads
    bool loads;
    win32::DWORD error;
  };
  // For "both fail", the first attempt records ERROR_ACCESS_DENIED and the second overwrites it
  // with ERROR_BAD_EXE_FORMAT, which is the error the caller sees.
  const Case cases[] = {
      {"first attempt works", kLibraryPath, 0, 0, u"C:\\Users", true, 0},
      {"second attempt works, first error kept", kLibraryPath,
       win32::ERROR_ACCESS_DENIED, 0, u"C:\\Users", true,
       win32::ERROR_ACCESS_DENIED},
      {"both fail: the last error", kLibraryPath, win32::ERROR_ACCESS_DENIED,
       win32::ERROR_BAD_EXE_FORMAT, u"C:\\Users", false,
       win32::ERROR_BAD_EXE_FORMAT},
      // A relative path resolves against the current directory: from
      // C:\Windows it names the library, from the library's own folder (where
      // the second attempt runs) it does not.
      {"relative path, first attempt", u"System32\\quisk_test_library.dll", 0,
       0, u"C:\\Windows", true, 0},
      {"relative path, second attempt from the library folder",
       u"System32\\quisk_test_library.dll", win32::ERROR_ACCESS_DENIED, 0,
       u"C:\\Windows", false, win32::ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no faults, whatever the previous case injected.
    win32::fault::ClearAll();
    if (c.first_fault) win32::fault::Inject("LoadLibraryExW", c.first_fault);
    if (c.second_fault) win32::fault::Inject("LoadLibraryW", c.second_fault);
    ASSERT_TRUE(win32::SetCurrentDirectoryW(c.directory));

    NativeLibraryLoadError error;
    NativeLibrary library = LoadNativeLibrary(FilePath(c.path), &error);
    EXPECT_EQ(library != nullptr, c.loads);
    EXPECT_EQ(error.code, c.error);
    // Whether the load works or fails, the caller's directory is back in place.
    EXPECT_EQ(CurrentDirectory(), c.directory);
    // Unloading keeps the library from being already loaded when the next case starts.
    if (library) UnloadNativeLibrary(library);
  }
}

TEST_F(NativeLibraryTest, PinnedLibraryStaysLoaded) {
  NativeLibraryLoadError error;
  NativeLibrary pinned = PinSystemLibrary(kLibrary, &error);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(error.code, 0u);
  UnloadNativeLibrary(pinned);
  // The pin outlives the unload, and a second pin returns the same handle.
  EXPECT_TRUE(IsLoaded(kLibrary));
  EXPECT_EQ(PinSystemLibrary(kLibrary), pinned);

  NativeLibrary missing = PinSystemLibrary(u"not_there.dll", &error);
  EXPECT_EQ(missing, nullptr);
  // The error object is reused; the failure overwrites its earlier 0.
  EXPECT_EQ(error.code, win32::ERROR_MOD_NOT_FOUND);
}

TEST_F(NativeLibraryTest, PinningALoadedLibraryKeepsTheSameModule) {
  NativeLibrary loaded = LoadSystemLibrary(kLibrary);
  ASSERT_TRUE(loaded);
  // The pin finds the loaded module instead of loading it again.
  win32::fault::Inject("LoadLibraryExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(PinSystemLibrary(kLibrary), loaded);
  UnloadNativeLibrary(loaded);
  // The pin keeps the module after the load's own reference is dropped.
  EXPECT_TRUE(IsLoaded(kLibrary));
}

TEST_F(NativeLibraryTest, SystemLibraryThatIsLoadedAlready) {
  // kernel32.dll is loaded from the outset: no load is made.
  win32::fault::Inject("LoadLibraryExW", win32::ERROR_ACCESS_DENIED);
  NativeLibraryLoadError error;
  NativeLibrary kernel32 = LoadSystemLibrary(u"kernel32.dll", &error);
  EXPECT_TRUE(kernel32);
  EXPECT_EQ(error.code, 0u);
  UnloadNativeLibrary(kernel32);

  // kLibrary is not loaded yet, so a load is attempted and the injected code comes through.
  EXPECT_FALSE(LoadSystemLibrary(kLibrary, &error));
  EXPECT_EQ(error.code, win32::ERROR_ACCESS_DENIED);
}

TEST_F(NativeLibraryTest, ResettingToTheHeldLibraryStops) {
  ScopedNativeLibrary library{FilePath(kLibraryPath)};
  ASSERT_TRUE(library.is_valid());
  // Resetting to the handle it already holds stops the process. release() gives up ownership
  // without unloading, so reset(raw) can take the handle back.
  EXPECT_DEATH(library.reset(library.get()), "");
  NativeLibrary raw = library.release();
  EXPECT_FALSE(library.is_valid());
  library.reset(raw);
  EXPECT_EQ(library.get(), raw);
}

}  // namespace
}  // namespace base

// Registry key paths and string values from outside (an uninstall string,
// preferences, another installer's keys): keys created at any path below a
// scratch key can be opened again by the same path, their sub-keys are
// walked with names that hold no separator, a string written is read back
// as written (up to its first NUL), a multi-string of any shape is stored
// with exactly its size, and a recursive deletion leaves nothing behind.
//
// Input (through FuzzedDataProvider): the sub-key path, the value name, the
// string, the view bits, then the multi-string's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/win/registry.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_text.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace {

using win32::DWORD;

constexpr char16_t kScratch[] = u"Software\\FuzzKeys";
// What the string form of ReadValue reads at most, terminator included.
constexpr size_t kMaxStringUnits = 1024;

std::u16string UpToNul(std::u16string text) {
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider provider(bytes, size);
  const std::u16string path = UpToNul(fuzz::ConsumeUtf16(&provider));
  const std::u16string name = UpToNul(fuzz::ConsumeUtf16(&provider));
  const std::u16string text = UpToNul(fuzz::ConsumeUtf16(&provider));
  const DWORD view = provider.PickValueInArray(
      {DWORD{0}, win32::KEY_WOW64_32KEY, win32::KEY_WOW64_64KEY});
  const std::vector<uint8_t> multi = provider.ConsumeRemainingBytes<uint8_t>();
  if (multi.size() > 4096) return 0;

  const std::u16string full = std::u16string(kScratch) + u"\\" + path;
  {
    base::win::RegistryKey key;
    const win32::LONG created = key.Create(win32::HKEY_CURRENT_USER,
                                           full.c_str(),
                                           win32::KEY_ALL_ACCESS | view);
    if (created == win32::ERROR_SUCCESS) {
      FUZZ_CHECK(key.Valid());
      base::win::RegistryKey again(win32::HKEY_CURRENT_USER, full.c_str(),
                                   win32::KEY_READ | view);
      FUZZ_CHECK(again.Valid());

      if (key.WriteValue(name.c_str(), text.c_str()) == win32::ERROR_SUCCESS) {
        std::u16string read = u"untouched";
        const win32::LONG result = again.ReadValue(name.c_str(), &read);
        if (text.size() < kMaxStringUnits) {
          FUZZ_CHECK(result == win32::ERROR_SUCCESS);
          FUZZ_CHECK(read == text);
        }
      }
      const std::u16string multi_name = name + u"#multi";
      if (key.WriteValue(multi_name.c_str(), multi.data(),
                         static_cast<DWORD>(multi.size()),
                         win32::REG_MULTI_SZ) == win32::ERROR_SUCCESS) {
        std::vector<uint8_t> read(multi.size() + 8, 0xA5);
        DWORD read_size = static_cast<DWORD>(read.size());
        DWORD type = 0;
        FUZZ_CHECK(again.ReadValue(multi_name.c_str(), read.data(), &read_size,
                                   &type) == win32::ERROR_SUCCESS);
        FUZZ_CHECK(type == win32::REG_MULTI_SZ);
        FUZZ_CHECK(read_size == multi.size());
        FUZZ_CHECK(std::equal(multi.begin(), multi.end(), read.begin()));
      }
    } else {
      FUZZ_CHECK(!key.Valid());
    }
  }

  // Every sub-key below the scratch key has a name of its own.
  for (base::win::RegistryKeyIterator it(win32::HKEY_CURRENT_USER, kScratch,
                                         view);
       it.Valid(); ++it) {
    const std::u16string sub_key = it.Name();
    FUZZ_CHECK(!sub_key.empty());
    FUZZ_CHECK(sub_key.find(u'\\') == std::u16string::npos);
  }

  base::win::RegistryKey software(win32::HKEY_CURRENT_USER, u"Software",
                                  win32::KEY_ALL_ACCESS | view);
  FUZZ_CHECK(software.Valid());
  FUZZ_CHECK(software.DeleteKey(u"FuzzKeys", true) == win32::ERROR_SUCCESS);
  base::win::RegistryKey gone(win32::HKEY_CURRENT_USER, kScratch,
                              win32::KEY_READ | view);
  FUZZ_CHECK(!gone.Valid());
  return 0;
}

// Registry values written by anyone: a value of arbitrary type, size and
// data, written with the raw platform call, is read through every reading
// form of RegistryKey and the value iterator, which give back exactly what
// is stored or refuse with the documented error.
//
// Input (through FuzzedDataProvider): the type, the value name, the size
// offered to the raw read, then the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/win/registry.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_text.h"
#include "win32/errors.h"
#include "win32/advapi32/registry.h"

namespace {

using win32::DWORD;
using win32::LONG;

constexpr char16_t kKey[] = u"Software\\Fuzz";
// What the string form of ReadValue reads at most.
constexpr size_t kMaxStringLength = 1024;

win32::HKEY g_key = nullptr;

LONG Error(DWORD error) { return static_cast<LONG>(error); }

// The text the string form gives for REG_SZ data: the units up to the first
// NUL, at most kMaxStringLength of them (an odd last byte is the low byte of
// a unit).
std::u16string ExpectedString(const std::vector<uint8_t>& data) {
  std::vector<char16_t> units(kMaxStringLength + 1, u'\0');
  if (!data.empty()) std::memcpy(units.data(), data.data(), data.size());
  const auto end =
      std::find(units.begin(), units.begin() + kMaxStringLength, u'\0');
  return std::u16string(units.begin(), end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryMachine();
  const LONG result =
      win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                             win32::KEY_ALL_ACCESS, nullptr, &g_key, nullptr);
  FUZZ_CHECK(result == win32::ERROR_SUCCESS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider provider(bytes, size);
  // Mostly the known types, sometimes any number at all.
  const uint8_t type_choice = provider.ConsumeIntegral<uint8_t>();
  const DWORD type =
      type_choice < 0xF0 ? type_choice % 12 : provider.ConsumeIntegral<DWORD>();
  std::u16string name = fuzz::ConsumeUtf16(&provider);
  name.resize(std::min(name.size(), name.find(u'\0')));
  const DWORD offered = provider.ConsumeIntegralInRange<DWORD>(0, 4200);
  const std::vector<uint8_t> data = provider.ConsumeRemainingBytes<uint8_t>();
  if (data.size() > 2 * kMaxStringLength + 64) return 0;
  const DWORD data_size = static_cast<DWORD>(data.size());

  FUZZ_CHECK(win32::RegSetValueExW(g_key, name.c_str(), 0, type, data.data(),
                                   data_size) == win32::ERROR_SUCCESS);

  base::win::RegistryKey key(win32::HKEY_CURRENT_USER, kKey, win32::KEY_READ);
  FUZZ_CHECK(key.Valid());
  FUZZ_CHECK(key.HasValue(name.c_str()));

  // The raw form into a buffer of exactly the offered size.
  {
    std::vector<uint8_t> buffer(offered);
    DWORD read_size = offered;
    DWORD read_type = 0xFFFFFFFF;
    const LONG result =
        key.ReadValue(name.c_str(), buffer.empty() ? nullptr : buffer.data(),
                      &read_size, &read_type);
    FUZZ_CHECK(read_size == data_size);
    FUZZ_CHECK(read_type == type);
    if (offered >= data_size || buffer.empty()) {
      FUZZ_CHECK(result == win32::ERROR_SUCCESS);
      FUZZ_CHECK(buffer.empty() ||
                 std::equal(data.begin(), data.end(), buffer.begin()));
    } else {
      FUZZ_CHECK(result == Error(win32::ERROR_MORE_DATA));
    }
  }

  // The number form.
  {
    DWORD number = 0xA5A5A5A5;
    const LONG result = key.ReadValueDW(name.c_str(), &number);
    if ((type == win32::REG_DWORD || type == win32::REG_BINARY) &&
        data_size == sizeof(DWORD)) {
      FUZZ_CHECK(result == win32::ERROR_SUCCESS);
      FUZZ_CHECK(std::memcmp(&number, data.data(), sizeof(number)) == 0);
    } else {
      FUZZ_CHECK(result != win32::ERROR_SUCCESS);
      FUZZ_CHECK(number == 0xA5A5A5A5);
    }
  }

  // The string form.
  {
    std::u16string text = u"untouched";
    const LONG result = key.ReadValue(name.c_str(), &text);
    const bool fits = data_size <= kMaxStringLength * sizeof(char16_t);
    if (type == win32::REG_SZ) {
      FUZZ_CHECK((result == win32::ERROR_SUCCESS) == fits);
      if (fits) FUZZ_CHECK(text == ExpectedString(data));
    } else if (type == win32::REG_EXPAND_SZ) {
      if (result == win32::ERROR_SUCCESS) {
        FUZZ_CHECK(text.size() < kMaxStringLength);
      }
    } else {
      FUZZ_CHECK(result != win32::ERROR_SUCCESS);
    }
    if (result != win32::ERROR_SUCCESS) FUZZ_CHECK(text == u"untouched");
  }

  // The iterator finds the value with its data, terminated.
  {
    size_t found = 0;
    for (base::win::RegistryValueIterator it(win32::HKEY_CURRENT_USER, kKey);
         it.Valid(); ++it) {
      if (std::u16string(it.Name()) != name) continue;
      ++found;
      FUZZ_CHECK(it.Type() == type);
      FUZZ_CHECK(it.ValueSize() == data_size);
      FUZZ_CHECK(std::equal(data.begin(), data.end(),
                            reinterpret_cast<const uint8_t*>(it.Value())));
      if (data_size % 2 == 0) FUZZ_CHECK(it.Value()[data_size / 2] == 0);
    }
    FUZZ_CHECK(found == 1);
  }

  FUZZ_CHECK(win32::RegDeleteValueW(g_key, name.c_str()) ==
             win32::ERROR_SUCCESS);
  return 0;
}

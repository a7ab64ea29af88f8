/*
 * Provides Windows Runtime start-up, counted UTF-16 strings and class activation on top of COM.
 * RoInitialize maps its apartment type onto CoInitializeEx. An owned string is one malloc block
 * that holds the HSTRING__ record followed by its NUL-terminated characters, and g_live_hstrings
 * counts it. A reference string is built inside the caller's HSTRING_HEADER over the caller's
 * characters and is marked with kReferenceString, so WindowsDeleteString leaves it alone. Every
 * reader treats a null HSTRING as the empty string.
 */
#include "win32/combase/winrt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "win32/combase/app_install_control.h"
#include "win32/errors.h"

namespace win32 {

HRESULT RoInitialize(RO_INIT_TYPE type) {
  return CoInitializeEx(nullptr, type == RO_INIT_MULTITHREADED
                                     ? COINIT_MULTITHREADED
                                     : COINIT_APARTMENTTHREADED);
}

void RoUninitialize() { CoUninitialize(); }

namespace {
std::atomic<size_t> g_live_hstrings{0};
}  // namespace

size_t LiveHStringCountForTesting() { return g_live_hstrings.load(); }

struct HSTRING__ {
  uint32_t flags;
  uint32_t length;
  const char16_t* buffer;
};

namespace {

constexpr uint32_t kReferenceString = 0x1;
// WindowsCreateStringReference builds the record inside the caller's HSTRING_HEADER, so the record
// must fit in that header.
static_assert(sizeof(HSTRING__) <= sizeof(HSTRING_HEADER));

}  // namespace

HRESULT WindowsCreateString(const char16_t* text, UINT32 length,
                            HSTRING* string) {
  if (!string) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return S_OK;
  if (!text) return E_POINTER;
  auto* data = static_cast<HSTRING__*>(
      malloc(sizeof(HSTRING__) + (size_t{length} + 1) * sizeof(char16_t)));
  if (!data) return E_OUTOFMEMORY;
  auto* characters = reinterpret_cast<char16_t*>(data + 1);
  memcpy(characters, text, size_t{length} * sizeof(char16_t));
  characters[length] = u'\0';
  data->flags = 0;
  data->length = length;
  data->buffer = characters;
  *string = data;
  ++g_live_hstrings;
  return S_OK;
}

HRESULT WindowsCreateStringReference(const char16_t* text, UINT32 length,
                                     HSTRING_HEADER* header, HSTRING* string) {
  if (!string || !header) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return S_OK;
  // The terminator test reads text[length], so the caller must supply length + 1 readable
  // characters.
  if (!text || text[length] != u'\0') return E_INVALIDARG;
  auto* data = reinterpret_cast<HSTRING__*>(header);
  data->flags = kReferenceString;
  data->length = length;
  data->buffer = text;
  *string = data;
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  if (string && !(string->flags & kReferenceString)) {
    free(string);
    --g_live_hstrings;
  }
  return S_OK;
}

const char16_t* WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
  if (length) *length = string ? string->length : 0;
  return string ? string->buffer : u"";
}

UINT32 WindowsGetStringLen(HSTRING string) {
  return string ? string->length : 0;
}

HRESULT RoActivateInstance(HSTRING class_id, IInspectable** instance) {
  if (!instance) return E_POINTER;
  *instance = nullptr;
  UINT32 length = 0;
  const char16_t* name = WindowsGetStringRawBuffer(class_id, &length);
  // An empty or null class_id reaches ActivateAppInstallControl as an empty name.
  return ActivateAppInstallControl(std::u16string(name, length), instance);
}
}  // namespace win32

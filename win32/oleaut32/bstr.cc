/*
 * Lays out each BSTR in one malloc block: a 32-bit byte count, the characters, then a NUL. The
 * BSTR points at the characters, so SysStringLen and SysFreeString step back four bytes to reach
 * the count and the block start. An atomic counter tracks live strings, and VariantClear releases
 * what a variant owns before resetting it through VariantInit.
 */
#include "win32/oleaut32/bstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "win32/errors.h"

namespace win32 {

namespace {
std::atomic<size_t> g_live_bstrs{0};
}  // namespace

size_t LiveBstrCountForTesting() { return g_live_bstrs.load(); }

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // A 32-bit byte count precedes the characters; a NUL follows them.
  auto* block = static_cast<char*>(
      malloc(sizeof(uint32_t) + (size_t{length} + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  // Stored in bytes, not characters: "value" stores 10, and SysStringLen divides that back to 5.
  const uint32_t bytes = length * sizeof(OLECHAR);
  memcpy(block, &bytes, sizeof(bytes));
  auto* characters = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  // Null text with a nonzero length gives that many zero characters.
  if (text) {
    memcpy(characters, text, size_t{length} * sizeof(OLECHAR));
  } else {
    memset(characters, 0, size_t{length} * sizeof(OLECHAR));
  }
  characters[length] = u'\0';
  ++g_live_bstrs;
  return characters;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT length = 0;
  while (text[length]) ++length;
  return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR string) {
  if (string) {
    // Frees from the block start, four bytes before the characters; null is ignored and leaves the
    // count alone.
    free(reinterpret_cast<char*>(string) - sizeof(uint32_t));
    --g_live_bstrs;
  }
}

UINT SysStringLen(BSTR string) {
  if (!string) return 0;
  uint32_t bytes;
  memcpy(&bytes, reinterpret_cast<char*>(string) - sizeof(uint32_t),
         sizeof(bytes));
  return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* variant) {
  memset(variant, 0, sizeof(*variant));
  variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* variant) {
  if (!variant) return E_INVALIDARG;
  if (variant->vt == VT_BSTR) {
    SysFreeString(variant->bstrVal);
  } else if ((variant->vt == VT_UNKNOWN || variant->vt == VT_DISPATCH) &&
             variant->punkVal) {
    // A dispatch interface is an IUnknown at the same address.
    variant->punkVal->Release();
  }
  // Every kind is reset to zero and VT_EMPTY, including kinds that own nothing.
  VariantInit(variant);
  return S_OK;
}

}  // namespace win32

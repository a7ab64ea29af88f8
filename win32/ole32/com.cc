#include "win32/ole32/com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_table.h"

namespace win32 {

bool IsEqualGUID(const GUID& a, const GUID& b) {
  return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// ---- Apartments

namespace {

struct ThreadApartment {
  DWORD count = 0;
  bool multithreaded = false;
  std::vector<std::pair<ULONGLONG, IInitializeSpy*>> spies;
};

thread_local ThreadApartment t_apartment;

struct ProcessApartments {
  std::mutex lock;
  int multithreaded_threads = 0;
  DWORD main_sta_thread = 0;
  ULONGLONG next_cookie = 1;
};

ProcessApartments& Process() {
  static ProcessApartments* process = new ProcessApartments;
  return *process;
}

// Spies may initialise or uninitialise the apartment themselves, so they
// are called from a copy and without any lock.
std::vector<IInitializeSpy*> Spies() {
  std::vector<IInitializeSpy*> spies;
  for (auto& [cookie, spy] : t_apartment.spies) spies.push_back(spy);
  return spies;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit) {
  if (reserved) return E_INVALIDARG;
  if (const DWORD error = fault::Check("CoInitializeEx", u""))
    return HRESULT_FROM_WIN32(error);
  const bool multithreaded = !(coinit & COINIT_APARTMENTTHREADED);
  const std::vector<IInitializeSpy*> spies = Spies();
  for (IInitializeSpy* spy : spies) spy->PreInitialize(coinit, t_apartment.count);
  HRESULT result;
  ThreadApartment& apartment = t_apartment;
  if (apartment.count == 0) {
    apartment.count = 1;
    apartment.multithreaded = multithreaded;
    ProcessApartments& process = Process();
    std::lock_guard<std::mutex> guard(process.lock);
    if (multithreaded) {
      ++process.multithreaded_threads;
    } else if (!process.main_sta_thread) {
      process.main_sta_thread = GetCurrentThreadId();
    }
    result = S_OK;
  } else if (apartment.multithreaded == multithreaded) {
    ++apartment.count;
    result = S_FALSE;
  } else {
    result = RPC_E_CHANGED_MODE;
  }
  for (IInitializeSpy* spy : spies) {
    result = spy->PostInitialize(result, coinit, apartment.count);
  }
  return result;
}

void CoUninitialize() {
  const std::vector<IInitializeSpy*> spies = Spies();
  for (IInitializeSpy* spy : spies) spy->PreUninitialize(t_apartment.count);
  ThreadApartment& apartment = t_apartment;
  if (apartment.count > 0 && --apartment.count == 0) {
    ProcessApartments& process = Process();
    std::lock_guard<std::mutex> guard(process.lock);
    if (apartment.multithreaded) {
      --process.multithreaded_threads;
    } else if (process.main_sta_thread == GetCurrentThreadId()) {
      process.main_sta_thread = 0;
    }
  }
  for (IInitializeSpy* spy : spies) spy->PostUninitialize(apartment.count);
}

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) {
  if (!type || !qualifier) return E_INVALIDARG;
  *qualifier = APTTYPEQUALIFIER_NONE;
  ProcessApartments& process = Process();
  std::lock_guard<std::mutex> guard(process.lock);
  if (t_apartment.count > 0) {
    if (t_apartment.multithreaded) {
      *type = APTTYPE_MTA;
    } else {
      *type = process.main_sta_thread == GetCurrentThreadId()
                  ? APTTYPE_MAINSTA
                  : APTTYPE_STA;
    }
    return S_OK;
  }
  if (process.multithreaded_threads > 0) {
    *type = APTTYPE_MTA;
    *qualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
    return S_OK;
  }
  *type = APTTYPE_CURRENT;
  return CO_E_NOTINITIALIZED;
}

HRESULT CoRegisterInitializeSpy(IInitializeSpy* spy, ULARGE_INTEGER* cookie) {
  if (!spy || !cookie) return E_INVALIDARG;
  void* interface_pointer = nullptr;
  if (FAILED(spy->QueryInterface(IID_IInitializeSpy, &interface_pointer)) ||
      !interface_pointer) {
    return E_NOINTERFACE;
  }
  ProcessApartments& process = Process();
  {
    std::lock_guard<std::mutex> guard(process.lock);
    cookie->QuadPart = process.next_cookie++;
  }
  t_apartment.spies.emplace_back(
      cookie->QuadPart, static_cast<IInitializeSpy*>(interface_pointer));
  return S_OK;
}

HRESULT CoRevokeInitializeSpy(ULARGE_INTEGER cookie) {
  auto& spies = t_apartment.spies;
  for (auto it = spies.begin(); it != spies.end(); ++it) {
    if (it->first == cookie.QuadPart) {
      IInitializeSpy* spy = it->second;
      spies.erase(it);
      spy->Release();
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT RoInitialize(RO_INIT_TYPE type) {
  return CoInitializeEx(nullptr, type == RO_INIT_MULTITHREADED
                                     ? COINIT_MULTITHREADED
                                     : COINIT_APARTMENTTHREADED);
}

void RoUninitialize() { CoUninitialize(); }

// ---- Windows Runtime strings

namespace {
std::atomic<size_t> g_live_hstrings{0};
std::atomic<size_t> g_live_bstrs{0};
}  // namespace

size_t LiveHStringCountForTesting() { return g_live_hstrings.load(); }
size_t LiveBstrCountForTesting() { return g_live_bstrs.load(); }

struct HSTRING__ {
  uint32_t flags;
  uint32_t length;
  const char16_t* buffer;
};

namespace {

constexpr uint32_t kReferenceString = 0x1;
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
  (void)class_id;
  if (!instance) return E_POINTER;
  *instance = nullptr;
  return REGDB_E_CLASSNOTREG;
}

// ---- BSTR and VARIANT

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // A 32-bit byte count precedes the characters; a NUL follows them.
  auto* block = static_cast<char*>(
      malloc(sizeof(uint32_t) + (size_t{length} + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t bytes = length * sizeof(OLECHAR);
  memcpy(block, &bytes, sizeof(bytes));
  auto* characters = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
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
  } else if (variant->vt == VT_UNKNOWN && variant->punkVal) {
    variant->punkVal->Release();
  }
  VariantInit(variant);
  return S_OK;
}

}  // namespace win32

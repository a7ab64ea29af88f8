/*
 * Tracks COM apartments. Each thread keeps a nesting count, its model and its initialize spies,
 * while a locked process-wide record counts multithreaded threads and names the first
 * single-threaded thread as the main STA. CoInitializeEx and CoUninitialize update both records
 * and call the thread's spies before and after. CoGetApartmentType reads them, reporting an
 * implicit MTA for an uninitialised thread while any thread is multithreaded.
 */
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

// count is the nesting depth of successful initialisations, and the first one fixes multithreaded.
// Each spy pairs a cookie with the interface held since registration.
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
  // Allocated once and never destroyed; its lock guards every field, including the cookie counter.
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
  // Without COINIT_APARTMENTTHREADED the thread joins the multithreaded apartment.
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
  // Each spy may replace the result, and the next spy sees the replaced one.
  for (IInitializeSpy* spy : spies) {
    result = spy->PostInitialize(result, coinit, apartment.count);
  }
  return result;
}

void CoUninitialize() {
  const std::vector<IInitializeSpy*> spies = Spies();
  for (IInitializeSpy* spy : spies) spy->PreUninitialize(t_apartment.count);
  ThreadApartment& apartment = t_apartment;
  // Calls at a zero count change no state; the process record is updated only when the count
  // reaches zero.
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
  // An uninitialised thread counts as an implicit MTA while any thread is multithreaded.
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
  // The reference QueryInterface adds is kept until CoRevokeInitializeSpy releases it.
  if (FAILED(spy->QueryInterface(IID_IInitializeSpy, &interface_pointer)) ||
      !interface_pointer) {
    return E_NOINTERFACE;
  }
  ProcessApartments& process = Process();
  {
    std::lock_guard<std::mutex> guard(process.lock);
    // Cookies come from one process-wide counter starting at 1, so they are unique across threads.
    cookie->QuadPart = process.next_cookie++;
  }
  t_apartment.spies.emplace_back(
      cookie->QuadPart, static_cast<IInitializeSpy*>(interface_pointer));
  return S_OK;
}

HRESULT CoRevokeInitializeSpy(ULARGE_INTEGER cookie) {
  // Only the calling thread's spies are searched, so a cookie registered on another thread gives
  // E_INVALIDARG.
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

}  // namespace win32

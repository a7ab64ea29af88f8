/*
 * Asks the Store, on recent Windows releases, to install the Windows App Runtime, and once the
 * Store reports that the install has started, declares a package dependency of the new version
 * directory on it. TriggerInstallationOn activates the install manager and its options, starts the
 * product install and hands a reference-counted completion handler to the returned operation. It
 * then waits up to kStartInstallWait on an event. The handler runs on a Store thread: it turns the
 * operation's status into one HRESULT, records it, and creates the dependency through KernelBase
 * functions that are looked up once. It then signals its own duplicate of the event. Each step
 * records its result in a histogram, and no failure is returned to the caller.
 */
#include "installer/setup/install_win_app_runtime.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/scoped_histogram_timer.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/win/hstring_reference.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_hstring.h"
#include "win32/combase/app_install_control.h"
#include "win32/combase/winrt.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/heap_alloc.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernelbase/package_dependency.h"

namespace installer {

namespace {

constexpr char kActivateManagerHistogram[] =
    "Setup.Install.WinAppRuntime.ActivateManager.Result";
constexpr char kActivateOptionsHistogram[] =
    "Setup.Install.WinAppRuntime.ActivateOptions.Result";
constexpr char kStartInstallHistogram[] =
    "Setup.Install.WinAppRuntime.StartInstall.Result";
constexpr char kWaitForStartInstallHistogram[] =
    "Setup.Install.WinAppRuntime.WaitForStartInstall.Result";
constexpr char kWaitTimingHistogram[] =
    "Setup.Install.WinAppRuntime.WaitForStartInstall.TimingMs";
constexpr char kTryCreateErrorHistogram[] =
    "WebNN.ORT.TryCreatePackageDependency.ErrorResult";

// This bounds the set-up's wait for the handler. The Store's download is never awaited, and the
// handler may still run after this time has passed.
constexpr base::TimeDelta kStartInstallWait = base::Seconds(10);
// This is recorded as the wait's result when TimedWait gives up, so a late handler's own result
// appears beside it in the same histogram.
constexpr win32::HRESULT kWaitTimeout = static_cast<win32::HRESULT>(0x80070102);
// Lifetime kind 1: the dependency lasts while a file path exists.
constexpr int kLifetimeFilePath = 1;
// Options: 1 do not verify that the dependency resolves; 2 more for a
// dependency of the whole machine.
constexpr int kOptionsUser = 1;
constexpr int kOptionsSystem = 3;

// Formats an HRESULT for logs by reinterpreting its bits as the DWORD that SystemErrorCodeToString
// takes.
std::string ErrorText(win32::HRESULT result) {
  return logging::SystemErrorCodeToString(static_cast<win32::DWORD>(result));
}

// Releases a COM reference when it goes out of scope.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { Reset(); }
  // Drops the held reference, if there is one, and leaves the pointer null, so a second Reset or
  // the destructor does nothing.
  void Reset() {
    if (pointer_) pointer_->Release();
    pointer_ = nullptr;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  // Releases any current reference first, so an out-parameter call never overwrites and leaks a
  // pointer that is already held.
  T** Receive() {
    Reset();
    return &pointer_;
  }
  // For QueryInterface-style calls whose out-parameter is a void**.
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

 private:
  T* pointer_ = nullptr;
};

// The package dependency functions, looked up once in the loaded
// KernelBase.dll.
struct PackageDependencyFunctions {
  decltype(&win32::TryCreatePackageDependency) try_create = nullptr;
  decltype(&win32::AddPackageDependency) add = nullptr;
  decltype(&win32::DeletePackageDependency) remove = nullptr;
};

// Resolves the three exports once, on first use; the function-local static makes concurrent first
// calls wait for a single initialisation. GetModuleHandleW does not load a module, so
// KernelBase.dll must already be in the process. A missing module or export ends the process
// through CHECK instead of leaving a null pointer to be called later.
const PackageDependencyFunctions& GetPackageDependencyFunctions() {
  static const PackageDependencyFunctions functions = [] {
    const win32::HMODULE module = win32::GetModuleHandleW(u"KernelBase.dll");
    CHECK(module);
    PackageDependencyFunctions found;
    found.try_create = reinterpret_cast<decltype(found.try_create)>(
        win32::GetProcAddress(module, "TryCreatePackageDependency"));
    found.add = reinterpret_cast<decltype(found.add)>(
        win32::GetProcAddress(module, "AddPackageDependency"));
    found.remove = reinterpret_cast<decltype(found.remove)>(
        win32::GetProcAddress(module, "DeletePackageDependency"));
    CHECK(found.try_create);
    CHECK(found.add);
    CHECK(found.remove);
    return found;
  }();
  return functions;
}

// Called by the Store, on a thread of its choosing, when the install
// operation completes. It owns its own handle to the waiter's event, so it
// may run, and signal, after the waiter has given up.
class WinAppRuntimeInstallCompletedHandler final
    : public win32::IAppInstallItemsCompletedHandler {
 public:
  // done_event is the waiter's duplicated handle; the handler's WaitableEvent takes ownership of
  // it and closes it.
  WinAppRuntimeInstallCompletedHandler(bool system_level,
                                       base::FilePath version_dir,
                                       base::win::ScopedHandle done_event)
      : system_level_(system_level), version_dir_(std::move(version_dir)),
        done_event_(std::move(done_event)) {}

  // Answers for IUnknown, the handler interface and IAgileObject; IAgileObject tells COM that the
  // handler may be invoked on any thread without marshalling. Each success adds a reference that
  // the caller must release.
  win32::HRESULT QueryInterface(win32::REFIID iid, void** object) override {
    if (!object) return win32::E_POINTER;
    *object = nullptr;
    if (win32::IsEqualGUID(iid, win32::IID_IUnknown) ||
        win32::IsEqualGUID(iid, win32::IID_IAppInstallItemsCompletedHandler) ||
        win32::IsEqualGUID(iid, win32::IID_IAgileObject)) {
      AddRef();
      *object = static_cast<win32::IAppInstallItemsCompletedHandler*>(this);
      return win32::S_OK;
    }
    return win32::E_NOINTERFACE;
  }
  // The count is atomic because the Store may add and release references on its own threads while
  // the set-up releases its initial one.
  win32::ULONG AddRef() override { return ++references_; }
  win32::ULONG Release() override {
    const win32::ULONG left = --references_;
    // The last release deletes the handler; the destructor is private so that Release is the only
    // way to destroy it.
    if (left == 0) delete this;
    return left;
  }

  win32::HRESULT Invoke(win32::IAppInstallItemsOperation* operation,
                        win32::AsyncStatus status) override {
    // A started notification is not an outcome: nothing is recorded and the event stays
    // unsignalled.
    if (status == win32::AsyncStatus_Started) return win32::S_OK;
    // Completed reads the item list, while Canceled and Error both read the operation's error
    // code.
    const win32::HRESULT outcome = status == win32::AsyncStatus_Completed
                                       ? CompletedOutcome(operation)
                                       : FailedOutcome(operation);
    base::RecordSparseHistogram(kWaitForStartInstallHistogram, outcome);
    // Only a confirmed start creates the dependency, using machine-wide options for a system-level
    // install. A failed dependency is logged here and recorded by CreatePackageDependency, and the
    // event is still signalled.
    if (outcome == win32::S_OK) {
      const std::u16string id = CreatePackageDependency(
          kWinAppRuntimePackageFamily, kWinAppRuntimeMinVersion, version_dir_,
          system_level_ ? kOptionsSystem : kOptionsUser);
      if (id.empty()) {
        LOG(ERROR)
            << "Failed to create package dependency for Windows App Runtime.";
      }
    }
    // Signalled on every outcome, so the waiter returns at once rather than at the time-out. After
    // a time-out this signals an event that nobody waits on; the handler's own handle keeps that
    // event alive.
    done_event_.Signal();
    return win32::S_OK;
  }

 private:
  ~WinAppRuntimeInstallCompletedHandler() = default;

  // Started when the runtime is among the operation's install items. A
  // failing read is recorded as the outcome: this thread runs after the
  // set-up has recorded its result, and must not end the process.
  static win32::HRESULT
  CompletedOutcome(win32::IAppInstallItemsOperation* operation) {
    ComPtr<win32::IAppInstallItemVectorView> items;
    win32::HRESULT result = operation->GetResults(items.Receive());
    // A success code with a null vector is turned into E_FAIL, so the recorded outcome is S_OK
    // only when the runtime's item was actually seen.
    if (result < 0 || !items.get()) {
      if (result >= 0) result = win32::E_FAIL;
      LOG(ERROR) << "Failed to get results from the async operation. Error: "
                 << ErrorText(result);
      return result;
    }
    win32::UINT count = 0;
    result = items->get_Size(&count);
    if (result < 0) {
      LOG(ERROR) << "Failed to read the install items. Error: "
                 << ErrorText(result);
      return result;
    }
    for (win32::UINT i = 0; i < count; ++i) {
      ComPtr<win32::IAppInstallItem> item;
      result = items->GetAt(i, item.Receive());
      if (result < 0 || !item.get()) {
        if (result >= 0) result = win32::E_FAIL;
        LOG(ERROR) << "Failed to read install item " << i
                   << ". Error: " << ErrorText(result);
        return result;
      }
      win32::HSTRING id = nullptr;
      result = item->get_ProductId(&id);
      // Wrapped at once so that the HSTRING is freed on the failure return below as well.
      const base::win::ScopedHString product_id(id);
      if (result < 0) {
        LOG(ERROR) << "Failed to read the product id of install item " << i
                   << ". Error: " << ErrorText(result);
        return result;
      }
      // The first item whose product id equals the runtime's ends the scan with S_OK. An empty
      // list, or a list holding only other ids, falls through to E_FAIL.
      if (product_id.Get() == kWinAppRuntimeProductId) {
        VLOG(1) << "Successfully started Windows App Runtime installation.";
        return win32::S_OK;
      }
    }
    LOG(ERROR)
        << "The async operation completed but no matching install item was "
           "found.";
    return win32::E_FAIL;
  }

  // The operation's own error code.
  static win32::HRESULT
  FailedOutcome(win32::IAppInstallItemsOperation* operation) {
    ComPtr<win32::IAsyncInfo> info;
    // result holds the first call that fails: the QueryInterface, or else get_ErrorCode. For
    // example, an operation without IAsyncInfo gives E_NOINTERFACE as the outcome, and error_code
    // stays at its unused E_FAIL.
    win32::HRESULT result =
        operation->QueryInterface(win32::IID_IAsyncInfo, info.ReceiveVoid());
    win32::HRESULT error_code = win32::E_FAIL;
    if (result >= 0 && info.get()) result = info->get_ErrorCode(&error_code);
    if (result < 0 || !info.get()) {
      if (result >= 0) result = win32::E_FAIL;
      LOG(ERROR) << "Failed to read the error of the async operation. Error: "
                 << ErrorText(result);
      return result;
    }
    LOG(ERROR) << "Failed to complete the async operation. Error: "
               << ErrorText(error_code);
    // When the read succeeds, the operation's own code is the outcome, for example the code of a
    // cancelled operation.
    return error_code;
  }

  // Starts at 1 for the creator's reference, which TriggerInstallationOn releases once the
  // operation has been handed the handler.
  std::atomic<win32::ULONG> references_{1};
  const bool system_level_;
  const base::FilePath version_dir_;
  // Owning a separate handle keeps the event object valid after the waiter's own event has been
  // destroyed.
  base::WaitableEvent done_event_;
};

}  // namespace

// The family is copied into a string because the call needs a null-terminated string, which a
// string_view need not be. The dependency has no architecture filter and lasts while
// lifetime_artifact exists. options pass straight through, for example 3 from a system-level
// handler.
std::u16string CreatePackageDependency(std::u16string_view package_family,
                                       uint64_t min_version,
                                       const base::FilePath& lifetime_artifact,
                                       int options) {
  const PackageDependencyFunctions& functions = GetPackageDependencyFunctions();
  const std::u16string family(package_family);
  win32::LPWSTR id = nullptr;
  const win32::HRESULT result = functions.try_create(
      nullptr, family.c_str(), win32::PACKAGE_VERSION{min_version},
      win32::PackageDependencyProcessorArchitectures_None,
      static_cast<win32::PackageDependencyLifetimeKind>(kLifetimeFilePath),
      lifetime_artifact.value().c_str(),
      static_cast<win32::CreatePackageDependencyOptions>(options), &id);
  // A failure is recorded under its HRESULT and yields an empty id, which is the caller's only
  // sign that the call failed.
  if (result < 0) {
    base::RecordSparseHistogram(kTryCreateErrorHistogram, result);
    return std::u16string();
  }
  // The id is returned in process-heap memory, so it is copied before that memory is freed; a null
  // id gives an empty string.
  std::u16string copy = id ? std::u16string(id) : std::u16string();
  win32::HeapFree(win32::GetProcessHeap(), 0, id);
  return copy;
}

// Reads the running release and defers to TriggerInstallationOn, which tests call with a release
// of their choosing.
void TriggerInstallation(bool system_level, const base::FilePath& version_dir) {
  TriggerInstallationOn(base::win::GetWindowsVersion(), system_level,
                        version_dir);
}

void TriggerInstallationOn(base::win::WindowsVersion windows_version,
                           bool system_level,
                           const base::FilePath& version_dir) {
  // Below Windows 11 build 26100 nothing is activated or recorded; for example, build 22631
  // returns here.
  if (windows_version < base::win::WindowsVersion::kWin11Build26100) return;

  ComPtr<win32::IInspectable> manager_instance;
  const base::win::HStringReference manager_class(
      win32::kAppInstallManagerClass);
  win32::HRESULT result = win32::RoActivateInstance(manager_class.Get(),
                                                    manager_instance.Receive());
  base::RecordSparseHistogram(kActivateManagerHistogram, result);
  if (result < 0) {
    LOG(ERROR) << "Failed to activate IAppInstallManager instance. Error: "
               << ErrorText(result);
    return;
  }
  ComPtr<win32::IAppInstallManager3> manager;
  // A manager instance that lacks IAppInstallManager3 ends the process instead of returning.
  CHECK(manager_instance->QueryInterface(win32::IID_IAppInstallManager3,
                                         manager.ReceiveVoid()) >= 0);

  ComPtr<win32::IInspectable> options_instance;
  const base::win::HStringReference options_class(
      win32::kAppInstallOptionsClass);
  result = win32::RoActivateInstance(options_class.Get(),
                                     options_instance.Receive());
  base::RecordSparseHistogram(kActivateOptionsHistogram, result);
  if (result < 0) {
    LOG(ERROR) << "Failed to activate IAppInstallOptions instance. Error: "
               << ErrorText(result);
    return;
  }
  // For a system-level install the options ask the Store to install for all users. A failure of
  // either call is fatal through CHECK.
  if (system_level) {
    ComPtr<win32::IAppInstallOptions2> options2;
    CHECK(options_instance->QueryInterface(win32::IID_IAppInstallOptions2,
                                           options2.ReceiveVoid()) >= 0);
    CHECK(options2->put_InstallForAllUsers(1) >= 0);
  }

  const base::win::HStringReference product_id(kWinAppRuntimeProductId);
  ComPtr<win32::IAppInstallItemsOperation> operation;
  // The three null ids leave catalog, flight and client unspecified; only the product id and the
  // options are given.
  result = manager->StartProductInstallWithOptionsAsync(
      product_id.Get(), nullptr, nullptr, nullptr,
      static_cast<win32::IAppInstallOptions*>(options_instance.get()),
      operation.Receive());
  base::RecordSparseHistogram(kStartInstallHistogram, result);
  if (result < 0) {
    LOG(ERROR) << "Failed to start Windows App Runtime installation. Error: "
               << ErrorText(result);
    return;
  }

  // The event is manual-reset and starts unsignalled, so a single Signal from the handler releases
  // TimedWait and stays set.
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::kManual,
                           base::WaitableEvent::InitialState::kNotSignaled);
  win32::HANDLE duplicate = nullptr;
  // The handler gets its own handle to the same event so that it can outlive this function. If
  // duplication fails, the run stops before any handler exists, and the error, converted to an
  // HRESULT, is recorded as the wait's result.
  if (!win32::DuplicateHandle(win32::GetCurrentProcess(), done.handle(),
                              win32::GetCurrentProcess(), &duplicate, 0,
                              /*inherit=*/0, win32::DUPLICATE_SAME_ACCESS)) {
    const win32::DWORD error = win32::GetLastError();
    base::RecordSparseHistogram(kWaitForStartInstallHistogram,
                                win32::HRESULT_FROM_WIN32(error));
    LOG(ERROR) << "Failed to duplicate the handle. "
               << logging::SystemErrorCodeToString(error);
    return;
  }

  // The handler starts with one reference, held here. After the Release below, it stays alive only
  // through whatever references the operation took in put_Completed.
  auto* handler = new WinAppRuntimeInstallCompletedHandler(
      system_level, version_dir, base::win::ScopedHandle(duplicate));
  result = operation->put_Completed(handler);
  handler->Release();
  if (result < 0) {
    // A refused handler is recorded as the wait's result, because no handler will ever record one.
    base::RecordSparseHistogram(kWaitForStartInstallHistogram, result);
    LOG(ERROR) << "Failed to post the completed handler. Error: "
               << ErrorText(result);
    return;
  }

  bool signaled = false;
  {
    // The timer's scope covers only the wait, so the timing histogram gets the time until either
    // the signal or the time-out.
    base::ScopedHistogramTimer timer(
        kWaitTimingHistogram, base::ScopedHistogramTimer::Kind::kShortTimes);
    signaled = done.TimedWait(
        kStartInstallWait,
        base::Location::Current("TriggerInstallation", __FILE__, __LINE__));
  }
  // On a time-out only kWaitTimeout is recorded here. A handler that completes later adds its own
  // outcome to the same histogram and may still create the dependency.
  if (!signaled) {
    base::RecordSparseHistogram(kWaitForStartInstallHistogram, kWaitTimeout);
    LOG(ERROR) << "Timed out when waiting for the completed handler.";
  }
}

}  // namespace installer

/*
 * Answers Store install-control calls without installing anything, following behavior set by
 * tests. ActivateAppInstallControl hands out a Manager or Options. The Manager logs each install
 * request in the process-wide Store and returns an Operation. Once a completion handler is
 * attached, the Operation calls it on a detached thread after the configured delay. The Store's
 * mutex guards the behavior, the request log, each operation's handler and the count of running
 * completions that WaitForStoreCompletionsForTesting waits on. g_live_objects counts the objects
 * still alive, so tests can check that every reference was released.
 */
#include "win32/combase/app_install_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "win32/errors.h"

namespace win32 {

namespace {

// Returned by GetResults when the configured status is anything other than AsyncStatus_Completed.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);

// Every field is read and written only under mutex; idle is signalled each time
// pending_completions drops.
struct Store {
  std::mutex mutex;
  std::condition_variable idle;
  StoreBehaviorForTesting behavior;
  std::vector<StoreInstallRequest> requests;
  int pending_completions = 0;
};

Store& GetStore() {
  // The Store is never deleted, so it stays usable from any thread until the process ends.
  static auto* store = new Store;
  return *store;
}

std::atomic<int> g_live_objects{0};

std::u16string Text(HSTRING string) {
  UINT32 length = 0;
  const char16_t* buffer = WindowsGetStringRawBuffer(string, &length);
  return std::u16string(buffer, length);
}

// Reference counting and the inspection calls every Store object shares.
class StoreObject {
 protected:
  // Each object starts with one reference, its creator's, and raises the live count until its
  // destructor runs.
  StoreObject() { ++g_live_objects; }
  virtual ~StoreObject() { --g_live_objects; }

  ULONG AddRefImpl() { return ++references_; }
  // Deleting through the virtual destructor runs the derived cleanup, such as Operation dropping
  // its handler. The returned count is the number left after this release.
  ULONG ReleaseImpl() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// Supplies the reference counting and the three IInspectable calls that every class here overrides
// in the same way. The inspection calls answer E_NOTIMPL; each class writes its own
// QueryInterface.
#define STORE_OBJECT_COMMON                                                    \
  ULONG AddRef() override { return AddRefImpl(); }                             \
  ULONG Release() override { return ReleaseImpl(); }                           \
  HRESULT GetIids(ULONG*, IID**) override { return E_NOTIMPL; }                \
  HRESULT GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }         \
  HRESULT GetTrustLevel(int*) override { return E_NOTIMPL; }

class Item : public IAppInstallItem, public StoreObject {
 public:
  Item(std::u16string product_id, HRESULT get_product_id)
      : product_id_(std::move(product_id)), get_product_id_(get_product_id) {}
  STORE_OBJECT_COMMON
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IAppInstallItem*>(this);
    return S_OK;
  }
  HRESULT get_ProductId(HSTRING* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    // A negative HRESULT is a failure, so a configured failure is returned as it is and value
    // stays null.
    if (get_product_id_ < 0) return get_product_id_;
    return WindowsCreateString(product_id_.c_str(),
                               static_cast<UINT32>(product_id_.size()), value);
  }

 private:
  const std::u16string product_id_;
  const HRESULT get_product_id_;
};

// A fresh list is made for each GetResults call, carrying the operation's behavior so its items
// can fail as configured.
class ItemList : public IAppInstallItemVectorView, public StoreObject {
 public:
  ItemList(std::vector<std::u16string> ids,
           const StoreBehaviorForTesting& behavior)
      : ids_(std::move(ids)), behavior_(behavior) {}
  STORE_OBJECT_COMMON
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IAppInstallItemVectorView*>(this);
    return S_OK;
  }
  HRESULT GetAt(UINT index, IAppInstallItem** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (behavior_.get_at < 0) return behavior_.get_at;
    // The configured failure is checked before the bounds. With one id, GetAt(0) gives an item and
    // GetAt(1) gives E_BOUNDS.
    if (index >= ids_.size()) return E_BOUNDS;
    *item = new Item(ids_[index], behavior_.get_product_id);
    return S_OK;
  }
  HRESULT get_Size(UINT* size) override {
    if (!size) return E_POINTER;
    if (behavior_.get_size < 0) return behavior_.get_size;
    *size = static_cast<UINT>(ids_.size());
    return S_OK;
  }

 private:
  static constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);
  const std::vector<std::u16string> ids_;
  const StoreBehaviorForTesting behavior_;
};

// Implements both the operation and IAsyncInfo. Its behavior is copied when the install starts, so
// later changes to the Store's behavior do not affect it.
class Operation : public IAppInstallItemsOperation,
                  public IAsyncInfo,
                  public StoreObject {
 public:
  Operation(std::u16string product_id, StoreBehaviorForTesting behavior)
      : product_id_(std::move(product_id)), behavior_(std::move(behavior)) {}
  ~Operation() override {
    if (handler_) handler_->Release();
  }
  STORE_OBJECT_COMMON
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only this query can be made to fail; every other interface id except IUnknown gets
    // E_NOINTERFACE.
    if (IsEqualGUID(iid, IID_IAsyncInfo)) {
      if (behavior_.query_async_info < 0) return behavior_.query_async_info;
      AddRef();
      *object = static_cast<IAsyncInfo*>(this);
      return S_OK;
    }
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IAppInstallItemsOperation*>(this);
    return S_OK;
  }

  // The steps run in this order so that nothing is missed. Under the lock, a second handler is
  // refused, the handler is kept with its own reference, and the pending count is raised before
  // the thread exists. This way WaitForStoreCompletionsForTesting cannot return before the
  // completion has finished.
  HRESULT put_Completed(IAppInstallItemsCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    if (behavior_.put_completed < 0) return behavior_.put_completed;
    Store& store = GetStore();
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      if (handler_) return E_ILLEGAL_DELEGATE_ASSIGNMENT;
      handler->AddRef();
      handler_ = handler;
      ++store.pending_completions;
    }
    // The completion holds the operation and its handler until it returns.
    AddRef();
    handler->AddRef();
    std::thread([this, handler] {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(behavior_.delay_ms));
      handler->Invoke(this, behavior_.status);
      handler->Release();
      // This may delete the operation, so the lines after it touch only the global Store and never
      // members.
      Release();
      Store& store = GetStore();
      std::lock_guard<std::mutex> lock(store.mutex);
      --store.pending_completions;
      // Notifying after the decrement, under the lock, lets a waiter see the count reach zero.
      store.idle.notify_all();
    }).detach();
    return S_OK;
  }
  // Hands back the handler with a new reference, or null before one is set. The read is under the
  // mutex because put_Completed writes handler_.
  HRESULT get_Completed(IAppInstallItemsCompletedHandler** handler) override {
    if (!handler) return E_POINTER;
    std::lock_guard<std::mutex> lock(GetStore().mutex);
    *handler = handler_;
    if (handler_) handler_->AddRef();
    return S_OK;
  }
  HRESULT GetResults(IAppInstallItemVectorView** results) override {
    if (!results) return E_POINTER;
    *results = nullptr;
    if (behavior_.get_results < 0) return behavior_.get_results;
    // Results exist only for a Completed status; Started, Canceled or Error gives
    // kIllegalMethodCall even when get_results is 0.
    if (behavior_.status != AsyncStatus_Completed) return kIllegalMethodCall;
    *results = new ItemList(
        behavior_.item_ids.value_or(std::vector<std::u16string>{product_id_}),
        behavior_);
    return S_OK;
  }

  HRESULT get_Id(UINT* id) override {
    if (!id) return E_POINTER;
    *id = 1;
    return S_OK;
  }
  HRESULT get_Status(AsyncStatus* status) override {
    if (!status) return E_POINTER;
    *status = behavior_.status;
    return S_OK;
  }
  HRESULT get_ErrorCode(HRESULT* error_code) override {
    if (!error_code) return E_POINTER;
    if (behavior_.get_error_code < 0) return behavior_.get_error_code;
    *error_code = behavior_.error_code;
    return S_OK;
  }
  // Neither call has any effect; a completion already started still runs and calls its handler.
  HRESULT Cancel() override { return S_OK; }
  HRESULT Close() override { return S_OK; }

 private:
  const std::u16string product_id_;
  const StoreBehaviorForTesting behavior_;
  IAppInstallItemsCompletedHandler* handler_ = nullptr;
};

class Options : public IAppInstallOptions,
                public IAppInstallOptions2,
                public StoreObject {
 public:
  STORE_OBJECT_COMMON
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The two interfaces are separate bases, so IAppInstallOptions2 gets a different pointer from
    // the one given for IUnknown.
    if (IsEqualGUID(iid, IID_IAppInstallOptions2)) {
      AddRef();
      *object = static_cast<IAppInstallOptions2*>(this);
      return S_OK;
    }
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IAppInstallOptions*>(this);
    return S_OK;
  }
  HRESULT get_InstallForAllUsers(BOOLEAN* value) override {
    if (!value) return E_POINTER;
    *value = all_users_;
    return S_OK;
  }
  HRESULT put_InstallForAllUsers(BOOLEAN value) override {
    all_users_ = value;
    return S_OK;
  }
  bool all_users() const { return all_users_ != 0; }

 private:
  // Atomic because the install-for-all-users flag can be set by a caller and read by the manager
  // on different threads.
  std::atomic<BOOLEAN> all_users_{0};
};

class Manager : public IAppInstallManager3, public StoreObject {
 public:
  STORE_OBJECT_COMMON
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) &&
        !IsEqualGUID(iid, IID_IAppInstallManager3)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IAppInstallManager3*>(this);
    return S_OK;
  }
  HRESULT StartProductInstallWithOptionsAsync(
      HSTRING product_id, HSTRING catalog_id, HSTRING flight_id,
      HSTRING client_id, IAppInstallOptions* options,
      IAppInstallItemsOperation** operation) override {
    // Options is required because it is downcast to Options without a check. It must therefore
    // come from ActivateAppInstallControl.
    if (!operation || !options) return E_POINTER;
    *operation = nullptr;
    Store& store = GetStore();
    StoreBehaviorForTesting behavior;
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      // The behavior snapshot and the request log entry are taken under one lock. The request is
      // logged even when start_install is set to fail.
      behavior = store.behavior;
      store.requests.push_back({Text(product_id), Text(catalog_id),
                                Text(flight_id), Text(client_id),
                                static_cast<Options*>(options)->all_users()});
    }
    // On a configured failure, *operation stays null and no Operation is created.
    if (behavior.start_install < 0) return behavior.start_install;
    *operation = new Operation(Text(product_id), std::move(behavior));
    return S_OK;
  }
};

#undef STORE_OBJECT_COMMON

}  // namespace

// Copies the behavior under the lock, then picks the class by exact name. The activate_manager and
// activate_options failures apply only to their own class.
HRESULT ActivateAppInstallControl(const std::u16string& class_name,
                                  IInspectable** instance) {
  if (!instance) return E_POINTER;
  *instance = nullptr;
  StoreBehaviorForTesting behavior;
  {
    Store& store = GetStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    behavior = store.behavior;
  }
  if (class_name == kAppInstallManagerClass) {
    if (behavior.activate_manager < 0) return behavior.activate_manager;
    *instance = static_cast<IAppInstallManager3*>(new Manager);
    return S_OK;
  }
  if (class_name == kAppInstallOptionsClass) {
    if (behavior.activate_options < 0) return behavior.activate_options;
    *instance = static_cast<IAppInstallOptions*>(new Options);
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

void SetStoreBehaviorForTesting(const StoreBehaviorForTesting& behavior) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.behavior = behavior;
}

// Leaves pending_completions and the live count alone, so completions that are already running
// still finish and are counted.
void ResetStoreForTesting() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.behavior = StoreBehaviorForTesting();
  store.requests.clear();
}

std::vector<StoreInstallRequest> StoreInstallRequestsForTesting() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.requests;
}

void WaitForStoreCompletionsForTesting() {
  Store& store = GetStore();
  std::unique_lock<std::mutex> lock(store.mutex);
  // The predicate returns at once when nothing is pending and guards against spurious wakeups.
  store.idle.wait(lock, [&] { return store.pending_completions == 0; });
}

int LiveStoreObjectsForTesting() { return g_live_objects.load(); }

}  // namespace win32

// The Store's install control, as the Windows Runtime activates it: an
// install manager that starts the install of a Store product and reports,
// on a thread of its own, that the install has started (or why not), and
// the options of such an install. Nothing is downloaded or installed here:
// a test sets how the Store answers (activation results, the completion's
// status, its install items, its error code, its delay, failures of the
// calls the completion handler makes) and reads the requests it received.
#ifndef WIN32_COMBASE_APP_INSTALL_CONTROL_H_
#define WIN32_COMBASE_APP_INSTALL_CONTROL_H_

#include <optional>
#include <string>
#include <vector>

#include "win32/combase/winrt.h"
#include "win32/ole32/com.h"
#include "win32/types.h"

namespace win32 {

inline constexpr char16_t kAppInstallManagerClass[] =
    u"Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager";
inline constexpr char16_t kAppInstallOptionsClass[] =
    u"Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallOptions";

// The manager's interface that starts an install with options.
inline constexpr IID IID_IAppInstallManager3 = {
    0xC9E7D408,
    0xF27A,
    0x4471,
    {0xB2, 0xF4, 0xE7, 0x6E, 0xFC, 0xBE, 0xBC, 0xCA}};
// The options' interface with the install-for-all-users property.
inline constexpr IID IID_IAppInstallOptions2 = {
    0x8A04C0D7,
    0xC94B,
    0x425E,
    {0x95, 0xB4, 0xBF, 0x27, 0xFA, 0xEA, 0xEE, 0x89}};
// The completion handler of the install operation.
inline constexpr IID IID_IAppInstallItemsCompletedHandler = {
    0xF92BFE4E,
    0xCF96,
    0x54CF,
    {0xAB, 0x89, 0x38, 0x8C, 0xA0, 0x04, 0xB5, 0xA9}};
inline constexpr IID IID_IAsyncInfo = {
    0x00000036, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IAgileObject = {
    0x94EA2B94,
    0xE9CC,
    0x49E0,
    {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

enum AsyncStatus : INT {
  AsyncStatus_Started = 0,
  AsyncStatus_Completed = 1,
  AsyncStatus_Canceled = 2,
  AsyncStatus_Error = 3,
};

class IAppInstallItem : public IInspectable {
 public:
  virtual HRESULT get_ProductId(HSTRING* value) = 0;

 protected:
  ~IAppInstallItem() = default;
};

// A read-only list of install items.
class IAppInstallItemVectorView : public IInspectable {
 public:
  virtual HRESULT GetAt(UINT index, IAppInstallItem** item) = 0;
  virtual HRESULT get_Size(UINT* size) = 0;

 protected:
  ~IAppInstallItemVectorView() = default;
};

class IAppInstallItemsOperation;

class IAppInstallItemsCompletedHandler : public IUnknown {
 public:
  virtual HRESULT Invoke(IAppInstallItemsOperation* operation,
                         AsyncStatus status) = 0;

 protected:
  ~IAppInstallItemsCompletedHandler() = default;
};

// The asynchronous install operation; also answers for IAsyncInfo.
class IAppInstallItemsOperation : public IInspectable {
 public:
  // Only one handler may be set (E_ILLEGAL_DELEGATE_ASSIGNMENT after).
  virtual HRESULT put_Completed(IAppInstallItemsCompletedHandler* handler) = 0;
  virtual HRESULT get_Completed(IAppInstallItemsCompletedHandler** handler) = 0;
  virtual HRESULT GetResults(IAppInstallItemVectorView** results) = 0;

 protected:
  ~IAppInstallItemsOperation() = default;
};

class IAsyncInfo : public IInspectable {
 public:
  virtual HRESULT get_Id(UINT* id) = 0;
  virtual HRESULT get_Status(AsyncStatus* status) = 0;
  virtual HRESULT get_ErrorCode(HRESULT* error_code) = 0;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~IAsyncInfo() = default;
};

class IAppInstallOptions;

class IAppInstallManager3 : public IInspectable {
 public:
  virtual HRESULT StartProductInstallWithOptionsAsync(
      HSTRING product_id, HSTRING catalog_id, HSTRING flight_id,
      HSTRING client_id, IAppInstallOptions* options,
      IAppInstallItemsOperation** operation) = 0;

 protected:
  ~IAppInstallManager3() = default;
};

// What activating the options class gives.
class IAppInstallOptions : public IInspectable {
 protected:
  ~IAppInstallOptions() = default;
};

class IAppInstallOptions2 : public IInspectable {
 public:
  virtual HRESULT get_InstallForAllUsers(BOOLEAN* value) = 0;
  virtual HRESULT put_InstallForAllUsers(BOOLEAN value) = 0;

 protected:
  ~IAppInstallOptions2() = default;
};

inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT =
    static_cast<HRESULT>(0x80000018);

// Activates the Store's classes above; REGDB_E_CLASSNOTREG for any other
// name (RoActivateInstance answers through it).
HRESULT ActivateAppInstallControl(const std::u16string& class_name,
                                  IInspectable** instance);

// ---- Test controls
struct StoreBehaviorForTesting {
  // Results of activating the two classes.
  HRESULT activate_manager = 0;
  HRESULT activate_options = 0;
  // Result of starting the install, and of attaching the handler.
  HRESULT start_install = 0;
  HRESULT put_completed = 0;
  // How the completion reports, after this delay, on its own thread.
  AsyncStatus status = AsyncStatus_Completed;
  DWORD delay_ms = 0;
  // The ids of the completion's install items; unset: the product asked
  // for alone.
  std::optional<std::vector<std::u16string>> item_ids;
  // The operation's error code (IAsyncInfo::get_ErrorCode).
  HRESULT error_code = 0;
  // Failures of the calls a completion handler makes (0: they work).
  HRESULT get_results = 0;
  HRESULT get_size = 0;
  HRESULT get_at = 0;
  HRESULT get_product_id = 0;
  HRESULT query_async_info = 0;
  HRESULT get_error_code = 0;
};
// Sets how the Store answers from now on; the default answers a completion
// whose only item is the product asked for.
void SetStoreBehaviorForTesting(const StoreBehaviorForTesting& behavior);
void ResetStoreForTesting();

// One install the Store was asked for.
struct StoreInstallRequest {
  std::u16string product_id;
  std::u16string catalog_id;
  std::u16string flight_id;
  std::u16string client_id;
  bool install_for_all_users = false;
};
std::vector<StoreInstallRequest> StoreInstallRequestsForTesting();

// Waits until every completion the Store started has returned from its
// handler and dropped its references.
void WaitForStoreCompletionsForTesting();
// How many Store objects (managers, options, operations, lists, items)
// are alive, so tests can tell that every reference was dropped.
int LiveStoreObjectsForTesting();

}  // namespace win32

#endif  // WIN32_COMBASE_APP_INSTALL_CONTROL_H_

/*
 * Creates, updates and reads shell shortcut files through COM: an IShellLinkW object holds the
 * link, IPersistFile loads and saves it, and IPropertyStore carries the app ID and toast activator
 * CLSID. ComRef owns one interface reference and releases it when reset or destroyed.
 * CreateOrUpdateShortcutLink picks a new or loaded link for the operation, applies each property
 * whose bit is set in options, saves and notifies the shell; ResolveShortcutProperties loads a
 * link and reads back the requested properties. Two further functions open default-app pages of
 * the Settings app.
 */
#include "base/win/shortcut.h"

#include <cstring>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/escape.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"
#include "win32/errors.h"
#include "win32/ole32/co_create_instance.h"
#include "win32/ole32/task_memory.h"
#include "win32/shell32/shell_execute_url.h"
#include "win32/shell32/shell_notify.h"
#include "win32/shell32/shell_objects.h"

namespace base::win {
namespace {

// Capacity, in characters, of every buffer that receives a string from a link.
constexpr int kBufferChars = 260;

// Holds one interface reference.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Copying is deleted so each held reference is released exactly once, by Reset or the
  // destructor.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }
  void Reset() {
    if (ptr_) ptr_->Release();
    ptr_ = nullptr;
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Releases any current reference first, so reusing a ComRef as an out-parameter cannot leak the
  // old one; the void** matches COM out-parameters.
  void** Receive() {
    Reset();
    return reinterpret_cast<void**>(&ptr_);
  }
  // Queries the held interface into other; ptr_ must be non-null.
  template <typename U>
  win32::HRESULT As(const win32::IID& iid, ComRef<U>* other) const {
    return ptr_->QueryInterface(iid, other->Receive());
  }

 private:
  T* ptr_ = nullptr;
};

// Succeeds only if creation reports success and the out-pointer is also non-null.
bool NewLink(ComRef<win32::IShellLinkW>* link) {
  return win32::SUCCEEDED(win32::CoCreateInstance(
             win32::CLSID_ShellLink, nullptr, win32::CLSCTX_INPROC_SERVER,
             win32::IID_IShellLinkW, link->Receive())) &&
         *link;
}

// Creates a fresh link and loads path into it read-only; the IPersistFile reference is released on
// return while link keeps the loaded contents.
bool LoadLink(const FilePath& path, ComRef<win32::IShellLinkW>* link) {
  ComRef<win32::IPersistFile> file;
  return NewLink(link) &&
         win32::SUCCEEDED(link->As(win32::IID_IPersistFile, &file)) &&
         win32::SUCCEEDED(file->Load(path.value().c_str(), win32::STGM_READ));
}

}  // namespace

ShortcutProperties::ShortcutProperties() = default;
ShortcutProperties::ShortcutProperties(const ShortcutProperties&) = default;
ShortcutProperties&
ShortcutProperties::operator=(const ShortcutProperties&) = default;
ShortcutProperties::~ShortcutProperties() = default;

bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShortcutProperties& properties,
                                ShortcutOperation operation) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (operation == SHORTCUT_CREATE_ALWAYS &&
      !CreateDirectory(shortcut_path.DirName())) {
    return false;
  }
  // Any operation that builds a new link requires a target; only updating an existing link may
  // leave it out.
  if (operation != SHORTCUT_UPDATE_EXISTING) {
    CHECK(properties.options & ShortcutProperties::PROPERTIES_TARGET);
  }
  // Checked before saving so the shell notification can tell an update from a creation.
  const bool existed = PathExists(shortcut_path);

  ComRef<win32::IShellLinkW> link;
  ComRef<win32::IShellLinkW> old_link;
  // UPDATE_EXISTING edits the loaded link, so properties not in options keep their old values;
  // REPLACE_EXISTING builds a fresh link but also loads the old one to copy its arguments; any
  // other operation starts fresh.
  if (operation == SHORTCUT_UPDATE_EXISTING) {
    if (!LoadLink(shortcut_path, &link)) return false;
  } else if (operation == SHORTCUT_REPLACE_EXISTING) {
    if (!LoadLink(shortcut_path, &old_link) || !NewLink(&link)) return false;
  } else if (!NewLink(&link)) {
    return false;
  }

  const uint32_t options = properties.options;
  using P = ShortcutProperties;
  if ((options & P::PROPERTIES_TARGET) &&
      win32::FAILED(link->SetPath(properties.target.value().c_str()))) {
    return false;
  }
  if ((options & P::PROPERTIES_WORKING_DIR) &&
      win32::FAILED(
          link->SetWorkingDirectory(properties.working_dir.value().c_str()))) {
    return false;
  }
  if (options & P::PROPERTIES_ARGUMENTS) {
    if (win32::FAILED(link->SetArguments(properties.arguments.c_str()))) {
      return false;
    }
  } else if (old_link) {
    // When replacing without new arguments, the old link's arguments carry over; if reading them
    // fails the new link gets none.
    char16_t old_args[kBufferChars] = {};
    if (win32::SUCCEEDED(old_link->GetArguments(old_args, kBufferChars))) {
      link->SetArguments(old_args);
    }
  }
  if ((options & P::PROPERTIES_DESCRIPTION) &&
      win32::FAILED(link->SetDescription(properties.description.c_str()))) {
    return false;
  }
  if ((options & P::PROPERTIES_ICON) &&
      win32::FAILED(link->SetIconLocation(properties.icon.value().c_str(),
                                          properties.icon_index))) {
    return false;
  }
  // Both values go through one IPropertyStore, each committed separately.
  if (options & (P::PROPERTIES_APP_ID | P::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComRef<win32::IPropertyStore> store;
    if (win32::FAILED(link.As(win32::IID_IPropertyStore, &store))) {
      return false;
    }
    if (options & P::PROPERTIES_APP_ID) {
      win32::PROPVARIANT value = {};
      value.vt = win32::VT_LPWSTR;
      // Allocated with CoTaskMemAlloc because PropVariantClear frees a VT_LPWSTR with the COM task
      // allocator; one extra character holds the terminator, so "abc" takes 4 chars, 8 bytes.
      value.pwszVal = static_cast<char16_t*>(win32::CoTaskMemAlloc(
          (properties.app_id.size() + 1) * sizeof(char16_t)));
      if (!value.pwszVal) return false;
      // copy() writes no terminator, hence the next line.
      properties.app_id.copy(value.pwszVal, properties.app_id.size());
      value.pwszVal[properties.app_id.size()] = u'\0';
      const bool ok = win32::SUCCEEDED(store->SetValue(
                          win32::PKEY_AppUserModel_ID, value)) &&
                      win32::SUCCEEDED(store->Commit());
      // Cleared before ok is checked so the string is freed on failure too.
      win32::PropVariantClear(&value);
      if (!ok) return false;
    }
    if (options & P::PROPERTIES_TOAST_ACTIVATOR_CLSID) {
      win32::GUID clsid = properties.toast_activator_clsid;
      win32::PROPVARIANT value = {};
      value.vt = win32::VT_CLSID;
      // puuid points at a local GUID, so this PROPVARIANT is never passed to PropVariantClear,
      // which would try to free it.
      value.puuid = &clsid;
      if (win32::FAILED(store->SetValue(
              win32::PKEY_AppUserModel_ToastActivatorCLSID, value)) ||
          win32::FAILED(store->Commit())) {
        return false;
      }
    }
  }

  // Drops the reference to the loaded old link before Save writes over the same path.
  old_link.Reset();
  ComRef<win32::IPersistFile> file;
  if (win32::FAILED(link.As(win32::IID_IPersistFile, &file)) ||
      win32::FAILED(file->Save(shortcut_path.value().c_str(), win32::TRUE))) {
    return false;
  }
  // SHCNF_FLUSH makes the call return only after the notification has been handled.
  win32::SHChangeNotify(existed ? win32::SHCNE_UPDATEITEM : win32::SHCNE_CREATE,
                        win32::SHCNF_PATHW | win32::SHCNF_FLUSH,
                        shortcut_path.value().c_str(), nullptr);
  return true;
}

bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShortcutProperties* properties) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  CHECK(options <= ShortcutProperties::PROPERTIES_ALL);
  ComRef<win32::IShellLinkW> link;
  if (!LoadLink(shortcut_path, &link)) return false;
  // Reset so the result reflects this read, not whatever options the caller's struct held before.
  properties->options = 0;
  using P = ShortcutProperties;
  // One buffer is reused; each getter overwrites it before its text is copied into properties.
  char16_t buffer[kBufferChars];
  if (options & P::PROPERTIES_TARGET) {
    if (win32::FAILED(link->GetPath(buffer, kBufferChars, nullptr,
                                    win32::SLGP_UNCPRIORITY))) {
      return false;
    }
    properties->set_target(FilePath(buffer));
  }
  if (options & P::PROPERTIES_WORKING_DIR) {
    if (win32::FAILED(link->GetWorkingDirectory(buffer, kBufferChars))) {
      return false;
    }
    properties->set_working_dir(FilePath(buffer));
  }
  if (options & P::PROPERTIES_ARGUMENTS) {
    if (win32::FAILED(link->GetArguments(buffer, kBufferChars))) return false;
    properties->set_arguments(buffer);
  }
  if (options & P::PROPERTIES_DESCRIPTION) {
    if (win32::FAILED(link->GetDescription(buffer, kBufferChars))) {
      return false;
    }
    properties->set_description(buffer);
  }
  if (options & P::PROPERTIES_ICON) {
    int index = 0;
    if (win32::FAILED(link->GetIconLocation(buffer, kBufferChars, &index))) {
      return false;
    }
    properties->set_icon(FilePath(buffer), index);
  }
  if (options & (P::PROPERTIES_APP_ID | P::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComRef<win32::IPropertyStore> store;
    if (win32::FAILED(link.As(win32::IID_IPropertyStore, &store))) {
      return false;
    }
    if (options & P::PROPERTIES_APP_ID) {
      win32::PROPVARIANT value = {};
      if (win32::FAILED(store->GetValue(win32::PKEY_AppUserModel_ID, &value))) {
        return false;
      }
      // VT_BSTR shares storage with pwszVal in the PROPVARIANT union, so both types are read the
      // same way; a null string becomes empty.
      if (value.vt == win32::VT_LPWSTR || value.vt == win32::VT_BSTR) {
        properties->set_app_id(value.pwszVal ? value.pwszVal : u"");
      } else if (value.vt == win32::VT_EMPTY) {
        // VT_EMPTY means no app ID is stored and is reported as an empty string.
        properties->set_app_id(std::u16string());
      } else {
        // Any other type leaves the app ID unset, yet the call still succeeds.
        LOG(WARNING) << "Unexpected variant type: " << value.vt;
      }
      win32::PropVariantClear(&value);
    }
    if (options & P::PROPERTIES_TOAST_ACTIVATOR_CLSID) {
      win32::PROPVARIANT value = {};
      if (win32::FAILED(store->GetValue(
              win32::PKEY_AppUserModel_ToastActivatorCLSID, &value))) {
        return false;
      }
      if (value.vt == win32::VT_CLSID && value.puuid) {
        properties->set_toast_activator_clsid(*value.puuid);
      } else if (value.vt == win32::VT_EMPTY) {
        // No stored CLSID is reported as a value-initialized GUID.
        properties->set_toast_activator_clsid(win32::GUID{});
      } else {
        LOG(WARNING) << "Unexpected variant type: " << value.vt;
      }
      win32::PropVariantClear(&value);
    }
  }
  return true;
}

// Requests only the parts whose out-pointers are non-null; outputs are written only after
// resolving succeeds, so they stay untouched on failure.
bool ResolveShortcut(const FilePath& shortcut_path, FilePath* target_path,
                     std::u16string* args) {
  uint32_t options = 0;
  if (target_path) options |= ShortcutProperties::PROPERTIES_TARGET;
  if (args) options |= ShortcutProperties::PROPERTIES_ARGUMENTS;
  ShortcutProperties properties;
  if (!ResolveShortcutProperties(shortcut_path, options, &properties)) {
    return false;
  }
  if (target_path) *target_path = properties.target;
  if (args) *args = properties.arguments;
  return true;
}

bool LaunchDefaultAppsSettingsModernDialog(const std::u16string& protocol) {
  ComRef<win32::IApplicationActivationManager> manager;
  if (win32::FAILED(win32::CoCreateInstance(
          win32::CLSID_ApplicationActivationManager, nullptr,
          win32::CLSCTX_INPROC_SERVER, win32::IID_IApplicationActivationManager,
          manager.Receive()))) {
    return false;
  }
  constexpr char16_t kControlPanel[] =
      u"windows.immersivecontrolpanel_cw5n1h2txyewy"
      u"!microsoft.windows.immersivecontrolpanel";
  win32::DWORD pid = 0;
  if (win32::FAILED(manager->ActivateApplication(
          kControlPanel, u"page=SettingsPageAppsDefaults", 0, &pid))) {
    return false;
  }
  // The first activation opens the default apps page; a second one with a target follows only when
  // a protocol is given and the Windows version is not newer than kServer2022.
  if (protocol.empty() || GetWindowsVersion() > WindowsVersion::kServer2022) {
    return true;
  }
  std::u16string target;
  // Matching ignores ASCII case, so "MAILTO" picks the email target and "HTTP" the browser one;
  // any other protocol gets the protocol view.
  if (EqualsCaseInsensitiveASCII(protocol, u"mailto")) {
    target = u"SystemSettings_DefaultApps_Email";
  } else if (EqualsCaseInsensitiveASCII(protocol, u"http")) {
    target = u"SystemSettings_DefaultApps_Browser";
  } else {
    target = u"SettingsPageAppsDefaultsProtocolView";
  }
  return win32::SUCCEEDED(manager->ActivateApplication(
      kControlPanel,
      (u"page=SettingsPageAppsDefaults&target=" + target).c_str(), 0, &pid));
}

bool LaunchDefaultAppsForApp(const std::u16string& registered_app_name,
                             bool is_per_user) {
  // The app name goes through UTF-8 to be escaped as a query value; with use_plus false, spaces
  // are percent-escaped rather than turned into '+'.
  const std::u16string address =
      u"ms-settings:defaultapps?" +
      std::u16string(is_per_user ? u"registeredAppUser="
                                 : u"registeredAppMachine=") +
      UTF8ToUTF16(EscapeQueryParamValue(UTF16ToUTF8(registered_app_name),
                                        /*use_plus=*/false));
  const win32::HINSTANCE result =
      win32::ShellExecuteW(nullptr, u"open", address.c_str(), nullptr, nullptr,
                           win32::SW_SHOWNORMAL);
  // ShellExecuteW signals success with a value greater than 32; smaller values are error codes.
  return reinterpret_cast<uintptr_t>(result) > 32;
}

}  // namespace base::win

// The shell's in-process objects: the shell link (a shortcut file with its
// property store), the taskbar's pinned list, the association registration
// and the application activation manager. CoCreateInstance (ole32) makes
// them; the association registration also comes from
// SHCreateAssociationRegistration.
//
// Shortcut files here are text, UTF-8, one field a line, so tests can read
// and write them: the first line is "[shell link]", then "name=value" lines
// for the fields that were set, names "target", "working_dir", "arguments",
// "description", "icon", "icon_index", "app_id" and "toast_activator_clsid"
// (a braced GUID). In values a backslash is written "\\", a line feed "\n"
// and a carriage return "\r".
//
// A pin puts a copy of the pinned link in the user's pins folder (roaming
// application data\Microsoft\Internet Explorer\Quick Launch\User
// Pinned\TaskBar) under the link's own name, or the first free one of
// "name (2).lnk", ...; a link already in that folder is pinned where it
// is. The pinned list of each user lives in that user's hive, as the values
// of "Software\Microsoft\Windows\CurrentVersion\Explorer\TaskbarPins" under
// HKEY_CURRENT_USER (value name: the link in the pins folder; data: the
// pinned path). Unpinning, by either path, deletes that link with the pin.
// An injected "PinnedListModify" fault (match: the path given) makes the
// shell refuse a pin or an unpin.
//
// The default handler of a URL protocol is the "ProgId" value of the key
// "UserChoice" below the protocol's key under
// "Software\Microsoft\Windows\Shell\Associations\UrlAssociations" in
// HKEY_CURRENT_USER.
//
// Activations of applications (the settings pages) are kept in a
// per-process journal that tests read.
#ifndef WIN32_SHELL32_SHELL_OBJECTS_H_
#define WIN32_SHELL32_SHELL_OBJECTS_H_

#include <string>
#include <vector>

#include "win32/ole32/com.h"
#include "win32/oleaut32/bstr.h"
#include "win32/types.h"

namespace win32 {

using CLSID = GUID;
using REFCLSID = const CLSID&;

inline constexpr CLSID CLSID_ShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB,
    0x8CF2,
    0x4446,
    {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr CLSID CLSID_TaskbarPinnedList = {
    0x90AA3A4E,
    0x1CBA,
    0x4233,
    {0xB8, 0xBB, 0x53, 0x57, 0x73, 0xD4, 0x84, 0x49}};
inline constexpr IID IID_IPinnedList = {
    0x0DD79AE2,
    0xD156,
    0x45D4,
    {0x9E, 0xEB, 0x3B, 0x54, 0x97, 0x69, 0xE9, 0x40}};
inline constexpr CLSID CLSID_ApplicationActivationManager = {
    0x45BA127D,
    0x10A8,
    0x46EA,
    {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};
inline constexpr IID IID_IApplicationActivationManager = {
    0x2E941141,
    0x7F97,
    0x4756,
    {0xBA, 0x1D, 0x9D, 0xEC, 0xDE, 0x89, 0x4A, 0x3D}};
inline constexpr IID IID_IApplicationAssociationRegistration = {
    0x4E530B0A,
    0xE611,
    0x4C77,
    {0xA3, 0xAC, 0x90, 0x31, 0xD0, 0x22, 0x28, 0x1B}};

inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD SLGP_UNCPRIORITY = 0x2;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_CLSID = 72;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
// The application-user-model property set: number 5 is the application
// id, number 26 the toast activator CLSID.
inline constexpr GUID kAppUserModelPropertySet = {
    0x9F4C2855,
    0x9F79,
    0x4B39,
    {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
inline constexpr PROPERTYKEY PKEY_AppUserModel_ID = {kAppUserModelPropertySet,
                                                     5};
inline constexpr PROPERTYKEY PKEY_AppUserModel_ToastActivatorCLSID = {
    kAppUserModelPropertySet, 26};

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    BSTR bstrVal;
    CLSID* puuid;
    ULONG ulVal;
  };
};
// Frees what the variant owns (task memory or a BSTR) and empties it.
HRESULT PropVariantClear(PROPVARIANT* variant);

class IShellLinkW : public IUnknown {
 public:
  // S_FALSE with an empty text when the link has no target.
  virtual HRESULT GetPath(LPWSTR file, int chars, void* find_data,
                          DWORD flags) = 0;
  virtual HRESULT SetPath(LPCWSTR file) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR dir, int chars) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR dir) = 0;
  virtual HRESULT GetArguments(LPWSTR args, int chars) = 0;
  virtual HRESULT SetArguments(LPCWSTR args) = 0;
  virtual HRESULT GetDescription(LPWSTR text, int chars) = 0;
  virtual HRESULT SetDescription(LPCWSTR text) = 0;
  virtual HRESULT GetIconLocation(LPWSTR path, int chars, int* index) = 0;
  virtual HRESULT SetIconLocation(LPCWSTR path, int index) = 0;

 protected:
  ~IShellLinkW() = default;
};

class IPersistFile : public IUnknown {
 public:
  virtual HRESULT Load(LPCWSTR file, DWORD mode) = 0;
  virtual HRESULT Save(LPCWSTR file, BOOL remember) = 0;

 protected:
  ~IPersistFile() = default;
};

class IPropertyStore : public IUnknown {
 public:
  // VT_EMPTY for a property that was never set. The caller clears |value|.
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(const PROPERTYKEY& key,
                           const PROPVARIANT& value) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  ~IPropertyStore() = default;
};

// An item identifier list; here it holds the path it was made from.
struct ITEMIDLIST;
// Null (last error ERROR_FILE_NOT_FOUND) for an empty or missing path.
ITEMIDLIST* ILCreateFromPathW(LPCWSTR path);
void ILFree(ITEMIDLIST* list);

class IPinnedList : public IUnknown {
 public:
  // Unpins |remove| and/or pins |add|. Unpinning an item that is not
  // pinned fails with E_FAIL; so does pinning a link that cannot be copied
  // into the pins folder (with the error of the copy).
  virtual HRESULT Modify(const ITEMIDLIST* remove, const ITEMIDLIST* add,
                         int caller) = 0;

 protected:
  ~IPinnedList() = default;
};

// The current user's pinned paths (as they were pinned), in no particular
// order.
std::vector<std::u16string> TaskbarPinnedPaths();
// The links in the current user's pins folder that stand for those pins.
std::vector<std::u16string> TaskbarPinnedLinks();

inline constexpr int AT_URLPROTOCOL = 1;
inline constexpr int AL_EFFECTIVE = 1;

class IApplicationAssociationRegistration : public IUnknown {
 public:
  // |association| receives task memory the caller frees with
  // CoTaskMemFree. No handler: HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION).
  virtual HRESULT QueryCurrentDefault(LPCWSTR query, int type, int level,
                                      LPWSTR* association) = 0;

 protected:
  ~IApplicationAssociationRegistration() = default;
};

// An injected "SHCreateAssociationRegistration" fault makes it fail.
HRESULT SHCreateAssociationRegistration(REFIID iid, void** object);

class IApplicationActivationManager : public IUnknown {
 public:
  virtual HRESULT ActivateApplication(LPCWSTR app_user_model_id,
                                      LPCWSTR arguments, int options,
                                      DWORD* process_id) = 0;

 protected:
  ~IApplicationActivationManager() = default;
};

struct ActivationRecord {
  std::u16string app_user_model_id;
  std::u16string arguments;
};
// Activations so far in this process, oldest first. An injected
// "ActivateApplication" fault (match: the arguments) makes one fail.
std::vector<ActivationRecord> ActivationJournal();
void ClearActivationJournal();

// Makes the shell object of |clsid|, or fails with REGDB_E_CLASSNOTREG.
// Used by CoCreateInstance.
HRESULT CreateShellObject(REFCLSID clsid, REFIID iid, void** object);

}  // namespace win32

#endif  // WIN32_SHELL32_SHELL_OBJECTS_H_

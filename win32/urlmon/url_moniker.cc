/*
 * Creates URL monikers. CreateURLMonikerEx checks its pointers and flags, consults fault
 * injection, and requires the text to start with a scheme. It returns a heap-allocated UrlMoniker
 * holding a copy of the URL, with the one reference belonging to the caller. The moniker answers
 * only IUnknown and IMoniker, counts references atomically and deletes itself on the last Release.
 * GetDisplayName hands back a fresh task-memory copy of the URL.
 */
#include "win32/urlmon/url_moniker.h"

#include <atomic>
#include <string>
#include <string_view>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/ole32/task_memory.h"

namespace win32 {
namespace {

bool IsAsciiAlpha(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsAbsoluteUrl(std::u16string_view url) {
  const size_t colon = url.find(u':');
  // One letter before the colon is a drive, not a scheme.
  if (colon == std::u16string_view::npos || colon < 2 ||
      colon + 1 == url.size() || !IsAsciiAlpha(url[0])) {
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    const char16_t c = url[i];
    if (!IsAsciiAlpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' &&
        c != u'-' && c != u'.') {
      return false;
    }
  }
  return true;
}

class UrlMoniker final : public IMoniker {
 public:
  explicit UrlMoniker(std::u16string url) : url_(std::move(url)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IMoniker)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IMoniker*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // The destructor is private, so the last Release is the only way an object is destroyed.
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetDisplayName(void*, IMoniker*, LPWSTR* name) override {
    if (!name) return E_POINTER;
    *name = static_cast<LPWSTR>(
        CoTaskMemAlloc((url_.size() + 1) * sizeof(char16_t)));
    if (!*name) return E_OUTOFMEMORY;
    url_.copy(*name, url_.size());
    (*name)[url_.size()] = u'\0';
    return S_OK;
  }

 private:
  ~UrlMoniker() = default;

  const std::u16string url_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT CreateURLMonikerEx(IMoniker* context, LPCWSTR url, IMoniker** moniker,
                           DWORD flags) {
  // Checked first so that *moniker is null on every later failure.
  if (!moniker) return E_INVALIDARG;
  *moniker = nullptr;
  // Only the two flag bits are accepted, and neither changes the stored text.
  if (!url || (flags & ~(URL_MK_UNIFORM | URL_MK_NO_CANONICALIZE)) != 0) {
    return E_INVALIDARG;
  }
  if (context) return E_NOTIMPL;
  if (DWORD error = fault::Check("CreateURLMonikerEx", url)) {
    return HRESULT_FROM_WIN32(error);
  }
  if (!IsAbsoluteUrl(url)) return MK_E_SYNTAX;
  *moniker = new UrlMoniker(url);
  return S_OK;
}

}  // namespace win32

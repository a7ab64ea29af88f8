/*
 * Keeps, beside each host file, a record of which overlay provider holds it and with what
 * algorithm, stored as an extended attribute so the file's bytes stay as they are.
 * WofSetFileDataLocation checks its arguments, resolves the handle to a file object, consults
 * fault injection, then writes the record. WofIsExternalFile stats the path and reads the
 * attribute back. The test hooks write or drop the same attribute directly, and WriteRecord is the
 * one writer on every path.
 */
#include "win32/wofutil/wof.h"

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_object.h"
#include "win32/machine/path_mapping.h"

namespace win32 {

namespace {

constexpr char16_t kModuleName[] = u"wofutil.dll";
// The provider record travels with the file, as the overlay's does.
constexpr char kRecordAttribute[] = "user.win32.wof";

// Stored as the struct's raw 8 bytes, provider then algorithm; a provider of 0 reads as not
// external.
struct Record {
  uint32_t provider;
  uint32_t algorithm;
};

// A null |record| removes the attribute; an attribute already absent (ENODATA) still counts as
// success, so dropping a record twice succeeds.
DWORD WriteRecord(const std::string& host_path, const Record* record) {
  const int result = record ? setxattr(host_path.c_str(), kRecordAttribute,
                                       record, sizeof(*record), 0)
                            : removexattr(host_path.c_str(), kRecordAttribute);
  if (result == 0 || (!record && errno == ENODATA)) return ERROR_SUCCESS;
  return ErrorFromErrno(errno);
}

}  // namespace

HRESULT WofIsExternalFile(LPCWSTR path, BOOL* is_external, ULONG* provider,
                          void* /*external_file_info*/,
                          ULONG* /*buffer_length*/) {
  if (!path) return E_INVALIDARG;
  std::string host_path;
  if (!ToHostPath(path, &host_path)) return HRESULT_FROM_WIN32(GetLastError());
  // Stat first so that a path naming no file returns its error, such as ERROR_FILE_NOT_FOUND after
  // a move, instead of reading as not external.
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0)
    return HRESULT_FROM_WIN32(ErrorFromErrno(errno));

  Record record = {};
  const ssize_t size =
      getxattr(host_path.c_str(), kRecordAttribute, &record, sizeof(record));
  // A missing attribute, a payload of any other size, or provider 0 all read as not external.
  const bool external =
      size == static_cast<ssize_t>(sizeof(record)) && record.provider != 0;
  if (is_external) *is_external = external ? TRUE : FALSE;
  if (provider) *provider = external ? record.provider : 0;
  return S_OK;
}

HRESULT WofSetFileDataLocation(HANDLE file, ULONG provider,
                               const void* external_file_info, ULONG length) {
  // |length| must cover both fields; only the algorithm is then checked, and flags are ignored.
  if (provider != WOF_PROVIDER_FILE || !external_file_info ||
      length < sizeof(FileProviderExternalInfo)) {
    return E_INVALIDARG;
  }
  FileProviderExternalInfo info;
  std::memcpy(&info, external_file_info, sizeof(info));
  // Algorithms run from 0 to 3, so 7, for example, is rejected.
  if (info.algorithm > FILE_PROVIDER_COMPRESSION_XPRESS16K) return E_INVALIDARG;

  const std::shared_ptr<files::FileObject> object = files::LookupFile(file);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  // Directories and objects without a host path cannot carry the attribute.
  if (object->directory || object->host_path.empty())
    return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  if (const DWORD error =
          fault::Check("WofSetFileDataLocation", object->windows_path)) {
    return HRESULT_FROM_WIN32(error);
  }
  const Record record = {provider, info.algorithm};
  const DWORD error = WriteRecord(object->host_path, &record);
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

void SetWofutilPresentForTesting(bool present) {
  SetModuleHiddenForTesting(kModuleName, !present);
}

bool SetWofProviderForTesting(std::u16string_view path, ULONG provider) {
  std::string host_path;
  if (!ToHostPath(path, &host_path)) return false;
  // A test record always names XPRESS4K; provider 0 drops the record instead.
  const Record record = {provider, FILE_PROVIDER_COMPRESSION_XPRESS4K};
  return WriteRecord(host_path, provider ? &record : nullptr) == ERROR_SUCCESS;
}

}  // namespace win32

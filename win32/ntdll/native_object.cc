/*
 * Answers NtQueryObject's type-name query for handles in the machine's handle table and keeps each
 * thread's last NT status. Only failures pass through Fail, so a success leaves the previous
 * failing status for RtlGetLastNtStatus.
 */
#include "win32/ntdll/native_object.h"

#include <cstring>
#include <string_view>

#include "win32/machine/handle_table.h"

namespace win32 {

namespace {

thread_local NTSTATUS g_last_status = STATUS_SUCCESS;

NTSTATUS Fail(NTSTATUS status) {
  g_last_status = status;
  return status;
}

// Types are reported by their kernel names, so a mutex reports Mutant and a mapping Section;
// kOther and any unlisted value give Unknown.
std::u16string_view TypeName(ObjectType type) {
  switch (type) {
    case ObjectType::kEvent:
      return u"Event";
    case ObjectType::kMutex:
      return u"Mutant";
    case ObjectType::kThread:
      return u"Thread";
    case ObjectType::kProcess:
      return u"Process";
    case ObjectType::kFile:
      return u"File";
    case ObjectType::kMapping:
      return u"Section";
    case ObjectType::kToken:
      return u"Token";
    case ObjectType::kChannel:
      return u"ALPC Port";
    case ObjectType::kOther:
      break;
  }
  return u"Unknown";
}

}  // namespace

NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class,
                       void* buffer, ULONG length, ULONG* return_length) {
  if (info_class != ObjectTypeInformation) {
    return Fail(STATUS_INVALID_INFO_CLASS);
  }
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return Fail(STATUS_INVALID_HANDLE);
  const std::u16string_view name = TypeName(object->type());
  const ULONG name_bytes = static_cast<ULONG>(name.size() * sizeof(char16_t));
  // The header, name and terminator share one block. For Event, 5 units give 10 name bytes, so
  // needed is the header size plus 12.
  const ULONG needed =
      sizeof(PUBLIC_OBJECT_TYPE_INFORMATION) + name_bytes + sizeof(char16_t);
  // The size is reported even when the buffer is missing or short, so the caller can retry with
  // enough room.
  if (return_length) *return_length = needed;
  if (!buffer || length < needed) return Fail(STATUS_INFO_LENGTH_MISMATCH);
  auto* info = static_cast<PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  std::memset(info, 0, sizeof(*info));
  // The text is written right after the header and Buffer points into the caller's buffer, so the
  // name lives only as long as that buffer.
  auto* text = reinterpret_cast<char16_t*>(info + 1);
  std::memcpy(text, name.data(), name_bytes);
  text[name.size()] = 0;
  info->TypeName.Length = static_cast<WORD>(name_bytes);
  info->TypeName.MaximumLength = static_cast<WORD>(name_bytes + 2);
  info->TypeName.Buffer = text;
  return STATUS_SUCCESS;
}

NTSTATUS RtlGetLastNtStatus() { return g_last_status; }

void SetLastNtStatus(NTSTATUS status) { g_last_status = status; }

}  // namespace win32

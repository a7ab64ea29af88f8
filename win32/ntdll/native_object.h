// Native queries about kernel objects and the thread's last NT status: the
// ntdll functions that the program reaches by run-time lookup.
#ifndef WIN32_NTDLL_NATIVE_OBJECT_H_
#define WIN32_NTDLL_NATIVE_OBJECT_H_

#include "win32/advapi32/registry.h"  // the NT status codes shared with the registry
#include "win32/types.h"

namespace win32 {

inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH =
    static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS =
    static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING =
    static_cast<NTSTATUS>(0xC000010A);

struct UNICODE_STRING {
  WORD Length;         // in bytes, terminator excluded
  WORD MaximumLength;  // in bytes
  WCHAR* Buffer;
};

enum OBJECT_INFORMATION_CLASS {
  ObjectBasicInformation = 0,
  ObjectTypeInformation = 2,
};

// The start of the answer to ObjectTypeInformation; the name's text follows
// in the same buffer.
struct PUBLIC_OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  ULONG Reserved[22];
};

// Answers ObjectTypeInformation only: the type name of the object behind
// |handle| ("Event", "Mutant", "Thread", "Process", "File", "Section",
// "Token"). |*return_length| receives the bytes needed; a smaller buffer
// gives STATUS_INFO_LENGTH_MISMATCH, a bad handle STATUS_INVALID_HANDLE.
NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class,
                       void* buffer, ULONG length, ULONG* return_length);

// The NT status of the calling thread's last failing native call.
NTSTATUS RtlGetLastNtStatus();
// Records |status| as the calling thread's last NT status, for the stand-in
// calls that fail the way a native call beneath them would.
void SetLastNtStatus(NTSTATUS status);

}  // namespace win32

#endif  // WIN32_NTDLL_NATIVE_OBJECT_H_

/*
 * Serves FormatMessageW for system messages only. The id is looked up by binary search in a
 * compile-time table sorted by code, and a text that needs insert arguments is refused unless
 * inserts are ignored. The text, with its trailing CR LF, goes either into the caller's buffer or
 * into a LocalAlloc block whose address is stored through buffer. Source, language and arguments
 * are never read, so inserts are never expanded; with FORMAT_MESSAGE_IGNORE_INSERTS the markers
 * are returned as written. Failures return 0.
 */
#include "win32/kernel32/format_message.h"

#include <algorithm>
#include <string_view>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"

namespace win32 {

namespace {

// One table row: an error code and its NUL-terminated text, each text ending in "\r\n".
struct SystemMessage {
  // Lookup key; rows must ascend by it, and if two rows shared a code only the first would ever be
  // found.
  DWORD code;
  // Points at a string literal with static storage, so the table owns nothing; FormatMessageW
  // copies it out and never hands out this pointer.
  const char16_t* text;
};

// The system's texts for the error codes the program meets, in the
// platform's own wording.
constexpr SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8,
     u"Not enough memory resources are available to process this "
     u"command.\r\n"},
    {10, u"The environment is incorrect.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14,
     u"Not enough memory resources are available to complete this "
     u"operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {16, u"The directory cannot be removed.\r\n"},
    {17, u"The system cannot move the file to a different disk drive.\r\n"},
    {18, u"There are no more files.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {23, u"Data error (cyclic redundancy check).\r\n"},
    {24,
     u"The program issued a command but the command length is incorrect.\r\n"},
    {25,
     u"The drive cannot locate a specific area or track on the "
     u"disk.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32,
     u"The process cannot access the file because it is being used by "
     u"another process.\r\n"},
    {33,
     u"The process cannot access the file because another process has "
     u"locked a portion of the file.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {64, u"The specified network name is no longer available.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {110, u"The system cannot open the device or file specified.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123,
     u"The filename, directory name, or volume label syntax is "
     u"incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {131,
     u"An attempt was made to move the file pointer before the "
     u"beginning of the file.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {193, u"%1 is not a valid Win32 application.\r\n"},
    {203,
     u"The system could not find the environment option that was "
     u"entered.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {230, u"The pipe state is invalid.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {233, u"No process is on the other end of the pipe.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {299,
     u"Only part of a ReadProcessMemory or WriteProcessMemory request "
     u"was completed.\r\n"},
    {317,
     u"The system cannot find message text for message number 0x%1 in "
     u"the message file for %2.\r\n"},
    {400, u"The thread is already in background processing mode.\r\n"},
    {401, u"The thread is not in background processing mode.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {534, u"Arithmetic result exceeded 32 bits.\r\n"},
    {535, u"There is a process on other end of the pipe.\r\n"},
    {740, u"The requested operation requires elevation.\r\n"},
    {995,
     u"The I/O operation has been aborted because of either a thread "
     u"exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1006,
     u"The volume for a file has been externally altered so that the "
     u"opened file is no longer valid.\r\n"},
    {1008,
     u"An attempt was made to reference a token that does not "
     u"exist.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1015,
     u"The registry is corrupted. The structure of one of the files "
     u"containing registry data is corrupted, or the system's memory "
     u"image of the file is corrupted, or the file could not be "
     u"recovered because the alternate copy or log was absent or "
     u"corrupted.\r\n"},
    {1016,
     u"An I/O operation initiated by the registry failed "
     u"unrecoverably. The registry could not read in, or write out, or "
     u"flush, one of the files that contain the system's image of the "
     u"registry.\r\n"},
    {1018,
     u"Illegal operation attempted on a registry key that has been "
     u"marked for deletion.\r\n"},
    {1021, u"Cannot create a stable subkey under a volatile parent key.\r\n"},
    {1060,
     u"The specified service does not exist as an installed "
     u"service.\r\n"},
    {1072, u"The specified service has been marked for deletion.\r\n"},
    {1073, u"The specified service already exists.\r\n"},
    {1078,
     u"The name is already in use as either a service name or a "
     u"service display name.\r\n"},
    {1113,
     u"No mapping for the Unicode character exists in the target "
     u"multi-byte code page.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1175, u"Unable to remove the file to be replaced.\r\n"},
    {1176,
     u"Unable to move the replacement file to the file to be "
     u"replaced. The file to be replaced has retained its original "
     u"name.\r\n"},
    {1177,
     u"Unable to move the replacement file to the file to be "
     u"replaced. The file to be replaced has been renamed using the "
     u"backup name.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1295,
     u"The requested file operation failed because the storage quota "
     u"was exceeded.\r\n"},
    {1300,
     u"Not all privileges or groups referenced are assigned to the "
     u"caller.\r\n"},
    {1305, u"The revision level is unknown.\r\n"},
    {1306, u"Indicates two revision levels are incompatible.\r\n"},
    {1307,
     u"This security ID may not be assigned as the owner of this "
     u"object.\r\n"},
    {1308,
     u"This security ID may not be assigned as the primary group of an "
     u"object.\r\n"},
    {1309,
     u"An attempt has been made to operate on an impersonation token by a "
     u"thread that is not currently impersonating a client.\r\n"},
    {1312,
     u"A specified logon session does not exist. It may already have been "
     u"terminated.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1332,
     u"No mapping between account names and security IDs was "
     u"done.\r\n"},
    {1336, u"The access control list (ACL) structure is invalid.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1338, u"The security descriptor structure is invalid.\r\n"},
    {1344,
     u"No more memory is available for security information updates.\r\n"},
    {1346,
     u"Either a required impersonation level was not provided, or the "
     u"provided impersonation level is invalid.\r\n"},
    {1349,
     u"The type of the token is inappropriate for its attempted use.\r\n"},
    {1361,
     u"Indicates a security descriptor is not in the right format (absolute "
     u"or self-relative).\r\n"},
    {1392, u"The file or directory is corrupted and unreadable.\r\n"},
    {1393, u"The disk structure is corrupted and unreadable.\r\n"},
    {1400, u"Invalid window handle.\r\n"},
    {1460,
     u"This operation returned because the timeout period "
     u"expired.\r\n"},
    {1812,
     u"The specified image file did not contain a resource "
     u"section.\r\n"},
    {1813,
     u"The specified resource type cannot be found in the image "
     u"file.\r\n"},
    {1814,
     u"The specified resource name cannot be found in the image "
     u"file.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
    {4390, u"The file or directory is not a reparse point.\r\n"},
    {5023,
     u"The group or resource is not in the correct state to perform "
     u"the requested operation.\r\n"},
};

// Runs at compile time, so a row added out of order stops the build instead of making some lookups
// silently miss.
static_assert(
    std::is_sorted(std::begin(kSystemMessages), std::end(kSystemMessages),
                   [](const SystemMessage& a, const SystemMessage& b) {
                     // Strict less-than accepts only ascending order, and it is the same ordering
                     // the lower_bound call below relies on.
                     return a.code < b.code;
                   }),
    "the lookup below is a binary search");

// lower_bound finds the first row whose code is not below the target, and that row counts only on
// an exact match. Example: code 7 lands on row 8 and gives nullptr; code 267 finds its own row.
const char16_t* FindSystemMessage(DWORD code) {
  const auto* end = std::end(kSystemMessages);
  const auto* it =
      std::lower_bound(std::begin(kSystemMessages), end, code,
                       [](const SystemMessage& entry, DWORD value) {
                         // The comparator takes the row first and the searched value second, the
                         // argument order lower_bound uses.
                         return entry.code < value;
                       });
  // The end check comes first, so a code above every row, such as 6000, is never read past the
  // table.
  return it != end && it->code == code ? it->text : nullptr;
}

// "%1" to "%99" (and "%!...!" forms) are inserts; "%%" is a literal sign.
bool HasInserts(std::u16string_view text) {
  // Stops one unit early because an insert needs a unit after its '%'; a trailing '%' never
  // counts.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'%') continue;
    // Only a digit 1 to 9 after '%' counts; in this table the texts of codes 193 and 317 have such
    // inserts.
    if (text[i + 1] >= u'1' && text[i + 1] <= u'9') return true;
    // Skips the unit after any other '%', so "%%1" is read as a literal sign followed by "1", not
    // as an insert.
    ++i;
  }
  return false;
}

}  // namespace

// Returns the number of characters written, excluding the terminator.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id,
                     DWORD language_id, LPWSTR buffer, DWORD size,
                     void* arguments) {
  (void)source;
  (void)language_id;
  (void)arguments;
  // Only FORMAT_MESSAGE_FROM_SYSTEM is served, and any string or module source is refused. A null
  // buffer fails in both modes, since allocate mode writes the new pointer through it.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An id with no table row fails with ERROR_MR_MID_NOT_FOUND.
  const char16_t* found = FindSystemMessage(message_id);
  if (!found) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string_view text(found);
  // arguments is never read, so a text that has inserts can only be returned with
  // FORMAT_MESSAGE_IGNORE_INSERTS; without that flag the call fails rather than return the text
  // unexpanded.
  if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS) && HasInserts(text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Counts the "\r\n" but not the terminator; code 0's text gives 39.
  const DWORD length = static_cast<DWORD>(text.size());
  char16_t* out = buffer;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In allocate mode size is a minimum, not a limit. Example: code 0 with size 0 allocates
    // max(0, 40) = 40 units, or 80 bytes; size 100 allocates 100 units.
    const size_t units = std::max<size_t>(size, length + 1);
    out = static_cast<char16_t*>(
        LocalAlloc(LMEM_FIXED, units * sizeof(char16_t)));
    if (!out) return 0;  // LocalAlloc set the error
    *reinterpret_cast<char16_t**>(buffer) = out;
  } else if (size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  // The terminator lands inside the checked or allocated space, since both cover at least length +
  // 1 units.
  out[length] = 0;
  // The count excludes the terminator, as on success the result is always the text length.
  return length;
}

}  // namespace win32

// CreateProcessW and its token variants: resolving the image, building the
// child's host environment and starting the Linux program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "win32/user32/char_case.h"
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"
#include "win32/machine/kernel_objects.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/machine/path_mapping.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/start_calls.h"
#include "win32/machine/process_object.h"
#include "win32/machine/text.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/token.h"

// Creates Linux child processes for Windows programs. CreateProcessW, CreateProcessAsUserW,
// CreateProcessWithTokenW and LaunchWithToken fill a LaunchRequest for Launch. Launch resolves the
// image from the application name or the command line's first token, checks it, and gathers the
// handles to pass on. It builds argv and a host environment carrying the token, command line,
// startup info and inherited-handle list, then forks. The child arranges its descriptors, waits
// for the parent to close the go-ahead pipe and executes the image, reporting any errno on a
// close-on-exec failure pipe; the parent registers the child and returns handles, and a suspended
// child keeps waiting until resumed.
extern char** environ;

namespace win32 {

// ---- Attribute lists

struct PROC_THREAD_ATTRIBUTE_LIST {
  // One stored attribute: the caller's pointer and byte size are kept as given, not copied, so the
  // caller's buffer must outlive the launch that reads it.
  struct Item {
    DWORD_PTR attribute;
    LPVOID value;
    SIZE_T size;
  };
  // Number of items the caller's buffer was sized for by InitializeProcThreadAttributeList; count
  // never passes it.
  DWORD capacity;
  DWORD count;
  // Trailing array whose real length is capacity, laid out in the caller's buffer as sized by
  // AttributeListSize.
  Item items[1];
};

namespace {

// Bytes for a list of |count| items; zero still reserves one item. On a 64-bit build, with 24-byte
// items at offset 8, count 2 needs 8 + 2 * 24 = 56 bytes.
SIZE_T AttributeListSize(DWORD count) {
  return offsetof(PROC_THREAD_ATTRIBUTE_LIST, items) +
         std::max<DWORD>(count, 1) * sizeof(PROC_THREAD_ATTRIBUTE_LIST::Item);
}

// Sets the thread's last error and returns FALSE, so each error path is one line.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                       DWORD count, DWORD flags, SIZE_T* size) {
  // No flags are accepted; |size| is both input (the buffer's bytes) and output (the bytes
  // needed).
  if (flags || !size) return Fail(ERROR_INVALID_PARAMETER);
  const SIZE_T needed = AttributeListSize(count);
  // A null list is the size query: the needed size is written back and the call fails with
  // ERROR_INSUFFICIENT_BUFFER, as it does for a buffer that is too small.
  if (!list || *size < needed) {
    *size = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  list->capacity = count;
  list->count = 0;
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                               DWORD_PTR attribute, LPVOID value, SIZE_T size,
                               LPVOID previous_value, SIZE_T* return_size) {
  (void)previous_value;
  (void)return_size;
  if (!list || flags) return Fail(ERROR_INVALID_PARAMETER);
  // Only the handle list and the mitigation policy are accepted: the handle list must be a whole,
  // nonzero number of HANDLEs, the policy 8 or 16 bytes; any other attribute is
  // ERROR_NOT_SUPPORTED.
  switch (attribute) {
  case PROC_THREAD_ATTRIBUTE_HANDLE_LIST:
    if (!value || size == 0 || size % sizeof(HANDLE)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    break;
  case PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY:
    if (!value || (size != 8 && size != 16)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    break;
  default:
    return Fail(ERROR_NOT_SUPPORTED);
  }
  // Each attribute may be set once; a repeat fails rather than replacing the earlier value, so
  // HandlesToInherit sees at most one handle list.
  for (DWORD i = 0; i < list->count; ++i) {
    if (list->items[i].attribute == attribute) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  // capacity comes from InitializeProcThreadAttributeList; an item past it would run beyond the
  // caller's buffer.
  if (list->count >= list->capacity) return Fail(ERROR_GEN_FAILURE);
  list->items[list->count++] = {attribute, value, size};
  return TRUE;
}

// The list owns nothing it points to, so deleting only empties it; the caller frees the buffer.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  if (list) list->count = 0;
}

// ---- Launch

namespace {

// True when the name has a slash, backslash or drive colon, in which case FindImage probes it as
// given and searches no folders.
bool HasFolder(std::u16string_view name) {
  return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

// A dot counts only after the last separator: "dir.x\app" has no extension, "app.exe" has one.
bool HasExtension(std::u16string_view name) {
  const size_t slash = name.find_last_of(u"\\/:");
  const size_t dot = name.rfind(u'.');
  return dot != std::u16string_view::npos &&
         (slash == std::u16string_view::npos || dot > slash);
}

// Text before the last slash or backslash; a bare name yields the empty string. A drive colon is
// not a separator here.
std::u16string FolderOf(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  return std::u16string(
      path.substr(0, slash == std::u16string_view::npos ? 0 : slash));
}

// A resolved image: its canonical Windows path, the matching host path, and the stat result whose
// device and inode are recorded for the child.
struct Image {
  std::u16string windows_path;
  std::string host_path;
  struct stat st;
};

// 0 when |windows_path| is an existing file (|*image| filled); else the
// error for it.
DWORD ProbeFile(std::u16string_view windows_path, Image* image) {
  std::u16string canonical;
  if (!CanonicalizeWindowsPath(windows_path, &canonical)) {
    return ERROR_PATH_NOT_FOUND;
  }
  std::string host;
  if (!ToHostPath(canonical, &host)) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  // On a missing entry the parent folder is checked to choose between the two Windows errors:
  // "C:\a\b.exe" with C:\a present is ERROR_FILE_NOT_FOUND, with C:\a absent ERROR_PATH_NOT_FOUND.
  // Other errnos are mapped directly.
  if (stat(host.c_str(), &st) != 0) {
    return errno == ENOTDIR || errno == ENOENT
               ? (stat(host.substr(0, host.rfind('/')).c_str(), &st) == 0
                      ? ERROR_FILE_NOT_FOUND
                      : ERROR_PATH_NOT_FOUND)
               : ErrorFromErrno(errno);
  }
  // A folder of that name is refused as ERROR_ACCESS_DENIED rather than reported as missing.
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  image->windows_path = canonical;
  image->host_path = host;
  image->st = st;
  return 0;
}

// Tries |name| as it stands, then with ".exe" when it has no extension.
DWORD ProbeName(std::u16string_view name, Image* image) {
  // The error of the name as written is kept: if neither "tool" nor "tool.exe" exists, the first
  // probe's error is returned, and a name with an extension is never extended.
  DWORD error = ProbeFile(name, image);
  if (error == 0 || HasExtension(name)) return error;
  const DWORD with_exe = ProbeFile(std::u16string(name) + u".exe", image);
  return with_exe == 0 ? 0 : error;
}

// Folders in search order: the running module's folder, the current directory, the two system
// folders, then each nonempty entry of Path.
std::vector<std::u16string> SearchFolders() {
  std::vector<std::u16string> folders = {
      FolderOf(GetModuleFileNameForProcess()), CurrentDirectoryForMapping(),
      u"C:\\Windows\\System32", u"C:\\Windows"};
  char16_t buffer[4096];
  // GetEnvironmentVariableW returns the needed size when the buffer is too small, so a Path of
  // 4096 characters or more is ignored, as is a missing one.
  const DWORD length = GetEnvironmentVariableW(u"Path", buffer, 4096);
  if (length > 0 && length < 4096) {
    std::u16string_view rest(buffer, length);
    while (!rest.empty()) {
      const size_t end = rest.find(u';');
      // Empty entries (from ";;" or a leading ";") are skipped; the last piece, with no ";" after
      // it, is taken whole.
      if (end != 0) folders.emplace_back(rest.substr(0, end));
      if (end == std::u16string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return folders;
}

DWORD FindImage(std::u16string_view name, Image* image) {
  // An empty first token, as from a command line of only blanks, finds nothing.
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  if (HasFolder(name)) return ProbeName(name, image);
  DWORD first_error = ERROR_FILE_NOT_FOUND;
  for (const std::u16string& folder : SearchFolders()) {
    const DWORD error = ProbeName(folder + u"\\" + std::u16string(name), image);
    if (error == 0) return 0;
    // Not-found results are expected along the search; the first other error, such as a
    // directory's ERROR_ACCESS_DENIED, is kept so the caller learns why a present entry failed. If
    // every probe is not-found, the result is ERROR_FILE_NOT_FOUND.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        first_error == ERROR_FILE_NOT_FOUND) {
      first_error = error;
    }
  }
  return first_error;
}

// The image named by the application name or the command line's first
// token, as the platform finds it.
DWORD ResolveImage(LPCWSTR application_name, std::u16string_view text,
                   Image* image) {
  // An explicit application name is probed as given (and with ".exe"), without a folder search;
  // the command line then only supplies the child's arguments.
  if (application_name) return ProbeName(application_name, image);
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  // A quoted first token runs to the next quote, or to the end of the text when unclosed, and is
  // searched as one name, blanks included.
  if (i < text.size() && text[i] == u'"') {
    const size_t close = text.find(u'"', i + 1);
    return FindImage(text.substr(i + 1, close == std::u16string_view::npos
                                            ? std::u16string_view::npos
                                            : close - i - 1),
                     image);
  }
  // Unquoted: the name may run to any blank; shortest first.
  DWORD first_error = 0;
  size_t end = i;
  // Example: "C:\Program Files\app.exe -x" tries "C:\Program" (and "C:\Program.exe"), then
  // "C:\Program Files\app.exe", then the whole line, stopping at the first found. When none is
  // found, the shortest candidate's error is returned.
  for (;;) {
    end = text.find_first_of(u" \t", end);
    // Once end is npos, end - i is still a valid length because substr clamps it to the rest of
    // the text.
    const std::u16string_view candidate = text.substr(i, end - i);
    const DWORD error = FindImage(candidate, image);
    if (error == 0) return 0;
    if (!first_error) first_error = error;
    if (end == std::u16string_view::npos) break;
    // Steps past the blank so the next search finds the following one.
    ++end;
  }
  return first_error;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Entries of an environment block ("name=value\0...\0").
std::vector<std::pair<std::u16string, std::u16string>>
ParseBlock(const char16_t* block) {
  std::vector<std::pair<std::u16string, std::u16string>> entries;
  // The block ends at an empty entry, that is, two NULs in a row; a block without that ending is
  // read past its end.
  for (const char16_t* p = block; *p;) {
    std::u16string_view entry(p);
    p += entry.size() + 1;
    // The search for '=' starts at index 1, so a name beginning with '=' keeps it; an entry with
    // no later '=' is dropped.
    const size_t equals = entry.find(u'=', 1);
    if (equals == std::u16string_view::npos) continue;
    entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return entries;
}

// The child's host environment: the Windows environment given (or the
// caller's), with the variables that only the machine layers over the host
// (Path, TEMP, ...) given back their host values, the stand-in's settings,
// the token and the command-line text.
std::vector<std::string> BuildEnvironment(
    const char16_t* block, const process_table::TokenSummary& token,
    std::u16string_view command_line, const std::string& inherited_handles) {
  // A null block means the caller's own Windows environment.
  std::vector<std::pair<std::u16string, std::u16string>> entries =
      block ? ParseBlock(block) : EnvironmentEntries();
  std::vector<std::pair<std::u16string, std::u16string>> machine =
      MachineVariables();
  std::vector<std::string> out;
  std::vector<std::string> names;
  // Finds the host entry whose name matches |upper_name| case-insensitively and copies it whole,
  // as "NAME=value" in the host's spelling.
  auto host_value = [](std::u16string_view upper_name, std::string* entry) {
    for (char** e = environ; e && *e; ++e) {
      const char* equals = strchr(*e, '=');
      if (!equals || equals == *e) continue;
      if (ToUpperCase(Utf8ToUtf16(std::string_view(*e, equals - *e))) ==
          upper_name) {
        *entry = *e;
        return true;
      }
    }
    return false;
  };
  for (const auto& [name, value] : entries) {
    const std::u16string upper = ToUpperCase(name);
    const std::string utf8_name = Utf16ToUtf8(name);
    // WIN32_ names in the Windows block are dropped and the host's own ones are added after the
    // loop. The prefix check is case-sensitive.
    if (StartsWith(utf8_name, "WIN32_")) continue;  // set below
    bool layered = false;
    // A variable counts as layered only while its value is exactly the machine's; one the program
    // changed is passed on with the changed value.
    for (const auto& [machine_name, machine_value] : machine) {
      if (ToUpperCase(machine_name) == upper && machine_value == value) {
        layered = true;
        break;
      }
    }
    // A layered variable gets the host's entry back, or is left out when the host has none, so the
    // Linux child sees host values rather than mapped ones.
    if (layered) {
      std::string host;
      if (host_value(upper, &host)) out.push_back(host);
      continue;
    }
    out.push_back(utf8_name + "=" + Utf16ToUtf8(value));
  }
  // The stand-in's settings are the machine's, not the program's: they
  // reach the child whatever block it was given.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!StartsWith(entry, "WIN32_")) continue;
    const std::string_view name = entry.substr(0, entry.find('='));
    // These per-launch variables are written fresh below from this request, so neither the host's
    // nor the caller's values may pass through.
    if (name == kCommandLineVariable || name == kTokenElevatedVariable ||
        name == kTokenUserSidVariable || name == kInheritedHandlesVariable ||
        name == kStartupInfoVariable || name == kStartCallsVariable) {
      continue;
    }
    out.emplace_back(entry);
  }
  // The elevation flag is always written, as "0" or "1"; the SID only when known, and the handle
  // list only when nonempty.
  out.push_back(std::string(kTokenElevatedVariable) + "=" +
                (token.elevated ? "1" : "0"));
  if (!token.user_sid.empty()) {
    out.push_back(std::string(kTokenUserSidVariable) + "=" +
                  Utf16ToUtf8(token.user_sid));
  }
  out.push_back(std::string(kCommandLineVariable) + "=" +
                Utf16ToUtf8(command_line));
  if (!inherited_handles.empty()) {
    out.push_back(std::string(kInheritedHandlesVariable) + "=" +
                  inherited_handles);
  }
  return out;
}

// What the child's GetStartupInfoW reads: "flags;show[;desktop]".
std::string StartupInfoEntry(const STARTUPINFOW& info) {
  // Example: dwFlags 1 and wShowWindow 0 with no desktop give the value "1;0".
  std::string entry = std::string(kStartupInfoVariable) + "=" +
                      std::to_string(info.dwFlags) + ";" +
                      std::to_string(info.wShowWindow);
  if (info.lpDesktop) entry += ";" + Utf16ToUtf8(info.lpDesktop);
  return entry;
}

// Pointers into each string's buffer plus a terminating null, as execve expects; |strings| must
// stay alive and unchanged while they are used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads the whole of |fd| until end of file (retrying interruptions).
ssize_t ReadFully(int fd, void* buffer, size_t size) {
  // Returns the bytes read, which fall short of |size| only when the writer closed first or the
  // read failed; a short count means no full report arrived.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The error for what a child reported before it could run the image.
DWORD ErrorOfChildReport(int error) {
  // ENOEXEC, an image the kernel will not execute, becomes ERROR_BAD_EXE_FORMAT; other errnos map
  // as usual.
  return error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrorFromErrno(error);
}

// The arguments shared by the CreateProcess variants, plus the token summary handed to the child;
// the pointers belong to the caller.
struct LaunchRequest {
  LPCWSTR application_name = nullptr;
  LPWSTR command_line = nullptr;
  LPSECURITY_ATTRIBUTES process_attributes = nullptr;
  BOOL inherit_handles = FALSE;
  DWORD creation_flags = 0;
  LPVOID environment = nullptr;
  LPCWSTR current_directory = nullptr;
  STARTUPINFOW* startup_info = nullptr;
  PROCESS_INFORMATION* process_information = nullptr;
  process_table::TokenSummary token;
};

// The handles to pass on: every inheritable one, or the listed ones.
bool HandlesToInherit(const LaunchRequest& request,
                      std::vector<ExportedHandle>* exported) {
  // Without inheritance nothing is exported and the call succeeds.
  if (!request.inherit_handles) return true;
  std::vector<HANDLE> candidates;
  bool listed = false;
  // STARTUPINFOEXW is read only when the flag says the caller passed one; its handle list then
  // replaces the whole inheritable set.
  if (request.creation_flags & EXTENDED_STARTUPINFO_PRESENT) {
    auto* ex = reinterpret_cast<STARTUPINFOEXW*>(request.startup_info);
    if (ex->lpAttributeList) {
      for (DWORD i = 0; i < ex->lpAttributeList->count; ++i) {
        const auto& item = ex->lpAttributeList->items[i];
        if (item.attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) continue;
        listed = true;
        const auto* handles = static_cast<const HANDLE*>(item.value);
        candidates.assign(handles, handles + item.size / sizeof(HANDLE));
      }
    }
  }
  if (!listed) candidates = InheritableHandles();
  for (HANDLE handle : candidates) {
    DWORD flags = 0;
    // For an unusable handle GetHandleInformation's own error stands; one without the inherit flag
    // fails with ERROR_INVALID_PARAMETER.
    if (!GetHandleInformation(handle, &flags)) return false;
    // A listed handle must be inheritable itself.
    if (!(flags & HANDLE_FLAG_INHERIT)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    ExportedHandle handle_export;
    // A handle that cannot be exported is skipped silently rather than failing the launch.
    if (ExportHandle(handle, &handle_export)) {
      exported->push_back(std::move(handle_export));
    }
  }
  return true;
}

BOOL Launch(const LaunchRequest& request) {
  PROCESS_INFORMATION* info = request.process_information;
  // An application name or a command line is required, and both the startup and the output records
  // always.
  if ((!request.application_name && !request.command_line) || !info ||
      !request.startup_info) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (request.environment &&
      !(request.creation_flags & CREATE_UNICODE_ENVIRONMENT)) {
    // Only wide environment blocks exist here.
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // With only an application name, that name quoted serves as the command line, so the argument
  // split and the command-line variable still have a first token.
  const std::u16string text = request.command_line
                                  ? std::u16string(request.command_line)
                                  : QuoteArgument(request.application_name);
  Image image;
  if (DWORD error = ResolveImage(request.application_name, text, &image)) {
    return Fail(error);
  }
  // Fault injection may fail the call by the resolved Windows path, before any host work is done.
  if (DWORD error = fault::Check("CreateProcessW", image.windows_path)) {
    return Fail(error);
  }
  // A file that exists but is not executable on the host is reported as a bad image.
  if (access(image.host_path.c_str(), X_OK) != 0) {
    return Fail(ERROR_BAD_EXE_FORMAT);
  }
  // The current job may refuse a new child under these creation flags.
  if (DWORD error = CheckJobForNewChild(request.creation_flags)) {
    return Fail(error);
  }
  std::string directory;
  if (request.current_directory) {
    std::u16string canonical;
    struct stat st;
    // A directory that cannot be mapped, is missing or is no folder gives ERROR_DIRECTORY;
    // |directory| left empty means the child keeps the parent's.
    if (!CanonicalizeWindowsPath(request.current_directory, &canonical) ||
        !ToHostPath(canonical, &directory) ||
        stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(ERROR_DIRECTORY);
    }
  }

  // Descriptors that cross: the standard ones, then the inherited handles'.
  std::vector<ExportedHandle> exported;
  if (!HandlesToInherit(request, &exported)) return FALSE;
  int std_fds[3] = {-1, -1, -1};
  // Standard handles are passed only with STARTF_USESTDHANDLES; a null, invalid or unexportable
  // one leaves its slot at -1.
  if (request.startup_info->dwFlags & STARTF_USESTDHANDLES) {
    const HANDLE std_handles[3] = {request.startup_info->hStdInput,
                                   request.startup_info->hStdOutput,
                                   request.startup_info->hStdError};
    for (int i = 0; i < 3; ++i) {
      ExportedHandle handle_export;
      if (std_handles[i] && std_handles[i] != INVALID_HANDLE_VALUE &&
          ExportHandle(std_handles[i], &handle_export)) {
        std_fds[i] = handle_export.fd;
      }
    }
  }
  // Inherited descriptors land at 3, 4, ... in the child.
  std::vector<int> parent_fds;
  std::vector<int> child_fds;
  // Example: three exported handles, the second without a descriptor, give parent_fds {a, c} and
  // child_fds {3, -1, 4}; the -1 keeps child_fds aligned with |exported| for
  // EncodeInheritedHandles.
  for (const ExportedHandle& handle_export : exported) {
    if (handle_export.fd >= 0) {
      child_fds.push_back(3 + static_cast<int>(parent_fds.size()));
      parent_fds.push_back(handle_export.fd);
    } else {
      child_fds.push_back(-1);
    }
  }
  // The child places them without allocating.
  std::vector<int> staging(parent_fds.size());
  // A suspended child keeps the go-ahead's pipe, at the first number past
  // the inherited ones: what it is given before it is resumed arrives there
  // (start_calls.h).
  const bool suspended = request.creation_flags & CREATE_SUSPENDED;
  // Example: two inherited descriptors at 3 and 4 put the go-ahead pipe at 5, and in the child
  // everything from 5 up is closed apart from its own two pipe ends.
  const int start_fd = 3 + static_cast<int>(parent_fds.size());

  // argv[0] is the image's host path; the rest as the platform splits it.
  const std::vector<std::u16string> split = SplitCommandLine(text);
  // argv[0] is the host path so execve and the child's argv agree; the Windows first token stays
  // readable through the command-line variable.
  std::vector<std::string> args = {image.host_path};
  for (size_t i = 1; i < split.size(); ++i) {
    args.push_back(Utf16ToUtf8(split[i]));
  }
  // The environment is built before the fork so the child needs no allocation.
  std::vector<std::string> env = BuildEnvironment(
      static_cast<const char16_t*>(request.environment), request.token, text,
      EncodeInheritedHandles(exported, child_fds));
  env.push_back(StartupInfoEntry(*request.startup_info));
  if (suspended) {
    env.push_back(std::string(kStartCallsVariable) + "=" +
                  std::to_string(start_fd));
  }
  // Taken after every change to args and env; changing either afterwards would leave these
  // pointers dangling.
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  int go[2];
  int failure[2];
  // Both pipes are close-on-exec: a successful execve closes the child's failure end, which the
  // parent then reads as end of file.
  if (pipe2(go, O_CLOEXEC) != 0) return Fail(ErrorFromErrno(errno));
  if (pipe2(failure, O_CLOEXEC) != 0) {
    const DWORD error = ErrorFromErrno(errno);
    close(go[0]);
    close(go[1]);
    return Fail(error);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const DWORD error = ErrorFromErrno(errno);
    for (int fd : {go[0], go[1], failure[0], failure[1]}) close(fd);
    return Fail(error);
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked, whatever mask the forking thread had.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent's ends: the go-ahead is the end of file on go[0].
    close(go[1]);
    close(failure[0]);
    // PlaceChildDescriptors may renumber these two to keep them clear of the placed descriptors;
    // their numbers are read back from |own| afterwards.
    int own[2] = {go[0], failure[1]};
    if (const int error =
            PlaceChildDescriptors(std_fds, parent_fds.data(), parent_fds.size(),
                                  staging.data(), own, 2)) {
      (void)!write(own[1], &error, sizeof(error));
      // Any errno before exec goes to the failure pipe and the child ends with 127, the code the
      // parent records for a failed start.
      _exit(127);
    }
    // Nothing else of the parent's stays: a suspended child waits here for
    // as long as it is suspended, and a copy of another child's go-ahead
    // end, or of a lock the parent held at the fork, would hold them that
    // long.
    if (const int error = CloseDescriptorsFrom(start_fd, own, 2)) {
      (void)!write(own[1], &error, sizeof(error));
      _exit(127);
    }
    int go_fd = own[0];
    int failure_fd = own[1];
    // The go-ahead is the parent's end closing. Only that is waited for:
    // what the parent wrote before stays in the pipe for the image.
    pollfd hang_up = {go_fd, 0, 0};
    // Blocks until the parent closes go[1] (POLLHUP) or the pipe errors; EINTR retries, and any
    // other poll error stops waiting and lets the start proceed.
    while (!(hang_up.revents & (POLLHUP | POLLERR))) {
      if (poll(&hang_up, 1, -1) < 0 && errno != EINTR) break;
    }
    if (suspended) {
      // The go-ahead end must sit at start_fd; if the failure end already holds that number it is
      // first moved above, staying close-on-exec so that it still signals exec success by closing.
      if (failure_fd == start_fd) {
        failure_fd = fcntl(failure_fd, F_DUPFD_CLOEXEC, start_fd + 1);
      }
      // dup2 leaves the copy without close-on-exec.
      if (failure_fd < 0 || (go_fd != start_fd && dup2(go_fd, start_fd) < 0) ||
          (go_fd == start_fd && fcntl(go_fd, F_SETFD, 0) != 0)) {
        const int error = errno;
        if (failure_fd >= 0) (void)!write(failure_fd, &error, sizeof(error));
        _exit(127);
      }
      // The original number is closed once copied, leaving the image one go-ahead end.
      if (go_fd != start_fd) close(go_fd);
    } else {
      close(go_fd);
    }
    // The directory changes only after the go-ahead, so it is checked in the child's own start.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      const int error = errno;
      (void)!write(failure_fd, &error, sizeof(error));
      _exit(127);
    }
    // Reaching the next line means execve failed; its errno goes to the parent.
    execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!write(failure_fd, &error, sizeof(error));
    _exit(127);
  }

  // The parent keeps go's write end and failure's read end; dropping its copies of the others lets
  // end of file arrive when the child closes or execs.
  close(go[0]);
  close(failure[1]);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // errno is saved at once because the calls in abandon may change it.
  const int pidfd_errno = errno;
  // Ends a child that must not run. Fails with |error|, or with none given,
  // with what the child reported before it ended.
  auto abandon = [&](DWORD error) {
    // Kill, then close go[1], then reap: once the child is gone nothing holds the failure pipe's
    // write end, so the read below cannot block.
    kill(pid, SIGKILL);
    close(go[1]);
    waitpid(pid, nullptr, 0);
    int reported = 0;
    if (ReadFully(failure[0], &reported, sizeof(reported)) ==
            sizeof(reported) &&
        error == ERROR_SUCCESS) {
      error = ErrorOfChildReport(reported);
    }
    close(failure[0]);
    if (pidfd >= 0) close(pidfd);
    // ERROR_SUCCESS never leaves as a failure; with neither a given error nor a report it becomes
    // ERROR_GEN_FAILURE.
    return Fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
  };
  if (pidfd < 0) return abandon(ErrorFromErrno(pidfd_errno));
  process_table::NewProcess child;
  child.pid = pid;
  // Zero when the child has already ended (it failed before it could wait
  // for the go-ahead): its report says why.
  child.start_time = kobj::ProcessStartTime(pid);
  if (child.start_time == 0) return abandon(ERROR_SUCCESS);
  child.image_path = image.windows_path;
  child.image_device = image.st.st_dev;
  child.image_inode = image.st.st_ino;
  child.token = request.token;
  std::unique_ptr<process_table::RecordRef> record =
      process_table::RegisterChild(child);
  // A failed registration keeps RegisterChild's last error.
  if (!record) return abandon(GetLastError());
  std::shared_ptr<ProcessObject> process =
      MakeChildProcessObject(std::move(record), pidfd);
  // A suspended child stays blocked in poll until the process object closes go[1] on resume; its
  // exec result is not awaited here.
  if (request.creation_flags & CREATE_SUSPENDED) {
    process->SetResumeDescriptor(go[1]);
    close(failure[0]);
  } else {
    // Releases the child, then blocks until exec succeeds (end of file, n is 0) or the child
    // writes its errno (n is 4).
    close(go[1]);
    int error = 0;
    const ssize_t n = ReadFully(failure[0], &error, sizeof(error));
    close(failure[0]);
    if (n == sizeof(error)) {
      // 127 matches the child's _exit code.
      process->record().RecordExit(127);
      // Waited for, not reaped: the process object reaps it as it goes, and
      // would otherwise keep it (and its record) for good.
      siginfo_t ended;
      waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
      return Fail(ErrorOfChildReport(error));
    }
  }
  // Only a child that started joins the current job.
  AddChildToCurrentJob(process, request.creation_flags);
  const bool inheritable =
      request.process_attributes && request.process_attributes->bInheritHandle;
  info->dwProcessId = static_cast<DWORD>(pid);
  // There is no separate thread id: the thread id equals the process id.
  info->dwThreadId = static_cast<DWORD>(pid);
  info->hThread = InsertChildThreadHandle(process);
  // The process handle is inheritable only when the process attributes ask for it; thread
  // attributes are never consulted.
  info->hProcess = InsertHandle(std::move(process), PROCESS_ALL_ACCESS,
                                inheritable ? HANDLE_FLAG_INHERIT : 0);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

process_table::TokenSummary CurrentToken() {
  return process_table::SummaryOfCurrentToken();
}

}  // namespace

// Starts |command_line| under |token| with default startup info, no inheritance and the caller's
// environment; only the process handle and id come back, and the thread handle is closed.
BOOL LaunchWithToken(const process_table::TokenSummary& token,
                     std::u16string_view command_line,
                     LPCWSTR current_directory, HANDLE* process, DWORD* pid) {
  // Copied because the request takes a mutable LPWSTR.
  std::u16string text(command_line);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  LaunchRequest request;
  request.command_line = text.data();
  request.current_directory = current_directory;
  request.startup_info = &startup;
  request.process_information = &info;
  request.token = token;
  if (!Launch(request)) return FALSE;
  CloseHandle(info.hThread);
  *process = info.hProcess;
  *pid = info.dwProcessId;
  return TRUE;
}

namespace {

BOOL LaunchAs(const process_table::TokenSummary& token,
              LPCWSTR application_name, LPWSTR command_line,
              LPSECURITY_ATTRIBUTES process_attributes, BOOL inherit_handles,
              DWORD creation_flags, LPVOID environment,
              LPCWSTR current_directory, STARTUPINFOW* startup_info,
              PROCESS_INFORMATION* process_information) {
  LaunchRequest request;
  request.application_name = application_name;
  request.command_line = command_line;
  request.process_attributes = process_attributes;
  request.inherit_handles = inherit_handles;
  request.creation_flags = creation_flags;
  request.environment = environment;
  request.current_directory = current_directory;
  request.startup_info = startup_info;
  request.process_information = process_information;
  request.token = token;
  return Launch(request);
}

}  // namespace

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory,
                    STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
  (void)thread_attributes;
  // Runs under a summary of the caller's own token.
  return LaunchAs(CurrentToken(), application_name, command_line,
                  process_attributes, inherit_handles, creation_flags,
                  environment, current_directory, startup_info,
                  process_information);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name,
                          LPWSTR command_line,
                          LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes,
                          BOOL inherit_handles, DWORD creation_flags,
                          LPVOID environment, LPCWSTR current_directory,
                          STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information) {
  (void)thread_attributes;
  process_table::TokenSummary summary;
  // An unresolvable token returns FALSE, with no error set by this function.
  if (!ResolveTokenSummary(token, &summary)) return FALSE;
  return LaunchAs(summary, application_name, command_line, process_attributes,
                  inherit_handles, creation_flags, environment,
                  current_directory, startup_info, process_information);
}

BOOL CreateProcessWithTokenW(HANDLE token, DWORD logon_flags,
                             LPCWSTR application_name, LPWSTR command_line,
                             DWORD creation_flags, LPVOID environment,
                             LPCWSTR current_directory,
                             STARTUPINFOW* startup_info,
                             PROCESS_INFORMATION* process_information) {
  // Logon flags beyond the two known ones are refused; the known ones change nothing else. This
  // variant takes no process attributes and never inherits handles.
  if (logon_flags & ~(LOGON_WITH_PROFILE | LOGON_NETCREDENTIALS_ONLY)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  process_table::TokenSummary summary;
  if (!ResolveTokenSummary(token, &summary)) return FALSE;
  return LaunchAs(summary, application_name, command_line, nullptr, FALSE,
                  creation_flags, environment, current_directory, startup_info,
                  process_information);
}

}  // namespace win32

/*
 * Implements the directory search calls and PathMatchSpecW on the host file system.
 * FindFirstFileExW splits the search path into a folder and a last component, then canonicalizes
 * the folder and maps it to a host directory. It reads every matching entry in one pass, fills a
 * WIN32_FIND_DATAW for each from host metadata, sorts them by upper-cased name and puts "." and
 * ".." first for folders other than a drive root. The entries live in a FindObject in the handle
 * table: the first is returned at once and FindNextFileW hands out the rest by advancing its
 * cursor. PathMatchSpecW reuses the same wildcard matcher over semicolon-separated specs.
 */
#include "win32/kernel32/find_files.h"
#include "win32/shlwapi/path_match_spec.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_attributes.h"
#include "win32/machine/file_object.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/text.h"

namespace win32 {

namespace {

// The entries of one search, read when it starts.
class FindObject : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kOther; }
  // Filled once by FindFirstFileExW, so later changes to the folder are not seen by FindNextFileW.
  std::vector<WIN32_FIND_DATAW> entries;
  // Index of the entry FindNextFileW returns next; FindFirstFileExW sets it to 1 because it has
  // already returned entry 0.
  size_t next = 0;
};

// '?' and case-insensitively equal units advance both cursors. A '*' records where it sits and the
// name index it started at. On a mismatch, that star absorbs one more name unit and matching
// resumes just after it. Example: "ab.txt" against "*.txt" retries at name indexes 1 and 2, then
// "." and "txt" match.
bool MatchFrom(std::u16string_view name, std::u16string_view spec) {
  // Iterative wildcard match with backtracking to the last '*'.
  size_t n = 0;
  size_t s = 0;
  size_t star = std::u16string_view::npos;
  size_t star_n = 0;
  while (n < name.size()) {
    if (s < spec.size() &&
        (spec[s] == u'?' || (spec[s] != u'*' && UpperCaseUnit(spec[s]) ==
                                                    UpperCaseUnit(name[n])))) {
      ++s;
      ++n;
    } else if (s < spec.size() && spec[s] == u'*') {
      star = s++;
      star_n = n;
    } else if (star != std::u16string_view::npos) {
      s = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (s < spec.size() && spec[s] == u'*') ++s;
  // The name is used up, so the spec must be too; trailing stars match nothing, so "a*" matches
  // "a" while "a?" does not.
  return s == spec.size();
}

bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
  // These two are short-circuited because MatchFrom would demand a literal dot for "*.*",
  // rejecting names like "readme".
  if (pattern == u"*" || pattern == u"*.*") return true;
  if (MatchFrom(name, pattern)) return true;
  // "name.*" also matches a name without any extension.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
      name.find(u'.') == std::u16string_view::npos) {
    // Example: "readme" against "readme.*" retries as "readme" and matches; "readme.txt" is
    // decided by the first MatchFrom alone.
    return MatchFrom(name, pattern.substr(0, pattern.size() - 2));
  }
  return false;
}

// Returns false when the name would not fit cFileName with its terminator or the host path cannot
// be queried; the caller then drops the entry.
bool Fill(const std::string& host_path, std::u16string_view name,
          WIN32_FIND_DATAW* data) {
  if (name.size() >= MAX_PATH) return false;
  files::HostFileInfo info;
  if (!files::QueryHostPath(host_path, &info)) return false;
  // Zeroing supplies the terminator after the copied name and clears every field not set below.
  memset(data, 0, sizeof(*data));
  data->dwFileAttributes = info.attributes;
  data->ftCreationTime = files::MakeFileTime(info.creation);
  data->ftLastAccessTime = files::MakeFileTime(info.last_access);
  data->ftLastWriteTime = files::MakeFileTime(info.last_write);
  // Splits the 64-bit size; a 5-byte file gives high 0 and low 5.
  data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(info.size);
  data->dwReserved0 = info.reparse_tag;
  memcpy(data->cFileName, name.data(), name.size() * sizeof(char16_t));
  return true;
}

// Sort key that makes the entry order case-insensitive.
std::u16string UpperName(const WIN32_FIND_DATAW& data) {
  return ToUpperCase(data.cFileName);
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// The level, search operation, filter and flags are ignored, so every call is a plain name search.
HANDLE FindFirstFileExW(LPCWSTR file_name, FINDEX_INFO_LEVELS info_level,
                        LPVOID find_data, FINDEX_SEARCH_OPS search_op,
                        LPVOID search_filter, DWORD additional_flags) {
  (void)info_level;
  (void)search_op;
  (void)search_filter;
  (void)additional_flags;
  if (!file_name || !*file_name || !find_data) {
    return FailHandle(ERROR_PATH_NOT_FOUND);
  }
  std::u16string_view text(file_name);
  // Example: "C:\tree\*.txt" gives folder "C:\tree\" and pattern "*.txt".
  size_t split = text.find_last_of(u"\\/");
  std::u16string folder;
  std::u16string pattern;
  if (split != std::u16string_view::npos) {
    folder = std::u16string(text.substr(0, split + 1));
    pattern = std::u16string(text.substr(split + 1));
  } else if (text.size() >= 2 && text[1] == u':') {
    folder = std::u16string(text.substr(0, 2));
    pattern = std::u16string(text.substr(2));
  } else {
    folder = u".";
    pattern = std::u16string(text);
  }
  std::u16string canonical;
  if (pattern.empty()) {
    // "C:\dir\" asks for no name: nothing matches in a folder that is
    // there, and a folder that is not there is a missing path.
    std::string host;
    if (!CanonicalizeWindowsPath(folder, &canonical) ||
        !ToHostPath(canonical, &host)) {
      return INVALID_HANDLE_VALUE;
    }
    // Gives non-root folders a trailing separator, so the checked path ends with exactly one, as a
    // root's does.
    if (canonical.size() > 3) canonical.push_back(u'\\');
    if (DWORD error = fault::Check("FindFirstFileExW", canonical)) {
      return FailHandle(error);
    }
    struct stat st;
    const bool is_folder = stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return FailHandle(is_folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  if (pattern.find_first_of(u"*?") == std::u16string::npos && pattern != u"." &&
      pattern != u"..") {
    // A plain name is a path like any other: its trailing dots and spaces
    // go, and one that is left empty ("dir\...") names the folder itself.
    std::u16string full;
    if (!CanonicalizeWindowsPath(text, &full)) return INVALID_HANDLE_VALUE;
    // A three-unit canonical path is a drive root such as "C:\", which has no name of its own to
    // find.
    if (full.size() == 3) return FailHandle(ERROR_FILE_NOT_FOUND);
    canonical = files::ParentOf(full);
    // Example: "c:/TREE/sub" searches the parent folder for "sub", which then matches "Sub"
    // case-insensitively.
    pattern = full.substr(full.find_last_of(u'\\') + 1);
  } else if (!CanonicalizeWindowsPath(folder, &canonical)) {
    return INVALID_HANDLE_VALUE;
  }
  // A drive root is the only canonical folder three units long, and it gets no dot entries.
  const bool root = canonical.size() == 3;
  std::u16string search = canonical;
  if (!root) search.push_back(u'\\');
  search += pattern;
  if (DWORD error = fault::Check("FindFirstFileExW", search)) {
    return FailHandle(error);
  }
  std::string host;
  if (!ToHostPath(canonical, &host)) return INVALID_HANDLE_VALUE;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return FailHandle(ERROR_PATH_NOT_FOUND);
  // A path that exists but is a file fails with ERROR_DIRECTORY rather than a not-found error.
  if (!S_ISDIR(st.st_mode)) return FailHandle(ERROR_DIRECTORY);
  DIR* dir = opendir(host.c_str());
  if (!dir) return FailHandle(SetLastErrorFromErrno());

  auto object = std::make_shared<FindObject>();
  // Keeps a root host folder from producing "//name".
  const std::string prefix = host == "/" ? host : host + "/";
  while (dirent* entry = readdir(dir)) {
    // The host's own dot entries are skipped; they are rebuilt below from real folder metadata.
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    const std::u16string name = Utf8ToUtf16(entry->d_name);
    if (!MatchesPattern(name, pattern)) continue;
    WIN32_FIND_DATAW data;
    // Entries that Fill rejects vanish silently instead of failing the search.
    if (Fill(prefix + entry->d_name, name, &data)) {
      object->entries.push_back(data);
    }
  }
  closedir(dir);
  // Example order: "A.txt", "b.txt", "c.log", "empty", "readme", "Sub".
  std::sort(object->entries.begin(), object->entries.end(),
            [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
              return UpperName(a) < UpperName(b);
            });
  if (!root) {
    // The folder itself and its parent come first, as on NTFS.
    std::vector<WIN32_FIND_DATAW> dots;
    WIN32_FIND_DATAW data;
    // "." takes the folder's own metadata and ".." its parent's; ".." is left out if the parent
    // cannot be mapped.
    if (MatchesPattern(u".", pattern) && Fill(host, u".", &data)) {
      dots.push_back(data);
    }
    std::string parent_host;
    if (MatchesPattern(u"..", pattern) &&
        ToHostPath(files::ParentOf(canonical), &parent_host) &&
        Fill(parent_host, u"..", &data)) {
      dots.push_back(data);
    }
    // Inserted after sorting, so the dots stay in front whatever the other names are.
    object->entries.insert(object->entries.begin(), dots.begin(), dots.end());
  }
  // An empty folder listed at a drive root ends here, since it has no dot entries.
  if (object->entries.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
  memcpy(find_data, &object->entries[0], sizeof(WIN32_FIND_DATAW));
  object->next = 1;
  SetLastError(ERROR_SUCCESS);
  // The handle table now holds the object; FindClose releases it.
  return InsertHandle(std::move(object));
}

HANDLE FindFirstFileW(LPCWSTR file_name, WIN32_FIND_DATAW* find_data) {
  return FindFirstFileExW(file_name, FindExInfoStandard, find_data,
                          FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* find_data) {
  // The cast rejects handles that are not searches.
  auto object = std::dynamic_pointer_cast<FindObject>(LookupHandle(find));
  if (!object) return files::Fail(ERROR_INVALID_HANDLE);
  // Once the entries run out, every further call fails the same way.
  if (object->next >= object->entries.size()) {
    return files::Fail(ERROR_NO_MORE_FILES);
  }
  *find_data = object->entries[object->next++];
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  auto object = std::dynamic_pointer_cast<FindObject>(LookupHandle(find));
  if (!object) return files::Fail(ERROR_INVALID_HANDLE);
  // The type is checked first, so FindClose refuses handles of other kinds.
  return CloseHandle(find);
}

BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec) {
  if (!file || !spec) return FALSE;
  std::u16string_view specs(spec);
  while (!specs.empty()) {
    // Example: "*.txt; *.log" is tried as "*.txt", then "*.log" once its leading space is trimmed;
    // empty pieces are skipped.
    size_t end = specs.find(u';');
    std::u16string_view one = specs.substr(0, end);
    while (!one.empty() && one.front() == u' ') one.remove_prefix(1);
    if (!one.empty() && MatchesPattern(file, one)) return TRUE;
    // The piece just tried had no ';' after it, so it was the last.
    if (end == std::u16string_view::npos) break;
    specs.remove_prefix(end + 1);
  }
  return FALSE;
}

}  // namespace win32

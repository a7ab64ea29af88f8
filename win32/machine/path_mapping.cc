#include "win32/machine/path_mapping.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/text.h"

namespace win32 {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t UpperDrive(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

std::vector<std::u16string_view> SplitComponents(std::u16string_view rest) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSeparator(rest[i])) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::u16string_view StripTrailingDotsAndSpaces(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
    name.remove_suffix(1);
  }
  return name;
}

bool Exists(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0;
}

// Finds |name| in host directory |dir| without case; returns the entry's own
// name, or |name| unchanged when there is no match.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return name;
  const std::u16string wanted = Utf8ToUtf16(name);
  std::string found = name;
  while (dirent* entry = readdir(d)) {
    if (EqualsIgnoreCase(Utf8ToUtf16(entry->d_name), wanted)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::u16string CurrentDirectoryForMapping() {
  char buffer[4096];
  if (!getcwd(buffer, sizeof(buffer))) return u"C:\\";
  return ToWindowsPath(buffer);
}

bool CanonicalizeWindowsPath(std::u16string_view path, std::u16string* out) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      path[2] == u'?' && IsSeparator(path[3])) {
    path.remove_prefix(4);
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  for (char16_t c : path) {
    if (c == 0 || c == u'<' || c == u'>' || c == u'"' || c == u'|' ||
        c == u'*' || c == u'?' || (c < 0x20)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }

  char16_t drive;
  std::u16string_view rest;
  std::vector<std::u16string> stack;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
    drive = UpperDrive(path[0]);
    rest = path.substr(2);
    if (rest.empty() || !IsSeparator(rest[0])) {
      // "C:" and "C:name" are relative to the drive's current directory; the
      // only one we keep is the process's, so use it when on that drive, else
      // the drive root.
      std::u16string cwd = CurrentDirectoryForMapping();
      if (DriveLetterOf(cwd) == drive) {
        for (auto part : SplitComponents(std::u16string_view(cwd).substr(2)))
          stack.emplace_back(part);
      }
    }
  } else {
    std::u16string cwd = CurrentDirectoryForMapping();
    drive = cwd[0];
    if (!IsSeparator(path[0])) {
      for (auto part : SplitComponents(std::u16string_view(cwd).substr(2)))
        stack.emplace_back(part);
    }
    rest = path;
  }
  if (rest.find(u':') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  for (auto part : SplitComponents(rest)) {
    if (part == u".") continue;
    if (part == u"..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    // Windows drops the dots and spaces that end a name: "App." and "App "
    // name "App", and a name of dots only ("...") names nothing.
    part = StripTrailingDotsAndSpaces(part);
    if (!part.empty()) stack.emplace_back(part);
  }
  std::u16string result;
  result.push_back(drive);
  result += u":\\";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) result.push_back(u'\\');
    result += stack[i];
  }
  *out = std::move(result);
  return true;
}

char16_t DriveLetterOf(std::u16string_view canonical_path) {
  if (canonical_path.size() >= 2 && IsDriveLetter(canonical_path[0]) &&
      canonical_path[1] == u':') {
    return UpperDrive(canonical_path[0]);
  }
  return 0;
}

bool ToHostPath(std::u16string_view windows_path, std::string* host_path) {
  std::u16string canonical;
  if (!CanonicalizeWindowsPath(windows_path, &canonical)) return false;
  std::string host = machine::DriveHostPath(canonical[0]);
  bool matching = true;
  for (auto part : SplitComponents(std::u16string_view(canonical).substr(3))) {
    std::string name = Utf16ToUtf8(part);
    if (matching) {
      std::string candidate = host + "/" + name;
      if (!Exists(candidate)) {
        name = MatchEntry(host, name);
        candidate = host + "/" + name;
        // Below a component that does not exist nothing exists either.
        matching = Exists(candidate);
      }
    }
    host += "/";
    host += name;
  }
  if (host.empty()) host = "/";
  *host_path = std::move(host);
  return true;
}

std::u16string ToWindowsPath(std::string_view host_path) {
  std::string host(host_path);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const std::string root = machine::Root() + "/drive_";
  if (host.compare(0, root.size(), root) == 0 && host.size() > root.size() &&
      host[root.size()] >= 'a' && host[root.size()] <= 'z' &&
      (host.size() == root.size() + 1 || host[root.size() + 1] == '/')) {
    std::u16string result;
    result.push_back(static_cast<char16_t>(host[root.size()] - 'a' + 'A'));
    result += u":\\";
    std::u16string rest = Utf8ToUtf16(host.substr(root.size() + 1));
    if (!rest.empty()) rest.erase(0, 1);
    for (char16_t& c : rest) {
      if (c == u'/') c = u'\\';
    }
    return result + rest;
  }
  std::u16string rest = Utf8ToUtf16(host);
  for (char16_t& c : rest) {
    if (c == u'/') c = u'\\';
  }
  if (!rest.empty() && rest[0] == u'\\') rest.erase(0, 1);
  return u"Z:\\" + rest;
}

}  // namespace win32

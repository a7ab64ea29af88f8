#include "base/files/file_path.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/user32/char_case.h"
#include "win32/kernel32/process_mitigation.h"

namespace base {
namespace {

using StringType = FilePath::StringType;
using StringViewType = FilePath::StringViewType;

constexpr size_t npos = StringType::npos;
constexpr StringViewType kSeparatorsView(FilePath::kSeparators,
                                         FilePath::kSeparatorsLength);

// Suffixes that make the extension include the previous dot-part as well
// (".tar.gz"), provided that part is short.
constexpr StringViewType kCommonDoubleExtensionSuffixes[] = {
    u"bz", u"bz2", u"gz", u"lz", u"lzma", u"lzo", u"xz", u"zst", u"z"};
constexpr StringViewType kCommonDoubleExtension = u"user.js";
constexpr size_t kMaxDoubleExtensionStemLength = 4;

StringViewType CutAtNul(StringViewType text) {
  return text.substr(0, text.find(u'\0'));
}

bool IsAsciiLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The index of the drive letter's colon, or npos.
size_t FindDriveLetter(StringViewType path) {
  if (path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0])) return 1;
  return npos;
}

bool AreAllSeparators(StringViewType text) {
  return text.find_first_not_of(kSeparatorsView) == npos;
}

bool IsEmptyOrSpecialCase(StringViewType base_name) {
  return base_name.empty() || base_name == FilePath::kCurrentDirectory ||
         base_name == FilePath::kParentDirectory;
}

// Where the last '.' of |base_name| is, or npos for "." and "..".
size_t FinalExtensionSeparatorPosition(StringViewType base_name) {
  if (base_name == FilePath::kCurrentDirectory ||
      base_name == FilePath::kParentDirectory) {
    return npos;
  }
  return base_name.rfind(FilePath::kExtensionSeparator);
}

// Where the extension of |base_name| starts, double extensions included.
size_t ExtensionSeparatorPosition(StringViewType base_name) {
  const size_t last_dot = FinalExtensionSeparatorPosition(base_name);
  if (last_dot == npos || last_dot == 0) return last_dot;

  const size_t penultimate_dot =
      base_name.rfind(FilePath::kExtensionSeparator, last_dot - 1);
  const size_t last_separator =
      base_name.find_last_of(kSeparatorsView, last_dot - 1);
  if (penultimate_dot == npos ||
      (last_separator != npos && penultimate_dot < last_separator)) {
    return last_dot;
  }
  if (EqualsCaseInsensitiveASCII(base_name.substr(penultimate_dot + 1),
                                 kCommonDoubleExtension)) {
    return penultimate_dot;
  }
  const StringViewType suffix = base_name.substr(last_dot + 1);
  const size_t stem_length = last_dot - penultimate_dot - 1;
  for (StringViewType known : kCommonDoubleExtensionSuffixes) {
    if (EqualsCaseInsensitiveASCII(suffix, known)) {
      if (stem_length >= 1 && stem_length <= kMaxDoubleExtensionStemLength) {
        return penultimate_dot;
      }
      break;
    }
  }
  return last_dot;
}

bool ComputeUser32AndGdi32Available() {
  win32::PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy{};
  if (!win32::GetProcessMitigationPolicy(win32::CurrentProcessPseudoHandle(),
                                         win32::ProcessSystemCallDisablePolicy,
                                         &policy, sizeof(policy))) {
    return true;
  }
  return (policy.Flags & win32::kDisallowWin32kSystemCalls) == 0;
}

}  // namespace

FilePath::FilePath() = default;

FilePath::FilePath(StringViewType path) : path_(CutAtNul(path)) {}

FilePath::FilePath(const char16_t* units, ptrdiff_t length) {
  CHECK_GE(length, 0);
  CHECK(units || length == 0);
  if (length > 0) {
    path_.assign(CutAtNul(StringViewType(units, static_cast<size_t>(length))));
  }
}

FilePath::FilePath(const FilePath& that) = default;
FilePath& FilePath::operator=(const FilePath& that) = default;

FilePath::FilePath(FilePath&& that) noexcept
    : path_(std::exchange(that.path_, StringType())) {}

FilePath& FilePath::operator=(FilePath&& that) noexcept {
  if (this != &that) path_ = std::exchange(that.path_, StringType());
  return *this;
}

FilePath::~FilePath() = default;

bool FilePath::operator==(const FilePath& that) const {
  if (FindDriveLetter(path_) != npos && FindDriveLetter(that.path_) != npos) {
    const StringViewType a(path_);
    const StringViewType b(that.path_);
    return EqualsCaseInsensitiveASCII(a.substr(0, 2), b.substr(0, 2)) &&
           a.substr(2) == b.substr(2);
  }
  return path_ == that.path_;
}

// static
bool FilePath::IsSeparator(char16_t character) {
  return character == kSeparators[0] || character == kSeparators[1];
}

// static
int FilePath::CompareIgnoreCase(StringViewType string1,
                                StringViewType string2) {
  CHECK(IsUser32AndGdi32Available());
  const size_t shared = std::min(string1.size(), string2.size());
  for (size_t i = 0; i < shared; ++i) {
    // Each unit is mapped on its own, so a unit whose upper case would
    // take two units cannot shift the comparison.
    const char16_t a = win32::UpperCaseUnit(string1[i]);
    const char16_t b = win32::UpperCaseUnit(string2[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (string1.size() == string2.size()) return 0;
  return string1.size() < string2.size() ? -1 : 1;
}

void FilePath::StripTrailingSeparatorsInternal() {
  // Everything before |start| is the drive and the first unit of the path,
  // which is never stripped. Two leading separators mark a network root and
  // are kept as a pair, unless there were three or more.
  const size_t letter = FindDriveLetter(path_);
  const size_t start = letter == npos ? 1 : letter + 2;
  size_t last_stripped = npos;
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]);
       --pos) {
    if (pos != start + 1 || last_stripped == start + 2 ||
        !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  return new_path;
}

FilePath FilePath::DirName() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  const size_t last_separator = new_path.path_.find_last_of(kSeparatorsView);
  if (last_separator == npos) {
    const size_t letter = FindDriveLetter(new_path.path_);
    if (letter != npos) {
      new_path.path_.resize(letter + 1);
    } else {
      new_path.path_ = kCurrentDirectory;
    }
    return new_path;
  }
  new_path.path_.resize(last_separator + 1);
  new_path.StripTrailingSeparatorsInternal();
  return new_path;
}

FilePath FilePath::BaseName() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  const size_t letter = FindDriveLetter(new_path.path_);
  if (letter != npos) new_path.path_.erase(0, letter + 1);
  const size_t last_separator = new_path.path_.find_last_of(kSeparatorsView);
  if (last_separator != npos && last_separator + 1 < new_path.path_.size()) {
    new_path.path_.erase(0, last_separator + 1);
  }
  return new_path;
}

std::vector<FilePath::StringType> FilePath::GetComponents() const {
  std::vector<StringType> components;
  if (empty()) return components;

  // Trailing separators name nothing of their own: ".\" is the current
  // directory as "." is, and must have no component either, or ".\"
  // would be a parent of ".\.\x" but not of ".\" with "x" appended.
  FilePath current = StripTrailingSeparators();
  FilePath dir = current.DirName();
  while (current != dir) {
    FilePath base = current.BaseName();
    if (!AreAllSeparators(base.path_)) components.push_back(base.path_);
    current = std::move(dir);
    dir = current.DirName();
  }

  // |current| is now the root, ".", or a bare drive.
  const FilePath root = current.BaseName();
  if (!root.empty() && root.path_ != kCurrentDirectory) {
    components.push_back(root.path_);
  }
  const size_t letter = FindDriveLetter(dir.path_);
  if (letter != npos) components.push_back(dir.path_.substr(0, letter + 1));

  std::reverse(components.begin(), components.end());
  return components;
}

bool FilePath::IsAbsolute() const {
  if (path_.size() < 2) return false;
  const size_t letter = FindDriveLetter(path_);
  if (letter != npos) {
    return path_.size() > letter + 1 && IsSeparator(path_[letter + 1]);
  }
  return IsSeparator(path_[0]) && IsSeparator(path_[1]);
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  const std::vector<StringType> parent_components = GetComponents();
  const std::vector<StringType> child_components = child.GetComponents();
  if (parent_components.empty() ||
      parent_components.size() >= child_components.size()) {
    return false;
  }

  auto parent_it = parent_components.begin();
  auto child_it = child_components.begin();

  if (FindDriveLetter(*parent_it) != npos &&
      FindDriveLetter(*child_it) != npos) {
    if (!EqualsCaseInsensitiveASCII(*parent_it, *child_it)) return false;
    ++parent_it;
    ++child_it;
  }

  // A network path: the "\\" root must match exactly, the host name
  // ignoring case.
  if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]) &&
      parent_components.end() - parent_it > 1) {
    if (*parent_it != *child_it) return false;
    if (!EqualsCaseInsensitiveASCII(parent_it[1], child_it[1])) return false;
    parent_it += 2;
    child_it += 2;
  }

  for (; parent_it != parent_components.end(); ++parent_it, ++child_it) {
    if (*parent_it != *child_it) return false;
  }

  // A component below this path that reads as a drive ("d:") cannot be
  // appended back: "d:" then "x" gives "d:x", a path on drive D. Colons
  // never stand in file names, so such a child is below this path in no
  // sense that the relative path could carry.
  for (auto it = child_it; it != child_components.end(); ++it) {
    if (it->size() == 2 && FindDriveLetter(*it) != npos) return false;
  }

  if (path) {
    for (; child_it != child_components.end(); ++child_it) {
      *path = path->Append(*child_it);
    }
  }
  return true;
}

FilePath FilePath::Append(StringViewType component) const {
  const StringViewType appended = CutAtNul(component);
  if (path_ == kCurrentDirectory && !appended.empty()) {
    return FilePath(appended);
  }

  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  StringType& value = new_path.path_;
  // "C:" + "x" is "C:x", a drive-relative path, not "C:\x".
  if (!appended.empty() && !value.empty() && !IsSeparator(value.back()) &&
      !(FindDriveLetter(value) != npos && value.size() == 2)) {
    value.push_back(kSeparators[0]);
  }
  value.append(appended);
  return new_path;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(StringViewType(component.path_));
}

FilePath FilePath::AppendASCII(std::string_view component) const {
  return Append(UTF8ToWide(component));
}

FilePath::StringType FilePath::Extension() const {
  const FilePath base(BaseName());
  const size_t dot = ExtensionSeparatorPosition(base.path_);
  if (dot == npos) return StringType();
  return base.path_.substr(dot);
}

FilePath::StringType FilePath::FinalExtension() const {
  const FilePath base(BaseName());
  const size_t dot = FinalExtensionSeparatorPosition(base.path_);
  if (dot == npos) return StringType();
  return base.path_.substr(dot);
}

FilePath FilePath::RemoveFinalExtension() const {
  if (FinalExtension().empty()) return *this;
  return FilePath(
      StringViewType(path_).substr(0, path_.rfind(kExtensionSeparator)));
}

FilePath FilePath::AddExtension(StringViewType extension) const {
  const FilePath base = BaseName();
  // A root such as "C:\" has only separators for a base name and no name
  // to extend.
  if (IsEmptyOrSpecialCase(base.path_) || AreAllSeparators(base.path_)) {
    return FilePath();
  }
  extension = CutAtNul(extension);
  if (extension.empty() || extension == StringViewType(u".")) return *this;

  // The extension belongs to the base name, so "dir\" gives "dir.txt" and
  // not a file named ".txt" inside "dir".
  FilePath new_path = StripTrailingSeparators();
  StringType& value = new_path.path_;
  if (extension[0] != kExtensionSeparator &&
      value.back() != kExtensionSeparator) {
    value.push_back(kExtensionSeparator);
  }
  value.append(extension);
  return new_path;
}

bool FilePath::MatchesExtension(StringViewType extension) const {
  CHECK(IsUser32AndGdi32Available());
  const StringType current = Extension();
  if (current.size() != extension.size()) return false;
  return CompareIgnoreCase(current, extension) == 0;
}

bool FilePath::ReferencesParent() const {
  if (path_.find(kParentDirectory) == npos) return false;
  for (const StringType& component : GetComponents()) {
    // Windows drops trailing dots and spaces, so "... " also names the
    // parent.
    if (component.find_first_not_of(u". \n\r\t") == npos &&
        component.find(kParentDirectory) != npos) {
      return true;
    }
  }
  return false;
}

std::string FilePath::MaybeAsASCII() const {
  std::string ascii;
  ascii.reserve(path_.size());
  for (char16_t c : path_) {
    if (c >= 0x80) return std::string();
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

std::string FilePath::AsUTF8Unsafe() const { return WideToUTF8(path_); }

// static
FilePath FilePath::FromUTF8Unsafe(std::string_view utf8) {
  return FilePath(UTF8ToWide(utf8));
}

void WriteFilePathToStream(std::ostream& out, const FilePath& path) {
  out << path.AsUTF8Unsafe();
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  WriteFilePathToStream(out, path);
  return out;
}

bool IsUser32AndGdi32Available() {
  static const bool available = ComputeUser32AndGdi32Available();
  return available;
}

}  // namespace base

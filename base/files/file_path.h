// FilePath: a Windows file-system path held as UTF-16 text. It is pure string
// manipulation and never touches the file system. Both '\' and '/' separate
// components; a leading "X:" is a drive letter; a leading "\\" is the root of
// a network path.
#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FilePath {
 public:
  using CharType = char16_t;
  using StringType = std::u16string;
  using StringViewType = std::u16string_view;

  // Separators; the first is the one that Append inserts.
  static constexpr char16_t kSeparators[] = u"\\/";
  static constexpr size_t kSeparatorsLength = 2;
  static constexpr char16_t kCurrentDirectory[] = u".";
  static constexpr char16_t kParentDirectory[] = u"..";
  static constexpr char16_t kExtensionSeparator = u'.';

  FilePath();
  // The text is cut at its first NUL.
  explicit FilePath(StringViewType path);
  // |length| units at |units|; a negative length, or a null pointer with a
  // non-zero length, stops the process.
  FilePath(const char16_t* units, ptrdiff_t length);
  FilePath(const FilePath& that);
  FilePath& operator=(const FilePath& that);
  // Moving leaves |that| empty.
  FilePath(FilePath&& that) noexcept;
  FilePath& operator=(FilePath&& that) noexcept;
  ~FilePath();

  // Only the drive letter is compared ignoring case: "c:\Dir" equals
  // "C:\Dir" but not "C:\dir".
  bool operator==(const FilePath& that) const;
  bool operator!=(const FilePath& that) const { return !(*this == that); }
  // Plain ordering of the values, for use as a key in ordered containers.
  bool operator<(const FilePath& that) const { return path_ < that.path_; }

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  static bool IsSeparator(char16_t character);

  // -1, 0 or 1, comparing unit by unit under the platform's upper-case
  // mapping. Stops the process when window-system calls are not allowed.
  static int CompareIgnoreCase(StringViewType string1, StringViewType string2);

  // The path of the containing directory: "C:\a\b" -> "C:\a", "C:\a" ->
  // "C:\", "a" -> ".", "C:a" -> "C:".
  FilePath DirName() const;
  // The last component: "C:\a\b\" -> "b", "C:\" -> "\", "C:" -> "".
  FilePath BaseName() const;

  // Drive, root, then the components from the outside in: "C:\a\b" gives
  // "C:", "\", "a", "b"; "\\server\share" gives "\\", "server", "share".
  std::vector<StringType> GetComponents() const;

  // Whether the path starts with a drive letter and a separator, or with two
  // separators.
  bool IsAbsolute() const;

  // Whether this path is a strict ancestor of |child|. Drive letters and the
  // host name of a network path match ignoring ASCII case; every other
  // component must match exactly.
  bool IsParent(const FilePath& child) const;
  // As IsParent; on success also appends the child's components below this
  // path to |path| (when not null).
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;

  // This path with |component| added after a '\' where one is needed. The
  // component is cut at its first NUL; "." with a component gives the
  // component alone; "C:" with "x" gives "C:x".
  [[nodiscard]] FilePath Append(StringViewType component) const;
  [[nodiscard]] FilePath Append(const FilePath& component) const;
  // |component| is UTF-8 text.
  [[nodiscard]] FilePath AppendASCII(std::string_view component) const;

  // The path without trailing separators, keeping a root ("\", "\\", "C:\").
  [[nodiscard]] FilePath StripTrailingSeparators() const;

  // The extension of the base name with its leading '.', or empty. Known
  // double extensions (".tar.gz", ".user.js") are returned whole.
  StringType Extension() const;
  // Only the text from the last '.' of the base name.
  StringType FinalExtension() const;
  [[nodiscard]] FilePath RemoveFinalExtension() const;
  // Adds |extension| to the base name, inserting a '.' where needed. A path
  // without a proper base name (empty, ".", "..", or only separators such as
  // "C:\") gives the empty path.
  [[nodiscard]] FilePath AddExtension(StringViewType extension) const;
  // Whether Extension() equals |extension| (with its '.') ignoring case under
  // the platform's upper-case mapping.
  bool MatchesExtension(StringViewType extension) const;

  // Whether some component is made of dots and whitespace and holds "..".
  bool ReferencesParent() const;

  // The value as 8-bit text when it is pure ASCII, else empty.
  std::string MaybeAsASCII() const;
  std::string AsUTF8Unsafe() const;
  static FilePath FromUTF8Unsafe(std::string_view utf8);

 private:
  void StripTrailingSeparatorsInternal();

  StringType path_;
};

// Writes the path as UTF-8.
void WriteFilePathToStream(std::ostream& out, const FilePath& path);
std::ostream& operator<<(std::ostream& out, const FilePath& path);

// Whether this process may call the window-system libraries; asked of the
// platform once and cached.
bool IsUser32AndGdi32Available();

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_

// Paths from outside (the command line, the registry, preferences): the
// component, extension and parent operations must not fail and must keep
// their invariants.
//
// Input (through FuzzedDataProvider): a second piece of text (a component,
// an extension or another path), then the path, as UTF-16LE units.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/files/file_path.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_text.h"

namespace {

using base::FilePath;

bool IsSeparator(char16_t c) { return FilePath::IsSeparator(c); }

bool AllSeparators(std::u16string_view text) {
  for (char16_t c : text) {
    if (!IsSeparator(c)) return false;
  }
  return true;
}

bool HasSeparator(std::u16string_view text) {
  for (char16_t c : text) {
    if (IsSeparator(c)) return true;
  }
  return false;
}

// A plain name: not empty, no NUL, separator, drive colon or dot name.
bool IsPlainName(std::u16string_view text) {
  return !text.empty() && text != u"." && text != u".." &&
         text.find_first_of(u"\\/:", 0, 3) == std::u16string_view::npos &&
         text.find(u'\0') == std::u16string_view::npos;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

void CheckOne(const FilePath& path) {
  const std::u16string& value = path.value();
  FUZZ_CHECK(value.find(u'\0') == std::u16string::npos);

  const FilePath stripped = path.StripTrailingSeparators();
  FUZZ_CHECK(StartsWith(value, stripped.value()));
  FUZZ_CHECK(stripped.StripTrailingSeparators().value() == stripped.value());
  FUZZ_CHECK(stripped.empty() == path.empty());

  // The base name is the last component, or the root itself.
  const FilePath base = path.BaseName();
  FUZZ_CHECK(EndsWith(stripped.value(), base.value()));
  FUZZ_CHECK(!HasSeparator(base.value()) || AllSeparators(base.value()));

  // The parent is a prefix (or "." for a bare name), and walking up ends.
  const FilePath dir = path.DirName();
  FUZZ_CHECK(dir.value() == u"." || StartsWith(value, dir.value()));
  FilePath up = path;
  size_t steps = 0;
  while (up.DirName() != up) {
    up = up.DirName();
    FUZZ_CHECK(++steps <= value.size() + 2);
  }

  const std::vector<std::u16string> components = path.GetComponents();
  // "." alone has no components either.
  if (path.empty()) FUZZ_CHECK(components.empty());
  for (const std::u16string& component : components) {
    FUZZ_CHECK(!component.empty());
    FUZZ_CHECK(!HasSeparator(component) || AllSeparators(component));
  }

  // Extensions are suffixes of the base name, the final one of the whole;
  // removing the final one leaves the rest of the path.
  const std::u16string extension = path.Extension();
  const std::u16string final_extension = path.FinalExtension();
  FUZZ_CHECK(EndsWith(base.value(), extension));
  FUZZ_CHECK(EndsWith(extension, final_extension));
  FUZZ_CHECK(extension.empty() || extension[0] == u'.');
  FUZZ_CHECK(final_extension.empty() || final_extension[0] == u'.');
  if (!final_extension.empty()) {
    FUZZ_CHECK(path.RemoveFinalExtension().value() + final_extension ==
               stripped.value());
  } else {
    FUZZ_CHECK(path.RemoveFinalExtension().value() == value);
  }
  FUZZ_CHECK(path.MatchesExtension(extension));

  path.IsAbsolute();
  path.ReferencesParent();
  const std::string ascii = path.MaybeAsASCII();
  FUZZ_CHECK(ascii.empty() || ascii == path.AsUTF8Unsafe());
  FUZZ_CHECK(FilePath::CompareIgnoreCase(value, value) == 0);
}

// The components without "." ones, which name nothing.
std::vector<std::u16string> NamedComponents(const FilePath& path) {
  std::vector<std::u16string> components = path.GetComponents();
  std::erase(components, u".");
  return components;
}

// A parent and a path below it.
void CheckParent(const FilePath& parent, const FilePath& child) {
  FilePath relative;
  const bool is_parent = parent.AppendRelativePath(child, &relative);
  FUZZ_CHECK(is_parent == parent.IsParent(child));
  if (!is_parent) return;
  FUZZ_CHECK(!child.IsParent(parent));
  // The parent with the relative part added names the child again: the
  // same components below the parent's ("." components may drop out on the
  // way, as appending to "." gives the component alone; drive letters and
  // host names may differ in case, so only the part below is compared).
  const std::vector<std::u16string> rebuilt =
      NamedComponents(parent.Append(relative));
  const std::vector<std::u16string> named = NamedComponents(child);
  const size_t above = NamedComponents(parent).size();
  // (A child may name nothing more than its parent: "a" is a parent of
  // "a\.", component by component.)
  FUZZ_CHECK(rebuilt.size() == named.size() && above <= named.size());
  FUZZ_CHECK(std::equal(rebuilt.begin() + above, rebuilt.end(),
                        named.begin() + above));
  FUZZ_CHECK(parent.IsParent(parent.Append(relative)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Case-insensitive comparisons ask the platform.
  fuzz::UseTemporaryMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::u16string other = fuzz::ConsumeUtf16(&provider);
  const FilePath path(fuzz::ConsumeRemainingUtf16(&provider));
  const FilePath other_path(other);

  CheckOne(path);
  CheckOne(other_path);
  CheckParent(path, other_path);
  CheckParent(other_path, path);

  // Appending a plain name: it becomes the base name, and the path its
  // parent.
  // ("." has no components, so it is nobody's parent.)
  if (IsPlainName(other) && !path.empty() &&
      path.StripTrailingSeparators().value() != u".") {
    const FilePath appended = path.Append(other);
    CheckOne(appended);
    FUZZ_CHECK(appended.BaseName().value() == other);
    FUZZ_CHECK(appended.DirName() == path.StripTrailingSeparators());
    FUZZ_CHECK(path.IsParent(appended));
  }

  // Adding an extension that is one plain dotted part.
  std::u16string_view extension = other;
  if (!extension.empty() && extension[0] == u'.') extension.remove_prefix(1);
  if (IsPlainName(extension) &&
      extension.find(u'.') == std::u16string_view::npos) {
    const FilePath extended = path.AddExtension(other);
    CheckOne(extended);
    if (!extended.empty()) {
      FUZZ_CHECK(extended.FinalExtension() == u"." + std::u16string(extension));
    }
  }
  return 0;
}

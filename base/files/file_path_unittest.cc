/*
 * Checks FilePath's Windows path rules with table-driven cases. Both '\' and '/' are separators,
 * and a letter followed by ':' is a drive while a digit followed by ':' is not. A leading pair of
 * separators is a network root, and equality ignores case only in the drive letter. Each table row
 * runs one operation under SCOPED_TRACE, so a failing row names its input. Death tests cover bad
 * constructor spans and the need for window system calls when folding case; the other tests cover
 * splitting, parent checks, appending, extensions and UTF-8 conversion.
 */
#include "base/files/file_path.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "win32/kernel32/process_mitigation.h"
#include "win32/test/machine_access.h"

namespace base {
namespace {

using Strings = std::vector<std::u16string>;

// SCOPED_TRACE takes narrow text, so inputs are converted to UTF-8 for failure messages.
std::string U8(std::u16string_view text) { return win32::Utf16ToUtf8(text); }

// Pairs an input path with the expected result of a one-argument operation.
struct UnaryCase {
  const char16_t* input;
  const char16_t* expected;
};

TEST(FilePathTest, ConstructorsCutAtNulAndMoveEmptiesSource) {
  // The array holds five units with a NUL at index 3, so a length of 5 still yields "a\b": every
  // constructor stops at the first NUL.
  const char16_t units[] = {u'a', u'\\', u'b', u'\0', u'c'};
  EXPECT_EQ(FilePath(std::u16string_view(units, 5)).value(), uR"(a\b)");
  EXPECT_EQ(FilePath(units, 5).value(), uR"(a\b)");
  // A length of 2 keeps "a\" as given; the constructor does not strip the trailing separator.
  EXPECT_EQ(FilePath(units, 2).value(), uR"(a\)");
  // A null pointer is accepted when the length is zero and gives an empty path.
  EXPECT_EQ(FilePath(nullptr, 0).value(), u"");
  EXPECT_TRUE(FilePath().empty());

  FilePath source(uR"(C:\x)");
  FilePath moved(std::move(source));
  EXPECT_EQ(moved.value(), uR"(C:\x)");
  // The moved-from object is checked on purpose; the move leaves it empty.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  FilePath assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.value(), uR"(C:\x)");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

// A negative length trips a CHECK with its message, while a null pointer with a nonzero length may
// die with any message.
TEST(FilePathDeathTest, BadSpansStopTheProcess) {
  const char16_t units[] = u"abc";
  EXPECT_DEATH(FilePath(units, -1), "Check failed");
  EXPECT_DEATH(FilePath(nullptr, 3), "");
}

TEST(FilePathTest, StripTrailingSeparators) {
  // Roots are never stripped. Exactly two leading separators stay as a network root ("\\",
  // "C:\\"), while three or four collapse to one. "1:" is no drive, so "1:\\" loses both
  // separators like any name.
  const UnaryCase cases[] = {
      {u"", u""},
      {uR"(\)", uR"(\)"},
      {uR"(\\)", uR"(\\)"},
      {uR"(\\\)", uR"(\)"},
      {uR"(\\\\)", uR"(\)"},
      {uR"(//)", uR"(//)"},
      {uR"(/\/)", uR"(/)"},
      {uR"(C:\)", uR"(C:\)"},
      {uR"(C:\\)", uR"(C:\\)"},
      {uR"(C:\\\)", uR"(C:\)"},
      {uR"(a\\)", u"a"},
      {uR"(a/\)", u"a"},
      {uR"(C:\a\)", uR"(C:\a)"},
      {uR"(\\server\share\)", uR"(\\server\share)"},
      {uR"(C:)", uR"(C:)"},
      {uR"(1:\\)", uR"(1:)"},  // not a drive letter
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).StripTrailingSeparators().value(), c.expected);
  }
}

TEST(FilePathTest, DirName) {
  // A path with no directory part gives "."; "C:a" is drive-relative, so its parent is "C:".
  // "\\server" climbs to the network root "\\", and three leading separators count as a single "\"
  // root.
  const UnaryCase cases[] = {
      {u"", u"."},
      {u".", u"."},
      {u"a", u"."},
      {u"..", u"."},
      {uR"(a\\)", u"."},
      {uR"(a\b)", u"a"},
      {uR"(a/b/)", u"a"},
      {uR"(C:)", uR"(C:)"},
      {uR"(C:a)", uR"(C:)"},
      {uR"(C:a\b)", uR"(C:a)"},
      {uR"(C:\)", uR"(C:\)"},
      {uR"(C:\a)", uR"(C:\)"},
      {uR"(C:\a\b)", uR"(C:\a)"},
      {uR"(C:\a\b\)", uR"(C:\a)"},
      {uR"(C:\a\\b)", uR"(C:\a)"},
      {uR"(C:/a/b)", uR"(C:/a)"},
      {uR"(\)", uR"(\)"},
      {uR"(\a)", uR"(\)"},
      {uR"(\\)", uR"(\\)"},
      {uR"(\\server)", uR"(\\)"},
      {uR"(\\server\share)", uR"(\\server)"},
      {uR"(\\\a)", uR"(\)"},
      {uR"(1:a)", u"."},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).DirName().value(), c.expected);
  }
}

TEST(FilePathTest, BaseName) {
  // A bare drive has an empty base name, and a root is its own base name; trailing separators are
  // ignored before the last component is taken.
  const UnaryCase cases[] = {
      {u"", u""},
      {u"a", u"a"},
      {u".", u"."},
      {uR"(..\)", u".."},
      {uR"(a\b)", u"b"},
      {uR"(a/b//)", u"b"},
      {uR"(C:)", u""},
      {uR"(C:a)", u"a"},
      {uR"(C:\)", uR"(\)"},
      {uR"(C:\a\b\)", u"b"},
      {uR"(\)", uR"(\)"},
      {uR"(\\)", uR"(\\)"},
      {uR"(\\server)", u"server"},
      {uR"(\\\)", uR"(\)"},
  };
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).BaseName().value(), c.expected);
  }
}

TEST(FilePathTest, GetComponents) {
  // Roots become one component in their own spelling ("c:" then "/" stays lowercase and forward).
  // A path that is only "." yields nothing, but ".\." keeps one "." and "a\." keeps its trailing
  // ".", so not every "." is removed.
  struct Case {
    const char16_t* input;
    Strings expected;
  } cases[] = {
      {u"", {}},
      {u".", {}},
      {uR"(.\)", {}},
      {u"./", {}},
      {uR"(.\.)", {u"."}},
      {uR"(a\.)", {u"a", u"."}},
      {u"a", {u"a"}},
      {uR"(a\b)", {u"a", u"b"}},
      {uR"(a\\b\\)", {u"a", u"b"}},
      {uR"(C:)", {u"C:"}},
      {uR"(C:a)", {u"C:", u"a"}},
      {uR"(C:\)", {u"C:", uR"(\)"}},
      {uR"(C:\a\b)", {u"C:", uR"(\)", u"a", u"b"}},
      {uR"(c:/a/b/)", {u"c:", u"/", u"a", u"b"}},
      {uR"(\a)", {uR"(\)", u"a"}},
      {uR"(\\)", {uR"(\\)"}},
      {uR"(\\server\share\x)", {uR"(\\)", u"server", u"share", u"x"}},
      {uR"(\\\a)", {uR"(\)", u"a"}},
      {uR"(a\..\b)", {u"a", u"..", u"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).GetComponents(), c.expected);
  }
}

// Only the drive letter is compared without case; separators, server names and other text must
// match exactly.
TEST(FilePathTest, EqualityIgnoresCaseOfTheDriveLetterOnly) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } cases[] = {
      {uR"(c:\Dir)", uR"(C:\Dir)", true},
      {uR"(c:\Dir)", uR"(C:\dir)", false},
      {u"c:", u"C:", true},
      {uR"(C:\a)", uR"(C:/a)", false},
      {uR"(\\Server\s)", uR"(\\server\s)", false},
      {u"abc", u"ABC", false},
      {uR"(1:\a)", uR"(1:\a)", true},
      {u"", u"", true},
  };
  // Every pair is checked in both orders and through != as well, so the operators must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.a) + " vs " + U8(c.b));
    EXPECT_EQ(FilePath(c.a) == FilePath(c.b), c.equal);
    EXPECT_EQ(FilePath(c.b) == FilePath(c.a), c.equal);
    EXPECT_EQ(FilePath(c.a) != FilePath(c.b), !c.equal);
  }
}

// A root without a drive ("\", "\a") or a drive without a root ("C:", "C:a") is not absolute; a
// network root or a drive plus separator is.
TEST(FilePathTest, IsAbsolute) {
  struct Case {
    const char16_t* input;
    bool absolute;
  } cases[] = {
      {u"", false},      {u"a", false},       {uR"(\)", false},
      {uR"(\a)", false}, {uR"(\\)", true},    {uR"(//server)", true},
      {u"C:", false},    {u"C:a", false},     {uR"(C:\)", true},
      {u"c:/a", true},   {uR"(1:\a)", false}, {uR"(a\b)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).IsAbsolute(), c.absolute);
  }
}

// A parent must differ from the child and end at a component boundary ("C:\a" is not a parent of
// "C:\ab"). Only the drive letter's case is ignored, and the root separators must be spelled
// alike.
TEST(FilePathTest, IsParentAndAppendRelativePath) {
  struct Case {
    const char16_t* parent;
    const char16_t* child;
    const char16_t* relative;  // null when not a parent
  } cases[] = {
      {uR"(C:\a)", uR"(c:\a\b)", u"b"},
      {uR"(c:\a)", uR"(C:\a\b\c)", uR"(b\c)"},
      {uR"(C:\a)", uR"(C:\A\b)", nullptr},
      {uR"(C:\a)", uR"(C:\a)", nullptr},
      {uR"(C:\a\)", uR"(C:\a)", nullptr},
      {uR"(C:\a\b)", uR"(C:\a)", nullptr},
      {uR"(C:\a)", uR"(D:\a\b)", nullptr},
      {uR"(C:\)", uR"(C:\a)", u"a"},
      {uR"(C:\a)", uR"(C:/a/b)", nullptr},  // the roots differ
      {uR"(C:\a)", uR"(C:\ab)", nullptr},
      {uR"(\\Server\s)", uR"(\\server\s\x)", u"x"},
      {uR"(\\server\s)", uR"(\\server\S\x)", nullptr},
      {uR"(\\server)", uR"(//server\s)", nullptr},
      {uR"(\\)", uR"(\\server)", u"server"},
      {uR"(a\b)", uR"(a\b\c\d)", uR"(c\d)"},
      {u"a", uR"(A\b)", nullptr},
      {u"", u"a", nullptr},
      {u".", u"a", nullptr},
      // The current directory with a separator after it is "." too.
      {uR"(.\)", uR"(././x)", nullptr},
      {uR"(.\)", uR"(.\x)", nullptr},
      {uR"(./.)", uR"(././x)", u"x"},
      // A drive-like component below the parent cannot be appended back:
      // "d:" then "x" would give "d:x", another place.
      {uR"(C:\a)", uR"(C:\a\d:\x)", nullptr},
      {uR"(a\b)", uR"(a\b\c\Z:)", nullptr},
      {uR"(a\d:)", uR"(a\d:\x)", u"x"},
      {uR"(C:\a)", uR"(C:\a\1:\x)", uR"(1:\x)"},
      {uR"(C:\a)", uR"(C:\a\d:x\y)", uR"(d:x\y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.parent) + " / " + U8(c.child));
    const FilePath parent(c.parent);
    const FilePath child(c.child);
    EXPECT_EQ(parent.IsParent(child), c.relative != nullptr);
    // The output starts non-empty to show that a refusal leaves it untouched and a success appends
    // to what is there.
    FilePath out(uR"(C:\out)");
    EXPECT_EQ(parent.AppendRelativePath(child, &out), c.relative != nullptr);
    if (c.relative) {
      EXPECT_EQ(out, FilePath(uR"(C:\out)").Append(c.relative));
    } else {
      EXPECT_EQ(out.value(), uR"(C:\out)");
    }
  }
}

// "C:" takes the component with no separator, making a drive-relative path, and "." or an empty
// base yields the component alone. Trailing separators collapse to one unless they form a root, so
// "C:\\" stays but "a\\\" becomes "a\". An empty component only strips the base, and an embedded
// NUL cuts the component.
TEST(FilePathTest, Append) {
  struct Case {
    const char16_t* base;
    std::u16string component;
    const char16_t* expected;
  } cases[] = {
      {u"C:", u"x", u"C:x"},
      {uR"(C:\)", u"x", uR"(C:\x)"},
      {uR"(C:\\)", u"x", uR"(C:\\x)"},
      {uR"(a\)", u"x", uR"(a\x)"},
      {uR"(a\\\)", u"x", uR"(a\x)"},
      {u"a/", u"x", uR"(a\x)"},
      {u"a", u"x", uR"(a\x)"},
      {u".", u"x", u"x"},
      {u".", u"", u"."},
      {u"", u"x", u"x"},
      {u"", u"", u""},
      {uR"(a\\)", u"", u"a"},
      {uR"(\\)", u"server", uR"(\\server)"},
      {uR"(\)", u"x", uR"(\x)"},
      {u"a", std::u16string(u"b\0c", 3), uR"(a\b)"},
      {u"a", uR"(b\c)", uR"(a\b\c)"},
      {u"1:", u"x", uR"(1:\x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.base) + " + " + U8(c.component));
    const FilePath base(c.base);
    EXPECT_EQ(base.Append(c.component).value(), c.expected);
    EXPECT_EQ(base.Append(FilePath(c.component)).value(), c.expected);
    // Append returns a new path; the receiver keeps its value.
    EXPECT_EQ(base.value(), c.base);  // the receiver is unchanged
  }
}

TEST(FilePathTest, AppendASCIIAndUtf8Conversions) {
  EXPECT_EQ(FilePath(uR"(C:\a)").AppendASCII("b").value(), uR"(C:\a\b)");
  EXPECT_EQ(FilePath(uR"(C:\a)").AppendASCII("\xC3\xA9").value(), uR"(C:\a\é)");

  const FilePath unicode(uR"(C:\Ünï\файл)");
  EXPECT_EQ(unicode.AsUTF8Unsafe(),
            "C:\\\xC3\x9Cn\xC3\xAF\\"
            "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB");
  EXPECT_EQ(FilePath::FromUTF8Unsafe(unicode.AsUTF8Unsafe()), unicode);
  // UTF-8 input stops at an embedded NUL like the other constructors.
  EXPECT_EQ(FilePath::FromUTF8Unsafe(std::string_view("a\0b", 3)).value(),
            u"a");
  // An invalid UTF-8 byte turns into the replacement character U+FFFD rather than failing.
  EXPECT_EQ(FilePath::FromUTF8Unsafe("a\xFF").value(), u"a\uFFFD");

  // MaybeAsASCII gives an empty string for any path holding a non-ASCII unit.
  EXPECT_EQ(unicode.MaybeAsASCII(), "");
  EXPECT_EQ(FilePath(uR"(C:\plain)").MaybeAsASCII(), "C:\\plain");

  // The stream helper and operator<< both write the UTF-8 form.
  std::ostringstream out;
  WriteFilePathToStream(out, unicode);
  out << '|' << FilePath(u"x");
  EXPECT_EQ(out.str(), unicode.AsUTF8Unsafe() + "|x");
}

// A second extension joins the last one only after a known compression or ".user.js" ending and
// only when 1 to 4 units long: ".1234.gz" counts, ".12345.gz" and "..gz" do not, and ".tar.zip" is
// not joined. Only the last component is examined, after trailing separators are dropped.
TEST(FilePathTest, Extensions) {
  struct Case {
    const char16_t* input;
    const char16_t* extension;
    const char16_t* final_extension;
    const char16_t* without_final;
  } cases[] = {
      {u"a", u"", u"", u"a"},
      {u"a.txt", u".txt", u".txt", u"a"},
      {u"a.tar.gz", u".tar.gz", u".gz", u"a.tar"},
      {u"a.1234.gz", u".1234.gz", u".gz", u"a.1234"},
      {u"a.12345.gz", u".gz", u".gz", u"a.12345"},
      {u"a..gz", u".gz", u".gz", u"a."},
      {u"a.tar.Z", u".tar.Z", u".Z", u"a.tar"},
      {u"a.tar.GZ", u".tar.GZ", u".GZ", u"a.tar"},
      {u"a.tar.zst", u".tar.zst", u".zst", u"a.tar"},
      {u"a.b.lzma", u".b.lzma", u".lzma", u"a.b"},
      {u"a.tar.zip", u".zip", u".zip", u"a.tar"},
      {u"prefs.user.js", u".user.js", u".js", u"prefs.user"},
      {u"prefs.USER.JS", u".USER.JS", u".JS", u"prefs.USER"},
      {u"a.b.user.js", u".user.js", u".js", u"a.b.user"},
      {u".profile", u".profile", u".profile", u""},
      {u".tar.gz", u".tar.gz", u".gz", u".tar"},
      {u"a.", u".", u".", u"a"},
      {u".", u"", u"", u"."},
      {u"..", u"", u"", u".."},
      {uR"(C:\x.y\a)", u"", u"", uR"(C:\x.y\a)"},
      {uR"(C:\x.y\a.txt\)", u".txt", u".txt", uR"(C:\x.y\a)"},
      {uR"(C:\dir.tar\a.gz)", u".gz", u".gz", uR"(C:\dir.tar\a)"},
      {uR"(C:\)", u"", u"", uR"(C:\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input));
    const FilePath path(c.input);
    EXPECT_EQ(path.Extension(), c.extension);
    EXPECT_EQ(path.FinalExtension(), c.final_extension);
    EXPECT_EQ(path.RemoveFinalExtension().value(), c.without_final);
  }
}

// A dot is added only when neither the name's end nor the extension's start has one, so
// "a."+".txt" keeps both dots. An empty or "." extension changes nothing. A path without a real
// base name (root, empty, ".", "..") gives an empty result.
TEST(FilePathTest, AddExtension) {
  struct Case {
    const char16_t* input;
    const char16_t* extension;
    const char16_t* expected;
  } cases[] = {
      {u"a", u"txt", u"a.txt"},
      {u"a.", u"txt", u"a.txt"},
      {u"a", u".txt", u"a.txt"},
      {u"a.", u".txt", u"a..txt"},
      {u"a.tar", u"gz", u"a.tar.gz"},
      {u"a", u"", u"a"},
      {u"a", u".", u"a"},
      {uR"(C:\dir\a)", u"txt", uR"(C:\dir\a.txt)"},
      {uR"(C:\dir\)", u"txt", uR"(C:\dir.txt)"},
      {uR"(C:\)", u"txt", u""},
      {uR"(\\)", u"txt", u""},
      {u"", u"txt", u""},
      {u".", u"txt", u""},
      {uR"(a\..)", u"txt", u""},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input) + " + " + U8(c.extension));
    EXPECT_EQ(FilePath(c.input).AddExtension(c.extension).value(), c.expected);
  }
}

// The result is three-way (-1, 0, 1) after upper-casing, and a proper prefix sorts first.
TEST(FilePathTest, CompareIgnoreCaseUsesThePlatformUpperCase) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  } cases[] = {
      {u"", u"", 0},
      {u"abc", u"ABC", 0},
      {u"éÿ", u"ÉŸ", 0},  // beyond ASCII
      {u"файл", u"ФАЙЛ", 0},
      {u"ab", u"abc", -1},
      {u"abd", u"ABC", 1},
      {u"a", u"B", -1},
      // Upper-cased before comparing: 'a' becomes 0x41, below '_' (0x5F).
      {u"_", u"a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.a) + " vs " + U8(c.b));
    EXPECT_EQ(FilePath::CompareIgnoreCase(c.a, c.b), c.expected);
    // Swapping the arguments must negate the result.
    EXPECT_EQ(FilePath::CompareIgnoreCase(c.b, c.a), -c.expected);
  }
}

// The whole of Extension() is compared case-insensitively, so ".gz" does not match "a.tar.gz" and
// the leading dot is required.
TEST(FilePathTest, MatchesExtension) {
  struct Case {
    const char16_t* input;
    const char16_t* extension;
    bool matches;
  } cases[] = {
      {u"a.txt", u".txt", true},
      {u"a.TXT", u".txt", true},
      {u"a.tar.gz", u".TAR.GZ", true},
      {u"a.tar.gz", u".gz", false},
      {u"a.txt", u"txt", false},
      {u"a.ÉXE", u".éxe", true},
      {u"a", u"", true},
      {u"a", u".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input) + " ~ " + U8(c.extension));
    EXPECT_EQ(FilePath(c.input).MatchesExtension(c.extension), c.matches);
  }
}

TEST(FilePathDeathTest, CaseFoldingNeedsWindowSystemCalls) {
  // The availability is cached per process, so the policy is set in a
  // fresh child before anything asks for it.
  auto disallow = [] {
    win32::PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy{
        win32::kDisallowWin32kSystemCalls};
    win32::SetProcessMitigationPolicy(win32::ProcessSystemCallDisablePolicy,
                                      &policy, sizeof(policy));
  };
  EXPECT_DEATH(
      {
        disallow();
        FilePath::CompareIgnoreCase(u"a", u"A");
      },
      "");
  // MatchesExtension dies here even though the two lengths differ, so it does not skip the
  // case-folding call when they differ.
  EXPECT_DEATH(
      {
        disallow();
        FilePath(u"a.txt").MatchesExtension(u".longer");
      },
      "");
  // The policy was set only in the death-test children, so this process can still reach the calls.
  EXPECT_TRUE(IsUser32AndGdi32Available());
}

// A component refers to the parent when, after trimming surrounding whitespace, it is two or more
// dots only: "...", " ..", "..\t" count, while ". .", "." and "..b" do not.
TEST(FilePathTest, ReferencesParent) {
  struct Case {
    const char16_t* input;
    bool references;
  } cases[] = {
      {u"..", true},         {uR"(a\..\b)", true},  {uR"(a\ ..\b)", true},
      {uR"(a\...\b)", true}, {uR"(a\.. \b)", true}, {u"a/..\t/b", true},
      {uR"(C:\a\..)", true}, {uR"(..\a)", true},    {uR"(a..b\c)", false},
      {uR"(a\..b)", false},  {uR"(a\.\b)", false},  {uR"(a\. .\b)", false},
      {uR"(C:\a\b)", false}, {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.input));
    EXPECT_EQ(FilePath(c.input).ReferencesParent(), c.references);
  }
}

}  // namespace
}  // namespace base

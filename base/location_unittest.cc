/*
 * Checks Location through its public surface. The cases cover the empty default, what Current
 * records for its caller, and which file names lose their leading steps. They also cover the two
 * ToString forms, how copying and moving treat the program counter, and the dictionary
 * WriteIntoTrace emits, decoded back from its encoded form.
 */
#include "base/location.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "deps/perfetto/traced_value.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(LocationTest, EmptyLocation) {
  Location empty;
  EXPECT_EQ(nullptr, empty.function_name());
  EXPECT_EQ(nullptr, empty.file_name());
  EXPECT_EQ(-1, empty.line_number());
  EXPECT_EQ(nullptr, empty.program_counter());
}

TEST(LocationTest, CurrentNamesTheCaller) {
  // Current's default line argument is taken at the call on the next line, hence the plus one.
  const int line = __LINE__ + 1;
  Location here = Location::Current();
  // A googletest test body is a method named TestBody, and that is the caller Current sees.
  EXPECT_STREQ("TestBody", here.function_name());
  EXPECT_STREQ("base/location_unittest.cc", here.file_name());
  EXPECT_EQ(line, here.line_number());
  EXPECT_NE(nullptr, here.program_counter());
  EXPECT_EQ(
      std::string("TestBody@base/location_unittest.cc:") + std::to_string(line),
      here.ToString());

  // The two-argument overload leaves the function name null but still strips the file name.
  Location no_function = Location::Current(__FILE__, 12);
  EXPECT_EQ(nullptr, no_function.function_name());
  EXPECT_STREQ("base/location_unittest.cc", no_function.file_name());
}

TEST(LocationTest, FileNamePrefixIsDroppedOnlyWhenPresent) {
  const struct {
    const char* given;
    const char* kept;
  } kCases[] = {
      {"../../base/files/file_win.cc", "base/files/file_win.cc"},
      {"..\\..\\base\\files\\file_win.cc", "base\\files\\file_win.cc"},
      {"base/x.cc", "base/x.cc"},  // Shorter than the prefix: kept whole.
      {"x.cc", "x.cc"},
      {"", ""},
      {"../base/x.cc", "../base/x.cc"},
  };
  // The "../base" case has a single step, and the empty name matches neither prefix, so both come
  // back unchanged.
  for (const auto& c : kCases) {
    Location location = Location::CreateForTesting("F", c.given, 1, nullptr);
    EXPECT_STREQ(c.kept, location.file_name()) << c.given;
  }
}

TEST(LocationTest, ToStringWithoutNamesShowsProgramCounter) {
  int marker = 0;
  Location location =
      Location::CreateForTesting(nullptr, "../../a.cc", 5, &marker);
  // The expectation is printed with the same format, so it matches however the library renders %p.
  char expected[32];
  std::snprintf(expected, sizeof(expected), "pc:%p",
                static_cast<const void*>(&marker));
  EXPECT_EQ(expected, location.ToString());
}

TEST(LocationTest, MoveClearsSourceProgramCounter) {
  Location source = Location::Current();
  const void* pc = source.program_counter();
  Location copy = source;
  EXPECT_EQ(pc, copy.program_counter());
  EXPECT_EQ(pc, source.program_counter());
  // Only the move clears the source's program counter; the copy above left both equal, and the
  // names survive the move.
  Location moved = std::move(source);
  EXPECT_EQ(pc, moved.program_counter());
  EXPECT_EQ(nullptr, source.program_counter());  // NOLINT: moved-from.
  EXPECT_STREQ(moved.file_name(), source.file_name());
}

TEST(LocationTest, GetProgramCounterIsInCaller) {
  const void* pc = GetProgramCounter();
  EXPECT_NE(nullptr, pc);
  // Two calls on different lines return to different addresses.
  EXPECT_NE(pc, GetProgramCounter());  // Two call sites, two addresses.
}

TEST(LocationTest, WriteIntoTraceWritesADictionary) {
  struct Case {
    Location location;
    const char* function_name;
    const char* file_name;
    int64_t line;
  } cases[] = {
      {Location::CreateForTesting("Run", "base/run.cc", 12, nullptr), "Run",
       "base/run.cc", 12},
      // The empty location writes empty names rather than reading null.
      {Location(), "", "", -1},
  };
  for (const Case& c : cases) {
    std::string annotation;
    {
      // The enclosing block ends the message's life before annotation is parsed.
      perfetto::ProtoMessage message(&annotation);
      c.location.WriteIntoTrace(perfetto::TracedValue(&message));
    }
    const auto entries = perfetto::ParseProto(annotation);
    ASSERT_TRUE(entries);
    // There are three entries, one per key, and each is a dictionary entry holding a name field
    // and a value field.
    ASSERT_EQ(entries->size(), 3u);
    std::vector<std::pair<std::string, perfetto::ProtoField>> pairs;
    for (const perfetto::ProtoField& entry : *entries) {
      EXPECT_EQ(entry.number, perfetto::kDebugAnnotationDictEntries);
      const auto fields = perfetto::ParseProto(entry.bytes);
      ASSERT_TRUE(fields);
      ASSERT_EQ(fields->size(), 2u);
      EXPECT_EQ((*fields)[0].number, perfetto::kDebugAnnotationName);
      pairs.emplace_back((*fields)[0].bytes, (*fields)[1]);
    }
    EXPECT_EQ(pairs[0].first, "function_name");
    EXPECT_EQ(pairs[0].second.bytes, c.function_name);
    EXPECT_EQ(pairs[1].first, "file_name");
    EXPECT_EQ(pairs[1].second.bytes, c.file_name);
    EXPECT_EQ(pairs[2].first, "line_number");
    EXPECT_EQ(pairs[2].second.number, perfetto::kDebugAnnotationIntValue);
    // The line goes out as an integer value, so the empty location's -1 comes back as -1.
    EXPECT_EQ(static_cast<int64_t>(pairs[2].second.integer), c.line);
  }
}

}  // namespace
}  // namespace base

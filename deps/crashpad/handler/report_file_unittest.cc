#include <string>

#include <gtest/gtest.h>

#include "deps/crashpad/handler/report_file.h"

namespace crashpad {
namespace {

TEST(ReportFileTest, RoundTripAndDamage) {
  Report report;
  report.process_id = 4321;
  report.streams = {{0x4B6B0002, std::string("a\0b", 3)}, {7, ""}};
  const std::string bytes = SerializeReport(report);

  Report parsed;
  ASSERT_TRUE(ParseReport(bytes, &parsed));
  EXPECT_EQ(parsed.process_id, 4321u);
  ASSERT_EQ(parsed.streams.size(), 2u);
  EXPECT_EQ(parsed.streams[0].type, 0x4B6B0002u);
  EXPECT_EQ(parsed.streams[0].data, std::string("a\0b", 3));
  EXPECT_EQ(parsed.streams[1].type, 7u);
  EXPECT_TRUE(parsed.streams[1].data.empty());

  // Every cut, a trailing byte, a stream size past the end and a foreign
  // header are refused.
  for (size_t length = 0; length < bytes.size(); ++length)
    EXPECT_FALSE(ParseReport(bytes.substr(0, length), &parsed)) << length;
  EXPECT_FALSE(ParseReport(bytes + "x", &parsed));
  std::string oversized = bytes;
  oversized[20] = '\x7F';  // the first stream's size
  EXPECT_FALSE(ParseReport(oversized, &parsed));
  std::string foreign = bytes;
  foreign[0] = 'M';
  EXPECT_FALSE(ParseReport(foreign, &parsed));
}

}  // namespace
}  // namespace crashpad

#include <gtest/gtest.h>

#include "updater/util/win_path_util.h"
#include "win32/test/machine_access.h"

namespace updater {
namespace {

TEST(WinPathUtilTest, PathsByScope) {
  const std::u16string local =
      u"C:\\Users\\" + win32::machine::UserName() + u"\\AppData\\Local";
  const struct {
    UpdaterScope scope;
    std::u16string base;
  } kCases[] = {
      {UpdaterScope::kUser, local},
      {UpdaterScope::kSystem, u"C:\\Program Files (x86)"},
  };
  for (const auto& c : kCases) {
    const std::u16string dir = c.base + u"\\Valdrine\\ValdrineUpdater";
    EXPECT_EQ(GetUpdaterDataDirectory(c.scope)->value(), dir);
    EXPECT_EQ(GetUpdaterLogFilePath(c.scope)->value(), dir + u"\\updater.log");
    EXPECT_EQ(GetUpdaterHistoryFilePath(c.scope)->value(),
              dir + u"\\updater_history.jsonl");
  }
}

}  // namespace
}  // namespace updater

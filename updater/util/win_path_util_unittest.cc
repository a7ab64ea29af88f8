/*
 * Checks the three paths for both scopes against expected strings, then makes the local app data
 * lookup fail and checks that the user-scope helpers return none, the system scope still resolves,
 * and the error text is logged, captured through a temporary log handler.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "updater/util/win_path_util.h"
#include "win32/errors.h"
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

// Points at the test's string only while KeepErrors is installed; KeepErrors dereferences it
// unchecked.
std::string* g_errors = nullptr;

// Keeps only error-severity messages, dropping the text before start, and returns true for every
// message.
bool KeepErrors(int severity, const char* file, int line, size_t start,
                const std::string& message) {
  (void)line;
  if (severity == logging::LOGGING_ERROR) {
    *g_errors += std::string(file) + ": " + message.substr(start);
  }
  return true;
}

TEST(WinPathUtilTest, NoAppDataFolderNoPaths) {
  // Forget the folders an earlier test may have cached.
  ASSERT_TRUE(base::PathService::OverrideAndCreateIfNeeded(
      5002, base::FilePath(u"C:\\unused"), true, false));
  // With SHGetFolderPathW failing, the LOCAL_APP_DATA_DIR lookup fails, so the user-scope helpers
  // have no base folder.
  win32::fault::Inject("SHGetFolderPathW", win32::ERROR_ACCESS_DENIED,
                       u"\\AppData\\Local");
  std::string errors;
  g_errors = &errors;
  // Saved so it can be put back, letting later tests log as before.
  const logging::LogMessageHandlerFunction previous =
      logging::GetLogMessageHandler();
  logging::SetLogMessageHandler(&KeepErrors);
  EXPECT_FALSE(GetUpdaterDataDirectory(UpdaterScope::kUser).has_value());
  EXPECT_FALSE(GetUpdaterLogFilePath(UpdaterScope::kUser).has_value());
  EXPECT_FALSE(GetUpdaterHistoryFilePath(UpdaterScope::kUser).has_value());
  // The system scope does not need it.
  EXPECT_TRUE(GetUpdaterDataDirectory(UpdaterScope::kSystem).has_value());
  logging::SetLogMessageHandler(previous);
  g_errors = nullptr;
  win32::fault::ClearAll();
  // A substring search, so it matches whether the handler receives a full path or a base name.
  EXPECT_NE(errors.find("win_path_util.cc: Can't retrieve app data directory."),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace updater

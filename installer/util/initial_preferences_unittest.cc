/*
 * Tests InitialPreferences built from command lines, files and the environment, and checks that
 * the process instance and the install details take their values from it. WithFile writes a
 * preferences file and builds a command line naming it, and LogCapture records WARNING and ERROR
 * text so each case can check exactly which message, if any, was logged. TearDown removes the
 * system-level environment variable and clears injected faults, so each test starts without them.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details_from_prefs.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

namespace prefs = initial_preferences;

// Keeps the text of every WARNING and ERROR record while it lives.
class LogCapture {
 public:
  // The handler is a plain function, so the buffer lives in a static member and two captures alive
  // at once would share it; the previous handler is saved for the destructor to restore.
  LogCapture() {
    text_ = new std::string;
    previous_ = logging::GetLogMessageHandler();
    logging::SetLogMessageHandler(&Handle);
  }
  ~LogCapture() {
    logging::SetLogMessageHandler(previous_);
    delete text_;
    text_ = nullptr;
  }
  const std::string& text() const { return *text_; }

 private:
  // Keeps only the text after the record's prefix, and returning true stops the record from
  // reaching the usual log output.
  static bool Handle(int severity, const char* file, int line,
                     size_t message_start, const std::string& message) {
    (void)file;
    (void)line;
    // INFO and VLOG records are ignored, so Initialize's VLOG never shows up in the text.
    if (severity >= logging::LOGGING_WARNING) {
      text_->append(message.substr(message_start));
    }
    return true;
  }
  static inline std::string* text_ = nullptr;
  logging::LogMessageHandlerFunction previous_;
};

class InitialPreferencesTest : public win32::test::MachineTest {
 protected:
  void TearDown() override {
    base::Environment::Create()->UnSetVar(kSystemLevelEnvironmentVariable);
    win32::fault::ClearAll();
  }

  // Writes |text| to a preferences file and returns a command line naming
  // it, followed by |extra|.
  base::CommandLine WithFile(std::string_view text,
                             std::u16string_view extra = u"") {
    // Every call writes the same fixed path, so each call replaces the previous file's contents.
    const base::FilePath path(u"C:\\prefs\\initial_preferences");
    EXPECT_TRUE(base::CreateDirectory(path.DirName()));
    EXPECT_TRUE(base::WriteFile(path, text));
    // The path is quoted so the switch value survives a space in it; |extra| follows after a
    // space.
    return base::CommandLine::FromString(u"setup.exe --installerdata=\"" +
                                         path.value() + u"\" " +
                                         std::u16string(extra));
  }

  // True only when the preference exists, is a boolean and is true; absent and false look the same
  // here.
  static bool Bool(const InitialPreferences& p, std::string_view name) {
    bool value = false;
    return p.GetBool(name, &value) && value;
  }
};

TEST_F(InitialPreferencesTest, FilesFromATable) {
  std::string deep;
  // 250 opening brackets then 250 closing ones, deep enough for the parser's nesting limit to
  // reject the file.
  for (int i = 0; i < 250; ++i) deep += "[";
  for (int i = 0; i < 250; ++i) deep += "]";
  // Each row gives a file text, whether it counts as read, and the warning expected in the log,
  // where an empty warning means nothing at all may be logged.
  const struct {
    const char* name;
    std::string text;
    bool read;
    bool system_level;  // "system_level" reads true
    const char* warning;
  } kCases[] = {
      {"valid", R"({"distribution": {"system_level": true}})", true, true, ""},
      {"byte order mark",
       "\xEF\xBB\xBF{\"distribution\": {\"system_level\": true}}", true, true,
       ""},
      {"lenient",
       "{ // a comment\n \"distribution\": /* block */ {\"system_level\": "
       "true, \"log_file\": \"a\\x41\nb\"}}",
       true, true, ""},
      {"trailing comma", R"({"distribution": {"system_level": true,}})", false,
       false, "Failed to parse initial prefs file: "},
      {"root is a list", R"([{"distribution": {"system_level": true}}])", false,
       false,
       "Failed to parse initial prefs file: Root item must be a dictionary."},
      {"deeply nested", "{\"distribution\": " + deep + "}", false, false,
       "Failed to parse initial prefs file: "},
      {"empty", "", false, false, ""},
      {"distribution not a dictionary", R"({"distribution": 5})", true, false,
       ""},
      {"not a boolean", R"({"distribution": {"system_level": "true"}})", true,
       false, ""},
  };
  // A fresh LogCapture per row keeps one row's messages out of the next row's check.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    InitialPreferences p(WithFile(c.text));
    EXPECT_EQ(p.read_from_file(), c.read);
    EXPECT_EQ(Bool(p, prefs::kSystemLevel), c.system_level);
    // Rows whose parser error text varies check only the fixed prefix that Parse writes before it.
    if (*c.warning) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(InitialPreferencesTest, LenientStringsKeepTheirText) {
  InitialPreferences p(
      WithFile("{\"distribution\": {\"log_file\": \"C:\\\\a\\x41\nb\"}}"));
  std::string log_file;
  ASSERT_TRUE(p.GetString(prefs::kLogFile, &log_file));
  EXPECT_EQ(log_file, "C:\\aA\nb");
}

TEST_F(InitialPreferencesTest, MissingAndUnreadableFiles) {
  {
    LogCapture log;
    // The named file does not exist, so ReadFile logs nothing and read_from_file() is false, yet
    // --system-level still applies.
    InitialPreferences p(base::CommandLine::FromString(
        u"setup.exe --installerdata=C:\\nowhere\\prefs --system-level"));
    EXPECT_FALSE(p.read_from_file());
    EXPECT_EQ(log.text(), "");
    // The switches still apply.
    EXPECT_TRUE(Bool(p, prefs::kSystemLevel));
  }
  {
    base::CommandLine command_line =
        WithFile(R"({"distribution": {"msi": true}})");
    // Makes opening the existing file fail, which drives ReadFile into its logged error path; the
    // file's "msi": true must then not appear.
    win32::fault::Inject("CreateFileW", 5, u"initial_preferences");
    LogCapture log;
    InitialPreferences p(command_line);
    EXPECT_FALSE(p.read_from_file());
    EXPECT_FALSE(Bool(p, prefs::kMsi));
    EXPECT_NE(log.text().find("Failed to read preferences from "
                              "C:\\prefs\\initial_preferences"),
              std::string::npos)
        << log.text();
  }
}

TEST_F(InitialPreferencesTest, NothingGivenAnswersNothing) {
  InitialPreferences p(base::CommandLine::FromString(u"setup.exe"));
  EXPECT_EQ(p.distribution(), nullptr);
  // Starts true so the final check proves that no failed GetBool wrote to it.
  bool value = true;
  for (const char* name : {prefs::kSystemLevel, prefs::kMsi,
                           prefs::kVerboseLogging, prefs::kDoNotLaunchLumora}) {
    EXPECT_FALSE(p.GetBool(name, &value));
  }
  EXPECT_TRUE(value);  // untouched
}

TEST_F(InitialPreferencesTest, SwitchesBecomePreferences) {
  const struct {
    const char16_t* switch_text;
    const char* preference;
  } kCases[] = {
      {u"--allow-downgrade", prefs::kAllowDowngrade},
      {u"--disable-logging", prefs::kDisableLogging},
      {u"--msi", prefs::kMsi},
      {u"--do-not-register-for-update-launch",
       prefs::kDoNotRegisterForUpdateLaunch},
      {u"--do-not-launch-lumora", prefs::kDoNotLaunchLumora},
      {u"--system-level", prefs::kSystemLevel},
      {u"--verbose-logging", prefs::kVerboseLogging},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.preference);
    InitialPreferences p(base::CommandLine::FromString(
        std::u16string(u"setup.exe ") + c.switch_text));
    // Each single switch must set its own preference and none of the others, matched by table
    // entry address.
    for (const auto& other : kCases) {
      EXPECT_EQ(Bool(p, other.preference), &other == &c) << other.preference;
    }
  }
  // A switch overrides the file's false.
  InitialPreferences p(
      WithFile(R"({"distribution": {"verbose_logging": false}})",
               u"--verbose-logging --log-file=C:\\logs\\ü.log"));
  EXPECT_TRUE(Bool(p, prefs::kVerboseLogging));
  std::u16string log_file;
  ASSERT_TRUE(p.GetString(prefs::kLogFile, &log_file));
  EXPECT_EQ(log_file, u"C:\\logs\\ü.log");
  base::FilePath path;
  ASSERT_TRUE(p.GetPath(prefs::kLogFile, &path));
  EXPECT_EQ(path.value(), u"C:\\logs\\ü.log");
}

TEST_F(InitialPreferencesTest, SwitchCannotReplaceANonDictionaryDistribution) {
  // "distribution" is 5, so "distribution.system_level" cannot be created and the switch is lost.
  InitialPreferences p(WithFile(R"({"distribution": 5})", u"--system-level"));
  EXPECT_FALSE(Bool(p, prefs::kSystemLevel));
  EXPECT_EQ(p.distribution(), nullptr);
}

TEST_F(InitialPreferencesTest, EnvironmentMeansSystemLevelOnlyForOne) {
  // The variable is set anew in each pass and removed in TearDown; only "1" turns on the system
  // level.
  for (const char* value : {"1", "true", "0", " 1", ""}) {
    SCOPED_TRACE(value);
    base::Environment::Create()->SetVar(kSystemLevelEnvironmentVariable, value);
    InitialPreferences p(base::CommandLine::FromString(u"setup.exe"));
    EXPECT_EQ(Bool(p, prefs::kSystemLevel), std::string(value) == "1");
  }
}

TEST_F(InitialPreferencesTest, EmptyStringsAreAbsent) {
  InitialPreferences p(
      WithFile(R"({"distribution": {"log_file": "", "msi_product_id": 3}})"));
  std::string text = "untouched";
  EXPECT_FALSE(p.GetString(prefs::kLogFile, &text));
  EXPECT_FALSE(p.GetString(prefs::kMsiProductId, &text));
  EXPECT_EQ(text, "untouched");
  // A dotted path is not a plain key.
  InitialPreferences nested(
      WithFile(R"({"distribution": {"a": {"b": "x"}, "c": {"d": true}}})"));
  // GetString takes "a.b" as a single key of that name, which does not exist, whereas GetBool
  // walks "c.d" into the nested dictionary.
  EXPECT_FALSE(nested.GetString("a.b", &text));
  EXPECT_TRUE(Bool(nested, "c.d"));
}

TEST_F(InitialPreferencesTest, LegacyRules) {
  // The string constructor goes straight to Parse, so no command line or environment is involved.
  InitialPreferences p(std::string_view(R"({
    "import_history": true,
    "distribution": {
      "create_all_shortcuts": false,
      "do_not_create_desktop_shortcut": false,
      "import_bookmarks": true,
      "import_history": false,
      "import_home_page": "yes"
    }})"));
  // create_all_shortcuts false overrides the file's explicit false for the desktop shortcut.
  EXPECT_TRUE(Bool(p, prefs::kDoNotCreateDesktopShortcut));
  EXPECT_TRUE(Bool(p, prefs::kDoNotCreateQuickLaunchShortcut));
  const base::Value::Dict& root = p.initial_dictionary();
  EXPECT_EQ(root.FindBool("import_bookmarks"), true);
  // The distribution's false replaces the root's own true, and the string "yes" is not copied.
  EXPECT_EQ(root.FindBool("import_history"), false);
  EXPECT_EQ(root.Find("import_home_page"), nullptr);
  // The distribution entries stay.
  EXPECT_TRUE(Bool(p, "import_bookmarks"));

  InitialPreferences keep(
      std::string_view(R"({"distribution": {"create_all_shortcuts": true}})"));
  bool value = false;
  // With create_all_shortcuts true nothing is forced, so the opt-out stays absent.
  EXPECT_FALSE(keep.GetBool(prefs::kDoNotCreateDesktopShortcut, &value));
}

TEST_F(InitialPreferencesTest, PreferencesPathFallsBackToTheLegacyName) {
  const base::FilePath dir(u"C:\\Target");
  ASSERT_TRUE(base::CreateDirectory(dir));
  const base::FilePath current = dir.Append(u"initial_preferences");
  const base::FilePath legacy = dir.Append(u"master_preferences");
  // Without the fallback flag the new name is returned though no file exists; with it, the
  // unreadable new name falls back to master_preferences whether or not that file exists.
  EXPECT_EQ(GetInitialPreferencesPath(dir, false), current);
  EXPECT_EQ(GetInitialPreferencesPath(dir, true), legacy);
  // Once the new file exists and is readable it wins again.
  ASSERT_TRUE(base::WriteFile(current, "{}"));
  EXPECT_EQ(GetInitialPreferencesPath(dir, true), current);
}

// The process's preferences come from the process's command line once, and
// are emptied when the at-exit manager runs.
TEST_F(InitialPreferencesTest, ProcessInstance) {
  const base::CommandLine with_file =
      WithFile(R"({"distribution": {"msi": true}})");
  // The process command line is replaced for the test and restored at the end if one existed.
  const bool had_command_line =
      base::CommandLine::InitializedForCurrentProcess();
  base::CommandLine::ResetForTesting();
  ASSERT_TRUE(base::CommandLine::Init());
  base::CommandLine::ForCurrentProcess()->AppendSwitchPath(
      "installerdata", with_file.GetSwitchValuePath("installerdata"));
  base::CommandLine::ForCurrentProcess()->AppendSwitch("system-level");
  {
    // The instance is created inside this manager's scope, so leaving the scope runs ResetForExit.
    base::AtExitManager at_exit;
    InitialPreferences& p = InitialPreferences::ForCurrentProcess();
    // A second call returns the same object instead of reading the file again.
    EXPECT_EQ(&p, &InitialPreferences::ForCurrentProcess());
    EXPECT_TRUE(p.read_from_file());
    EXPECT_TRUE(Bool(p, prefs::kMsi));
    EXPECT_TRUE(Bool(p, prefs::kSystemLevel));
  }
  // The same object comes back after the reset, now empty, and the file is not read again.
  const InitialPreferences& after = InitialPreferences::ForCurrentProcess();
  EXPECT_EQ(after.distribution(), nullptr);
  EXPECT_TRUE(after.initial_dictionary().empty());
  base::CommandLine::ResetForTesting();
  if (had_command_line) base::CommandLine::Init();
}

// Checks that the installed details' system level follows the preference that --system-level sets.
TEST_F(InitialPreferencesTest, InstallDetailsTakeTheLevelFromThePreferences) {
  for (bool system_level : {false, true}) {
    const base::CommandLine command_line = base::CommandLine::FromString(
        system_level ? u"setup.exe --system-level --channel=beta"
                     : u"setup.exe --channel=beta");
    InitialPreferences p(command_line);
    ScopedInstallDetails scoped(false);
    InitializeInstallDetailsFromPrefs(command_line, p);
    EXPECT_EQ(InstallDetailsIsSystemLevel(), system_level);
    EXPECT_EQ(GetChannelName(false), u"");
  }
}

}  // namespace
}  // namespace installer

/*
 * Checks the shell registration code against hand-written registry tables and checks the registry
 * behaviour that code depends on. Each test runs in a `win32::test::MachineTest` fixture with
 * elevated administrator token settings. `ScopedInstallDetails` picks a machine-wide or per-user
 * install. `Rows` flattens `RegistryEntry` lists into key, name and data tuples so that
 * `ExpectSameRows` can compare the golden and built lists index by index. The remaining tests
 * write values with `WriteString` or raw bytes, then check suffix lookup, entry state reads,
 * per-user values hiding machine values, and `AddRegistryEntries` rollback under an injected write
 * failure.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/registry_entry.h"
#include "installer/util/shell_util.h"
#include "installer/util/test/registry_test_util.h"
#include "installer/util/test/shell_test_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using test::kSidSuffix;
using test::kSystemExe;
using test::kUserExe;

// key, value name, data ("dword:N" for a number, "delete" for a removal).
using Row = std::tuple<std::u16string, std::u16string, std::u16string>;

// Keeps the entries' order, so comparisons built on these rows are order-sensitive. A number
// renders as "dword:" followed by its decimal value, so 1 becomes "dword:1".
std::vector<Row> Rows(const RegistryEntryList& entries) {
  std::vector<Row> rows;
  for (const auto& entry : entries) {
    std::u16string data =
        entry->is_string()
            ? entry->string_value()
            : u"dword:" +
                  base::ASCIIToWide(std::to_string(entry->number_value()));
    // A value deletion becomes "delete" whatever data the entry held, so a removal row matches on
    // its key and name alone.
    if (entry->removal_kind() == RegistryEntry::kDeleteValue) data = u"delete";
    rows.emplace_back(entry->key_path(), entry->name(), data);
  }
  return rows;
}

// The whole registration of an install, listed from the registration
// tables: ProgIDs, application registration, file associations and the
// browser's own URL scheme.
std::vector<Row> GoldenRegistration(const std::u16string& exe,
                                    const std::u16string& exe_dir,
                                    const std::u16string& suffix,
                                    const std::u16string& model_id) {
  // With an empty suffix, as in the machine-wide test, these are exactly "QuiskHTM" and
  // "QuiskPDF".
  const std::u16string html = u"QuiskHTM" + suffix;
  const std::u16string pdf = u"QuiskPDF" + suffix;
  // The quoted executable with "--single-argument %1" is the open command for both ProgIDs and for
  // the browser's URL scheme.
  const std::u16string open = u"\"" + exe + u"\" --single-argument %1";
  const std::u16string quoted = u"\"" + exe + u"\"";
  const std::u16string client =
      u"Software\\Clients\\StartMenuInternet\\QUISK Browser" + suffix;
  const std::u16string caps = client + u"\\Capabilities";
  std::vector<Row> rows;
  // Both ProgIDs get the same nine rows, differing only in description and document icon index (3
  // for HTML, 4 for PDF); their Application subkey icon uses index 0.
  for (const auto& [prog_id, description, doc_icon] :
       {std::tuple(html, u"QUISK Browser HTML Document", u",3"),
        std::tuple(pdf, u"QUISK Browser PDF Document", u",4")}) {
    const std::u16string key = u"Software\\Classes\\" + prog_id;
    rows.insert(rows.end(),
                {{key, u"", description},
                 {key + u"\\DefaultIcon", u"", exe + doc_icon},
                 {key + u"\\shell\\open\\command", u"", open},
                 {key, u"AppUserModelId", model_id},
                 {key + u"\\Application", u"AppUserModelId", model_id},
                 {key + u"\\Application", u"ApplicationIcon", exe + u",0"},
                 {key + u"\\Application", u"ApplicationName", u"QUISK Browser"},
                 {key + u"\\Application", u"ApplicationDescription",
                  u"Access the Internet"},
                 {key + u"\\Application", u"ApplicationCompany", u"Quisk"}});
  }
  // The `RegisteredApplications` value is named after the suffixed application name and points at
  // the Capabilities key; the Startmenu value repeats that suffixed name.
  rows.insert(
      rows.end(),
      {{client, u"", u"QUISK Browser"},
       {client + u"\\shell\\open\\command", u"", quoted},
       {client + u"\\DefaultIcon", u"", exe + u",0"},
       {client + u"\\InstallInfo", u"ReinstallCommand",
        quoted + u" --make-default-browser"},
       {client + u"\\InstallInfo", u"HideIconsCommand",
        quoted + u" --hide-icons"},
       {client + u"\\InstallInfo", u"ShowIconsCommand",
        quoted + u" --show-icons"},
       {client + u"\\InstallInfo", u"IconsVisible", u"dword:1"},
       {u"Software\\RegisteredApplications", u"QUISK Browser" + suffix, caps},
       {caps, u"ApplicationDescription",
        u"QUISK Browser is a web browser that runs webpages and applications "
        u"with lightning speed. It's fast, stable, and easy to use. Browse the "
        u"web more safely with malware and phishing protection built into "
        u"QUISK Browser."},
       {caps, u"ApplicationIcon", exe + u",0"},
       {caps, u"ApplicationName", u"QUISK Browser"},
       {caps + u"\\Startmenu", u"StartMenuInternet", u"QUISK Browser" + suffix},
       {caps + u"\\FileAssociations", u".htm", html},
       {caps + u"\\FileAssociations", u".html", html},
       {caps + u"\\FileAssociations", u".mhtml", html},
       {caps + u"\\FileAssociations", u".shtml", html},
       {caps + u"\\FileAssociations", u".svg", html},
       {caps + u"\\FileAssociations", u".xht", html},
       {caps + u"\\FileAssociations", u".xhtml", html},
       {caps + u"\\FileAssociations", u".webp", html},
       {caps + u"\\FileAssociations", u".pdf", pdf}});
  // All 14 protocols, including the browser's own scheme, map to the HTML ProgID; the PDF ProgID
  // serves only ".pdf".
  for (const char16_t* protocol :
       {u"http", u"https", u"irc", u"mailto", u"mms", u"news", u"nntp", u"sms",
        u"smsto", u"snews", u"tel", u"urn", u"webcal", u"quiskbrowser"}) {
    rows.emplace_back(caps + u"\\URLAssociations", protocol, html);
  }
  // The App Paths key is named after the executable's file name and carries no suffix; its default
  // value is the full path and its Path value is the directory.
  const std::u16string app_paths =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\lumora.exe";
  rows.insert(rows.end(),
              {{app_paths, u"", exe}, {app_paths, u"Path", exe_dir}});
  // Each of the eight web extensions gets an empty value named after the HTML ProgID; ".pdf" is
  // handled separately below.
  for (const char16_t* extension : {u".htm", u".html", u".mhtml", u".shtml",
                                    u".svg", u".xht", u".xhtml", u".webp"}) {
    rows.emplace_back(u"Software\\Classes\\" + std::u16string(extension) +
                          u"\\OpenWithProgids",
                      html, u"");
  }
  // ".pdf" lists the PDF ProgID and removes any HTML ProgID value there, so the two ProgIDs never
  // both claim PDF files.
  rows.insert(
      rows.end(),
      {{u"Software\\Classes\\.pdf\\OpenWithProgids", pdf, u""},
       {u"Software\\Classes\\.pdf\\OpenWithProgids", html, u"delete"},
       {u"Software\\Classes\\quiskbrowser", u"", u"URL:quiskbrowser"},
       {u"Software\\Classes\\quiskbrowser", u"URL Protocol", u""},
       {u"Software\\Classes\\quiskbrowser\\shell\\open\\command", u"", open}});
  return rows;
}

// The call order matches the golden table's sections, which matters because `ExpectSameRows`
// compares by index.
std::vector<Row> BuiltRegistration(const base::FilePath& exe,
                                   const std::u16string& suffix) {
  RegistryEntryList entries;
  ShellUtil::GetProgIdRegistrationEntries(exe, suffix, &entries);
  ShellUtil::GetAppRegistrationEntries(exe, suffix, &entries);
  ShellUtil::GetFileAssociationEntries(exe, suffix, &entries);
  ShellUtil::GetAppUrlSchemeEntries(exe, &entries);
  return Rows(entries);
}

void ExpectSameRows(const std::vector<Row>& expected,
                    const std::vector<Row>& actual) {
  // Checking sizes first keeps the indexing below in range; on a size mismatch no rows are
  // compared.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Joining each row with " | " puts the whole row and its index into the failure message.
    EXPECT_EQ(base::UTF16ToUTF8(std::get<0>(expected[i]) + u" | " +
                                std::get<1>(expected[i]) + u" | " +
                                std::get<2>(expected[i])),
              base::UTF16ToUTF8(std::get<0>(actual[i]) + u" | " +
                                std::get<1>(actual[i]) + u" | " +
                                std::get<2>(actual[i])))
        << "row " << i;
  }
}

// Elevated administrator settings apply to every test in this fixture, including those that write
// under `HKEY_LOCAL_MACHINE`.
class ShellUtilTest : public win32::test::MachineTest {
 protected:
  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
};

TEST_F(ShellUtilTest, MachineWideRegistrationMatchesTheTables) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  ExpectSameRows(GoldenRegistration(kSystemExe, exe.DirName().value(), u"",
                                    u"QUISKBrowser"),
                 BuiltRegistration(exe, u""));
}

TEST_F(ShellUtilTest, PerUserRegistrationMatchesTheTables) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  const std::u16string suffix = kSidSuffix;
  ExpectSameRows(GoldenRegistration(kUserExe, exe.DirName().value(), suffix,
                                    u"QUISKBrowser" + suffix),
                 BuiltRegistration(exe, suffix));
  // "QuiskHTM" is 8 characters plus the 27-character SID suffix, giving 35.
  EXPECT_EQ(35u, ShellUtil::GetBrowserProgId(suffix).size());
}

void WriteString(win32::HKEY root, const std::u16string& key,
                 const std::u16string& name, const std::u16string& value) {
  base::win::RegistryKey reg;
  // A failed ASSERT here returns from this helper only, and the calling test carries on.
  ASSERT_EQ(win32::ERROR_SUCCESS,
            reg.Create(root, key.c_str(), win32::KEY_SET_VALUE));
  // An empty name maps to nullptr, which writes the key's default value, as the command keys need.
  ASSERT_EQ(
      win32::ERROR_SUCCESS,
      reg.WriteValue(name.empty() ? nullptr : name.c_str(), value.c_str()));
}

// These key paths mirror the ones in `GoldenRegistration`, so registrations written here are the
// ones the suffix lookup reads.
std::u16string ProgIdCommandKey(const std::u16string& suffix) {
  return u"Software\\Classes\\QuiskHTM" + suffix + u"\\shell\\open\\command";
}

std::u16string ClientCommandKey(const std::u16string& suffix) {
  return u"Software\\Clients\\StartMenuInternet\\QUISK Browser" + suffix +
         u"\\shell\\open\\command";
}

TEST_F(ShellUtilTest, SuffixFormsOfTheCurrentUser) {
  std::u16string suffix;
  ShellUtil::GetUserSidSuffix(&suffix);
  EXPECT_EQ(kSidSuffix, suffix);
  EXPECT_EQ(27u, suffix.size());
  ShellUtil::GetUserNameSuffix(&suffix);
  EXPECT_EQ(u"." + win32::machine::UserName(), suffix);
}

TEST_F(ShellUtilTest, SuffixFollowsExistingRegistrations) {
  ScopedInstallDetails details(/*system_level=*/false);
  const base::FilePath exe(kUserExe);
  const std::u16string here = u"\"" + exe.value() + u"\" --single-argument %1";
  const std::u16string elsewhere = u"\"C:\\Other\\lumora.exe\" -- %1";
  std::u16string name_suffix;
  ShellUtil::GetUserNameSuffix(&name_suffix);
  std::u16string suffix;

  // Nothing registered: the SID form both ways.
  EXPECT_EQ(kSidSuffix, ShellUtil::GetCurrentInstallationSuffix(exe));
  ShellUtil::GetSuffixForRegistration(exe, &suffix);
  EXPECT_EQ(kSidSuffix, suffix);

  // The per-user value decides even when the machine's names this program.
  WriteString(win32::HKEY_CURRENT_USER, ProgIdCommandKey(kSidSuffix), u"",
              elsewhere);
  WriteString(win32::HKEY_LOCAL_MACHINE, ProgIdCommandKey(kSidSuffix), u"",
              here);
  // Returns false because the per-user value, naming another program, is read and the machine
  // value is never reached.
  EXPECT_FALSE(ShellUtil::IsRegisteredToExecutable(
      exe, kSidSuffix, ShellUtil::kCheckProgIdInHkcuThenHklm));

  // The older user-name form is found again.
  WriteString(win32::HKEY_CURRENT_USER, ProgIdCommandKey(name_suffix), u"",
              here);
  EXPECT_EQ(name_suffix, ShellUtil::GetCurrentInstallationSuffix(exe));

  // An unsuffixed client key naming this program is reused as it stands;
  // only the machine's key counts for the machine check.
  WriteString(win32::HKEY_CURRENT_USER, ClientCommandKey(u""), u"",
              u"\"" + exe.value() + u"\"");
  ShellUtil::GetSuffixForRegistration(exe, &suffix);
  EXPECT_EQ(u"", suffix);
  EXPECT_FALSE(ShellUtil::IsRegisteredInHklm(exe, u""));
  WriteString(win32::HKEY_LOCAL_MACHINE, ClientCommandKey(u""), u"",
              u"\"" + exe.value() + u"\"");
  EXPECT_TRUE(ShellUtil::IsRegisteredInHklm(exe, u""));
}

TEST_F(ShellUtilTest, MachineWideInstallHasNoSuffix) {
  ScopedInstallDetails details(/*system_level=*/true);
  const base::FilePath exe(kSystemExe);
  // Preset to "x" to show the call overwrites |suffix| instead of leaving or appending to it.
  std::u16string suffix = u"x";
  ShellUtil::GetSuffixForRegistration(exe, &suffix);
  EXPECT_EQ(u"", suffix);
  EXPECT_EQ(u"", ShellUtil::GetCurrentInstallationSuffix(exe));
  EXPECT_EQ(u"QUISK Browser", ShellUtil::GetRegisteredApplicationName(exe));
  EXPECT_EQ(u"QuiskHTM", ShellUtil::GetBrowserProgId(u""));
  EXPECT_EQ(u"QuiskPDF", ShellUtil::GetPdfProgId(u""));
  EXPECT_EQ(u"QUISKBrowser", ShellUtil::GetBrowserModelId(false));
  // Passing true appends the SID suffix even under machine-wide install details, so the argument
  // alone selects the form.
  EXPECT_EQ(u"QUISKBrowser" + std::u16string(kSidSuffix),
            ShellUtil::GetBrowserModelId(true));
  EXPECT_EQ(u"C:\\a b\\x.exe,-7", ShellUtil::FormatIconLocation(
                                      base::FilePath(u"C:\\a b\\x.exe"), -7));
}

TEST_F(ShellUtilTest, ModelIdFromTheSuffixSwitchIsCutToSixtyFour) {
  ScopedInstallDetails details(/*system_level=*/false);
  base::CommandLine::Init();
  base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  // Saved so the process-wide command line is restored after each case and later tests do not see
  // the switch.
  const base::CommandLine saved = *command_line;
  // "QUISKBrowser" (12) + 53 characters: 65 in all.
  const std::u16string tail =
      u"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  command_line->AppendSwitchNative("register-lumora-browser-suffix", tail);
  const std::u16string full = u"QUISKBrowser" + tail;
  ASSERT_EQ(65u, full.size());
  // 65 characters lose the one at index 32, leaving 32 + 32 = 64.
  EXPECT_EQ(full.substr(0, 32) + full.substr(33),
            ShellUtil::GetBrowserModelId(true));
  *command_line = saved;
  // An empty switch value adds no suffix, and the id does not fall back to the SID form.
  command_line->AppendSwitchNative("register-lumora-browser-suffix", u"");
  EXPECT_EQ(u"QUISKBrowser", ShellUtil::GetBrowserModelId(true));
  *command_line = saved;
}

TEST_F(ShellUtilTest, EntryStateIgnoresCaseAndReadsExpandedStrings) {
  const std::u16string key = u"Software\\QuiskTest";
  // Values are written as raw bytes with explicit types, so the read side sees exactly these types
  // and bytes.
  ASSERT_TRUE(test::WriteRawValue(win32::HKEY_CURRENT_USER, key, u"s",
                                  win32::REG_SZ,
                                  std::string("V\0a\0l\0\0\0", 8)));
  const std::u16string expand = u"%SystemRoot%\\x";
  // Two bytes per UTF-16 unit, including the terminator: (14 + 1) * 2 = 30 bytes.
  std::string expand_bytes(reinterpret_cast<const char*>(expand.c_str()),
                           (expand.size() + 1) * 2);
  ASSERT_TRUE(test::WriteRawValue(win32::HKEY_CURRENT_USER, key, u"e",
                                  win32::REG_EXPAND_SZ, expand_bytes));
  ASSERT_TRUE(test::WriteRawValue(win32::HKEY_CURRENT_USER, key, u"n",
                                  win32::REG_SZ, std::string("1\0\0\0", 4)));
  ASSERT_TRUE(test::WriteRawValue(win32::HKEY_CURRENT_USER, key, u"d",
                                  win32::REG_DWORD,
                                  std::string("\7\0\0\0", 4)));
  // The cases show that string comparison ignores case, that a prefix counts as different, and
  // that `REG_EXPAND_SZ` is compared after expansion (the test expects `%SystemRoot%` to be
  // C:\Windows). A number entry against a `REG_SZ` holding "1" counts as absent, as do a missing
  // value and a missing key.
  struct Case {
    RegistryEntry entry;
    RegistryEntry::State state;
  } cases[] = {
      {RegistryEntry(key, u"s", u"vAL"), RegistryEntry::kSameValue},
      {RegistryEntry(key, u"s", u"Va"), RegistryEntry::kDifferentValue},
      {RegistryEntry(key, u"e", u"C:\\Windows\\x"), RegistryEntry::kSameValue},
      {RegistryEntry(key, u"n", 1u), RegistryEntry::kDoesNotExist},
      {RegistryEntry(key, u"d", 7u), RegistryEntry::kSameValue},
      {RegistryEntry(key, u"d", 8u), RegistryEntry::kDifferentValue},
      {RegistryEntry(key, u"missing", u""), RegistryEntry::kDoesNotExist},
      {RegistryEntry(key + u"\\Nope", u"s", u"Val"),
       RegistryEntry::kDoesNotExist},
  };
  for (const Case& c : cases) {
    // Streaming the entry's name identifies which case failed.
    EXPECT_EQ(c.state, c.entry.TestState(win32::HKEY_CURRENT_USER))
        << base::UTF16ToUTF8(c.entry.name());
  }
}

TEST_F(ShellUtilTest, PerUserValueHidesTheMachineValue) {
  const std::u16string key = u"Software\\QuiskTest";
  const RegistryEntry entry(key, u"v", u"wanted");
  // The value exists only machine-wide, so the HKCU-then-HKLM lookup finds it while the HKCU-only
  // lookup does not.
  WriteString(win32::HKEY_LOCAL_MACHINE, key, u"v", u"wanted");
  EXPECT_TRUE(entry.ExistsInRegistry(RegistryEntry::LOOK_IN_HKCU_THEN_HKLM));
  EXPECT_FALSE(entry.ExistsInRegistry(RegistryEntry::LOOK_IN_HKCU));
  // A per-user value with other data hides the matching machine value from the combined lookup,
  // though HKLM alone still matches.
  WriteString(win32::HKEY_CURRENT_USER, key, u"v", u"other");
  EXPECT_FALSE(entry.ExistsInRegistry(RegistryEntry::LOOK_IN_HKCU_THEN_HKLM));
  EXPECT_TRUE(entry.ExistsInRegistry(RegistryEntry::LOOK_IN_HKLM));
}

TEST_F(ShellUtilTest, AddRegistryEntriesRollsBackUnlessBestEffort) {
  const std::u16string key = u"Software\\QuiskTest";
  WriteString(win32::HKEY_CURRENT_USER, key, u"old", u"before");
  // An empty list succeeds and writes nothing.
  EXPECT_TRUE(
      ShellUtil::AddRegistryEntries(win32::HKEY_CURRENT_USER, {}, false));

  // A fresh list is built for each call because `RegistryEntryList` holds `unique_ptr`s; the third
  // entry writes the value named "fails".
  auto make_list = [&key] {
    RegistryEntryList entries;
    entries.push_back(std::make_unique<RegistryEntry>(key, u"old", u"after"));
    entries.push_back(
        std::make_unique<RegistryEntry>(key + u"\\New", u"n", 1u));
    entries.push_back(std::make_unique<RegistryEntry>(key, u"fails", u"x"));
    return entries;
  };
  // Only writes of the value named "fails" are refused, so the first two entries succeed before
  // the third fails.
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED, u"fails");
  // Without best effort the failure undoes the earlier items: "old" keeps "before" and the "New"
  // key does not exist afterwards.
  EXPECT_FALSE(ShellUtil::AddRegistryEntries(win32::HKEY_CURRENT_USER,
                                             make_list(), false));
  EXPECT_EQ(RegistryEntry::kSameValue,
            RegistryEntry(key, u"old", u"before")
                .TestState(win32::HKEY_CURRENT_USER));
  EXPECT_FALSE(test::KeyExists(win32::HKEY_CURRENT_USER, key + u"\\New"));

  // With best effort the call still returns true despite the refused write, and the first two
  // writes stay.
  EXPECT_TRUE(ShellUtil::AddRegistryEntries(win32::HKEY_CURRENT_USER,
                                            make_list(), true));
  // The injected fault stays active until this point, so it must be cleared before other tests
  // write values.
  win32::fault::ClearAll();
  EXPECT_EQ(
      RegistryEntry::kSameValue,
      RegistryEntry(key, u"old", u"after").TestState(win32::HKEY_CURRENT_USER));
  EXPECT_TRUE(test::KeyExists(win32::HKEY_CURRENT_USER, key + u"\\New"));
}

}  // namespace
}  // namespace installer

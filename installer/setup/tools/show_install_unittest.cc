/*
 * Runs the built show_install tool as a child process against the fixture's machine, then checks
 * its printed text and exit status. The fixture's user-level install details make the paths and
 * keys the test writes the same ones the tool reads. An empty machine must give status 1. Once
 * files and product-state values exist, each expected line must appear in the output.
 */
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/install_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

// Runs the tool on the test's machine; its output and exit status.
std::string RunShowInstall(const std::string& arguments, int* status) {
  // SHOW_INSTALL_PATH is a string literal; it is joined at compile time with a space and the
  // arguments, and the pipe yields the tool's standard output.
  FILE* pipe = popen((SHOW_INSTALL_PATH " " + arguments).c_str(), "r");
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    output.append(buffer, n);
  }
  *status = WEXITSTATUS(pclose(pipe));
  return output;
}

class ShowInstallTest : public win32::test::MachineTest {
 protected:
  ScopedInstallDetails details_{/*system_level=*/false};
};

TEST_F(ShowInstallTest, ShowsFilesAndValuesOfTheUserLevel) {
  int status = 0;
  RunShowInstall("--user-level", &status);
  EXPECT_EQ(status, 1);
  RunShowInstall("--installed-version", &status);
  EXPECT_EQ(status, 1);

  const base::FilePath target = GetDefaultInstallDirectory(false);
  ASSERT_TRUE(base::CreateDirectory(target.Append(u"1.2.3.4\\Locales")));
  // Five bytes of content, so the tool must print (5 bytes) for it; de.pak below is empty and must
  // print (0 bytes).
  ASSERT_TRUE(base::WriteFile(target.Append(u"lumora.exe"), "12345"));
  ASSERT_TRUE(base::WriteFile(target.Append(u"1.2.3.4\\Locales\\de.pak"), ""));
  base::win::RegistryKey key;
  ASSERT_EQ(key.Create(win32::HKEY_CURRENT_USER,
                       (GetProductStateKeyPath() + u"\\Commands\\cmd").c_str(),
                       win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY),
            0);
  ASSERT_EQ(key.WriteValue(u"CommandLine", u"\"x.exe\" --y"), 0);
  ASSERT_EQ(key.Open(win32::HKEY_CURRENT_USER, GetProductStateKeyPath().c_str(),
                     win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY),
            0);
  ASSERT_EQ(key.WriteValue(u"pv", u"1.2.3.4"), 0);
  ASSERT_EQ(key.WriteValue(u"InstallerResult", win32::DWORD{1}), 0);

  const std::string output = RunShowInstall("--user-level", &status);
  EXPECT_EQ(status, 0);
  for (const char* line : {
           "  1.2.3.4\\Locales\\de.pak  (0 bytes)\n",
           "  lumora.exe  (5 bytes)\n",
           "  InstallerResult = dword 1\n",
           "  pv = \"1.2.3.4\"\n",
           "  [Commands]\n    [cmd]\n      CommandLine = \"\"x.exe\" --y\"\n",
       }) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  EXPECT_EQ(output.find("Machine level"), std::string::npos);
  EXPECT_EQ(RunShowInstall("--installed-version", &status), "1.2.3.4\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace installer

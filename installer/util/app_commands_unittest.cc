/*
 * Tests AppCommands and AppCommand against a test machine's HKCU registry, accessing the command
 * keys in the 32-bit view with RegistryKey directly. The first test seeds keys and checks what
 * Initialize keeps, what it skips, and what it leaves alone when it fails. The second test writes
 * a command through work items over stale flag values, reads it back, and then deletes it.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/app_command.h"
#include "installer/util/app_commands.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

const win32::HKEY kRoot = win32::HKEY_CURRENT_USER;

class AppCommandsTest : public win32::test::MachineTest {
 protected:
  std::u16string CommandsPath() const {
    return GetProductStateKeyPath() + u"\\Commands";
  }
  // Opens with both set and query rights, so the tests can seed values and later read back what
  // work items wrote.
  base::win::RegistryKey CommandKey(const std::u16string& name) {
    return base::win::RegistryKey(
        kRoot, (CommandsPath() + u"\\" + name).c_str(),
        win32::KEY_SET_VALUE | win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  }
  base::win::RegistryKey CommandsKey() {
    return base::win::RegistryKey(kRoot, CommandsPath().c_str(),
                                  win32::KEY_QUERY_VALUE |
                                      win32::KEY_ENUMERATE_SUB_KEYS |
                                      win32::KEY_WOW64_32KEY);
  }

  ScopedInstallDetails details_;
};

TEST_F(AppCommandsTest, ReadsCommandsAndSkipsKeysWithoutCommandLine) {
  CommandKey(u"first").WriteValue(u"CommandLine", u"first.exe");
  base::win::RegistryKey pings = CommandKey(u"pings");
  pings.WriteValue(u"CommandLine", u"pings.exe --x");
  // A nonzero value other than 1 still reads as set, and the 0 written next reads as clear.
  pings.WriteValue(u"SendsPings", 5u);
  pings.WriteValue(u"WebAccessible", 0u);
  // This key has flags but no CommandLine, so it is skipped: four keys are seeded but only three
  // commands are kept.
  CommandKey(u"empty").WriteValue(u"SendsPings", 1u);
  base::win::RegistryKey all = CommandKey(u"all");
  all.WriteValue(u"CommandLine", u"all.exe");
  for (const char16_t* flag :
       {u"SendsPings", u"WebAccessible", u"AutoRunOnOSUpgrade", u"RunAsUser"}) {
    all.WriteValue(flag, 1u);
  }

  AppCommands commands;
  ASSERT_TRUE(commands.Initialize(CommandsKey(), win32::KEY_WOW64_32KEY));
  ASSERT_EQ(3u, commands.commands().size());
  AppCommand command;
  EXPECT_FALSE(commands.Get(u"empty", &command));
  ASSERT_TRUE(commands.Get(u"pings", &command));
  EXPECT_EQ(u"pings.exe --x", command.command_line());
  EXPECT_TRUE(command.sends_pings());
  EXPECT_FALSE(command.is_web_accessible());
  EXPECT_FALSE(command.is_auto_run_on_os_upgrade());
  EXPECT_FALSE(command.is_run_as_user());
  ASSERT_TRUE(commands.Get(u"all", &command));
  EXPECT_TRUE(command.sends_pings() && command.is_web_accessible() &&
              command.is_auto_run_on_os_upgrade() && command.is_run_as_user());
  ASSERT_TRUE(commands.Get(u"first", &command));
  EXPECT_FALSE(command.sends_pings());

  // A reading that fails keeps what the map held.
  for (win32::DWORD bad_view :
       {win32::KEY_WOW64_32KEY | win32::KEY_WOW64_64KEY,
        static_cast<win32::DWORD>(win32::KEY_QUERY_VALUE)}) {
    EXPECT_FALSE(commands.Initialize(CommandsKey(), bad_view));
    EXPECT_EQ(3u, commands.commands().size());
  }
  EXPECT_FALSE(
      commands.Initialize(base::win::RegistryKey(), win32::KEY_WOW64_32KEY));
  EXPECT_EQ(3u, commands.commands().size());

  // A failed AppCommand::Initialize must leave the existing command line as it was.
  AppCommand untouched(u"x", u"kept");
  EXPECT_FALSE(untouched.Initialize(CommandKey(u"empty")));
  EXPECT_EQ(u"kept", untouched.command_line());
}

TEST_F(AppCommandsTest, WritingClearsStaleFlagsAndDeletingRemovesTheKey) {
  // These stale values stand for flags left by an older command. Only RunAsUser is set again, so
  // WebAccessible must end up deleted.
  base::win::RegistryKey stale = CommandKey(u"cmd");
  stale.WriteValue(u"WebAccessible", 1u);
  stale.WriteValue(u"RunAsUser", 1u);

  AppCommand command(u"cmd", u"\"C:\\a b\\setup.exe\" --do");
  command.set_sends_pings(true);
  command.set_is_run_as_user(true);
  EXPECT_EQ(GetProductStateKeyPath() + u"\\Commands\\cmd",
            command.GetCommandKeyPath());
  {
    WorkItemList list;
    command.AddCreateAppCommandWorkItems(kRoot, &list);
    ASSERT_TRUE(list.Do());
  }
  base::win::RegistryKey key = CommandKey(u"cmd");
  // Clear flags are deleted, not written as 0: a stale value is removed, and one never written is
  // not created.
  EXPECT_FALSE(key.HasValue(u"WebAccessible"));
  EXPECT_FALSE(key.HasValue(u"AutoRunOnOSUpgrade"));
  AppCommand read;
  ASSERT_TRUE(read.Initialize(key));
  EXPECT_EQ(command.command_line(), read.command_line());
  EXPECT_TRUE(read.sends_pings());
  EXPECT_FALSE(read.is_web_accessible());
  EXPECT_TRUE(read.is_run_as_user());

  {
    WorkItemList list;
    command.AddDeleteAppCommandWorkItems(kRoot, &list);
    ASSERT_TRUE(list.Do());
  }
  base::win::RegistryKey gone;
  // Opening the command's key must fail after the delete list runs, which shows the key itself is
  // gone.
  EXPECT_NE(win32::ERROR_SUCCESS,
            gone.Open(kRoot, command.GetCommandKeyPath().c_str(),
                      win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY));
}

}  // namespace
}  // namespace installer

/*
 * Checks the install-details record and its derived names against the product's primary mode. Most
 * tests install a record through ScopedInstallDetails so the free accessors have something to
 * read; NoDetailsUntilSet instead swaps the global out itself and puts it back at the end, so
 * later tests see the record they started with. The remaining tests build ProcessInstallDetails
 * objects or mode copies directly and check what MakeInstallDetails, the setters and the path
 * builders produce.
 */
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/product/test/scoped_install_details.h"

namespace installer {
namespace {

bool SameGuid(const win32::GUID& a, const win32::GUID& b) {
  // Compares the two GUIDs as raw bytes over the whole struct.
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(InstallDetailsTest, NoDetailsUntilSet) {
  // The current record is swapped out so the test starts from null, and handed back on the last
  // line so later tests are unaffected.
  auto previous = SwapProcessInstallDetailsForTesting(nullptr);
  EXPECT_EQ(GetProcessInstallDetails(), nullptr);
  {
    ScopedInstallDetails details(/*system_level=*/true);
    ASSERT_NE(GetProcessInstallDetails(), nullptr);
    EXPECT_TRUE(InstallDetailsIsSystemLevel());
  }
  // The test expects the end of the scope to restore the null that was there before, not to keep
  // the scoped record.
  EXPECT_EQ(GetProcessInstallDetails(), nullptr);
  SwapProcessInstallDetailsForTesting(std::move(previous));
}

TEST(InstallDetailsTest, DerivedNamesOfThePrimaryMode) {
  ScopedInstallDetails details;
  // Each derived name is computed once under the default scoped record and checked in one loop, so
  // a mismatch reports both strings.
  const struct {
    std::u16string actual;
    std::u16string expected;
  } kCases[] = {
      {GetProductPathName(), u"Quisk\\QUISK Browser"},
      {GetProductRegistryPath(), u"Software\\Quisk\\QUISK Browser"},
      {GetProductStateKeyPath(), u"Software\\QUISK Browser"},
      {GetUninstallKeyPath(),
       u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
       u"Quisk QUISK Browser"},
      {GetActiveSetupKeyPath(),
       u"Software\\Microsoft\\Active Setup\\Installed Components\\"
       u"{292B5E35-79C4-4443-B288-986C32D03F36}"},
      {GetElevationServiceDisplayName(), u"QUISK Browser Elevation Service"},
      {GetElevationServiceName(), u"QUISKBrowserElevationService"},
      {GetTracingServiceDisplayName(), u"QUISK Browser Tracing Service"},
      {GetTracingServiceName(), u"QUISKBrowserTracingService"},
      {InstallModeAppName(), u"QUISK Browser"},
      {InstallModeAppId(), u"QUISKBrowser"},
      {InstallModeHtmlProgIdPrefix(), u"QuiskHTM"},
      {InstallModeHtmlProgIdDescription(), u"QUISK Browser HTML Document"},
      {InstallModePdfProgIdPrefix(), u"QuiskPDF"},
      {InstallModePdfProgIdDescription(), u"QUISK Browser PDF Document"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_STREQ(InstallModeUrlScheme(), "quiskbrowser");
  EXPECT_TRUE(InstallModeSupportsDefaultBrowser());
  EXPECT_EQ(InstallModeAppIconIndex(), 0);
  EXPECT_EQ(InstallModeHtmlDocIconIndex(), 3);
  EXPECT_EQ(InstallModePdfDocIconIndex(), 4);
}

TEST(InstallDetailsTest, ClassIdsOfThePrimaryMode) {
  ScopedInstallDetails details;
  const win32::GUID kToast = {0x9DF10883,
                              0x3C81,
                              0x4AE7,
                              {0xA3, 0x30, 0x62, 0xE0, 0xAC, 0x87, 0x6D, 0x5C}};
  const win32::GUID kElevationIid = {
      0x3AB5A56A,
      0x0742,
      0x4028,
      {0xA8, 0x97, 0x69, 0x9C, 0xE5, 0x52, 0x80, 0xBC}};
  const win32::GUID kTracingClsid = {
      0x4BB29995,
      0x9C49,
      0x465B,
      {0xB9, 0xD2, 0x19, 0xE0, 0x4D, 0x7E, 0xE3, 0x66}};
  // Class ids are compared byte for byte against the fixed values the mode must carry.
  EXPECT_TRUE(SameGuid(*InstallModeToastActivatorClsid(), kToast));
  EXPECT_TRUE(SameGuid(*InstallModeElevationIid(), kElevationIid));
  EXPECT_TRUE(SameGuid(*InstallModeTracingClsid(), kTracingClsid));
  EXPECT_TRUE(SameGuid(InstallModeElevationIid2(), win32::GUID{}));
  EXPECT_TRUE(SameGuid(InstallModeTracingIid2(), win32::GUID{}));
}

TEST(InstallDetailsTest, ProductPathNameSuffixOnlyWhenAsked) {
  // A copy is changed, so the shared table stays as it is for the other tests.
  InstallModeConstants mode = kInstallModes[0];
  mode.install_suffix = u" Dev";
  // Both paths start with text to show that the function appends rather than replaces.
  std::u16string with = u"C:\\";
  std::u16string without = u"C:\\";
  AppendProductPathName(mode, /*include_suffix=*/true, &with);
  AppendProductPathName(mode, /*include_suffix=*/false, &without);
  EXPECT_EQ(with, u"C:\\Quisk\\QUISK Browser Dev");
  EXPECT_EQ(without, u"C:\\Quisk\\QUISK Browser");
}

TEST(InstallDetailsTest, StateKeyIgnoresTheAppGuid) {
  // Two different guids must give the same key, and any guid gives the bare product key.
  EXPECT_EQ(BuildProductStateKeyPath(u"{11111111-2222-3333-4444-555555555555}"),
            BuildProductStateKeyPath(u""));
  EXPECT_EQ(BuildProductStateKeyPath(u"x"), u"Software\\QUISK Browser");
}

// A channel switch never gives this product a channel of its own.
TEST(InstallDetailsTest, ChannelSwitchLeavesTheChannelEmpty) {
  // The bare switch, a plain value and the name that GetChannelName treats specially are each
  // tried at both levels; none may set a channel, an override origin, an override text or the
  // extended flag.
  for (const char16_t* line :
       {u"setup.exe", u"setup.exe --channel=beta",
        u"setup.exe --channel=extended", u"setup.exe --channel"}) {
    for (bool system_level : {false, true}) {
      ScopedInstallDetails details(MakeInstallDetails(
          base::CommandLine::FromString(line), system_level));
      const ProcessInstallDetails& d = *GetProcessInstallDetails();
      EXPECT_EQ(d.channel(), u"");
      EXPECT_EQ(d.channel_origin(), ChannelOrigin::kInstallMode);
      EXPECT_EQ(d.payload().channel_override, nullptr);
      EXPECT_FALSE(d.is_extended_channel());
      EXPECT_EQ(GetChannelName(false), u"");
      EXPECT_EQ(GetChannelName(true), u"");
      EXPECT_EQ(InstallDetailsIsSystemLevel(), system_level);
      EXPECT_EQ(d.update_ap(), u"");
      EXPECT_EQ(d.update_cohort_name(), u"");
    }
  }
}

TEST(InstallDetailsTest, PayloadViewsTheOwnedStrings) {
  auto details = std::make_unique<ProcessInstallDetails>(kInstallModes[0]);
  EXPECT_EQ(details->payload().size, sizeof(InstallDetailsPayload));
  EXPECT_STREQ(details->payload().product_version, "153.0.8010.52");
  EXPECT_EQ(details->payload().mode, &kInstallModes[0]);
  // Setting the channel and then the override checks that each setter repoints the payload at its
  // own stored string.
  details->set_channel(u"dev");
  details->set_channel_origin(ChannelOrigin::kOverride, u"dev");
  details->set_is_extended_channel(true);
  EXPECT_EQ(std::u16string_view(details->payload().channel,
                                details->payload().channel_length),
            u"dev");
  EXPECT_EQ(details->channel_override(), u"dev");
  EXPECT_EQ(std::u16string(details->payload().channel_override), u"dev");
  // The scoped object takes ownership, so the free functions now read this record; details is
  // empty after the move.
  ScopedInstallDetails scoped(std::move(details));
  EXPECT_EQ(GetChannelName(false), u"dev");
  EXPECT_EQ(GetChannelName(true), u"extended");

  auto other = std::make_unique<ProcessInstallDetails>(kInstallModes[0]);
  // Moving from kOverride to another origin must drop the earlier text and ignore the new one.
  other->set_channel_origin(ChannelOrigin::kOverride, u"x");
  other->set_channel_origin(ChannelOrigin::kInstallMode, u"ignored");
  EXPECT_EQ(other->payload().channel_override, nullptr);
  EXPECT_EQ(other->channel_override(), u"");
}

TEST(InstallModesTest, RecordDescribesItself) {
  // The record states its own size and its index in the table, which the code relies on when
  // reading it.
  EXPECT_EQ(kInstallModes[0].record_size, sizeof(InstallModeConstants));
  EXPECT_EQ(kInstallModes[0].mode_index, 0);
  EXPECT_STREQ(kInstallModes[0].mode_switch, "");
  EXPECT_TRUE(kInstallModes[0].supports_system_level);
  EXPECT_EQ(kInstallModes[0].app_icon_resource_id, 101);
}

}  // namespace
}  // namespace installer

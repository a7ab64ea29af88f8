/*
 * Exercises UnpackArchive on its own with a user-level InstallerState: which archive wins, the
 * switches that name archives, the failures with the statuses and installer results they leave,
 * damaged or escaping archives, and the archive the build ships. The fixture creates an empty
 * setup folder on the host and maps it to a Windows setup.exe path that is never created. It also
 * creates the fixed unpack directory and initialises the installation and installer state from an
 * empty command line. Histogram counts are compared as before-and-after differences, because the
 * statistics recorder is process-wide.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/file_version_info.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/unpack_archive.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/test/registry_test_util.h"
#include "win32/advapi32/registry.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kCompressedHistogram[] =
    "Setup.Install.LzmaUnPackStatus_CompressedLumoraArchive";
constexpr char kUncompressedHistogram[] =
    "Setup.Install.LzmaUnPackStatus_UncompressedLumoraArchive";

// Returns the count of |sample| in the named histogram, or 0 when no histogram of that name exists
// yet.
int HistogramCount(const char* name, int sample) {
  base::HistogramBase* histogram =
      base::StatisticsRecorder::FindHistogram(name);
  return histogram ? histogram->SnapshotSamples()->GetCount(sample) : 0;
}

class UnpackArchiveTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    host_ = win32::test::MakeHostTempDir("unpack_archive");
    setup_dir_host_ = host_ + "/setup";
    // setup.exe itself is never created, because UnpackArchive only uses its folder.
    ASSERT_EQ(test::QuietShell("mkdir -p '" + setup_dir_host_ + "'"), 0);
    setup_exe_ =
        FilePath(win32::ToWindowsPath(setup_dir_host_)).Append(u"setup.exe");
    // The unpack directory exists and is empty before each test, as the header requires of the
    // caller.
    ASSERT_TRUE(base::CreateDirectory(unpack_));
    installation_.Initialize();
    installer_state_.Initialize(base::CommandLine(), prefs_, installation_);
  }
  void TearDown() override { test::QuietShell("rm -rf '" + host_ + "'"); }

  // Packs version |version| into the host folder |name| under the scratch
  // folder; its host path.
  std::string Pack(const std::string& name, const std::string& version) {
    const std::string dir = host_ + "/" + name;
    EXPECT_TRUE(test::PackSampleBrowser(dir, version, /*runnable=*/false));
    return dir;
  }
  void CopyBesideSetup(const std::string& host_file) {
    ASSERT_EQ(
        test::QuietShell("cp '" + host_file + "' '" + setup_dir_host_ + "/'"),
        0);
  }
  static FilePath Windows(const std::string& host) {
    return FilePath(win32::ToWindowsPath(host));
  }

  std::string StateValue(const char16_t* name) {
    return test::ProductStateValue(win32::HKEY_CURRENT_USER, name);
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  std::string host_;
  std::string setup_dir_host_;
  FilePath setup_exe_;
  // A fixed Windows path under Public\Temp; DamagedArchivesWriteNothingOutside filters this prefix
  // out of its snapshots.
  const FilePath unpack_{u"C:\\Users\\Public\\Temp\\source"};
  InitialPreferences prefs_;
  InstallationState installation_;
  InstallerState installer_state_;
};

TEST_F(UnpackArchiveTest, PackedArchiveBesideSetupWinsOverTheBrowserArchive) {
  // Two different versions, so the unpacked tree shows which archive was used.
  CopyBesideSetup(Pack("new", "2.0.0.1") + "/lumora.packed.7z");
  CopyBesideSetup(Pack("old", "1.0.0.1") + "/lumora.7z");
  const int compressed_before = HistogramCount(kCompressedHistogram, 0);
  const int uncompressed_before = HistogramCount(kUncompressedHistogram, 0);

  const UnpackArchiveResult result =
      UnpackArchive(unpack_, setup_exe_, base::CommandLine(), installer_state_);
  ASSERT_TRUE(std::holds_alternative<FilePath>(result));
  // The result is the browser archive taken out of the packed one, inside the unpack directory,
  // not the copy beside the set-up.
  EXPECT_EQ(std::get<FilePath>(result), unpack_.Append(u"lumora.7z"));
  EXPECT_TRUE(base::PathExists(
      unpack_.Append(u"Lumora-bin\\2.0.0.1\\Locales\\en-US.pak")));
  EXPECT_TRUE(base::PathExists(unpack_.Append(u"Lumora-bin\\lumora.exe")));
  EXPECT_FALSE(base::PathExists(unpack_.Append(u"Lumora-bin\\1.0.0.1")));
  // Each unpack adds one sample at 0, the value these successful runs record, one sample per
  // histogram.
  EXPECT_EQ(HistogramCount(kCompressedHistogram, 0), compressed_before + 1);
  EXPECT_EQ(HistogramCount(kUncompressedHistogram, 0), uncompressed_before + 1);
  // Stage 3 (unpacking the browser archive) was the last one recorded.
  EXPECT_EQ(StateValue(u"InstallerProgress"), "31");
  // A successful unpack writes no installer result.
  EXPECT_EQ(StateValue(u"InstallerError"), "missing");
}

TEST_F(UnpackArchiveTest, BrowserArchiveAloneSkipsThePackedStep) {
  // With only the browser archive present, the result is its own path beside the set-up and the
  // compressed histogram does not change.
  CopyBesideSetup(Pack("only", "1.0.0.1") + "/lumora.7z");
  const int compressed_before = HistogramCount(kCompressedHistogram, 0);

  const UnpackArchiveResult result =
      UnpackArchive(unpack_, setup_exe_, base::CommandLine(), installer_state_);
  ASSERT_TRUE(std::holds_alternative<FilePath>(result));
  EXPECT_EQ(std::get<FilePath>(result),
            setup_exe_.DirName().Append(u"lumora.7z"));
  EXPECT_TRUE(
      base::PathExists(unpack_.Append(u"Lumora-bin\\1.0.0.1\\lumora.dll")));
  EXPECT_EQ(HistogramCount(kCompressedHistogram, 0), compressed_before);
}

TEST_F(UnpackArchiveTest, ArchivesNamedBySwitches) {
  // One packed sample serves both switches: its packed archive for install-archive, and the
  // browser archive in the same folder for uncompressed-archive.
  const std::string elsewhere = Pack("elsewhere", "3.0.0.0");
  {
    base::CommandLine command_line;
    command_line.AppendSwitchPath("install-archive",
                                  Windows(elsewhere + "/lumora.packed.7z"));
    const UnpackArchiveResult result =
        UnpackArchive(unpack_, setup_exe_, command_line, installer_state_);
    ASSERT_TRUE(std::holds_alternative<FilePath>(result));
    EXPECT_TRUE(base::PathExists(unpack_.Append(u"Lumora-bin\\3.0.0.0")));
  }
  // Removed between the two cases, so the second check cannot be met by the first run's files.
  ASSERT_TRUE(base::DeletePathRecursively(unpack_));
  {
    base::CommandLine command_line;
    const FilePath inner = Windows(elsewhere + "/lumora.7z");
    command_line.AppendSwitchPath("uncompressed-archive", inner);
    const UnpackArchiveResult result =
        UnpackArchive(unpack_, setup_exe_, command_line, installer_state_);
    ASSERT_TRUE(std::holds_alternative<FilePath>(result));
    // With uncompressed-archive, the returned path is the switch's own path.
    EXPECT_EQ(std::get<FilePath>(result), inner);
    EXPECT_TRUE(base::PathExists(unpack_.Append(u"Lumora-bin\\3.0.0.0")));
  }
}

// The failures that end the step, each with its status and the installer
// result it writes (none for two archives at once).
TEST_F(UnpackArchiveTest, MissingArchives) {
  // Each case gives the switches to set (null for none), the expected status, a log line expected
  // exactly once (null to skip), and the installer message (null when none may be written). Traced
  // through UnpackArchive: 13 is kInvalidArchive, 57 is kBrowserArchiveUnpackFailed for a browser
  // archive that does not exist, and 53 is kInvalidArgument.
  const struct {
    const char* install_archive;
    const char* uncompressed_archive;
    int status;
    const char* error;
    const char* message;
  } kCases[] = {
      {nullptr, nullptr, 13,
       "Cannot install Lumora without an uncompressed archive.",
       "The installer archive is corrupted or invalid. Please download QUISK "
       "Browser again."},
      {"C:\\nowhere\\lumora.packed.7z", nullptr, 13,
       "install-archive=C:\\nowhere\\lumora.packed.7z not found.",
       "The installer archive is corrupted or invalid. Please download QUISK "
       "Browser again."},
      {nullptr, "C:\\nowhere\\lumora.7z", 57, nullptr,
       "The installer failed to uncompress archive. Please download QUISK "
       "Browser again."},
      {"C:\\nowhere\\a.7z", "C:\\nowhere\\b.7z", 53,
       "A compressed archive and an uncompressed archive were both provided. "
       "This is unsupported. Please provide one archive.",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.error);
    // The product's key under Software is deleted before each case, so the checks see only this
    // case's installer result.
    base::win::RegistryKey(win32::HKEY_CURRENT_USER, u"Software",
                           win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY)
        .DeleteKey(u"QUISK Browser", /*recursive=*/true);
    base::CommandLine command_line;
    if (c.install_archive) {
      command_line.AppendSwitchPath(
          "install-archive", FilePath(base::UTF8ToUTF16(c.install_archive)));
    }
    if (c.uncompressed_archive) {
      command_line.AppendSwitchPath(
          "uncompressed-archive",
          FilePath(base::UTF8ToUTF16(c.uncompressed_archive)));
    }
    test::LogCapture log;
    const UnpackArchiveResult result =
        UnpackArchive(unpack_, setup_exe_, command_line, installer_state_);
    ASSERT_TRUE(std::holds_alternative<InstallStatus>(result));
    EXPECT_EQ(std::get<InstallStatus>(result), c.status);
    if (c.error) {
      EXPECT_EQ(log.Count(c.error), 1);
    }
    if (c.message) {
      EXPECT_EQ(StateValue(u"InstallerError"), std::to_string(c.status));
      EXPECT_EQ(StateValue(u"InstallerResultUIString"), c.message);
    } else {
      // For two archives at once, the product state key is not even created.
      EXPECT_FALSE(
          test::KeyExists(win32::HKEY_CURRENT_USER, GetProductStateKeyPath()));
    }
    // No failing case leaves anything in the unpack directory.
    EXPECT_TRUE(base::IsDirectoryEmpty(unpack_));
  }
}

// Damaged archives end with their status and message, and nothing is
// written outside the unpack directory.
TEST_F(UnpackArchiveTest, DamagedArchivesWriteNothingOutside) {
  const std::string good = Pack("good", "1.0.0.1");
  const std::string damaged = host_ + "/damaged";
  ASSERT_EQ(test::QuietShell("mkdir -p '" + damaged + "'"), 0);
  // Gets the file size by opening at the end; it is used to cut and patch the archive at half its
  // size.
  const auto size_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<int64_t>(in.tellg());
  };
  const int64_t packed_size = size_of(good + "/lumora.packed.7z");

  // Packed archives: cut in half; a run of bytes overwritten in the middle
  // of the compressed data.
  const std::string truncated = damaged + "/truncated.7z";
  const std::string corrupted = damaged + "/corrupted.7z";
  // Truncation keeps only the first half of the packed archive's bytes.
  ASSERT_EQ(test::QuietShell("head -c " + std::to_string(packed_size / 2) +
                             " '" + good + "/lumora.packed.7z' > '" +
                             truncated + "'"),
            0);
  // Corruption overwrites eight 0xFF bytes at half the packed archive's size without shortening
  // the file.
  ASSERT_EQ(test::QuietShell(
                "cp '" + good + "/lumora.packed.7z' '" + corrupted +
                "' && printf '\\377\\377\\377\\377\\377\\377\\377\\377' | "
                "dd of='" +
                corrupted + "' bs=1 seek=" + std::to_string(packed_size / 2) +
                " conv=notrunc"),
            0);
  // A browser archive whose entry is named "..\x", inside a sound packed
  // archive, and the same as the browser archive itself.
  const std::string escape = damaged + "/escape";
  // Renames the version library's entry in a copy of the browser archive to a parent-relative
  // name, then wraps that copy in a new LZMA archive named packed.7z.
  ASSERT_EQ(test::QuietShell(
                "mkdir -p '" + escape + "' && cp '" + good + "/lumora.7z' '" +
                escape + "/lumora.7z' && 7zz rn '" + escape +
                "/lumora.7z' Lumora-bin/1.0.0.1/lumora.dll '..\\x' && cd '" +
                escape + "' && 7zz a -t7z -m0=LZMA -mx=1 packed.7z lumora.7z"),
            0);

  // The truncated packed archive also serves as a damaged browser archive. Packed failures give 12
  // (kPackedArchiveUnpackFailed), and failures in the browser-archive unpack give 57; the escaping
  // entry gives 57 whether it arrives packed or alone, because the packed case extracts the inner
  // archive first.
  const struct {
    const char* name;
    const char* switch_name;
    std::string archive;
    int status;
  } kCases[] = {
      {"truncated packed", "install-archive", truncated, 12},
      {"corrupted packed", "install-archive", corrupted, 12},
      {"truncated browser", "uncompressed-archive", truncated, 57},
      {"escaping entry, packed", "install-archive", escape + "/packed.7z", 57},
      {"escaping entry", "uncompressed-archive", escape + "/lumora.7z", 57},
  };
  const test::SnapshotScope scope{{FilePath(u"C:\\")}, {}};
  const std::string unpack_prefix = "C:\\Users\\Public\\Temp";
  // Drops everything under the unpack prefix, where a damaged unpack may leave partial files.
  const auto outside = [&](const std::vector<std::string>& snapshot) {
    std::vector<std::string> lines;
    for (const std::string& line : snapshot) {
      // The user's hive files change with the installer result, which is
      // checked as registry values.
      if (line.find(unpack_prefix) == std::string::npos &&
          line.find("NTUSER.DAT") == std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = outside(test::TakeSnapshot(scope));
    base::CommandLine command_line;
    command_line.AppendSwitchPath(c.switch_name, Windows(c.archive));
    const UnpackArchiveResult result =
        UnpackArchive(unpack_, setup_exe_, command_line, installer_state_);
    ASSERT_TRUE(std::holds_alternative<InstallStatus>(result));
    EXPECT_EQ(std::get<InstallStatus>(result), c.status);
    EXPECT_EQ(StateValue(u"InstallerError"), std::to_string(c.status));
    EXPECT_EQ(StateValue(u"InstallerResultUIString"),
              "The installer failed to uncompress archive. Please download "
              "QUISK Browser again.");
    // What changed outside the unpack directory: nothing.
    std::vector<std::string> after = outside(test::TakeSnapshot(scope));
    std::vector<std::string> changed;
    // The symmetric difference lists entries that appeared as well as ones that vanished.
    std::set_symmetric_difference(before.begin(), before.end(), after.begin(),
                                  after.end(), std::back_inserter(changed));
    EXPECT_THAT(changed, testing::IsEmpty());
    // The two places a "..\x" entry could land: beside the unpack directory and one level higher.
    EXPECT_FALSE(base::PathExists(FilePath(u"C:\\Users\\Public\\x")));
    EXPECT_FALSE(base::PathExists(FilePath(u"C:\\Users\\Public\\Temp\\x")));
    // Resets to an empty unpack directory for the next case.
    ASSERT_TRUE(base::DeletePathRecursively(unpack_));
    ASSERT_TRUE(base::CreateDirectory(unpack_));
  }
}

// The archive that the build places beside setup.exe unpacks into the
// layout the install expects, with the browser carrying its version.
TEST_F(UnpackArchiveTest, ShippedSampleArchive) {
  // SAMPLE_ARCHIVE_PATH and SAMPLE_VERSION are supplied by the build.
  CopyBesideSetup(SAMPLE_ARCHIVE_PATH);
  const UnpackArchiveResult result =
      UnpackArchive(unpack_, setup_exe_, base::CommandLine(), installer_state_);
  ASSERT_TRUE(std::holds_alternative<FilePath>(result));
  const FilePath bin = unpack_.Append(u"Lumora-bin");
  // FindNewestVersionDir must pick out exactly the shipped version among the bin folder's
  // subfolders.
  const std::optional<base::Version> version = FindNewestVersionDir(bin);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->GetString(), SAMPLE_VERSION);
  const FilePath version_dir = bin.Append(base::UTF8ToUTF16(SAMPLE_VERSION));
  for (const char16_t* name :
       {u"lumora.dll", u"resources.pak", u"Locales\\en-US.pak",
        u"VisualElements\\Logo.png", u"VisualElements\\SmallLogo.png",
        u"notification_helper.exe", u"elevation_service.exe"}) {
    EXPECT_TRUE(base::PathExists(version_dir.Append(name)))
        << base::UTF16ToUTF8(name);
  }
  // The two executables sit at the top of the bin folder, outside the version directory, and carry
  // the version in their version resources.
  for (const char16_t* name : {u"lumora.exe", u"lumora_proxy.exe"}) {
    const auto info =
        base::FileVersionInfo::CreateFileVersionInfo(bin.Append(name));
    ASSERT_TRUE(info) << base::UTF16ToUTF8(name);
    EXPECT_EQ(base::UTF16ToUTF8(info->product_version()), SAMPLE_VERSION);
  }
}

}  // namespace
}  // namespace installer

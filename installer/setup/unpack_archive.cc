/*
 * Finds the browser archive for an install and unpacks it into the given directory. When no
 * uncompressed-archive switch is given, a packed archive (the one named by install-archive, or
 * else the fixed name beside the set-up) is unpacked first, which yields the browser archive's
 * path. If that yields nothing, the browser archive is looked for beside the set-up. The browser
 * archive is then unpacked into the same directory and its path returned, and each failure after
 * the switch check writes the installer result and returns its status.
 */
#include "installer/setup/unpack_archive.h"

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/lzma_util.h"
#include "installer/util/string_table.h"

namespace installer {
namespace {

constexpr char kInstallArchiveSwitch[] = "install-archive";
constexpr char kUncompressedArchiveSwitch[] = "uncompressed-archive";
constexpr char16_t kPackedArchive[] = u"lumora.packed.7z";
constexpr char16_t kBrowserArchive[] = u"lumora.7z";

}  // namespace

UnpackArchiveResult UnpackArchive(const base::FilePath& unpack_path,
                                  const base::FilePath& setup_exe,
                                  const base::CommandLine& command_line,
                                  InstallerState& installer_state) {
  const base::FilePath install_archive =
      command_line.GetSwitchValuePath(kInstallArchiveSwitch);
  base::FilePath browser_archive =
      command_line.GetSwitchValuePath(kUncompressedArchiveSwitch);
  // Both switches at once are rejected before anything is written, so this status leaves no
  // installer result.
  if (!install_archive.empty() && !browser_archive.empty()) {
    LOG(ERROR) << "A compressed archive and an uncompressed archive were both "
                  "provided. This is unsupported. Please provide one archive.";
    return kInvalidArgument;
  }

  const base::FilePath setup_dir = setup_exe.DirName();
  if (browser_archive.empty()) {
    // install-archive overrides the default packed path, and it is consulted only when no
    // uncompressed archive was named.
    const base::FilePath packed_archive = install_archive.empty()
                                              ? setup_dir.Append(kPackedArchive)
                                              : install_archive;
    if (base::PathExists(packed_archive)) {
      VLOG(1) << "Installing Lumora from compressed archive "
              << packed_archive.AsUTF8Unsafe();
      installer_state.SetStage(UNCOMPRESSING);
      // The packed unpack reports the inner archive's path through browser_archive; that archive
      // lands in unpack_path, so the next step unpacks from there.
      const UnPackStatus status = LzmaUtil::UnPackArchive(
          packed_archive, unpack_path, &browser_archive);
      RecordUnpackStatus(status, COMPRESSED_ARCHIVE);
      if (status != UNPACK_NO_ERROR) {
        installer_state.WriteInstallerResult(
            kPackedArchiveUnpackFailed, kMessageUncompressionFailed, nullptr);
        return kPackedArchiveUnpackFailed;
      }
    } else if (!install_archive.empty()) {
      LOG(ERROR) << kInstallArchiveSwitch << "="
                 << install_archive.AsUTF8Unsafe() << " not found.";
    }
  }

  if (browser_archive.empty()) {
    browser_archive = setup_dir.Append(kBrowserArchive);
    if (!base::PathExists(browser_archive)) {
      LOG(ERROR) << "Cannot install Lumora without an uncompressed archive.";
      installer_state.WriteInstallerResult(kInvalidArchive,
                                           kMessageInvalidArchive, nullptr);
      return kInvalidArchive;
    }
  }

  // UNPACKING is set before the second unpack however browser_archive was found.
  installer_state.SetStage(UNPACKING);
  const UnPackStatus status =
      LzmaUtil::UnPackArchive(browser_archive, unpack_path, nullptr);
  RecordUnpackStatus(status, UNCOMPRESSED_ARCHIVE);
  if (status != UNPACK_NO_ERROR) {
    installer_state.WriteInstallerResult(kBrowserArchiveUnpackFailed,
                                         kMessageUncompressionFailed, nullptr);
    return kBrowserArchiveUnpackFailed;
  }
  // This is the switch's own path, the path beside the set-up, or the path inside unpack_path that
  // the packed step produced.
  return browser_archive;
}

}  // namespace installer

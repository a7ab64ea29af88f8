/*
 * Builds the visual elements manifest text from a fixed template and writes it as a new file in
 * the target directory, as one undoable step of a work item list. ManifestText fills the
 * template's six markers in turn with the version's elements directory and the logo suffix. DoImpl
 * calls it, creates the file exclusively and records in created_ whether a file of this item's
 * making may now exist. RollbackImpl reads created_ to decide whether there is anything to delete.
 */
#include "installer/setup/generate_visual_elements_manifest_work_item.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/product/install_details.h"

namespace installer {

namespace {

// DoImpl and RollbackImpl both append this name to target_path_, so they address the same file.
constexpr char16_t kManifestName[] = u"lumora.VisualElementsManifest.xml";

// Six "%s": the elements directory and the logo suffix, three times.
constexpr std::string_view kManifestTemplate =
    "<Application xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\r\n"
    "  <VisualElements\r\n"
    "      ShowNameOnSquare150x150Logo='on'\r\n"
    "      Square150x150Logo='%s\\Logo%s.png'\r\n"
    "      Square70x70Logo='%s\\SmallLogo%s.png'\r\n"
    "      Square44x44Logo='%s\\SmallLogo%s.png'\r\n"
    "      ForegroundText='light'\r\n"
    "      BackgroundColor='#5F6368'/>\r\n"
    "</Application>\r\n";
// Fixes the template's length, so any edit to the text must update this count and the size the
// unit test derives from it.
static_assert(kManifestTemplate.size() == 338);

}  // namespace

GenerateVisualElementsManifestWorkItem::GenerateVisualElementsManifestWorkItem(
    const base::FilePath& target_path, const base::Version& version)
    : target_path_(target_path), version_(version) {}

GenerateVisualElementsManifestWorkItem::
    ~GenerateVisualElementsManifestWorkItem() = default;

// static
std::string GenerateVisualElementsManifestWorkItem::ManifestText(
    const base::Version& version, const std::string& logo_suffix) {
  // Relative to the manifest's directory.
  const std::string elements_dir = version.GetString() + "\\VisualElements";
  // The substitutes are inserted literally, never read as formats.
  std::string text;
  // The markers come in pairs, directory first: the first, third and fifth receive elements_dir
  // and the others receive logo_suffix.
  bool directory_next = true;
  size_t start = 0;
  for (size_t at = kManifestTemplate.find("%s"); at != std::string_view::npos;
       at = kManifestTemplate.find("%s", start)) {
    text.append(kManifestTemplate.substr(start, at - start));
    text.append(directory_next ? elements_dir : logo_suffix);
    directory_next = !directory_next;
    start = at + 2;
  }
  // Adds the tail after the last marker, which is the closing tag, or the whole template if it
  // held no marker.
  text.append(kManifestTemplate.substr(start));
  return text;
}

bool GenerateVisualElementsManifestWorkItem::DoImpl() {
  const std::string text = ManifestText(
      version_,
      base::WideToUTF8(GetProcessInstallDetails()->mode().logo_suffix));
  const base::FilePath path = target_path_.Append(kManifestName);

  // FLAG_CREATE_NEW makes Do fail when a manifest already exists, and since created_ then stays
  // false, the rollback leaves that file alone. FLAG_CAN_DELETE_ON_CLOSE is what allows the later
  // DeleteOnClose call.
  base::File file(path, base::File::FLAG_CREATE_NEW | base::File::FLAG_WRITE |
                            base::File::FLAG_CAN_DELETE_ON_CLOSE |
                            base::File::FLAG_EXCLUSIVE_READ |
                            base::File::FLAG_EXCLUSIVE_WRITE |
                            base::File::FLAG_SHARE_DELETE |
                            base::File::FLAG_SEQUENTIAL_SCAN);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Failed creating " << path.AsUTF8Unsafe();
    return false;
  }
  // Set before the write, so that a file left behind by a failed write is still removed by the
  // rollback.
  created_ = true;
  const bool written = file.WriteAtCurrentPosAndCheck(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (written) {
    VLOG(1) << "Generated " << path.AsUTF8Unsafe();
  } else {
    PLOG(ERROR) << "Failed writing " << path.AsUTF8Unsafe();
    // No partial manifest stays behind; when the file cannot be marked for
    // deletion, the rollback removes it.
    if (file.DeleteOnClose(true)) created_ = false;
  }
  file.Close();
  return written;
}

void GenerateVisualElementsManifestWorkItem::RollbackImpl() {
  // Nothing is deleted when creation failed or when the failed write's file was already marked to
  // go on close.
  if (!created_) return;
  const base::FilePath path = target_path_.Append(kManifestName);
  if (base::DeleteFile(path)) {
    // Cleared so that a repeated rollback does nothing.
    created_ = false;
    return;
  }
  // The Start menu would show the tiles of a version that is not there.
  PLOG(ERROR) << "Failed deleting " << path.AsUTF8Unsafe();
  // The file stays, and the item reports its rollback as incomplete, so the list's
  // rollback_complete() returns false.
  set_rollback_incomplete();
}

}  // namespace installer

// Writes the visual elements manifest beside the browser's executable: the
// Start menu reads the tile's logos and colours from it. The logos are those
// of the new version's "VisualElements" directory.
#ifndef INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_
#define INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_

#include <string>

#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/util/work_item.h"

namespace installer {

class GenerateVisualElementsManifestWorkItem : public WorkItem {
 public:
  GenerateVisualElementsManifestWorkItem(const base::FilePath& target_path,
                                         const base::Version& version);
  ~GenerateVisualElementsManifestWorkItem() override;

  // The manifest's text for |version| and the logo file name |logo_suffix|.
  static std::string ManifestText(const base::Version& version,
                                  const std::string& logo_suffix);

 private:
  // Creates the manifest; fails when one exists already.
  bool DoImpl() override;
  // Deletes the manifest when this item created it.
  void RollbackImpl() override;

  const base::FilePath target_path_;
  const base::Version version_;
  // This item created the manifest, which may still be there (also after a
  // failed write).
  bool created_ = false;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_GENERATE_VISUAL_ELEMENTS_MANIFEST_WORK_ITEM_H_

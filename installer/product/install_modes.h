// The install mode: one constant record that names the product on the
// machine (application name, ProgIDs, URL scheme, Active Setup and COM ids,
// icons). This product has exactly one mode; everything that needs one of
// these names asks the current install details for it (install_details.h).
#ifndef INSTALLER_PRODUCT_INSTALL_MODES_H_
#define INSTALLER_PRODUCT_INSTALL_MODES_H_

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

namespace installer {

struct InstallModeConstants {
  // The record's own byte size.
  uint64_t record_size;
  int32_t mode_index;
  // The switch that selects this mode on a child's command line; empty for
  // the primary mode.
  const char* mode_switch;
  const char16_t* install_suffix;
  const char16_t* logo_suffix;
  const char16_t* app_guid;
  const char16_t* app_name;
  const char16_t* app_id;
  const char16_t* html_prog_id_prefix;
  const char16_t* html_prog_id_description;
  const char* url_scheme;
  const char16_t* pdf_prog_id_prefix;
  const char16_t* pdf_prog_id_description;
  const char16_t* active_setup_guid;
  win32::GUID toast_activator_clsid;
  win32::GUID elevation_clsid;
  win32::GUID elevation_iid;
  win32::GUID elevation_iid_2;
  win32::GUID tracing_clsid;
  win32::GUID tracing_iid;
  win32::GUID tracing_iid_2;
  const char16_t* default_channel;
  int32_t channel_kind;
  bool supports_system_level;
  bool supports_default_browser;
  int32_t app_icon_index;
  int32_t app_icon_resource_id;
  int32_t html_doc_icon_index;
  int32_t pdf_doc_icon_index;
  const char16_t* sandbox_sid_prefix;
};

// The index of the primary (and only) mode in kInstallModes.
inline constexpr int kPrimaryInstallModeIndex = 0;
inline constexpr size_t kInstallModeCount = 1;
extern const InstallModeConstants kInstallModes[kInstallModeCount];

// The company word and the product name as they appear in paths:
// "<company>\<product><install suffix>".
inline constexpr char16_t kCompanyPathName[] = u"Quisk";
inline constexpr char16_t kProductPathName[] = u"QUISK Browser";

// The version of this release of the set-up.
inline constexpr char kProductVersion[] = "153.0.8010.52";

}  // namespace installer

#endif  // INSTALLER_PRODUCT_INSTALL_MODES_H_

// The install details: which install mode, channel and level the running
// process serves. They are fixed once at start-up and then read, through
// the accessors below, by every part of the set-up and of the toolkit. The
// derived names (registry paths, service names) come from the same record.
#ifndef INSTALLER_PRODUCT_INSTALL_DETAILS_H_
#define INSTALLER_PRODUCT_INSTALL_DETAILS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installer/product/install_modes.h"
#include "win32/types.h"

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

// Where the channel of the details came from.
enum class ChannelOrigin : int32_t {
  kInstallMode = 0,
  // The process's own "channel" switch.
  kOverride = 1,
};

// The plain-data view of the details; its strings point into the
// ProcessInstallDetails that embeds it.
struct InstallDetailsPayload {
  uint64_t size;
  const char* product_version;
  const InstallModeConstants* mode;
  const char16_t* channel;
  size_t channel_length;
  ChannelOrigin channel_origin;
  // The override text when the origin is kOverride; else null.
  const char16_t* channel_override;
  const char16_t* update_ap;
  const char16_t* update_cohort_name;
  bool system_level;
  bool is_extended_channel;
};

class ProcessInstallDetails {
 public:
  // Details for |mode| with every string empty, not at system level.
  explicit ProcessInstallDetails(const InstallModeConstants& mode);
  ProcessInstallDetails(const ProcessInstallDetails&) = delete;
  ProcessInstallDetails& operator=(const ProcessInstallDetails&) = delete;
  virtual ~ProcessInstallDetails();

  const InstallDetailsPayload& payload() const { return *payload_; }
  const InstallModeConstants& mode() const { return *payload_->mode; }
  std::u16string_view channel() const {
    return {payload_->channel, payload_->channel_length};
  }
  ChannelOrigin channel_origin() const { return payload_->channel_origin; }
  // Empty unless the channel came from an override.
  std::u16string_view channel_override() const {
    return payload_->channel_override ? std::u16string_view(channel_override_)
                                      : std::u16string_view();
  }
  const std::u16string& update_ap() const { return update_ap_; }
  const std::u16string& update_cohort_name() const {
    return update_cohort_name_;
  }
  bool system_level() const { return payload_->system_level; }
  bool is_extended_channel() const { return payload_->is_extended_channel; }

  void set_mode(const InstallModeConstants& mode) { payload_->mode = &mode; }
  void set_channel(std::u16string channel);
  // kOverride keeps |override_text| and points the payload at it; any other
  // origin clears the override.
  void set_channel_origin(ChannelOrigin origin, std::u16string override_text);
  void set_update_ap(std::u16string ap);
  void set_update_cohort_name(std::u16string name);
  void set_system_level(bool system_level) {
    payload_->system_level = system_level;
  }
  void set_is_extended_channel(bool extended) {
    payload_->is_extended_channel = extended;
  }

 private:
  InstallDetailsPayload* const payload_;
  std::u16string channel_;
  std::u16string channel_override_;
  std::u16string update_ap_;
  std::u16string update_cohort_name_;
  InstallDetailsPayload embedded_payload_;
};

// Where a process's channel comes from, and what goes with it.
struct ChannelSelection {
  std::u16string channel;
  ChannelOrigin origin = ChannelOrigin::kInstallMode;
  bool is_extended = false;
  std::u16string update_ap;
  std::u16string update_cohort_name;
};

// The channel of |mode| for a process at the given level, with the value of
// its "channel" switch when it has one.
ChannelSelection
DetermineChannel(const InstallModeConstants& mode, bool system_level,
                 const std::optional<std::u16string>& channel_override);

// The details for a process started with |command_line| at the given level.
// The product has a single mode whose channel is always empty: a "channel"
// switch does not change it.
std::unique_ptr<ProcessInstallDetails>
MakeInstallDetails(const base::CommandLine& command_line, bool system_level);

// Makes |details| the process's current details, destroying the previous
// ones.
void SetProcessInstallDetails(std::unique_ptr<ProcessInstallDetails> details);
// As above, but hands the previous details back (tests restore them).
std::unique_ptr<ProcessInstallDetails> SwapProcessInstallDetailsForTesting(
    std::unique_ptr<ProcessInstallDetails> details);
// The current details; null until start-up set them.
const ProcessInstallDetails* GetProcessInstallDetails();

// The accessors below read the current details, which must be set.
bool InstallDetailsIsSystemLevel();
// "extended" when |want_extended| and the details are on the extended
// channel; else the channel.
std::u16string GetChannelName(bool want_extended);

std::u16string InstallModeAppName();
const char16_t* InstallModeAppId();
const char16_t* InstallModeHtmlProgIdPrefix();
const char16_t* InstallModeHtmlProgIdDescription();
const char* InstallModeUrlScheme();
const char16_t* InstallModePdfProgIdPrefix();
const char16_t* InstallModePdfProgIdDescription();
const win32::GUID* InstallModeToastActivatorClsid();
const win32::GUID* InstallModeElevationClsid();
const win32::GUID* InstallModeElevationIid();
win32::GUID InstallModeElevationIid2();
const win32::GUID* InstallModeTracingClsid();
const win32::GUID* InstallModeTracingIid();
win32::GUID InstallModeTracingIid2();
bool InstallModeSupportsDefaultBrowser();
int InstallModeAppIconIndex();
int InstallModeHtmlDocIconIndex();
int InstallModePdfDocIconIndex();

// Appends "<company>\<product>" to |path|, then the mode's install suffix
// when |include_suffix|.
void AppendProductPathName(const InstallModeConstants& mode,
                           bool include_suffix, std::u16string* path);
// "Quisk\QUISK Browser" + install suffix.
std::u16string GetProductPathName();
// "Software\Quisk\QUISK Browser" + install suffix: the per-product key under
// HKEY_CURRENT_USER.
std::u16string GetProductRegistryPath();
// The product state key ("Software\QUISK Browser"), under HKEY_CURRENT_USER
// or HKEY_LOCAL_MACHINE by level, always in the 32-bit view.
std::u16string GetProductStateKeyPath();
std::u16string GetProductStateKeyPathFor(const ProcessInstallDetails& details);
// The state key does not depend on the app guid; the parameter stays so
// that every mode builds its key through one function.
std::u16string BuildProductStateKeyPath(std::u16string_view app_guid);
std::u16string GetUninstallKeyPath();
std::u16string GetActiveSetupKeyPath();
std::u16string GetElevationServiceDisplayName();
// The display name without any whitespace.
std::u16string GetElevationServiceName();
std::u16string GetTracingServiceDisplayName();
std::u16string GetTracingServiceName();

}  // namespace installer

#endif  // INSTALLER_PRODUCT_INSTALL_DETAILS_H_

/*
 * Keeps the process's install details in one heap record behind a global pointer, builds that
 * record from the command line, and derives names and registry paths from its install mode.
 * MakeInstallDetails creates a ProcessInstallDetails for the primary mode, asks DetermineChannel
 * for the channel, fills the record through its setters and returns it for
 * SetProcessInstallDetails to install. Each setter that stores a string also repoints the embedded
 * plain-data payload at the stored copy, so the payload and the strings stay in step. Every
 * accessor below reads through Details(), so the record must be set first.
 */
#include "installer/product/install_details.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/command_line.h"

namespace installer {

namespace {

constexpr char kChannelSwitch[] = "channel";

// Owned by the process and never destroyed at exit: readers may run during
// teardown.
ProcessInstallDetails* g_details = nullptr;

// These fix both layouts, so any change to the mode record or the payload fails the build instead
// of silently changing what readers of payload() see.
static_assert(sizeof(InstallModeConstants) == 264);
static_assert(sizeof(InstallDetailsPayload) == 80);

// Reading before SetProcessInstallDetails, or after a swap to null, stops the process at the CHECK
// instead of dereferencing null.
const ProcessInstallDetails& Details() {
  CHECK(g_details);
  return *g_details;
}

const InstallModeConstants& Mode() { return Details().mode(); }

// Drops only these six ASCII whitespace characters, so "A B Service" becomes "ABService"; other
// characters are kept.
std::u16string WithoutWhitespace(std::u16string text) {
  std::erase_if(text, [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' ||
           c == u'\r';
  });
  return text;
}

}  // namespace

// payload_ only takes the address of embedded_payload_, which is zeroed by the {}, so system_level
// and is_extended_channel start false and channel_override null. The body runs after every string
// member exists, so each c_str() points at a live empty buffer.
ProcessInstallDetails::ProcessInstallDetails(const InstallModeConstants& mode)
    : payload_(&embedded_payload_), embedded_payload_{} {
  embedded_payload_.size = sizeof(InstallDetailsPayload);
  embedded_payload_.product_version = kProductVersion;
  embedded_payload_.mode = &mode;
  embedded_payload_.channel = channel_.c_str();
  embedded_payload_.channel_length = 0;
  embedded_payload_.channel_origin = ChannelOrigin::kInstallMode;
  embedded_payload_.update_ap = update_ap_.c_str();
  embedded_payload_.update_cohort_name = update_cohort_name_.c_str();
}

ProcessInstallDetails::~ProcessInstallDetails() = default;

void ProcessInstallDetails::set_channel(std::u16string channel) {
  // The pointer and length are refreshed after the move because the stored string may now own a
  // different buffer than the payload last pointed at.
  channel_ = std::move(channel);
  payload_->channel = channel_.c_str();
  payload_->channel_length = channel_.size();
}

void ProcessInstallDetails::set_channel_origin(ChannelOrigin origin,
                                               std::u16string override_text) {
  payload_->channel_origin = origin;
  // Only kOverride keeps the text; any other origin drops it and nulls the pointer, which is what
  // channel_override() tests.
  if (origin == ChannelOrigin::kOverride) {
    channel_override_ = std::move(override_text);
    payload_->channel_override = channel_override_.c_str();
  } else {
    channel_override_.clear();
    payload_->channel_override = nullptr;
  }
}

void ProcessInstallDetails::set_update_ap(std::u16string ap) {
  // As in set_channel: store the string first, then repoint the payload at the stored buffer.
  update_ap_ = std::move(ap);
  payload_->update_ap = update_ap_.c_str();
}

void ProcessInstallDetails::set_update_cohort_name(std::u16string name) {
  update_cohort_name_ = std::move(name);
  payload_->update_cohort_name = update_cohort_name_.c_str();
}

ChannelSelection
DetermineChannel(const InstallModeConstants& mode, bool system_level,
                 const std::optional<std::u16string>& channel_override) {
  // The one mode of this product has no channels: neither the level nor an
  // override gives it one.
  (void)mode;
  (void)system_level;
  (void)channel_override;
  // A default selection: empty channel, origin kInstallMode, not extended, empty update ap and
  // cohort name.
  return ChannelSelection{};
}

std::unique_ptr<ProcessInstallDetails>
MakeInstallDetails(const base::CommandLine& command_line, bool system_level) {
  const InstallModeConstants& mode = kInstallModes[kPrimaryInstallModeIndex];
  auto details = std::make_unique<ProcessInstallDetails>(mode);
  details->set_system_level(system_level);

  std::optional<std::u16string> channel_override;
  if (command_line.HasSwitch(kChannelSwitch)) {
    channel_override = command_line.GetSwitchValueNative(kChannelSwitch);
  }
  ChannelSelection selection =
      DetermineChannel(mode, system_level, channel_override);
  details->set_channel(std::move(selection.channel));
  // The override text is passed on only when the selection says kOverride; since DetermineChannel
  // never does, the record's override always ends up cleared.
  details->set_channel_origin(selection.origin,
                              selection.origin == ChannelOrigin::kOverride
                                  ? channel_override.value_or(std::u16string())
                                  : std::u16string());
  details->set_is_extended_channel(selection.is_extended);
  details->set_update_ap(std::move(selection.update_ap));
  details->set_update_cohort_name(std::move(selection.update_cohort_name));
  return details;
}

void SetProcessInstallDetails(std::unique_ptr<ProcessInstallDetails> details) {
  // The previous record comes back from the swap and is destroyed when that returned pointer is
  // discarded.
  SwapProcessInstallDetailsForTesting(std::move(details));
}

std::unique_ptr<ProcessInstallDetails> SwapProcessInstallDetailsForTesting(
    std::unique_ptr<ProcessInstallDetails> details) {
  // Ownership of the old record moves into the returned pointer and the new one is released into
  // the global; passing null leaves the process without details.
  std::unique_ptr<ProcessInstallDetails> previous(g_details);
  g_details = details.release();
  return previous;
}

const ProcessInstallDetails* GetProcessInstallDetails() { return g_details; }

bool InstallDetailsIsSystemLevel() { return Details().system_level(); }

std::u16string GetChannelName(bool want_extended) {
  // "extended" needs both the caller's request and the record's flag; otherwise the channel view
  // is copied.
  if (want_extended && Details().is_extended_channel()) return u"extended";
  return std::u16string(Details().channel());
}

std::u16string InstallModeAppName() { return Mode().app_name; }
const char16_t* InstallModeAppId() { return Mode().app_id; }
const char16_t* InstallModeHtmlProgIdPrefix() {
  return Mode().html_prog_id_prefix;
}
const char16_t* InstallModeHtmlProgIdDescription() {
  return Mode().html_prog_id_description;
}
const char* InstallModeUrlScheme() { return Mode().url_scheme; }
const char16_t* InstallModePdfProgIdPrefix() {
  return Mode().pdf_prog_id_prefix;
}
const char16_t* InstallModePdfProgIdDescription() {
  return Mode().pdf_prog_id_description;
}
// These point into the current mode record, so they stay valid only as long as that record; the
// two accessors ending in 2 return copies.
const win32::GUID* InstallModeToastActivatorClsid() {
  return &Mode().toast_activator_clsid;
}
const win32::GUID* InstallModeElevationClsid() {
  return &Mode().elevation_clsid;
}
const win32::GUID* InstallModeElevationIid() { return &Mode().elevation_iid; }
win32::GUID InstallModeElevationIid2() { return Mode().elevation_iid_2; }
const win32::GUID* InstallModeTracingClsid() { return &Mode().tracing_clsid; }
const win32::GUID* InstallModeTracingIid() { return &Mode().tracing_iid; }
win32::GUID InstallModeTracingIid2() { return Mode().tracing_iid_2; }
bool InstallModeSupportsDefaultBrowser() {
  return Mode().supports_default_browser;
}
int InstallModeAppIconIndex() { return Mode().app_icon_index; }
int InstallModeHtmlDocIconIndex() { return Mode().html_doc_icon_index; }
int InstallModePdfDocIconIndex() { return Mode().pdf_doc_icon_index; }

void AppendProductPathName(const InstallModeConstants& mode,
                           bool include_suffix, std::u16string* path) {
  // Nothing is inserted before the company name, and the suffix follows the product name with no
  // separator.
  path->append(kCompanyPathName);
  path->push_back(u'\\');
  path->append(kProductPathName);
  if (include_suffix) path->append(mode.install_suffix);
}

std::u16string GetProductPathName() {
  std::u16string path;
  AppendProductPathName(Mode(), /*include_suffix=*/true, &path);
  return path;
}

std::u16string GetProductRegistryPath() {
  return u"Software\\" + GetProductPathName();
}

std::u16string GetProductStateKeyPath() {
  return GetProductStateKeyPathFor(Details());
}

std::u16string GetProductStateKeyPathFor(const ProcessInstallDetails& details) {
  return BuildProductStateKeyPath(details.mode().app_guid);
}

// The guid is ignored and only the product name is used, with no company part and no install
// suffix.
std::u16string BuildProductStateKeyPath(std::u16string_view app_guid) {
  (void)app_guid;
  return std::u16string(u"Software\\") + kProductPathName;
}

std::u16string GetUninstallKeyPath() {
  // Company and product are joined by a space, not a backslash, and the install suffix follows
  // directly.
  return std::u16string(
             u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
         kCompanyPathName + u" " + kProductPathName + Mode().install_suffix;
}

std::u16string GetActiveSetupKeyPath() {
  return std::u16string(
             u"Software\\Microsoft\\Active Setup\\Installed Components\\") +
         Mode().active_setup_guid;
}

std::u16string GetElevationServiceDisplayName() {
  return std::u16string(Mode().app_name) + u" Elevation Service";
}

std::u16string GetElevationServiceName() {
  // Stripping the display name keeps the service name in step with the app name.
  return WithoutWhitespace(GetElevationServiceDisplayName());
}

std::u16string GetTracingServiceDisplayName() {
  return std::u16string(Mode().app_name) + u" Tracing Service";
}

std::u16string GetTracingServiceName() {
  return WithoutWhitespace(GetTracingServiceDisplayName());
}

}  // namespace installer

/*
 * Decides whether the brand code stored in the client state should be rewritten, and if so adds
 * one work item that writes the new code to "brand" under the product state key in the 32-bit
 * view. Two table lookups run in a fixed order: the managed-device mapping first, then the
 * cloud-management mapping applied to the brand the first step produced. Cloud management counts
 * as present when a usable DM token is stored or an enrollment token is set.
 */
#include "installer/setup/brand_work_items.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/strings/string_util.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

struct BrandPair {
  const char16_t* ordinary;
  const char16_t* other;
};

// Ordinary code, the code of the same distribution on a managed device.
constexpr BrandPair kManagedDeviceBrands[] = {
    {u"QXDA", u"QXDM"},
    {u"QXEA", u"QXEM"},
    {u"QXPA", u"QXPM"},
};

// Ordinary three-letter prefix, the prefix under cloud management; the
// fourth letter of a code is kept.
constexpr BrandPair kCloudManagementPrefixes[] = {
    {u"QXG", u"QXH"}, {u"QXJ", u"QXK"}, {u"QXL", u"QXN"}, {u"QXP", u"QXR"},
    {u"QXS", u"QXT"}, {u"QXU", u"QXV"}, {u"QXW", u"QXY"}, {u"QZA", u"QZB"},
};

// Shares an ordinary prefix yet is never rewritten for cloud management.
constexpr char16_t kNoCloudMappingBrand[] = u"QXGZ";

constexpr size_t kBrandLength = 4;
constexpr win32::DWORD kDmTokenBufferSize = 512;

// A token that the management service left to say that enrolment was
// undone.
constexpr std::string_view kInvalidDmToken = "INVALID_DM_TOKEN";

// False when the key is missing, the read fails, the value is not REG_BINARY or is empty, or its
// whitespace-trimmed text equals the withdrawal marker.
bool IsDmTokenPresent() {
  auto [key, value_name] = InstallUtil::OpenDmTokenRegistryKey(
      /*read_only=*/true, /*browser_location=*/false);
  if (!key.Valid()) return false;

  std::vector<uint8_t> token(kDmTokenBufferSize);
  win32::DWORD size = static_cast<win32::DWORD>(token.size());
  win32::DWORD type = 0;
  win32::LONG result =
      key.ReadValue(value_name.c_str(), token.data(), &size, &type);
  // A token longer than the first buffer makes the read report the needed size; the buffer is
  // resized once and the read is retried.
  if (result == win32::ERROR_MORE_DATA) {
    token.resize(size);
    result = key.ReadValue(value_name.c_str(), token.data(), &size, &type);
  }
  if (result != win32::ERROR_SUCCESS || type != win32::REG_BINARY ||
      size == 0) {
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(token.data()),
                              size);
  return base::TrimWhitespaceASCII(text, base::kTrimAll) != kInvalidDmToken;
}

}  // namespace

// Maps in one direction only: when managed, an ordinary code such as QXDA becomes QXDM, and when
// not managed, QXDM becomes QXDA. A code that is already in the target form, or not in the table,
// gives an empty string.
std::u16string MapBrandForManagedDevice(const std::u16string& brand,
                                        bool managed) {
  for (const BrandPair& pair : kManagedDeviceBrands) {
    if (brand == (managed ? pair.ordinary : pair.other))
      return managed ? pair.other : pair.ordinary;
  }
  return std::u16string();
}

std::u16string MapBrandForCloudManagement(const std::u16string& brand,
                                          bool cloud_managed) {
  // Only four-letter codes are mapped, and QXGZ is excluded even though it starts with QXG.
  if (brand.size() != kBrandLength || brand == kNoCloudMappingBrand)
    return std::u16string();
  for (const BrandPair& pair : kCloudManagementPrefixes) {
    const char16_t* from = cloud_managed ? pair.ordinary : pair.other;
    const char16_t* to = cloud_managed ? pair.other : pair.ordinary;
    // The three-letter prefix is swapped and the fourth letter is kept, e.g. QXGA becomes QXHA
    // when cloud-managed, and back again when not.
    if (base::StartsWith(brand, from)) return to + brand.substr(3);
  }
  return std::u16string();
}

void AddBrandWorkItems(const InstallerState& installer_state,
                       WorkItemList* list) {
  std::u16string brand;
  if (!InstallUtil::GetClientStateBrand(&brand)) return;

  std::u16string result =
      MapBrandForManagedDevice(brand, base::win::IsManagedDevice());
  // An empty result means no mapping applied, so the original brand carries on into the cloud
  // step.
  if (!result.empty()) brand = result;

  const bool cloud_managed =
      IsDmTokenPresent() ||
      !InstallUtil::GetCloudManagementEnrollmentToken().empty();
  const std::u16string cloud_result =
      MapBrandForCloudManagement(brand, cloud_managed);
  // The cloud result wins when present; otherwise any managed-device result stays. For example,
  // QXPA on a managed device with a token becomes QXPM, then QXRM.
  if (!cloud_result.empty()) result = cloud_result;

  // Nothing is written when neither mapping changed the code, such as QXDA on an unmanaged device
  // without any token.
  if (result.empty()) return;
  list->AddSetRegStringValueWorkItem(
      installer_state.root_key(), GetProductStateKeyPath(),
      win32::KEY_WOW64_32KEY, u"brand", result, /*overwrite=*/true);
}

}  // namespace installer

// Keeps the product's brand code in step with how the machine is managed.
// Some codes come in pairs, one for ordinary machines and one for managed
// devices; others change their first three letters when the browser is
// under cloud management. Each install re-derives the code.
#ifndef INSTALLER_SETUP_BRAND_WORK_ITEMS_H_
#define INSTALLER_SETUP_BRAND_WORK_ITEMS_H_

#include <string>

namespace installer {

class InstallerState;
class WorkItemList;

// The code that applies to a device that is (or is not) |managed|, or empty
// when |brand| has no managed-device counterpart.
std::u16string MapBrandForManagedDevice(const std::u16string& brand,
                                        bool managed);

// The code that applies when the browser is (or is not) |cloud_managed|, or
// empty when |brand| has no cloud-management counterpart.
std::u16string MapBrandForCloudManagement(const std::u16string& brand,
                                          bool cloud_managed);

// Adds an item that rewrites "brand" under the product state key when the
// machine's management state calls for another code; nothing otherwise.
void AddBrandWorkItems(const InstallerState& installer_state,
                       WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_BRAND_WORK_ITEMS_H_

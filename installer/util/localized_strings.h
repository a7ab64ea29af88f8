// Messages of the program's string table in the translation the process
// selected (language_selector.h).
#ifndef INSTALLER_UTIL_LOCALIZED_STRINGS_H_
#define INSTALLER_UTIL_LOCALIZED_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace installer {

class StringTableSource;

// The message |base_id| (string_table.h) in the selected translation.
std::u16string GetLocalizedString(int base_id);
// The same with "$1" and onwards replaced by |replacements|.
std::u16string
GetLocalizedStringF(int base_id,
                    const std::vector<std::u16string>& replacements);
// The selected translation's tag.
std::u16string GetLanguageSelected();

// The message |base_id| at translation |offset| of |table|. The process
// stops when the table lacks the string: a complete table never does.
std::u16string LoadLocalizedString(const StringTableSource& table, int base_id,
                                   int offset);

// The install mode's own id for a message that modes may name differently.
int ModeSpecificMessageId(int base_id);

// The res: URL of the licence-agreement page of the selected translation
// in the program's module; empty when the module path is unknown.
std::u16string GetLocalizedEulaResource();
// The licence page's resource name for translation |tag|: "IDR_OEMPG_" +
// the tag upper-cased with "-" as "_" + ".HTML", or "IDR_OEMPG_EN.HTML" when
// the module has no such page.
std::u16string LicencePageResourceName(std::u16string_view tag,
                                       bool module_has_page);

}  // namespace installer

#endif  // INSTALLER_UTIL_LOCALIZED_STRINGS_H_

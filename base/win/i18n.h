// The user-interface languages that the thread prefers.
#ifndef BASE_WIN_I18N_H_
#define BASE_WIN_I18N_H_

#include <string>
#include <vector>

namespace base::win::i18n {

// Appends the thread's preferred UI language names, in order of preference
// (with the user's and the system's fallbacks merged in), to |languages|.
// Returns false when the platform could not say.
bool GetPreferredUILanguageList(std::vector<std::u16string>* languages);

}  // namespace base::win::i18n

#endif  // BASE_WIN_I18N_H_

// Picks the one translation of the string table that a process uses: the
// product's stored language when there is one, else the user's preferred UI
// languages, else en-us.
#ifndef INSTALLER_UTIL_LANGUAGE_SELECTOR_H_
#define INSTALLER_UTIL_LANGUAGE_SELECTOR_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

// One translation of the string table: its lower-case language tag and the
// offset of its messages from their base ids.
struct TranslationEntry {
  std::u16string_view tag;
  int offset;
};

// The program's 82 translations, sorted by tag (offset = position).
std::span<const TranslationEntry> GetTranslations();

class LanguageSelector {
 public:
  // Selects from |candidate| (skipped when empty), then the thread's
  // preferred UI languages. |translations| must be sorted by tag and hold
  // en-us.
  LanguageSelector(std::u16string_view candidate,
                   std::span<const TranslationEntry> translations);
  // Selects from |preferred| alone.
  LanguageSelector(const std::vector<std::u16string>& preferred,
                   std::span<const TranslationEntry> translations);

  // The preferred language (as given) that produced the selection, or
  // "en-us" when the fallback did.
  const std::u16string& matched_candidate() const { return matched_; }
  const std::u16string& selected_translation() const { return selected_; }
  int offset() const { return offset_; }

 private:
  void MatchLanguage(const std::vector<std::u16string>& preferred,
                     std::span<const TranslationEntry> translations);

  std::u16string matched_;
  std::u16string selected_;
  int offset_ = 0;
};

// The language stored for the product ("lang" under the product state key
// of the process's level); empty when absent or unreadable, or before the
// install details are set.
std::u16string ReadStoredLanguage();

// The process's selector, built on first use from the product's stored
// "lang" value and never destroyed.
const LanguageSelector& GetLanguageSelector();

}  // namespace installer

#endif  // INSTALLER_UTIL_LANGUAGE_SELECTOR_H_

/*
 * Chooses one translation from a sorted table of language tags, where each entry's offset is its
 * position. A selector walks an ordered preference list and lower-cases each entry, trying an
 * exact tag and then an alias. Only after every entry fails that does it try a primary-subtag
 * fallback, and it ends at en-us. The list holds the stored product language, when there is one,
 * followed by the user's preferred UI languages, and the process-wide selector is built from these
 * once on first use. The stored language is read from the product state key of the process's level
 * through the 32-bit registry view.
 */
#include "installer/util/language_selector.h"

#include <algorithm>
#include <optional>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/win/i18n.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "win32/advapi32/registry.h"

namespace installer {

namespace {

// Tags are lower-case and strictly increasing, and each offset equals its index; SortedWithOffsets
// below fails the build if either rule breaks, and Find's binary search and the offset lookups
// rely on both.
constexpr TranslationEntry kTranslations[] = {
    {u"af", 0},     {u"am", 1},     {u"ar", 2},      {u"as", 3},
    {u"az", 4},     {u"be", 5},     {u"bg", 6},      {u"bn", 7},
    {u"bs", 8},     {u"ca", 9},     {u"cs", 10},     {u"cy", 11},
    {u"da", 12},    {u"de", 13},    {u"el", 14},     {u"en-gb", 15},
    {u"en-us", 16}, {u"es", 17},    {u"es-419", 18}, {u"et", 19},
    {u"eu", 20},    {u"fa", 21},    {u"fi", 22},     {u"fil", 23},
    {u"fr", 24},    {u"fr-ca", 25}, {u"gl", 26},     {u"gu", 27},
    {u"hi", 28},    {u"hr", 29},    {u"hu", 30},     {u"hy", 31},
    {u"id", 32},    {u"is", 33},    {u"it", 34},     {u"iw", 35},
    {u"ja", 36},    {u"ka", 37},    {u"kk", 38},     {u"km", 39},
    {u"kn", 40},    {u"ko", 41},    {u"ky", 42},     {u"lo", 43},
    {u"lt", 44},    {u"lv", 45},    {u"mk", 46},     {u"ml", 47},
    {u"mn", 48},    {u"mr", 49},    {u"ms", 50},     {u"my", 51},
    {u"ne", 52},    {u"nl", 53},    {u"no", 54},     {u"or", 55},
    {u"pa", 56},    {u"pl", 57},    {u"pt-br", 58},  {u"pt-pt", 59},
    {u"ro", 60},    {u"ru", 61},    {u"si", 62},     {u"sk", 63},
    {u"sl", 64},    {u"sq", 65},    {u"sr", 66},     {u"sr-latn", 67},
    {u"sv", 68},    {u"sw", 69},    {u"ta", 70},     {u"te", 71},
    {u"th", 72},    {u"tr", 73},    {u"uk", 74},     {u"ur", 75},
    {u"uz", 76},    {u"vi", 77},    {u"zh-cn", 78},  {u"zh-hk", 79},
    {u"zh-tw", 80}, {u"zu", 81},
};
static_assert(std::size(kTranslations) == 82);

constexpr bool SortedWithOffsets() {
  for (size_t i = 0; i < std::size(kTranslations); ++i) {
    if (kTranslations[i].offset != static_cast<int>(i)) return false;
    // Strict less-than also rules out duplicate tags.
    if (i > 0 && !(kTranslations[i - 1].tag < kTranslations[i].tag)) {
      return false;
    }
  }
  return true;
}
static_assert(SortedWithOffsets());

// Languages without a translation of their own that read another one.
constexpr struct {
  std::u16string_view language;
  std::u16string_view translation;
} kAliases[] = {
    {u"en-au", u"en-gb"},   {u"en-ca", u"en-gb"}, {u"en-nz", u"en-gb"},
    {u"en-za", u"en-gb"},   {u"es-es", u"es"},    {u"he", u"iw"},
    {u"nb", u"no"},         {u"tl", u"fil"},      {u"zh-chs", u"zh-cn"},
    {u"zh-hans", u"zh-cn"}, {u"zh-sg", u"zh-cn"}, {u"zh-cht", u"zh-tw"},
    {u"zh-hant", u"zh-tw"}, {u"zh-hk", u"zh-tw"}, {u"zh-mo", u"zh-tw"},
};

// The translation of a primary language subtag, when nothing matched more
// closely.
constexpr struct {
  std::u16string_view subtag;
  std::u16string_view translation;
} kPrimaryFallbacks[] = {
    {u"en", u"en-us"},
    {u"es", u"es-419"},
    {u"pt", u"pt-br"},
    {u"zh", u"zh-cn"},
};

// Runs a binary search over the sorted table for an exact tag: for en, lower_bound lands on en-gb,
// which differs, so the result is null and never a near match.
const TranslationEntry* Find(std::span<const TranslationEntry> translations,
                             std::u16string_view tag) {
  auto it = std::lower_bound(translations.begin(), translations.end(), tag,
                             [](const TranslationEntry& e,
                                std::u16string_view t) { return e.tag < t; });
  if (it == translations.end() || it->tag != tag) return nullptr;
  return &*it;
}

// Only ASCII letters change case, and those are the only letters the tags use.
std::u16string Lower(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) c = base::ToLowerASCII(c);
  return lower;
}

}  // namespace

std::u16string ReadStoredLanguage() {
  // Without process install details the level is unknown, so nothing is read.
  if (!GetProcessInstallDetails()) return std::u16string();
  base::win::RegistryKey key;
  std::u16string value;
  // Failing to open the key or to read lang gives an empty string, which the selector treats as no
  // stored language.
  if (key.Open(InstallDetailsIsSystemLevel() ? win32::HKEY_LOCAL_MACHINE
                                             : win32::HKEY_CURRENT_USER,
               GetProductStateKeyPath().c_str(),
               win32::KEY_WOW64_32KEY | win32::KEY_QUERY_VALUE) != 0 ||
      key.ReadValue(u"lang", &value) != 0) {
    return std::u16string();
  }
  return value;
}

namespace {

std::vector<std::u16string> PreferenceList(std::u16string_view candidate) {
  std::vector<std::u16string> preferred;
  // An empty candidate is left out, and a non-empty one is placed first so it is tried before the
  // UI languages.
  if (!candidate.empty()) preferred.emplace_back(candidate);
  base::win::i18n::GetPreferredUILanguageList(&preferred);
  return preferred;
}

}  // namespace

std::span<const TranslationEntry> GetTranslations() { return kTranslations; }

LanguageSelector::LanguageSelector(
    std::u16string_view candidate,
    std::span<const TranslationEntry> translations)
    : LanguageSelector(PreferenceList(candidate), translations) {}

LanguageSelector::LanguageSelector(
    const std::vector<std::u16string>& preferred,
    std::span<const TranslationEntry> translations) {
  MatchLanguage(preferred, translations);
}

void LanguageSelector::MatchLanguage(
    const std::vector<std::u16string>& preferred,
    std::span<const TranslationEntry> translations) {
  const TranslationEntry* found = nullptr;
  const std::u16string* matched = nullptr;

  // The first pass gives each preferred language, in order, an exact lookup and then its alias;
  // the first entry that matches either way wins, so an alias of a later language still beats a
  // primary subtag of an earlier one.
  for (const std::u16string& language : preferred) {
    const std::u16string lower = Lower(language);
    found = Find(translations, lower);
    // Aliases are tried only after the exact lookup fails, so zh-hk keeps its own translation
    // although it is also listed as an alias, and an alias counts only if the table holds its
    // target.
    for (size_t i = 0; !found && i < std::size(kAliases); ++i) {
      if (kAliases[i].language == lower) {
        found = Find(translations, kAliases[i].translation);
      }
    }
    if (found) {
      matched = &language;
      break;
    }
  }

  // The second pass runs only when nothing matched exactly or by alias, and looks up the text
  // before the first dash among the primary fallbacks; with no dash, find gives npos and the whole
  // tag is kept. Example: es-MX becomes es and selects es-419, while sr-latn-rs becomes sr, which
  // has no fallback.
  for (size_t p = 0; !found && p < preferred.size(); ++p) {
    const std::u16string lower = Lower(preferred[p]);
    const std::u16string_view subtag =
        std::u16string_view(lower).substr(0, lower.find(u'-'));
    for (const auto& fallback : kPrimaryFallbacks) {
      if (fallback.subtag == subtag) {
        found = Find(translations, fallback.translation);
        if (found) break;
      }
    }
    if (found) matched = &preferred[p];
  }

  // On this last resort CHECK stops the process if the table lacks en-us, and the matched
  // candidate reads en-us instead of any preferred entry.
  if (!found) {
    found = Find(translations, u"en-us");
    CHECK(found);
    matched_ = u"en-us";
  } else {
    // Copied now, because matched points into the caller's list.
    matched_ = *matched;
  }
  selected_ = std::u16string(found->tag);
  offset_ = found->offset;
}

// The stored language is read only on this first call, so later changes to lang do not affect the
// process's selector.
const LanguageSelector& GetLanguageSelector() {
  // Built once under the language's thread-safe static initialisation and
  // never destroyed.
  static const LanguageSelector* const selector =
      new LanguageSelector(ReadStoredLanguage(), GetTranslations());
  return *selector;
}

}  // namespace installer

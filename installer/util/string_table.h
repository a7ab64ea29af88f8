// The program's string table: every message in 82 translations, laid out as
// string-table resource blocks (16 strings a block, each a 16-bit length
// followed by that many UTF-16 units; block n holds ids (n - 1) * 16 to
// (n - 1) * 16 + 15). A message's id in one translation is its base id plus
// the translation's offset.
#ifndef INSTALLER_UTIL_STRING_TABLE_H_
#define INSTALLER_UTIL_STRING_TABLE_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace installer {

inline constexpr int kTranslationCount = 82;
// The offset of en-us, the translation every other falls back to.
inline constexpr int kEnUsTranslationOffset = 16;

// Base ids of the messages (the text of translation 0 lies at the base id).
enum MessageId : int {
  kMessageCompanyName = 1600,
  kMessageAppsFolderName = 1682,
  kMessageElevationServiceDescription = 1764,
  kMessageFirewallRuleDescription = 1846,
  kMessageFirewallRuleName = 1928,
  kMessageInstallHigherLevelExists = 2010,
  kMessageInstallFailed = 2092,
  kMessageHigherVersionInstalled = 2174,
  kMessageInsufficientRights = 2256,
  kMessageInvalidArchive = 2338,
  kMessageOsError = 2420,
  kMessageOsNotSupported = 2502,
  kMessageSingletonInUse = 2584,
  kMessageTempDirFailed = 2666,
  kMessageUncompressionFailed = 2748,
  kMessageAppDescription = 2830,
  kMessageProductName = 2912,
  kMessageSameVersionRunning = 2994,
  kMessageShortcutDescription = 3076,
  kMessageTracingServiceDescription = 3158,
};

inline constexpr int kFirstMessageId = kMessageCompanyName;
inline constexpr int kMessageCount = 20;
inline constexpr int kLastMessageId =
    kFirstMessageId + kMessageCount * kTranslationCount - 1;  // 3239

// The en-us text of the message with base id |base_id|; empty for an id
// that is no message's base.
std::u16string_view EnUsMessageText(int base_id);

// Where GetLocalizedString finds its resource blocks.
class StringTableSource {
 public:
  virtual ~StringTableSource() = default;
  // The block numbered |block|; empty when the table has none.
  virtual std::span<const char16_t> FindBlock(uint32_t block) const = 0;
};

// The table compiled into the program. Only en-us texts exist so far: every
// translation slot holds the en-us text of its message.
const StringTableSource& CompiledStringTable();

}  // namespace installer

#endif  // INSTALLER_UTIL_STRING_TABLE_H_

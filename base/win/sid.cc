/*
 * Builds and compares security identifiers kept as a private copy of their bytes. A Sid comes from
 * a raw SID pointer, from a row of a table of well-known layouts, or from SDDL text converted by
 * the platform. Every path ends in the private constructor, which copies GetLengthSid bytes.
 * Comparison and text conversion hand the platform a pointer into those bytes through GetPSID.
 */
#include "base/win/sid.h"

#include <iterator>

#include "base/check.h"
#include "win32/kernel32/local_memory.h"
#include "win32/advapi32/sid.h"

namespace base::win {

namespace {

// One well-known SID: an identifier authority that is zero except for its last byte, followed by
// count sub-authorities taken from the front of sub_authorities, at most two.
struct KnownSidLayout {
  win32::BYTE authority;  // the last byte of the identifier authority
  win32::BYTE count;
  win32::DWORD sub_authorities[2];
};

// Indexed by WellKnownSid.
constexpr KnownSidLayout kKnownSids[] = {
    {0, 1, {0}},        // null
    {1, 1, {0}},        // world
    {3, 1, {0}},        // creator owner
    {5, 1, {2}},        // network
    {5, 1, {3}},        // batch
    {5, 1, {4}},        // interactive
    {5, 1, {6}},        // service
    {5, 1, {7}},        // anonymous
    {5, 1, {10}},       // self
    {5, 1, {11}},       // authenticated users
    {5, 1, {12}},       // restricted code
    {5, 1, {18}},       // local system
    {5, 1, {19}},       // local service
    {5, 1, {20}},       // network service
    {5, 2, {32, 544}},  // built-in administrators
    {5, 2, {32, 545}},  // built-in users
    {5, 2, {32, 546}},  // built-in guests
    {16, 1, {0x0000}},  // untrusted integrity
    {16, 1, {0x1000}},  // low integrity
    {16, 1, {0x2000}},  // medium integrity
    {16, 1, {0x3000}},  // high integrity
    {16, 1, {0x4000}},  // system integrity
    {5, 1, {33}},       // write-restricted code
    {3, 1, {4}},        // owner rights
    {15, 2, {2, 1}},    // all application packages
    {15, 2, {2, 2}},    // all restricted application packages
};

}  // namespace

Sid::Sid(const void* sid, size_t length)
    : sid_(static_cast<const win32::BYTE*>(sid),
           static_cast<const win32::BYTE*>(sid) + length) {}

Sid::~Sid() = default;

// GetLengthSid is asked only once the pointer is known to hold a valid SID.
std::optional<Sid> Sid::FromPSID(const void* sid) {
  win32::PSID psid = const_cast<void*>(sid);
  if (!psid || !win32::IsValidSid(psid)) return std::nullopt;
  return Sid(psid, win32::GetLengthSid(psid));
}

Sid Sid::FromKnownSid(WellKnownSid type) {
  const size_t index = static_cast<size_t>(type);
  // A value past the last row is a programming error and stops the process.
  CHECK(index < std::size(kKnownSids));
  const KnownSidLayout& layout = kKnownSids[index];
  win32::SID_IDENTIFIER_AUTHORITY authority = {{0, 0, 0, 0, 0, 0}};
  authority.Value[5] = layout.authority;
  // The buffer is zeroed and aligned for the DWORD sub-authorities, and SECURITY_MAX_SID_SIZE
  // holds any SID. Example: kBuiltinAdministrators, row 14, gives authority 5 with sub-authorities
  // 32 and 544, that is S-1-5-32-544.
  alignas(win32::DWORD) win32::BYTE buffer[win32::SECURITY_MAX_SID_SIZE] = {};
  CHECK(win32::InitializeSid(buffer, &authority, layout.count));
  for (win32::BYTE i = 0; i < layout.count; ++i) {
    *win32::GetSidSubAuthority(buffer, i) = layout.sub_authorities[i];
  }
  CHECK(win32::IsValidSid(buffer));
  return Sid(buffer, win32::GetLengthSid(buffer));
}

std::vector<Sid> Sid::FromKnownSidVector(
    const std::vector<WellKnownSid>& types) {
  std::vector<Sid> sids;
  sids.reserve(types.size());
  for (WellKnownSid type : types) sids.push_back(FromKnownSid(type));
  return sids;
}

std::optional<std::vector<Sid>> Sid::FromSddlStringVector(
    const std::vector<std::u16string>& sddl_sids) {
  std::vector<Sid> sids;
  sids.reserve(sddl_sids.size());
  for (const std::u16string& text : sddl_sids) {
    win32::PSID converted = nullptr;
    // A string that does not convert ends the whole call: SIDs already converted are dropped and
    // no vector is returned.
    if (!win32::ConvertStringSidToSidW(text.c_str(), &converted)) {
      return std::nullopt;
    }
    std::optional<Sid> sid = FromPSID(converted);
    // The platform allocated the converted SID, so it is freed once copied, and also when FromPSID
    // refused it.
    win32::LocalFree(converted);
    if (!sid) return std::nullopt;
    sids.push_back(std::move(*sid));
  }
  return sids;
}

std::optional<std::u16string> Sid::ToSddlString() const {
  win32::LPWSTR text = nullptr;
  if (!win32::ConvertSidToStringSidW(GetPSID(), &text)) return std::nullopt;
  // The text is copied before the platform's buffer is freed.
  std::u16string result(text);
  win32::LocalFree(text);
  return result;
}

bool Sid::Equal(const void* sid) const {
  win32::PSID other = const_cast<void*>(sid);
  if (!other || !win32::IsValidSid(other)) return false;
  return win32::EqualSid(GetPSID(), other);
}

// Compares SID content with EqualSid, so two separately built Sids with the same bytes are equal.
bool Sid::operator==(const Sid& other) const { return Equal(other.GetPSID()); }

// The pointer points into sid_ and is only good while this Sid keeps those bytes.
void* Sid::GetPSID() const { return const_cast<win32::BYTE*>(sid_.data()); }

}  // namespace base::win

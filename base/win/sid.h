// A security identifier held as its own bytes, laid out as the platform
// lays one out, and the well-known SIDs the program grants access to or
// checks membership of.
#ifndef BASE_WIN_SID_H_
#define BASE_WIN_SID_H_

#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace base::win {

// The numbers are stable: they index the table of well-known SIDs.
enum class WellKnownSid {
  kNull = 0,                               // S-1-0-0
  kWorld = 1,                              // S-1-1-0 (Everyone)
  kCreatorOwner = 2,                       // S-1-3-0
  kNetwork = 3,                            // S-1-5-2
  kBatch = 4,                              // S-1-5-3
  kInteractive = 5,                        // S-1-5-4
  kService = 6,                            // S-1-5-6
  kAnonymous = 7,                          // S-1-5-7
  kSelf = 8,                               // S-1-5-10
  kAuthenticatedUser = 9,                  // S-1-5-11
  kRestrictedCode = 10,                    // S-1-5-12
  kLocalSystem = 11,                       // S-1-5-18
  kLocalService = 12,                      // S-1-5-19
  kNetworkService = 13,                    // S-1-5-20
  kBuiltinAdministrators = 14,             // S-1-5-32-544
  kBuiltinUsers = 15,                      // S-1-5-32-545
  kBuiltinGuests = 16,                     // S-1-5-32-546
  kUntrustedLabel = 17,                    // S-1-16-0
  kLowLabel = 18,                          // S-1-16-4096
  kMediumLabel = 19,                       // S-1-16-8192
  kHighLabel = 20,                         // S-1-16-12288
  kSystemLabel = 21,                       // S-1-16-16384
  kWriteRestrictedCode = 22,               // S-1-5-33
  kCreatorOwnerRights = 23,                // S-1-3-4
  kAllApplicationPackages = 24,            // S-1-15-2-1
  kAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
};

class Sid {
 public:
  // A copy of the SID at |sid|; empty for null or an invalid SID.
  static std::optional<Sid> FromPSID(const void* sid);

  static Sid FromKnownSid(WellKnownSid type);
  // The SIDs of |types|, in the same order.
  static std::vector<Sid> FromKnownSidVector(
      const std::vector<WellKnownSid>& types);

  // SIDs from their text ("S-1-5-11", or an account alias such as "WD");
  // empty when any one of them does not convert.
  static std::optional<std::vector<Sid>> FromSddlStringVector(
      const std::vector<std::u16string>& sddl_sids);

  Sid(const Sid&) = default;
  Sid& operator=(const Sid&) = default;
  Sid(Sid&&) = default;
  Sid& operator=(Sid&&) = default;
  ~Sid();

  // The "S-1-..." text; empty when it cannot be formed.
  std::optional<std::u16string> ToSddlString() const;

  Sid Clone() const { return *this; }
  // Whether |sid| is the same SID (false for null or an invalid SID).
  bool Equal(const void* sid) const;
  bool operator==(const Sid& other) const;

  // The bytes, as the platform's calls take a SID. Valid while this lives.
  void* GetPSID() const;

 private:
  explicit Sid(const void* sid, size_t length);

  std::vector<win32::BYTE> sid_;
};

}  // namespace base::win

#endif  // BASE_WIN_SID_H_

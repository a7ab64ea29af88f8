/*
 * Grants access on paths created for the test, then reads each DACL back as text lines and looks
 * for exact entries. A granted directory shows an explicit allow entry with object and container
 * inheritance, and a file below it shows the same mask as an inherited entry. A missing path makes
 * the call fail without blocking a later path, and an empty list succeeds.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/security_descriptor.h"
#include "installer/setup/app_container_access.h"
#include "win32/advapi32/object_security.h"
#include "win32/test/ace_text.h"

namespace installer {
namespace {

using base::FilePath;
using Lines = std::vector<std::string>;

// These must equal the capability SID strings used by the code under test.
constexpr char kFirst[] =
    "S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
    "316187997-3786583170-1043257646";
constexpr char kSecond[] =
    "S-1-15-3-1024-2302894289-466761758-1166120688-1039016420-2430351297-"
    "4240214049-4028510897-3317428798";

Lines DaclOf(const FilePath& path) {
  std::optional<base::win::SecurityDescriptor> sd =
      base::win::SecurityDescriptor::FromFile(path,
                                              win32::DACL_SECURITY_INFORMATION);
  // An unreadable descriptor or DACL yields a single marker line that matches no expected entry,
  // so the checks fail instead of dereferencing null.
  if (!sd || !sd->dacl()) return {"<unreadable>"};
  return win32::test::AclToText(sd->dacl()->get());
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AppContainerAccessTest, GrantsBothCapabilitiesDownTheTree) {
  const FilePath dir(u"C:\\app");
  const FilePath file(u"C:\\app\\1.0\\lumora.dll");
  ASSERT_TRUE(base::CreateDirectory(file.DirName()));
  ASSERT_TRUE(base::WriteFile(file, "dll"));

  ASSERT_TRUE(GrantAppContainerAccess({dir}));
  for (const char* sid : {kFirst, kSecond}) {
    // Explicit OICI entry on the directory itself, and an inherited (ID) entry on the file two
    // levels below it.
    EXPECT_TRUE(Has(DaclOf(dir), std::string("A;OICI;0x1200a9;") + sid));
    EXPECT_TRUE(Has(DaclOf(file), std::string("A;ID;0x1200a9;") + sid));
  }
}

TEST(AppContainerAccessTest, MissingPathFailsWithoutStoppingOthers) {
  const FilePath present(u"C:\\present");
  ASSERT_TRUE(base::CreateDirectory(present));
  // The missing path comes first, so the test shows that the loop still reaches the present one.
  EXPECT_FALSE(GrantAppContainerAccess({FilePath(u"C:\\missing"), present}));
  EXPECT_TRUE(Has(DaclOf(present), std::string("A;OICI;0x1200a9;") + kFirst));
  // Nothing to grant is no failure.
  EXPECT_TRUE(GrantAppContainerAccess({}));
}

}  // namespace
}  // namespace installer

// The test user's registration suffix and the browser's executable at each
// install level, as the shell tests expect them.
#ifndef INSTALLER_UTIL_TEST_SHELL_TEST_PATHS_H_
#define INSTALLER_UTIL_TEST_SHELL_TEST_PATHS_H_

namespace installer::test {

// "." and the unpadded base32 of the MD5 digest of the test user's SID
// "S-1-5-21-1467253921-2817504356-3028640197-1001".
inline constexpr char16_t kSidSuffix[] = u".GDVHVCY5ZOS4OBSIY2ISLRGH5M";
inline constexpr char16_t kSystemExe[] =
    u"C:\\Program Files\\Quisk\\QUISK Browser\\Application\\lumora.exe";
inline constexpr char16_t kUserExe[] =
    u"C:\\Users\\tester\\AppData\\Local\\Quisk\\QUISK "
    u"Browser\\Application\\lumora.exe";

}  // namespace installer::test

#endif  // INSTALLER_UTIL_TEST_SHELL_TEST_PATHS_H_

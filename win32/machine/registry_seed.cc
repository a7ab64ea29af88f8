// What a new hive holds: the machine's Windows installation, the interactive
// user's loaded hive, and a user's standard keys.
#include <string>
#include <string_view>

#include "win32/errors.h"
#include "win32/machine/machine.h"
#include "win32/advapi32/registry.h"
#include "win32/machine/registry_hive.h"
#include "win32/machine/token.h"

namespace win32::registry_internal {

namespace {

// Writes keys and values, remembering the first error.
class Seeder {
 public:
  explicit Seeder(Hive* hive) : hive_(hive) {}

  DWORD error() const { return error_; }

  // Creates the key at |path| (backslash-separated, below the hive's root).
  int64_t Key(std::u16string_view path) {
    // Walks |path| one component at a time from the root, creating or finding each key, so the id
    // of the last component is returned. E.g. "SOFTWARE\\Classes" finds '\\' at 8, makes
    // "SOFTWARE" under the root, then "Classes" under that. An empty path returns kRootKeyId.
    int64_t id = kRootKeyId;
    // Once an error is set the loop stops. Every later Set and Mount is skipped, so the id
    // returned after a failure is never written to.
    while (!path.empty() && error_ == ERROR_SUCCESS) {
      const size_t end = path.find(u'\\');
      KeyRow row;
      bool created = false;
      // CreateChild finds existing keys rather than duplicating them, so paths sharing a prefix,
      // such as the many under SOFTWARE, reuse the same keys.
      error_ = hive_->CreateChild(id, path.substr(0, end), false, false, &row,
                                  &created);
      id = row.id;
      // With no backslash left, substr(0, npos) above took the whole rest as the last component,
      // and the path becomes empty.
      path = end == std::u16string_view::npos ? std::u16string_view()
                                              : path.substr(end + 1);
    }
    return id;
  }

  void String(int64_t key, std::u16string_view name, std::u16string_view text,
              DWORD type = REG_SZ) {
    // The copy supplies the terminating null, and the size counts it: "6.3" is stored as 4
    // char16_t, 8 bytes.
    const std::u16string data(text);
    Set(key, name, type, data.c_str(), (data.size() + 1) * sizeof(char16_t));
  }

  void Dword(int64_t key, std::u16string_view name, DWORD value) {
    // The DWORD's own four bytes are stored, in the host's byte order.
    Set(key, name, REG_DWORD, &value, sizeof(value));
  }

  void Mount(int64_t key, std::u16string_view file) {
    if (error_ == ERROR_SUCCESS) error_ = hive_->SetMount(key, file);
  }

 private:
  void Set(int64_t key, std::u16string_view name, DWORD type, const void* data,
           size_t size) {
    // Only the first error is kept; every write after it is a no-op.
    if (error_ != ERROR_SUCCESS) return;
    error_ = hive_->SetValue(key, name, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size));
  }

  Hive* hive_;
  DWORD error_ = ERROR_SUCCESS;
};

// Used both as the profile's image path and as the folder of its NTUSER.DAT.
std::u16string ProfilePath() { return u"C:\\Users\\" + machine::UserName(); }

void SeedMachine(Seeder& s) {
  s.Key(u"SOFTWARE\\Classes");
  s.Key(u"SOFTWARE\\Clients\\StartMenuInternet");
  s.Key(u"SOFTWARE\\Policies");
  s.Key(u"SOFTWARE\\RegisteredApplications");
  s.Key(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  s.Key(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths");
  // Already made by the Uninstall and App Paths lines above, so this only finds it to get its id.
  const int64_t windows =
      s.Key(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  s.String(windows, u"ProgramFilesDir", u"C:\\Program Files");
  s.String(windows, u"ProgramFilesDir (x86)", u"C:\\Program Files (x86)");
  s.String(windows, u"ProgramW6432Dir", u"C:\\Program Files");
  s.String(windows, u"CommonFilesDir", u"C:\\Program Files\\Common Files");
  // The Wow6432Node copy gives the 32-bit view its own ProgramFilesDir, naming the (x86) folder.
  const int64_t windows32 =
      s.Key(u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion");
  s.String(windows32, u"ProgramFilesDir", u"C:\\Program Files (x86)");
  s.Key(u"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\"
        u"Uninstall");

  // Windows 11 23H2. The product name still says Windows 10, as on every
  // Windows 11 installation; callers tell the two apart by build number.
  const int64_t nt =
      s.Key(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  s.Dword(nt, u"CurrentMajorVersionNumber", 10);
  s.Dword(nt, u"CurrentMinorVersionNumber", 0);
  s.String(nt, u"CurrentVersion", u"6.3");
  s.String(nt, u"CurrentBuildNumber", u"22631");
  s.String(nt, u"CurrentBuild", u"22631");
  s.Dword(nt, u"UBR", 3007);
  s.String(nt, u"DisplayVersion", u"23H2");
  s.String(nt, u"ReleaseId", u"2009");
  s.String(nt, u"ProductName", u"Windows 10 Pro");
  s.String(nt, u"EditionID", u"Professional");
  s.String(nt, u"InstallationType", u"Client");
  s.String(nt, u"CurrentType", u"Multiprocessor Free");
  s.String(nt, u"SystemRoot", u"C:\\Windows");

  const int64_t profiles = s.Key(
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
  s.String(profiles, u"ProfilesDirectory", u"%SystemDrive%\\Users",
           REG_EXPAND_SZ);
  // The profile key is named by the interactive user's SID, matching the key SeedUsers mounts.
  const int64_t user = s.Key(
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
      InteractiveUserSid());
  s.String(user, u"ProfileImagePath", ProfilePath(), REG_EXPAND_SZ);

  s.Key(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  s.Key(u"SYSTEM\\CurrentControlSet\\Services");
}

void SeedUsers(Seeder& s) {
  s.Key(u".DEFAULT\\Software\\Classes");
  // The SID key is created first and then marked as the mount point of the user's NTUSER.DAT.
  s.Mount(s.Key(InteractiveUserSid()), ProfilePath() + u"\\NTUSER.DAT");
}

void SeedUser(Seeder& s) {
  s.Key(u"Software\\Classes");
  s.Key(u"Software\\Microsoft\\Windows\\CurrentVersion");
  const int64_t environment = s.Key(u"Environment");
  // REG_EXPAND_SZ keeps %USERPROFILE% unexpanded in the stored data.
  s.String(environment, u"TEMP", u"%USERPROFILE%\\AppData\\Local\\Temp",
           REG_EXPAND_SZ);
  s.String(environment, u"TMP", u"%USERPROFILE%\\AppData\\Local\\Temp",
           REG_EXPAND_SZ);
}

}  // namespace

DWORD Hive::Seed() {
  Seeder seeder(this);
  // The switch covers all three kinds. It returns the first error any seeding step hit, else
  // ERROR_SUCCESS.
  switch (kind_) {
    case HiveKind::kMachine:
      SeedMachine(seeder);
      break;
    case HiveKind::kUsers:
      SeedUsers(seeder);
      break;
    case HiveKind::kUser:
      SeedUser(seeder);
      break;
  }
  return seeder.error();
}

}  // namespace win32::registry_internal

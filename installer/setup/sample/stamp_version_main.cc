// Gives an executable its version resource, as the browser's build would
// (the sample browser's executables, and setup.exe with the product
// version): stamp_version <absolute host path> <a.b.c.d>.
// Exits with 0, or 1 with a message on standard error.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/version/version_resource.h"

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/') {
    fprintf(stderr, "usage: stamp_version <absolute host path> <a.b.c.d>\n");
    return 1;
  }
  const std::string version = argv[2];
  const std::vector<std::string> parts =
      base::SplitString(version, ".", base::WhitespaceHandling::kKeepWhitespace,
                        base::SplitResult::kSplitWantAll);
  win32::VersionStamp stamp;
  if (parts.size() != 4) {
    fprintf(stderr, "stamp_version: %s is not a four-part version\n",
            version.c_str());
    return 1;
  }
  for (size_t i = 0; i < 4; ++i) {
    unsigned value = 0;
    if (!base::StringToUint(parts[i], &value) || value > 0xFFFF) {
      fprintf(stderr, "stamp_version: bad component in %s\n", version.c_str());
      return 1;
    }
    stamp.file_version[i] = static_cast<uint16_t>(value);
    stamp.product_version[i] = static_cast<uint16_t>(value);
  }
  const std::u16string version16 = base::UTF8ToUTF16(version);
  stamp.strings = {{u"CompanyName", u"QUISK"},
                   {u"ProductName", u"QUISK Browser"},
                   {u"FileVersion", version16},
                   {u"ProductVersion", version16}};
  // The host's "/" is the machine's drive Z:.
  std::u16string path = u"Z:" + base::UTF8ToUTF16(argv[1]);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  if (!win32::StampFileVersion(path, stamp)) {
    fprintf(stderr, "stamp_version: cannot stamp %s\n", argv[1]);
    return 1;
  }
  return 0;
}

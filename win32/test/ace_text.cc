/*
 * Converts access-control lists between test text and packed bytes. AclFromText splits each entry
 * on ';' and checks its type and SID. It maps two-letter flag codes through kFlags, reads the mask
 * and packs the entries with MakeAce and BuildAcl. AclToText parses the bytes and writes the same
 * fields back. Both directions share kFlags, so they use the same codes.
 */
#include "win32/test/ace_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "win32/advapi32/acl.h"
#include "win32/machine/acl_bytes.h"
#include "win32/advapi32/sid.h"
#include "win32/machine/text.h"

namespace win32::test {

namespace {

struct Flag {
  const char* name;
  BYTE bit;
};
constexpr Flag kFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE}, {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
};

// Always returns at least one part: "" gives one empty part, and "A;;1;S" gives four, the second
// of them empty.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(';', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::vector<BYTE> AclFromText(const std::vector<std::string>& entries) {
  AceList list;
  for (const std::string& entry : entries) {
    const std::vector<std::string> parts = Split(entry);
    std::vector<BYTE> sid;
    if (parts.size() != 4 || (parts[0] != "A" && parts[0] != "D") ||
        !StringToSidBytes(Utf8ToUtf16(parts[3]), &sid)) {
      ADD_FAILURE() << "bad entry " << entry;
      continue;
    }
    BYTE flags = 0;
    // Flags are read two characters at a time; unknown pairs and a trailing odd character are
    // ignored, so "OICI" gives OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE.
    for (size_t i = 0; i + 1 < parts[1].size(); i += 2) {
      for (const Flag& flag : kFlags) {
        if (parts[1].compare(i, 2, flag.name) == 0) flags |= flag.bit;
      }
    }
    // Base 0 accepts "0x" hex, a leading-0 octal or decimal.
    const ACCESS_MASK mask = strtoul(parts[2].c_str(), nullptr, 0);
    list.aces.push_back(MakeAce(parts[0] == "A" ? ACCESS_ALLOWED_ACE_TYPE
                                                : ACCESS_DENIED_ACE_TYPE,
                                flags, mask, sid.data()));
  }
  return BuildAcl(list);
}

std::vector<std::string> AclToText(const void* acl) {
  if (!acl) return {"<null>"};
  AceList list;
  if (!ParseAcl(acl, &list)) return {"<invalid>"};
  std::vector<std::string> out;
  for (const std::vector<BYTE>& ace : list.aces) {
    // Byte 0 of an entry is its type and byte 1 its flags.
    std::string text = ace[0] == ACCESS_ALLOWED_ACE_TYPE  ? "A;"
                       : ace[0] == ACCESS_DENIED_ACE_TYPE ? "D;"
                                                          : "?;";
    // Flags are written in kFlags order, so an entry given as "CIOI" comes back as "OICI".
    for (const Flag& flag : kFlags) {
      if (ace[1] & flag.bit) text += flag.name;
    }
    char mask[16];
    snprintf(mask, sizeof(mask), ";0x%x;", AceMask(ace));
    text += mask;
    // The SID starts at byte 8, after the four-byte entry header and the four-byte mask.
    text += Utf16ToUtf8(SidToString(ace.data() + 8));
    out.push_back(text);
  }
  return out;
}

}  // namespace win32::test

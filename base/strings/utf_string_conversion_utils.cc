#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

// Second-byte test for the three-byte leads E0-EF, indexed by the lead's low
// nibble: a bit set over the top three bits of the second byte. E0 needs
// A0-BF (no overlong forms), ED needs 80-9F (no encoded surrogates).
constexpr uint8_t kThreeByteSecond[16] = {
    0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x10, 0x30, 0x30,
};

// Second-byte test for the four-byte leads F0-F4, indexed by the second
// byte's high nibble: a bit set over (lead - F0). F0 needs 90-BF (no overlong
// forms), F4 needs 80-8F (nothing above U+10FFFF).
constexpr uint8_t kFourByteSecond[16] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0,
};

constexpr bool IsTrail(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at the start of |s| (|len| > 0 bytes). Sets |*length|
// to the bytes consumed, which for an ill-formed sequence is its maximal
// subpart: the byte that broke it is left for the next call.
uint32_t DecodeOne(const uint8_t* s, size_t len, size_t* length) {
  const uint8_t lead = s[0];
  *length = 1;
  if (lead < 0x80) return lead;

  if (lead >= 0xC2 && lead <= 0xDF) {
    if (len < 2 || !IsTrail(s[1])) return kInvalidCodepoint;
    *length = 2;
    return ((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  }

  if (lead >= 0xE0 && lead <= 0xEF) {
    if (len < 2 || !((kThreeByteSecond[lead & 0x0F] >> (s[1] >> 5)) & 1))
      return kInvalidCodepoint;
    *length = 2;
    if (len < 3 || !IsTrail(s[2])) return kInvalidCodepoint;
    *length = 3;
    return ((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
  }

  if (lead >= 0xF0 && lead <= 0xF4) {
    if (len < 2 || !((kFourByteSecond[s[1] >> 4] >> (lead - 0xF0)) & 1))
      return kInvalidCodepoint;
    *length = 2;
    if (len < 3 || !IsTrail(s[2])) return kInvalidCodepoint;
    *length = 3;
    if (len < 4 || !IsTrail(s[3])) return kInvalidCodepoint;
    *length = 4;
    return ((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) |
           ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
  }

  // 80-C1 and F5-FF never start a sequence.
  return kInvalidCodepoint;
}

// Writes the UTF-8 form of a code point below U+110000; returns the bytes
// written.
size_t EncodeOne(uint32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

}  // namespace

bool ReadUnicodeCharacter(std::string_view src, size_t* char_index,
                          uint32_t* code_point) {
  if (*char_index >= src.size()) return false;
  size_t length = 0;
  *code_point =
      DecodeOne(reinterpret_cast<const uint8_t*>(src.data()) + *char_index,
                src.size() - *char_index, &length);
  *char_index += length - 1;
  return IsValidCodepoint(*code_point);
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output) {
  if (code_point < 0x80) {
    output->push_back(static_cast<char>(code_point));
    return 1;
  }
  const size_t old_size = output->size();
  output->resize(old_size + 4);
  const size_t written = EncodeOne(code_point, output->data() + old_size);
  output->resize(old_size + written);
  return written;
}

bool DecodeUTF8ToUTF16(const char* src, size_t src_len, char16_t* dest,
                       size_t* dest_len) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(src);
  size_t out = *dest_len;
  bool well_formed = true;
  size_t i = 0;
  while (i < src_len) {
    if (in[i] < 0x80) {
      dest[out++] = in[i++];
      continue;
    }
    size_t length = 0;
    const uint32_t code_point = DecodeOne(in + i, src_len - i, &length);
    i += length;
    if (code_point == kInvalidCodepoint) {
      dest[out++] = kReplacementCharacter;
      well_formed = false;
    } else if (code_point > 0xFFFF) {
      dest[out++] = static_cast<char16_t>(0xD7C0 + (code_point >> 10));
      dest[out++] = static_cast<char16_t>(0xDC00 | (code_point & 0x3FF));
    } else {
      dest[out++] = static_cast<char16_t>(code_point);
    }
  }
  *dest_len = out;
  return well_formed;
}

bool EncodeUTF16ToUTF8(const char16_t* src, size_t src_len, char* dest,
                       size_t* dest_len) {
  size_t out = *dest_len;
  bool well_formed = true;
  for (size_t i = 0; i < src_len; ++i) {
    const uint32_t unit = src[i];
    if ((unit & 0xF800) != 0xD800) {
      out += EncodeOne(unit, dest + out);
      continue;
    }
    if (unit <= 0xDBFF && i + 1 < src_len && (src[i + 1] & 0xFC00) == 0xDC00) {
      const uint32_t code_point = (unit << 10) + src[i + 1] - 0x35FDC00;
      out += EncodeOne(code_point, dest + out);
      ++i;
      continue;
    }
    // An unpaired surrogate; only this unit is consumed.
    out += EncodeOne(kReplacementCharacter, dest + out);
    well_formed = false;
  }
  *dest_len = out;
  return well_formed;
}

}  // namespace base

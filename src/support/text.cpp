/*
 * Walks UTF-8 text one character at a time and builds the counting, trimming, cutting and
 * repairing helpers on that walk. decode_at is the single place that judges bytes: it returns the
 * code, the bytes consumed and whether they were well formed, and its callers add the length to
 * their position. append_utf8 is the way back, from code to bytes. The last few functions put
 * numbers and durations into words.
 */
#include "support/text.h"

#include <cstdint>

namespace zun::text {
namespace {

// Every result has a length of at least 1, which is what lets the loops below reach the end of the
// text.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 1;  // bytes consumed; for invalid input, the maximal invalid prefix
  bool valid = false;
};

// Decodes one UTF-8 sequence at `pos`. Invalid input consumes the longest prefix of a
// well-formed sequence (at least one byte), so each invalid run yields one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  // lo and hi bound the second byte only. After E0 and F0 a low second byte would be an overlong
  // form, after ED a high one a surrogate, and after F4 a high one a code above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  // Each further byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC, the
  // euro sign.
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i, false};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start a character: in E2 82 41 the first
    // two bytes are one invalid run and 41 is read next as "A".
    if (b < min || b > max) return {0xFFFD, i, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+FFFD, the replacement used below, takes this branch and becomes EF BF BD.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += decode_at(s, pos).length) ++n;
  return n;
}

std::string truncate(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t kept = 0;
  while (pos < s.size() && kept < max_chars) {
    pos += decode_at(s, pos).length;
    ++kept;
  }
  // Reaching the end means nothing was dropped, so a text of exactly max_chars gets no suffix.
  // Where one is added, it comes on top of max_chars.
  if (pos >= s.size()) return std::string(s);
  std::string out(s.substr(0, pos));
  out += kTruncationSuffix;
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (!d.valid || !is_unicode_space(d.code)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    pos += d.length;
    // An invalid run counts as text, so trimming stops at it and keeps it.
    if (!d.valid || !is_unicode_space(d.code)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (d.valid)
      out.append(s.substr(pos, d.length));
    else
      append_utf8(out, 0xFFFD);
    pos += d.length;
  }
  return out;
}

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is enough, because all bytes of a multi-byte character are 0x80 or above
  // and pass unchanged.
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r')
      append_utf8(out, 0xFFFD);
    else
      out.push_back(c);
  }
  return out;
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string seconds_text(std::chrono::seconds seconds) {
  return counted(static_cast<std::uint64_t>(seconds.count()), "second", "seconds");
}

std::string time_limit_text(std::chrono::seconds limit) {
  const auto seconds = static_cast<std::uint64_t>(limit.count());
  // 600 reads "10 minutes" and 90 reads "90 seconds"; 0 divides evenly too and reads "0 minutes".
  if (seconds % 60 == 0) return counted(seconds / 60, "minute", "minutes");
  return seconds_text(limit);
}

}  // namespace zun::text

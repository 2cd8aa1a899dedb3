/*
 * Walks the text one UTF-8 sequence at a time, copying printable ones and replacing the rest.
 * sequence_length both validates and decodes, so terminal_text judges code points rather than
 * bytes: the control U+009B arrives as the two bytes C2 9B, while a 9B inside a longer character
 * is left alone.
 */
#include "cli/terminal_text.h"

#include <cstdint>

namespace zun::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t at, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 8A decodes to 0x0A, a line feed, but three bytes
  // must give at least 0x800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string terminal_text(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = sequence_length(text, at, code);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 41
      // gives U+FFFD and then A.
      ++at;
      continue;
    }
    if (code == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (code == '\t' || code == '\n' || code == '\v' || code == '\f' || code == '\r') {
      out += ' ';
    } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) {
      out += kReplacement;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace zun::cli

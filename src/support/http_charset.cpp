// Decoding an answer's body from the charset its Content-Type declares.
#include "support/http.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.h"

namespace zun::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a byte from 0x80 up would be where char is
  // signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "charset" parameter of a Content-Type value, lower-cased, without quotes.
std::string charset_of(std::string_view content_type) {
  // Lower-casing the whole value lets the parameter name and the label match in any case; the
  // label tables below hold lower-case entries only. `Text/HTML; Charset="UTF-8"` gives `utf-8`.
  const std::string type = lower(content_type);
  std::size_t pos = 0;
  while ((pos = type.find(';', pos)) != std::string::npos) {
    // Steps over the semicolon, without which the next find would stop at the same place for ever.
    ++pos;
    while (pos < type.size() && (type[pos] == ' ' || type[pos] == '\t')) ++pos;
    // After a closing semicolon `pos` equals the size, which compare still accepts; it throws only
    // beyond that. The first charset parameter found wins.
    if (type.compare(pos, 8, "charset=") == 0) {
      std::size_t start = pos + 8;
      std::size_t end = type.find(';', start);
      std::string value = type.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // The length test keeps a lone quote from being taken for both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  // No label table holds an empty label, so body_text ends up reading the body as UTF-8.
  return {};
}

// Labels that the WHATWG Encoding Standard maps to windows-1252.
bool is_windows_1252(const std::string& label) {
  static const char* const labels[] = {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                                       "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                                       "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"};
  return std::find(std::begin(labels), std::end(labels), label) != std::end(labels);
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80..0x9F; the five unassigned positions map to the C1 control of the same value.
  static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Only a starting size: a byte from 0x80 up grows to two or three bytes in UTF-8.
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Outside 0x80..0x9F the byte's value is its code point: 0xE9 becomes U+00E9, while 0x80 goes
    // through the table and becomes U+20AC, the euro sign.
    text::append_utf8(out, (b >= 0x80 && b < 0xA0) ? high[b - 0x80] : b);
  }
  return out;
}

// Labels of the Encoding Standard's single-byte encodings beyond windows-1252, with
// the name the system converter knows each by.
const char* single_byte_encoding(const std::string& label) {
  struct Entry {
    const char* encoding;
    std::initializer_list<const char*> labels;
  };
  // Labels must be in lower case to match what charset_of returns, and each encoding name must be
  // one that iconv_open accepts.
  static const Entry table[] = {
      {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                      "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                      "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                      "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                      "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                      "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
                      "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      // As in browsers, the ISO-8859-9 and -11 labels read as their Windows supersets.
      {"CP1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                  "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
  };
  for (const Entry& entry : table)
    for (const char* candidate : entry.labels)
      if (label == candidate) return entry.encoding;
  // Tells body_text that the label is not a single-byte one.
  return nullptr;
}

// Single-byte text through the system converter; a byte the encoding does not
// assign becomes U+FFFD. nullopt when the converter does not know the encoding.
std::optional<std::string> decode_with_iconv(const char* encoding, std::string_view bytes) {
  // The target encoding comes first, the source second.
  iconv_t converter = ::iconv_open("UTF-8", encoding);
  // iconv_open reports failure as -1 cast to its type, not as null. body_text then falls back to
  // UTF-8.
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  // iconv's signature asks for a non-const pointer, though it only reads the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Each pass fills the buffer at most once. For 5000 ASCII bytes the first call writes 4096 and
  // stops with E2BIG, which only means the buffer is full; the second writes the other 904.
  while (in_left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t done = ::iconv(converter, &in, &in_left, &next, &room);
    // Comes before the error test, so that text converted ahead of a bad byte keeps its place
    // before the U+FFFD.
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      text::append_utf8(out, 0xFFFD);
      // iconv leaves `in` at the byte it refused. Skipping it keeps the loop moving, and one byte
      // is a whole character in these encodings.
      ++in;
      --in_left;
    }
  }
  ::iconv_close(converter);
  return out;
}

enum class ByteOrder { Little, Big };

// The Encoding Standard's UTF-16 labels; "utf-16" alone means little-endian.
std::optional<ByteOrder> utf16_order(const std::string& label) {
  if (label == "utf-16be" || label == "unicodefffe") return ByteOrder::Big;
  if (label == "utf-16le" || label == "utf-16" || label == "unicode" || label == "unicodefeff" ||
      label == "ucs-2" || label == "csunicode" || label == "iso-10646-ucs-2")
    return ByteOrder::Little;
  // Not a UTF-16 label; body_text tries the single-byte table next.
  return std::nullopt;
}

// A byte order mark decides over the declared order and is dropped; a lone surrogate
// or an odd final byte becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, ByteOrder order) {
  // The bytes FE FF 00 41 give "A" even when the label said little-endian.
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      order = ByteOrder::Little;
      bytes.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      order = ByteOrder::Big;
      bytes.remove_prefix(2);
    }
  }
  // Reads the two bytes at `at`, so callers must make sure that `at + 1` is inside. It sees
  // `order` and `bytes` by reference, as the mark above left them.
  const auto unit = [&](std::size_t at) -> char32_t {
    const auto lo = static_cast<unsigned char>(bytes[order == ByteOrder::Little ? at : at + 1]);
    const auto hi = static_cast<unsigned char>(bytes[order == ByteOrder::Little ? at + 1 : at]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  // The condition stops before an odd last byte, which is dealt with after the loop.
  for (; at + 1 < bytes.size(); at += 2) {
    const char32_t u = unit(at);
    // `at + 3` must be inside for the second half of a pair to be whole; a high surrogate at the
    // very end is therefore a lone one.
    if (u >= 0xD800 && u <= 0xDBFF && at + 3 < bytes.size()) {
      const char32_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = U+1F600.
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this passes the pair's four bytes.
        at += 2;
        continue;
      }
    }
    // A lone surrogate uses up only its own two bytes, so D83D 0041 gives U+FFFD and then "A".
    text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
  }
  if (at < bytes.size()) text::append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

// Picks one decoder by the declared label; whichever it is, the result is UTF-8.
std::string body_text(const Response& response) {
  if (response.body.empty()) return {};
  const std::string charset = charset_of(response.content_type);
  if (is_windows_1252(charset)) return decode_windows_1252(response.body);
  if (const auto order = utf16_order(charset)) return decode_utf16(response.body, *order);
  if (const char* encoding = single_byte_encoding(charset)) {
    // An encoding that the system converter lacks falls through to the UTF-8 reading below instead
    // of failing.
    if (auto decoded = decode_with_iconv(encoding, response.body)) return std::move(*decoded);
  }
  // Also the way for bodies with no charset, with "utf-8", or with a label that no table knows.
  return text::from_utf8_lossy(response.body);
}

}  // namespace zun::http

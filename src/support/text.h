#pragma once
// Text helpers shared by the whole back end. All texts are UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::text {

inline constexpr std::string_view kTruncationSuffix = "\n\n[Report truncated by zun.velto]";

// Keeps the first `max_chars` Unicode scalar values; when anything was dropped the
// suffix above is appended. Never cuts inside a UTF-8 sequence. Invalid bytes count
// as one character each.
std::string truncate(std::string_view text, std::size_t max_chars);

// Number of Unicode scalar values (invalid bytes count as one each).
std::size_t char_count(std::string_view text);

// Removes Unicode white space (White_Space property) from both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_unicode_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// `text` with NUL and every other C0 control character but tab, line feed and carriage
// return replaced by U+FFFD; nothing else changes. For text put into a program
// argument (a C string, which a NUL would cut short).
std::string without_controls(std::string_view text);

// "1 changed file", "3 changed files".
std::string counted(std::uint64_t n, const char* one, const char* many);
// "1800 seconds"; a time limit reads in whole minutes where it is one ("10 minutes").
std::string seconds_text(std::chrono::seconds seconds);
std::string time_limit_text(std::chrono::seconds limit);

}  // namespace zun::text

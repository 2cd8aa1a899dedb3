#pragma once
// The pieces of the agents' failure texts that name a reset time or an HTTP status,
// found by hand rather than with std::regex, whose libstdc++ matcher recurses once per
// character and overflows the stack on long runs of spaces or letters. Each finder
// looks at every occurrence of its opening words, in order, in time linear in the
// text and constant stack; letters match in either case, and "spaces" are ASCII white
// space.
#include <optional>
#include <string_view>

namespace zun::driver {

// A clock time as an agent wrote it; nothing is checked beyond the digits' count.
struct WrittenClockTime {
  std::string_view month;  // "Dec" as written; empty when no date was named
  int day = 0;
  std::optional<int> year = std::nullopt;
  int hour = 0;  // as written, 1 or 2 digits
  int minute = 0;
  bool pm = false;
  std::string_view zone;  // Claude Code's "(Europe/Berlin)"; empty for Codex
};

// The first "resets 4:15pm (UTC)" or "resets Dec 18, 4:15pm (Europe/Berlin)" in `text`:
// resets␣+[month␣+day,?␣+]hour[:mm]␣*(a|p)m␣*(zone), the month 3 to 9 letters.
std::optional<WrittenClockTime> find_claude_reset(std::string_view text);

// The first "try again at 4:24 PM" or "try again at Dec 18th, 2026 4:24 PM":
// try again at␣+[month␣+day[st|nd|rd|th][,?␣+year],?␣+]hour:mm␣*(a|p).?m.
std::optional<WrittenClockTime> find_codex_reset(std::string_view text);

// The status of the first "API Error: 529 …" or "API Error: Request rejected (429) …".
std::optional<int> find_claude_status(std::string_view text);

// The status of the first "unexpected status 503 …" or "last status: 429 …".
std::optional<int> find_codex_status(std::string_view text);

}  // namespace zun::driver

#pragma once
// Recognises the agent runs that ended on a limit or error of the agent's service
// (usage limit with its reset time, a temporary error, a lost sign-in) rather than on
// the work. The structured members of the agents' output decide first; their texts,
// which change between versions, only when those are missing. Every recogniser lives
// here; the finders of clock times and status codes in the texts, in failure_text.h.
#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "supervisor/agent_setback.h"
#include "support/time_zone.h"

namespace zun::driver {

using Clock = std::chrono::system_clock;

// Claude Code's result object of a run that failed. Nothing when it is no error
// result or names none of the three causes.
std::optional<supervisor::AgentSetback> classify_claude_failure(const nlohmann::json& result, Clock::time_point now);

// Codex's last error message of a run that failed (its last `turn.failed` or `error`
// event). `local` is the zone of the clock times Codex prints.
std::optional<supervisor::AgentSetback> classify_codex_failure(std::string_view message, Clock::time_point now,
                                                               const platform::TimeZone& local =
                                                                   platform::TimeZone::local());

// The reset in "… · resets 4:15pm (UTC)" or "… · resets Dec 18, 4:15pm (Europe/Berlin)":
// the clock time in the named zone, the next one at or after `now` (minutes are cut,
// so the minute `now` is in still counts); a date without a year is the next such
// date. Nothing when the text names no reset, an unknown zone, or a moment the clock
// cannot hold.
std::optional<Clock::time_point> claude_reset_time(std::string_view text, Clock::time_point now,
                                                   const std::filesystem::path& zoneinfo =
                                                       platform::TimeZone::default_zoneinfo());

// The reset in "… try again at 4:24 PM." or "… try again at Dec 18th, 2026 4:24 PM.",
// a clock time in `local`. A year's date is taken as named, even when past; nothing
// when the clock cannot hold it.
std::optional<Clock::time_point> codex_reset_time(std::string_view text, Clock::time_point now,
                                                  const platform::TimeZone& local);

}  // namespace zun::driver

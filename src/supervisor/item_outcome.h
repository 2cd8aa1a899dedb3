#pragma once
// How an issue ended, in the words every listing uses: an issue the user stopped
// ("Stop now") is recorded as failed, with a report that says so, and reads "stopped".
#include <optional>
#include <string>
#include <string_view>

namespace zun::supervisor {

// How the report of an issue the user stopped begins, in the platform's word for the
// machine ("this Mac", "this computer").
#if defined(__APPLE__)
inline constexpr std::string_view kStoppedByUserOpening = "Stopped by the user from this Mac before ";
#else
inline constexpr std::string_view kStoppedByUserOpening = "Stopped by the user from this computer before ";
#endif
// The opening every platform wrote before the machine's word was the platform's: still
// recognised in journals written then.
inline constexpr std::string_view kStoppedByUserOpeningBefore = "Stopped by the user from this Mac before ";

// Whether an issue of `status` ("running", "done", "failed", "needs_input") with this
// outcome line was stopped by the user.
bool stopped_by_user(std::string_view status, const std::optional<std::string>& outcome_line);

// The outcome word: "stopped" for one the user stopped, else `status`.
std::string outcome_word(std::string_view status, const std::optional<std::string>& outcome_line);

}  // namespace zun::supervisor

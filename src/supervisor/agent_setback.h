#pragma once
// Why an agent run ended in an error that is not the fault: the agent's
// service limited, failed for a while, or no longer knows the user.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zun::supervisor {

enum class SetbackKind {
  UsageLimit,  // the plan's usage limit: wait for its reset, then run again
  Temporary,   // rate limited, overloaded or unavailable after the agent's own retries
  SignedOut,   // the agent's sign-in is no longer accepted
};

// "usage_limit", "temporary", "signed_out"
std::string_view to_string(SetbackKind kind);

struct AgentSetback {
  SetbackKind kind = SetbackKind::Temporary;
  // When the usage limit resets, as the agent said; nullopt when it did not say.
  std::optional<std::chrono::system_clock::time_point> resets_at = std::nullopt;
  std::string message;  // the agent's own words for it
};

}  // namespace zun::supervisor

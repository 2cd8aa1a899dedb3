// The start input's optional members for long unattended sessions.
#include <limits>

#include "commands/commands.h"

namespace zun::commands {

Result<std::optional<std::uint32_t>> read_limit_wait_hours(const nlohmann::json& input) {
  const auto it = input.find("limitWaitHours");
  if (it == input.end() || it->is_null()) return std::optional<std::uint32_t>();
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!whole || it->get<std::uint64_t>() > 10000)
    return fail("The usage-limit wait must be a whole number of hours from 0 to 10000, or null for 12 hours.");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

}  // namespace zun::commands

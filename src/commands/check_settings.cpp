// The start input's checks before the pull request.
#include <limits>

#include "commands/commands.h"
#include "driver/checks.h"

namespace zun::commands {

// Entries go into `into` as they are read: if the second repository's command is bad, the first is
// already stored, so a caller must not use `into` after a failure.
Status read_check_settings(const nlohmann::json& input, supervisor::StartSupervisorInput& into) {
  if (auto it = input.find("checks"); it != input.end() && !it->is_null()) {
    constexpr const char* kShape = "The checks must map repository full names to check commands (text).";
    if (!it->is_object()) return fail(kShape);
    for (const auto& [repo, command] : it->items()) {
      if (!command.is_string()) return fail(kShape);
      if (command.get_ref<const std::string&>().find('\0') != std::string::npos)
        return fail("The check command for " + repo + " contains a NUL character.");
      into.checks[repo] = command.get<std::string>();
    }
  }
  if (auto it = input.find("fixUpPasses"); it != input.end() && !it->is_null()) {
    // A negative number is stopped here, before it could be read as a huge unsigned one. 2 passes,
    // while -1 and 2.0 do not. The error text spells out 3, so it has to change together with
    // kMaxFixUpPasses.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    if (!whole || it->get<std::uint64_t>() > driver::kMaxFixUpPasses)
      return fail("The fix-up passes must be a whole number from 0 to 3.");
    into.fix_up_passes = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return {};
}

}  // namespace zun::commands

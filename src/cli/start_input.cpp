#include "cli/start_input.h"

#include <variant>

namespace zun::cli {

Result<nlohmann::json> with_installed_key(nlohmann::json input, commands::Context& context) {
  if (!input.is_object()) return input;
  if (const auto it = input.find("apiKey"); it != input.end() && !it->is_null()) return input;
  auto answer = commands::dispatch("read_agent_key", nlohmann::json::object(), context);
  if (auto* failed = std::get_if<commands::Failed>(&answer)) return fail(failed->message);
  if (auto* rejected = std::get_if<commands::Rejected>(&answer)) return fail(rejected->message);
  // With none installed the input stays as it is: the start's own reading then names
  // the first missing member, apiKey or one before it.
  if (const auto& key = std::get<commands::Succeeded>(answer).value; key.is_string())
    input["apiKey"] = key.get<std::string>();
  return input;
}

}  // namespace zun::cli

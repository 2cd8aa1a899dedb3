/*
 * Answers the commands about a checkout's origin remote, the agent key and the agent integration.
 * The key and integration commands share one path: user_home resolves the home folder,
 * inherited_key reads the environment, and both go to the integration module, whose Result becomes
 * the Outcome. repo_remote stands apart: it runs git in the given folder and uses nothing from the
 * context.
 */
#include "commands/integration_commands.h"

#include <cstdlib>
#include <system_error>

#include "integration/health.h"
#include "integration/install.h"
#include "support/git.h"
#include "support/platform.h"
#include "support/text.h"

namespace zun::commands {

Result<std::filesystem::path> user_home(Context& context) {
  // Calling an empty std::function would throw, so a context without a resolver gets the ordinary
  // error text instead.
  if (!context.home_folder) return fail("Could not locate your home folder.");
  return context.home_folder();
}

std::optional<std::string> inherited_key() {
  const char* value = std::getenv("ZUN_KEY");
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because the memory getenv points to belongs to the environment and may change
  // with it.
  return std::string(value);
}

Outcome repo_remote(const nlohmann::json& args, Context&) {
  const std::filesystem::path path = string_arg(args, "repo_remote", "path");

  // With an error code the test does not throw: a path that cannot be examined counts as no folder
  // and gets the same text.
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_directory(path, ec))
    return Failed{"That checkout folder no longer exists."};

  // Three outcomes are kept apart below: git could not be run, git ran and reported failure, and
  // git gave output that is not UTF-8 and could not go into JSON unchanged.
  auto ran = git::run_to_end({.folder = path, .args = {"remote", "get-url", "origin"}});
  if (!ran) return Failed{"Git is not available on " + std::string(platform::kThisMachine) + "."};
  if (!ran->success()) return Failed{"That folder is not a Git checkout with an origin remote."};
  if (!text::is_valid_utf8(ran->out)) return Failed{"The checkout's origin remote is not valid text."};
  // Git ends its output with a newline, which the trim takes off.
  return Succeeded{std::string(text::trim(ran->out))};
}

Outcome read_agent_key(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(home, user_home(context));
  ZUN_OUTCOME_LET(key, integration::read_reporting_key(home, inherited_key()));
  // Having no key is a success with a null value, not a failure.
  return Succeeded{key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr)};
}

Outcome remove_agent_key(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(home, user_home(context));
  return from_result(integration::remove_reporting_key(home, inherited_key()));
}

Outcome inspect_agent_integration(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(home, user_home(context));
  return from_result(integration::inspect_integration(home, inherited_key()));
}

Outcome install_agent_integration(const nlohmann::json& args, Context& context) {
  const auto key = optional_string_arg(args, "install_agent_integration", "key");
  ZUN_OUTCOME_LET(home, user_home(context));
  // The key from the arguments and the one from the environment are passed separately, so the
  // choice between them is not made here.
  return from_result(integration::install_integration(home, key, inherited_key()));
}

}  // namespace zun::commands

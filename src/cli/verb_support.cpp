// What the verbs share: refusing a command line, running a command of the table,
// finding the data folder.
#include <iostream>
#include <variant>

#include "cli/verbs.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/platform.h"

namespace zun::cli {

int VerbCall::refuse() const {
  std::cerr << usage << '\n';
  return 2;
}

Result<std::string> run_command(std::string_view name, const nlohmann::json& args) {
  supervisor::SupervisorState state;
  auto context = commands::default_context(state);
  auto outcome = commands::dispatch(name, args, context);
  if (auto* ok = std::get_if<commands::Succeeded>(&outcome)) return commands::compact_text(*ok);
  if (auto* failed = std::get_if<commands::Failed>(&outcome)) return fail(std::move(failed->message));
  return fail(std::move(std::get<commands::Rejected>(outcome).message));
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> data_folder_or_report() {
  auto data_folder = platform::data_folder();
  if (data_folder) return std::move(*data_folder);
  std::cerr << "zun-velto-cli: " << data_folder.error() << '\n';
  return std::nullopt;
}

}  // namespace zun::cli

// What the verbs share: refusing a command line, running a command of the table,
// finding the data folder.
#include <iostream>
#include <variant>

#include "cli/terminal_text.h"
#include "cli/verbs.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/platform.h"

namespace zun::cli {

int VerbCall::refuse() const {
  std::cerr << usage << '\n';
  return 2;
}

// State and context are locals, so no supervisor state carries over from one call to the next.
Result<std::string> run_command(std::string_view name, const nlohmann::json& args) {
  supervisor::SupervisorState state;
  auto context = commands::default_context(state);
  auto outcome = commands::dispatch(name, args, context);
  if (auto* ok = std::get_if<commands::Succeeded>(&outcome)) return commands::compact_text(*ok);
  if (auto* failed = std::get_if<commands::Failed>(&outcome)) return fail(std::move(failed->message));
  // Rejected is what remains once the two above are ruled out; std::get throws on a different
  // alternative, so a new outcome type needs its own branch before this.
  return fail(std::move(std::get<commands::Rejected>(outcome).message));
}

// The failure goes to stderr alone, which keeps stdout free for the answer when a caller pipes it.
std::optional<std::string> run_or_report(std::string_view name, const nlohmann::json& args) {
  auto answer = run_command(name, args);
  if (answer) return std::move(*answer);
  std::cerr << "zun-velto-cli: " << terminal_text(answer.error()) << '\n';
  return std::nullopt;
}

std::optional<nlohmann::json> parsed_or_report(std::string_view name, const nlohmann::json& args) {
  const auto answer = run_or_report(name, args);
  if (!answer) return std::nullopt;
  // This form of parse throws on malformed text; it relies on run_command answering JSON.
  return nlohmann::json::parse(*answer);
}

int print_or_report(std::string_view name, const nlohmann::json& args) {
  const auto answer = run_or_report(name, args);
  if (!answer) return 1;
  std::cout << *answer << '\n';
  return 0;
}

std::string dump(const nlohmann::ordered_json& value) {
  // An indent of -1 keeps the value on one line. The library's default error handler throws on
  // invalid UTF-8, so replace is what lets such a value be printed.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> data_folder_or_report() {
  auto data_folder = platform::data_folder();
  if (data_folder) return std::move(*data_folder);
  std::cerr << "zun-velto-cli: " << data_folder.error() << '\n';
  return std::nullopt;
}

}  // namespace zun::cli

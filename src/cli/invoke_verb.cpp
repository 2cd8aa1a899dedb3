// zun-velto-cli invoke: one command of the table, with this process's own supervisor.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>

#include "cli/verbs.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/child_groups.h"
#include "support/platform.h"

namespace zun::cli {
namespace {

// What control_commands answers when no session runs in this process.
const std::string kNoSessionHere = "No ZUN session is running on " + std::string(platform::kThisMachine) + ".";
constexpr const char* kNoSessionInThisProcess =
    "No ZUN session is running in this zun-velto-cli process: invoke speaks to its own process only. To stop a "
    "session of the app or of another zun-velto-cli, use zun-velto-cli stop [--now].";
constexpr const char* kOwnProcessOnly =
    "zun-velto-cli: this answer is this process's own supervisor, not a session of the app or of another "
    "zun-velto-cli; zun-velto-cli status shows the last session of any process.";

}  // namespace

int invoke_verb(const VerbCall& call) {
  if (call.argc < 3 || call.argc > 4) return call.refuse();
  nlohmann::json args = nlohmann::json::object();
  if (call.argc == 4) {
    args = nlohmann::json::parse(call.argv[3], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "zun-velto-cli: the arguments are not valid JSON\n";
      return 2;
    }
  }
  supervisor::SupervisorState state;
  auto context = commands::default_context(state);
  const std::string_view name = call.argv[2];
  // Set for a command that speaks to this process's own supervisor only.
  const auto traits = commands::command_traits(name);
  const bool own_supervisor = traits && traits->own_supervisor_only;
  auto outcome = commands::dispatch(name, args, context);
  if (auto* ok = std::get_if<commands::Succeeded>(&outcome)) {
    std::cout << commands::compact_text(*ok) << std::endl;
    if (own_supervisor) std::cerr << kOwnProcessOnly << std::endl;
    if (state.inspect()->phase == "running") {
      // A session started here ends with this process: nothing it started may go on
      // working, and its worker must not run on while the process winds down.
      process::end_child_groups(std::chrono::seconds(3));
      std::_Exit(0);
    }
    return 0;
  }
  if (auto* failed = std::get_if<commands::Failed>(&outcome)) {
    std::string message = failed->message;
    if (own_supervisor && message == kNoSessionHere) message = kNoSessionInThisProcess;
    std::cout << dump(nlohmann::ordered_json(message)) << '\n';
    return 1;
  }
  std::cerr << "zun-velto-cli: " << std::get<commands::Rejected>(outcome).message << '\n';
  return 2;
}

}  // namespace zun::cli

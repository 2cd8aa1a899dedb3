// zun-velto-cli: the command table without a window.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "supervisor/state.h"

namespace {

constexpr std::string_view kHelp = R"(zun-velto-cli - zun.velto's back end without a window

Usage:
  zun-velto-cli invoke <command> [<json-object>]
      Runs one command of the application's command table in this process, with a
      fresh idle supervisor and the same home and data folders the app uses.
      Success: the result as compact JSON on stdout, exit 0.
      Command error: the error text as one JSON string on stdout, exit 1.
      Unknown command or arguments that do not parse: a message on stderr, exit 2.

  zun-velto-cli --help
      Shows this text.

Commands:
)";

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: zun-velto-cli invoke <command> [<json-object>]\n";
    return 2;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 4) {
    args = nlohmann::json::parse(argv[3], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "zun-velto-cli: the arguments are not valid JSON\n";
      return 2;
    }
  }
  zun::supervisor::SupervisorState state;
  auto context = zun::commands::default_context(state);
  auto outcome = zun::commands::dispatch(argv[2], args, context);
  if (auto* ok = std::get_if<zun::commands::Succeeded>(&outcome)) {
    std::cout << dump(ok->value) << '\n';
    return 0;
  }
  if (auto* failed = std::get_if<zun::commands::Failed>(&outcome)) {
    std::cout << dump(nlohmann::ordered_json(failed->message)) << '\n';
    return 1;
  }
  std::cerr << "zun-velto-cli: " << std::get<zun::commands::Rejected>(outcome).message << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::cout << kHelp;
    for (auto name : zun::commands::command_names()) std::cout << "  " << name << '\n';
    return 0;
  }
  if (verb == "invoke") return invoke(argc, argv);
  std::cerr << "zun-velto-cli: unknown verb '" << verb << "'; see zun-velto-cli --help\n";
  return 2;
}

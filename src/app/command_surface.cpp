// Command calls from the page, answered through the command table.
#include "app/shell_core.h"

#include <exception>
#include <variant>

#include <nlohmann/json.hpp>

namespace zun::app {
namespace {

using nlohmann::json;

std::string error_reply(std::string_view message) {
  nlohmann::ordered_json reply;
  reply["error"] = std::string(message);
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string answer_invoke(std::string_view name, std::string_view args_json, commands::Context& context) {
  json args;
  if (!args_json.empty()) {
    args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded())
      return error_reply("invalid arguments for command " + std::string(name) + ": the arguments are not valid JSON");
  }
  // A command the page may not call is as unknown to it as one not in the table.
  if (const auto traits = commands::command_traits(name); traits && !traits->exposed_to_page)
    return error_reply("command " + std::string(name) + " not found");
  try {
    auto outcome = commands::dispatch(name, args, context);
    if (auto* ok = std::get_if<commands::Succeeded>(&outcome)) return "{\"ok\":" + commands::compact_text(*ok) + "}";
    if (auto* failed = std::get_if<commands::Failed>(&outcome)) return error_reply(failed->message);
    return error_reply(std::get<commands::Rejected>(outcome).message);
  } catch (const std::exception& error) {
    // A command must never take the event loop down with it.
    return error_reply("command " + std::string(name) + " stopped unexpectedly: " + error.what());
  }
}

bool runs_beside_the_window(std::string_view name) {
  const auto traits = commands::command_traits(name);
  return traits && traits->exposed_to_page && traits->runs_beside_the_window;
}

}  // namespace zun::app

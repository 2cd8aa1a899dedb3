/*
 * Turns a command name and its JSON arguments into a handler call and an Outcome, with one
 * constant table behind lookup, traits and name lists. dispatch finds the row, checks the overall
 * shape of the arguments and calls the handler. The handler reads its members through the argument
 * readers defined here, which throw ArgumentError, and dispatch catches that and answers Rejected.
 * A handler therefore has to read its arguments before it changes anything, or a rejection would
 * no longer mean that nothing ran.
 */
#include "commands/commands.h"

#include <array>
#include <utility>

#include "support/platform.h"

namespace zun::commands {
namespace {

// A row that gives no traits gets the defaults of Traits: the page may call it, it does not run
// beside the window, and it is not tied to the process's own supervisor.
struct Entry {
  std::string_view name;
  Handler handler;
  Traits traits = {};
};

// Each waits on git or another program for as long as that takes.
constexpr Traits kBesideTheWindow{.runs_beside_the_window = true};
// The members not named here keep their defaults, so these commands stay exposed to the page.
constexpr Traits kOwnSupervisorOnly{.own_supervisor_only = true};

// The whole command surface of the back end.
constexpr std::array kTable = std::to_array<Entry>({
    {"repo_remote", &repo_remote},
    {"install_agent_integration", &install_agent_integration},
    {"inspect_agent_integration", &inspect_agent_integration},
    {"read_agent_key", &read_agent_key},
    {"remove_agent_key", &remove_agent_key},
    {"start_zun_supervisor", &start_zun_supervisor},
    {"inspect_zun_supervisor", &inspect_zun_supervisor, kOwnSupervisorOnly},
    {"recover_zun_supervisor", &recover_zun_supervisor},
    {"list_zun_history", &list_zun_history},
    {"read_zun_history", &read_zun_history},
    {"read_agent_log", &read_agent_log},
    {"save_zun_answer", &save_zun_answer},
    {"withdraw_zun_answer", &withdraw_zun_answer},
    {"list_zun_answers", &list_zun_answers},
    {"stop_zun_supervisor", &stop_zun_supervisor, kOwnSupervisorOnly},
    {"inspect_zun_progress", &inspect_zun_progress, kOwnSupervisorOnly},
    {"check_agent", &check_agent, kBesideTheWindow},
    {"list_kept_worktrees", &list_kept_worktrees, kBesideTheWindow},
    {"remove_kept_worktree", &remove_kept_worktree, kBesideTheWindow},
    {"remove_kept_worktrees_without_work", &remove_kept_worktrees_without_work, kBesideTheWindow},
});

// Names match exactly, case included. The pointer leads into the constant table, so it stays valid
// for the whole run.
const Entry* find_entry(std::string_view name) {
  for (const auto& entry : kTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The phrases carry their article because they complete "must be a string, not ...". Signed,
// unsigned and floating values are separate types in the library, so -5, 5 and 0.5 all end up in
// the default case.
std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "a number";
  }
}

}  // namespace

// The context holds `state` by reference, so the state must outlive it. The cancel signal and the
// worker launcher keep their null defaults.
Context default_context(supervisor::SupervisorState& state) {
  return Context{state, [] { return platform::home_folder(); }, [] { return platform::data_folder(); }};
}

// The reference points into `args` and is valid only as long as `args` is. A member that is
// present but null counts as found, and it is left to the caller to refuse it.
const nlohmann::json& require_member(const nlohmann::json& args, std::string_view command, const char* key) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return *it;
  }
  throw ArgumentError{"invalid arguments for command " + std::string(command) + ": missing required key " + key};
}

// An empty string passes. With {"sessionId": 5} the text ends in "key sessionId must be a string,
// not a number".
std::string string_arg(const nlohmann::json& args, std::string_view command, const char* key) {
  const auto& value = require_member(args, command, key);
  if (!value.is_string())
    throw ArgumentError{"invalid arguments for command " + std::string(command) + ": key " + key +
                        " must be a string, not " + std::string(json_type_name(value))};
  return value.get<std::string>();
}

std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view command,
                                               const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ArgumentError{"invalid arguments for command " + std::string(command) + ": key " + key +
                        " must be a string or null, not " + std::string(json_type_name(*it))};
  return it->get<std::string>();
}

std::string compact_text(const Succeeded& success) {
  if (success.text) return *success.text;
  // An indent of -1 writes everything on one line. The library's default error handler would throw
  // on invalid UTF-8 instead of replacing it.
  return success.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outcome dispatch(std::string_view name, const nlohmann::json& args, Context& context) {
  const Entry* entry = find_entry(name);
  if (!entry) return Rejected{"command " + std::string(name) + " not found"};
  // Null is let through so that a command without arguments can be called with none. An array or a
  // bare string stops here, before the handler runs.
  if (!args.is_object() && !args.is_null())
    return Rejected{"invalid arguments for command " + std::string(name) + ": expected a JSON object, not " +
                    std::string(json_type_name(args))};
  try {
    // Both branches yield a temporary, so the handler works on a copy of the arguments that lives
    // until the call returns. A handler must not keep a reference into it for later, for example
    // in a worker thread.
    return entry->handler(args.is_null() ? nlohmann::json::object() : args, context);
  } catch (const ArgumentError& error) {
    // Only ArgumentError is translated. An exception of another type passes on to the caller of
    // dispatch.
    return Rejected{error.message};
  }
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : kTable) names.push_back(entry.name);
  return names;
}

std::optional<Traits> command_traits(std::string_view name) {
  if (const Entry* entry = find_entry(name)) return entry->traits;
  return std::nullopt;
}

std::vector<std::string_view> commands_run_beside_the_window() {
  std::vector<std::string_view> names;
  for (const auto& entry : kTable) {
    if (entry.traits.runs_beside_the_window) names.push_back(entry.name);
  }
  return names;
}

}  // namespace zun::commands

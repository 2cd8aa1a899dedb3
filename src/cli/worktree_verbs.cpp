#include "cli/worktree_verbs.h"

#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "commands/commands.h"
#include "supervisor/state.h"

namespace zun::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: zun-velto-cli worktrees [--json]\n"
    "       zun-velto-cli worktrees remove [--force] PATH...\n"
    "       zun-velto-cli worktrees remove --all-without-work\n";

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string text_of(const nlohmann::json& value) { return value.is_string() ? terminal_text(value.get<std::string>()) : ""; }

std::string status_words(const nlohmann::json& status) {
  if (!status.is_string()) return "";
  if (status == "needs_input") return "needs input";
  return status.get<std::string>();
}

// Runs one command; its failure goes to stderr.
std::optional<nlohmann::json> run(std::string_view name, const nlohmann::json& args) {
  supervisor::SupervisorState state;
  auto context = commands::default_context(state);
  auto outcome = commands::dispatch(name, args, context);
  if (auto* ok = std::get_if<commands::Succeeded>(&outcome))
    return nlohmann::json::parse(commands::compact_text(*ok));
  const std::string message = std::holds_alternative<commands::Failed>(outcome)
                                  ? std::get<commands::Failed>(outcome).message
                                  : std::get<commands::Rejected>(outcome).message;
  std::cerr << "zun-velto-cli: " << terminal_text(message) << '\n';
  return std::nullopt;
}

int list(bool json) {
  const auto listing = run("list_kept_worktrees", {{"wait", true}});
  if (!listing) return 1;
  if (json) {
    std::cout << dump(*listing) << '\n';
    return 0;
  }
  const auto& worktrees = (*listing)["worktrees"];
  const auto& gone = (*listing)["gone"];
  if (worktrees.empty() && gone.empty()) {
    std::cout << "No worktree is kept on this Mac.\n";
    return 0;
  }
  std::cout << worktrees.size() << (worktrees.size() == 1 ? " kept worktree, " : " kept worktrees, ")
            << text_of((*listing)["totalText"]) << " in all\n";
  for (const auto& w : worktrees) {
    std::cout << '\n' << text_of(w["issue"]);
    if (const auto status = status_words(w["status"]); !status.empty()) std::cout << " · " << status;
    std::cout << " · " << text_of(w["sizeText"]) << " · changed " << text_of(w["lastChangedAt"]) << '\n';
    if (w["outcomeLine"].is_string()) std::cout << "  " << text_of(w["outcomeLine"]) << '\n';
    if (w["running"] == true)
      std::cout << "  belongs to the running session: not removable now\n";
    else if (w["workText"].is_string())
      std::cout << "  holds work: " << text_of(w["workText"]) << '\n';
    else if (w["detailsError"].is_string())
      std::cout << "  " << text_of(w["detailsError"]) << '\n';
    else
      std::cout << "  holds nothing of its own\n";
    std::cout << "  " << text_of(w["path"]);
    if (w["branch"].is_string()) std::cout << " (branch " << text_of(w["branch"]) << ")";
    std::cout << '\n';
  }
  for (const auto& g : gone)
    std::cout << "\nGone, still registered in " << text_of(g["checkout"]) << ": " << text_of(g["path"])
              << " (pruned by the next removal)\n";
  return 0;
}

int remove(const std::vector<std::string_view>& args) {
  bool force = false;
  bool all = false;
  std::vector<std::string> paths;
  for (const auto arg : args) {
    if (arg == "--force")
      force = true;
    else if (arg == "--all-without-work")
      all = true;
    else if (arg.starts_with("--")) {
      std::cerr << "zun-velto-cli: unknown option " << terminal_text(arg) << '\n' << kUsage;
      return 2;
    } else
      paths.emplace_back(arg);
  }
  if (all == !paths.empty() || (all && force)) {
    std::cerr << kUsage;
    return 2;
  }
  if (all) {
    const auto bulk = run("remove_kept_worktrees_without_work", nlohmann::json::object());
    if (!bulk) return 1;
    for (const auto& r : (*bulk)["removed"]) std::cout << text_of(r["message"]) << '\n';
    for (const auto& l : (*bulk)["left"]) std::cout << "Left " << text_of(l["issue"]) << ": " << text_of(l["reason"]) << '\n';
    if ((*bulk)["removed"].empty()) std::cout << "No kept worktree was removed.\n";
    return 0;
  }
  int status = 0;
  for (const auto& path : paths) {
    const auto removed = run("remove_kept_worktree", {{"path", path}, {"force", force}});
    if (removed)
      std::cout << text_of((*removed)["message"]) << '\n';
    else
      status = 1;
  }
  return status;
}

}  // namespace

int worktrees_verb(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (!args.empty() && args[0] == "remove") return remove({args.begin() + 1, args.end()});
  if (args.empty()) return list(false);
  if (args.size() == 1 && args[0] == "--json") return list(true);
  std::cerr << kUsage;
  return 2;
}

}  // namespace zun::cli

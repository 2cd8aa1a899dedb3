// zun-velto-cli worktrees: the kept worktrees with what they hold and weigh, and
// their removal, through the command table.

#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "cli/verbs.h"
#include "support/platform.h"

namespace zun::cli {
namespace {

// A null or other non-string value becomes empty text, where get would throw.
std::string text_of(const nlohmann::json& value) { return value.is_string() ? terminal_text(value.get<std::string>()) : ""; }

// An empty result tells list to leave out the status and its separator; a status other than
// needs_input is shown as it stands.
std::string status_words(const nlohmann::json& status) {
  if (!status.is_string()) return "";
  if (status == "needs_input") return "needs input";
  return status.get<std::string>();
}

// How the back end's refusal to remove a worktree that holds work ends, and how it
// ends here, where the force is an option.
constexpr std::string_view kForceHint = "Remove it with force to discard them.";
constexpr std::string_view kForceOption = "Add --force to remove it and discard them.";

// Only the ending is swapped, and the text before it stays. An error with another ending passes
// unchanged, so kForceHint must match the back end's wording to the letter.
std::string with_option_named(std::string error) {
  if (error.ends_with(kForceHint)) error.replace(error.size() - kForceHint.size(), kForceHint.size(), kForceOption);
  return error;
}

int list(bool json) {
  const nlohmann::json args = {{"wait", true}};
  if (json) return print_or_report("list_kept_worktrees", args);
  const auto listing = parsed_or_report("list_kept_worktrees", args);
  if (!listing) return 1;
  // The listing is const, and operator[] on a const JSON object requires the key to exist. Each
  // member read below must therefore be in the answer, as null when it has no value.
  const auto& worktrees = (*listing)["worktrees"];
  const auto& gone = (*listing)["gone"];
  // Gone entries alone are enough to go on; the heading then reads "0 kept worktrees".
  if (worktrees.empty() && gone.empty()) {
    std::cout << "No worktree is kept on " << platform::kThisMachine << ".\n";
    return 0;
  }
  std::cout << worktrees.size() << (worktrees.size() == 1 ? " kept worktree, " : " kept worktrees, ")
            << text_of((*listing)["totalText"]) << " in all\n";
  for (const auto& w : worktrees) {
    std::cout << '\n' << text_of(w["issue"]);
    if (const auto status = status_words(w["status"]); !status.empty()) std::cout << " · " << status;
    std::cout << " · " << text_of(w["sizeText"]) << " · changed " << text_of(w["lastChangedAt"]) << '\n';
    if (w["outcomeLine"].is_string()) std::cout << "  " << text_of(w["outcomeLine"]) << '\n';
    // The order ranks the reasons: running hides any work text, and work hides a details error.
    // Only when none of the three applies is the worktree said to hold nothing.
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

// All arguments are read before anything is removed, so an unknown option at the end still leaves
// every worktree in place, and --force covers paths given before it as well as after.
int remove(const VerbCall& call, const std::vector<std::string_view>& args) {
  bool force = false;
  bool all = false;
  std::vector<std::string> paths;
  for (const auto arg : args) {
    if (arg == "--force")
      force = true;
    else if (arg == "--all-without-work")
      all = true;
    else if (arg.starts_with("--")) {
      std::cerr << "zun-velto-cli: unknown option " << terminal_text(arg) << '\n';
      return call.refuse();
    } else
      paths.emplace_back(arg);
  }
  // Exactly one of --all-without-work and a list of paths must be given: the two sides are equal
  // when both are present or both are absent. Force is refused with the bulk form.
  if (all == !paths.empty() || (all && force)) return call.refuse();
  if (all) {
    const auto bulk = parsed_or_report("remove_kept_worktrees_without_work", nlohmann::json::object());
    if (!bulk) return 1;
    for (const auto& r : (*bulk)["removed"]) std::cout << text_of(r["message"]) << '\n';
    for (const auto& l : (*bulk)["left"]) std::cout << "Left " << text_of(l["issue"]) << ": " << text_of(l["reason"]) << '\n';
    // Removing nothing is no failure: the reasons were printed above and the exit code stays 0.
    if ((*bulk)["removed"].empty()) std::cout << "No kept worktree was removed.\n";
    return 0;
  }
  // One failed path does not stop the others, but its 1 is kept: with three paths and the second
  // refused, the third is still tried and the exit code is 1.
  int status = 0;
  for (const auto& path : paths) {
    // run_command rather than run_or_report, because the error has to be reworded before it is
    // printed.
    auto removed = run_command("remove_kept_worktree", {{"path", path}, {"force", force}});
    if (removed) {
      std::cout << text_of(nlohmann::json::parse(*removed)["message"]) << '\n';
      continue;
    }
    std::cerr << "zun-velto-cli: " << terminal_text(with_option_named(removed.error())) << '\n';
    status = 1;
  }
  return status;
}

}  // namespace

int worktrees_verb(const VerbCall& call) {
  // The views point into argv, which outlives this call. The range needs argc to be at least 2,
  // the program and verb names.
  std::vector<std::string_view> args(call.argv + 2, call.argv + call.argc);
  if (!args.empty() && args[0] == "remove") return remove(call, {args.begin() + 1, args.end()});
  if (args.empty()) return list(false);
  // --json counts only as the sole argument; with anything beside it the usage is printed.
  if (args.size() == 1 && args[0] == "--json") return list(true);
  return call.refuse();
}

}  // namespace zun::cli

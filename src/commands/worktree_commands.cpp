// The kept worktrees under the data folder: listing with sizes found in the
// background, removal one at a time or of every one that holds nothing.
#include "commands/commands.h"
#include "worktrees/scan.h"
#include "worktrees/kept_worktrees.h"
#include "session/data_folder_lock.h"
#include "supervisor/names.h"
#include "supervisor/snapshot.h"
#include "support/regular_file.h"

namespace zun::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kList = "list_kept_worktrees";
constexpr std::string_view kRemove = "remove_kept_worktree";

// An absent or null key reads as false. Another type throws, so a `force` of "true" or 1 is
// refused instead of being taken for a yes.
bool bool_arg(const nlohmann::json& args, std::string_view command, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw ArgumentError{"invalid arguments for command " + std::string(command) + ": key " + key +
                        " must be a boolean"};
  return it->get<bool>();
}

std::vector<std::string> checkouts_arg(const nlohmann::json& args) {
  std::vector<std::string> checkouts;
  const auto it = args.find("checkouts");
  if (it == args.end() || it->is_null()) return checkouts;
  // Built once for both checks below; a single entry that is no string refuses the whole list.
  const auto wrong = ArgumentError{"invalid arguments for command " + std::string(kList) +
                                   ": key checkouts must be an array of strings"};
  if (!it->is_array()) throw wrong;
  for (const auto& entry : *it) {
    if (!entry.is_string()) throw wrong;
    checkouts.push_back(entry.get<std::string>());
  }
  return checkouts;
}

// Someone holds the data folder's session lock; when that cannot be told, someone
// is taken to.
bool lock_busy(const fs::path& data_folder) {
  const auto holder = session::lock_holder(data_folder);
  return !holder || holder->has_value();
}

// The sessions running now: this process's own, and the one another process runs
// over the same data folder (named by the recovery file it keeps).
worktrees::RunningSessions running_sessions(const fs::path& data_folder, Context& context) {
  // Ends in one of three states: a named folder, nothing running, or `unknown` when the lock is
  // taken to be held but its session cannot be named.
  worktrees::RunningSessions running;
  const auto snapshot = context.state.inspect();
  if (snapshot->phase == "running" && snapshot->session_id)
    running.folders.push_back(supervisor::safe_name(*snapshot->session_id));
  // A session of this process settles the answer without the lock or the file. Otherwise a free
  // lock means nothing runs, so a recovery file that still says "running" is not believed.
  if (!running.folders.empty() || !lock_busy(data_folder)) return running;
  if (const auto bytes = files::read_regular_file(data_folder / supervisor::kRecoveryFileName); bytes && *bytes) {
    // A record that does not parse, is in another phase or lacks a session id names nobody, and
    // control falls through to `unknown`.
    if (auto recorded = supervisor::parse_snapshot(**bytes);
        recorded && recorded->phase == "running" && recorded->session_id) {
      running.folders.push_back(supervisor::safe_name(*recorded->session_id));
      return running;
    }
  }
  running.unknown = true;
  return running;
}

}  // namespace

Outcome list_kept_worktrees(const nlohmann::json& args, Context& context) {
  const auto checkouts = checkouts_arg(args);
  const bool refresh = bool_arg(args, kList, "refresh");
  const bool wait = bool_arg(args, kList, "wait");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  const auto running = running_sessions(data_folder, context);
  const auto worktrees = worktrees::list_kept_worktrees(data_folder, running);

  worktrees::WorktreeScan::View view;
  // Waiting works out the details of each worktree within this call and has no use for `refresh`.
  // Otherwise the shared scan answers with what it knows, and sizes may be missing.
  if (wait) {
    for (const auto& worktree : worktrees) view.known.emplace(worktree.path, worktrees::worktree_details(worktree));
    view.gone = worktrees::gone_registrations(data_folder, worktrees, checkouts);
  } else {
    view = worktrees::shared_worktree_scan().lookup(data_folder, worktrees, checkouts, refresh);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::uint64_t total = 0;
  for (const auto& worktree : worktrees) {
    const auto it = view.known.find(worktree.path);
    // Null stands for details not known yet: the worktree is still listed, but adds nothing to the
    // total.
    const worktrees::WorktreeDetails* details = it == view.known.end() ? nullptr : &it->second;
    if (details) total += details->size_bytes;
    list.push_back(worktrees::kept_worktree_json(worktree, details));
  }
  nlohmann::ordered_json gone = nlohmann::ordered_json::array();
  for (const auto& registration : view.gone) gone.push_back(worktrees::gone_json(registration));

  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["worktrees"] = std::move(list);
  result["gone"] = std::move(gone);
  result["totalBytes"] = total;
  result["totalText"] = worktrees::size_text(total);
  // Three worktrees with two known sizes give true even when the scan reports nothing pending;
  // totalBytes is then the sum of those two.
  result["sizesPending"] = view.pending || view.known.size() < worktrees.size();
  // A lock holder that could not be named counts as a running session too.
  result["sessionRunning"] = !running.folders.empty() || running.unknown;
  return Succeeded{std::move(result)};
}

Outcome remove_kept_worktree(const nlohmann::json& args, Context& context) {
  const std::string path = string_arg(args, kRemove, "path");
  const bool force = bool_arg(args, kRemove, "force");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  // The running sessions are looked up as part of the removal call, after the arguments and the
  // folder are settled, so that the answer is recent when the removal begins.
  ZUN_OUTCOME_LET(removal,
                  worktrees::remove_kept_worktree(data_folder, path, force, running_sessions(data_folder, context)));
  return Succeeded{worktrees::removal_json(removal)};
}

Outcome remove_kept_worktrees_without_work(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  // Unlike the single removal, this result is not unwrapped: once the data folder is known the
  // command answers Succeeded, and the JSON tells how the removals went.
  const auto bulk =
      worktrees::remove_kept_worktrees_without_work(data_folder, running_sessions(data_folder, context));
  return Succeeded{worktrees::bulk_removal_json(bulk)};
}

}  // namespace zun::commands

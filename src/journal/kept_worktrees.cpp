/*
 * Lists, measures and removes the git worktrees that sessions left in the data folder, laid out as
 * worktrees/<session folder>/<issue folder>. A listing joins three sources: the folders on disk,
 * the journal items that name them, and the worktree's own git files for branch and checkout.
 * Measuring asks git what a worktree holds that is on no remote-tracking branch. Removal lists and
 * measures again, and refuses when a session may be using the folder, when git does not know it,
 * or when work would be lost without force. The JSON functions at the end turn the results into
 * command answers.
 */
#include "journal/kept_worktrees.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include "journal/history.h"
#include "journal/worktree_git.h"
#include "supervisor/item_outcome.h"
#include "supervisor/session_loop.h"
#include "support/contained_path.h"
#include "support/disk_usage.h"
#include "support/git_reads.h"

namespace zun::journal {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

// Branches under this prefix are the ones removal may delete; a worktree switched to another
// branch leaves that branch in place.
constexpr std::string_view kBranchPrefix = "zun/";

std::string time_text(std::time_t when) { return utc_time(std::chrono::system_clock::from_time_t(when)); }

// Entries of `git status --porcelain -z`: a rename or copy carries its source as a
// second field.
std::uint32_t count_status_entries(std::string_view out) {
  std::uint32_t count = 0;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view entry = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    if (entry.size() < 3) continue;
    ++count;
    if (entry[0] == 'R' || entry[0] == 'C') {
      const auto skip = out.find('\0');
      out.remove_prefix(skip == std::string_view::npos ? out.size() : skip + 1);
    }
  }
  return count;
}

// Passes on the error of a git call that failed, so callers can hand in run_git's result directly.
// Empty or non-numeric output makes stoul throw, and becomes an error rather than a count of 0,
// which would read as nothing to lose.
Result<std::uint32_t> count_number(const Result<std::string>& out) {
  if (!out) return fail(out.error());
  try {
    return static_cast<std::uint32_t>(std::stoul(trimmed(*out)));
  } catch (...) {
    return fail("git answered \"" + trimmed(*out) + "\" where a count was expected.");
  }
}

struct WorkFacts {
  std::uint32_t changed_files = 0;
  std::uint32_t unpushed_commits = 0;
};

// The ref keeping the agent's work from before a check ran: the only copy of that
// work once the check took it from the worktree.
std::string snapshot_ref(const KeptWorktree& worktree) {
  return supervisor::before_check_ref(worktree.session_folder, worktree.issue_folder);
}

// Counts changed files, and the commits reachable from HEAD or the snapshot ref but from no
// remote-tracking branch. Any git failure fails the whole, so a caller never sees half of the
// facts.
Result<WorkFacts> work_facts(const fs::path& worktree, const std::string& snapshot) {
  const fs::path ceiling = worktree.parent_path();
  auto status = run_git(worktree, git_reads::status_arguments(), ceiling);
  if (!status) return fail(status.error());
  auto snapshots = run_git(worktree, {"for-each-ref", "--format=%(refname)", snapshot}, ceiling);
  if (!snapshots) return fail(snapshots.error());
  std::vector<std::string> count{"rev-list", "--count", "HEAD"};
  // rev-list fails on a ref that does not exist, so the snapshot is added only after for-each-ref
  // has printed exactly that name.
  if (trimmed(*snapshots) == snapshot) count.push_back(snapshot);
  count.insert(count.end(), {"--not", "--remotes"});
  auto commits = count_number(run_git(worktree, std::move(count), ceiling));
  if (!commits) return fail(commits.error());
  return WorkFacts{count_status_entries(*status), *commits};
}

// Journal items by "<session folder>/<issue folder>", the latest claim winning.
std::map<std::string, std::pair<std::string, HistoryItem>> journal_items(const fs::path& data_folder) {
  std::map<std::string, std::pair<std::string, HistoryItem>> items;
  auto records = list_records(data_folder);
  // Later assignments to the same key replace earlier ones, so the records are walked from the end
  // of the list to its start and the first record in it wins.
  std::reverse(records.begin(), records.end());
  for (const auto& record : records) {
    for (const auto& item : record.items) {
      if (!item.worktree_path) continue;
      const fs::path path(*item.worktree_path);
      // The key is the last two parts of the path: ".../worktrees/s1/i7" gives "s1/i7". The match
      // therefore still holds when the data folder has moved.
      const std::string key = path.parent_path().filename().string() + "/" + path.filename().string();
      items[key] = {record.session_id, item};
    }
  }
  return items;
}

// Reads the worktree's ".git" file and the git folder it names: the branch and the
// checkout it is registered in.
void read_registration(const fs::path& worktree, KeptWorktree& into) {
  // A linked worktree has a ".git" file with one "gitdir: " line where a normal checkout has a
  // folder. Whatever cannot be read leaves its field unset, and a worktree without a checkout is
  // later treated as one git does not know.
  const auto pointer = read_small(worktree / ".git");
  if (!pointer || !pointer->starts_with("gitdir: ")) return;
  const fs::path git_dir(pointer->substr(8));
  if (!git_dir.is_absolute()) return;
  // 16 is the length of "ref: refs/heads/". With a detached HEAD the file holds a commit id
  // instead, and the branch stays unset.
  if (const auto head = read_small(git_dir / "HEAD"); head && head->starts_with("ref: refs/heads/"))
    into.branch = head->substr(16);
  const auto common = read_small(git_dir / "commondir");
  if (!common) return;
  std::error_code ec;
  // "commondir" is usually relative to the git folder: with /r/.git/worktrees/w and "../.." this
  // gives /r/.git.
  const fs::path common_dir = fs::weakly_canonical(fs::path(*common).is_absolute() ? fs::path(*common) : git_dir / *common, ec);
  if (ec || !fs::is_directory(common_dir, ec)) return;
  // /r/.git gives the checkout /r; a shared folder of another name, as with a bare repository,
  // stands for itself.
  into.checkout = (common_dir.filename() == ".git" ? common_dir.parent_path() : common_dir).string();
}

// When it is not known which sessions run, every folder counts as in use.
bool is_running(const RunningSessions& running, const std::string& session_folder) {
  return running.unknown ||
         std::find(running.folders.begin(), running.folders.end(), session_folder) != running.folders.end();
}

std::string plural(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace

// Falls back to the folder's name when no journal item names the worktree.
std::string issue_label(const KeptWorktree& worktree) { return worktree.issue_id.value_or(worktree.issue_folder); }

// 2 and 1 give "2 changed files and 1 commit that is nowhere else". Two zeros give an empty text,
// which the callers read as nothing to lose.
std::string work_text(std::uint32_t changed_files, std::uint32_t unpushed_commits) {
  std::string text;
  if (changed_files > 0) text = plural(changed_files, "changed file", "changed files");
  if (unpushed_commits > 0) {
    if (!text.empty()) text += " and ";
    text += plural(unpushed_commits, "commit that is nowhere else", "commits that are nowhere else");
  }
  return text;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so 2048 TB stays "2048 TB" and the index stays within the table.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  // From 9.95 on, one decimal would round to "10.0", so the decimals are dropped there: 1536 bytes
  // give "1.5 KB" and 10200 bytes, 9.96 KB, give "10 KB".
  if (value < 9.95)
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  else
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, units[unit]);
  return buffer;
}

fs::path worktrees_folder(const fs::path& data_folder) { return data_folder / "worktrees"; }

std::vector<KeptWorktree> list_kept_worktrees(const fs::path& data_folder, const RunningSessions& running) {
  std::vector<KeptWorktree> list;
  const auto sessions = sorted_subfolders(worktrees_folder(data_folder));
  // Leaves before the journals are read when there are no session folders.
  if (sessions.empty()) return list;
  const auto journal = journal_items(data_folder);
  for (const auto& session : sessions) {
    for (const auto& folder : sorted_subfolders(session)) {
      KeptWorktree worktree;
      worktree.path = folder.string();
      worktree.session_folder = session.filename().string();
      worktree.issue_folder = folder.filename().string();
      // A folder that no journal item names is still listed; its session, issue and status fields
      // just stay unset.
      if (auto it = journal.find(worktree.session_folder + "/" + worktree.issue_folder); it != journal.end()) {
        const auto& [session_id, item] = it->second;
        worktree.session_id = session_id;
        worktree.issue_id = item.issue_id;
        worktree.repo = item.repo;
        worktree.title = item.title;
        worktree.status = supervisor::outcome_word(item.status, item.outcome_line);
        worktree.outcome_line = item.outcome_line;
      }
      read_registration(folder, worktree);
      worktree.running = is_running(running, worktree.session_folder);
      struct stat st {};
      // This is the change time of the folder itself, cheap enough for a listing. worktree_details
      // replaces it with the newest change found within.
      if (::lstat(folder.c_str(), &st) == 0) worktree.last_changed_at = time_text(st.st_mtime);
      list.push_back(std::move(worktree));
    }
  }
  return list;
}

// The size is taken first, so it is there even when git cannot answer. In that case the error is
// set and both counts stay unset, which is not the same as zero. `stop` reaches the disk scan
// alone, not the git calls.
WorktreeDetails worktree_details(const KeptWorktree& worktree, const std::atomic<bool>* stop) {
  WorktreeDetails details;
  const auto usage = files::disk_usage(worktree.path, stop);
  details.size_bytes = usage.bytes;
  details.last_changed_at = time_text(usage.newest_change);
  if (!worktree.checkout) {
    details.error = "This folder is not a worktree that git knows.";
    return details;
  }
  auto facts = work_facts(worktree.path, snapshot_ref(worktree));
  if (!facts) {
    details.error = facts.error();
    return details;
  }
  details.changed_files = facts->changed_files;
  details.unpushed_commits = facts->unpushed_commits;
  return details;
}

// Checks come first and change nothing; the removal starts at `git worktree remove`. A failure
// before or in that step is returned as an error, while later ones only end up in the message.
Result<Removal> remove_kept_worktree(const fs::path& data_folder, std::string_view path, bool force,
                                     const RunningSessions& running) {
  const fs::path root = worktrees_folder(data_folder);
  const auto resolved = files::resolve_below(root, path);
  if (resolved.placement == files::Placement::Missing)
    return fail("Could not remove " + quoted(path) + ": it does not exist.");
  if (resolved.placement == files::Placement::Outside)
    return fail("Refused to remove " + quoted(path) +
                ": only worktrees inside the zun.velto data folder's worktrees folder are removed.");
  const auto not_a_worktree = [&] {
    return fail(quoted(path) + " is not a worktree that git knows, so it was left as it is.");
  };

  std::optional<KeptWorktree> found;
  for (auto& worktree : list_kept_worktrees(data_folder, running)) {
    std::error_code ec;
    // Both sides are compared with symbolic links resolved, so another spelling of the same path
    // still matches.
    if (fs::canonical(worktree.path, ec) == resolved.target && !ec) {
      found = std::move(worktree);
      break;
    }
  }
  if (!found) return not_a_worktree();
  const std::string label = issue_label(*found);
  // Comes before the test of found->running, which is also true for every folder when the sessions
  // are unknown and would give the wrong reason.
  if (running.unknown)
    return fail("A ZUN session is running over this data folder, so the worktree of " + label +
                " was left as it is. Try again when the session has ended.");
  if (found->running)
    return fail("The worktree of " + label +
                " belongs to the ZUN session that is running, so it was left as it is.");
  if (!found->checkout) return not_a_worktree();
  // From here git runs in the checkout rather than in the worktree, whose folder is about to go.
  const fs::path checkout(*found->checkout);
  const fs::path ceiling = checkout.parent_path();

  // git must list the folder as one of the checkout's worktrees.
  auto listing = run_git(checkout, {"worktree", "list", "--porcelain"}, ceiling);
  if (!listing) return fail(listing.error());
  bool registered = false;
  for (const auto& line : text_lines(*listing)) {
    if (!line.starts_with("worktree ")) continue;
    std::error_code ec;
    if (fs::canonical(line.substr(9), ec) == resolved.target && !ec) registered = true;
  }
  if (!registered) return not_a_worktree();

  // Measured now rather than taken from an earlier listing, since the worktree may have changed in
  // between. If it cannot be measured, even force does not remove it.
  auto facts = work_facts(resolved.target, snapshot_ref(*found));
  if (!facts)
    return fail("Could not tell what the worktree of " + label + " holds, so it was left as it is: " + facts.error());
  const std::string lost = work_text(facts->changed_files, facts->unpushed_commits);
  if (!lost.empty() && !force)
    return fail("The worktree of " + label + " was not removed: it holds " + lost +
                ". Remove it with force to discard them.");

  std::vector<std::string> remove_args{"worktree", "remove"};
  // Without the option git itself refuses a worktree with modified or untracked files, which also
  // covers changes made since the count above.
  if (force) remove_args.push_back("--force");
  remove_args.push_back(resolved.target.string());
  if (auto removed = run_git(checkout, remove_args, ceiling); !removed) return fail(removed.error());

  // The worktree is gone now, so the result is a success from here on. The discarded files come
  // from the count made beforehand.
  Removal removal;
  removal.path = found->path;
  removal.issue = label;
  removal.branch = found->branch;
  removal.discarded_changed_files = facts->changed_files;
  // Only the session's own branch goes, and only when every commit on it is on a
  // remote-tracking branch.
  std::string branch_note;
  if (found->branch && found->branch->starts_with(kBranchPrefix)) {
    const std::string ref = "refs/heads/" + *found->branch;
    // Asks about the branch itself, not HEAD as work_facts does. The worktree had to go first,
    // because git does not delete a branch that is checked out in one.
    auto unpushed = count_number(run_git(checkout, {"rev-list", "--count", ref, "--not", "--remotes"}, ceiling));
    if (!unpushed) {
      branch_note = "; its branch " + *found->branch + " was kept: " + unpushed.error();
    } else if (*unpushed > 0) {
      // Even with force, the commits on the session's branch survive: the branch stays and the
      // message tells how many it holds.
      removal.kept_commits = *unpushed;
      branch_note = "; its branch " + *found->branch + " was kept: it holds " + work_text(0, *unpushed);
    } else if (auto deleted = run_git(checkout, {"branch", "-D", *found->branch}, ceiling); deleted) {
      removal.branch_deleted = true;
    } else {
      branch_note = "; its branch " + *found->branch + " was kept: " + deleted.error();
    }
  }
  // The work kept from before a check goes with the worktree; failing, it stays.
  (void)run_git(checkout, {"update-ref", "-d", snapshot_ref(*found)}, ceiling);
  prune_gone_registrations(data_folder, checkout);
  std::error_code ec;
  // Removing a folder that is not empty fails and leaves it alone, so other worktrees of the
  // session are not touched; the error is dropped on purpose.
  fs::remove(resolved.target.parent_path(), ec);  // the session's folder, once empty

  // Reads, for example, "Removed the worktree of X, discarding 2 changed files; its branch zun/x
  // was kept: it holds 1 commit that is nowhere else."
  removal.message = "Removed the worktree of " + label;
  if (removal.branch_deleted) removal.message += " and its branch " + *removal.branch;
  if (removal.discarded_changed_files > 0)
    removal.message += ", discarding " + plural(removal.discarded_changed_files, "changed file", "changed files");
  removal.message += branch_note + ".";
  return removal;
}

// Sends each worktree through remove_kept_worktree without force, so all its checks apply, and one
// refusal does not stop the rest. Folders git does not know, or that hold work, end up in `left`
// with the refusal as the reason.
BulkRemoval remove_kept_worktrees_without_work(const fs::path& data_folder, const RunningSessions& running) {
  BulkRemoval bulk;
  for (const auto& worktree : list_kept_worktrees(data_folder, running)) {
    const std::string label = issue_label(worktree);
    if (worktree.running) {
      bulk.left.push_back({worktree.path, label, "It belongs to the ZUN session that is running."});
      continue;
    }
    auto removed = remove_kept_worktree(data_folder, worktree.path, false, running);
    if (removed) {
      bulk.removed.push_back(std::move(*removed));
    } else {
      bulk.left.push_back({worktree.path, label, removed.error()});
    }
  }
  return bulk;
}

// Every key is present in each answer, with null for what is not known. Without `details`, the
// measured fields are null; with details that carry an error, the size is there but the counts are
// null and detailsError says why.
ordered kept_worktree_json(const KeptWorktree& worktree, const WorktreeDetails* details) {
  const auto text = [](const std::optional<std::string>& value) { return value ? ordered(*value) : ordered(nullptr); };
  ordered j = ordered::object();
  j["path"] = worktree.path;
  j["sessionFolder"] = worktree.session_folder;
  j["issueFolder"] = worktree.issue_folder;
  j["issue"] = issue_label(worktree);
  j["sessionId"] = text(worktree.session_id);
  j["issueId"] = text(worktree.issue_id);
  j["repo"] = text(worktree.repo);
  j["title"] = text(worktree.title);
  j["status"] = text(worktree.status);
  j["outcomeLine"] = text(worktree.outcome_line);
  j["branch"] = text(worktree.branch);
  j["checkout"] = text(worktree.checkout);
  j["running"] = worktree.running;
  j["lastChangedAt"] = details ? details->last_changed_at : worktree.last_changed_at;
  j["sizeBytes"] = details ? ordered(details->size_bytes) : ordered(nullptr);
  j["sizeText"] = details ? ordered(size_text(details->size_bytes)) : ordered(nullptr);
  j["changedFiles"] = details && details->changed_files ? ordered(*details->changed_files) : ordered(nullptr);
  j["unpushedCommits"] = details && details->unpushed_commits ? ordered(*details->unpushed_commits) : ordered(nullptr);
  j["holdsWork"] = details ? ordered(details->holds_work()) : ordered(nullptr);
  std::optional<std::string> work;
  // Stays null unless both counts are known, and also when both are 0.
  if (details && details->changed_files && details->unpushed_commits) {
    const auto held = work_text(*details->changed_files, *details->unpushed_commits);
    if (!held.empty()) work = held;
  }
  j["workText"] = text(work);
  j["detailsError"] = details ? text(details->error) : ordered(nullptr);
  return j;
}

ordered gone_json(const GoneRegistration& gone) {
  ordered j = ordered::object();
  j["checkout"] = gone.checkout;
  j["path"] = gone.path;
  j["branch"] = gone.branch ? ordered(*gone.branch) : ordered(nullptr);
  return j;
}

ordered removal_json(const Removal& removal) {
  ordered j = ordered::object();
  j["path"] = removal.path;
  j["issue"] = removal.issue;
  j["branch"] = removal.branch ? ordered(*removal.branch) : ordered(nullptr);
  j["branchDeleted"] = removal.branch_deleted;
  j["discardedChangedFiles"] = removal.discarded_changed_files;
  j["keptCommits"] = removal.kept_commits;
  j["message"] = removal.message;
  return j;
}

// Both lists start as arrays, so an empty one is written as [] rather than null.
ordered bulk_removal_json(const BulkRemoval& bulk) {
  ordered j = ordered::object();
  ordered removed = ordered::array();
  for (const auto& removal : bulk.removed) removed.push_back(removal_json(removal));
  ordered left = ordered::array();
  for (const auto& entry : bulk.left) left.push_back({{"path", entry.path}, {"issue", entry.issue}, {"reason", entry.reason}});
  j["removed"] = std::move(removed);
  j["left"] = std::move(left);
  return j;
}

}  // namespace zun::journal

/*
 * Finds the worktrees that earlier sessions left under the data folder, tells what work each still
 * holds, and removes them on request. The listing joins three sources: the folders on disk, the
 * journal's items and git's own registration files. Removal starts from that listing again, so a
 * path is acted on only if it is listed, resolves below the worktrees folder and is confirmed by
 * its checkout's git. The work is counted before anything is deleted, and the branch, the snapshot
 * ref and the empty session folder follow only after git has removed the worktree.
 */
#include "worktrees/kept_worktrees.h"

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
#include "worktrees/git_files.h"
#include "supervisor/names.h"
#include "supervisor/item_outcome.h"
#include "support/contained_path.h"
#include "support/disk_usage.h"
#include "support/git_reads.h"
#include "support/text.h"

namespace zun::worktrees {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBranchPrefix = "zun/";

std::string time_text(std::time_t when) { return journal::utc_time(std::chrono::system_clock::from_time_t(when)); }

// Entries of `git status --porcelain -z`: a rename or copy carries its source as a
// second field.
std::uint32_t count_status_entries(std::string_view out) {
  std::uint32_t count = 0;
  while (!out.empty()) {
    const auto end = out.find('\0');
    const std::string_view entry = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    // A real entry has two status letters, a space and a path; anything shorter is not counted.
    if (entry.size() < 3) continue;
    ++count;
    // The source field must be dropped here or it would count as a file of its own: a rename of
    // a.txt to b.txt followed by an untracked c.txt is three fields but gives 2.
    if (entry[0] == 'R' || entry[0] == 'C') {
      const auto skip = out.find('\0');
      out.remove_prefix(skip == std::string_view::npos ? out.size() : skip + 1);
    }
  }
  return count;
}

Result<std::uint32_t> count_number(const Result<std::string>& out) {
  // A failed git run passes through with its own text, so callers can wrap the run directly and
  // test once.
  if (!out) return fail(out.error());
  try {
    // std::stoul throws when there are no digits, so empty or wordy output ends in the error below
    // and never reads as 0, which would mean "nothing to lose".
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
  // Built from the two folder names alone, so it can be found for a worktree that the journal has
  // no item for.
  return supervisor::before_check_ref(worktree.session_folder, worktree.issue_folder);
}

Result<WorkFacts> work_facts(const fs::path& worktree, const std::string& snapshot) {
  const fs::path ceiling = worktree.parent_path();
  ZUN_TRY_LET(status, run_git(worktree, git_reads::status_arguments(), ceiling));
  // Asking for-each-ref first matters: it succeeds with empty output when the ref does not exist,
  // whereas rev-list would fail on an unknown name.
  ZUN_TRY_LET(snapshots, run_git(worktree, {"for-each-ref", "--format=%(refname)", snapshot}, ceiling));
  std::vector<std::string> count{"rev-list", "--count", "HEAD"};
  if (trimmed(snapshots) == snapshot) count.push_back(snapshot);
  // --not turns round everything after it, so HEAD and the snapshot have to come before. The count
  // is of commits reachable from either but from no remote-tracking branch: HEAD two commits
  // ahead, with a snapshot one commit on top of it, gives 3.
  count.insert(count.end(), {"--not", "--remotes"});
  ZUN_TRY_LET(commits, count_number(run_git(worktree, std::move(count), ceiling)));
  return WorkFacts{count_status_entries(status), commits};
}

// Journal items by "<session folder>/<issue folder>", the latest claim winning.
std::map<std::string, std::pair<std::string, journal::HistoryItem>> journal_items(const fs::path& data_folder) {
  std::map<std::string, std::pair<std::string, journal::HistoryItem>> items;
  auto records = journal::list_records(data_folder);
  // Later writes to the map overwrite earlier ones, so after the reversal the record that
  // list_records put first wins.
  std::reverse(records.begin(), records.end());
  for (const auto& record : records) {
    for (const auto& item : record.items) {
      if (!item.worktree_path) continue;
      const fs::path path(*item.worktree_path);
      // Only the last two path parts make the key, "s1/A-1" for a path ending in worktrees/s1/A-1,
      // so it matches however the data folder itself was spelled.
      const std::string key = path.parent_path().filename().string() + "/" + path.filename().string();
      items[key] = {record.session_id, item};
    }
  }
  return items;
}

// Reads the worktree's ".git" file and the git folder it names: the branch and the
// checkout it is registered in.
void read_registration(const fs::path& worktree, KeptWorktree& into) {
  const auto pointer = read_small(worktree / ".git");
  if (!pointer || !pointer->starts_with("gitdir: ")) return;
  const fs::path git_dir(pointer->substr(8));
  if (!git_dir.is_absolute()) return;
  // A detached HEAD holds a commit id instead of a ref, and the branch then stays unset. The
  // branch may be set even when the checkout below is not found.
  if (const auto head = read_small(git_dir / "HEAD"); head && head->starts_with("ref: refs/heads/"))
    into.branch = head->substr(16);
  const auto common = read_small(git_dir / "commondir");
  if (!common) return;
  std::error_code ec;
  // A relative commondir counts from the git folder: "../.." from /src/app/.git/worktrees/x leads
  // to /src/app/.git, and the checkout is then /src/app. A common folder not called ".git" is
  // taken as the checkout itself.
  const fs::path common_dir = fs::weakly_canonical(fs::path(*common).is_absolute() ? fs::path(*common) : git_dir / *common, ec);
  if (ec || !fs::is_directory(common_dir, ec)) return;
  into.checkout = (common_dir.filename() == ".git" ? common_dir.parent_path() : common_dir).string();
}

// When it is unknown which sessions run, every folder counts as running, so nothing is removed on
// a guess.
bool is_running(const RunningSessions& running, const std::string& session_folder) {
  return running.unknown ||
         std::find(running.folders.begin(), running.folders.end(), session_folder) != running.folders.end();
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// A worktree that remove_kept_worktree may remove, found from the path it was given.
struct Removable {
  KeptWorktree worktree;
  fs::path target;    // its folder, links and ".." resolved
  fs::path checkout;  // the user's checkout it is registered in
};

// The listed worktree at `path`, when it lies under worktrees/, belongs to no running
// session and is one that its checkout's git lists as a worktree.
Result<Removable> removable_worktree(const fs::path& data_folder, std::string_view path,
                                     const RunningSessions& running) {
  const auto resolved = files::resolve_below(worktrees_folder(data_folder), path);
  if (resolved.placement == files::Placement::Missing)
    return fail("Could not remove " + quoted(path) + ": it does not exist.");
  if (resolved.placement == files::Placement::Outside)
    return fail("Refused to remove " + quoted(path) +
                ": only worktrees inside the zun.velto data folder's worktrees folder are removed.");
  const auto not_a_worktree = [&] {
    return fail(quoted(path) + " is not a worktree that git knows, so it was left as it is.");
  };
  const auto is_target = [&resolved](const std::string& candidate) {
    std::error_code ec;
    // Both sides are compared with links resolved, so a different spelling of the same folder
    // still matches; a candidate that cannot be resolved matches nothing.
    return fs::canonical(candidate, ec) == resolved.target && !ec;
  };

  std::optional<KeptWorktree> found;
  for (auto& worktree : list_kept_worktrees(data_folder, running)) {
    if (is_target(worktree.path)) {
      found = std::move(worktree);
      break;
    }
  }
  if (!found) return not_a_worktree();
  const std::string label = issue_label(*found);
  // Tested before found->running, which is true for every worktree in this case and would lead to
  // the claim that this one belongs to the running session.
  if (running.unknown)
    return fail("A ZUN session is running over this data folder, so the worktree of " + label +
                " was left as it is. Try again when the session has ended.");
  if (found->running)
    return fail("The worktree of " + label +
                " belongs to the ZUN session that is running, so it was left as it is.");
  if (!found->checkout) return not_a_worktree();
  const fs::path checkout(*found->checkout);

  // git must list the folder as one of the checkout's worktrees.
  ZUN_TRY_LET(listing, run_git(checkout, {"worktree", "list", "--porcelain"}, checkout.parent_path()));
  const auto lines = text_lines(listing);
  const bool registered = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("worktree ") && is_target(line.substr(9));
  });
  if (!registered) return not_a_worktree();
  return Removable{std::move(*found), resolved.target, checkout};
}

// Deletes the removed worktree's branch when it is the session's own ("zun/...") and
// every commit on it is on a remote-tracking branch; else says why it was kept.
std::string remove_branch(const fs::path& checkout, Removal& removal) {
  // A branch outside the prefix, or none at all, is left alone without a note. Notes start with ";
  // " because the caller appends them to a sentence.
  if (!removal.branch || !removal.branch->starts_with(kBranchPrefix)) return "";
  const std::string& branch = *removal.branch;
  const fs::path ceiling = checkout.parent_path();
  // Counts the branch alone, without HEAD or the snapshot. Commits on it therefore outlive even a
  // forced removal of the worktree, and kept_commits tells how many.
  auto unpushed =
      count_number(run_git(checkout, {"rev-list", "--count", "refs/heads/" + branch, "--not", "--remotes"}, ceiling));
  if (!unpushed) return "; its branch " + branch + " was kept: " + unpushed.error();
  if (*unpushed > 0) {
    removal.kept_commits = *unpushed;
    return "; its branch " + branch + " was kept: it holds " + work_text(0, *unpushed);
  }
  // -D skips git's own merge test, which looks at the upstream or the current HEAD; the count
  // above has already shown that every commit is on some remote-tracking branch.
  auto deleted = run_git(checkout, {"branch", "-D", branch}, ceiling);
  if (!deleted) return "; its branch " + branch + " was kept: " + deleted.error();
  removal.branch_deleted = true;
  return "";
}

}  // namespace

std::string issue_label(const KeptWorktree& worktree) { return worktree.issue_id.value_or(worktree.issue_folder); }

// An empty result means that nothing would be lost, and callers test for exactly that. Counts of 0
// and 3 give "3 commits that are nowhere else".
std::string work_text(std::uint32_t changed_files, std::uint32_t unpushed_commits) {
  std::string work;
  if (changed_files > 0) work = text::counted(changed_files, "changed file", "changed files");
  if (unpushed_commits > 0) {
    if (!work.empty()) work += " and ";
    work += text::counted(unpushed_commits, "commit that is nowhere else", "commits that are nowhere else");
  }
  return work;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so very large sizes stay in TB with a growing number.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[32];
  // From 9.95 on, one decimal would round to "10.0", so whole numbers start there: 1536 bytes read
  // "1.5 KB" and 10200 bytes, 9.96 KB, read "10 KB".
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
  // With no session folders there is nothing to match, so the journal is not read at all.
  if (sessions.empty()) return list;
  const auto journal = journal_items(data_folder);
  for (const auto& session : sessions) {
    for (const auto& folder : sorted_subfolders(session)) {
      KeptWorktree worktree;
      worktree.path = folder.string();
      worktree.session_folder = session.filename().string();
      worktree.issue_folder = folder.filename().string();
      // A folder without a journal item is listed all the same; its journal fields stay unset and
      // issue_label falls back to the folder name.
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
      // A worktree a later session continues belongs to that session while it runs too.
      worktree.running = is_running(running, worktree.session_folder) ||
                         (worktree.session_id && is_running(running, supervisor::safe_name(*worktree.session_id)));
      struct stat st {};
      // This is the modification time of the folder itself, cheap enough for a listing;
      // worktree_details takes its time from the disk usage scan instead.
      if (::lstat(folder.c_str(), &st) == 0) worktree.last_changed_at = time_text(st.st_mtime);
      list.push_back(std::move(worktree));
    }
  }
  return list;
}

// The size and time are filled in first, so they stand even when an error is set. The counts then
// stay unset, meaning unknown, not 0. `stop` reaches only the disk usage scan; the git runs after
// it do not look at it.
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

Result<Removal> remove_kept_worktree(const fs::path& data_folder, std::string_view path, bool force,
                                     const RunningSessions& running) {
  ZUN_TRY_LET(found, removable_worktree(data_folder, path, running));
  const std::string label = issue_label(found.worktree);
  // Must come before the removal, as the counts are needed for the message afterwards. When they
  // cannot be had, the removal is refused even with force.
  auto facts = work_facts(found.target, snapshot_ref(found.worktree));
  if (!facts)
    return fail("Could not tell what the worktree of " + label + " holds, so it was left as it is: " + facts.error());
  const std::string lost = work_text(facts->changed_files, facts->unpushed_commits);
  if (!lost.empty() && !force)
    return fail("The worktree of " + label + " was not removed: it holds " + lost +
                ". Remove it with force to discard them.");

  const fs::path ceiling = found.checkout.parent_path();
  std::vector<std::string> remove_args{"worktree", "remove"};
  // Without this flag git itself refuses a worktree with modified or untracked files, which also
  // covers a change made since the count above.
  if (force) remove_args.push_back("--force");
  remove_args.push_back(found.target.string());
  // Run from the checkout, since the worktree's own folder is about to vanish. A failure returns
  // here, with the branch and the snapshot ref untouched.
  ZUN_TRY(run_git(found.checkout, remove_args, ceiling));

  Removal removal;
  removal.path = found.worktree.path;
  removal.issue = label;
  removal.branch = found.worktree.branch;
  removal.discarded_changed_files = facts->changed_files;
  // Has to follow the removal: git does not delete a branch that is still checked out in a
  // worktree.
  const std::string branch_note = remove_branch(found.checkout, removal);
  // The work kept from before a check goes with the worktree; failing, it stays
  // (best effort: the removal itself has succeeded).
  (void)run_git(found.checkout, {"update-ref", "-d", snapshot_ref(found.worktree)}, ceiling);
  prune_gone_registrations(data_folder, found.checkout);
  std::error_code ec;
  // fs::remove takes only an empty folder, so a session with other worktrees keeps its folder and
  // the error is ignored.
  fs::remove(found.target.parent_path(), ec);  // the session's folder, once empty

  removal.message = "Removed the worktree of " + label;
  if (removal.branch_deleted) removal.message += " and its branch " + *removal.branch;
  if (removal.discarded_changed_files > 0)
    removal.message += ", discarding " + text::counted(removal.discarded_changed_files, "changed file", "changed files");
  // The note is empty or brings its own separator, so one full stop fits both: "Removed the
  // worktree of A-1, discarding 2 changed files; its branch zun/a-1 was kept: it holds 1 commit
  // that is nowhere else."
  removal.message += branch_note + ".";
  return removal;
}

// Tries each listed worktree without force, so one that holds work ends up in `left` with the
// refusal as its reason. A failure does not stop the rest. With running.unknown set, every
// worktree is marked as running and all are left.
BulkRemoval remove_kept_worktrees_without_work(const fs::path& data_folder, const RunningSessions& running) {
  BulkRemoval bulk;
  for (const auto& worktree : list_kept_worktrees(data_folder, running)) {
    const std::string label = issue_label(worktree);
    if (worktree.running) {
      bulk.left.push_back({worktree.path, label, "It belongs to the ZUN session that is running."});
      continue;
    }
    // Goes through the full checks again for each path, so the listing above only proposes
    // candidates and what changed since then is still noticed.
    auto removed = remove_kept_worktree(data_folder, worktree.path, false, running);
    if (removed) {
      bulk.removed.push_back(std::move(*removed));
    } else {
      bulk.left.push_back({worktree.path, label, removed.error()});
    }
  }
  return bulk;
}

}  // namespace zun::worktrees

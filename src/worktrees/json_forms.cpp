// The command-result forms of kept worktrees, their details and removals.
#include "worktrees/kept_worktrees.h"

#include "support/json_fields.h"

namespace zun::worktrees {
using ordered = nlohmann::ordered_json;
using json_fields::text_or_null;

// Without details the measured keys are still present, as null, so a reader can tell "not
// measured" from zero. Keys come out in the order in which they are set here, because ordered_json
// keeps it.
ordered kept_worktree_json(const KeptWorktree& worktree, const WorktreeDetails* details) {
  ordered j = ordered::object();
  j["path"] = worktree.path;
  j["sessionFolder"] = worktree.session_folder;
  j["issueFolder"] = worktree.issue_folder;
  j["issue"] = issue_label(worktree);
  j["sessionId"] = text_or_null(worktree.session_id);
  j["issueId"] = text_or_null(worktree.issue_id);
  j["repo"] = text_or_null(worktree.repo);
  j["title"] = text_or_null(worktree.title);
  j["status"] = text_or_null(worktree.status);
  j["outcomeLine"] = text_or_null(worktree.outcome_line);
  j["branch"] = text_or_null(worktree.branch);
  j["checkout"] = text_or_null(worktree.checkout);
  j["running"] = worktree.running;
  // The details' time wins when there are details; the listing's own is the fallback, so this key
  // needs no null of its own.
  j["lastChangedAt"] = details ? details->last_changed_at : worktree.last_changed_at;
  j["sizeBytes"] = details ? ordered(details->size_bytes) : ordered(nullptr);
  j["sizeText"] = details ? ordered(size_text(details->size_bytes)) : ordered(nullptr);
  // Null as well when details exist but lack this count, so sizeBytes can be set beside a null
  // here.
  j["changedFiles"] = details && details->changed_files ? ordered(*details->changed_files) : ordered(nullptr);
  j["unpushedCommits"] = details && details->unpushed_commits ? ordered(*details->unpushed_commits) : ordered(nullptr);
  j["holdsWork"] = details ? ordered(details->holds_work()) : ordered(nullptr);
  std::optional<std::string> work;
  // Both counts must be known before anything is said. Counts of 2 and 1 give "2 changed files and
  // 1 commit that is nowhere else"; 0 and 0 give an empty text, which goes out as null.
  if (details && details->changed_files && details->unpushed_commits) {
    const auto held = work_text(*details->changed_files, *details->unpushed_commits);
    if (!held.empty()) work = held;
  }
  j["workText"] = text_or_null(work);
  j["detailsError"] = details ? text_or_null(details->error) : ordered(nullptr);
  return j;
}

ordered gone_json(const GoneRegistration& gone) {
  ordered j = ordered::object();
  j["checkout"] = gone.checkout;
  j["path"] = gone.path;
  j["branch"] = text_or_null(gone.branch);
  return j;
}

ordered removal_json(const Removal& removal) {
  ordered j = ordered::object();
  j["path"] = removal.path;
  j["issue"] = removal.issue;
  j["branch"] = text_or_null(removal.branch);
  j["branchDeleted"] = removal.branch_deleted;
  j["discardedChangedFiles"] = removal.discarded_changed_files;
  j["keptCommits"] = removal.kept_commits;
  j["message"] = removal.message;
  return j;
}

ordered bulk_removal_json(const BulkRemoval& bulk) {
  ordered j = ordered::object();
  ordered removed = ordered::array();
  for (const auto& removal : bulk.removed) removed.push_back(removal_json(removal));
  ordered left = ordered::array();
  // Each inner pair starts with a string, so the library builds an object of three keys from the
  // list, not an array of arrays.
  for (const auto& entry : bulk.left) left.push_back({{"path", entry.path}, {"issue", entry.issue}, {"reason", entry.reason}});
  j["removed"] = std::move(removed);
  j["left"] = std::move(left);
  return j;
}

}  // namespace zun::worktrees

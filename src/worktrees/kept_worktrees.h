#pragma once
// The worktrees that sessions left under the data folder's "worktrees": listing them
// with what the journal knows, what each holds that exists nowhere else, and removing
// them through the checkout each belongs to without losing work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::worktrees {

// Which session's worktrees must be left alone: the worktree folders (the safe names
// of the session ids) of the sessions running now. `unknown` is set when a session
// runs over the data folder but which one cannot be told; then nothing is removable.
struct RunningSessions {
  std::vector<std::string> folders;
  bool unknown = false;
};

struct KeptWorktree {
  std::string path;           // <data>/worktrees/<session folder>/<issue folder>
  std::string session_folder;
  std::string issue_folder;
  // From the session's journal, when it recorded this worktree.
  std::optional<std::string> session_id;
  std::optional<std::string> issue_id;  // "acme/web#12"
  std::optional<std::string> repo;
  std::optional<std::string> title;
  std::optional<std::string> status;  // the journal's, "stopped" for an issue the user stopped
  std::optional<std::string> outcome_line;
  // From the worktree's own git files.
  std::optional<std::string> branch;    // checked-out branch ("zun/…"), none when detached
  std::optional<std::string> checkout;  // the user's checkout it is registered in
  bool running = false;                 // belongs to a running session: never removed
  std::string last_changed_at;          // the folder's own modification time (UTC)
};

// The issue as people name it: the journal's issue id, else the issue folder's name.
std::string issue_label(const KeptWorktree& worktree);

// What a worktree holds and weighs; computed by reading every file, so it may come later.
struct WorktreeDetails {
  std::uint64_t size_bytes = 0;
  std::string last_changed_at;  // newest modification inside
  std::optional<std::uint32_t> changed_files;     // uncommitted changes
  std::optional<std::uint32_t> unpushed_commits;  // on no remote-tracking branch (its before-check ref's too)
  std::optional<std::string> error;               // why the two counts are missing
  bool holds_work() const { return changed_files.value_or(1) > 0 || unpushed_commits.value_or(1) > 0; }
};

// "3 changed files and 2 commits that are nowhere else"; empty when it holds nothing.
std::string work_text(std::uint32_t changed_files, std::uint32_t unpushed_commits);

// "812 bytes", "4.0 KB", "14 MB", "1.2 GB" (units of 1,024).
std::string size_text(std::uint64_t bytes);

// A registration in a user's checkout whose folder under worktrees/ is gone.
struct GoneRegistration {
  std::string checkout;
  std::string path;
  std::optional<std::string> branch;
};

std::filesystem::path worktrees_folder(const std::filesystem::path& data_folder);

// Every folder two levels below worktrees/ (links are listed by their own path and not
// followed), sorted by path. Cheap: no git command runs and no tree is walked.
std::vector<KeptWorktree> list_kept_worktrees(const std::filesystem::path& data_folder,
                                              const RunningSessions& running);

// Runs git in the worktree and walks it; `stop`, when set, cuts the walk short.
WorktreeDetails worktree_details(const KeptWorktree& worktree, const std::atomic<bool>* stop = nullptr);

// Registrations under worktrees/ whose folder is gone, in the given checkouts and in
// those of the listed worktrees.
std::vector<GoneRegistration> gone_registrations(const std::filesystem::path& data_folder,
                                                 const std::vector<KeptWorktree>& worktrees,
                                                 const std::vector<std::string>& checkouts);

// Drops the registrations in `checkout` of worktrees under worktrees/ whose folder is
// gone, as `git worktree prune` would, and no other: a worktree of the user's own
// whose folder is away for the moment (a disk not mounted) stays registered, and so
// does a locked one.
void prune_gone_registrations(const std::filesystem::path& data_folder, const std::filesystem::path& checkout);

struct Removal {
  std::string path;
  std::string issue;  // issue_label
  std::optional<std::string> branch;
  bool branch_deleted = false;
  std::uint32_t discarded_changed_files = 0;
  std::uint32_t kept_commits = 0;  // commits left on a branch that was kept
  std::string message;             // what was removed, for people
};

// Removes the worktree at `path` through its checkout, then its "zun/…" branch when
// every commit on it is on a remote-tracking branch, and its before-check ref
// (supervisor::before_check_ref), then prunes the checkout's gone registrations under
// worktrees/. Refuses paths outside worktrees/ (after links and ".."), worktrees of
// running sessions, folders git does not know as worktrees, and, unless `force`,
// worktrees holding uncommitted changes or unpushed commits (the text says which).
Result<Removal> remove_kept_worktree(const std::filesystem::path& data_folder, std::string_view path, bool force,
                                     const RunningSessions& running);

struct BulkRemoval {
  std::vector<Removal> removed;
  struct Left {
    std::string path;
    std::string issue;
    std::string reason;
  };
  std::vector<Left> left;  // holding work, running, or refused by git
};

// Removes every listed worktree that holds nothing of its own.
BulkRemoval remove_kept_worktrees_without_work(const std::filesystem::path& data_folder,
                                               const RunningSessions& running);

// Command-result forms.
nlohmann::ordered_json kept_worktree_json(const KeptWorktree& worktree, const WorktreeDetails* details);
nlohmann::ordered_json gone_json(const GoneRegistration& gone);
nlohmann::ordered_json removal_json(const Removal& removal);
nlohmann::ordered_json bulk_removal_json(const BulkRemoval& bulk);

}  // namespace zun::worktrees

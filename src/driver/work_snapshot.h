#pragma once
// The agent's work recorded before a check runs, so that a check which deletes or
// reverts it cannot lose it: a commit of the whole worktree (tracked changes and
// untracked files no ignore rule covers) on top of its HEAD, kept in the checkout
// under the before-check ref, and the test after the check whether any of
// that work was taken away.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace zun::driver {

// supervisor::before_check_ref of the worktree <data>/worktrees/<session folder>/<issue folder>.
std::string before_check_ref(const std::filesystem::path& worktree);

struct WorkSnapshot {
  std::string ref;
  std::string head;    // the worktree's HEAD when it was taken: the snapshot's parent
  std::string commit;  // the snapshot
  struct Change {
    char status = 'M';  // as git diff-tree names it: A added, M changed, T type changed, D deleted
    std::string path;
  };
  std::vector<Change> changes;  // what the agent changed from `head`
};

// Records the worktree's work under its before-check ref (replacing an earlier one),
// through a temporary index so that the worktree's own index stays as it is. Nothing
// is recorded when there is no work to protect: no change from HEAD and no commit on
// no remote-tracking branch, or no worktree folder at all.
Result<std::optional<WorkSnapshot>> record_work(const std::filesystem::path& worktree);

// Whether the worktree lost any of the snapshot's work: its folder is gone, a commit
// under the snapshot's HEAD is no longer under HEAD, or a file the agent added or
// changed is missing or back to its content at that HEAD (one it deleted, back). What
// else changed (a formatter's fixes, new files) is not a loss.
Result<bool> work_removed(const std::filesystem::path& worktree, const WorkSnapshot& snapshot);

// Deletes the worktree's before-check ref from `checkout`; nothing when there is none.
void forget_work(const std::filesystem::path& checkout, const std::filesystem::path& worktree);

}  // namespace zun::driver

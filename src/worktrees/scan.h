#pragma once
// The sizes and held work of kept worktrees, found on a worker thread of its own so
// that a listing answers at once: each listing hands over what is known so far and
// says whether the worker is still at it; the next listing picks up the rest.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worktrees/kept_worktrees.h"

namespace zun::worktrees {

class WorktreeScan {
 public:
  WorktreeScan() = default;
  // Stops the worker between two entries of a walk and waits for it.
  ~WorktreeScan();
  WorktreeScan(const WorktreeScan&) = delete;
  WorktreeScan& operator=(const WorktreeScan&) = delete;

  struct View {
    std::map<std::string, WorktreeDetails> known;  // by path, for listed worktrees only
    std::vector<GoneRegistration> gone;            // as last found
    bool pending = false;                          // the worker is still finding details
  };

  // The details known for `worktrees`. Starts finding them for every listed worktree
  // that has none yet, or for all of them when `refresh` is set; until they are found,
  // the last ones found (if any) are answered. The gone registrations (of `checkouts`
  // and of the listed worktrees' checkouts) are looked for again with a refresh or
  // when never looked for.
  View lookup(const std::filesystem::path& data_folder, const std::vector<KeptWorktree>& worktrees,
              const std::vector<std::string>& checkouts, bool refresh);

 private:
  void work();

  std::mutex mutex_;
  std::map<std::string, WorktreeDetails> known_;
  std::vector<KeptWorktree> queue_;
  struct GoneSearch {
    std::filesystem::path data_folder;
    std::vector<KeptWorktree> worktrees;
    std::vector<std::string> checkouts;
  };
  std::optional<GoneSearch> gone_search_;
  std::optional<std::vector<GoneRegistration>> gone_;
  bool busy_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread worker_;
};

// The one scan of the process.
WorktreeScan& shared_worktree_scan();

}  // namespace zun::worktrees

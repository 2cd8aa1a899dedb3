/*
 * Answers every lookup at once with what is known so far, while one worker thread does the slow
 * git calls and tree walks. A lookup queues the missing work under mutex_ and starts a worker when
 * none is busy. The worker takes one job at a time under that lock, runs it unlocked and stores
 * the result under the lock again, until no job is left.
 */
#include "worktrees/scan.h"

#include <algorithm>
#include <set>

namespace zun::worktrees {

WorktreeScan::~WorktreeScan() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

WorktreeScan::View WorktreeScan::lookup(const std::filesystem::path& data_folder,
                                       const std::vector<KeptWorktree>& worktrees,
                                       const std::vector<std::string>& checkouts, bool refresh) {
  std::lock_guard lock(mutex_);
  if (refresh || (!gone_ && !gone_search_)) gone_search_ = GoneSearch{data_folder, worktrees, checkouts};
  std::set<std::string> listed;
  for (const auto& worktree : worktrees) listed.insert(worktree.path);
  std::erase_if(known_, [&listed](const auto& entry) { return !listed.contains(entry.first); });

  for (const auto& worktree : worktrees) {
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&worktree](const KeptWorktree& q) { return q.path == worktree.path; });
    // A refresh queues a worktree again but keeps its old entry in known_, so views show the
    // former details until new ones arrive.
    if (!queued && (refresh || !known_.contains(worktree.path))) queue_.push_back(worktree);
  }
  if ((!queue_.empty() || gone_search_) && !busy_) {
    if (worker_.joinable()) worker_.join();  // the last worker has finished its loop
    busy_ = true;
    worker_ = std::thread([this] { work(); });
  }
  View view;
  for (const auto& worktree : worktrees) {
    if (auto it = known_.find(worktree.path); it != known_.end()) view.known.emplace(it->first, it->second);
  }
  if (gone_) view.gone = *gone_;
  view.pending = busy_;
  return view;
}

void WorktreeScan::work() {
  for (;;) {
    KeptWorktree next;
    std::optional<GoneSearch> search;
    {
      std::lock_guard lock(mutex_);
      if ((queue_.empty() && !gone_search_) || stopping_) {
        // Cleared under the lock that found no job left, so a lookup that then sees busy_ false
        // can join this thread while holding the mutex without a deadlock.
        busy_ = false;
        return;
      }
      if (gone_search_) {
        search = std::move(gone_search_);
        gone_search_.reset();
      } else {
        next = queue_.front();
        queue_.erase(queue_.begin());
      }
    }
    if (search) {
      auto gone = gone_registrations(search->data_folder, search->worktrees, search->checkouts);
      std::lock_guard lock(mutex_);
      gone_ = std::move(gone);
      continue;
    }
    auto details = worktree_details(next, &stopping_);
    // A walk cut short gives partial numbers, so they are dropped; the next round returns.
    if (stopping_) continue;
    std::lock_guard lock(mutex_);
    known_[next.path] = std::move(details);
  }
}

WorktreeScan& shared_worktree_scan() {
  static WorktreeScan scan;
  return scan;
}

}  // namespace zun::worktrees

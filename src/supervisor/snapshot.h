#pragma once
// The shared snapshot of the queue runner's status record (snapshot_record.h), and the
// small operations through which every change to it is made and saved.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/snapshot_record.h"
#include "support/result.h"

namespace zun::supervisor {

enum class Counter { Completed, Failed, NeedsInput };

// One version of the shared snapshot, never changed once published: readers hold it
// as long as they like without holding up anybody. Its compact form is made once, on
// first use, and kept.
class SnapshotVersion : public SupervisorSnapshot {
 public:
  SnapshotVersion(SupervisorSnapshot snapshot, std::uint64_t number)
      : SupervisorSnapshot(std::move(snapshot)), number_(number) {}

  // Counts the versions of one SharedSnapshot, from 0 for the first.
  std::uint64_t number() const { return number_; }
  // to_compact_json of this version.
  const std::string& compact_json() const;

 private:
  std::uint64_t number_;
  mutable std::once_flag compact_once_;
  mutable std::string compact_;
};

using SnapshotRef = std::shared_ptr<const SnapshotVersion>;

// Every version of a shared snapshot from the moment of subscribing on, in order:
// nothing is skipped or merged, however quickly the changes come.
class SnapshotFeed {
 public:
  // The oldest version not yet taken; waits for the next change when there is none.
  // Null once the feed is closed and every version before the close was taken.
  SnapshotRef next();
  // The same, waiting at most `limit`; null when no version came in that time.
  SnapshotRef next_for(std::chrono::milliseconds limit);
  // Ends the waiting of next(), now and later, for a reader that is going away.
  void close();

 private:
  friend class SharedSnapshot;
  void push(SnapshotRef version);

  std::mutex mutex_;
  bool closed_ = false;
  std::condition_variable ready_;
  std::deque<SnapshotRef> pending_;
};

// The snapshot shared by SupervisorState and the session worker: one current version
// behind one lock. A change makes a new version from a copy of the current one,
// writes it to the recovery file and publishes it, all under the lock; a read takes
// the lock only to take hold of the current version. A change that throws while the
// lock is held poisons it; every later use then ends the process with "supervisor
// state poisoned".
class SharedSnapshot {
 public:
  explicit SharedSnapshot(SupervisorSnapshot initial = {});

  SnapshotRef current() const;
  SupervisorSnapshot copy() const { return *current(); }

  // Runs `change` on a copy of the current snapshot under the lock and publishes the
  // result as the next version. When `file` is given, the changed snapshot is written
  // there before the lock is released.
  template <class F>
  void modify(F&& change, const std::filesystem::path* file = nullptr);

  // A feed that starts with the current version and receives every later one.
  std::shared_ptr<SnapshotFeed> subscribe();

  // Called once, under the lock, with the change that ends a session (phase "running"
  // to any other), after the recovery file is written and before the new version is
  // current: what must be settled before anyone can see the end (the session's
  // journal, the data-folder lock) is settled there. It must not use this snapshot.
  // nullptr removes it.
  void on_session_end(std::function<void(const SupervisorSnapshot&)> hook);

 private:
  void check_not_poisoned() const;
  [[noreturn]] void poison_and_rethrow();
  // Under the lock: the file written, `next` made current and handed to every feed.
  void publish(SupervisorSnapshot next, const std::filesystem::path* file);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  SnapshotRef current_;
  std::vector<std::weak_ptr<SnapshotFeed>> feeds_;
  std::function<void(const SupervisorSnapshot&)> end_hook_;
};

using SharedSnapshotPtr = std::shared_ptr<SharedSnapshot>;

// Replaces the recovery file atomically (temporary file beside it, flushed to the
// disk, renamed over it); every failure is swallowed.
void persist_snapshot(const std::filesystem::path& path, const SupervisorSnapshot& snapshot);

// Worker failure: phase "failed", message = error, currentIssue cleared.
void update_snapshot_failed(SharedSnapshot& shared, const std::filesystem::path& path,
                            const std::string& error);
// Session end: phase "done"/"stopped", currentIssue cleared, message by the stop flag.
void update_snapshot_ended(SharedSnapshot& shared, const std::filesystem::path& path,
                           const std::string& phase, bool stop_requested);
// Settles the latest item with this issue id (searching from the end).
void finish_item(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& issue_id,
                 SessionItemStatus status, const std::optional<std::string>& pull_request_url);
// Raises one counter, clears currentIssue, sets message.
void increment(SharedSnapshot& shared, const std::filesystem::path& path, Counter counter,
               const std::string& message);

}  // namespace zun::supervisor

#include "supervisor/snapshot_impl.h"

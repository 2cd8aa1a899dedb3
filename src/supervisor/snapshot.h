#pragma once
// The queue runner's status record, its two JSON forms, and the small operations
// through which every change to the shared snapshot is made and saved.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace zun::supervisor {

enum class SessionItemStatus { Running, Done, Failed, NeedsInput };
std::string_view to_string(SessionItemStatus status);  // "running", "done", "failed", "needs_input"

struct SessionItem {
  std::string issue_id;
  std::string title;
  SessionItemStatus status = SessionItemStatus::Running;
  std::string issue_url;
  std::optional<std::string> pull_request_url;
  bool operator==(const SessionItem&) const = default;
};

struct SupervisorSnapshot {
  std::string phase = "idle";
  std::optional<std::string> session_id;
  std::optional<std::string> current_issue;
  std::uint32_t completed_count = 0;
  std::uint32_t failed_count = 0;
  std::uint32_t needs_input_count = 0;
  std::optional<std::string> message;
  std::vector<SessionItem> items;
  bool operator==(const SupervisorSnapshot&) const = default;
};

inline constexpr const char* kRecoveryFileName = "zun-supervisor.json";

// Compact command-result form, keys in field order, nulls written.
std::string to_compact_json(const SupervisorSnapshot& snapshot);
// Recovery-file form: two-space pretty print, no final line break.
std::string to_pretty_json(const SupervisorSnapshot& snapshot);
// Reads a recovery file's bytes. The error is the JSON reader's description
// (missing field, unknown variant, duplicate field, type/range, syntax).
Result<SupervisorSnapshot> parse_snapshot(std::string_view bytes);

enum class Counter { Completed, Failed, NeedsInput };

// One snapshot behind one lock, shared by SupervisorState and the session worker.
// A change that throws while the lock is held poisons it; every later use then ends
// the process with "supervisor state poisoned".
class SharedSnapshot {
 public:
  explicit SharedSnapshot(SupervisorSnapshot initial = {});

  SupervisorSnapshot copy() const;

  // Runs `change` on the snapshot under the lock. When `file` is given, the changed
  // snapshot is written there before the lock is released.
  template <class F>
  void modify(F&& change, const std::filesystem::path* file = nullptr);

 private:
  void check_not_poisoned() const;
  [[noreturn]] void poison_and_rethrow();

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  SupervisorSnapshot snapshot_;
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

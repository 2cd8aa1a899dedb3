/*
 * Turns every change of the session record into a new immutable version, saves it when a file is
 * given and hands it to the subscribed readers. The free functions that settle items, counters and
 * phases all go through SharedSnapshot::modify, which holds the snapshot's lock while publish does
 * its steps. Each feed has a lock of its own, taken inside the snapshot's lock and never the other
 * way round, so a reader waiting on a feed does not hold up a change.
 */
#include "supervisor/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/atomic_file.h"

namespace zun::supervisor {

const std::string& SnapshotVersion::compact_json() const {
  // Several threads may share one version: the first caller encodes it while the others wait for
  // that text. If the encoding throws, the flag stays unset and the next call tries again.
  std::call_once(compact_once_, [this] { compact_ = to_compact_json(*this); });
  return compact_;
}

SnapshotRef SnapshotFeed::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return nullptr;
  SnapshotRef version = std::move(pending_.front());
  pending_.pop_front();
  return version;
}

SnapshotRef SnapshotFeed::next_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only a version ends this wait early; closed_ is not looked at, so after close() an empty feed
  // still waits out the limit.
  if (!ready_.wait_for(lock, limit, [this] { return !pending_.empty(); })) return nullptr;
  SnapshotRef version = std::move(pending_.front());
  pending_.pop_front();
  return version;
}

void SnapshotFeed::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void SnapshotFeed::push(SnapshotRef version) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(version));
  }
  ready_.notify_all();
}

SharedSnapshot::SharedSnapshot(SupervisorSnapshot initial)
    : current_(std::make_shared<const SnapshotVersion>(std::move(initial), 0)) {}

SnapshotRef SharedSnapshot::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  return current_;
}

std::shared_ptr<SnapshotFeed> SharedSnapshot::subscribe() {
  auto feed = std::make_shared<SnapshotFeed>();
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  // Handing over the current version and registering the feed under the same lock leaves no gap in
  // which a change could be missed or arrive twice.
  feed->push(current_);
  feeds_.push_back(feed);
  return feed;
}

void SharedSnapshot::on_session_end(std::function<void(const SupervisorSnapshot&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  end_hook_ = std::move(hook);
}

void SharedSnapshot::publish(SupervisorSnapshot next, const std::filesystem::path* file) {
  if (file) persist_snapshot(*file, next);
  // Only leaving "running" counts as the end: "running" to "failed" runs the hook, while "done" to
  // "idle" does not.
  if (end_hook_ && current_->phase == "running" && next.phase != "running") {
    // The hook is taken out before it runs, so it cannot run for a second session even if it
    // throws. A moved-from std::function has no guaranteed content, hence the explicit nullptr.
    const auto hook = std::move(end_hook_);
    end_hook_ = nullptr;
    try {
      hook(next);
    } catch (...) {
      // What the hook settles is its own business; the end is published regardless.
    }
  }
  current_ = std::make_shared<const SnapshotVersion>(std::move(next), current_->number() + 1);
  // Feeds are held weakly: a reader unsubscribes by dropping its pointer, and the next change
  // removes the expired entry here.
  std::erase_if(feeds_, [&](const std::weak_ptr<SnapshotFeed>& weak) {
    const auto feed = weak.lock();
    if (feed) feed->push(current_);
    return !feed;
  });
}

void SharedSnapshot::check_not_poisoned() const {
  if (!poisoned_) return;
  std::fputs("supervisor state poisoned\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void SharedSnapshot::poison_and_rethrow() {
  // Call this only from a catch block, as the bare throw passes on the exception being handled.
  // modify still holds the lock here, which protects the flag.
  poisoned_ = true;
  throw;
}

void persist_snapshot(const std::filesystem::path& path, const SupervisorSnapshot& snapshot) {
  try {
    if (path.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    std::string bytes;
    try {
      bytes = to_pretty_json(snapshot);
    } catch (...) {
      // Without a complete text nothing is written, so the previous recovery file stays as it was.
      return;
    }
    // A failed write only means the file lags behind memory until the next one.
    (void)files::replace_file(path, bytes, {files::FileMode::KeepOrDefault, {}});
  } catch (...) {
    // Likewise for the folder's creation or the encoding.
  }
}

void update_snapshot_failed(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& error) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = "failed";
        s.message = error;
        s.current_issue.reset();
      },
      &path);
}

void update_snapshot_ended(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& phase,
                           bool stop_requested) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = phase;
        s.current_issue.reset();
        s.message = stop_requested ? "Stopped after the current issue." : "The ready queue is empty.";
      },
      &path);
}

void finish_item(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& issue_id,
                 SessionItemStatus status, const std::optional<std::string>& pull_request_url) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        // An issue may be listed more than once: with items A (failed), B (done), A (running),
        // settling A changes the third and leaves the first alone. An unknown id changes no item,
        // yet a new version is still published.
        for (auto it = s.items.rbegin(); it != s.items.rend(); ++it) {
          if (it->issue_id == issue_id) {
            it->status = status;
            it->pull_request_url = pull_request_url;
            break;
          }
        }
      },
      &path);
}

void increment(SharedSnapshot& shared, const std::filesystem::path& path, Counter counter,
               const std::string& message) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        switch (counter) {
          case Counter::Completed:
            ++s.completed_count;
            break;
          case Counter::Failed:
            ++s.failed_count;
            break;
          case Counter::NeedsInput:
            ++s.needs_input_count;
            break;
        }
        s.current_issue.reset();
        s.message = message;
      },
      &path);
}

}  // namespace zun::supervisor

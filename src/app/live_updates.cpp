#include "app/live_updates.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace zun::app {

// Outlives the object for as long as another thread may still post to it.
struct LiveUpdates::Shared {
  std::mutex mutex;
  LiveUpdates* target = nullptr;  // null once the object is going
  // A progress change is on its way to the main thread: later ones ride along.
  std::atomic<bool> progress_posted{false};

  // Runs `call` on the target's thread, unless the target has gone by then.
  template <class F>
  void post(F&& call) {
    std::lock_guard lock(mutex);
    if (target) QMetaObject::invokeMethod(target, std::forward<F>(call), Qt::QueuedConnection);
  }
};

LiveUpdates::LiveUpdates(supervisor::SupervisorState& state, std::chrono::milliseconds gather, QObject* parent)
    : QObject(parent), state_(state), shared_(std::make_shared<Shared>()), feed_(state.shared()->subscribe()) {
  shared_->target = this;
  gather_.setSingleShot(true);
  gather_.setInterval(gather);
  connect(&gather_, &QTimer::timeout, this, &LiveUpdates::tell_page);

  state_.on_progress_change([shared = shared_] {
    if (shared->progress_posted.exchange(true)) return;
    shared->post([shared] {
      shared->progress_posted = false;
      if (shared->target) shared->target->take_progress();
    });
  });
  reader_ = std::thread([shared = shared_, feed = feed_] {
    while (const auto version = feed->next()) {
      shared->post([shared, version] {
        if (shared->target) shared->target->take_version(version);
      });
    }
  });
}

LiveUpdates::~LiveUpdates() {
  state_.on_progress_change(nullptr);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->target = nullptr;
  }
  feed_->close();
  reader_.join();
}

void LiveUpdates::take_version(const supervisor::SnapshotRef& version) {
  emit snapshotVersion(version);
  snapshot_changed_ = true;
  if (!gather_.isActive()) gather_.start();
}

void LiveUpdates::take_progress() {
  progress_changed_ = true;
  if (!gather_.isActive()) gather_.start();
}

void LiveUpdates::tell_page() {
  if (std::exchange(snapshot_changed_, false)) emit snapshotChanged();
  if (std::exchange(progress_changed_, false)) emit progressChanged();
}

}  // namespace zun::app

#include "app/session_watch.h"

#include <algorithm>

#include <QEvent>
#include <QWebEnginePage>
#include <QWidget>

#include "app/free_memory.h"
#include "app/notifier.h"
#include "app/shell_core.h"
#include "app/window.h"

namespace zun::app {
namespace {

// How long after a release its memory is given back to the system.
constexpr std::chrono::milliseconds kSettleTime{2000};
// A refused release is tried again at most this often.
constexpr std::chrono::milliseconds kReleaseRetry{5000};

}  // namespace

SessionWatch::SessionWatch(supervisor::SupervisorState& state, QWidget* window, QWebEnginePage* page,
                           DesktopNotifier* notifier, std::optional<std::chrono::milliseconds> release_after,
                           QObject* parent)
    : QObject(parent), state_(state), window_(window), page_(page), notifier_(notifier),
      phase_(state.inspect()->phase), release_after_(release_after) {
  release_timer_.setSingleShot(true);
  connect(&release_timer_, &QTimer::timeout, this, &SessionWatch::release_page);
  if (notifier_) {
    connect(notifier_, &DesktopNotifier::activated, this, &show_main_window);
    // Without a notification service the end is told by the window itself.
    connect(notifier_, &DesktopNotifier::unavailable, this, &show_main_window);
  }
  window->installEventFilter(this);
}

void SessionWatch::follow(const supervisor::SnapshotRef& version) {
  const auto notice = session_end_notice(phase_, *version);
  phase_ = version->phase;
  if (phase_ == "running" && notifier_) notifier_->prepare();
  if (!notice || !notifier_ || !window_) return;
  if (window_->isVisible() && window_->isActiveWindow()) return;  // the user is looking at it
  notifier_->show(QString::fromStdString(notice->summary), QString::fromStdString(notice->body));
}

bool SessionWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    if (event->type() == QEvent::Hide && state_.inspect()->phase == "running") {
      // Hidden during a session: its end is to be told even if the version that
      // started it has not been followed yet.
      phase_ = "running";
      if (notifier_) notifier_->prepare();
      if (release_after_) release_timer_.start(*release_after_);
    } else if (event->type() == QEvent::Show) {
      release_timer_.stop();
      if (page_ && page_->lifecycleState() != QWebEnginePage::LifecycleState::Active)
        page_->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    }
  }
  return QObject::eventFilter(watched, event);
}

void SessionWatch::release_page() {
  // Only a hidden page can be discarded; it reloads from its address when it is
  // made active again (sign-in and settings live in its storage, the session in
  // the back end).
  if (!page_ || !window_ || window_->isVisible() || page_->isVisible()) return;
  if (page_->lifecycleState() == QWebEnginePage::LifecycleState::Discarded) return;
  page_->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
  // What the engine frees as the page goes is given back once it has settled.
  if (page_->lifecycleState() == QWebEnginePage::LifecycleState::Discarded)
    QTimer::singleShot(kSettleTime, this, [] { return_free_memory(); });
  // The engine refuses while something holds the page (a DevTools client); try
  // again later while the window stays hidden.
  if (page_->lifecycleState() != QWebEnginePage::LifecycleState::Discarded)
    release_timer_.start(std::max(*release_after_, kReleaseRetry));
}

void show_main_window() {
  if (auto* window = find_window("main")) {
    window->show();
    window->raise();
    window->activateWindow();
  }
}

}  // namespace zun::app

/*
 * Sends notifications over the session bus without blocking the calling thread. Each one takes two
 * chained calls: the first asks what the service can do, and its answer decides how the body is
 * written for the second, which shows it. The id that comes back is remembered, and a later click
 * signal is matched against those ids. A failure at any step is printed and emitted as
 * unavailable.
 */
#include "app/notifier.h"

#include <cstdio>
#include <set>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "app/shell_core.h"

namespace zun::app {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

struct DesktopNotifier::Platform {
  // Stays false when the subscription fails, so the next prepare() tries again; once true,
  // prepare() does nothing, which keeps one click from being delivered twice.
  bool listening = false;
  std::set<uint> shown;  // ids of this notifier's notifications
};

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent), platform_(std::make_unique<Platform>()) {}

void DesktopNotifier::prepare() {
  if (platform_->listening) return;
  auto bus = QDBusConnection::sessionBus();
  platform_->listening =
      bus.isConnected() &&
      bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(action_invoked(uint, QString)));
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const QString& summary, const QString& body) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fputs("zun.velto: no session bus for the desktop notification\n", stderr);
    emit unavailable();
    return;
  }
  // Subscribes before anything is sent, in case prepare() was not called earlier or failed then; a
  // click can only be heard once this is in place.
  prepare();
  const auto failed = [this](const QDBusError& error) {
    std::fprintf(stderr, "zun.velto: the desktop notification failed: %s\n", error.message().toLocal8Bit().constData());
    emit unavailable();
  };
  // The body is escaped only for a service that reads markup in it; any other shows
  // it as it is.
  auto* asked = new QDBusPendingCallWatcher(
      bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities")), this);
  // With this object as the context, the callback is dropped if the notifier is destroyed first.
  // The texts and the failure handler are captured by value because show() has returned by then.
  connect(asked, &QDBusPendingCallWatcher::finished, this, [this, summary, body, failed](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    QDBusPendingReply<QStringList> capabilities = *done;
    if (capabilities.isError()) return failed(capabilities.error());
    const bool markup = capabilities.value().contains(QStringLiteral("body-markup"));
    QVariantMap hints;
    hints.insert("desktop-entry", QString::fromLatin1(kIdentifier));
    // The "default" action is a click on the notification itself.
    const QStringList actions{"default", "Show zun.velto"};
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The service expects these arguments in this order and with these exact types, hence the uint
    // and int casts. The 0 replaces no earlier notification, and -1 leaves the display time to the
    // service.
    message << QString::fromLatin1(kProductName) << uint(0) << QString::fromLatin1(kIdentifier) << summary
            << (markup ? QString::fromStdString(notification_markup_text(body.toStdString())) : body) << actions
            << hints << int(-1);
    auto* sent = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(sent, &QDBusPendingCallWatcher::finished, this, [this, failed](QDBusPendingCallWatcher* finished) {
      finished->deleteLater();
      QDBusPendingReply<uint> reply = *finished;
      if (reply.isError()) return failed(reply.error());
      // The id is chosen by the service, so it is known only from this reply.
      platform_->shown.insert(reply.value());
    });
  });
}

// The service's signal also reports clicks on other programs' notifications, so ids not recorded
// by show() are ignored. The action name is not needed because only "default" is offered.
void DesktopNotifier::action_invoked(uint id, const QString&) {
  if (platform_->shown.count(id)) emit activated();
}

}  // namespace zun::app

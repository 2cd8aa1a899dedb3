#include "app/notifier.h"

#include <cstdio>
#include <set>

#include <QDBusConnection>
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
    return;
  }
  prepare();
  QVariantMap hints;
  hints.insert("desktop-entry", QString::fromLatin1(kIdentifier));
  // The "default" action is a click on the notification itself.
  const QStringList actions{"default", "Show zun.velto"};
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  message << QString::fromLatin1(kProductName) << uint(0) << QString::fromLatin1(kIdentifier) << summary << body
          << actions << hints << int(-1);
  const auto call = bus.asyncCall(message);
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    QDBusPendingReply<uint> reply = *finished;
    if (reply.isError()) {
      std::fprintf(stderr, "zun.velto: the desktop notification failed: %s\n",
                   reply.error().message().toLocal8Bit().constData());
    } else {
      platform_->shown.insert(reply.value());
    }
    finished->deleteLater();
  });
}

void DesktopNotifier::action_invoked(uint id, const QString&) {
  if (platform_->shown.count(id)) emit activated();
}

}  // namespace zun::app

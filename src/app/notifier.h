#pragma once
// Desktop notifications, behind one small platform layer: the freedesktop
// notification service over the session bus (Linux, notifier_linux.cpp) or the
// system notification centre (macOS, notifier_macos.mm).
#include <memory>

#include <QObject>
#include <QString>

namespace zun::app {

class DesktopNotifier : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotifier(QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // Reaches the notification service ahead of the first notification (kept off the
  // start-up path).
  void prepare();
  // Shows one notification (plain text; escaped for a service that reads markup).
  // A failure is reported on standard error and through `unavailable`.
  void show(const QString& summary, const QString& body);

 signals:
  // A notification could not be shown (no notification service).
  void unavailable();
  // The user activated one of this notifier's notifications.
  void activated();

 private slots:
  void action_invoked(uint id, const QString& action);

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

}  // namespace zun::app

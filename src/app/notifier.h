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
  // Shows one notification; failures (no notification service) are reported on
  // standard error and otherwise ignored.
  void show(const QString& summary, const QString& body);

 signals:
  // The user activated one of this notifier's notifications.
  void activated();

 private slots:
  void action_invoked(uint id, const QString& action);

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

}  // namespace zun::app

#pragma once
// Turns SIGTERM and SIGINT into ordinary exit requests of the event loop, so that
// they can be refused like any other while a session runs.
#include <QObject>

class QSocketNotifier;

namespace zun::app {

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; a failure leaves the default signal behaviour in place.
  explicit ExitSignals(QObject* parent = nullptr);
  ~ExitSignals() override;

 private:
  void drain();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zun::app

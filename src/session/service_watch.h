#pragma once
// What a session's worker does while zun.velto is out of reach: shows the wait in the
// session's live progress ("zun.velto is out of reach since 03:12 — trying again in
// 40 s"), cuts it short on a stop, and keeps each outage in the journal. A stop "now"
// ends every wait; a stop after the current issue ends a wait to claim the next issue
// or to ask whether a stop was requested, while the current issue's own updates and
// the session's end wait on.
#include <chrono>
#include <string>

#include "driver/service_retry.h"
#include "journal/journal_driver.h"
#include "supervisor/session_control.h"

namespace zun::session {

class ServiceWatch final : public driver::RetryObserver {
 public:
  // Either may be null.
  ServiceWatch(supervisor::SessionControl* control, journal::SessionJournal* journal)
      : control_(control), journal_(journal) {}

  bool pause(std::chrono::milliseconds pause, const driver::ServiceOutage& outage, const std::string& method,
             const std::string& path) override;
  void outage_ended(const driver::OutageRecord& record) override;

 private:
  supervisor::SessionControl* control_;
  journal::SessionJournal* journal_;
};

// "zun.velto is out of reach since 03:12 — trying again in 40 s"
std::string outage_message(const driver::ServiceOutage& outage, std::chrono::milliseconds pause,
                           std::chrono::system_clock::time_point now);

}  // namespace zun::session

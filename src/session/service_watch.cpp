/*
 * Carries out the waits between tries at an unreachable service and passes what happens on to the
 * session's control and journal. Before each new try, `pause` publishes the outage and sleeps
 * until the time is up or a strong enough stop arrives; a false answer means that a stop cut the
 * wait off. Once the outage is over, `outage_ended` clears the published state and journals the
 * record.
 */
#include "session/service_watch.h"

#include <thread>

#include "journal/history.h"
#include "supervisor/agent_attempts.h"

namespace zun::session {

using namespace std::chrono;
using supervisor::StopRequest;

std::string outage_message(const driver::ServiceOutage& outage, milliseconds pause, system_clock::time_point now) {
  const auto in_seconds = ceil<seconds>(pause).count();
  // Both units round up: 40.2 s reads "41 s", 59.5 s reads "1 min" and 61 s reads "2 min".
  const std::string in = in_seconds < 60 ? std::to_string(in_seconds) + " s"
                                         : std::to_string((in_seconds + 59) / 60) + " min";
  return "zun.velto is out of reach since " + supervisor::local_clock_time(outage.since, now) +
         " \u2014 trying again in " + in;
}

bool ServiceWatch::pause(milliseconds pause, const driver::ServiceOutage& outage, const std::string& method,
                         const std::string& path) {
  (void)method;
  // With a stop after this issue in force there is no next claim to wait for, and no
  // stop to ask the service about.
  const bool moot_once_stopping = path.ends_with("/claim-next") || path == "/v1/zun-sessions/active";
  const StopRequest ends_it = moot_once_stopping ? StopRequest::AfterIssue : StopRequest::Now;
  if (!control_) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  // Relies on StopRequest's values rising with urgency, so that Now also ends a wait that
  // AfterIssue would end.
  if (static_cast<int>(control_->stop_request()) >= static_cast<int>(ends_it)) return false;
  control_->set_outage(supervisor::ServiceOutageProgress{outage.since, outage.retry_at, outage.last_error,
                                                         outage.repeated,
                                                         outage_message(outage, pause, system_clock::now())});
  return !control_->wait_for_stop(pause, ends_it);
}

void ServiceWatch::outage_ended(const driver::OutageRecord& record) {
  if (control_) control_->set_outage(std::nullopt);
  if (journal_)
    journal_->outage(journal::OutageEntry{journal::utc_time(record.since), journal::utc_time(record.until),
                                          record.repeated, record.last_error, record.gave_up});
}

}  // namespace zun::session

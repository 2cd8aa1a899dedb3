#pragma once
// The unattended worker of one ZUN session: continues the answered issues the driver
// hands it, then claims issues one at a time (unless the start asks for the answered
// ones only), runs the agent on each through a SessionDriver and keeps the shared
// snapshot up to date.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "supervisor/session_control.h"
#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"
#include "supervisor/wire.h"
#include "support/result.h"
#include "support/platform.h"

namespace zun::supervisor {

inline constexpr std::size_t kRunReportLimit = 12000;
inline constexpr std::size_t kNeedsInputProgressLimit = 500;

inline constexpr const char* kCircuitMessage =
    "Two issues failed consecutively, so the ZUN safety circuit stopped the queue.";
// A session started to continue the answered issues only, once they are worked.
inline constexpr const char* kAnsweredOnlyMessage = "The answered issues were worked; no issue was claimed.";
// Session ends after a stop requested at this machine.
inline const std::string kStoppedHereAfterIssueMessage =
    "Stopped from " + std::string(platform::kThisMachine) + " after the current issue.";
inline const std::string kStoppedHereNowMessage = "Stopped from " + std::string(platform::kThisMachine) + ".";

// Runs the loop; on an error, settles every item still "running" as "failed" (saving
// the recovery file) before handing the error on.
Status run_session(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                   const std::filesystem::path& recovery_file, SessionControl* control = nullptr);

// Settles every item still "running" as "failed" and saves the recovery file.
void fail_running_items(SharedSnapshot& shared, const std::filesystem::path& recovery_file);

// The loop itself. Nothing: the session ended as "done" or "stopped". An error text:
// the session must be marked failed. With a `control`, the loop reports its progress
// there and a stop requested there ends the session before the next claim.
Status run_session_inner(SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                         const std::filesystem::path& recovery_file, SessionControl* control = nullptr);

// Reports the snapshot's three counters to the service.
Status sync_counts(SessionDriver& driver, const std::string& session_id, SharedSnapshot& shared);

}  // namespace zun::supervisor

#pragma once
// Carries what an agent run's event stream tells to the places that show and keep
// it: the recent actions and usage so far to the session's live progress, and each
// run's final usage to the journal.
#include <functional>

#include "driver/agent_events.h"
#include "driver/checks.h"
#include "journal/journal_driver.h"
#include "supervisor/session_control.h"

namespace zun::session {

// The observer for LiveDriver::set_agent_events. `control` may be null. The live
// progress is brought up to date at every change the reader tells, and when the run
// has ended; the run's usage is added to the journal when it has ended.
std::function<void(const driver::AgentEventReader&, bool)> agent_activity_observer(
    journal::SessionJournal& journal, supervisor::SessionControl* control);

// What the checks tell, to the live progress ("Checking: …") and the journal.
driver::CheckEvents check_observer(journal::SessionJournal& journal, supervisor::SessionControl* control);

}  // namespace zun::session

#pragma once
// Starting a ZUN session on its own worker thread (the queue runner driven by the live
// work driver), recovering one a previous process left unfinished, and the pieces of
// both that tests drive directly.
#include <filesystem>
#include <functional>

#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"
#include "support/result.h"

namespace zun::session {
using supervisor::SharedSnapshot;
using supervisor::StartSupervisorInput;
using supervisor::SupervisorSnapshot;
using supervisor::SupervisorState;


// Runs `body` on a new thread; an error (the system's reason) when the thread was
// refused, `body` then dropped unrun.
using WorkerLauncher = std::function<Status(std::function<void()> body)>;
// On a thread nobody waits for, with the worker's stack (platform::kWorkerStackSize).
Status launch_detached(std::function<void()> body);

// The checks, the fresh "running" snapshot and the worker start. When the worker
// cannot be started (the launcher's error, or an exception it let out), the service
// and the snapshot are told "failed" with the returned text.
Result<SupervisorSnapshot> start_session(SupervisorState& state, StartSupervisorInput input,
                                         const WorkerLauncher& launch);

// The session loop with `driver`, and on an error or any exception the items still
// "running" settled as "failed", the service and the snapshot told "failed". Lets no
// exception out. With a `control`, a stop and the progress go through it.
void work_session(supervisor::SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                  supervisor::SessionControl* control = nullptr);

// The session worker's whole life: the journals other processes left "running"
// settled, then ApiClient + LiveDriver + the journal around them + work_session. The
// session's end is written to its journal, and `on_end` called (the data-folder lock
// released there), before the end is published in the snapshot.
void run_session_worker(const StartSupervisorInput& input, SharedSnapshot& shared,
                        supervisor::SessionControl* control = nullptr, std::function<void()> on_end = nullptr);

// "Starting <agent label>…"
std::string starting_message(const std::string& agent);

// Checks the input, installs a fresh "running" snapshot and starts the detached
// session worker (start_session with launch_detached).
Result<SupervisorSnapshot> start(SupervisorState& state, StartSupervisorInput input);

// Brings back the last session's snapshot from the recovery file, marking an
// interrupted one failed (at the service and on disk). Takes the data-folder lock
// before it reads the file; an agent the interrupted session left running is ended.
Result<SupervisorSnapshot> recover(SupervisorState& state, const std::filesystem::path& data_folder,
                                   const std::string& api_url, const std::string& api_key);

}  // namespace zun::session

#pragma once
// Starting a ZUN session on its own worker thread, and the pieces of it that tests
// drive directly. SupervisorState::start is start_session with a detached std::thread.
#include <filesystem>
#include <functional>

#include "supervisor/snapshot.h"
#include "supervisor/state.h"
#include "support/result.h"

namespace zun::supervisor {

// Runs `body` on a new thread nobody waits for. Throws std::system_error when the
// operating system refuses the thread.
using WorkerLauncher = std::function<void(std::function<void()> body)>;
void launch_detached(std::function<void()> body);

// The checks, the fresh "running" snapshot and the worker start. When the worker
// cannot be started, the session is put back to "failed" with the returned text.
Result<SupervisorSnapshot> start_session(SupervisorState& state, StartSupervisorInput input,
                                         const WorkerLauncher& launch);

// The session worker's whole life: ApiClient + LiveDriver + the session loop, and on
// an error the service and the snapshot told "failed".
void run_session_worker(const StartSupervisorInput& input, SharedSnapshot& shared);

// "Starting <agent label>…"
std::string starting_message(const std::string& agent);

}  // namespace zun::supervisor

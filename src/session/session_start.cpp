// Starting a session on its worker thread and recovering one a previous process left
// unfinished.
#include "session/session_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "answers/answers.h"
#include "driver/api_client.h"
#include "driver/live_driver.h"
#include "journal/history.h"
#include "journal/journal_driver.h"
#include "journal/leftovers.h"
#include "session/agent_activity.h"
#include "session/data_folder_lock.h"
#include "session/pending_updates.h"
#include "session/service_watch.h"
#include "supervisor/session_loop.h"
#include "support/sleep_inhibitor.h"
#include "support/regular_file.h"
#include "support/platform.h"
#include "support/text.h"
#include "support/thread.h"

namespace zun::session {
namespace fs = std::filesystem;
using namespace zun::supervisor;
using driver::ApiClient;
using driver::LiveDriver;

namespace {

const std::string kAlreadyRunning = "An ZUN session is already running on " + std::string(platform::kThisMachine) + ".";

constexpr const char* kInterruptedMessage =
    "The previous app process ended during ZUN work, so the queue stopped safely. Any unfinished worktree was "
    "preserved.";

constexpr const char* kAwakeReason = "zun.velto is working a queue of GitHub issues.";

nlohmann::json failed_session_update() { return {{"current_run_id", nullptr}, {"status", "failed"}}; }


}  // namespace

std::string starting_message(const std::string& agent) { return "Starting " + agent_label(agent) + "\u2026"; }

Status launch_detached(std::function<void()> body) {
  ZUN_TRY_LET(started, platform::start_thread(std::move(body), platform::kWorkerStackSize));
  started.detach();
  return {};
}

namespace {

// The service and the snapshot told that the session failed with `error`. The
// service's answer is ignored, and nothing here lets an exception out.
void end_failed_session(const StartSupervisorInput& input, SharedSnapshot& shared, const fs::path& recovery_file,
                        const std::string& error) {
  try {
    ApiClient api(input.api_url, input.api_key);
    (void)api.patch_session(input.session_id, failed_session_update());  // the snapshot keeps the error
  } catch (...) {
  }
  update_snapshot_failed(shared, recovery_file, error);
}

std::string internal_error(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& error) {
    return std::string("The ZUN session stopped on an internal error: ") + error.what();
  } catch (...) {
  }
  return "The ZUN session stopped on an unknown internal error.";
}

}  // namespace

void work_session(supervisor::SessionDriver& driver, const StartSupervisorInput& input, SharedSnapshot& shared,
                  SessionControl* control) {
  const fs::path recovery_file = fs::path(input.state_dir) / kRecoveryFileName;
  Status result;
  try {
    result = run_session(driver, input, shared, recovery_file, control);
  } catch (...) {
    // Never leave the session, or an item of it, "running" with nobody working it.
    result = fail(internal_error(std::current_exception()));
    fail_running_items(shared, recovery_file);
  }
  if (result) return;
  // The session's end goes through its own driver: tried again while the service is
  // away, and kept for later when it cannot be delivered.
  try {
    (void)driver.patch_session(input.session_id, failed_session_update());  // undelivered, kept for later
  } catch (...) {
  }
  update_snapshot_failed(shared, recovery_file, result.error());
}

void run_session_worker(const StartSupervisorInput& input, SharedSnapshot& shared, SessionControl* control,
                        std::function<void()> on_end) {
  const fs::path recovery_file = fs::path(input.state_dir) / kRecoveryFileName;
  std::optional<journal::SessionJournal> journal;
  bool ended = false;
  const auto settle_end = [&](const SupervisorSnapshot& end) {
    ended = true;
    try {
      if (journal) journal->finish(end);
    } catch (...) {
    }
    if (on_end) on_end();
  };
  // Runs on this thread, inside the change that ends the session: only the worker
  // ends a session.
  shared.on_session_end(settle_end);
  try {
    // Whatever a process that died left "running" over this folder is over: the lock
    // is ours.
    journal::settle_abandoned_journals(input.state_dir, input.session_id, std::string(kInterruptedMessage));
    {
      ApiClient once(input.api_url, input.api_key);
      deliver_pending_updates(input.state_dir, once);
    }
    journal.emplace(input.state_dir, input.session_id, input.agent);
    ServiceWatch watch(control, &*journal);
    ApiClient api(input.api_url, input.api_key);
    api.set_retry(driver::RetryRules::for_session(input.service_wait_minutes), &watch);
    driver::AgentRunOptions agent_options;
    if (control) agent_options.cancel = &control->stop_now();
    if (input.agent_time_limit_seconds) agent_options.time_limit = std::chrono::seconds(*input.agent_time_limit_seconds);
    LiveDriver live(std::move(api), std::move(agent_options));
    live.set_agent_events(agent_activity_observer(*journal, control));
    // The answered issues come from the data folder's answers, for the checkouts of this start.
    live.set_continuations([&input](const std::string& session_id) {
      return answers::take_next(input.state_dir, session_id, input.workspaces);
    });
    if (!input.checks.empty())
      live.set_checks({input.checks, input.fix_up_passes.value_or(driver::kDefaultFixUpPasses)},
                      check_observer(*journal, control));
    journal::JournalDriver driver(
        live, *journal,
        [&live, control](journal::AgentOutputSink sink) {
          // What the log receives is told to the progress's listener too (the window
          // shows the log's end).
          if (sink && control)
            sink = [sink = std::move(sink), control](process::Stream stream, std::string_view chunk) {
              sink(stream, chunk);
              control->output_written();
            };
          live.set_agent_output(std::move(sink));
        },
        [&live](journal::AgentSpawnSink sink) { live.set_agent_spawned(std::move(sink)); });
    work_session(driver, input, shared, control);
  } catch (...) {
    // Only the making of the journal or the drivers gets here: work_session lets
    // nothing out.
    end_failed_session(input, shared, recovery_file, internal_error(std::current_exception()));
  }
  shared.on_session_end(nullptr);
  // A loop that returned without ending the session leaves no session "running".
  if (!ended) settle_end(shared.copy());
}

Result<SupervisorSnapshot> start_session(SupervisorState& state, StartSupervisorInput input,
                                         const WorkerLauncher& launch) {
  if (input.agent != "claude" && input.agent != "codex") return fail("Choose Claude Code or Codex.");
  if (text::trim(input.api_key).empty() || text::trim(input.session_id).empty())
    return fail("The ZUN session is missing its reporting identity.");
  if (state.inspect()->phase == "running") return fail(kAlreadyRunning);
  // Another process's session over the same data folder (the app's, or one of
  // zun-velto-cli) is refused in the same words; the lock is held until the worker ends.
  const fs::path data_folder(input.state_dir);
  auto lock = std::make_shared<DataFolderLock>(data_folder);
  if (lock->busy()) return fail(kAlreadyRunning);

  auto control = std::make_shared<SessionControl>(input.session_id, input.agent_time_limit_seconds);
  control->set_budget(input.budget);
  state.set_control(control);
  // Held by the worker: the machine stays awake until the session ends, however it ends.
  auto awake = std::make_shared<platform::SleepInhibitor>();
  if (auto taken = platform::inhibit_sleep(kAwakeReason))
    *awake = std::move(*taken);
  else
    control->set_notice(std::string(platform::kThisMachineCapitalised) + " may go to sleep during the session: " +
                        taken.error() + ".");

  SupervisorSnapshot fresh;
  fresh.phase = "running";
  fresh.session_id = input.session_id;
  fresh.message = starting_message(input.agent);
  state.replace(fresh, data_folder);

  // Kept for the case that no worker comes to exist to tell the service itself.
  const StartSupervisorInput identity = input;
  SharedSnapshotPtr shared = state.shared();
  std::optional<std::string> refusal;
  try {
    const Status launched =
        launch([input = std::move(input), shared = std::move(shared), control = std::move(control),
                awake = std::move(awake), lock = std::move(lock)]() mutable {
          run_session_worker(input, *shared, control.get(), [&lock] { lock.reset(); });
          lock.reset();
        });
    if (!launched) refusal = launched.error();
  } catch (const std::system_error& error) {
    refusal = error.code().message();
  } catch (const std::exception& error) {
    refusal = error.what();
  } catch (...) {
    refusal = "unknown error";
  }
  if (refusal) {
    const std::string message = "Could not start the ZUN session worker: " + *refusal;
    end_failed_session(identity, *state.shared(), data_folder / kRecoveryFileName, message);
    return fail(message);
  }
  return fresh;
}

Result<SupervisorSnapshot> start(SupervisorState& state, StartSupervisorInput input) {
  return start_session(state, std::move(input), launch_detached);
}

Result<SupervisorSnapshot> recover(SupervisorState& state, const fs::path& data_folder, const std::string& api_url,
                                   const std::string& api_key) {
  SupervisorSnapshot current = *state.inspect();
  if (current.phase == "running") return current;

  // The lock first, the file after: a session of another process that ends in
  // between is then read as ended, never marked failed. No data folder yet: nothing
  // to recover, and nothing is created for it.
  std::error_code ec;
  if (!fs::exists(data_folder, ec) && !ec) return current;
  const DataFolderLock lock(data_folder);

  const auto bytes = files::read_regular_file(data_folder / kRecoveryFileName);
  if (!bytes) return fail("Could not read ZUN recovery state: " + bytes.error());
  if (!*bytes) return current;
  auto parsed = parse_snapshot(**bytes);
  if (!parsed) return fail("Could not read ZUN recovery state: " + parsed.error());
  SupervisorSnapshot snapshot = std::move(*parsed);

  {
    // Best-effort, one try each: the window's answer does not wait on an outage.
    ApiClient once(api_url, api_key);
    deliver_pending_updates(data_folder, once);
  }

  if (snapshot.phase != "running") {
    // A session that ended normally: shown again as it was, the file left untouched.
    state.shared()->modify([&](SupervisorSnapshot& now) { now = snapshot; });
    return snapshot;
  }

  // A session that another process runs right now over this folder is not over.
  if (lock.busy()) return fail(kAlreadyRunning);

  if (snapshot.session_id) {
    ApiClient api(api_url, api_key);
    ZUN_TRY(api.patch_session(*snapshot.session_id, failed_session_update()));
  }
  // An agent the dead process left working is ended before the session is marked.
  const auto agent_note =
      snapshot.session_id ? journal::end_recorded_agent(data_folder, *snapshot.session_id) : std::nullopt;
  snapshot.phase = "failed";
  snapshot.current_issue.reset();
  for (auto& item : snapshot.items)
    if (item.status == SessionItemStatus::Running) item.status = SessionItemStatus::Failed;
  snapshot.message = kInterruptedMessage;
  state.replace(snapshot, data_folder);
  // Unwritten, the journal stays "running" and is settled again at the next start.
  if (snapshot.session_id)
    (void)journal::mark_interrupted(data_folder, *snapshot.session_id, snapshot.message, agent_note);
  journal::settle_abandoned_journals(data_folder, snapshot.session_id.value_or(""), snapshot.message);
  return snapshot;
}

}  // namespace zun::session

#pragma once
// The queue runner as the rest of the application sees it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervisor/session_budget.h"
#include "supervisor/session_control.h"
#include "supervisor/snapshot.h"
#include "support/result.h"

namespace zun::supervisor {

struct StartSupervisorInput {
  std::string session_id;                        // "sessionId"
  std::string agent;                             // "agent"
  std::string api_url;                           // "apiUrl"
  std::string api_key;                           // "apiKey"
  std::map<std::string, std::string> workspaces; // "workspaces": repo full name -> checkout path
  std::string state_dir;                         // "stateDir": the data folder
  std::optional<std::uint32_t> agent_time_limit_seconds = std::nullopt;  // "agentTimeLimitSeconds": nullopt = no limit
  std::map<std::string, std::string> checks = {};  // "checks": repo full name -> check command run after DONE
  std::optional<std::uint32_t> fix_up_passes = std::nullopt;  // "fixUpPasses": 0-3, nullopt = the default
  // "limitWaitHours": how long the session may wait in all for usage limits to reset;
  // 0 fails the issue at the first limit, not counted toward the circuit, and stops the
  // session. nullopt: the default of 12 hours.
  std::optional<std::uint32_t> limit_wait_hours = std::nullopt;
  // "budget": {"tokens":N} or {"usd":X}; the session stops after the issue that reaches it.
  std::optional<SessionBudget> budget = std::nullopt;
  // "serviceWaitMinutes": how long one outage of the service may last before the
  // session fails; 0 fails at the first request without an answer. nullopt: 30.
  std::optional<std::uint32_t> service_wait_minutes = std::nullopt;
  // "answeredOnly": the session continues the answered issues and ends without a claim.
  bool answered_only = false;
};

class SupervisorState {
 public:
  SupervisorState();  // idle snapshot

  // The current version, shared: costs the same at any size. Holding it holds up
  // nobody; later changes make new versions.
  SnapshotRef inspect() const;
  void replace(const SupervisorSnapshot& snapshot, const std::filesystem::path& data_folder);

  const SharedSnapshotPtr& shared() const { return shared_; }

  // The control of the session started last; null before the first start.
  std::shared_ptr<SessionControl> control() const {
    std::lock_guard lock(control_mutex_);
    return control_;
  }
  // Installs the progress listener on `control` (before anyone else uses it).
  void set_control(std::shared_ptr<SessionControl> control) {
    if (control) control->on_change(progress_listener_);
    std::lock_guard lock(control_mutex_);
    control_ = std::move(control);
  }

  // Told of every change of a session's progress (SessionControl::on_change), from the
  // session's threads; for the sessions started after this call. Set before any start.
  void on_progress_change(std::function<void()> listener) { progress_listener_ = std::move(listener); }

 private:
  SharedSnapshotPtr shared_;
  // Guards the pointer only (std::atomic<std::shared_ptr> is missing from some
  // standard libraries); never held while anything else happens.
  mutable std::mutex control_mutex_;
  std::shared_ptr<SessionControl> control_;
  std::function<void()> progress_listener_;
};

}  // namespace zun::supervisor

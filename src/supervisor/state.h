#pragma once
// The queue runner as the rest of the application sees it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
  std::optional<std::uint32_t> agent_time_limit_seconds;  // "agentTimeLimitSeconds": nullopt = no limit
};

class SupervisorState {
 public:
  SupervisorState();  // idle snapshot

  SupervisorSnapshot inspect() const;
  void replace(const SupervisorSnapshot& snapshot, const std::filesystem::path& data_folder);

  const SharedSnapshotPtr& shared() const { return shared_; }

  // The control of the session started last; null before the first start.
  std::shared_ptr<SessionControl> control() const { return control_.load(); }
  void set_control(std::shared_ptr<SessionControl> control) { control_.store(std::move(control)); }

 private:
  SharedSnapshotPtr shared_;
  std::atomic<std::shared_ptr<SessionControl>> control_;
};

}  // namespace zun::supervisor

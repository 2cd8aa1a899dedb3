#pragma once
// The queue runner as the rest of the application sees it.
#include <filesystem>
#include <map>
#include <string>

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
};

class SupervisorState {
 public:
  SupervisorState();  // idle snapshot

  SupervisorSnapshot inspect() const;
  void replace(const SupervisorSnapshot& snapshot, const std::filesystem::path& data_folder);

  const SharedSnapshotPtr& shared() const { return shared_; }

 private:
  SharedSnapshotPtr shared_;
};

}  // namespace zun::supervisor

#include "supervisor/state.h"

namespace zun::supervisor {

SupervisorState::SupervisorState() : shared_(std::make_shared<SharedSnapshot>()) {}

SnapshotRef SupervisorState::inspect() const { return shared_->current(); }

void SupervisorState::replace(const SupervisorSnapshot& snapshot, const std::filesystem::path& data_folder) {
  shared_->modify([&](SupervisorSnapshot& current) { current = snapshot; });
  // Written outside the lock: a slow disk never holds up a reader.
  persist_snapshot(data_folder / kRecoveryFileName, snapshot);
}

}  // namespace zun::supervisor

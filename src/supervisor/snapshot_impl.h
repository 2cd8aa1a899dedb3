#pragma once
// Template part of SharedSnapshot.

namespace zun::supervisor {

template <class F>
void SharedSnapshot::modify(F&& change, const std::filesystem::path* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  try {
    change(snapshot_);
  } catch (...) {
    poison_and_rethrow();
  }
  if (file) persist_snapshot(*file, snapshot_);
}

}  // namespace zun::supervisor

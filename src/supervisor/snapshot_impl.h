/*
 * Applies a change to a private copy and publishes it, all under one lock.
 */
#pragma once
// Template part of SharedSnapshot.

namespace zun::supervisor {

template <class F>
void SharedSnapshot::modify(F&& change, const std::filesystem::path* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  try {
    // Readers may still hold the current version, so it is never edited.
    SupervisorSnapshot next = *current_;
    change(next);
    publish(std::move(next), file);
  } catch (...) {
    poison_and_rethrow();
  }
}

}  // namespace zun::supervisor

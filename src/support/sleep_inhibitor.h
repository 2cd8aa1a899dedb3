#pragma once
// Keeping the machine awake: the operating system's sleep inhibitor, held by an object.
// Linux: a logind inhibitor lock ("sleep:idle", mode "block") taken over the D-Bus
// system bus (DBUS_SYSTEM_BUS_ADDRESS honoured), held by its file descriptor.
// macOS: a power assertion that prevents idle system sleep.
#include <cstdint>
#include <string>

#include "support/result.h"

namespace zun::platform {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;  // holds nothing
  SleepInhibitor(SleepInhibitor&& other) noexcept;
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor();  // releases the inhibitor

  bool held() const;
  void release();

 private:
  friend Result<SleepInhibitor> inhibit_sleep(const std::string& why);
#ifdef __APPLE__
  std::uint32_t assertion_ = 0;
  bool has_assertion_ = false;
#else
  int fd_ = -1;
#endif
};

// Takes the inhibitor, `why` telling the user what keeps the machine awake. The error
// says, in lower case and without a final full stop, why none could be had (no system
// bus, no login manager, a refusal).
Result<SleepInhibitor> inhibit_sleep(const std::string& why);

}  // namespace zun::platform

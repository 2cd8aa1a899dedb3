/*
 * Takes the platform's sleep inhibitor and ties it to a movable object that gives it up on release
 * or destruction. On macOS the object holds a power assertion id with a flag; elsewhere it holds a
 * descriptor received from the login manager over the system bus. inhibit_sleep fills in the
 * object only after the platform has granted the request, so each failure returns an error text
 * and no holder.
 */
#include "support/sleep_inhibitor.h"

#include <utility>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#else
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace zun::platform {

// The default member values are already in place here, so the assignment's release() finds nothing
// to give up.
SleepInhibitor::SleepInhibitor(SleepInhibitor&& other) noexcept { *this = std::move(other); }

SleepInhibitor::~SleepInhibitor() { release(); }

#ifdef __APPLE__

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  // Without this check, a self-move would release the inhibitor it is meant to keep.
  if (this != &other) {
    release();
    assertion_ = std::exchange(other.assertion_, 0);
    has_assertion_ = std::exchange(other.has_assertion_, false);
  }
  return *this;
}

bool SleepInhibitor::held() const { return has_assertion_; }

void SleepInhibitor::release() {
  if (has_assertion_) IOPMAssertionRelease(assertion_);
  // With the flag cleared, the destructor does nothing after an explicit release().
  has_assertion_ = false;
  assertion_ = 0;
}

Result<SleepInhibitor> inhibit_sleep(const std::string& why) {
  CFStringRef reason = CFStringCreateWithCString(kCFAllocatorDefault, why.c_str(), kCFStringEncodingUTF8);
  if (!reason) return fail("the reason could not be handed to the power management");
  IOPMAssertionID id = 0;
  const IOReturn result =
      IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, reason, &id);
  // Released before the result is checked, so both outcomes free the string.
  CFRelease(reason);
  if (result != kIOReturnSuccess)
    return fail("the power management refused the assertion (error " + std::to_string(result) + ")");
  SleepInhibitor inhibitor;
  inhibitor.assertion_ = id;
  inhibitor.has_assertion_ = true;
  return inhibitor;
}

#else

namespace {

constexpr std::uint64_t kCallTimeoutMicros = 5'000'000;

// Declared first in inhibit_sleep, so it is destroyed last, after the messages made on it.
struct Bus {
  sd_bus* value = nullptr;
  ~Bus() { sd_bus_flush_close_unref(value); }
};
struct Message {
  sd_bus_message* value = nullptr;
  ~Message() { sd_bus_message_unref(value); }
};
struct BusError {
  sd_bus_error value{};  // all members null: the same as SD_BUS_ERROR_NULL
  ~BusError() { sd_bus_error_free(&value); }
};

// sd-bus reports failures as negative errno values: -2 is looked up as 2, ENOENT.
std::string os_text(int negative_errno) { return std::strerror(-negative_errno); }

}  // namespace

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool SleepInhibitor::held() const { return fd_ >= 0; }

void SleepInhibitor::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<SleepInhibitor> inhibit_sleep(const std::string& why) {
  Bus bus;
  if (int r = sd_bus_open_system(&bus.value); r < 0)
    return fail("the system bus could not be reached (" + os_text(r) + ")");

  Message call;
  int r = sd_bus_message_new_method_call(bus.value, &call.value, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  // In order: what is inhibited, who asks, the reason and the mode.
  if (r >= 0) r = sd_bus_message_append(call.value, "ssss", "sleep:idle", "zun.velto", why.c_str(), "block");
  if (r < 0) return fail("the inhibitor request could not be built (" + os_text(r) + ")");

  BusError error;
  Message reply;
  if (r = sd_bus_call(bus.value, call.value, kCallTimeoutMicros, &error.value, &reply.value); r < 0) {
    // The error's own message is preferred; when it has none, the returned code supplies the text.
    const std::string cause = error.value.message ? error.value.message : os_text(r);
    return fail("the login manager gave no inhibitor lock (" + cause + ")");
  }
  int fd = -1;
  if (r = sd_bus_message_read(reply.value, "h", &fd); r < 0)
    return fail("the login manager's answer held no lock (" + os_text(r) + ")");
  // The reply owns its descriptor; keep a copy of our own, closed on exec so that no
  // agent process holds the lock after the session.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The copy shares the reply's open file, so the lock outlasts the reply; the minimum of 3 keeps
  // it off the standard streams.
  if (own < 0) return fail("the inhibitor lock could not be kept (" + std::string(std::strerror(errno)) + ")");
  SleepInhibitor inhibitor;
  inhibitor.fd_ = own;
  return inhibitor;
}

#endif

}  // namespace zun::platform

/*
 * Finds the user's folders from the environment and the password database, and wraps the few
 * kernel calls that differ between Linux and macOS. The data folder builds on the home folder. The
 * subreaper setting is kept by the kernel and not here, so asking for it reflects the process's
 * present state.
 */
#include "support/platform.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <vector>

namespace zun::platform {

Result<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also answers 0 when the user has no entry, which only a null `found` tells.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail("Could not locate your home folder.");
}

Result<std::filesystem::path> data_folder() {
  auto home = home_folder();
#ifdef __APPLE__
  if (!home) return fail("Could not locate the zun.velto data folder.");
  return *home / "Library" / "Application Support" / kBundleIdentifier;
#else
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / kBundleIdentifier;
  // Checked only now: an absolute XDG_CONFIG_HOME is enough even where no home folder can be
  // found.
  if (!home) return fail("Could not locate the zun.velto data folder.");
  return *home / ".config" / kBundleIdentifier;
#endif
}

bool become_child_subreaper() {
#ifdef __linux__
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
#else
  return false;
#endif
}

std::chrono::nanoseconds awake_time() {
#ifdef __APPLE__
  constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec now{};
  ::clock_gettime(kClock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool is_child_subreaper() {
#ifdef __linux__
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
#else
  return false;
#endif
}

}  // namespace zun::platform

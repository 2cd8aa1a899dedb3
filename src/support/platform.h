#pragma once
// Where this user's folders are. Shared by the desktop shell and the command-line
// companion so both resolve them the same way.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace zun::platform {

inline constexpr const char* kBundleIdentifier = "velto.zun.desktop";

// How texts for people name the machine they run on: "this Mac" on macOS, "this
// computer" elsewhere; the second at the start of a sentence.
#ifdef __APPLE__
inline constexpr std::string_view kThisMachine = "this Mac";
inline constexpr std::string_view kThisMachineCapitalised = "This Mac";
#else
inline constexpr std::string_view kThisMachine = "this computer";
inline constexpr std::string_view kThisMachineCapitalised = "This computer";
#endif

// HOME when set and not empty, else the password database.
// Error: "Could not locate your home folder."
Result<std::filesystem::path> home_folder();

// macOS: ~/Library/Application Support/velto.zun.desktop
// elsewhere: ${XDG_CONFIG_HOME:-~/.config}/velto.zun.desktop (XDG_CONFIG_HOME only
// when absolute). Error: "Could not locate the zun.velto data folder."
Result<std::filesystem::path> data_folder();

// Makes this process the child subreaper of its descendants (Linux): a process whose
// parent ends is re-parented here instead of to init, so the process runner can find
// and end what an agent started outside its process group. Called once at start-up
// by the app and the command-line companion. Answers whether it is in effect; false
// on macOS, which has no such facility (descendants that leave a run's process group
// there are re-parented to launchd and outlive the run).
bool become_child_subreaper();

// A clock that runs only while the machine is awake (it stands still in sleep):
// CLOCK_MONOTONIC on Linux, CLOCK_UPTIME_RAW on macOS. For waits whose limit counts
// the time the machine could have worked.
std::chrono::nanoseconds awake_time();

// Whether this process is a child subreaper now (always false on macOS).
bool is_child_subreaper();

}  // namespace zun::platform

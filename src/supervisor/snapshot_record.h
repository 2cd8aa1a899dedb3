#pragma once
// The queue runner's status record and its two JSON forms: the command result and
// the recovery file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace zun::supervisor {

enum class SessionItemStatus { Running, Done, Failed, NeedsInput };
std::string_view to_string(SessionItemStatus status);  // "running", "done", "failed", "needs_input"

struct SessionItem {
  std::string issue_id;
  std::string title;
  SessionItemStatus status = SessionItemStatus::Running;
  std::string issue_url;
  std::optional<std::string> pull_request_url;
  bool operator==(const SessionItem&) const = default;
};

struct SupervisorSnapshot {
  std::string phase = "idle";
  std::optional<std::string> session_id;
  std::optional<std::string> current_issue;
  std::uint32_t completed_count = 0;
  std::uint32_t failed_count = 0;
  std::uint32_t needs_input_count = 0;
  std::optional<std::string> message;
  std::vector<SessionItem> items;
  bool operator==(const SupervisorSnapshot&) const = default;
};

inline constexpr const char* kRecoveryFileName = "zun-supervisor.json";

// Compact command-result form, keys in field order, nulls written.
std::string to_compact_json(const SupervisorSnapshot& snapshot);
// Recovery-file form: two-space pretty print, no final line break.
std::string to_pretty_json(const SupervisorSnapshot& snapshot);
// Reads a recovery file's bytes. The error is the JSON reader's description
// (missing field, unknown variant, duplicate field, type/range, syntax).
Result<SupervisorSnapshot> parse_snapshot(std::string_view bytes);

}  // namespace zun::supervisor

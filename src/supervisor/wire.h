#pragma once
// Records read from the zun.velto service's answers.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::supervisor {

struct ClaimedIssue {
  std::string issue_id;
  std::string repo;
  std::uint64_t number = 0;
  std::string title;
  std::string body;
  std::string url;
  std::string default_branch;
  bool operator==(const ClaimedIssue&) const = default;
};

struct DraftPullRequest {
  std::string url;
};

// Readers of the answer records. Members not named are ignored; a missing required
// member or one of the wrong JSON type is an error describing the problem.

// A claim answer: an object whose "issue" is a ClaimedIssue, or null / absent for none.
Result<std::optional<ClaimedIssue>> read_claim_response(const nlohmann::json& value);
// All seven members required and non-null; "number" an unsigned 64-bit integer.
Result<ClaimedIssue> read_claimed_issue(const nlohmann::json& value);
// A created run: the object's required string "id".
Result<std::string> read_created_run(const nlohmann::json& value);
// The stop check: null (no active session) or an object whose "stop_requested_at" is a
// string (stop) or null / absent (no stop).
Result<bool> read_stop_requested(const nlohmann::json& value);
Result<DraftPullRequest> read_draft_pull_request(const nlohmann::json& value);

}  // namespace zun::supervisor

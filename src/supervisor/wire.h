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

}  // namespace zun::supervisor

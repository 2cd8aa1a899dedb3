#pragma once
// The journal's record of an issue's agent runs and waits when the agent's service
// got in the way: every run from the first one that ended on a setback (usage limit,
// temporary error, lost sign-in), and every wait for the service. An issue worked in
// one run without a setback records nothing, and its journal item has neither member.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::journal {

struct AttemptRecord {
  std::string started_at;
  std::string ended_at;
  std::optional<std::string> setback;  // "usage_limit", "temporary", "signed_out"; nullopt: none
  std::optional<std::string> message;  // the agent's words for the setback

  bool operator==(const AttemptRecord&) const = default;
};

struct WaitRecord {
  std::string reason;  // "usage_limit" or "temporary"
  std::string from;
  std::string until;  // when it ended
  bool stopped = false;

  bool operator==(const WaitRecord&) const = default;
};

struct AttemptsRecord {
  std::vector<AttemptRecord> attempts;
  std::vector<WaitRecord> waits;

  bool operator==(const AttemptsRecord&) const = default;
};

// Adds "attempts" and "waits" to an item's JSON when they are not empty.
void write_attempts(nlohmann::ordered_json& item, const AttemptsRecord& record);
// Reads them back from an item at `where`; missing members give an empty record. The
// error says what is malformed ("invalid type for `from` in waits[0] in items[2]: …").
Result<AttemptsRecord> read_attempts(const nlohmann::json& item, std::string_view where = {});

}  // namespace zun::journal

#pragma once
// The journal's record of the session's trouble reaching zun.velto: every outage its
// requests waited out (or gave up on), and the final updates that could not be
// delivered before the session ended, kept until a later start or recovery delivers
// them. A session that never lost the service records neither member.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::journal {

struct OutageEntry {
  std::string from;
  std::string until;
  std::uint32_t repeated = 0;  // requests sent again
  std::string last_error;
  bool gave_up = false;  // ended by the wait budget or a stop rather than by an answer

  bool operator==(const OutageEntry&) const = default;
};

// A final update the service has not yet received.
struct PendingUpdate {
  std::string kind;  // "run" (PATCH /v1/runs/<id>) or "session" (PATCH /v1/zun-sessions/<id>)
  std::string id;
  nlohmann::json body;
  std::optional<std::string> issue_id;  // the run's issue

  bool operator==(const PendingUpdate&) const = default;
};

struct ServiceRecord {
  std::vector<OutageEntry> outages;
  std::vector<PendingUpdate> undelivered;

  bool operator==(const ServiceRecord&) const = default;
};

// Adds "outages" and "undelivered" to a session's JSON when they are not empty.
void write_service_record(nlohmann::ordered_json& session, const ServiceRecord& record);
// Reads them back; missing members give an empty record, and an undelivered entry that
// is none of the two final updates is left out. The error says what is malformed
// ("invalid type for `from` in outages[0]: …").
Result<ServiceRecord> read_service_record(const nlohmann::json& session);

// "the final status of gh-3's run and the session's end"
std::string undelivered_text(const std::vector<PendingUpdate>& updates);

}  // namespace zun::journal

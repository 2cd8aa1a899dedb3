/*
 * Reads the service's JSON answers into plain values, checking the shape of an answer before
 * taking out the fields the session needs. A missing or null issue and a null session are ordinary
 * answers here, not errors.
 */
#include "supervisor/wire.h"

#include <limits>

#include "support/json_fields.h"

namespace zun::supervisor {
namespace {

namespace fields = json_fields;
using nlohmann::json;

Result<ClaimedIssue> read_issue_at(const json& value, std::string_view where) {
  ZUN_TRY(fields::expect_object(value, "a ClaimedIssue object", where));
  ClaimedIssue issue;
  struct Text {
    const char* name;
    std::string ClaimedIssue::*member;
  };
  // Each row pairs a JSON key with the member it fills, so a new text field needs only a row. The
  // rows are read in order, which decides the field an error names first.
  static const Text texts[] = {{"issue_id", &ClaimedIssue::issue_id}, {"repo", &ClaimedIssue::repo},
                               {"title", &ClaimedIssue::title},       {"body", &ClaimedIssue::body},
                               {"url", &ClaimedIssue::url},           {"default_branch", &ClaimedIssue::default_branch}};
  for (const auto& text : texts) {
    ZUN_TRY_LET(field, fields::text(value, text.name, where));
    issue.*text.member = std::move(field);
  }
  ZUN_TRY_LET(number, fields::whole_number(value, "number", std::numeric_limits<std::uint64_t>::max(), where));
  issue.number = number;
  return issue;
}

}  // namespace

Result<ClaimedIssue> read_claimed_issue(const json& value) { return read_issue_at(value, {}); }

Result<std::optional<ClaimedIssue>> read_claim_response(const json& value) {
  ZUN_TRY(fields::expect_object(value, "a ClaimResponse object"));
  auto it = value.find("issue");
  // Nothing to claim is a success with an empty optional; an error means that the answer could not
  // be read.
  if (it == value.end() || it->is_null()) return std::optional<ClaimedIssue>();
  ZUN_TRY_LET(issue, read_issue_at(*it, "issue"));
  return std::optional<ClaimedIssue>(std::move(issue));
}

Result<std::string> read_created_run(const json& value) {
  ZUN_TRY(fields::expect_object(value, "a CreatedRun object"));
  return fields::text(value, "id");
}

Result<bool> read_stop_requested(const json& value) {
  // With no active session there is no stop request to report.
  if (value.is_null()) return false;
  ZUN_TRY(fields::expect_object(value, "an ActiveSession object"));
  ZUN_TRY_LET(stop, fields::optional_text(value, "stop_requested_at"));
  // Only the presence of the field counts; its text is not parsed as a time.
  return stop.has_value();
}

Result<DraftPullRequest> read_draft_pull_request(const json& value) {
  ZUN_TRY(fields::expect_object(value, "a DraftPullRequest object"));
  ZUN_TRY_LET(url, fields::text(value, "url"));
  return DraftPullRequest{std::move(url)};
}

}  // namespace zun::supervisor

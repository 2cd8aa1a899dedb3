#include "supervisor/wire.h"

namespace zun::supervisor {
namespace {

using nlohmann::json;

std::string type_name(const json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "floating-point number";
  return value.type_name();
}

Status expect_object(const json& value, std::string_view record) {
  if (value.is_object()) return {};
  return fail("invalid type: " + type_name(value) + ", expected " + std::string(record) + " object");
}

Result<std::string> required_string(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_string()) return fail("invalid type: " + type_name(*it) + ", expected a string for field `" + name + "`");
  return it->get<std::string>();
}

Result<std::uint64_t> required_unsigned(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_number_unsigned()) {
    return fail("invalid type: " + type_name(*it) + ", expected an unsigned 64-bit integer for field `" + name + "`");
  }
  return it->get<std::uint64_t>();
}

}  // namespace

Result<ClaimedIssue> read_claimed_issue(const json& value) {
  if (auto ok = expect_object(value, "ClaimedIssue"); !ok) return fail(ok.error());
  ClaimedIssue issue;
  struct Text {
    const char* name;
    std::string ClaimedIssue::*member;
  };
  static const Text texts[] = {{"issue_id", &ClaimedIssue::issue_id}, {"repo", &ClaimedIssue::repo},
                               {"title", &ClaimedIssue::title},       {"body", &ClaimedIssue::body},
                               {"url", &ClaimedIssue::url},           {"default_branch", &ClaimedIssue::default_branch}};
  for (const auto& text : texts) {
    auto field = required_string(value, text.name);
    if (!field) return fail(field.error());
    issue.*text.member = std::move(*field);
  }
  auto number = required_unsigned(value, "number");
  if (!number) return fail(number.error());
  issue.number = *number;
  return issue;
}

Result<std::optional<ClaimedIssue>> read_claim_response(const json& value) {
  if (auto ok = expect_object(value, "ClaimResponse"); !ok) return fail(ok.error());
  auto it = value.find("issue");
  if (it == value.end() || it->is_null()) return std::optional<ClaimedIssue>();
  auto issue = read_claimed_issue(*it);
  if (!issue) return fail(issue.error() + " in field `issue`");
  return std::optional<ClaimedIssue>(std::move(*issue));
}

Result<std::string> read_created_run(const json& value) {
  if (auto ok = expect_object(value, "CreatedRun"); !ok) return fail(ok.error());
  return required_string(value, "id");
}

Result<bool> read_stop_requested(const json& value) {
  if (value.is_null()) return false;
  if (auto ok = expect_object(value, "ActiveSession"); !ok) return fail(ok.error());
  auto it = value.find("stop_requested_at");
  if (it == value.end() || it->is_null()) return false;
  if (!it->is_string()) {
    return fail("invalid type: " + type_name(*it) + ", expected a string or null for field `stop_requested_at`");
  }
  return true;
}

Result<DraftPullRequest> read_draft_pull_request(const json& value) {
  if (auto ok = expect_object(value, "DraftPullRequest"); !ok) return fail(ok.error());
  auto url = required_string(value, "url");
  if (!url) return fail(url.error());
  return DraftPullRequest{std::move(*url)};
}

}  // namespace zun::supervisor

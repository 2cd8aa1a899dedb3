/*
 * Sends the back end's requests to the service and turns the answers into typed values or error
 * texts. A typed call builds path, body and key, and exchange adds the authorization and sends it
 * through send_once, under the retry rules when these are set. Most answers then pass parse_body,
 * and those with a typed value go on to a reader function. The client keeps a claim counter and
 * whether the last request went unanswered, both changed by its calls.
 */
#include "driver/api_client.h"

#include "supervisor/session_driver.h"

#include "support/text.h"

namespace zun::driver {

using supervisor::agent_label;

using supervisor::ClaimedIssue;
using supervisor::DraftPullRequest;
using supervisor::read_claim_response;
using supervisor::read_created_run;
using supervisor::read_draft_pull_request;
using supervisor::read_stop_requested;
namespace {

using nlohmann::json;

constexpr std::size_t kErrorBodyLimit = 800;

std::string unreachable(const std::string& description) { return "Could not reach zun.velto: " + description; }

std::string invalid_json(const std::string& description) { return "zun.velto returned invalid JSON: " + description; }

// Compact, members in ascending byte order (the default json object keeps them so);
// invalid UTF-8 in a text is replaced rather than refused.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The whole body as one JSON value, surrounding white space allowed.
Result<json> parse_body(const http::Response& response) {
  // A body that could not be read properly is reported as invalid JSON without trying to parse
  // what did arrive.
  if (response.body_error) return fail(invalid_json(*response.body_error));
  try {
    return json::parse(response.body);
  } catch (const json::exception& e) {
    std::string description = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (description.starts_with("[json.exception.")) {
      // When the closing "] " is not found, the description stays whole.
      auto end = description.find("] ");
      if (end != std::string::npos) description.erase(0, end + 2);
    }
    return fail(invalid_json(description));
  }
}

// Chains a request with the reader of its answer. A failed request keeps its own error text; only
// an answer the reader refuses gets the "returned invalid JSON" opening, so callers can tell the
// two apart by the text.
template <class T>
Result<T> as_record(Result<json> value, Result<T> (*read)(const json&)) {
  if (!value) return fail(value.error());
  auto record = read(*value);
  if (!record) return fail(invalid_json(record.error()));
  return record;
}

}  // namespace

// For example "a/b.c" becomes "a%2Fb.c", while ".." becomes "%2E%2E". An empty identifier stays
// empty.
std::string encode_path_segment(std::string_view id) {
  static const char hex[] = "0123456789ABCDEF";
  // "." and ".." (any identifier of dots only) would be resolved away as dot segments,
  // taking the request to another path: their dots are encoded too.
  const bool dots_only = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // A plain char may be signed, and a byte above 0x7F would then give a negative index into
    // `hex`. For "/" (0x2F) the upper half is 2 and the lower 15, which gives "%2F".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '_' || (b == '.' && !dots_only) || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
  }
  return out;
}

// Trailing slashes are dropped because each path begins with one; a base ending in "//" loses
// both.
ApiClient::ApiClient(std::string base_url, std::string key, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), key_(std::move(key)), http_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

http::Request ApiClient::authed(http::Request request) const {
  request.authorization = "Bearer " + key_;
  return request;
}

// Builds the request once, outside the tries, so that each try sends the same headers, the
// Idempotency-Key among them.
Result<http::Response> ApiClient::exchange(const std::string& method, const std::string& path,
                                           const std::optional<json>& body,
                                           const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                           bool reads_body) {
  http::Request request;
  request.method = method;
  request.url = base_url_ + path;
  request.headers = extra_headers;
  // A request without a body carries no Content-Type either.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact(*body);
  }
  request = authed(std::move(request));
  bool transient = false;
  // Copies the flag out of each try because only the answer comes back from the retry loop; after
  // the loop `transient` describes the last try made.
  const auto once = [&]() -> Try {
    Try tried = send_once(request, reads_body);
    transient = tried.transient;
    return tried;
  };
  auto result = retry_ ? retry_->run(method, path, once) : once().answer;
  // Overwritten by every request: a success or a lasting refusal such as 404 clears it. Read it
  // before the next call.
  last_unanswered_ = !result && transient;
  return result;
}

Try ApiClient::send_once(const http::Request& request, bool reads_body) {
  // Starts as Other, so a failure counts as passing only when the HTTP client says so.
  http::NoAnswer why = http::NoAnswer::Other;
  auto response = http_.send(request, &why);
  if (!response) return {fail(unreachable(response.error())), why == http::NoAnswer::Transient};
  // The service's refusals become error texts with the start of the body. The status decides
  // whether another try may help, and the service's retry_after goes along for the retry rules.
  if (response->status < 200 || response->status > 299) {
    return {fail("zun.velto returned " + http::status_text(response->status) + ": " +
                 text::truncate(http::body_text(*response), kErrorBodyLimit)),
            transient_status(response->status), response->retry_after};
  }
  // An answer cut off on its way is no answer: the request is tried again (its
  // idempotency key makes that safe).
  if (reads_body && response->body_error && response->body.empty())
    return {fail(invalid_json(*response->body_error)), true};
  // With `reads_body` false a body error is ignored here. With it true, an error beside a body
  // that is not empty also passes, and parse_body refuses that answer without another try.
  return {std::move(response)};
}

// Replaces the HTTP client too, so the rules' request timeout takes the place of the one given to
// the constructor. The observer is passed on as a plain pointer; this client does not own it.
void ApiClient::set_retry(RetryRules rules, RetryObserver* observer, ServiceRetry::AwakeClock awake) {
  http_ = http::Client(rules.request_timeout);
  retry_ = std::make_unique<ServiceRetry>(rules, observer, std::move(awake));
}

Result<json> ApiClient::send_json(const std::string& method, const std::string& path, const std::optional<json>& body,
                                  const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  ZUN_TRY_LET(response, exchange(method, path, body, extra_headers));
  return parse_body(response);
}

// The answer's value is dropped, but send_json still parses it: a 2xx answer with an empty body or
// one that is not JSON makes this fail.
Status ApiClient::patch_session(const std::string& session_id, const json& body) {
  ZUN_TRY(send_json("PATCH", "/v1/zun-sessions/" + encode_path_segment(session_id), body));
  return {};
}

Result<std::optional<ClaimedIssue>> ApiClient::claim_next(const std::string& session_id) {
  // Counted up before sending, so the first key ends in ":claim:1" and each call asks for a new
  // claim, even after a failed one. Tries within one call share the key. The count lives in this
  // object and starts again with a new client.
  const std::string key = session_id + ":claim:" + std::to_string(++claims_);
  return as_record(send_json("POST", "/v1/zun-sessions/" + encode_path_segment(session_id) + "/claim-next",
                             std::nullopt, {{"Idempotency-Key", key}}),
                   &read_claim_response);
}

Result<bool> ApiClient::stop_requested() {
  return as_record(send_json("GET", "/v1/zun-sessions/active", std::nullopt), &read_stop_requested);
}

Result<std::string> ApiClient::create_run(const std::string& session_id, const ClaimedIssue& issue,
                                          const std::string& agent) {
  // The service gets the agent's label, not the name used inside the program.
  const json body = {{"agent", agent_label(agent)},
                     {"issue_id", issue.issue_id},
                     {"repo", issue.repo},
                     {"status", "running"},
                     {"title", issue.title}};
  // The key depends only on session and issue, so asking again for the same issue in one session
  // repeats the key.
  return as_record(send_json("POST", "/v1/runs", body, {{"Idempotency-Key", session_id + ":" + issue.issue_id}}),
                   &read_created_run);
}

// Like patch_session, this needs a 2xx answer with a JSON body, though the value is not used.
Status ApiClient::patch_run(const std::string& run_id, const json& body) {
  ZUN_TRY(send_json("PATCH", "/v1/runs/" + encode_path_segment(run_id), body));
  return {};
}

// Goes to exchange directly, past parse_body, so an empty body is fine here. The final false keeps
// a body cut off on its way from causing another try.
Status ApiClient::release_issue(const std::string& session_id, const std::string& issue_id,
                                std::uint64_t issue_number, const std::string& repo) {
  const json body = {{"issue_number", issue_number}, {"repo", repo}};
  // A 2xx answer's body is not looked at.
  ZUN_TRY(exchange("POST", "/v1/zun-sessions/" + encode_path_segment(session_id) + "/release-issue", body,
                   {{"Idempotency-Key", session_id + ":" + issue_id + ":release"}}, false));
  return {};
}

Result<DraftPullRequest> ApiClient::open_draft_pull_request(const std::string& session_id,
                                                            const std::string& issue_id, const std::string& base,
                                                            const std::string& body, const std::string& head,
                                                            std::uint64_t issue_number, const std::string& repo,
                                                            const std::string& title) {
  const json request = {{"base", base},   {"body", body}, {"head", head}, {"issue_number", issue_number},
                        {"repo", repo},   {"title", title}};
  // The suffix keeps this key apart from those of the run and the release for the same issue.
  return as_record(send_json("POST", "/v1/zun-sessions/" + encode_path_segment(session_id) + "/draft-pr", request,
                             {{"Idempotency-Key", session_id + ":" + issue_id + ":draft-pr"}}),
                   &read_draft_pull_request);
}

}  // namespace zun::driver

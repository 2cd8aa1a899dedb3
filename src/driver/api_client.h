#pragma once
// The back end's only way to the zun.velto service.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/service_retry.h"
#include "supervisor/wire.h"
#include "support/http.h"
#include "support/result.h"

namespace zun::driver {

// Percent-encodes everything but ASCII letters, digits, "-", "_", ".", "~" (UTF-8 bytes),
// and the dots of an identifier made of dots only, so an identifier fills exactly one
// path segment.
std::string encode_path_segment(std::string_view id);

class ApiClient {
 public:
  ApiClient(std::string base_url, std::string key,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& base_url() const { return base_url_; }

  // From now on every request is tried again by `retry`'s rules (the session's
  // worker); without it, each request is sent once (the window's commands).
  // `awake` replaces the machine's awake clock (tests).
  void set_retry(RetryRules rules, RetryObserver* observer, ServiceRetry::AwakeClock awake = nullptr);

  // Whether the last request failed without an answer worth keeping: no answer at
  // all, or only passing refusals (503, say), until it was given up.
  bool last_unanswered() const { return last_unanswered_; }

  // The request with "Authorization: Bearer <key>" added (the key exactly as given).
  // A key that cannot be a header value makes the request fail when sent.
  http::Request authed(http::Request request) const;

  // Sends one request (path appended to the base URL, body compact JSON with keys in
  // ascending order) and reads a 2xx answer as any JSON value.
  Result<nlohmann::json> send_json(const std::string& method, const std::string& path,
                                   const std::optional<nlohmann::json>& body,
                                   const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

  Status patch_session(const std::string& session_id, const nlohmann::json& body);

  // Typed endpoints. Every POST carries an Idempotency-Key, the same on every try of
  // one request: "<session>:claim:<n>" (the client's nth claim), "<session>:<issue
  // id>" for a run, "<session>:<issue id>:release" and "<session>:<issue id>:draft-pr".
  Result<std::optional<supervisor::ClaimedIssue>> claim_next(const std::string& session_id);
  Result<bool> stop_requested();
  Result<std::string> create_run(const std::string& session_id, const supervisor::ClaimedIssue& issue,
                                 const std::string& agent);
  Status patch_run(const std::string& run_id, const nlohmann::json& body);
  Status release_issue(const std::string& session_id, const std::string& issue_id, std::uint64_t issue_number,
                       const std::string& repo);
  Result<supervisor::DraftPullRequest> open_draft_pull_request(const std::string& session_id,
                                                               const std::string& issue_id, const std::string& base,
                                                               const std::string& body, const std::string& head,
                                                               std::uint64_t issue_number, const std::string& repo,
                                                               const std::string& title);

 private:
  // Sends the request (tried again under the retry rules when set); an answer
  // outside 2xx becomes the "returned <status>" error.
  // `reads_body`: an answer whose body was cut off on its way counts as no answer.
  Result<http::Response> exchange(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body,
                                  const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                  bool reads_body = true);

  // One try, read: the error texts, and whether the failure may pass.
  Try send_once(const http::Request& request, bool reads_body);

  std::string base_url_;
  std::string key_;
  http::Client http_;
  std::unique_ptr<ServiceRetry> retry_;
  std::uint64_t claims_ = 0;
  bool last_unanswered_ = false;
};

}  // namespace zun::driver

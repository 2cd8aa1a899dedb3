#pragma once
// When a request to the service is tried again. The HTTP layer sends each request
// once; this decides which failures are passing ones (no answer at all, or a 408,
// 425, 429, 500, 502, 503, 504), how long to pause before the next try (2 s doubling
// to 60 s with jitter, or the answer's Retry-After up to 10 minutes), and how long one
// outage may last, counting only the time the machine is awake. Every request of a
// session's worker follows these rules; the window's own commands send once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/result.h"

namespace zun::driver {

inline constexpr std::uint32_t kDefaultServiceWaitMinutes = 30;

struct RetryRules {
  // How long one outage may last before the request fails; zero sends once.
  std::chrono::minutes budget{kDefaultServiceWaitMinutes};
  std::chrono::milliseconds first_pause{2000};
  std::chrono::milliseconds max_pause{60000};
  std::chrono::seconds retry_after_cap{600};
  // Replaces every pause, Retry-After included (ZUN_VELTO_SERVICE_RETRY_MS, for tests).
  std::optional<std::chrono::milliseconds> fixed_pause = std::nullopt;
  // The time limit of one request (ZUN_VELTO_SERVICE_TIMEOUT_MS, for tests).
  std::chrono::milliseconds request_timeout{30000};

  // From the start input's serviceWaitMinutes (nullopt: the default) and the
  // environment.
  static RetryRules for_session(std::optional<std::uint32_t> service_wait_minutes);
};

// 408, 425, 429, 500, 502, 503, 504.
bool transient_status(long status);

// A Retry-After value as a pause from `now`: whole seconds, or an HTTP date (one in
// the past is no pause). nullopt when it reads as neither.
std::optional<std::chrono::seconds> retry_after_pause(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The pause before the `repeat`th try again (from 1): first_pause doubling, at most
// max_pause, then drawn between its half and its whole by `draw` (0 to 1).
std::chrono::milliseconds backoff_pause(const RetryRules& rules, int repeat, double draw);

// "zun.velto could not be reached for 30 minutes: <last error>"
std::string gave_up_message(std::chrono::minutes budget, const std::string& last_error);

// An outage as it stands while the requests wait.
struct ServiceOutage {
  std::chrono::system_clock::time_point since;     // the first failed try
  std::chrono::system_clock::time_point retry_at;  // the next try
  std::string last_error;
  std::uint32_t repeated = 0;  // tries sent again so far
};

// An outage as it ended.
struct OutageRecord {
  std::chrono::system_clock::time_point since;
  std::chrono::system_clock::time_point until;
  std::uint32_t repeated = 0;
  std::string last_error;
  bool gave_up = false;  // ended by the budget or a stop, not by an answer
};

class RetryObserver {
 public:
  virtual ~RetryObserver() = default;
  // Waits `pause` before `method path` is tried again. False: try no more (a stop);
  // the request then fails with its last error.
  virtual bool pause(std::chrono::milliseconds pause, const ServiceOutage& outage, const std::string& method,
                     const std::string& path) = 0;
  virtual void outage_ended(const OutageRecord& record) = 0;
};

// One try of a request, as the caller read it.
struct Try {
  Result<http::Response> answer;
  bool transient = false;  // worth trying again
  std::optional<std::string> retry_after = std::nullopt;
};

class ServiceRetry {
 public:
  using AwakeClock = std::function<std::chrono::nanoseconds()>;

  // Without an observer, pauses are slept through and nothing can cut them short.
  explicit ServiceRetry(RetryRules rules, RetryObserver* observer = nullptr, AwakeClock awake = nullptr);

  // Runs `once` until it succeeds, fails for good, the outage outlasts the budget or
  // the observer stops it. Once an outage has outlasted the budget, every later
  // request is sent once until the service answers again.
  Result<http::Response> run(const std::string& method, const std::string& path, const std::function<Try()>& once);

  const RetryRules& rules() const { return rules_; }
  // The outage under way, if any.
  const std::optional<ServiceOutage>& outage() const { return outage_; }

 private:
  void end_outage(bool gave_up);

  RetryRules rules_;
  RetryObserver* observer_;
  AwakeClock awake_;
  std::minstd_rand random_;
  std::optional<ServiceOutage> outage_;
  std::chrono::nanoseconds outage_start_{0};  // on the awake clock
  bool sending_once_ = false;
};

}  // namespace zun::driver

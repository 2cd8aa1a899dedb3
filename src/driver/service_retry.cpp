/*
 * Repeats a service request while its failures look temporary, until it is answered, fails for
 * another reason, uses up a time budget or is stopped by the observer. The caller's function makes
 * one attempt and says whether its failure is transient; run picks the pause from the backoff, the
 * server's retry-after value or a fixed setting. An outage opens at the first transient failure
 * and is closed and reported through end_outage before run returns. Giving up on the budget sets a
 * flag that outlasts the call and limits later requests to one attempt each.
 */
#include "driver/service_retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/platform.h"

namespace zun::driver {
namespace {

using namespace std::chrono;

// A whole non-negative number from the environment, else nullopt.
std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  // An empty variable counts as unset, and the whole text must be a number: "500ms" and "-1" give
  // nullopt.
  if (!text || !*text) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Counts from zero, "Jan" being 0, so http_date adds one for the calendar type. Case matters.
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<int> digits(std::string_view text) {
  int value = 0;
  if (text.empty() || text.size() > 4) return std::nullopt;
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form senders must use.
std::optional<system_clock::time_point> http_date(std::string_view value) {
  // The exact length is tested first because the fixed positions used from here on rely on it. The
  // weekday is not compared with the date.
  if (value.size() != 29 || value[3] != ',' || value.substr(25) != " GMT") return std::nullopt;
  const auto day = digits(value.substr(5, 2));
  const auto month = month_number(value.substr(8, 3));
  const auto year = digits(value.substr(12, 4));
  const auto hour = digits(value.substr(17, 2));
  const auto minute = digits(value.substr(20, 2));
  const auto second = digits(value.substr(23, 2));
  if (!day || !month || !year || !hour || !minute || !second || value[19] != ':' || value[22] != ':')
    return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month + 1)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() turns down days such as 31 Feb. Second 60 is let through for leap seconds and runs
  // into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

}  // namespace

RetryRules RetryRules::for_session(std::optional<std::uint32_t> service_wait_minutes) {
  RetryRules rules;
  rules.budget = minutes(service_wait_minutes.value_or(kDefaultServiceWaitMinutes));
  // Values over an hour are ignored, not lowered to the limit. A pause of 0 is accepted, while a
  // timeout must be above 0.
  if (const auto pause = environment_number("ZUN_VELTO_SERVICE_RETRY_MS"); pause && *pause <= 3'600'000)
    rules.fixed_pause = milliseconds(*pause);
  if (const auto limit = environment_number("ZUN_VELTO_SERVICE_TIMEOUT_MS"); limit && *limit > 0 && *limit <= 3'600'000)
    rules.request_timeout = milliseconds(*limit);
  return rules;
}

bool transient_status(long status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

std::optional<seconds> retry_after_pause(std::string_view value, system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Anything over a day is as good as a day: the caller caps it far lower.
    if (value.size() > 6) return seconds(86400);
    // At most six digits get here, so std::stol sees 999999 at the largest and cannot overflow.
    return seconds(std::min<long>(std::stol(std::string(value)), 86400));
  }
  const auto at = http_date(value);
  if (!at) return std::nullopt;
  if (*at <= now) return seconds(0);
  // Rounded up so that the retry does not come before the named time: 1.2 seconds become 2.
  return ceil<seconds>(*at - now);
}

milliseconds backoff_pause(const RetryRules& rules, int repeat, double draw) {
  milliseconds pause = rules.first_pause;
  // Doubling stops at the maximum, so a high `repeat` cannot overflow. With a first pause of 1000
  // ms and a high enough maximum, repeat 3 gives 4000 ms.
  for (int i = 1; i < repeat && pause < rules.max_pause; ++i) pause *= 2;
  pause = std::min(pause, rules.max_pause);
  draw = std::clamp(draw, 0.0, 1.0);
  // The draw picks a point between half and all of the pause, 2000 to 4000 ms for 4000, so that
  // clients failing together do not return together.
  return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(pause.count()) * (0.5 + draw / 2)));
}

std::string gave_up_message(minutes budget, const std::string& last_error) {
  const auto count = budget.count();
  return "zun.velto could not be reached for " + std::to_string(count) + (count == 1 ? " minute: " : " minutes: ") +
         last_error;
}

ServiceRetry::ServiceRetry(RetryRules rules, RetryObserver* observer, AwakeClock awake)
    : rules_(rules), observer_(observer), awake_(awake ? std::move(awake) : AwakeClock(&platform::awake_time)),
      random_(std::random_device{}()) {}

void ServiceRetry::end_outage(bool gave_up) {
  if (!outage_) return;
  const OutageRecord record{outage_->since, system_clock::now(), outage_->repeated, outage_->last_error, gave_up};
  // Cleared after the record is copied and before the observer is told, so the observer is called
  // with no outage open.
  outage_.reset();
  if (observer_) observer_->outage_ended(record);
}

Result<http::Response> ServiceRetry::run(const std::string& method, const std::string& path,
                                         const std::function<Try()>& once) {
  if (rules_.budget.count() <= 0 || sending_once_) {
    Try tried = once();
    // An answer or a lasting failure gives the next request its full budget back; another
    // transient failure keeps the single attempts.
    if (tried.answer || !tried.transient) sending_once_ = false;
    return std::move(tried.answer);
  }
  for (;;) {
    Try tried = once();
    if (tried.answer || !tried.transient) {
      end_outage(false);
      return std::move(tried.answer);
    }
    const auto wall = system_clock::now();
    if (!outage_) {
      // The wall times are for the observer; the budget is measured with awake_ alone.
      outage_ = ServiceOutage{wall, wall, {}, 0};
      outage_start_ = awake_();
    }
    outage_->last_error = tried.answer.error();
    const nanoseconds elapsed = awake_() - outage_start_;
    const nanoseconds budget = rules_.budget;
    if (elapsed >= budget) {
      // Built before end_outage, which discards the outage and its last error.
      std::string message = gave_up_message(rules_.budget, outage_->last_error);
      end_outage(true);
      sending_once_ = true;
      return fail(std::move(message));
    }
    milliseconds pause =
        backoff_pause(rules_, static_cast<int>(std::min<std::uint32_t>(outage_->repeated + 1, 64)),
                      std::uniform_real_distribution<double>(0.0, 1.0)(random_));
    // A readable value replaces the backoff even when it is shorter; an unreadable one leaves the
    // backoff in place.
    if (tried.retry_after) {
      if (const auto asked = retry_after_pause(*tried.retry_after, wall))
        pause = duration_cast<milliseconds>(std::min<seconds>(*asked, rules_.retry_after_cap));
    }
    if (rules_.fixed_pause) pause = *rules_.fixed_pause;
    // The last try comes when the budget runs out, though never sooner than a first
    // pause after the one before.
    pause = std::max(std::min(pause, ceil<milliseconds>(budget - elapsed)), std::min(pause, rules_.first_pause));
    outage_->retry_at = wall + pause;
    const bool go_on = observer_ ? observer_->pause(pause, *outage_, method, path)
                                 : (std::this_thread::sleep_for(pause), true);
    if (!go_on) {
      // The observer decides again for each later request whether to wait.
      std::string error = outage_->last_error;
      end_outage(true);
      return fail(std::move(error));
    }
    // Raised only after the pause, so the observer sees the number of repeats already made, 0 at
    // the first pause.
    ++outage_->repeated;
  }
}

}  // namespace zun::driver

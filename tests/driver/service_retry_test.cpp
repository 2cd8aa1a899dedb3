// Which failures of the service are waited out, for how long, and what a client under
// the retry rules sends: against a real HTTP server on 127.0.0.1.
#include "driver/service_retry.h"

#include "driver/api_client.h"
#include "fixtures/http_server.h"
#include "fixtures/raw_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

using nlohmann::json;
using zun::driver::ApiClient;
using zun::driver::OutageRecord;
using zun::driver::RetryObserver;
using zun::driver::RetryRules;
using zun::driver::ServiceOutage;
using zun::driver::ServiceRetry;
using zun::driver::Try;
using zun::test::HttpServer;
using zun::test::Reply;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Pauses no real time: each pause moves a pretend awake clock on by its length (or by
// `awake_share` of it, as if the machine slept for the rest).
class Recorder : public RetryObserver {
 public:
  // Returns whether the wait goes on. The size is read after this pause was added, so stop_after =
  // 1 lets the first pause through (1 <= 1) and ends the wait at the second (2 <= 1 is false). The
  // pause is recorded in either case.
  bool pause(milliseconds pause, const ServiceOutage& outage, const std::string& method,
             const std::string& path) override {
    pauses.push_back(pause);
    seen.push_back(method + " " + path);
    last = outage;
    // Multiplying by a double gives a floating-point duration, which does not convert to
    // nanoseconds implicitly, hence the cast. A pause of 2000 ms at a share of 0.1 moves the clock
    // on by 200 ms.
    awake += duration_cast<nanoseconds>(pause * awake_share);
    return pauses.size() <= stop_after;
  }
  void outage_ended(const OutageRecord& record) override { ended.push_back(record); }

  std::vector<milliseconds> pauses;
  std::vector<std::string> seen;
  std::vector<OutageRecord> ended;
  std::optional<ServiceOutage> last;
  nanoseconds awake{0};
  double awake_share = 1.0;
  // More pauses than the tests here need, yet finite, so a wait that its budget fails to end is
  // still stopped.
  std::size_t stop_after = 1000;
};

// The recorder serves twice: as the observer that is told of pauses, and through the lambda as the
// clock the budget is measured on. Both refer to the caller's object, so it has to outlive the
// returned ServiceRetry.
ServiceRetry retry_with(Recorder& recorder, RetryRules rules = {}) {
  return ServiceRetry(rules, &recorder, [&recorder] { return recorder.awake; });
}

// A scripted sequence of tries; the last one repeats.
std::function<Try()> script(std::deque<Try> tries, int& calls) {
  // The lambda owns the deque and is mutable because it uses it up, while `calls` stays with the
  // caller and must outlive the function. front() is read unchecked, so a script needs at least
  // one try. {down, answered} yields down, answered, answered and so on.
  return [tries = std::move(tries), &calls]() mutable {
    ++calls;
    Try next = tries.front();
    if (tries.size() > 1) tries.pop_front();
    return next;
  };
}

// The second member marks the failure as worth another try. A third one, left out here, carries
// the raw Retry-After text.
Try down(const std::string& error = "Could not reach zun.velto: Connection refused") {
  return {zun::fail(error), true};
}
Try answered() { return {zun::http::Response{200, "application/json", "{}", std::nullopt, std::nullopt}}; }

}  // namespace

TEST(ServiceRetryRules, StatusesWorthAnotherTry) {
  // The choice is made status by status, not by class: 501 and 505 are 5xx as well but count as
  // final, while 408, 425 and 429 are the 4xx statuses that pass.
  for (long status : {408L, 425L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(zun::driver::transient_status(status));
  for (long status : {200L, 400L, 401L, 403L, 404L, 409L, 410L, 422L, 501L, 505L})
    EXPECT_FALSE(zun::driver::transient_status(status)) << status;
}

TEST(ServiceRetryRules, RetryAfterReadsSecondsAndDates) {
  // A fixed time of 03:12:00 turns dates into exact pauses: 03:13:30 lies 90 s ahead, and 03:00:00
  // lies 12 minutes back, which gives 0 s and not a negative pause.
  const auto now = sys_days(2026y / December / 18) + 3h + 12min;
  struct Case {
    std::string value;
    std::optional<seconds> pause;
  };
  // Seconds are capped at one day, 86400 s. nullopt means that the value cannot be used: a zone
  // other than GMT, a sign, a word, nothing at all, or a day the calendar lacks. That differs from
  // "0", which is a valid pause of no length.
  const Case cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"99999999999", 86400s},
      {"Fri, 18 Dec 2026 03:13:30 GMT", 90s},
      {"Fri, 18 Dec 2026 03:00:00 GMT", 0s},  // already past
      {"Fri, 18 Dec 2026 03:13:30 UTC", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Fri, 31 Feb 2026 03:13:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zun::driver::retry_after_pause(c.value, now), c.pause) << c.value;
}

TEST(ServiceRetryRules, BackoffDoublesToTheCapWithJitterInItsUpperHalf) {
  const RetryRules rules;
  struct Case {
    int repeat;
    double draw;
    milliseconds pause;
  };
  // The full pause is 2 s doubled for each further repeat, and the draw picks a point between its
  // half and its whole. Repeat 6 would be 64 s and is capped at 60 s; repeat 60 with a draw of 0.5
  // gives 30 s + 15 s = 45 s. The large repeats also show that the doubling does not overflow
  // before the cap applies.
  const Case cases[] = {{1, 1.0, 2000ms},  {1, 0.0, 1000ms},  {2, 1.0, 4000ms},  {3, 1.0, 8000ms},
                        {6, 1.0, 60000ms}, {7, 1.0, 60000ms}, {60, 0.5, 45000ms}, {64, 1.0, 60000ms}};
  for (const auto& c : cases)
    EXPECT_EQ(zun::driver::backoff_pause(rules, c.repeat, c.draw), c.pause) << c.repeat << " " << c.draw;
}

TEST(ServiceRetryRules, GivingUpNamesTheBudgetAndTheLastError) {
  EXPECT_EQ(zun::driver::gave_up_message(30min, "Could not reach zun.velto: Connection refused"),
            "zun.velto could not be reached for 30 minutes: Could not reach zun.velto: Connection refused");
  EXPECT_EQ(zun::driver::gave_up_message(1min, "x"), "zun.velto could not be reached for 1 minute: x");
}

TEST(ServiceRetry, WaitsOutAnOutageAndRecordsIt) {
  Recorder recorder;
  ServiceRetry retry = retry_with(recorder);
  int calls = 0;
  auto answer = retry.run("POST", "/v1/runs", script({down(), down("second"), answered()}, calls));
  ASSERT_TRUE(answer);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(recorder.pauses.size(), 2u);
  // The draw is not fixed here, so each pause is checked against its range: 1 to 2 s for the first
  // repeat, 2 to 4 s for the second.
  EXPECT_GE(recorder.pauses[0], 1000ms);
  EXPECT_LE(recorder.pauses[0], 2000ms);
  EXPECT_GE(recorder.pauses[1], 2000ms);
  EXPECT_LE(recorder.pauses[1], 4000ms);
  EXPECT_EQ(recorder.seen[0], "POST /v1/runs");
  ASSERT_EQ(recorder.ended.size(), 1u);
  // Counts the tries after the first one, so three calls make two repeats.
  EXPECT_EQ(recorder.ended[0].repeated, 2u);
  EXPECT_EQ(recorder.ended[0].last_error, "second");
  EXPECT_FALSE(recorder.ended[0].gave_up);
  EXPECT_FALSE(retry.outage());
}

TEST(ServiceRetry, AFinalAnswerIsNotTriedAgain) {
  Recorder recorder;
  ServiceRetry retry = retry_with(recorder);
  int calls = 0;
  // With the flag false the error comes back word for word, without the text about the budget, and
  // the observer hears of neither a pause nor an outage.
  auto answer = retry.run("GET", "/x", script({Try{zun::fail("zun.velto returned 404 Not Found: no"), false}}, calls));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "zun.velto returned 404 Not Found: no");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(recorder.pauses.empty());
  EXPECT_TRUE(recorder.ended.empty());
}

TEST(ServiceRetry, TheBudgetCountsAwakeTimeAndThenEveryRequestIsSentOnce) {
  Recorder recorder;
  RetryRules rules;
  rules.budget = 1min;
  // The machine slept through nine tenths of every pause: that time does not count.
  recorder.awake_share = 0.1;
  ServiceRetry retry = retry_with(recorder, rules);
  int calls = 0;
  // The single failure repeats for as long as run() asks. A capped pause of 60 s counts as 6 s
  // awake here, so about ten of them are needed to fill the minute.
  auto answer = retry.run("PATCH", "/v1/runs/r", script({down("gone")}, calls));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "zun.velto could not be reached for 1 minute: gone");
  milliseconds paused{0};
  for (auto p : recorder.pauses) paused += p;
  // Asking for nine minutes and not ten leaves room for one capped pause of 60 s.
  EXPECT_GE(paused, 9min);  // ten times the budget of awake time
  ASSERT_EQ(recorder.ended.size(), 1u);
  EXPECT_TRUE(recorder.ended[0].gave_up);

  // Past the budget, the session's last requests go out once each...
  const auto pauses_before = recorder.pauses.size();
  calls = 0;
  // The spent budget belongs to the ServiceRetry object, not to one run, so it also holds for this
  // other path.
  EXPECT_FALSE(retry.run("PATCH", "/v1/zun-sessions/s", script({down()}, calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorder.pauses.size(), pauses_before);
  // ...until the service answers again.
  calls = 0;
  // One success clears the spent budget; the failure in the run after it is paused for again, like
  // the start of a new outage.
  EXPECT_TRUE(retry.run("GET", "/a", script({answered()}, calls)));
  EXPECT_TRUE(retry.run("GET", "/b", script({down(), answered()}, calls)));
  EXPECT_EQ(recorder.pauses.size(), pauses_before + 1);
}

TEST(ServiceRetry, RetryAfterIsHonouredUpToTenMinutes) {
  Recorder recorder;
  ServiceRetry retry = retry_with(recorder);
  int calls = 0;
  Try busy{zun::fail("zun.velto returned 503 Service Unavailable: "), true, "45"};
  // retry_after_pause() would let this value pass as a full day; the limit of 600 s is a second,
  // tighter one that run() applies.
  Try very_busy{zun::fail("zun.velto returned 429 Too Many Requests: "), true, "86400"};
  ASSERT_TRUE(retry.run("POST", "/c", script({busy, very_busy, answered()}, calls)));
  ASSERT_EQ(recorder.pauses.size(), 2u);
  EXPECT_EQ(recorder.pauses[0], 45s);
  EXPECT_EQ(recorder.pauses[1], 600s);
}

TEST(ServiceRetry, AStoppedWaitFailsWithTheLastError) {
  Recorder recorder;
  recorder.stop_after = 1;
  ServiceRetry retry = retry_with(recorder);
  int calls = 0;
  auto answer = retry.run("POST", "/c", script({down("one"), down("two"), down("three")}, calls));
  ASSERT_FALSE(answer);
  // The error is the bare text of the second try: the message about the budget is kept for waits
  // that the budget ended. The outage is still recorded as given up.
  EXPECT_EQ(answer.error(), "two");
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(recorder.ended.size(), 1u);
  EXPECT_TRUE(recorder.ended[0].gave_up);
}

TEST(ServiceRetry, NoBudgetSendsOnce) {
  Recorder recorder;
  RetryRules rules;
  rules.budget = 0min;
  ServiceRetry retry = retry_with(recorder, rules);
  int calls = 0;
  // The second try in the script would succeed, but with a zero budget it is not reached.
  EXPECT_FALSE(retry.run("POST", "/c", script({down(), answered()}, calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(recorder.pauses.empty());
}

namespace {

// An ApiClient under the retry rules with pauses of 1 ms.
struct RetryingClient {
  explicit RetryingClient(const std::string& url, std::uint32_t minutes = 30) : api(url, "k") {
    RetryRules rules;
    // The parameter hides the chrono type of the same name, so the type is written out in full.
    rules.budget = std::chrono::minutes(minutes);
    rules.fixed_pause = 1ms;
    rules.request_timeout = 2s;
    api.set_retry(rules, &recorder, [this] { return recorder.awake; });
  }
  // Declared before api, which is handed a pointer to it: members are destroyed in reverse order,
  // so the recorder outlives the client. The clock lambda holds `this`, so the struct must stay
  // where it was built.
  Recorder recorder;
  ApiClient api;
};

}  // namespace

TEST(ServiceRetryClient, WhichAnswersAreWaitedOut) {
  HttpServer server;
  struct Case {
    int status;
    bool waited_out;
  };
  const Case cases[] = {{408, true},  {425, true},  {429, true},  {500, true},  {502, true},  {503, true},
                        {504, true},  {400, false}, {401, false}, {403, false}, {404, false}, {409, false},
                        {422, false}, {501, false}};
  for (const auto& c : cases) {
    // A new client for each case starts its claim count afresh, which is why the expected key ends
    // in 1 each time. The server is shared, so its recorded requests are cleared.
    RetryingClient client(server.base_url());
    server.clear_requests();
    server.queue("POST /v1/zun-sessions/s/claim-next", Reply::json(c.status, R"({"error":{"code":"x"}})"));
    server.queue("POST /v1/zun-sessions/s/claim-next", Reply::json(200, R"({"issue":null})"));
    auto claimed = client.api.claim_next("s");
    EXPECT_EQ(claimed.has_value(), c.waited_out) << c.status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.waited_out ? 2u : 1u) << c.status;
    // Every try of one claim carries the same key.
    for (const auto& r : requests) EXPECT_EQ(r.header("Idempotency-Key"), "s:claim:1") << c.status;
    // Taking the second answer also empties the queue; left there, it would be served first in the
    // next case.
    if (!c.waited_out) {
      EXPECT_TRUE(claimed.error().starts_with("zun.velto returned " + std::to_string(c.status))) << claimed.error();
      // The unused second answer is taken by the next claim, a new request with a new key.
      ASSERT_TRUE(client.api.claim_next("s"));
      EXPECT_EQ(server.requests().back().header("Idempotency-Key"), "s:claim:2");
    }
  }
}

TEST(ServiceRetryClient, ConnectionsClosedWithoutAnAnswerAreTriedAgain) {
  std::atomic<int> seen{0};
  zun::test::RawHttpServer raw([&](const zun::test::RawRequest&, int fd) {
    // fetch_add returns the count before the addition: the first two requests see 0 and 1 and are
    // dropped, the third sees 2 and gets the 201.
    if (seen.fetch_add(1) < 2) return zun::test::AfterAnswer::Close;  // no answer at all
    zun::test::RawHttpServer::write_all(fd, zun::test::RawHttpServer::answer(201, R"({"url":"https://x/pull/1"})"));
    return zun::test::AfterAnswer::Close;
  });
  RetryingClient client(raw.base_url());
  auto pr = client.api.open_draft_pull_request("s", "gh-1", "main", "b", "h", 1, "o/r", "t");
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_EQ(pr->url, "https://x/pull/1");
  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A dropped connection does not tell the client whether the service acted on the request, so
  // each repeat of this POST has to carry the same key to be recognisable as the same request.
  for (const auto& r : requests) {
    bool keyed = false;
    for (const auto& [name, value] : r.headers)
      if (name == "Idempotency-Key") keyed = value == "s:gh-1:draft-pr";
    EXPECT_TRUE(keyed);
  }
  ASSERT_EQ(client.recorder.ended.size(), 1u);
  EXPECT_EQ(client.recorder.ended[0].repeated, 2u);
}

TEST(ServiceRetryClient, ARefusedConnectionIsWaitedOutUntilTheBudget) {
  // A port nobody listens on any more.
  std::string url;
  {
    // The server lives in this block only; the url is copied out before its end.
    HttpServer gone;
    url = gone.base_url();
  }

  RetryingClient client(url, 1);
  // Each pause counts as a tenth of a second awake: 600 of them fill the minute.
  client.recorder.awake_share = 100.0;
  auto told = client.api.patch_session("s", json{{"status", "done"}});
  ASSERT_FALSE(told);
  // The text about the budget shows what ended the wait: 600 pauses stay below the recorder's
  // stop_after of 1000.
  EXPECT_TRUE(told.error().starts_with("zun.velto could not be reached for 1 minute: Could not reach zun.velto: "))
      << told.error();
  EXPECT_GE(client.recorder.pauses.size(), 100u);
}

TEST(ServiceRetryClient, WithoutRetryRulesEveryRequestIsSentOnce) {
  HttpServer server;
  server.queue("PATCH /v1/runs/r", Reply::json(503, "{}"));
  // Without a set_retry() call even a 503, which the rules would wait out, goes straight back to
  // the caller.
  ApiClient api(server.base_url(), "k");
  EXPECT_FALSE(api.patch_run("r", json::object()));
  EXPECT_EQ(server.request_count(), 1u);
}

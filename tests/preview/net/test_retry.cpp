// When a failed fetch is tried again, and how long the checker waits before it does.

#include "preview/net/retry.h"
#include "support/local_server.h"
#include "text/web_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using std::chrono::milliseconds;

namespace {

// 2015-10-21 07:28:00 UTC, the moment every Retry-After date below is measured from.
const std::chrono::system_clock::time_point NOW =
    std::chrono::system_clock::from_time_t(1445412480);

// The status and the Retry-After text are what the tables below vary. Leaving retry_after out
// gives an empty string, which stands for an answer without that header.
preview::HttpStatusError status_error(long status, std::string retry_after = {}) {
  return preview::HttpStatusError("HTTP " + std::to_string(status), status, "http://h/", {},
                                  std::move(retry_after));
}

}  // namespace

// The clock is an argument, so a date gives a fixed difference: 07:28:05 against NOW at 07:28:00
// is 5000 ms, whatever the day the test runs.
TEST(RetryAfter, IsReadAsSecondsOrAnHttpDateAndCapped) {
  struct Case {
    const char* name;
    const char* value;
    // No value means the text could not be read, and the caller falls back on its own back-off.
    // That differs from zero, which is a readable wish not to wait.
    std::optional<milliseconds> delay;
  };
  // Large values must be clamped, not overflow: 61 and a number too long for an integer type both
  // give the cap. A date 28 minutes before NOW gives 0 rather than a negative delay, while "-5" is
  // no valid number of seconds and gives no value.
  const Case cases[] = {
      {"seconds", "1", milliseconds(1000)},
      {"zero", "0", milliseconds(0)},
      {"spaces around", " \t7 ", milliseconds(7000)},
      {"at the cap", "60", preview::MAX_RETRY_AFTER},
      {"over the cap", "61", preview::MAX_RETRY_AFTER},
      {"more digits than any integer", "99999999999999999999999999", preview::MAX_RETRY_AFTER},
      {"IMF-fixdate", "Wed, 21 Oct 2015 07:28:05 GMT", milliseconds(5000)},
      {"RFC 850 date", "Wednesday, 21-Oct-15 07:28:30 GMT", milliseconds(30'000)},
      {"asctime date", "Wed Oct 21 07:28:02 2015", milliseconds(2000)},
      {"date past the cap", "Wed, 21 Oct 2015 09:00:00 GMT", preview::MAX_RETRY_AFTER},
      {"date gone by", "Wed, 21 Oct 2015 07:00:00 GMT", milliseconds(0)},
      {"negative", "-5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"words", "soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview::retry_after_delay(c.value, NOW), c.delay);
  }
}

// The expected delay is 1000 ms doubled retry - 1 times, then multiplied by 0.75 + 0.5 * random.
// Retry 3 with random 0.0 gives 4000 * 0.75 = 3000, and random 0.5 makes the factor exactly 1.
TEST(Backoff, DoublesFromTheBaseWithAQuarterOfJitterUpToTheCap) {
  struct Case {
    // Counted from 1: the first retry waits for the undoubled base.
    int retry;
    double random;
    milliseconds delay;
  };
  // The cap applies before the jitter and again after it. Retry 6 would be 32000, is cut to 30000,
  // and with random 0.0 gives 22500, not 24000; with 0.999 the jitter may not lift it above the
  // cap. Retry 1 with 0.999 is 1249.5, so rounding to 1250 matters. Retry 1000 checks that the
  // doubling does not overflow.
  const Case cases[] = {
      {1, 0.5, milliseconds(1000)},      {1, 0.0, milliseconds(750)},
      {1, 0.999, milliseconds(1250)},    {2, 0.5, milliseconds(2000)},
      {3, 0.5, milliseconds(4000)},      {3, 0.0, milliseconds(3000)},
      {5, 0.5, milliseconds(16000)},     {6, 0.5, preview::BACKOFF_CAP},
      {6, 0.999, preview::BACKOFF_CAP},  {6, 0.0, milliseconds(22500)},
      {1000, 0.5, preview::BACKOFF_CAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", random " << c.random);
    EXPECT_EQ(preview::backoff_delay(c.retry, c.random), c.delay);
  }
}

TEST(DelayBeforeRetry, OnlyPausesAndPassingFailuresAreTriedAgain) {
  // A fixed clock and a random value of 0.5 make the delays exact: dates are measured from NOW,
  // and the back-off has no jitter, 1000 ms for retry 1 and 2000 ms for retry 2.
  preview::RetryPolicy policy;
  policy.now = [] { return NOW; };
  policy.random = [] { return 0.5; };
  struct Case {
    const char* name;
    // An exception_ptr keeps the thrown type, so one table can hold unrelated failures. Storing
    // them as std::exception values would slice that type off.
    std::exception_ptr failure;
    int retry;
    std::optional<milliseconds> delay;
  };
  // A readable Retry-After sets the delay for 429 and 503, and a missing or unreadable one leaves
  // the back-off. For status 500 the header does not count: "3" is given, yet no retry follows.
  const Case cases[] = {
      {"429 with seconds", std::make_exception_ptr(status_error(429, "3")), 1, milliseconds(3000)},
      {"503 with a date",
       std::make_exception_ptr(status_error(503, "Wed, 21 Oct 2015 07:28:04 GMT")), 1,
       milliseconds(4000)},
      {"503 without Retry-After", std::make_exception_ptr(status_error(503)), 2,
       milliseconds(2000)},
      {"429 with an unreadable Retry-After", std::make_exception_ptr(status_error(429, "later")), 1,
       milliseconds(1000)},
      {"500", std::make_exception_ptr(status_error(500, "3")), 1, std::nullopt},
      {"404", std::make_exception_ptr(status_error(404)), 1, std::nullopt},
      {"time-out or reset", std::make_exception_ptr(preview::TransientFetchError("reset")), 1,
       milliseconds(1000)},
      {"refused connection or bad address",
       std::make_exception_ptr(std::runtime_error("Could not connect")), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Throwing and catching by reference hands delay_before_retry the original object, so it can
      // tell a TransientFetchError from a plain runtime_error.
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(preview::delay_before_retry(e, c.retry, policy), c.delay);
    }
  }
}

TEST(FetchWithRetries, TriesAsOftenAsAllowedAndCountsTheTries) {
  // A fetch that fails `failures` times with 503, then answers; the pauses asked for are noted
  // instead of waited.
  struct Case {
    const char* name;
    // Tries after the first one, so 2 allows up to three calls and 0 allows one.
    int retries;
    int failures;
    // The smaller of failures and retries, plus one: 5 failures with 2 retries make 3 attempts.
    int attempts;
    bool answered;
  };
  const Case cases[] = {
      {"first try answers", 2, 0, 1, true}, {"second try answers", 2, 1, 2, true},
      {"last try answers", 2, 2, 3, true},  {"tries run out", 2, 5, 3, false},
      {"retries off", 0, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const preview::HttpFetch fetch = [&](const std::string& url, const preview::FetchOptions&) {
      // The call number doubles as the Retry-After value, so the first failure asks for 1 second
      // and the second for 2. This lets the check on the pauses show that each wait came from the
      // failure just before it.
      if (++calls <= c.failures)
        throw status_error(503, std::to_string(calls));
      preview::HttpResponse response;
      response.status = 200;
      response.effective_url = url;
      return response;
    };
    std::vector<milliseconds> pauses;
    preview::RetryPolicy policy;
    policy.retries = c.retries;
    // Returning true says the wait ran its full length and the next try may start.
    policy.pause = [&](milliseconds delay) {
      pauses.push_back(delay);
      return true;
    };
    // Filled through a pointer rather than returned, so the count is there even when the fetch
    // ends in an exception.
    int attempts = 0;
    bool answered = false;
    // When the tries run out, the last 503 reaches the caller and answered stays false.
    try {
      answered =
          preview::fetch_with_retries(fetch, "http://h/", {}, policy, &attempts).status == 200;
    } catch (const preview::HttpStatusError& e) {
      EXPECT_EQ(e.status, 503);
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(attempts, c.attempts);
    // The reported count must match the calls really made to the fetch function.
    EXPECT_EQ(calls, c.attempts);
    std::vector<milliseconds> expected;
    // There is one pause fewer than attempts, since none follows the last try: 3 attempts give
    // 1000 and 2000 ms.
    for (int n = 1; n < c.attempts; ++n)
      expected.push_back(milliseconds(1000 * n));  // each failure's own Retry-After
    EXPECT_EQ(pauses, expected);
  }
}

TEST(FetchWithRetries, APauseTheServerAsksForIsToldForItsWholeHost) {
  // The answering address (after redirects) is told, also when no try follows; a back-off of
  // the fetch's own and a failure that is not a pause tell nothing.
  struct Case {
    const char* name;
    long status;
    const char* retry_after;
    int retries;
    // No value means that pause_host must not be called at all.
    std::optional<milliseconds> told;
  };
  const Case cases[] = {
      {"503 with seconds", 503, "2", 1, milliseconds(2000)},
      {"429 with a date", 429, "Wed, 21 Oct 2015 07:28:04 GMT", 1, milliseconds(4000)},
      {"no try follows", 503, "3", 0, milliseconds(3000)},
      {"no Retry-After: the back-off is the page's own", 503, "", 1, std::nullopt},
      {"Retry-After 0", 503, "0", 1, std::nullopt},
      {"another status", 500, "5", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, milliseconds>> told;
    preview::RetryPolicy policy;
    policy.retries = c.retries;
    policy.pause = [](milliseconds) { return true; };
    policy.now = [] { return NOW; };
    policy.random = [] { return 0.5; };
    policy.pause_host = [&](const std::string& address, milliseconds delay) {
      told.emplace_back(address, delay);
    };
    int calls = 0;
    // Only the first call fails, so with one retry a 429 or 503 case ends in a plain response.
    const preview::HttpFetch fetch = [&](const std::string&, const preview::FetchOptions&) {
      // The failure carries another address than the one asked for, which shows which of the two
      // is passed on to pause_host.
      if (++calls == 1)
        throw preview::HttpStatusError("busy", c.status, "http://answered/there", {},
                                       c.retry_after);
      return preview::HttpResponse{};
    };
    try {
      preview::fetch_with_retries(fetch, "http://asked/here", {}, policy);
    } catch (const preview::HttpStatusError&) {
      // An exception may come through here just when no retry is allowed or when the status, 500,
      // is not one that is tried again.
      EXPECT_TRUE(c.retries == 0 || c.status == 500) << "only those fail";
    }
    if (c.told) {
      // Exactly one notice is expected per failure; the assertion also keeps told[0] from being
      // read in an empty list.
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].first, "http://answered/there");
      EXPECT_EQ(told[0].second, *c.told);
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

TEST(FetchWithRetries, APauseCutShortByTheRunStoppingEndsTheFetch) {
  int calls = 0;
  // The return type has to be spelled out: the body only throws, so it would be deduced as void
  // and would not fit HttpFetch.
  const preview::HttpFetch fetch = [&](const std::string&,
                                       const preview::FetchOptions&) -> preview::HttpResponse {
    ++calls;
    throw status_error(429, "60");
  };
  preview::RetryPolicy policy;
  policy.retries = 2;
  // False reports a wait that was cut short. The fetch must then end with Cancelled instead of the
  // 429, without using the two retries it still has.
  policy.pause = [](milliseconds) { return false; };
  int attempts = 0;
  EXPECT_THROW(preview::fetch_with_retries(fetch, "http://h/", {}, policy, &attempts),
               base::Cancelled);
  EXPECT_EQ(calls, 1);
  // The attempt made before the pause is still counted when the fetch is cancelled.
  EXPECT_EQ(attempts, 1);
}

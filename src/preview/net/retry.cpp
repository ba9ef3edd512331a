/*
 * Runs a fetch in a loop and decides from the type of the exception whether and how long to wait
 * before the next try. A failed try is first checked for a server's requested pause, which goes to
 * the policy's host callback, and then turned into a delay or rethrown. A delay comes from
 * Retry-After when that reads, else from the jittered back-off. Clock, randomness and waiting come
 * through the policy; clock and randomness have defaults, waiting has none.
 */
#include "preview/net/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace preview {

namespace {

using std::chrono::milliseconds;

// One generator per thread, so concurrent fetches need no lock here.
double thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::optional<milliseconds> retry_after_delay(std::string_view value,
                                              std::chrono::system_clock::time_point now) {
  while (!value.empty() && is_ows(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && is_ows(value.back()))
    value.remove_suffix(1);
  if (value.empty())
    return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // delta-seconds: any number of digits, so count only as far as the cap.
    long long seconds = 0;
    for (const char c : value) {
      seconds = seconds * 10 + (c - '0');
      // Returning at the cap also keeps a long run of digits from overflowing: "120" passes 1 and
      // 12, then returns 60 s at 120.
      if (seconds * 1000 >= MAX_RETRY_AFTER.count())
        return MAX_RETRY_AFTER;
    }
    return milliseconds(seconds * 1000);
  }
  // An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime), as curl reads them.
  const std::string date(value);
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when == -1)
    return std::nullopt;
  // Rounded up so that the wait does not end before the date; a date already past gives a negative
  // value, which the clamp makes 0.
  const auto left =
      std::chrono::ceil<milliseconds>(std::chrono::system_clock::from_time_t(when) - now);
  return std::clamp(left, milliseconds(0), MAX_RETRY_AFTER);
}

milliseconds backoff_delay(int retry, double random) {
  const int doublings = std::clamp(retry - 1, 0, 30);
  const double plain =
      std::min(static_cast<double>(BACKOFF_BASE.count()) * std::ldexp(1.0, doublings),
               static_cast<double>(BACKOFF_CAP.count()));
  // For retry 3, plain is 4000 ms and the result runs from 3000 (random 0) to just under 5000. The
  // cap is applied again below because jitter can exceed it.
  const double jittered = plain * (1.0 + BACKOFF_JITTER * (2.0 * random - 1.0));
  return milliseconds(
      std::clamp(std::llround(jittered), 0LL, static_cast<long long>(BACKOFF_CAP.count())));
}

std::optional<milliseconds> requested_pause(const std::exception& e, const RetryPolicy& policy) {
  const auto* status = dynamic_cast<const HttpStatusError*>(&e);
  if (status == nullptr || (status->status != 429 && status->status != 503))
    return std::nullopt;
  return retry_after_delay(status->retry_after,
                           policy.now ? policy.now() : std::chrono::system_clock::now());
}

std::optional<milliseconds> delay_before_retry(const std::exception& e, int retry,
                                               const RetryPolicy& policy) {
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&e)) {
    if (status->status != 429 && status->status != 503)
      return std::nullopt;
    // A zero wait still counts as an answer, so the retry follows at once without back-off.
    if (const auto asked = requested_pause(e, policy))
      return asked;
  } else if (dynamic_cast<const TransientFetchError*>(&e) == nullptr) {
    return std::nullopt;
  }
  return backoff_delay(retry, policy.random ? policy.random() : thread_random());
}

HttpResponse fetch_with_retries(const HttpFetch& fetch, const std::string& url,
                                const FetchOptions& options, const RetryPolicy& policy,
                                int* attempts) {
  for (int attempt = 1;; ++attempt) {
    if (attempts != nullptr)
      *attempts = attempt;
    std::optional<milliseconds> delay;
    try {
      return fetch(url, options);
    } catch (const std::exception& e) {
      // The whole host is busy, not only this address: told also when no try follows.
      if (policy.pause_host) {
        if (const auto asked = requested_pause(e, policy); asked && asked->count() > 0) {
          // Not null here: requested_pause gives a value only for an HttpStatusError.
          const auto* status = dynamic_cast<const HttpStatusError*>(&e);
          policy.pause_host(status->final_url.empty() ? url : status->final_url, *asked);
        }
      }
      // With retries = 2, the failures of tries 1 and 2 go on and that of try 3 is rethrown.
      if (attempt > policy.retries || !policy.pause)
        throw;
      delay = delay_before_retry(e, attempt, policy);
      if (!delay)
        throw;
    }
    // Outside the try block, so Cancelled leaves the loop instead of being handled as a failed
    // fetch.
    if (!policy.pause(*delay))
      throw base::Cancelled();
  }
}

}  // namespace preview

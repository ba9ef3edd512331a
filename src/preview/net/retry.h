#pragma once
// Trying a fetch again when the server asks for a pause (429, 503) or the connection failed on the
// way (reset, time-out): after the server's Retry-After, else after an exponential back-off.

#include "preview/net/http_client.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace preview {

// Tries after the first unless --retries says otherwise.
inline constexpr int DEFAULT_RETRIES = 2;
// The back-off before try n + 1 is BACKOFF_BASE * 2^(n-1), give or take BACKOFF_JITTER of it (so
// that pages refused together do not come back together), and never more than BACKOFF_CAP.
inline constexpr std::chrono::milliseconds BACKOFF_BASE{1000};
inline constexpr double BACKOFF_JITTER = 0.25;
inline constexpr std::chrono::milliseconds BACKOFF_CAP{30'000};
// A Retry-After longer than this is cut to it: a run should not stall for an hour on one host.
inline constexpr std::chrono::milliseconds MAX_RETRY_AFTER{60'000};

struct RetryPolicy {
  int retries = 0;  // tries after the first; 0: none
  // Waits `delay`; false when the run stops meanwhile (then at once). Retries need it.
  std::function<bool(std::chrono::milliseconds delay)> pause;
  // Told when a server asks for a pause (429 or 503 with a Retry-After), whether or not another
  // try follows: `address`, the one that answered, is busy for `delay`, so that a scheduler can
  // hold every request to its host, not only this page's next try. Unset: only the retry waits.
  std::function<void(const std::string& address, std::chrono::milliseconds delay)> pause_host;
  // The time a Retry-After date is measured from; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Uniform in [0, 1), for the jitter; unset: a generator of each thread's own.
  std::function<double()> random;
};

// The wait a Retry-After value asks for (delta-seconds or an HTTP date, from now), at most
// MAX_RETRY_AFTER and never negative; nullopt when the value is neither.
std::optional<std::chrono::milliseconds> retry_after_delay(
    std::string_view value, std::chrono::system_clock::time_point now);

// The pause a server asked for with failure e: the Retry-After of a 429 or 503 answer, when it
// has one that reads; nullopt otherwise.
std::optional<std::chrono::milliseconds> requested_pause(const std::exception& e,
                                                         const RetryPolicy& policy);

// The back-off before retry number `retry` (1 for the second try); random is in [0, 1).
std::chrono::milliseconds backoff_delay(int retry, double random);

// The wait before retry number `retry` after failure e, or nullopt when e is not worth another
// try: only 429 and 503 answers, reset connections and time-outs are.
std::optional<std::chrono::milliseconds> delay_before_retry(const std::exception& e, int retry,
                                                            const RetryPolicy& policy);

// fetch(url, options), tried again as policy allows; rethrows the last failure. attempts, when
// given, receives the number of tries made (also when it throws). Throws Cancelled when a
// pause is cut short by the run stopping.
HttpResponse fetch_with_retries(const HttpFetch& fetch, const std::string& url,
                                const FetchOptions& options, const RetryPolicy& policy,
                                int* attempts = nullptr);

}  // namespace preview

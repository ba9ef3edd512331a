#pragma once
// Cancellation of a fetch, decode or resample whose caller raised its cancel flag. Cancelled is
// deliberately no std::exception: a handler of failures (catch (const std::exception&)) never
// takes a stopped run for a failed one, and only code that means to handle a stop catches it.

#include <atomic>

namespace base {

struct Cancelled {};

// Whether the caller has asked the work to stop (never, without a flag).
inline bool cancel_requested(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Throws Cancelled once the caller has asked the work to stop.
inline void throw_if_cancelled(const std::atomic<bool>* cancel) {
  if (cancel_requested(cancel))
    throw Cancelled{};
}

}  // namespace base

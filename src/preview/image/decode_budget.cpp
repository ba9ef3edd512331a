/*
 * Shares a fixed number of pixels among decoding threads. acquire() blocks until its share fits
 * and returns a Lease, whose destruction or reassignment gives the share back and wakes the
 * waiters. The mutex guards both counters.
 */
#include "preview/image/decode_budget.h"

#include "base/cancelled.h"
#include "preview/image/decode_limits.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace preview {

DecodeBudget::DecodeBudget(long long capacity) : capacity_(std::max(capacity, 1LL)) {}

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), pixels_(std::exchange(other.pixels_, 0)) {}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The old share goes back first; overwriting it would leave those pixels counted as in use
    // forever.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    pixels_ = std::exchange(other.pixels_, 0);
  }
  return *this;
}

DecodeBudget::Lease::~Lease() {
  release();
}

void DecodeBudget::Lease::release() {
  if (budget_ != nullptr)
    budget_->give_back(pixels_);
  budget_ = nullptr;
  pixels_ = 0;
}

DecodeBudget::Lease DecodeBudget::acquire(long long pixels, const std::atomic<bool>* cancel) {
  // With a capacity of 100, a request for 150 becomes 100 and runs once in_use_ is 0; unclamped,
  // it would never fit.
  pixels = std::clamp(pixels, 0LL, capacity_);
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The cancel flag is a plain atomic that nobody signals: it is looked at every so often.
  while (in_use_ + pixels > capacity_) {
    if (base::cancel_requested(cancel)) {
      --waiting_;
      throw base::Cancelled{};
    }
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --waiting_;
  in_use_ += pixels;
  return Lease(this, pixels);
}

void DecodeBudget::give_back(long long pixels) {
  {
    const std::lock_guard lock(mutex_);
    in_use_ -= pixels;
  }
  // Wakes all waiters, because they want different amounts and a single one woken might still not
  // fit.
  freed_.notify_all();
}

long long DecodeBudget::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

int DecodeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

DecodeBudget& DecodeBudget::process() {
  static DecodeBudget budget(decode_limits::DECODE_BUDGET_PIXELS);
  return budget;
}

}  // namespace preview

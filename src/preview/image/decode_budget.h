#pragma once
// A counting semaphore of pixels that bounds how much picture memory decodes hold at once.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace preview {

class DecodeBudget {
 public:
  explicit DecodeBudget(long long capacity);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Pixels taken from the budget until destroyed (or moved from); an empty lease holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    long long pixels() const { return pixels_; }

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, long long pixels) : budget_(budget), pixels_(pixels) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    long long pixels_ = 0;
  };

  // Waits until `pixels` (at most the whole capacity, so a larger image runs alone) are free and
  // takes them. Throws Cancelled once *cancel becomes true while waiting.
  Lease acquire(long long pixels, const std::atomic<bool>* cancel = nullptr);

  long long capacity() const { return capacity_; }
  long long in_use() const;
  // Acquirers waiting now.
  int waiting() const;

  // The process's budget of decode_limits::DECODE_BUDGET_PIXELS, which every decode of an image
  // above decode_limits::SMALL_DECODE_PIXELS draws from.
  static DecodeBudget& process();

 private:
  void give_back(long long pixels);
  const long long capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  long long in_use_ = 0;
  int waiting_ = 0;
};

}  // namespace preview

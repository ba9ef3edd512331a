/*
 * Helpers shared by image decoders: size checks, memory accounting and delivery of finished
 * pictures. Admission checks declared dimensions against the pixel limit, then adds working memory
 * through charge(), and hold() keeps one process-wide budget lease covering the sum. Failures
 * surface as exceptions.
 */
#include "preview/image/decoder_support.h"

#include "preview/image/decode_limits.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace preview::image_decoding {

void fail(const std::string& text) {
  throw std::runtime_error(text);
}

void check_pixels(long long width, long long height, long long max_pixels) {
  if (width <= 0 || height <= 0)
    fail("The image declares no size.");
  // Dividing avoids overflow in width * height, and the check above rules out a zero divisor. With
  // a limit of 50,000,000 and height 7,000, width may reach 7,142.
  if (width > max_pixels / height)
    fail("The image is too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + std::to_string(max_pixels) + " pixels.");
}

namespace {

// What one pixel of the budget stands for: a decode holds about four bytes per pixel at its
// peak (see decode_limits::DECODE_BUDGET_PIXELS).
constexpr std::uint64_t BUDGET_BYTES_PER_PIXEL = 4;

}  // namespace

void Admission::admit(long long width, long long height) {
  check_pixels(width, height, max_pixels_);
  // Later calls recheck the size but leave the held amount as it is.
  if (!admitted_)
    hold(width * height);
  admitted_ = true;
}

void Admission::admit_rows_only(long long width, long long height) {
  check_pixels(width, height, max_pixels_);
  admitted_ = true;
}

void Admission::charge(std::uint64_t bytes) {
  // Rounds up, so 5 bytes count as 2 pixels.
  const std::uint64_t pixels = (bytes + BUDGET_BYTES_PER_PIXEL - 1) / BUDGET_BYTES_PER_PIXEL;
  const long long held = picture_ + charged_;
  // Clamped at zero before the cast, as a negative remainder would turn into a huge unsigned
  // allowance.
  if (pixels > static_cast<std::uint64_t>(std::max(max_pixels_ - held, 0LL)))
    fail("The image needs too much memory to decode: its layout declares " + std::to_string(bytes) +
         " bytes of working memory, more than the limit of " + std::to_string(max_pixels_) +
         " pixels allows.");
  charged_ += static_cast<long long>(pixels);
  hold(picture_);
}

void Admission::hold(long long picture) {
  picture_ = picture;
  const long long total = picture_ + charged_;
  DecodeBudget& budget = DecodeBudget::process();
  // Small totals need no lease, and a lease that already covers the total is kept. The capacity
  // bound matters because acquire() grants no more than that: without it, an oversized decode
  // would give up and retake its lease on every charge.
  if (total <= decode_limits::SMALL_DECODE_PIXELS ||
      std::min(total, budget.capacity()) <= lease_.pixels())
    return;
  // One lease for the whole decode: a second one could wait forever for the first.
  lease_ = DecodeBudget::Lease();
  lease_ = budget.acquire(total, cancel_);
}

QImage make_rgb_image(long long width, long long height) {
  QImage out(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (out.isNull())
    fail("Not enough memory for the decoded image.");
  return out;
}

// Drops alpha without blending; rgba must hold 4 * pixels bytes and rgb 3 * pixels.
void copy_rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
}

void hand_over(QImage image, RgbRowSink& sink) {
  // The size is read before the image is moved from.
  sink.start(image.width(), image.height());
  sink.take_whole(std::move(image));
}

}  // namespace preview::image_decoding

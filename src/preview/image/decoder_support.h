#pragma once
// What every decoder of image_format.h's table shares: the admission of a declared size (pixel
// limit and decode budget), the descriptions of failures, and the steps from samples to RGB rows.

#include "preview/image/decode_budget.h"
#include "preview/image/image_decode.h"

#include <QImage>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace preview::image_decoding {

// Throws std::runtime_error with text, the description people read.
[[noreturn]] void fail(const std::string& text);

// The description of a file that ends early or whose structure is broken.
inline constexpr const char* TRUNCATED = "The image data is truncated or corrupt.";

// Refuses a size of no pixels or over max_pixels.
void check_pixels(long long width, long long height, long long max_pixels);

// The pixel limit and the process's decode budget, applied as soon as a decoder knows the size
// and before it allocates anything for the pixels; carries the decode's cancel flag.
class Admission {
 public:
  explicit Admission(const DecodeOptions& options, bool probing = false)
      : max_pixels_(options.max_pixels), cancel_(options.cancel), probing_(probing) {}
  long long max_pixels() const { return max_pixels_; }
  const std::atomic<bool>* cancel() const { return cancel_; }
  // Only the size and the verdict are wanted (probe_image): a decoder that can reach the same
  // verdict without making the picture may do so, and hands the sink no rows.
  bool probing() const { return probing_; }
  // Refuses a size over the limit. The first one above the small-image size waits for its
  // share of the budget, held until the decode ends.
  void admit(long long width, long long height);
  // The same refusal, for a decode that will hold no more than a few rows of the picture
  // whatever its size: nothing is drawn from the budget for it.
  void admit_rows_only(long long width, long long height);
  // Working memory that follows what the file declares rather than the picture's pixels (a
  // tile far larger than the picture): counted with the picture against the pixel limit, at
  // the budget's four bytes a pixel, and drawn from the budget like it. Refused when the two
  // together are over the limit, as a picture of that size would be.
  void charge(std::uint64_t bytes);

 private:
  void hold(long long pixels);
  long long max_pixels_;
  const std::atomic<bool>* cancel_;
  bool probing_;
  bool admitted_ = false;
  long long picture_ = 0;  // pixels of the admitted size
  long long charged_ = 0;  // pixels' worth of working memory charged
  DecodeBudget::Lease lease_;
};

// A fresh RGB image of the declared size, already checked against the pixel limit.
QImage make_rgb_image(long long width, long long height);

// Keeps the colour of each four-byte pixel and drops its fourth byte (alpha), never applying it.
void copy_rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t pixels);

// A 16-bit sample as 8 bits, rounded to the nearest level rather than cut to its high byte: the
// rule for every 16-bit source (libpng's scaling, used for PNG, gives the same values).
inline std::uint8_t scale_16_to_8(std::uint32_t v) {
  return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

// The rows of a decoder that makes the whole picture at once.
void hand_over(QImage image, RgbRowSink& sink);

}  // namespace preview::image_decoding

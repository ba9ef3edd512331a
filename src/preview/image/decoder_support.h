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
  explicit Admission(const DecodeOptions& options)
      : max_pixels_(options.max_pixels), cancel_(options.cancel) {}
  long long max_pixels() const { return max_pixels_; }
  const std::atomic<bool>* cancel() const { return cancel_; }
  // Refuses a size over the limit. The first one above the small-image size waits for its
  // share of the budget, held until the decode ends.
  void admit(long long width, long long height);

 private:
  long long max_pixels_;
  const std::atomic<bool>* cancel_;
  bool admitted_ = false;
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

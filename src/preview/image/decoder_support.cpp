#include "preview/image/decoder_support.h"

#include "preview/image/decode_limits.h"

#include <stdexcept>
#include <utility>

namespace preview::image_decoding {

void fail(const std::string& text) {
  throw std::runtime_error(text);
}

void check_pixels(long long width, long long height, long long max_pixels) {
  if (width <= 0 || height <= 0)
    fail("The image declares no size.");
  if (width > max_pixels / height)
    fail("The image is too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + std::to_string(max_pixels) + " pixels.");
}

void Admission::admit(long long width, long long height) {
  check_pixels(width, height, max_pixels_);
  if (!admitted_ && width * height > decode_limits::SMALL_DECODE_PIXELS)
    lease_ = DecodeBudget::process().acquire(width * height, cancel_);
  admitted_ = true;
}

QImage make_rgb_image(long long width, long long height) {
  QImage out(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (out.isNull())
    fail("Not enough memory for the decoded image.");
  return out;
}

void copy_rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
}

void hand_over(QImage image, RgbRowSink& sink) {
  sink.start(image.width(), image.height());
  sink.take_whole(std::move(image));
}

}  // namespace preview::image_decoding

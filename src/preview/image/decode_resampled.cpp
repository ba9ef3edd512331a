// Decoding straight into the card's size: rows are resampled as they are decoded, and a large
// sequential JPEG is decoded as two bands at once.

#include "preview/image/decode_resampled.h"

#include "preview/image/image_format.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace preview {

namespace {

// Below this many pixels a second decoder costs more than it saves.
constexpr long long MIN_PIXELS_FOR_BANDS = 1LL << 20;

// Two decoders at once, each resampling its own band inline. The lower one must entropy-decode
// every row above its band to get there (about half of what decoding and resampling a row
// costs), so the upper band takes two thirds of the rows and both finish together.
QImage decode_resampled_in_bands(std::string_view bytes, int width, int height,
                                 const DecodeOptions& options, QSize* source_size) {
  // Each band's filter runs inline with its own decoder.
  DecodeOptions band_options = options;
  band_options.threads = 1;
  const int split = std::clamp(height * 2 / 3, 1, height - 1);
  StreamingResampler upper(width, height, band_options);
  StreamingResampler lower(width, height, band_options);
  upper.limit_outputs(0, split);
  lower.limit_outputs(split, height);
  std::exception_ptr lower_error;
  {
    std::jthread lower_decoder([&] {
      try {
        decode_image_rows(bytes, lower, band_options);
      } catch (...) {
        lower_error = std::current_exception();
      }
    });
    decode_image_rows(bytes, upper, band_options);
  }
  if (lower_error)
    std::rethrow_exception(lower_error);
  QImage image = upper.result();
  const QImage lower_rows = lower.result();
  const auto row_bytes = static_cast<std::size_t>(3 * width);
  for (int y = split; y < height; ++y)
    std::memcpy(image.scanLine(y), lower_rows.constScanLine(y), row_bytes);
  if (source_size != nullptr)
    *source_size = upper.source_size();
  return image;
}

}  // namespace

QImage decode_resampled(std::string_view bytes, int width, int height, const DecodeOptions& options,
                        QSize* source_size) {
  const unsigned cores =
      options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (cores > 1 && height > 1) {
    const ImageFormat* format = find_image_format(bytes);
    const std::optional<QSize> bands =
        format != nullptr && format->band_size != nullptr ? format->band_size(bytes) : std::nullopt;
    if (bands && static_cast<long long>(bands->width()) * bands->height() >= MIN_PIXELS_FOR_BANDS &&
        static_cast<long long>(bands->width()) * bands->height() <= options.max_pixels)
      return decode_resampled_in_bands(bytes, width, height, options, source_size);
  }
  StreamingResampler resampler(width, height, options);
  decode_image_rows(bytes, resampler, options);
  if (source_size != nullptr)
    *source_size = resampler.source_size();
  return resampler.result();
}

}  // namespace preview

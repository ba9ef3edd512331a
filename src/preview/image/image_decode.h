#pragma once
// Decoding an image, recognised from its bytes among the allow-listed formats (image_format.h),
// into 8-bit RGB rows: alpha dropped (stored colours kept), grey spread to RGB, no orientation or
// colour profile applied, the pixel limit checked on the declared size before any allocation.

#include "base/cancelled.h"
#include "preview/image/decode_limits.h"

#include <QImage>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

namespace preview {

// How one piece of image work (decode, resample, or both) is bounded and run.
struct DecodeOptions {
  // A picture whose header declares more pixels fails before its pixels are allocated; so does
  // one whose layout declares working memory beyond its picture (a tile far larger than the
  // picture), counted at four bytes a pixel, that takes it over the limit.
  long long max_pixels = decode_limits::MAX_IMAGE_PIXELS;
  // Raised by the caller, it ends the work soon after with Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Threads the resampler may use: 0 for every core; the pixels never depend on it.
  unsigned threads = 0;
};

// Where a decoder puts the picture: 8-bit RGB rows, top to bottom, as it produces them.
class RgbRowSink {
 public:
  virtual ~RgbRowSink() = default;
  // Once, before anything else, with the size already checked against the pixel limit.
  virtual void start(int width, int height) = 0;
  // The place for the next row (3 * width bytes), handed back filled by row_done().
  virtual std::uint8_t* next_row() = 0;
  virtual void row_done() = 0;
  // A decoder that makes the whole picture at once (Format_RGB888, the size given to start())
  // hands it over here instead of row by row.
  virtual void take_whole(QImage image) = 0;
  // The rows the sink needs once started, [first, end); all of them by default. A decoder that
  // can pass over rows cheaply may skip those before first (telling skip_rows()) and stop after
  // end - 1; any other delivers every row.
  virtual std::pair<int, int> rows_wanted() const { return {0, INT_MAX}; }
  virtual void skip_rows(int count);
};

// Decodes the first frame of an image in an allow-listed format into sink, bounded by
// options.max_pixels and options.cancel. Throws std::runtime_error on anything else (after
// start(), the sink may have received part of the rows); Cancelled soon after the cancel flag
// is raised.
void decode_image_rows(std::string_view bytes, RgbRowSink& sink, const DecodeOptions& options = {});

// decode_image_rows into one QImage::Format_RGB888 of the whole picture.
QImage decode_image(std::string_view bytes, const DecodeOptions& options = {});

// What judging an image needs when nothing is drawn from it.
struct ImageFacts {
  int width = 0;
  int height = 0;
};

// The size decode_image gives, and its verdict: throws exactly when decode_image throws (the
// same std::runtime_error, or Cancelled), bounded by the same options, without making the
// picture. A JPEG is decoded at an eighth of its size, every coefficient still read, so
// damaged or cut data is found as the full decode finds it; a PNG's rows are decoded and
// dropped one by one, interlaced or not, drawing nothing from the decode budget; the other
// formats are decoded as decode_image does, their rows dropped as they come.
ImageFacts probe_image(std::string_view bytes, const DecodeOptions& options = {});

}  // namespace preview

#pragma once
// The card image: decode by content (allow-listed formats only), drop alpha, resample.

#include "preview/fetch_limits.h"

#include <QImage>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

inline constexpr int PREVIEW_WIDTH = 640;
inline constexpr int PREVIEW_HEIGHT = 334;

// Largest side we resample to; far beyond any screen, small enough that width * height * 3 fits.
inline constexpr int MAX_RESAMPLE_SIDE = 16384;

// Thrown by the decoder and the resampler when their cancel flag became true mid-way.
struct ImageWorkAbandoned : std::runtime_error {
  ImageWorkAbandoned();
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

// Decodes the first frame of a JPEG, PNG, GIF, WebP, AVIF, BMP or TIFF image recognised from the
// bytes, with alpha dropped (stored colours kept), grey spread to RGB, no orientation or colour
// profile applied. An image whose header declares more than max_pixels pixels fails before any
// pixel memory is allocated. Throws std::runtime_error on anything else (after start(), the
// sink may have received part of the rows); ImageWorkAbandoned soon after *cancel becomes true.
void decode_image_rows(std::string_view bytes, RgbRowSink& sink,
                       long long max_pixels = fetch_limits::MAX_IMAGE_PIXELS,
                       const std::atomic<bool>* cancel = nullptr);

// decode_image_rows into one QImage::Format_RGB888 of the whole picture.
QImage decode_image(std::string_view bytes, long long max_pixels = fetch_limits::MAX_IMAGE_PIXELS,
                    const std::atomic<bool>* cancel = nullptr);

// The size of a sequential (not progressive) JPEG, whose decoder can skip rows cheaply without a
// picture-wide buffer; nothing for any other image.
std::optional<QSize> sequential_jpeg_size(std::string_view bytes);

// The allow-listed format the bytes begin with ("jpeg", "png", "gif", "webp", "bmp", "tiff",
// "avif"), as decode_image recognises it; empty for anything it refuses by content.
std::string_view image_format_name(std::string_view bytes);

// Separable cubic convolution (a = -0.5), support widened by the reduction factor when shrinking.
// src must be Format_RGB888; result is Format_RGB888 of exactly width x height (each side 1 to
// MAX_RESAMPLE_SIDE). threads = 0 uses every core; the result does not depend on it.
// Throws ImageWorkAbandoned soon after *cancel becomes true.
QImage resample_bicubic(const QImage& src, int width, int height, unsigned threads = 0,
                        const std::atomic<bool>* cancel = nullptr);

// The blocks of source pixels averaged along one axis before the cubic runs, when in_size pixels
// are resampled to out_size: 1 (none) up to a 64-fold reduction; beyond it, a 16th of the
// reduction, rounded down, so that the cubic's weights and work follow the result's size rather
// than the source's.
int resample_block_size(int in_size, int out_size);

// A sink that resamples rows as the decoder delivers them, with exactly resample_bicubic's
// arithmetic (so exactly its result), holding only the rows the filter still spans instead of
// the whole picture. With threads != 1 (0: when the machine has more than one core) the filter
// runs on a thread of its own beside the decoder.
class StreamingResampler final : public RgbRowSink {
 public:
  // width x height is the result's size (each side 1 to MAX_RESAMPLE_SIDE).
  StreamingResampler(int width, int height, unsigned threads = 0,
                     const std::atomic<bool>* cancel = nullptr);
  ~StreamingResampler() override;
  StreamingResampler(const StreamingResampler&) = delete;
  StreamingResampler& operator=(const StreamingResampler&) = delete;

  // Makes only output rows [first, end) (before start()), wanting only the source rows they
  // span; result() then holds those rows, the others black.
  void limit_outputs(int first, int end);

  void start(int width, int height) override;
  std::uint8_t* next_row() override;
  void row_done() override;
  void take_whole(QImage image) override;
  std::pair<int, int> rows_wanted() const override;
  void skip_rows(int count) override;

  // The source's size as given to start() (empty before).
  QSize source_size() const;
  // Once every row is in: the resampled image. Throws std::runtime_error if rows are missing,
  // ImageWorkAbandoned if *cancel became true.
  QImage result();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Decodes bytes as decode_image does and resamples the picture to width x height on the way,
// without ever holding it whole (where the format allows). Equal to resample_bicubic of
// decode_image. source_size, when given, receives the decoded picture's size. With threads != 1
// (0: every core) the filter runs beside the decoder, and a large sequential JPEG is decoded as
// two bands at once, the lower decoder passing over the upper band's rows.
QImage decode_resampled(std::string_view bytes, int width, int height,
                        long long max_pixels = fetch_limits::MAX_IMAGE_PIXELS,
                        const std::atomic<bool>* cancel = nullptr, unsigned threads = 0,
                        QSize* source_size = nullptr);

// Fetches, decodes and resamples the image at url (used as written) to width x height; neither
// the address's extension nor the Content-Type matters. Throws on any failure; options.cancel
// stops the fetch, the decode and the resample alike.
QImage fetch_preview_image(const std::string& url, const FetchOptions& options,
                           int width = PREVIEW_WIDTH, int height = PREVIEW_HEIGHT);

#pragma once
// The card's resampler: separable cubic convolution (a = -0.5), support widened by the reduction
// factor when shrinking, on whole pictures or on rows as a decoder delivers them.

#include "preview/image/image_decode.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <utility>

namespace preview {

// Largest side we resample to; far beyond any screen, small enough that width * height * 3 fits.
inline constexpr int MAX_RESAMPLE_SIDE = 16384;

// src must be Format_RGB888; result is Format_RGB888 of exactly width x height (each side 1 to
// MAX_RESAMPLE_SIDE). Reads options.threads and options.cancel; the result does not depend on
// the threads. Throws Cancelled soon after the cancel flag is raised.
QImage resample_bicubic(const QImage& src, int width, int height,
                        const DecodeOptions& options = {});

// The blocks of source pixels averaged along one axis before the cubic runs, when in_size pixels
// are resampled to out_size: 1 (none) up to a 64-fold reduction; beyond it, a 16th of the
// reduction, rounded down, so that the cubic's weights and work follow the result's size rather
// than the source's.
int resample_block_size(int in_size, int out_size);

// A sink that resamples rows as the decoder delivers them, with exactly resample_bicubic's
// arithmetic (so exactly its result), holding only the rows the filter still spans instead of
// the whole picture. With options.threads != 1 (0: when the machine has more than one core) the
// filter runs on a thread of its own beside the decoder.
class StreamingResampler final : public RgbRowSink {
 public:
  // width x height is the result's size (each side 1 to MAX_RESAMPLE_SIDE).
  StreamingResampler(int width, int height, const DecodeOptions& options = {});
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
  // Cancelled if the cancel flag was raised.
  QImage result();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace preview

// Separable cubic-convolution resampler (a = -0.5). The kernel spans 2 source pixels each side,
// stretched by the reduction factor when shrinking so that every source pixel under an output
// pixel contributes; near the edges the kernel is cut to the pixels that exist and its weights
// normalised again.
//
// Speed: the weights are computed once per axis in 14-bit fixed point. Each output row is built
// vertically first (the whole source width at once, which vectorises: two rows per SSE2 multiply-
// add) into a row of 16-bit values with 6 fraction bits, then horizontally from that row. The
// intermediate row is not rounded to 8 bits or clipped, so the result stays within one level of
// the exact real-valued filter. Bands of output rows go to separate threads.
//
// The streaming form does the same arithmetic on rows as a decoder delivers them: output row y
// needs only the source rows its vertical taps span, and those advance down the picture, so a
// ring of rows (the taps' span plus some slack) replaces the whole source. The filter then runs on
// a second thread, overlapping the decode, and the full-size picture is never allocated: at these
// sizes, merely touching fresh memory for it costs as much as decoding.

#include "preview/image/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview {

namespace {

constexpr int WEIGHT_BITS = 14;
constexpr int MID_BITS = 6;

double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0)
    return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0)
    return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// For each output position along one axis: the first source pixel and the fixed-point weights of
// the pixels from there on (stride entries per output, unused ones zero).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int16_t> weights;
  int stride = 0;
  long long total = 0;
};

Taps make_taps(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  Taps taps;
  taps.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(static_cast<std::size_t>(out_size));
  taps.count.resize(static_cast<std::size_t>(out_size));
  taps.weights.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(taps.stride),
                      0);
  std::vector<double> w(static_cast<std::size_t>(taps.stride));
  std::vector<int> q(static_cast<std::size_t>(taps.stride));
  for (int o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
    const int hi = std::min(in_size, static_cast<int>(std::floor(center + support + 0.5)));
    const int n = std::min(hi - lo, taps.stride);
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      w[static_cast<std::size_t>(k)] = cubic((lo + k - center + 0.5) / filter_scale);
      sum += w[static_cast<std::size_t>(k)];
    }
    // Quantise the running sum rather than each weight: the weights then add up to exactly one
    // and the error of any partial sum stays below half a step.
    double running = 0.0;
    int previous = 0;
    for (int k = 0; k < n; ++k) {
      running += sum != 0.0 ? w[static_cast<std::size_t>(k)] / sum : (k == 0 ? 1.0 : 0.0);
      const int level = static_cast<int>(std::lround(running * (1 << WEIGHT_BITS)));
      q[static_cast<std::size_t>(k)] = level - previous;
      previous = level;
    }
    // Taps whose weight rounds to nothing cost time and change nothing.
    int begin = 0;
    int end = n;
    while (begin < end && q[static_cast<std::size_t>(begin)] == 0)
      ++begin;
    while (end > begin && q[static_cast<std::size_t>(end - 1)] == 0)
      --end;
    if (begin == end) {  // cannot happen with this kernel; keep a valid tap all the same
      begin = 0;
      end = 1;
      q[0] = 1 << WEIGHT_BITS;
    }
    lo += begin;
    taps.first[static_cast<std::size_t>(o)] = lo;
    taps.count[static_cast<std::size_t>(o)] = end - begin;
    taps.total += end - begin;
    std::int16_t* dst = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
    for (int k = begin; k < end; ++k)
      dst[k - begin] = static_cast<std::int16_t>(q[static_cast<std::size_t>(k)]);
  }
  return taps;
}

std::int16_t saturate16(int v) {
  return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

// out[i] = sum over k of w[k] * rows[k][i], in units of 2^-MID_BITS, for i in [from, bytes).
void vertical_scalar(const std::uint8_t* const* rows, const std::int16_t* w, int n, int from,
                     int bytes, std::int16_t* out) {
  for (int i = from; i < bytes; ++i) {
    int acc = 1 << (WEIGHT_BITS - MID_BITS - 1);
    for (int k = 0; k < n; ++k)
      acc += w[k] * rows[k][i];
    out[i] = saturate16(acc >> (WEIGHT_BITS - MID_BITS));
  }
}

void vertical_row(const std::uint8_t* const* rows, const std::int16_t* w, int n, int bytes,
                  std::int16_t* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (WEIGHT_BITS - MID_BITS - 1));
  for (; i + 16 <= bytes; i += 16) {
    __m128i acc0 = half;
    __m128i acc1 = half;
    __m128i acc2 = half;
    __m128i acc3 = half;
    int k = 0;
    // Two source rows per step: their bytes are interleaved so that one multiply-add applies
    // both weights.
    for (; k + 2 <= n; k += 2) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
      const __m128i pair = _mm_set1_epi32(
          static_cast<int>(static_cast<std::uint16_t>(w[k]) |
                           static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair));
    }
    if (k < n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m128i single = _mm_set1_epi32(static_cast<std::uint16_t>(w[k]));
      const __m128i lo = _mm_unpacklo_epi8(a, zero);
      const __m128i hi = _mm_unpackhi_epi8(a, zero);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(lo, zero), single));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(lo, zero), single));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi16(hi, zero), single));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi16(hi, zero), single));
    }
    constexpr int shift = WEIGHT_BITS - MID_BITS;
    const __m128i out_lo =
        _mm_packs_epi32(_mm_srai_epi32(acc0, shift), _mm_srai_epi32(acc1, shift));
    const __m128i out_hi =
        _mm_packs_epi32(_mm_srai_epi32(acc2, shift), _mm_srai_epi32(acc3, shift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), out_lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), out_hi);
  }
#endif
  vertical_scalar(rows, w, n, i, bytes, out);
}

void horizontal_row(const std::int16_t* mid, const Taps& taps, int width, std::uint8_t* out) {
  constexpr int shift = WEIGHT_BITS + MID_BITS;
  for (int x = 0; x < width; ++x) {
    const std::int16_t* s = mid + 3 * taps.first[static_cast<std::size_t>(x)];
    const std::int16_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.stride];
    const int n = taps.count[static_cast<std::size_t>(x)];
    int r = 1 << (shift - 1);
    int g = r;
    int b = r;
    for (int k = 0; k < n; ++k) {
      r += w[k] * s[3 * k];
      g += w[k] * s[3 * k + 1];
      b += w[k] * s[3 * k + 2];
    }
    out[3 * x] = static_cast<std::uint8_t>(std::clamp(r >> shift, 0, 255));
    out[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g >> shift, 0, 255));
    out[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b >> shift, 0, 255));
  }
}

// Output row y from the source rows its vertical taps name (rows[k] is source row first + k).
void resample_row(const Taps& tx, const Taps& ty, int y, const std::uint8_t* const* rows,
                  int row_bytes, int width, std::int16_t* mid, std::uint8_t* out) {
  vertical_row(rows, &ty.weights[static_cast<std::size_t>(y) * ty.stride],
               ty.count[static_cast<std::size_t>(y)], row_bytes, mid);
  horizontal_row(mid, tx, width, out);
}

void check_target_size(int width, int height) {
  if (width < 1 || height < 1 || width > MAX_RESAMPLE_SIDE || height > MAX_RESAMPLE_SIDE)
    throw std::runtime_error("Cannot resample to " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels.");
}

// Rows the decoder may run ahead of the filter, beyond the taps' span: enough that neither side
// waits for the other at every row.
constexpr int RING_SLACK = 64;

// Beyond this reduction factor along an axis, the cubic's support (four source pixels per unit
// of reduction) would make the weight tables and the per-row work grow with the source side
// rather than with its pixels: a 50,000,000 x 1 picture needs 400 MB of weights, and each of
// the card's rows would pass over the whole source row. Such an axis is first averaged over
// blocks of whole source pixels, leaving the cubic a reduction between PRE_REDUCED_SCALE and
// 1.25 times that. Every ordinary picture (up to PRE_REDUCE_ABOVE times the result's side) is
// resampled by the cubic alone, its cost then bounded by that factor times the result's pixels.
constexpr double PRE_REDUCE_ABOVE = 64.0;
constexpr double PRE_REDUCED_SCALE = 16.0;

// Averages blocks of fx x fy source pixels (the last ones along each axis cut to what remains)
// into 8-bit RGB, rounded; fed source rows one at a time, top to bottom.
class BoxReducer {
 public:
  BoxReducer(int src_width, int src_height, int fx, int fy)
      : src_width_(src_width),
        src_height_(src_height),
        fx_(fx),
        fy_(fy),
        width_((src_width + fx - 1) / fx),
        height_((src_height + fy - 1) / fy),
        sums_(static_cast<std::size_t>(3) * static_cast<std::size_t>(width_), 0) {}
  int width() const { return width_; }
  int height() const { return height_; }
  // Adds source row `row`; true when it completes a block row, which write_row() then writes.
  bool add(const std::uint8_t* src, int row) {
    std::uint64_t* sums = sums_.data();
    for (int x = 0, block = 0; x < src_width_; ++block) {
      const int end = std::min(src_width_, x + fx_);
      std::uint64_t r = 0, g = 0, b = 0;
      for (; x < end; ++x) {
        r += src[3 * x];
        g += src[3 * x + 1];
        b += src[3 * x + 2];
      }
      sums[3 * block] += r;
      sums[3 * block + 1] += g;
      sums[3 * block + 2] += b;
    }
    ++rows_in_block_;
    return rows_in_block_ == fy_ || row == src_height_ - 1;
  }
  void write_row(std::uint8_t* out) {
    for (int block = 0; block < width_; ++block) {
      const std::uint64_t count =
          static_cast<std::uint64_t>(std::min(fx_, src_width_ - block * fx_)) *
          static_cast<std::uint64_t>(rows_in_block_);
      for (int c = 0; c < 3; ++c) {
        std::uint64_t& sum = sums_[static_cast<std::size_t>(3 * block + c)];
        out[3 * block + c] = static_cast<std::uint8_t>((sum + count / 2) / count);
        sum = 0;
      }
    }
    rows_in_block_ = 0;
  }

 private:
  int src_width_, src_height_, fx_, fy_, width_, height_;
  std::vector<std::uint64_t> sums_;
  int rows_in_block_ = 0;
};

// src reduced by resample_block_size along each axis for a width x height result, or nothing when
// neither axis needs it.
std::optional<QImage> box_reduced(const QImage& src, int width, int height) {
  const int fx = resample_block_size(src.width(), width);
  const int fy = resample_block_size(src.height(), height);
  if (fx == 1 && fy == 1)
    return std::nullopt;
  BoxReducer reducer(src.width(), src.height(), fx, fy);
  QImage out(reducer.width(), reducer.height(), QImage::Format_RGB888);
  if (out.isNull())
    throw std::runtime_error("Not enough memory for the resampled image.");
  int next = 0;
  for (int y = 0; y < src.height(); ++y)
    if (reducer.add(src.constScanLine(y), y))
      reducer.write_row(out.scanLine(next++));
  return out;
}

}  // namespace

int resample_block_size(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  return scale > PRE_REDUCE_ABOVE ? static_cast<int>(scale / PRE_REDUCED_SCALE) : 1;
}

QImage resample_bicubic(const QImage& src, int width, int height, const DecodeOptions& options) {
  const unsigned threads = options.threads;
  const std::atomic<bool>* const cancel = options.cancel;
  if (src.format() != QImage::Format_RGB888 || src.isNull())
    throw std::runtime_error("The image to resample is not 8-bit RGB.");
  check_target_size(width, height);
  if (const std::optional<QImage> reduced = box_reduced(src, width, height))
    return resample_bicubic(*reduced, width, height, options);
  const Taps tx = make_taps(src.width(), width);
  const Taps ty = make_taps(src.height(), height);
  QImage out(width, height, QImage::Format_RGB888);
  if (out.isNull())
    throw std::runtime_error("Not enough memory for the resampled image.");

  const int row_bytes = 3 * src.width();
  // Work in multiply-adds: the vertical pass does 16 at once, the horizontal one, one.
  const long long work = ty.total * row_bytes / 16 + static_cast<long long>(height) * tx.total * 3;
  unsigned available = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  const long long per_thread = 1'000'000;
  const auto wanted = static_cast<unsigned>(std::clamp<long long>(work / per_thread, 1, height));
  const unsigned bands = std::min(available, wanted);

  // Buffers are made up front so that nothing can throw inside a thread.
  std::vector<std::vector<std::int16_t>> mids(bands,
                                              std::vector<std::int16_t>(std::size_t(row_bytes)));
  std::vector<std::vector<const std::uint8_t*>> row_ptrs(
      bands, std::vector<const std::uint8_t*>(std::size_t(ty.stride)));
  // Taken once: scanLine() on a shared QImage may detach, which threads must not race on.
  std::uint8_t* const out_bits = out.bits();
  const auto out_stride = static_cast<std::size_t>(out.bytesPerLine());
  auto run_band = [&](unsigned band) {
    const int y0 = static_cast<int>(static_cast<long long>(height) * band / bands);
    const int y1 = static_cast<int>(static_cast<long long>(height) * (band + 1) / bands);
    std::int16_t* mid = mids[band].data();
    const std::uint8_t** rows = row_ptrs[band].data();
    for (int y = y0; y < y1; ++y) {
      // A row costs at most a few milliseconds: checking before each one lets a closed window
      // end the work at once.
      if (base::cancel_requested(cancel))
        return;
      const int first = ty.first[static_cast<std::size_t>(y)];
      const int n = ty.count[static_cast<std::size_t>(y)];
      for (int k = 0; k < n; ++k)
        rows[k] = src.constScanLine(first + k);
      resample_row(tx, ty, y, rows, row_bytes, width, mid,
                   out_bits + static_cast<std::size_t>(y) * out_stride);
    }
  };
  if (bands == 1) {
    run_band(0);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(bands - 1);
    for (unsigned band = 1; band < bands; ++band)
      workers.emplace_back(run_band, band);
    run_band(0);
  }
  if (base::cancel_requested(cancel))
    throw base::Cancelled{};
  return out;
}

// The decoder's thread (the producer) writes source row r into ring slot r % capacity once the
// row that slot held is no longer needed (below `released`); the filter (the consumer, on its own
// thread or inline) makes output row y once `produced` covers its taps, then moves `released` up
// to the next output row's first tap. Slots between the two are never written and read at once.
struct StreamingResampler::State {
  int width;
  int height;
  unsigned threads;
  const std::atomic<bool>* cancel;

  // The picture the filter works on: the source's, or its block averages (box).
  int src_width = 0;
  int src_height = 0;
  int row_bytes = 0;
  int full_width = 0;  // as given to start()
  int full_height = 0;
  std::optional<BoxReducer> box;
  int box_rows = 1;                   // source rows per block row
  std::vector<std::uint8_t> staging;  // the decoder's row while blocks are averaged
  int source_rows = 0;                // source rows taken in (skipped ones included)
  int capacity = 0;
  Taps tx;
  Taps ty;
  std::vector<std::uint8_t> ring;
  std::vector<std::int16_t> mid;
  std::vector<const std::uint8_t*> rows;
  QImage out;
  std::uint8_t* out_bits = nullptr;
  std::size_t out_stride = 0;
  bool whole = false;  // the result came from take_whole()
  bool rows_begun = false;
  // The output rows this one makes, [first_output, end_output): all unless limited to a band.
  int first_output = 0;
  int end_output = -1;

  std::mutex mutex;
  std::condition_variable row_ready;   // the consumer waits here for rows
  std::condition_variable slot_freed;  // the producer waits here for ring slots
  int produced = 0;                    // rows handed over so far
  int released = 0;                    // rows below this are no longer needed
  int next_output = 0;                 // the consumer's next output row
  bool producer_done = false;          // no more rows will come
  bool consumer_stopped = false;       // the consumer gave up (cancelled)
  // What a waiting side waits for, so that the other wakes it once, not at every row: a wake-up
  // costs far more than a row.
  int consumer_waits_for = 0;  // rows produced; 0 when not waiting
  int producer_waits_for = 0;  // rows released + capacity; 0 when not waiting
  std::jthread consumer;

  const std::uint8_t* slot(int row) const {
    return ring.data() + static_cast<std::size_t>(row % capacity) * row_bytes;
  }
  int rows_needed(int y) const {
    return ty.first[static_cast<std::size_t>(y)] + ty.count[static_cast<std::size_t>(y)];
  }
  int first_still_needed(int next_y) const {
    return next_y < end_output ? ty.first[static_cast<std::size_t>(next_y)] : src_height;
  }
  void make_output(int y) {
    const int first = ty.first[static_cast<std::size_t>(y)];
    for (int k = 0; k < ty.count[static_cast<std::size_t>(y)]; ++k)
      rows[static_cast<std::size_t>(k)] = slot(first + k);
    resample_row(tx, ty, y, rows.data(), row_bytes, width, mid.data(),
                 out_bits + static_cast<std::size_t>(y) * out_stride);
  }
  // Inline form: every output row the rows so far allow.
  void make_ready_outputs() {
    while (next_output < end_output && rows_needed(next_output) <= produced) {
      if (base::cancel_requested(cancel))
        throw base::Cancelled{};
      make_output(next_output);
      released = first_still_needed(++next_output);
    }
  }
  void consume() {
    for (int y = first_output; y < end_output; ++y) {
      const int need = rows_needed(y);
      {
        std::unique_lock lock(mutex);
        if (produced < need && !producer_done) {
          consumer_waits_for = need;
          row_ready.wait(lock, [&] { return produced >= need || producer_done; });
          consumer_waits_for = 0;
        }
        if (produced < need || base::cancel_requested(cancel)) {
          consumer_stopped = true;
          slot_freed.notify_one();
          return;
        }
      }
      make_output(y);
      const std::lock_guard lock(mutex);
      next_output = y + 1;
      released = first_still_needed(y + 1);
      if (producer_waits_for != 0 && released + capacity >= producer_waits_for)
        slot_freed.notify_one();
    }
  }
  // The producer's side: the ring slot for the next row, once the filter no longer needs it.
  std::uint8_t* acquire_slot() {
    const int row = produced;  // only this thread changes it
    if (row >= src_height)
      throw std::runtime_error("The image has more rows than it declared.");
    if (consumer.joinable()) {
      std::unique_lock lock(mutex);
      if (row >= released + capacity && !consumer_stopped) {
        producer_waits_for = row + 1;
        slot_freed.wait(lock, [&] { return row < released + capacity || consumer_stopped; });
        producer_waits_for = 0;
      }
      if (consumer_stopped)
        throw base::Cancelled{};
    }
    return ring.data() + static_cast<std::size_t>(row % capacity) * row_bytes;
  }
  // The producer's side: the slot's row is filled.
  void publish() {
    if (!consumer.joinable()) {
      ++produced;
      make_ready_outputs();
      return;
    }
    bool wake = false;
    {
      const std::lock_guard lock(mutex);
      ++produced;
      wake = consumer_waits_for != 0 && produced >= consumer_waits_for;
    }
    if (wake)
      row_ready.notify_one();
  }
};

StreamingResampler::StreamingResampler(int width, int height, const DecodeOptions& options)
    : state_(std::make_unique<State>()) {
  check_target_size(width, height);
  state_->width = width;
  state_->height = height;
  state_->threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  state_->cancel = options.cancel;
  state_->end_output = height;
}

StreamingResampler::~StreamingResampler() {
  if (state_->consumer.joinable()) {
    {
      const std::lock_guard lock(state_->mutex);
      state_->producer_done = true;
    }
    state_->row_ready.notify_one();
  }
}

void StreamingResampler::limit_outputs(int first, int end) {
  State& s = *state_;
  if (s.src_width != 0 || first < 0 || end > s.height || first >= end)
    throw std::runtime_error("Cannot limit the resampled rows to " + std::to_string(first) +
                             " to " + std::to_string(end) + ".");
  s.first_output = first;
  s.end_output = end;
}

std::pair<int, int> StreamingResampler::rows_wanted() const {
  const State& s = *state_;
  if (s.src_width == 0)
    return RgbRowSink::rows_wanted();
  const long long fy = s.box_rows;
  const long long first = s.ty.first[static_cast<std::size_t>(s.first_output)] * fy;
  const long long end = s.rows_needed(s.end_output - 1) * fy;
  return {static_cast<int>(std::min<long long>(first, s.full_height)),
          static_cast<int>(std::min<long long>(end, s.full_height))};
}

void StreamingResampler::skip_rows(int count) {
  State& s = *state_;
  const int fy = s.box ? s.box_rows : 1;
  if (s.src_width == 0 || s.rows_begun || count < 0 ||
      s.source_rows + count > rows_wanted().first || count % fy != 0)
    throw std::runtime_error("Rows the resampler needs cannot be skipped.");
  s.source_rows += count;
  s.produced += count / fy;
}

void StreamingResampler::start(int width, int height) {
  State& s = *state_;
  if (s.src_width != 0 || width < 1 || height < 1)
    throw std::runtime_error("The image to resample has no rows.");
  s.full_width = width;
  s.full_height = height;
  const int fx = resample_block_size(width, s.width);
  const int fy = resample_block_size(height, s.height);
  if (fx > 1 || fy > 1) {
    s.box.emplace(width, height, fx, fy);
    s.box_rows = fy;
    s.staging.resize(static_cast<std::size_t>(3) * static_cast<std::size_t>(width));
    width = s.box->width();
    height = s.box->height();
  }
  s.src_width = width;
  s.src_height = height;
  s.row_bytes = 3 * width;
  s.tx = make_taps(width, s.width);
  s.ty = make_taps(height, s.height);
  s.out = QImage(s.width, s.height, QImage::Format_RGB888);
  if (s.out.isNull())
    throw std::runtime_error("Not enough memory for the resampled image.");
  s.out_bits = s.out.bits();
  s.out_stride = static_cast<std::size_t>(s.out.bytesPerLine());
  // Inline, a row is used up before the next one arrives: the taps' span is all the ring needs.
  s.capacity = std::min(height, s.ty.stride + (s.threads > 1 ? RING_SLACK : 0));
  s.ring.resize(static_cast<std::size_t>(s.capacity) * static_cast<std::size_t>(s.row_bytes));
  s.mid.resize(static_cast<std::size_t>(s.row_bytes));
  s.rows.resize(static_cast<std::size_t>(s.ty.stride));
  s.next_output = s.first_output;
  s.released = s.first_still_needed(s.first_output);
}

std::uint8_t* StreamingResampler::next_row() {
  State& s = *state_;
  if (s.box ? s.source_rows >= s.full_height : s.produced >= s.src_height)
    throw std::runtime_error("The image has more rows than it declared.");
  // The filter's thread starts with the first row, so that a whole picture handed over instead
  // goes straight to resample_bicubic. Without a thread to be had, the filter runs inline.
  if (!s.rows_begun && s.threads > 1) {
    try {
      s.consumer = std::jthread([&s] { s.consume(); });
    } catch (const std::system_error&) {
      s.threads = 1;
    }
  }
  s.rows_begun = true;
  return s.box ? s.staging.data() : s.acquire_slot();
}

void StreamingResampler::row_done() {
  State& s = *state_;
  if (s.box) {
    if (!s.box->add(s.staging.data(), s.source_rows++))
      return;
    s.box->write_row(s.acquire_slot());
  }
  s.publish();
}

void StreamingResampler::take_whole(QImage image) {
  State& s = *state_;
  if (s.rows_begun || s.produced != 0 || image.size() != QSize(s.full_width, s.full_height))
    throw std::runtime_error("The whole picture does not match the rows announced.");
  s.out = resample_bicubic(image, s.width, s.height, {.cancel = s.cancel, .threads = s.threads});
  s.whole = true;
}

QSize StreamingResampler::source_size() const {
  return {state_->full_width, state_->full_height};
}

QImage StreamingResampler::result() {
  State& s = *state_;
  if (s.consumer.joinable()) {
    {
      const std::lock_guard lock(s.mutex);
      s.producer_done = true;
    }
    s.row_ready.notify_one();
    s.consumer.join();
  }
  if (base::cancel_requested(s.cancel))
    throw base::Cancelled{};
  if (!s.whole && (s.src_width == 0 || s.next_output < s.end_output))
    throw std::runtime_error("The image ended before its last row.");
  // Rows outside a band are black, never whatever the memory held.
  for (int y = 0; y < s.height; ++y)
    if (y < s.first_output || y >= s.end_output)
      std::memset(s.out.scanLine(y), 0, static_cast<std::size_t>(3 * s.width));
  return std::move(s.out);
}

}  // namespace preview

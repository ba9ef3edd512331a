// resample_bicubic against a plain double-precision cubic convolution written from the formula:
// a = -0.5, support 2 source pixels each side times the reduction factor when shrinking, the
// kernel cut at the image edges and its weights normalised again, each axis on its own.

#include "preview/image/decode_resampled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

double kernel(double x) {
  const double a = -0.5;
  x = std::abs(x);
  if (x < 1)
    return (a + 2) * x * x * x - (a + 3) * x * x + 1;
  if (x < 2)
    return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  return 0;
}

// weights[o] = (first source index, weights) of output position o along one axis.
std::vector<std::pair<int, std::vector<double>>> axis_weights(int in, int out) {
  const double scale = double(in) / out;
  const double stretch = std::max(scale, 1.0);
  std::vector<std::pair<int, std::vector<double>>> result;
  for (int o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const int lo = std::max(0, int(std::floor(center - 2 * stretch)) - 1);
    const int hi = std::min(in, int(std::ceil(center + 2 * stretch)) + 1);
    std::vector<double> w;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      w.push_back(kernel((i + 0.5 - center) / stretch));
      sum += w.back();
    }
    for (double& v : w)
      v /= sum;
    result.emplace_back(lo, w);
  }
  return result;
}

QImage reference(const QImage& src, int width, int height) {
  const auto wx = axis_weights(src.width(), width);
  const auto wy = axis_weights(src.height(), height);
  // Horizontal pass over every source row, kept in doubles.
  std::vector<double> mid(std::size_t(src.height()) * width * 3);
  for (int y = 0; y < src.height(); ++y) {
    const uchar* s = src.constScanLine(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < wx[x].second.size(); ++k)
          v += wx[x].second[k] * s[3 * (wx[x].first + int(k)) + c];
        mid[(std::size_t(y) * width + x) * 3 + c] = v;
      }
  }
  QImage out(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < wy[y].second.size(); ++k)
          v += wy[y].second[k] * mid[(std::size_t(wy[y].first + int(k)) * width + x) * 3 + c];
        out.scanLine(y)[3 * x + c] = uchar(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

// Smooth gradients, hard edges and noise: every kind of content a photo or a logo holds.
QImage test_pattern(int width, int height, unsigned seed) {
  QImage img(width, height, QImage::Format_RGB888);
  unsigned state = seed;
  for (int y = 0; y < height; ++y) {
    uchar* line = img.scanLine(y);
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const bool edge = ((x / 7) + (y / 5)) % 2 == 0;
      line[3 * x] = uchar(255 * x / std::max(1, width - 1));
      line[3 * x + 1] = edge ? 255 : 0;
      line[3 * x + 2] = uchar(state >> 24);
    }
  }
  return img;
}

int max_difference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int i = 0; i < 3 * a.width(); ++i)
      worst = std::max(worst, std::abs(int(a.constScanLine(y)[i]) - int(b.constScanLine(y)[i])));
  return worst;
}

struct SizeCase {
  int src_width, src_height, width, height;
};

TEST(Resample, WithinOneLevelOfExactFilter) {
  const std::vector<SizeCase> cases = {
      {600, 315, 640, 334}, {500, 500, 640, 334}, {100, 50, 640, 334},  {4000, 3000, 640, 334},
      {1, 1, 640, 334},     {1, 1000, 640, 334},  {3000, 2, 640, 334},  {333, 777, 640, 334},
      {7, 5, 3, 11},        {2, 2, 1, 1},         {641, 335, 640, 334}, {640, 334, 1280, 668},
  };
  unsigned seed = 1;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.src_width) + "x" + std::to_string(c.src_height) + " -> " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    const QImage src = test_pattern(c.src_width, c.src_height, seed++);
    const QImage got = preview::resample_bicubic(src, c.width, c.height);
    ASSERT_EQ(got.format(), QImage::Format_RGB888);
    ASSERT_EQ(got.size(), QSize(c.width, c.height));
    EXPECT_LE(max_difference(got, reference(src, c.width, c.height)), 1);
  }
}

// Reductions far beyond the cubic's reach (here 312 and 600 times) average the source: a ramp
// comes out as the ramp's value at each output pixel's centre, a flat channel exactly flat, and
// a one-row (or one-column) source gives identical rows (or columns).
TEST(Resample, ExtremeShapesAverageTheSource) {
  for (const SizeCase& c : std::vector<SizeCase>{{200000, 1, 640, 334},
                                                 {1, 200000, 640, 334},
                                                 {200000, 2, 640, 334},
                                                 {120000, 5, 200, 9}}) {
    SCOPED_TRACE(std::to_string(c.src_width) + "x" + std::to_string(c.src_height));
    const bool along_x = c.src_width > c.src_height;
    const int length = along_x ? c.src_width : c.src_height;
    QImage src(c.src_width, c.src_height, QImage::Format_RGB888);
    for (int y = 0; y < c.src_height; ++y)
      for (int x = 0; x < c.src_width; ++x) {
        uchar* p = src.scanLine(y) + 3 * x;
        const int i = along_x ? x : y;
        p[0] = uchar(256LL * i / length);
        p[1] = 77;
        p[2] = uchar(255 - 256LL * i / length);
      }
    const QImage got = preview::resample_bicubic(src, c.width, c.height);
    ASSERT_EQ(got.size(), QSize(c.width, c.height));
    const int out_length = along_x ? c.width : c.height;
    double worst = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const int o = along_x ? x : y;
        const double centre = (o + 0.5) * length / out_length;
        // The mean of the stored (floored) ramp over the pixel's span.
        const double ramp = 256.0 * centre / length - 0.5;
        const uchar* p = got.constScanLine(y) + 3 * x;
        // Near the ends the kernel is cut, so the ramp's value there is not its centre's.
        if (o >= 2 && o < out_length - 2) {
          worst = std::max(worst, std::abs(p[0] - ramp));
          worst = std::max(worst, std::abs(255 - p[2] - ramp));
        }
        EXPECT_EQ(p[1], 77) << x << ", " << y;
        const uchar* first = along_x ? got.constScanLine(0) + 3 * x : got.constScanLine(y);
        ASSERT_EQ(std::memcmp(p, first, 3), 0) << x << ", " << y;
      }
    EXPECT_LE(worst, 1.0);
  }
}

// Which reductions are first averaged over blocks, and over how many pixels: none up to exactly
// 64 times, then a 16th of the reduction, so that the cubic is left between 16 and 20 times and
// its weights for a 50,000,000-pixel side stay those of about 10,000 pixels.
TEST(Resample, BlockAveragingOnlyBeyondSixtyFourTimes) {
  struct BlockCase {
    const char* what;
    int in_size, out_size, block;
  };
  for (const BlockCase& c : std::vector<BlockCase>{
           {"same size", 640, 640, 1},
           {"enlarged", 1, 640, 1},
           {"exactly 64 times", 64 * 640, 640, 1},
           {"one pixel over 64 times", 64 * 640 + 1, 640, 4},
           {"exactly 64 times to 1000", 64000, 1000, 1},
           {"just over 64 times to 1000", 64016, 1000, 4},
           {"80 times", 80 * 640, 640, 5},
           {"79.9 times", 79 * 640 + 639, 640, 4},
           {"a thousand times", 1000 * 334, 334, 62},
           {"50,000,000 to the card's width", 50'000'000, 640, 4882},
           {"50,000,000 to the card's height", 50'000'000, 334, 9356},
           {"50,000,000 to one", 50'000'000, 1, 3'125'000},
       }) {
    SCOPED_TRACE(c.what);
    const int block = preview::resample_block_size(c.in_size, c.out_size);
    EXPECT_EQ(block, c.block);
    // What the cubic is left with stays within the same narrow band of reductions.
    if (block > 1) {
      const double left = static_cast<double>(c.in_size) / block / c.out_size;
      EXPECT_GE(left, 16.0);
      EXPECT_LT(left, 20.0);
    }
  }
}

// Just above the reduction where blocks are averaged first, the result stays close to the exact
// filter on every kind of content.
TEST(Resample, AveragedBlocksStayCloseToTheExactFilter) {
  const QImage src = test_pattern(50000, 12, 5);
  const QImage got = preview::resample_bicubic(src, 640, 6);
  const QImage exact = reference(src, 640, 6);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    int worst = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 640; ++x)
        worst = std::max(worst, std::abs(int(got.constScanLine(y)[3 * x + c]) -
                                         int(exact.constScanLine(y)[3 * x + c])));
    EXPECT_LE(worst, c == 0 ? 1 : 3);
  }
}

// Values worked out by hand from the kernel (k(0.25) = 0.8671875, k(0.75) = 0.2265625,
// k(1.25) = -0.0703125, weights cut at the edges and normalised), independent of the reference
// above: enlarging 100, 200 to four pixels overshoots on both sides; halving four pixels weighs
// the near pair 0.8671875 each, the far pair 0.2265625 and -0.0703125.
TEST(Resample, GoldenValuesOfSmallImages) {
  struct Golden {
    const char* what;
    int src_width, src_height;
    std::vector<std::vector<int>> src;  // per pixel: r, g, b in row order
    int width, height;
    std::vector<std::vector<int>> expected;
  };
  const Golden cases[] = {
      {"2x1 to 4x1",
       2,
       1,
       {{100, 200, 0}, {200, 100, 0}},
       4,
       1,
       {{91, 209, 0}, {121, 179, 0}, {179, 121, 0}, {209, 91, 0}}},
      {"1x2 to 1x4",
       1,
       2,
       {{100, 200, 0}, {200, 100, 0}},
       1,
       4,
       {{91, 209, 0}, {121, 179, 0}, {179, 121, 0}, {209, 91, 0}}},
      {"4x1 to 2x1",
       4,
       1,
       {{0, 40, 7}, {100, 200, 7}, {200, 100, 7}, {40, 0, 7}},
       2,
       1,
       {{68, 122, 7}, {122, 68, 7}}},
      {"2x2 to 1x1",
       2,
       2,
       {{0, 0, 10}, {100, 2, 20}, {200, 4, 30}, {40, 6, 40}},
       1,
       1,
       {{85, 3, 25}}},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.what);
    QImage src(c.src_width, c.src_height, QImage::Format_RGB888);
    for (int i = 0; i < c.src_width * c.src_height; ++i)
      for (int ch = 0; ch < 3; ++ch)
        src.scanLine(i / c.src_width)[3 * (i % c.src_width) + ch] = uchar(c.src[i][ch]);
    const QImage got = preview::resample_bicubic(src, c.width, c.height);
    ASSERT_EQ(got.size(), QSize(c.width, c.height));
    for (int i = 0; i < c.width * c.height; ++i)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(int(got.constScanLine(i / c.width)[3 * (i % c.width) + ch]), c.expected[i][ch])
            << "pixel " << i << " channel " << ch;
  }
}

TEST(Resample, SameSizeGivesSourceBack) {
  const QImage src = test_pattern(123, 45, 9);
  EXPECT_EQ(max_difference(preview::resample_bicubic(src, 123, 45), src), 0);
}

// The weights of every output pixel must add up to exactly one, or flat areas drift.
TEST(Resample, FlatColourStaysExact) {
  const std::vector<SizeCase> cases = {
      {4000, 3000, 640, 334}, {37, 11, 640, 334}, {1, 1, 640, 334}, {999, 1, 7, 3}};
  for (const SizeCase& c : cases) {
    for (const int level : {0, 1, 128, 254, 255}) {
      SCOPED_TRACE(std::to_string(c.src_width) + " level " + std::to_string(level));
      QImage src(c.src_width, c.src_height, QImage::Format_RGB888);
      src.fill(QColor(level, 255 - level, level));
      QImage expected(c.width, c.height, QImage::Format_RGB888);
      expected.fill(QColor(level, 255 - level, level));
      EXPECT_EQ(max_difference(preview::resample_bicubic(src, c.width, c.height), expected), 0);
    }
  }
}

TEST(Resample, ResultDoesNotDependOnThreadCount) {
  const QImage src = test_pattern(1500, 900, 3);
  const QImage one = preview::resample_bicubic(src, 640, 334, {.threads = 1});
  for (const unsigned threads : {2u, 3u, 7u, 64u})
    EXPECT_EQ(max_difference(preview::resample_bicubic(src, 640, 334, {.threads = threads}), one),
              0)
        << threads;
}

TEST(Resample, RefusesOtherPixelFormatsAndSizes) {
  const QImage rgb = test_pattern(4, 4, 5);
  EXPECT_THROW(preview::resample_bicubic(rgb.convertToFormat(QImage::Format_RGB32), 8, 8),
               std::runtime_error);
  EXPECT_THROW(preview::resample_bicubic(QImage(), 8, 8), std::runtime_error);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 8},
                                                             {8, 0},
                                                             {-1, 8},
                                                             {preview::MAX_RESAMPLE_SIDE + 1, 8},
                                                             {8, preview::MAX_RESAMPLE_SIDE + 1}})
    EXPECT_THROW(preview::resample_bicubic(rgb, w, h), std::runtime_error) << w << "x" << h;
}

// Feeds src to a StreamingResampler row by row, as a decoder would.
QImage stream(const QImage& src, int width, int height, unsigned threads,
              const std::atomic<bool>* cancel = nullptr) {
  preview::StreamingResampler resampler(width, height, {.cancel = cancel, .threads = threads});
  resampler.start(src.width(), src.height());
  for (int y = 0; y < src.height(); ++y) {
    std::memcpy(resampler.next_row(), src.constScanLine(y), std::size_t(3 * src.width()));
    resampler.row_done();
  }
  EXPECT_EQ(resampler.source_size(), src.size());
  return resampler.result();
}

// Rows resampled as they arrive give exactly the whole-picture result: tall sources whose rows
// go round the ring many times, shrinking so far that one output row spans hundreds of source
// rows, enlarging, one row, and the filter inline or on its own thread.
TEST(StreamingResample, EqualsResamplingTheWholePicture) {
  const std::vector<SizeCase> cases = {
      {4000, 3000, 640, 334}, {600, 315, 640, 334}, {100, 50, 640, 334},   {3, 5000, 2, 7},
      {31, 2000, 5, 1},       {1, 1, 640, 334},     {640, 1, 640, 334},    {333, 777, 640, 334},
      {7, 5, 3, 11},          {640, 334, 640, 334}, {200000, 1, 640, 334}, {1, 200000, 640, 334},
      {70000, 3, 640, 334},   {90, 70000, 64, 33},
  };
  unsigned seed = 11;
  for (const SizeCase& c : cases) {
    const QImage src = test_pattern(c.src_width, c.src_height, seed++);
    const QImage whole = preview::resample_bicubic(src, c.width, c.height);
    for (const unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(c.src_width) + "x" + std::to_string(c.src_height) + " -> " +
                   std::to_string(c.width) + "x" + std::to_string(c.height) + ", threads " +
                   std::to_string(threads));
      const QImage got = stream(src, c.width, c.height, threads);
      ASSERT_EQ(got.size(), QSize(c.width, c.height));
      EXPECT_EQ(got.format(), QImage::Format_RGB888);
      EXPECT_EQ(max_difference(got, whole), 0);
    }
  }
}

// A band of output rows wants only the source rows its taps span: given just those (the rows
// above skipped), it makes exactly the whole result's rows there, and black elsewhere.
// The second source is so tall that its rows are averaged in blocks first: rows are still
// wanted and skipped by source row.
TEST(StreamingResample, BandOfOutputRowsNeedsOnlyItsRows) {
  for (const QImage& src : {test_pattern(200, 1500, 8), test_pattern(40, 30000, 9)}) {
    const QImage whole = preview::resample_bicubic(src, 64, 33);
    for (const auto& [first, end] : std::vector<std::pair<int, int>>{{0, 22}, {22, 33}, {5, 6}}) {
      for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(src.height()) + " rows, " + std::to_string(first) + ".." +
                     std::to_string(end) + " threads " + std::to_string(threads));
        preview::StreamingResampler band(64, 33, {.threads = threads});
        band.limit_outputs(first, end);
        band.start(src.width(), src.height());
        const auto [from, to] = band.rows_wanted();
        EXPECT_TRUE(first == 0 ? from == 0 : from > 0);
        EXPECT_TRUE(end == 33 ? to == src.height() : to < src.height());
        EXPECT_THROW(band.skip_rows(from + 1), std::runtime_error);
        band.skip_rows(from);
        for (int y = from; y < to; ++y) {
          std::memcpy(band.next_row(), src.constScanLine(y), std::size_t(3 * src.width()));
          band.row_done();
        }
        const QImage got = band.result();
        for (int y = 0; y < 33; ++y) {
          QImage expected(64, 1, QImage::Format_RGB888);
          if (y >= first && y < end)
            expected = whole.copy(0, y, 64, 1);
          else
            expected.fill(Qt::black);
          EXPECT_EQ(max_difference(got.copy(0, y, 64, 1), expected), 0) << "row " << y;
        }
      }
    }
  }
  preview::StreamingResampler resampler(64, 33);
  for (const auto& [first, end] : std::vector<std::pair<int, int>>{{-1, 5}, {5, 5}, {0, 34}})
    EXPECT_THROW(resampler.limit_outputs(first, end), std::runtime_error) << first << ".." << end;
}

// A decoder that stops early, one that sends a row too many, one abandoned half-way: each is an
// error, never a hang or a picture with rows missing.
TEST(StreamingResample, WrongRowCountsFailCleanly) {
  const QImage src = test_pattern(50, 400, 4);
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    {
      preview::StreamingResampler short_of_rows(20, 10, {.threads = threads});
      short_of_rows.start(50, 400);
      for (int y = 0; y < 399; ++y) {
        std::memcpy(short_of_rows.next_row(), src.constScanLine(y), 150);
        short_of_rows.row_done();
      }
      EXPECT_THROW(short_of_rows.result(), std::runtime_error);
    }
    {
      preview::StreamingResampler no_rows(20, 10, {.threads = threads});
      EXPECT_THROW(no_rows.result(), std::runtime_error);
      EXPECT_THROW(no_rows.next_row(), std::runtime_error);
    }
    {
      preview::StreamingResampler extra_row(20, 10, {.threads = threads});
      extra_row.start(50, 2);
      for (int y = 0; y < 2; ++y) {
        extra_row.next_row();
        extra_row.row_done();
      }
      EXPECT_THROW(extra_row.next_row(), std::runtime_error);
    }
    {
      // Destroyed with its filter waiting for rows that will never come.
      preview::StreamingResampler abandoned(20, 10, {.threads = threads});
      abandoned.start(50, 400);
      for (int y = 0; y < 100; ++y) {
        abandoned.next_row();
        abandoned.row_done();
      }
    }
    preview::StreamingResampler twice(20, 10, {.threads = threads});
    twice.start(50, 400);
    EXPECT_THROW(twice.start(50, 400), std::runtime_error);
  }
}

// The flag raised half-way through the rows ends the work with Cancelled, whether the
// filter notices it first (then the decoder's next row is refused) or the end does.
TEST(StreamingResample, CancelFlagAbandonsTheWork) {
  const QImage src = test_pattern(300, 3000, 6);
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    std::atomic<bool> cancel{false};
    preview::StreamingResampler resampler(64, 33, {.cancel = &cancel, .threads = threads});
    resampler.start(src.width(), src.height());
    bool refused = false;
    try {
      for (int y = 0; y < src.height(); ++y) {
        if (y == 1500)
          cancel = true;
        std::memcpy(resampler.next_row(), src.constScanLine(y), std::size_t(3 * src.width()));
        resampler.row_done();
      }
    } catch (const base::Cancelled&) {
      refused = true;
    }
    if (!refused) {
      EXPECT_THROW(resampler.result(), base::Cancelled);
    }
  }
}

}  // namespace

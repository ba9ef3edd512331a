// Pictures whose declared size dwarfs their bytes: a GIF screen or a WebP canvas is made row by
// row around the first frame, and the process-wide decode budget lets only so many large
// decodes hold memory at once (small ones never wait, the cancel flag ends a wait).

#include "preview/image/decode_budget.h"
#include "preview/card/preview_size.h"
#include "preview/image/decode_resampled.h"
#include "support/image_writers.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using image_writers::GifFrame;
using image_writers::make_gif;
using image_writers::RgbaFn;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Keeps one row at a time and the colours at the probed places, so a huge picture costs one row.
class ProbingSink final : public preview::RgbRowSink {
 public:
  explicit ProbingSink(std::vector<std::pair<int, int>> probes) : probes_(std::move(probes)) {}
  void start(int width, int height) override {
    width_ = width;
    height_ = height;
    row_.resize(static_cast<std::size_t>(3) * static_cast<std::size_t>(width));
  }
  std::uint8_t* next_row() override { return row_.data(); }
  void row_done() override {
    for (const auto& [x, y] : probes_)
      if (y == rows_ && x < width_)
        seen_[{x, y}] = {row_[3 * std::size_t(x)], row_[3 * std::size_t(x) + 1],
                         row_[3 * std::size_t(x) + 2]};
    ++rows_;
  }
  void take_whole(QImage) override { ADD_FAILURE() << "the picture was made whole"; }
  QSize size() const { return {width_, height_}; }
  int rows() const { return rows_; }
  Rgb at(int x, int y) const {
    const auto it = seen_.find({x, y});
    return it == seen_.end() ? Rgb{-1, -1, -1} : it->second;
  }

 private:
  std::vector<std::pair<int, int>> probes_;
  std::vector<std::uint8_t> row_;
  std::map<std::pair<int, int>, Rgb> seen_;
  int width_ = 0, height_ = 0, rows_ = 0;
};

const std::vector<std::array<std::uint8_t, 3>> PALETTE = {
    {{255, 0, 0}}, {{0, 0, 255}}, {{0, 255, 0}}, {{255, 255, 255}}};
const Rgb RED{255, 0, 0}, BLUE{0, 0, 255}, GREEN{0, 255, 0}, BLACK{0, 0, 0}, WHITE{255, 255, 255};

struct CanvasCase {
  const char* name;
  std::string bytes;
  QSize size;
  std::vector<std::pair<std::pair<int, int>, Rgb>> expected;
};

std::vector<CanvasCase> canvas_cases() {
  const RgbaFn red_hidden_left = [](int x, int) {
    return x == 0 ? std::array<std::uint8_t, 4>{255, 0, 0, 0}
                  : std::array<std::uint8_t, 4>{0, 0, 255, 255};
  };
  return {
      // A few dozen bytes declaring 65535 x 762: the frame of two pixels at (100, 5), the
      // background (green) everywhere else, down to the far corner.
      {"gif_screen_of_fifty_megapixels",
       make_gif(65535, 762, PALETTE, 2, {GifFrame{100, 5, 2, 1, {0, 1}}}),
       {65535, 762},
       {{{100, 5}, RED},
        {{101, 5}, BLUE},
        {{99, 5}, GREEN},
        {{0, 0}, GREEN},
        {{65534, 761}, GREEN}}},
      // Interlaced: rows come in four passes and must land in their places.
      {"gif_interlaced_frame",
       [] {
         GifFrame frame{1, 1, 2, 9, {}, -1, true};
         for (int y = 0; y < 9; ++y)
           frame.indices.insert(frame.indices.end(), {std::uint8_t(y % 3), std::uint8_t(1)});
         return make_gif(4, 11, PALETTE, 3, {frame});
       }(),
       {4, 11},
       {{{1, 1}, RED},
        {{1, 2}, BLUE},
        {{1, 3}, GREEN},
        {{1, 8}, BLUE},
        {{1, 9}, GREEN},
        {{2, 5}, BLUE},
        {{0, 5}, WHITE},
        {{1, 10}, WHITE},
        {{3, 1}, WHITE}}},
      // A frame running past the screen is cut at its edge.
      {"gif_frame_past_the_screen",
       make_gif(3, 2, PALETTE, 2, {GifFrame{2, 1, 2, 2, {0, 1, 1, 0}}}),
       {3, 2},
       {{{2, 1}, RED}, {{1, 1}, GREEN}}},
      // 16383 x 3051 around a 4 x 2 frame at (10, 20): transparent black outside it, the colour
      // stored under alpha 0 kept inside (a key frame is never blended).
      {"webp_canvas_of_fifty_megapixels",
       image_writers::make_webp_frame_on_canvas(16383, 3051, 10, 20, 4, 2, red_hidden_left, false),
       {16383, 3051},
       {{{10, 20}, RED},
        {{11, 21}, BLUE},
        {{13, 20}, BLUE},
        {{9, 20}, BLACK},
        {{14, 21}, BLACK},
        {{0, 0}, BLACK},
        {{16382, 3050}, BLACK}}},
      {"webp_blended_first_frame_keeps_stored_colour",
       image_writers::make_webp_frame_on_canvas(8, 4, 2, 2, 4, 2, red_hidden_left, true),
       {8, 4},
       {{{2, 2}, RED}, {{3, 3}, BLUE}, {{1, 2}, BLACK}}},
  };
}

TEST(LargeDecodes, CanvasMadeRowByRowAroundTheFirstFrame) {
  for (const CanvasCase& c : canvas_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int, int>> probes;
    for (const auto& [at, colour] : c.expected)
      probes.push_back(at);
    ProbingSink sink(probes);
    preview::decode_image_rows(c.bytes, sink);
    EXPECT_EQ(sink.size(), c.size);
    EXPECT_EQ(sink.rows(), c.size.height());
    for (const auto& [at, colour] : c.expected)
      EXPECT_EQ(sink.at(at.first, at.second), colour) << "at " << at.first << ", " << at.second;
  }
}

TEST(LargeDecodes, HugeCanvasResampledToTheCard) {
  QSize source;
  const QImage card = preview::decode_resampled(
      make_gif(65535, 762, PALETTE, 2, {GifFrame{0, 0, 1, 1, {0}}}), preview::PREVIEW_WIDTH,
      preview::PREVIEW_HEIGHT, {.threads = 1}, &source);
  EXPECT_EQ(source, QSize(65535, 762));
  ASSERT_EQ(card.size(), QSize(preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT));
  const uchar* p =
      card.constScanLine(preview::PREVIEW_HEIGHT / 2) + 3 * (preview::PREVIEW_WIDTH / 2);
  EXPECT_EQ((Rgb{p[0], p[1], p[2]}), GREEN);
}

// A screen or canvas over the pixel limit is refused from its header, whatever the frame.
TEST(LargeDecodes, CanvasOverThePixelLimitRefused) {
  for (const std::string& bytes : {make_gif(65535, 65535, PALETTE, 2, {GifFrame{0, 0, 1, 1, {0}}}),
                                   image_writers::make_webp_frame_on_canvas(
                                       16383, 16383, 0, 0, 1, 1,
                                       [](int, int) {
                                         return std::array<std::uint8_t, 4>{1, 2, 3, 4};
                                       },
                                       false)}) {
    ProbingSink sink({});
    try {
      preview::decode_image_rows(bytes, sink);
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sink.size(), QSize(0, 0));
  }
}

// Waits (without a deadline) until `done` holds; the tests below never assert on time.
template <class Condition>
void wait_until(Condition done) {
  while (!done())
    std::this_thread::yield();
}

TEST(DecodeBudget, SecondAcquirerWaitsUntilTheFirstReleases) {
  preview::DecodeBudget budget(10);
  std::optional<preview::DecodeBudget::Lease> first = budget.acquire(8);
  EXPECT_EQ(first->pixels(), 8);
  EXPECT_EQ(budget.in_use(), 8);
  std::atomic<bool> second_has_it{false};
  long long second_pixels = 0;
  std::thread second([&] {
    preview::DecodeBudget::Lease lease = budget.acquire(5);
    second_pixels = lease.pixels();
    second_has_it = true;
  });
  wait_until([&] { return budget.waiting() == 1; });
  EXPECT_FALSE(second_has_it.load());
  EXPECT_EQ(budget.in_use(), 8);
  first.reset();
  second.join();
  EXPECT_TRUE(second_has_it.load());
  EXPECT_EQ(second_pixels, 5);
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(DecodeBudget, LargerThanTheWholeBudgetRunsAlone) {
  preview::DecodeBudget budget(10);
  {
    preview::DecodeBudget::Lease alone = budget.acquire(1000);
    EXPECT_EQ(alone.pixels(), 10);
    EXPECT_EQ(budget.in_use(), 10);
    const preview::DecodeBudget::Lease moved = std::move(alone);
    EXPECT_EQ(moved.pixels(), 10);
    EXPECT_EQ(budget.in_use(), 10);
  }
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(DecodeBudget, CancelEndsTheWait) {
  preview::DecodeBudget budget(10);
  const preview::DecodeBudget::Lease all = budget.acquire(10);
  std::atomic<bool> cancel{false};
  std::exception_ptr error;
  std::thread waiter([&] {
    try {
      budget.acquire(3, &cancel);
    } catch (...) {
      error = std::current_exception();
    }
  });
  wait_until([&] { return budget.waiting() == 1; });
  cancel = true;
  waiter.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), base::Cancelled);
  EXPECT_EQ(budget.in_use(), 10);
  EXPECT_EQ(budget.waiting(), 0);
}

// Decodes draw on the process's budget: a large one waits while the budget is taken, a small
// one goes ahead meanwhile, and a cancelled wait abandons the decode.
TEST(DecodeBudget, LargeDecodesWaitSmallOnesDoNot) {
  preview::DecodeBudget& process = preview::DecodeBudget::process();
  ASSERT_EQ(process.capacity(), preview::decode_limits::DECODE_BUDGET_PIXELS);
  const std::string large = make_gif(65535, 762, PALETTE, 2, {GifFrame{0, 0, 1, 1, {0}}});
  const std::string small = make_gif(2000, 1000, PALETTE, 2, {GifFrame{0, 0, 1, 1, {0}}});
  std::optional<preview::DecodeBudget::Lease> everything = process.acquire(process.capacity());
  std::atomic<bool> cancel{false};
  std::exception_ptr cancelled_error;
  std::atomic<bool> large_done{false};
  std::thread cancelled([&] {
    try {
      ProbingSink sink({});
      preview::decode_image_rows(large, sink, {.cancel = &cancel});
    } catch (...) {
      cancelled_error = std::current_exception();
    }
  });
  wait_until([&] { return process.waiting() == 1; });
  cancel = true;
  cancelled.join();
  ASSERT_TRUE(cancelled_error);
  EXPECT_THROW(std::rethrow_exception(cancelled_error), base::Cancelled);

  std::thread waiting([&] {
    ProbingSink sink({});
    preview::decode_image_rows(large, sink);
    large_done = sink.rows() == 762;
  });
  wait_until([&] { return process.waiting() == 1; });
  ProbingSink small_sink({});
  preview::decode_image_rows(small, small_sink);
  EXPECT_EQ(small_sink.rows(), 1000);
  EXPECT_FALSE(large_done.load());
  everything.reset();
  waiting.join();
  EXPECT_TRUE(large_done.load());
  EXPECT_EQ(process.in_use(), 0);
}

}  // namespace

// decode_image: recognised by content from an allow-list, first frame, stored colours under
// transparency, no orientation, size limits from the header, truncated files refused whole;
// probe_image's size and verdict those of the full decode.

#include "preview/image/decode_budget.h"
#include "preview/image/decode_resampled.h"
#include "preview/image/image_format.h"
#include "support/image_writers.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::fixture;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

using image_writers::GifFrame;
using image_writers::JpegScan;
using image_writers::make_gif;
using image_writers::make_jpeg;
using image_writers::make_png;
using image_writers::RgbaFn;

struct Rgb {
  int r, g, b;
};

Rgb pixel(const QImage& img, int x, int y) {
  const uchar* p = img.constScanLine(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// Noise that deflate cannot shrink, so that cutting the file cuts pixel data.
std::string noise_rgb_png(int width, int height) {
  std::vector<std::string> rows;
  unsigned state = 12345;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < 3 * width; ++x) {
      state = state * 1103515245u + 12345u;
      row += static_cast<char>(state >> 24);
    }
    rows.push_back(row);
  }
  return make_png(std::uint32_t(width), std::uint32_t(height), 8, 2, rows);
}

const std::vector<std::array<std::uint8_t, 3>> RED_BLUE_GREEN_WHITE = {
    {{255, 0, 0}}, {{0, 0, 255}}, {{0, 255, 0}}, {{255, 255, 255}}};

struct Probe {
  int x, y;
  Rgb expected;
};

struct DecodeCase {
  const char* name;
  std::function<std::string()> bytes;
  int width, height;
  std::vector<Probe> probes;
  int tolerance = 0;  // lossy formats come back close, not exact
};

const Rgb RED{255, 0, 0};
const Rgb BLUE{0, 0, 255};
const Rgb GREEN{0, 255, 0};

// Left half red, right half blue, as the fixture files are drawn.
std::array<std::uint8_t, 3> halves(int width, int x) {
  return x < width / 2 ? std::array<std::uint8_t, 3>{255, 0, 0}
                       : std::array<std::uint8_t, 3>{0, 0, 255};
}

// Left half red under alpha 0, right half opaque blue.
RgbaFn hidden_red_beside_blue(int width) {
  return [width](int x, int) {
    return x < width / 2 ? std::array<std::uint8_t, 4>{255, 0, 0, 0}
                         : std::array<std::uint8_t, 4>{0, 0, 255, 255};
  };
}

// A grey progressive JPEG whose scans are the DC pair (first and refinement) and then, for each
// of the 63 AC coefficients, a first scan at half precision; the first `refined` of them get a
// refinement scan too. So it holds 65 + refined scans, all valid.
std::string grey_jpeg_with_scans(int width, int height, int refined, std::uint8_t grey = 77) {
  std::vector<JpegScan> scans = {{{0}, 0, 0, 0, 1}, {{0}, 0, 0, 1, 0}};
  for (int k = 1; k <= 63; ++k)
    scans.push_back({{0}, k, k, 0, 1});
  for (int k = 1; k <= refined; ++k)
    scans.push_back({{0}, k, k, 1, 0});
  return make_jpeg(
      width, height, 1,
      [grey](int, int) {
        return std::array<std::uint8_t, 3>{grey, grey, grey};
      },
      95, true, scans);
}

// 9 x 9 pixels, every one a different colour, so each Adam7 pass lands somewhere visible.
Rgb gradient(int x, int y) {
  return {x * 25, y * 25, 255 - 10 * (x + y)};
}

std::vector<std::string> gradient_rows(int size) {
  std::vector<std::string> rows;
  for (int y = 0; y < size; ++y) {
    std::string row;
    for (int x = 0; x < size; ++x) {
      const Rgb c = gradient(x, y);
      row += static_cast<char>(c.r);
      row += static_cast<char>(c.g);
      row += static_cast<char>(c.b);
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<DecodeCase> decode_cases() {
  return {
      {"rgba_png_keeps_colour_under_alpha_0",
       [] { return make_png(2, 1, 8, 6, {std::string("\xFF\x00\x00\x00\x00\xFF\x00\x80", 8)}); },
       2,
       1,
       {{0, 0, RED}, {1, 0, GREEN}}},
      {"palette_png_with_trns_keeps_entry_colour",
       [] {
         return make_png(2, 1, 8, 3, {std::string("\x00\x01", 2)},
                         std::string("\x0A\x14\x1E\x00\x00\xFF", 6), std::string("\x00", 1));
       },
       2,
       1,
       {{0, 0, {10, 20, 30}}, {1, 0, BLUE}}},
      {"one_bit_palette_png_with_trns",
       [] {
         return make_png(8, 1, 1, 3, {std::string("\x0F", 1)},
                         std::string("\x0A\x14\x1E\x00\x00\xFF", 6), std::string("\x00\xFF", 2));
       },
       8,
       1,
       {{0, 0, {10, 20, 30}}, {7, 0, BLUE}}},
      {"grey_png_spread_to_rgb",
       [] { return make_png(2, 1, 8, 0, {std::string("\x4D\xC8", 2)}); },
       2,
       1,
       {{0, 0, {77, 77, 77}}, {1, 0, {200, 200, 200}}}},
      {"grey_alpha_png_keeps_grey_under_alpha_0",
       [] { return make_png(1, 1, 8, 4, {std::string("\x4D\x00", 2)}); },
       1,
       1,
       {{0, 0, {77, 77, 77}}}},
      {"sixteen_bit_grey_png",
       [] { return make_png(1, 1, 16, 0, {std::string("\xAB\xCD", 2)}); },
       1,
       1,
       {{0, 0, {171, 171, 171}}}},
      {"sixteen_bit_rgba_png_keeps_colour_under_alpha_0",
       [] { return make_png(1, 1, 16, 6, {std::string("\xAB\xCD\x12\x34\xFF\xFF\x00\x00", 8)}); },
       1,
       1,
       {{0, 0, {171, 18, 255}}}},
      // 0x10FF / 257 = 16.9: rounding gives 17 where the high byte alone would give 16.
      {"sixteen_bit_rgb_png_rounds_to_nearest",
       [] { return make_png(1, 1, 16, 2, {std::string("\x10\xFF\x00\x80\xFF\x7F", 6)}); },
       1,
       1,
       {{0, 0, {17, 0, 255}}}},
      {"interlaced_png",
       [] { return make_png(9, 9, 8, 2, gradient_rows(9), {}, {}, true); },
       9,
       9,
       {{0, 0, gradient(0, 0)},
        {4, 0, gradient(4, 0)},
        {0, 4, gradient(0, 4)},
        {2, 0, gradient(2, 0)},
        {1, 1, gradient(1, 1)},
        {5, 7, gradient(5, 7)},
        {8, 8, gradient(8, 8)}}},
      {"baseline_jpeg",
       [] { return make_jpeg(32, 16, 3, [](int x, int) { return halves(32, x); }); },
       32,
       16,
       {{0, 0, RED}, {31, 15, BLUE}},
       8},
      {"progressive_jpeg",
       [] {
         return make_jpeg(
             32, 16, 3, [](int x, int) { return halves(32, x); }, 95, true);
       },
       32,
       16,
       {{0, 0, RED}, {31, 15, BLUE}},
       8},
      {"grey_jpeg_spread_to_rgb",
       [] {
         return make_jpeg(32, 16, 1, [](int x, int) {
           const std::uint8_t v = x < 16 ? 77 : 200;
           return std::array<std::uint8_t, 3>{v, v, v};
         });
       },
       32,
       16,
       {{0, 0, {77, 77, 77}}, {31, 0, {200, 200, 200}}},
       3},
      {"jpeg_with_100_scans",
       [] { return grey_jpeg_with_scans(16, 16, 35); },
       16,
       16,
       {{0, 0, {77, 77, 77}}, {15, 15, {77, 77, 77}}},
       2},
      // Stored bottom-up (orientation 3 turns it half round): shown as stored.
      {"tiff_with_unassociated_alpha_keeps_colour_under_alpha_0",
       [] {
         return image_writers::make_rgba_tiff(
             2, 2,
             std::string("\xFF\x00\x00\x00\x00\x00\xFF\xFF\x00\xFF\x00\x00\x0A\x14\x1E\x80", 16),
             3);
       },
       2,
       2,
       {{0, 0, RED}, {1, 0, BLUE}, {0, 1, GREEN}, {1, 1, {10, 20, 30}}}},
      {"avif_with_alpha_keeps_colour_under_alpha_0",
       [] { return image_writers::make_avif_with_alpha(16, 8, hidden_red_beside_blue(16)); },
       16,
       8,
       {{0, 0, RED}, {7, 7, RED}, {15, 0, BLUE}},
       6},
      {"webp_with_alpha_keeps_colour_under_alpha_0",
       [] {
         const std::string chunk =
             image_writers::webp_lossless_chunk(4, 2, hidden_red_beside_blue(4));
         return "RIFF" + image_writers::le32(static_cast<std::uint32_t>(chunk.size() + 4)) +
                "WEBP" + chunk;
       },
       4,
       2,
       {{0, 0, RED}, {1, 1, RED}, {3, 0, BLUE}}},
      {"animated_webp_gives_first_frame",
       [] {
         return image_writers::make_animated_webp(
             4, 2, {hidden_red_beside_blue(4), [](int, int) {
                      return std::array<std::uint8_t, 4>{0, 255, 0, 255};
                    }});
       },
       4,
       2,
       {{0, 0, RED}, {3, 1, BLUE}}},
      {"gif_transparent_index_shows_its_palette_colour",
       [] {
         return make_gif(2, 1, RED_BLUE_GREEN_WHITE, 0,
                         {GifFrame{0, 0, 2, 1, {0, 1}, /*transparent=*/1}});
       },
       2,
       1,
       {{0, 0, RED}, {1, 0, BLUE}}},
      {"gif_outside_first_frame_shows_background",
       [] {
         return make_gif(4, 4, RED_BLUE_GREEN_WHITE, 2, {GifFrame{1, 1, 2, 2, {0, 1, 1, 0}, 1}});
       },
       4,
       4,
       {{1, 1, RED}, {2, 1, BLUE}, {0, 0, GREEN}, {3, 3, GREEN}}},
      {"animated_gif_gives_first_frame",
       [] {
         return make_gif(2, 2, RED_BLUE_GREEN_WHITE, 3,
                         {GifFrame{0, 0, 2, 2, {0, 0, 0, 0}}, GifFrame{0, 0, 2, 2, {2, 2, 2, 2}}});
       },
       2,
       2,
       {{0, 0, RED}, {1, 1, RED}}},
      {"gif_with_10000_frames_gives_first_frame",
       [] {
         std::vector<GifFrame> frames(10000, GifFrame{0, 0, 2, 2, {2, 2, 2, 2}});
         frames[0].indices = {1, 1, 1, 1};
         return make_gif(2, 2, RED_BLUE_GREEN_WHITE, 3, frames);
       },
       2,
       2,
       {{0, 0, BLUE}, {1, 1, BLUE}}},
      // A frame with its own colour table takes its colours from it, never from the global
      // one; around the frame, inside the screen, the global background.
      {"gif_frame_with_local_colour_table_offset_in_the_screen",
       [] {
         GifFrame frame{2, 1, 2, 2, {0, 1, 2, 3}};
         frame.local_palette = {{{10, 20, 30}}, {{40, 50, 60}}, {{70, 80, 90}}, {{1, 2, 3}}};
         return make_gif(5, 4, RED_BLUE_GREEN_WHITE, 2, {frame});
       },
       5,
       4,
       {{2, 1, {10, 20, 30}},
        {3, 1, {40, 50, 60}},
        {2, 2, {70, 80, 90}},
        {3, 2, {1, 2, 3}},
        {1, 1, GREEN},
        {4, 2, GREEN},
        {2, 0, GREEN},
        {3, 3, GREEN}}},
      // An interlaced frame larger than the screen, at an offset: only its part on the screen
      // is shown, each row in its place.
      {"gif_interlaced_frame_past_the_screen",
       [] {
         GifFrame frame{1, 1, 6, 11, {}, -1, true};
         for (int y = 0; y < 11; ++y)
           for (int x = 0; x < 6; ++x)
             frame.indices.push_back(static_cast<std::uint8_t>((x + y) % 3));
         frame.local_palette = {{{200, 0, 0}}, {{0, 200, 0}}, {{0, 0, 200}}, {{9, 9, 9}}};
         return make_gif(3, 5, RED_BLUE_GREEN_WHITE, 3, {frame});
       },
       3,
       5,
       {{1, 1, {200, 0, 0}},
        {2, 1, {0, 200, 0}},
        {1, 2, {0, 200, 0}},
        {2, 4, {0, 200, 0}},
        {1, 4, {200, 0, 0}},
        {2, 3, {200, 0, 0}},
        {0, 4, {255, 255, 255}},
        {0, 0, {255, 255, 255}}}},
      // An interlaced frame beside the screen, on its rows but right of its last column: none
      // of it is shown.
      {"gif_interlaced_frame_beside_the_screen",
       [] {
         return make_gif(2, 2, RED_BLUE_GREEN_WHITE, 2,
                         {GifFrame{5, 0, 2, 2, {0, 1, 1, 0}, -1, true}});
       },
       2,
       2,
       {{0, 0, GREEN}, {1, 1, GREEN}}},
      // Data that ends half-way through the frame: the rows decoded before the end are shown,
      // the rest of the frame the background, as a browser shows a GIF still loading.
      {"gif_cut_in_first_frame_shows_the_rows_decoded",
       [] {
         const std::string g =
             make_gif(64, 64, RED_BLUE_GREEN_WHITE, 2,
                      {GifFrame{0, 0, 64, 64, std::vector<std::uint8_t>(4096, 1)}});
         return g.substr(0, g.size() / 2);
       },
       64,
       64,
       {{0, 0, BLUE}, {63, 20, BLUE}, {0, 40, GREEN}, {63, 63, GREEN}}},
      // Interlaced and cut after its first pass (every eighth row) and part of the second.
      {"interlaced_gif_cut_shows_the_rows_decoded",
       [] {
         GifFrame frame{0, 0, 64, 64, std::vector<std::uint8_t>(4096, 1), -1, true};
         const std::string g = make_gif(64, 64, RED_BLUE_GREEN_WHITE, 2, {frame});
         return g.substr(0, g.size() / 5);
       },
       64,
       64,
       {{0, 0, BLUE}, {5, 8, BLUE}, {63, 56, BLUE}, {0, 1, GREEN}, {0, 2, GREEN}, {9, 63, GREEN}}},
      // The frame's data ends exactly where the picture does, without the chain's closing block:
      // every row is there.
      {"gif_without_the_end_of_its_data_chain",
       [] {
         const std::string g =
             make_gif(3, 2, RED_BLUE_GREEN_WHITE, 2, {GifFrame{0, 0, 3, 2, {0, 1, 0, 1, 0, 1}}});
         return g.substr(0, g.size() - 2);
       },
       3,
       2,
       {{0, 0, RED}, {1, 0, BLUE}, {2, 1, BLUE}, {1, 1, RED}}},
      // Orientation 6 asks for a quarter turn: the stored 64 x 32 layout must come back as is.
      {"jpeg_with_orientation_tag_shown_as_stored",
       [] { return fixture("orient6.jpg"); },
       64,
       32,
       {{0, 0, RED}, {63, 0, BLUE}, {0, 31, RED}},
       8},
      {"jpeg_with_bytes_after_end_marker",
       [] { return fixture("halves.jpg") + "trailing"; },
       32,
       16,
       {{0, 0, RED}, {31, 15, BLUE}},
       8},
      {"cmyk_jpeg", [] { return fixture("cmyk.jpg"); }, 32, 16, {{0, 0, RED}, {31, 0, BLUE}}, 8},
      {"webp", [] { return fixture("halves.webp"); }, 32, 16, {{0, 0, RED}, {31, 15, BLUE}}},
      {"tiff", [] { return fixture("halves.tiff"); }, 32, 16, {{0, 0, RED}, {31, 15, BLUE}}},
      {"bmp", [] { return fixture("halves.bmp"); }, 32, 16, {{0, 0, RED}, {31, 15, BLUE}}},
      {"rle_bmp", [] { return fixture("halves_rle.bmp"); }, 32, 16, {{0, 0, RED}, {31, 15, BLUE}}},
      {"avif", [] { return fixture("halves.avif"); }, 32, 16, {{0, 0, RED}, {31, 15, BLUE}}, 12},
  };
}

TEST(ImageDecode, DecodesAllowedFormatsWithStoredColours) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    QImage img;
    try {
      img = preview::decode_image(c.bytes());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
      continue;
    }
    EXPECT_EQ(img.format(), QImage::Format_RGB888);
    ASSERT_EQ(img.width(), c.width);
    ASSERT_EQ(img.height(), c.height);
    for (const Probe& p : c.probes) {
      const Rgb got = pixel(img, p.x, p.y);
      SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y) + " = " +
                   std::to_string(got.r) + "," + std::to_string(got.g) + "," +
                   std::to_string(got.b));
      EXPECT_LE(std::abs(got.r - p.expected.r), c.tolerance);
      EXPECT_LE(std::abs(got.g - p.expected.g), c.tolerance);
      EXPECT_LE(std::abs(got.b - p.expected.b), c.tolerance);
    }
  }
}

struct RefusedCase {
  const char* name;
  std::function<std::string()> bytes;
  const char* message_part;  // a word the description must hold
};

std::string cut(const std::string& bytes, std::size_t keep) {
  return bytes.substr(0, keep);
}

std::string patch_jpeg_size(std::string jpeg, unsigned width, unsigned height) {
  const std::size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

const char* const SVG =
    "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" "
    "height=\"16\"><rect width=\"32\" height=\"16\" fill=\"red\"/></svg>";

std::vector<RefusedCase> refused_cases() {
  return {
      {"zero_bytes", [] { return std::string(); }, "empty"},
      {"svg", [] { return std::string(SVG); }, "supported format"},
      {"svg_without_xml_declaration", [] { return std::string(SVG).substr(21); },
       "supported format"},
      {"pdf", [] { return fixture("halves.pdf"); }, "supported format"},
      {"ico", [] { return fixture("halves.ico"); }, "supported format"},
      {"tga", [] { return fixture("halves.tga"); }, "supported format"},
      {"html", [] { return std::string("<!doctype html><title>x</title>"); }, "supported format"},
      {"jpeg_cut_in_half",
       [] {
         const std::string j = fixture("photo.jpg");
         return cut(j, j.size() / 2);
       },
       "truncated"},
      {"jpeg_without_end_marker",
       [] {
         const std::string j = fixture("photo.jpg");
         return cut(j, j.size() - 2);
       },
       "truncated"},
      {"jpeg_header_only", [] { return cut(fixture("photo.jpg"), 100); }, "truncated"},
      {"png_cut_in_pixel_data",
       [] {
         const std::string p = noise_rgb_png(64, 64);
         return cut(p, p.size() / 2);
       },
       "truncated"},
      // Interlaced 16-bit, its pixel data ending in the middle of a pass: libpng gives up
      // half-way through the whole picture, which must then be freed (the sanitizer build checks).
      {"interlaced_png_failing_mid_pass",
       [] {
         return QByteArray::fromBase64(
                    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAEEAIAAAEbOAVyAAAAJUlEQVR42mMQ+M/"
                    "Q8L+ewRgMoBSUA5Ezx"
                    "gAMxjgAbglcRlFNAwBilC2tJKX0OQAAAABJRU5ErkJggg==")
             .toStdString();
       },
       "cannot be decoded"},
      {"png_without_iend",
       [] {
         const std::string p = noise_rgb_png(64, 64);
         return cut(p, p.size() - 12);
       },
       "truncated"},
      // Nothing of the picture arrived: the file ends before the frame's first row is whole,
      // or inside its descriptor.
      {"gif_cut_before_the_first_row",
       [] {
         const std::string g =
             make_gif(64, 64, RED_BLUE_GREEN_WHITE, 0,
                      {GifFrame{0, 0, 64, 64, std::vector<std::uint8_t>(4096, 1)}});
         return cut(g, g.find('\x2C') + 10 + 1 + 40);
       },
       "truncated"},
      {"gif_cut_in_the_frame_descriptor",
       [] {
         const std::string g = make_gif(4, 4, RED_BLUE_GREEN_WHITE, 0,
                                        {GifFrame{0, 0, 4, 4, std::vector<std::uint8_t>(16, 1)}});
         return cut(g, g.find('\x2C') + 6);
       },
       "truncated"},
      {"bmp_cut_in_pixel_data",
       [] {
         const std::string b = fixture("halves.bmp");
         return cut(b, b.size() - 100);
       },
       "truncated"},
      {"rle_bmp_cut_in_pixel_data",
       [] {
         const std::string b = fixture("halves_rle.bmp");
         return cut(b, b.size() - 40);
       },
       "truncated"},
      {"webp_cut",
       [] {
         const std::string w = fixture("halves.webp");
         return cut(w, w.size() - 6);
       },
       "truncated"},
      {"tiff_cut",
       [] {
         const std::string t = fixture("halves.tiff");
         return cut(t, t.size() / 2);
       },
       "TIFF"},
      {"avif_cut",
       [] {
         const std::string a = fixture("halves.avif");
         return cut(a, a.size() - 40);
       },
       "AVIF"},
      {"webp_bad_header",
       [] { return std::string("RIFF\x1C\0\0\0WEBPVP8 \x10\0\0\0", 20) + repeat("\xAB", 16); },
       "WebP"},
      {"avif_bad_header",
       [] {
         std::string a = fixture("halves.avif");
         // Everything after the file-type box becomes noise.
         for (std::size_t i = 32; i < a.size(); ++i)
           a[i] = static_cast<char>(i * 37);
         return a;
       },
       "AVIF"},
      {"png_declaring_50000_x_50000",
       [] {
         return make_png(50000, 50000, 8, 2, std::vector<std::string>(4, std::string(150000, 0)));
       },
       "too large"},
      {"gif_screen_50000_x_50000",
       [] {
         return make_gif(50000, 50000, RED_BLUE_GREEN_WHITE, 0, {GifFrame{0, 0, 1, 1, {0}}});
       },
       "too large"},
      {"gif_frame_50000_x_50000",
       [] {
         return make_gif(1, 1, RED_BLUE_GREEN_WHITE, 0,
                         {GifFrame{0, 0, 50000, 50000, std::vector<std::uint8_t>(1000, 0)}});
       },
       "too large"},
      {"jpeg_with_101_scans", [] { return grey_jpeg_with_scans(16, 16, 36); }, "too many scans"},
      {"jpeg_declaring_60000_x_60000",
       [] { return patch_jpeg_size(fixture("halves.jpg"), 60000, 60000); }, "too large"},
  };
}

TEST(ImageDecode, RefusesOtherFormatsAndDamagedOrHugeImages) {
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    EXPECT_THAT([&] { preview::decode_image(bytes); },
                ThrowsMessage<std::runtime_error>(HasSubstr(c.message_part)));
  }
}

// A sequential JPEG of over a million pixels with content in every row, 4:4:4 from libjpeg's
// encoder or 4:2:0 from Qt's writer.
std::string large_jpeg(int width, int height, const std::string& encoder) {
  auto colour = [](int x, int y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(x ^ y), std::uint8_t(y * 3),
                                       std::uint8_t((x * 7 + y * 13) % 256)};
  };
  if (encoder == "libjpeg")
    return make_jpeg(width, height, 3, colour, 90);
  QImage img(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      std::memcpy(img.scanLine(y) + 3 * x, c.data(), 3);
    }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 90);
  return bytes.toStdString();
}

// The card path resamples rows while they are decoded. Its pixels must be exactly those of
// resampling the whole decoded picture, for every format and layout (rows decoded one by one,
// interlaced passes, whole pictures handed over), and it refuses what decoding refuses.
TEST(ImageDecode, ResampledWhileDecodingEqualsResamplingTheWholePicture) {
  std::vector<std::pair<std::string, std::string>> images;
  for (const DecodeCase& c : decode_cases())
    images.emplace_back(c.name, c.bytes());
  images.emplace_back("photo_jpeg", fixture("photo.jpg"));
  // Large sequential JPEGs are decoded as two bands at once when threads are allowed.
  images.emplace_back("large_jpeg_444", large_jpeg(1100, 1000, "libjpeg"));
  images.emplace_back("large_jpeg_420", large_jpeg(1280, 900, "Qt"));
  images.emplace_back("tall_noise_png", noise_rgb_png(40, 1500));
  images.emplace_back("tall_progressive_jpeg", make_jpeg(
                                                   40, 1500, 3,
                                                   [](int x, int y) {
                                                     return std::array<std::uint8_t, 3>{
                                                         std::uint8_t(x * 6), std::uint8_t(y),
                                                         std::uint8_t((x * y) % 251)};
                                                   },
                                                   90, true));
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    const QImage whole = preview::decode_image(bytes);
    for (const QSize target : {QSize(640, 334), QSize(16, 9)}) {
      const QImage expected =
          preview::resample_bicubic(whole, target.width(), target.height(), {.threads = 1});
      for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(target.width()) + " threads " + std::to_string(threads));
        QSize source;
        const QImage got = preview::decode_resampled(bytes, target.width(), target.height(),
                                                     {.threads = threads}, &source);
        EXPECT_EQ(source, whole.size());
        ASSERT_EQ(got.size(), target);
        ASSERT_EQ(got.format(), QImage::Format_RGB888);
        bool same = true;
        for (int y = 0; y < got.height(); ++y)
          same = same && std::memcmp(got.constScanLine(y), expected.constScanLine(y),
                                     std::size_t(3 * got.width())) == 0;
        EXPECT_TRUE(same);
      }
    }
  }
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    try {
      preview::decode_resampled(c.bytes(), 640, 334);
      ADD_FAILURE() << "resampled";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// 300,000 empty comment or APP1 markers (1.2 MB) before a 1200 x 630 picture: skipped one by one
// like any other bytes, the picture behind them decodes.
// Damage that only decoding the pixels finds: every chunk and marker is whole.
std::vector<std::pair<std::string, std::string>> damaged_pixel_data() {
  const std::string png = noise_rgb_png(40, 30);
  const std::size_t idat = png.find("IDAT");
  const std::uint32_t idat_length = (std::uint32_t(std::uint8_t(png[idat - 4])) << 24) |
                                    (std::uint32_t(std::uint8_t(png[idat - 3])) << 16) |
                                    (std::uint32_t(std::uint8_t(png[idat - 2])) << 8) |
                                    std::uint32_t(std::uint8_t(png[idat - 1]));
  std::string bad_crc = png;
  bad_crc[idat + 4 + idat_length] ^= 0x55;
  // The zlib stream's header broken, the chunk's CRC made right again.
  std::string bad_zlib = png;
  bad_zlib[idat + 4] = '\x7F';
  const std::string crc = image_writers::be32(
      image_writers::crc32(bad_zlib.substr(idat, 4 + std::size_t{idat_length})));
  bad_zlib.replace(idat + 4 + idat_length, 4, crc);
  // A later scan of a progressive JPEG names a component the frame does not have.
  std::string bad_scan = grey_jpeg_with_scans(16, 16, 5);
  const std::size_t last_sos = bad_scan.rfind("\xFF\xDA");
  bad_scan[last_sos + 5] = '\x09';
  return {{"png_crc_error_in_pixel_data", bad_crc},
          {"png_broken_zlib_stream", bad_zlib},
          {"progressive_jpeg_with_a_bad_later_scan", bad_scan}};
}

// The probe reports the size the full decode gives and refuses exactly what it refuses, with
// the same description, for every format: whole pictures, cut ones, damaged ones, and the
// layouts each decoder reads differently (progressive JPEG, interlaced PNG and GIF, large
// sequential JPEGs).
TEST(ImageDecode, ProbeGivesTheFullDecodesSizeAndVerdict) {
  std::vector<std::pair<std::string, std::string>> images;
  for (const DecodeCase& c : decode_cases())
    images.emplace_back(c.name, c.bytes());
  for (const RefusedCase& c : refused_cases())
    images.emplace_back(c.name, c.bytes());
  const std::vector<std::pair<std::string, std::string>> damaged = damaged_pixel_data();
  images.insert(images.end(), damaged.begin(), damaged.end());
  images.emplace_back("photo_jpeg", fixture("photo.jpg"));
  images.emplace_back("large_jpeg_420", large_jpeg(1283, 901, "Qt"));
  images.emplace_back("progressive_jpeg", make_jpeg(
                                              203, 101, 3,
                                              [](int x, int y) {
                                                return std::array<std::uint8_t, 3>{
                                                    std::uint8_t(x), std::uint8_t(y),
                                                    std::uint8_t(x ^ y)};
                                              },
                                              90, true));
  images.emplace_back("progressive_jpeg_cut", images.back().second.substr(0, 900));
  images.emplace_back("noise_png", noise_rgb_png(61, 47));
  const preview::DecodeOptions small_limit{.max_pixels = 1000};
  for (const auto& [name, bytes] : images) {
    for (const preview::DecodeOptions& options : {preview::DecodeOptions{}, small_limit}) {
      SCOPED_TRACE(name + (options.max_pixels == 1000 ? " with a limit of 1000 pixels" : ""));
      std::string decode_error, probe_error;
      QSize decoded;
      preview::ImageFacts probed;
      try {
        decoded = preview::decode_image(bytes, options).size();
      } catch (const std::runtime_error& e) {
        decode_error = e.what();
      }
      try {
        probed = preview::probe_image(bytes, options);
      } catch (const std::runtime_error& e) {
        probe_error = e.what();
      }
      EXPECT_EQ(probe_error, decode_error);
      if (decode_error.empty()) {
        EXPECT_EQ(QSize(probed.width, probed.height), decoded);
      }
    }
  }
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_THROW(preview::decode_image(bytes), std::runtime_error);
  }
}

// Probing a sequential JPEG or a PNG holds a row, not the picture: it goes ahead while the
// whole decode budget is taken. A progressive JPEG holds its coefficients whatever the scale,
// and waits for its share.
TEST(ImageDecode, ProbeDrawsOnTheBudgetOnlyForWhatItHolds) {
  const auto colour = [](int x, int y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(x), std::uint8_t(y * 3), 9};
  };
  // 4.2 million pixels, above the size that decodes without the budget.
  constexpr int width = 2100, height = 2000;
  const std::vector<std::string> rows(height, std::string(3 * width, '\x40'));
  struct Case {
    const char* name;
    std::string bytes;
    bool waits;
  };
  preview::DecodeBudget& process = preview::DecodeBudget::process();
  std::optional<preview::DecodeBudget::Lease> everything = process.acquire(process.capacity());
  for (const Case& c : std::vector<Case>{
           {"sequential_jpeg", make_jpeg(width, height, 3, colour, 80), false},
           {"png", make_png(width, height, 8, 2, rows), false},
           {"interlaced_png", make_png(width, height, 8, 2, rows, {}, {}, true), false},
           {"progressive_jpeg", make_jpeg(width, height, 3, colour, 80, true), true},
       }) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    preview::ImageFacts facts;
    std::exception_ptr error;
    std::thread probe([&] {
      try {
        facts = preview::probe_image(c.bytes, {.cancel = &cancel});
      } catch (...) {
        error = std::current_exception();
      }
      done = true;
    });
    // No deadline: the probe either ends or waits for the budget.
    while (!done.load() && process.waiting() == 0)
      std::this_thread::yield();
    const bool waited = !done.load();
    cancel = true;
    probe.join();
    EXPECT_EQ(waited, c.waits);
    if (c.waits) {
      ASSERT_TRUE(error);
      EXPECT_THROW(std::rethrow_exception(error), base::Cancelled);
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(facts.width, width);
      EXPECT_EQ(facts.height, height);
    }
  }
  everything.reset();
  EXPECT_EQ(process.in_use(), 0);
}

TEST(ImageDecode, MarkerFloodBeforeThePictureIsSkipped) {
  const std::string jpeg = make_jpeg(1200, 630, 3, [](int x, int) { return halves(1200, x); });
  for (const char marker : {'\xFE', '\xE1'}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(marker)));
    std::string flood = jpeg.substr(0, 2);
    const std::string empty_segment = std::string("\xFF") + marker + std::string("\x00\x02", 2);
    flood.reserve(jpeg.size() + 300000 * empty_segment.size());
    for (int i = 0; i < 300000; ++i)
      flood += empty_segment;
    flood += jpeg.substr(2);
    const QImage img = preview::decode_image(flood);
    ASSERT_EQ(img.size(), QSize(1200, 630));
    EXPECT_LE(std::abs(pixel(img, 0, 0).r - 255), 8);
    EXPECT_LE(std::abs(pixel(img, 1199, 629).b - 255), 8);
  }
}

// A raised cancel flag stops each decoder that works row by row, and the resampler, with
// Cancelled instead of a picture.
TEST(ImageDecode, CancelFlagAbandonsTheWork) {
  const std::atomic<bool> cancel{true};
  const std::vector<std::pair<const char*, std::string>> images = {
      {"jpeg", make_jpeg(32, 16, 3, [](int x, int) { return halves(32, x); })},
      {"progressive_jpeg", make_jpeg(
                               32, 16, 3, [](int x, int) { return halves(32, x); }, 95, true)},
      {"png", noise_rgb_png(16, 16)},
      {"webp", fixture("halves.webp")},
      {"tiff", fixture("halves.tiff")},
      {"large_jpeg_in_bands", large_jpeg(1100, 1000, "libjpeg")},
  };
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(preview::decode_image(bytes));
    EXPECT_THROW(preview::decode_image(bytes, {.cancel = &cancel}), base::Cancelled);
    for (const unsigned threads : {1u, 2u})
      EXPECT_THROW(
          preview::decode_resampled(bytes, 640, 334, {.cancel = &cancel, .threads = threads}),
          base::Cancelled);
  }
  const QImage src = preview::decode_image(fixture("halves.tiff"));
  EXPECT_THROW(preview::resample_bicubic(src, 640, 334, {.cancel = &cancel, .threads = 1}),
               base::Cancelled);
  EXPECT_THROW(preview::resample_bicubic(src, 640, 334, {.cancel = &cancel, .threads = 2}),
               base::Cancelled);
}

// The pixel limit is checked on the declared size, whichever decoder runs.
TEST(ImageDecode, PixelLimitIsInclusive) {
  const std::vector<std::pair<const char*, std::string>> images = {
      {"png", make_png(100, 50, 8, 0, std::vector<std::string>(50, std::string(100, 'x')))},
      {"gif", make_gif(100, 50, RED_BLUE_GREEN_WHITE, 0,
                       {GifFrame{0, 0, 100, 50, std::vector<std::uint8_t>(5000, 1)}})},
      {"jpeg", test_support::solid_image(100, 50, QColor(200, 40, 40), "JPEG")},
  };
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    try {
      preview::decode_image(bytes, {.max_pixels = 4999});
      ADD_FAILURE() << "decoded over the limit";
    } catch (const std::runtime_error& e) {
      // The limit itself must refuse it, not a decoding error that happens to come first.
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(preview::decode_image(bytes, {.max_pixels = 5000}).size(), QSize(100, 50));
  }
  for (const char* name : {"halves.avif", "halves.webp", "halves.tiff", "halves.bmp"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    EXPECT_THROW(preview::decode_image(bytes, {.max_pixels = 511}), std::runtime_error);
    EXPECT_EQ(preview::decode_image(bytes, {.max_pixels = 512}).size(), QSize(32, 16));
  }
  const std::string animated = image_writers::make_animated_webp(
      4, 2, {hidden_red_beside_blue(4), hidden_red_beside_blue(4)});
  EXPECT_THROW(preview::decode_image(animated, {.max_pixels = 7}), std::runtime_error);
  EXPECT_EQ(preview::decode_image(animated, {.max_pixels = 8}).size(), QSize(4, 2));
}

// A PNG cut anywhere after its signature is refused with the one description of a cut file,
// never with libpng's wording of where it ran out.
struct PngCut {
  const char* name;
  std::size_t keep_from_end;    // bytes cut off the end of the file
  std::size_t keep_from_start;  // or, when not 0, bytes kept from its start
};

class PngTruncation : public testing::TestWithParam<PngCut> {};

TEST_P(PngTruncation, IsReportedAsTruncated) {
  const std::string png = noise_rgb_png(64, 64);
  const PngCut& c = GetParam();
  const std::string bytes = c.keep_from_start != 0 ? png.substr(0, c.keep_from_start)
                                                   : cut(png, png.size() - c.keep_from_end);
  EXPECT_THAT([&] { preview::decode_image(bytes); },
              ThrowsMessage<std::runtime_error>(StrEq("The image data is truncated or corrupt.")));
  EXPECT_THAT([&] { preview::decode_resampled(bytes, 16, 9); },
              ThrowsMessage<std::runtime_error>(StrEq("The image data is truncated or corrupt.")));
}

INSTANTIATE_TEST_SUITE_P(Cuts, PngTruncation,
                         testing::Values(PngCut{"in_the_header_chunk", 0, 20},
                                         PngCut{"after_the_header_chunk", 0, 33},
                                         PngCut{"in_the_pixel_data", 0, 2000},
                                         PngCut{"in_the_end_chunk", 6, 0},
                                         PngCut{"one_byte_short", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four-channel JPEGs written by libjpeg itself: CMYK stored inverted under Adobe's marker (as
// Photoshop writes it, transform 0), the same as YCCK (transform 2), and plain CMYK without the
// marker, whose ink values are stored as they are.
struct CmykCase {
  const char* name;
  J_COLOR_SPACE stored_as;  // JCS_CMYK or JCS_YCCK
  bool adobe_marker;
  std::array<std::uint8_t, 4> samples;  // C, M, Y, K as written to the file
};

// A width x height JPEG of one CMYK colour, at quality 100 so that a flat picture survives
// within a level or two.
std::string cmyk_jpeg(const CmykCase& c, int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, c.stored_as);
  info.write_Adobe_marker = c.adobe_marker ? TRUE : FALSE;
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(4 * static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x)
    std::memcpy(&row[4 * static_cast<std::size_t>(x)], c.samples.data(), 4);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  jpeg_destroy_compress(&info);
  return bytes;
}

class JpegCmyk : public testing::TestWithParam<CmykCase> {};

TEST_P(JpegCmyk, ColoursFollowTheStoredConvention) {
  const CmykCase& c = GetParam();
  const QImage img = preview::decode_image(cmyk_jpeg(c, 24, 16));
  ASSERT_EQ(img.size(), QSize(24, 16));
  // Inverted samples are how much of each colour and of white remain: their product is the
  // light left. Plain samples are ink, so the remainders are 255 minus them.
  int expected[3];
  for (int i = 0; i < 3; ++i) {
    const double colour = c.adobe_marker ? c.samples[i] : 255 - c.samples[i];
    const double white = c.adobe_marker ? c.samples[3] : 255 - c.samples[3];
    expected[i] = static_cast<int>(std::lround(colour * white / 255));
  }
  for (const QPoint at : {QPoint(0, 0), QPoint(12, 8), QPoint(23, 15)}) {
    const Rgb got = pixel(img, at.x(), at.y());
    SCOPED_TRACE("pixel " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " = " +
                 std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b));
    EXPECT_LE(std::abs(got.r - expected[0]), 2);
    EXPECT_LE(std::abs(got.g - expected[1]), 2);
    EXPECT_LE(std::abs(got.b - expected[2]), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, JpegCmyk,
    testing::Values(CmykCase{"adobe_cmyk", JCS_CMYK, true, {200, 90, 30, 230}},
                    CmykCase{"adobe_cmyk_dark", JCS_CMYK, true, {250, 160, 10, 60}},
                    CmykCase{"adobe_ycck", JCS_YCCK, true, {200, 90, 30, 230}},
                    CmykCase{"adobe_ycck_dark", JCS_YCCK, true, {250, 160, 10, 60}},
                    CmykCase{
                        "plain_cmyk_without_adobe_marker", JCS_CMYK, false, {55, 165, 225, 25}},
                    CmykCase{"plain_cmyk_dark", JCS_CMYK, false, {5, 95, 245, 195}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(ImageFormat, IsRecognisedFromTheFirstBytes) {
  const std::vector<std::pair<const char*, const char*>> files = {
      {"halves.jpg", "jpeg"}, {"halves.webp", "webp"}, {"halves.avif", "avif"},
      {"halves.bmp", "bmp"},  {"halves.tiff", "tiff"}, {"halves.pdf", ""},
      {"halves.tga", ""},
  };
  for (const auto& [file, format] : files) {
    const std::string bytes =
        test_support::read_file(std::string(QP_TEST_DATA_DIR) + "/images/" + file);
    ASSERT_FALSE(bytes.empty()) << file;
    EXPECT_EQ(preview::image_format_name(bytes), format) << file;
  }
  EXPECT_EQ(preview::image_format_name(test_support::solid_image(4, 4, Qt::red)), "png");
  EXPECT_EQ(preview::image_format_name("GIF89a\x04\x00\x04\x00"), "gif");
  EXPECT_EQ(preview::image_format_name("GIF87a\x04\x00\x04\x00"), "gif");
  EXPECT_EQ(preview::image_format_name("GIF8"), "");
  EXPECT_EQ(preview::image_format_name(""), "");
}

// decode_image: recognised by content from an allow-list, first frame, stored colours under
// transparency, no orientation, size limits from the header, truncated files refused whole.

#include "image_writers.h"
#include "preview/preview_image.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::fixture;

using image_writers::GifFrame;
using image_writers::make_gif;
using image_writers::make_png;

struct Rgb {
  int r, g, b;
};

// Reads three bytes per pixel in the order red, green, blue, so the image must be Format_RGB888
// and x and y must lie inside it. Going through constScanLine matters because QImage pads its
// rows: two pixels take 6 bytes, but the next row starts after 8.
Rgb pixel(const QImage& img, int x, int y) {
  const uchar* p = img.constScanLine(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

// Used to fill a chunk to its declared size: the bad WebP header announces 0x10 bytes of payload,
// and 16 repeated bytes follow, so the lengths agree and the content itself is what is wrong.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

// Noise that deflate cannot shrink, so that cutting the file cuts pixel data.
std::string noise_rgb_png(int width, int height) {
  std::vector<std::string> rows;
  // The fixed seed gives the same file on each run, so a cut at a given place hits the same bytes.
  unsigned state = 12345;
  for (int y = 0; y < height; ++y) {
    std::string row;
    // Eight-bit RGB takes three bytes per pixel, so a row 64 pixels wide holds 192.
    for (int x = 0; x < 3 * width; ++x) {
      // Unsigned arithmetic wraps by definition, which this generator relies on. The top byte is
      // used because the low bits of such a generator repeat after short periods.
      state = state * 1103515245u + 12345u;
      row += static_cast<char>(state >> 24);
    }
    rows.push_back(row);
  }
  return make_png(std::uint32_t(width), std::uint32_t(height), 8, 2, rows);
}

// GIF frames refer to these colours by position: 0 is red, 1 blue, 2 green and 3 white.
const std::vector<std::array<std::uint8_t, 3>> RED_BLUE_GREEN_WHITE = {
    {{255, 0, 0}}, {{0, 0, 255}}, {{0, 255, 0}}, {{255, 255, 255}}};

struct Probe {
  int x, y;
  Rgb expected;
};

// The bytes come from a function, so an image is built when its case runs and an exception while
// building it is reported under that case's name.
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

// Transparent pixels are expected with the colour stored in the file, not blended with a
// background or turned black. Sixteen-bit samples come back as eight bits: 0xABCD becomes 0xAB,
// which is 171.
std::vector<DecodeCase> decode_cases() {
  return {
      {"rgba_png_keeps_colour_under_alpha_0",
       [] { return make_png(2, 1, 8, 6, {std::string("\xFF\x00\x00\x00\x00\xFF\x00\x80", 8)}); },
       2,
       1,
       {{0, 0, RED}, {1, 0, GREEN}}},
      {"palette_png_with_trns_keeps_entry_colour",
       [] {
         // The palette has three bytes per entry: entry 0 is 10, 20, 30 and entry 1 is blue. The
         // single transparency byte makes entry 0 fully transparent; entry 1 has none and counts
         // as opaque.
         return make_png(2, 1, 8, 3, {std::string("\x00\x01", 2)},
                         std::string("\x0A\x14\x1E\x00\x00\xFF", 6), std::string("\x00", 1));
       },
       2,
       1,
       {{0, 0, {10, 20, 30}}, {1, 0, BLUE}}},
      {"one_bit_palette_png_with_trns",
       [] {
         // One byte holds eight pixels, highest bit first: 0x0F gives pixels 0 to 3 index 0 and
         // pixels 4 to 7 index 1, hence blue at x = 7.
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
      {"gif_transparent_index_shows_its_palette_colour",
       [] {
         // The second pixel uses index 1, which is also the transparent index, and must still come
         // back blue.
         return make_gif(2, 1, RED_BLUE_GREEN_WHITE, 0,
                         {GifFrame{0, 0, 2, 1, {0, 1}, /*transparent=*/1}});
       },
       2,
       1,
       {{0, 0, RED}, {1, 0, BLUE}}},
      {"gif_outside_first_frame_shows_background",
       [] {
         // The 2 x 2 frame sits at 1,1 on a 4 x 4 screen whose background is index 2. Pixels
         // outside the frame are therefore green, while 2,1 inside it shows blue although its
         // index is marked transparent.
         return make_gif(4, 4, RED_BLUE_GREEN_WHITE, 2, {GifFrame{1, 1, 2, 2, {0, 1, 1, 0}, 1}});
       },
       4,
       4,
       {{1, 1, RED}, {2, 1, BLUE}, {0, 0, GREEN}, {3, 3, GREEN}}},
      {"animated_gif_gives_first_frame",
       [] {
         // The second frame is green and the background white, so a result taken from either
         // differs from the expected red.
         return make_gif(2, 2, RED_BLUE_GREEN_WHITE, 3,
                         {GifFrame{0, 0, 2, 2, {0, 0, 0, 0}}, GifFrame{0, 0, 2, 2, {2, 2, 2, 2}}});
       },
       2,
       2,
       {{0, 0, RED}, {1, 1, RED}}},
      {"gif_with_10000_frames_gives_first_frame",
       [] {
         std::vector<GifFrame> frames(10000, GifFrame{0, 0, 2, 2, {2, 2, 2, 2}});
         // Just the first frame is blue; the other 9999 are green, so a decoder that ran on to a
         // later frame would show it.
         frames[0].indices = {1, 1, 1, 1};
         return make_gif(2, 2, RED_BLUE_GREEN_WHITE, 3, frames);
       },
       2,
       2,
       {{0, 0, BLUE}, {1, 1, BLUE}}},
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
      // Building the bytes inside the try lets one broken case be reported while the remaining
      // ones still run.
      img = decode_image(c.bytes());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
      continue;
    }
    EXPECT_EQ(img.format(), QImage::Format_RGB888);
    // A wrong size ends the test here, because the probes below would otherwise read outside the
    // image.
    ASSERT_EQ(img.width(), c.width);
    ASSERT_EQ(img.height(), c.height);
    for (const Probe& p : c.probes) {
      const Rgb got = pixel(img, p.x, p.y);
      // The trace carries all three channels, so a mismatch in one of them is reported with the
      // whole pixel.
      SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y) + " = " +
                   std::to_string(got.r) + "," + std::to_string(got.g) + "," +
                   std::to_string(got.b));
      // With the default tolerance of 0 this demands an exact match.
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

// Overwrites the size in the baseline frame header. After the two marker bytes come a two-byte
// length and one byte of precision, so the height is at offsets 5 and 6 and the width at 7 and 8,
// high byte first: 60000 is stored as 0xEA, 0x60. The input must contain an FF C0 marker. The
// string is taken by value, so the caller's copy is unchanged.
std::string patch_jpeg_size(std::string jpeg, unsigned width, unsigned height) {
  const std::size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// The XML declaration is the first 21 characters; the second SVG case drops them to begin directly
// with the svg element.
const char* const SVG =
    "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" "
    "height=\"16\"><rect width=\"32\" height=\"16\" fill=\"red\"/></svg>";

// Each case names a word of the expected message, so a file refused for another reason than the
// intended one still fails the test.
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
         // The end-of-image marker takes two bytes. Losing just these must be enough for a
         // refusal, even with all the pixel data present.
         const std::string j = fixture("photo.jpg");
         return cut(j, j.size() - 2);
       },
       "truncated"},
      {"jpeg_header_only", [] { return cut(fixture("photo.jpg"), 100); }, "truncated"},
      {"png_cut_in_pixel_data",
       [] {
         // Half of the file falls within the pixel data because the noise keeps that part large.
         const std::string p = noise_rgb_png(64, 64);
         return cut(p, p.size() / 2);
       },
       "truncated"},
      {"png_without_iend",
       [] {
         // The closing IEND chunk is 12 bytes long: length, type and checksum of four bytes each,
         // and no data. The pixel data stays complete, yet the file must be refused.
         const std::string p = noise_rgb_png(64, 64);
         return cut(p, p.size() - 12);
       },
       "truncated"},
      {"gif_cut_in_first_frame",
       [] {
         // 4096 indices fill the 64 x 64 frame, so the missing half comes from the cut alone.
         const std::string g =
             make_gif(64, 64, RED_BLUE_GREEN_WHITE, 0,
                      {GifFrame{0, 0, 64, 64, std::vector<std::uint8_t>(4096, 1)}});
         return cut(g, g.size() / 2);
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
         // For TIFF, as for AVIF below, the message is expected to name the format, not to say
         // that the file is truncated.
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
         // Keeping the first 32 bytes lets the file still be recognised as AVIF, so the failure
         // has to come from decoding what follows.
         std::string a = fixture("halves.avif");
         // Everything after the file-type box becomes noise.
         for (std::size_t i = 32; i < a.size(); ++i)
           a[i] = static_cast<char>(i * 37);
         return a;
       },
       "AVIF"},
      {"png_declaring_50000_x_50000",
       [] {
         // A row of 50000 RGB pixels takes 150000 bytes, but there are just 4 rows. The refusal
         // must come from the declared size, before the lack of data is noticed.
         return make_png(50000, 50000, 8, 2, std::vector<std::string>(4, std::string(150000, 0)));
       },
       "too large"},
      {"gif_screen_50000_x_50000",
       [] {
         // The single frame is one pixel; the screen size alone must trigger the limit.
         return make_gif(50000, 50000, RED_BLUE_GREEN_WHITE, 0, {GifFrame{0, 0, 1, 1, {0}}});
       },
       "too large"},
      {"gif_frame_50000_x_50000",
       [] {
         // The reverse of the case above: the screen is one pixel and the frame is huge, so
         // checking the screen alone would not be enough.
         return make_gif(1, 1, RED_BLUE_GREEN_WHITE, 0,
                         {GifFrame{0, 0, 50000, 50000, std::vector<std::uint8_t>(1000, 0)}});
       },
       "too large"},
      {"jpeg_declaring_60000_x_60000",
       [] { return patch_jpeg_size(fixture("halves.jpg"), 60000, 60000); }, "too large"},
  };
}

TEST(ImageDecode, RefusesOtherFormatsAndDamagedOrHugeImages) {
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    // Built outside the try, so that a failure to prepare the input is not mistaken for a refusal
    // by decode_image.
    const std::string bytes = c.bytes();
    try {
      // Getting an image back at all is the failure here; its size is reported to help find out
      // why.
      const QImage img = decode_image(bytes);
      ADD_FAILURE() << "decoded to " << img.width() << " x " << img.height();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// The pixel limit is checked on the declared size, whichever decoder runs.
TEST(ImageDecode, PixelLimitIsInclusive) {
  // All three images are 100 x 50, which is 5000 pixels: a limit of 4999 must refuse them and a
  // limit of 5000 must let them through.
  const std::vector<std::pair<const char*, std::string>> images = {
      {"png", make_png(100, 50, 8, 0, std::vector<std::string>(50, std::string(100, 'x')))},
      {"gif", make_gif(100, 50, RED_BLUE_GREEN_WHITE, 0,
                       {GifFrame{0, 0, 100, 50, std::vector<std::uint8_t>(5000, 1)}})},
      {"jpeg", test_support::solid_image(100, 50, QColor(200, 40, 40), "JPEG")},
  };
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    try {
      decode_image(bytes, 4999);
      ADD_FAILURE() << "decoded over the limit";
    } catch (const std::runtime_error& e) {
      // The limit itself must refuse it, not a decoding error that happens to come first.
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(decode_image(bytes, 5000).size(), QSize(100, 50));
  }
  // This image is 32 x 16, so its boundary lies between 511 and 512 pixels.
  const std::string avif = fixture("halves.avif");
  EXPECT_THROW(decode_image(avif, 511), std::runtime_error);
  EXPECT_EQ(decode_image(avif, 512).size(), QSize(32, 16));
}

}  // namespace

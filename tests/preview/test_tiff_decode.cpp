// TIFF layouts read sample by sample: associated alpha divided out, 16-bit samples rounded (the
// same rule as 16-bit PNG), Lab converted to sRGB by LittleCMS, strips and tiles alike.

#include "preview/preview_image.h"
#include "support/image_writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Rgb pixel(const QImage& img, int x, int y) {
  const uchar* p = img.constScanLine(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

// What a TIFF stores, for the writer below. Samples are given as numbers (8 or 16 bits each),
// interleaved, row by row.
struct TiffLayout {
  std::uint32_t width = 1, height = 1;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t bits = 8;
  std::uint16_t samples = 3;
  int extra = -1;                    // ExtraSamples kind of the last sample, or none
  std::uint32_t rows_per_strip = 0;  // 0: one strip
  std::uint32_t tile = 0;            // tile side (a multiple of 16), or strips
  std::uint16_t compression = COMPRESSION_NONE;
  std::vector<std::uint32_t> values;
  std::uint16_t predictor = PREDICTOR_NONE;
  bool big_endian = false;  // else the machine's byte order
};

// The TIFF as libtiff writes it, through a file in a temporary folder.
std::string write_tiff(const TiffLayout& layout) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("t.tif").toStdString();
  TIFF* tif = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "w");
  if (tif == nullptr)
    throw std::runtime_error("cannot write the TIFF");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.predictor != PREDICTOR_NONE)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
  if (layout.extra >= 0) {
    const std::uint16_t kind = static_cast<std::uint16_t>(layout.extra);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  const std::size_t sample_bytes = layout.bits / 8;
  const std::size_t pixel_bytes = sample_bytes * layout.samples;
  std::vector<std::uint8_t> raw(layout.values.size() * sample_bytes);
  for (std::size_t i = 0; i < layout.values.size(); ++i) {
    if (layout.bits == 8) {
      raw[i] = static_cast<std::uint8_t>(layout.values[i]);
    } else {
      const auto v = static_cast<std::uint16_t>(layout.values[i]);
      std::memcpy(&raw[2 * i], &v, 2);
    }
  }
  const std::size_t row_bytes = pixel_bytes * layout.width;
  if (layout.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
    std::vector<std::uint8_t> tile(pixel_bytes * layout.tile * layout.tile);
    for (std::uint32_t ty = 0; ty < layout.height; ty += layout.tile)
      for (std::uint32_t tx = 0; tx < layout.width; tx += layout.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        for (std::uint32_t r = 0; r < layout.tile && ty + r < layout.height; ++r)
          for (std::uint32_t c = 0; c < layout.tile && tx + c < layout.width; ++c)
            std::memcpy(&tile[pixel_bytes * (r * layout.tile + c)],
                        &raw[row_bytes * (ty + r) + pixel_bytes * (tx + c)], pixel_bytes);
        TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(),
                             static_cast<tmsize_t>(tile.size()));
      }
  } else {
    const std::uint32_t rows = layout.rows_per_strip != 0 ? layout.rows_per_strip : layout.height;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    for (std::uint32_t y = 0; y < layout.height; y += rows) {
      const std::uint32_t n = std::min(rows, layout.height - y);
      TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), &raw[row_bytes * y],
                            static_cast<tmsize_t>(row_bytes * n));
    }
  }
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The rounding rule for 16-bit samples, written out independently of the decoder.
int rounded_16(std::uint32_t v) {
  return static_cast<int>((v * 255.0) / 65535.0 + 0.5);
}

struct TiffCase {
  const char* name;
  TiffLayout layout;
  std::vector<Rgb> expected;  // every pixel, row by row
};

// Strips of more than 4 MiB, decoded from the file's bytes a piece of 64 KiB at a time: rows
// wider than a piece (the horizontal predictor's sums carried from one piece to the next), 8 and
// 16 bits, either byte order, RGBA, grey and alpha, stored or deflated, several strips. And tiles
// converted into the rows one by one, with edge tiles partly outside the picture.
std::vector<TiffCase> large_strip_cases() {
  struct Layout {
    const char* name;
    std::uint32_t width, height, rows_per_strip;
    std::uint16_t photometric, bits, samples, compression, predictor;
    bool big_endian;
    std::uint32_t tile = 0;
  };
  std::vector<TiffCase> cases;
  for (const Layout& l : std::vector<Layout>{
           {"large_strip_rgba_8_bit_differenced", 40000, 30, 0, PHOTOMETRIC_RGB, 8, 4,
            COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
           {"large_strips_rgba_16_bit_big_endian_differenced", 40000, 33, 16, PHOTOMETRIC_RGB, 16,
            4, COMPRESSION_DEFLATE, PREDICTOR_HORIZONTAL, true},
           {"large_strip_rgba_16_bit_deflated", 40000, 15, 0, PHOTOMETRIC_RGB, 16, 4,
            COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false},
           {"large_strip_grey_alpha_16_bit_big_endian_differenced", 70000, 20, 0,
            PHOTOMETRIC_MINISBLACK, 16, 2, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true},
           {"stored_row_rgba_8_bit", 1100000, 1, 0, PHOTOMETRIC_RGB, 8, 4, COMPRESSION_NONE,
            PREDICTOR_NONE, false},
           {"stored_row_rgba_16_bit_big_endian", 600000, 1, 0, PHOTOMETRIC_RGB, 16, 4,
            COMPRESSION_NONE, PREDICTOR_NONE, true},
           {"tiles_rgba_16_bit_big_endian_differenced", 75, 37, 0, PHOTOMETRIC_RGB, 16, 4,
            COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true, 16},
           {"tiles_grey_alpha_8_bit_one_row", 1000, 1, 0, PHOTOMETRIC_MINISBLACK, 8, 2,
            COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, false, 32},
           {"tiles_rgba_8_bit_two_rows", 300, 2, 0, PHOTOMETRIC_RGB, 8, 4, COMPRESSION_NONE,
            PREDICTOR_NONE, false, 16},
       }) {
    TiffCase c{l.name,
               {l.width,
                l.height,
                l.photometric,
                l.bits,
                l.samples,
                EXTRASAMPLE_UNASSALPHA,
                l.rows_per_strip,
                l.tile,
                l.compression,
                {},
                l.predictor,
                l.big_endian},
               {}};
    const int colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    for (std::uint32_t y = 0; y < l.height; ++y)
      for (std::uint32_t x = 0; x < l.width; ++x) {
        // Samples that change from pixel to pixel by varying amounts, so that a predictor sum
        // carried wrongly or a byte order mixed up shows.
        std::uint32_t rgb[3];
        for (int k = 0; k < 3; ++k)
          rgb[k] =
              ((x * (2654435761u + 40503u * k) + y * 97u) >> 7) & (l.bits == 8 ? 0xFFu : 0xFFFFu);
        for (int k = 0; k < colours; ++k)
          c.layout.values.push_back(rgb[k]);
        c.layout.values.push_back((x * 31u + y) & 0xFFu);  // an alpha that never touches colours
        const auto level = [&](std::uint32_t v) {
          return l.bits == 8 ? static_cast<int>(v) : rounded_16(v);
        };
        c.expected.push_back(colours == 3 ? Rgb{level(rgb[0]), level(rgb[1]), level(rgb[2])}
                                          : Rgb{level(rgb[0]), level(rgb[0]), level(rgb[0])});
      }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<TiffCase> sample_cases() {
  std::vector<TiffCase> cases;
  // Colour 100/255 of the way under alpha 128: stored premultiplied as 50 (100 * 128 / 255,
  // rounded), it must come back as round(50 * 255 / 128) = 100; 64 under 64 is full 255; an
  // over-bright 200 under 100 is clamped. Under alpha 0 the stored colour stays.
  cases.push_back({"associated_alpha_divided_out",
                   {4,
                    1,
                    PHOTOMETRIC_RGB,
                    8,
                    4,
                    EXTRASAMPLE_ASSOCALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {50, 25, 0, 128, 64, 64, 64, 64, 200, 10, 0, 100, 7, 8, 9, 0}},
                   {{100, 50, 0}, {255, 255, 255}, {255, 26, 0}, {7, 8, 9}}});
  cases.push_back({"unassociated_alpha_keeps_stored_colours",
                   {4,
                    1,
                    PHOTOMETRIC_RGB,
                    8,
                    4,
                    EXTRASAMPLE_UNASSALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {50, 25, 0, 128, 64, 64, 64, 64, 200, 10, 0, 100, 7, 8, 9, 0}},
                   {{50, 25, 0}, {64, 64, 64}, {200, 10, 0}, {7, 8, 9}}});
  // 16-bit, divided at full depth: 0x3000 under 0x6000 is half (128); 0x00FF under 0x01FF is
  // 127.25 (127), where dividing the values first rounded to 8 bits (1 / 2) would give 128.
  cases.push_back({"associated_alpha_16_bit_divided_at_full_depth",
                   {3,
                    1,
                    PHOTOMETRIC_RGB,
                    16,
                    4,
                    EXTRASAMPLE_ASSOCALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {0x3000, 0x3000, 0x3000, 0x6000, 0x0101, 0x0000, 0x0202, 0x0202, 0x00FF, 0x00FF,
                     0x00FF, 0x01FF}},
                   {{128, 128, 128}, {128, 0, 255}, {127, 127, 127}}});
  cases.push_back({"grey_alpha_associated_divided_out",
                   {2,
                    1,
                    PHOTOMETRIC_MINISBLACK,
                    8,
                    2,
                    EXTRASAMPLE_ASSOCALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {40, 80, 33, 0}},
                   {{128, 128, 128}, {33, 33, 33}}});
  // 0x10FF / 257 = 16.9 and 0xC800 / 257 = 199.2: rounding gives 17 and 199 where the high
  // byte gives 16 and 200; 0x0080 / 257 is just under a half.
  cases.push_back({"grey_16_bit_rounded",
                   {4,
                    1,
                    PHOTOMETRIC_MINISBLACK,
                    16,
                    1,
                    -1,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {0x10FF, 0xC800, 0xFFFF, 0x0080}},
                   {{17, 17, 17}, {199, 199, 199}, {255, 255, 255}, {0, 0, 0}}});
  cases.push_back(
      {"grey_16_bit_min_is_white_rounded",
       {2, 1, PHOTOMETRIC_MINISWHITE, 16, 1, -1, 0, 0, COMPRESSION_NONE, {0x10FF, 0x0000}},
       {{238, 238, 238}, {255, 255, 255}}});
  cases.push_back({"rgb_16_bit_rounded_with_unassociated_alpha",
                   {1,
                    1,
                    PHOTOMETRIC_RGB,
                    16,
                    4,
                    EXTRASAMPLE_UNASSALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {0x10FF, 0x0080, 0xFE00, 0x0000}},
                   {{17, 0, 253}}});
  // 20 x 20 in 16 x 16 tiles, the edge tiles only partly inside; and strips of 3 rows,
  // deflated: every pixel's own colour must land in its place.
  for (const bool tiled : {true, false}) {
    TiffCase c{tiled ? "tiles_with_edges_inside_the_picture" : "deflated_strips_of_three_rows",
               {20,
                20,
                PHOTOMETRIC_RGB,
                8,
                3,
                -1,
                tiled ? 0u : 3u,
                tiled ? 16u : 0u,
                tiled ? std::uint16_t{COMPRESSION_NONE} : std::uint16_t{COMPRESSION_ADOBE_DEFLATE},
                {}},
               {}};
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const Rgb colour{x * 12, y * 12, (x * 7 + y * 3) % 256};
        c.layout.values.insert(
            c.layout.values.end(),
            {std::uint32_t(colour.r), std::uint32_t(colour.g), std::uint32_t(colour.b)});
        c.expected.push_back(colour);
      }
    cases.push_back(c);
  }
  // One strip of more than 4 MiB, which is read a row at a time: 8-bit RGB (straight into the
  // row) and 16-bit grey (converted).
  {
    TiffCase rgb{"one_large_strip_of_rgb",
                 {1200, 1200, PHOTOMETRIC_RGB, 8, 3, -1, 0, 0, COMPRESSION_ADOBE_DEFLATE, {}},
                 {}};
    TiffCase grey{
        "one_large_strip_of_16_bit_grey",
        {1200, 1800, PHOTOMETRIC_MINISBLACK, 16, 1, -1, 0, 0, COMPRESSION_ADOBE_DEFLATE, {}},
        {}};
    for (int y = 0; y < 1200; ++y)
      for (int x = 0; x < 1200; ++x) {
        const Rgb colour{x % 256, y % 256, (x + y) % 256};
        rgb.layout.values.insert(
            rgb.layout.values.end(),
            {std::uint32_t(colour.r), std::uint32_t(colour.g), std::uint32_t(colour.b)});
        rgb.expected.push_back(colour);
      }
    for (std::uint32_t i = 0; i < 1200u * 1800u; ++i) {
      const std::uint32_t v = (i * 2654435761u) >> 16;
      grey.layout.values.push_back(v);
      grey.expected.push_back({rounded_16(v), rounded_16(v), rounded_16(v)});
    }
    cases.push_back(std::move(rgb));
    cases.push_back(std::move(grey));
  }
  for (const TiffCase& c : large_strip_cases())
    cases.push_back(c);
  return cases;
}

TEST(TiffDecode, SamplesBecomeStoredColoursRoundedAndUnpremultiplied) {
  for (const TiffCase& c : sample_cases()) {
    SCOPED_TRACE(c.name);
    const QImage img = preview::decode_image(write_tiff(c.layout));
    ASSERT_EQ(img.width(), static_cast<int>(c.layout.width));
    ASSERT_EQ(img.height(), static_cast<int>(c.layout.height));
    int mismatches = 0;
    for (std::size_t i = 0; i < c.expected.size() && mismatches < 5; ++i) {
      const int x = static_cast<int>(i % c.layout.width);
      const int y = static_cast<int>(i / c.layout.width);
      if (pixel(img, x, y) != c.expected[i]) {
        ++mismatches;
        ADD_FAILURE() << "at " << x << ", " << y << ": " << pixel(img, x, y) << ", expected "
                      << c.expected[i];
      }
    }
  }
}

// Every 16-bit level the two formats can store gives the same 8-bit value, by one rule.
TEST(TiffDecode, SixteenBitGreyRoundsExactlyAsSixteenBitPng) {
  TiffLayout layout{4096, 16, PHOTOMETRIC_MINISBLACK,    16, 1, -1,
                    0,    0,  COMPRESSION_ADOBE_DEFLATE, {}};
  std::vector<std::string> png_rows(16);
  for (std::uint32_t v = 0; v < 65536; ++v) {
    layout.values.push_back(v);
    png_rows[v / 4096] += static_cast<char>(v >> 8);
    png_rows[v / 4096] += static_cast<char>(v & 0xFF);
  }
  const QImage tiff = preview::decode_image(write_tiff(layout));
  const QImage png = preview::decode_image(image_writers::make_png(4096, 16, 16, 0, png_rows));
  ASSERT_EQ(tiff.size(), QSize(4096, 16));
  ASSERT_EQ(png.size(), QSize(4096, 16));
  int mismatches = 0;
  for (std::uint32_t v = 0; v < 65536 && mismatches < 5; ++v) {
    const int x = static_cast<int>(v % 4096);
    const int y = static_cast<int>(v / 4096);
    const Rgb expected{rounded_16(v), rounded_16(v), rounded_16(v)};
    if (pixel(tiff, x, y) != expected || pixel(png, x, y) != expected) {
      ++mismatches;
      ADD_FAILURE() << "level " << v << ": TIFF " << pixel(tiff, x, y) << ", PNG "
                    << pixel(png, x, y) << ", expected " << expected;
    }
  }
}

// sRGB of a Lab colour, by LittleCMS from real-valued Lab (no sample encoding involved).
Rgb lcms_srgb(double l, double a, double b) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  const cmsCIELab in{l, a, b};
  std::uint8_t out[3] = {};
  cmsDoTransform(t, &in, out, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return {out[0], out[1], out[2]};
}

struct LabColour {
  double l, a, b;
};

// How each TIFF Lab kind stores L*, a*, b* at a depth.
std::array<std::uint32_t, 3> lab_samples(std::uint16_t photometric, int bits, LabColour c) {
  auto wrap = [](long v, int bits) { return static_cast<std::uint32_t>(v) & ((1u << bits) - 1); };
  if (bits == 8) {
    const auto l = static_cast<std::uint32_t>(std::lround(c.l * 255 / 100));
    if (photometric == PHOTOMETRIC_CIELAB)  // signed a*, b*
      return {l, wrap(std::lround(c.a), 8), wrap(std::lround(c.b), 8)};
    return {l, static_cast<std::uint32_t>(std::lround(c.a + 128)),
            static_cast<std::uint32_t>(std::lround(c.b + 128))};
  }
  const auto l = static_cast<std::uint32_t>(std::lround(c.l * 65535 / 100));
  if (photometric == PHOTOMETRIC_CIELAB)
    return {l, wrap(std::lround(c.a * 256), 16), wrap(std::lround(c.b * 256), 16)};
  return {l, static_cast<std::uint32_t>(std::lround((c.a + 128) * 256)),
          static_cast<std::uint32_t>(std::lround((c.b + 128) * 256))};
}

TEST(TiffDecode, LabConvertedToSrgbByColourManagement) {
  // White, black, a saturated red, a blue with negative b*, a green with negative a*.
  const std::vector<LabColour> colours = {{100, 0, 0},   {0, 0, 0},     {54, 81, 70},
                                          {32, -2, -60}, {60, -50, 40}, {50, 0, 0}};
  for (const std::uint16_t photometric :
       {std::uint16_t{PHOTOMETRIC_CIELAB}, std::uint16_t{PHOTOMETRIC_ICCLAB}})
    for (const int bits : {8, 16}) {
      SCOPED_TRACE((photometric == PHOTOMETRIC_CIELAB ? "CIELab " : "ICCLab ") +
                   std::to_string(bits) + " bit");
      TiffLayout layout{static_cast<std::uint32_t>(colours.size()),
                        1,
                        photometric,
                        static_cast<std::uint16_t>(bits),
                        3,
                        -1,
                        0,
                        0,
                        COMPRESSION_NONE,
                        {}};
      for (const LabColour& c : colours) {
        const auto s = lab_samples(photometric, bits, c);
        layout.values.insert(layout.values.end(), s.begin(), s.end());
      }
      const QImage img = preview::decode_image(write_tiff(layout));
      ASSERT_EQ(img.width(), static_cast<int>(colours.size()));
      EXPECT_EQ(pixel(img, 0, 0), (Rgb{255, 255, 255}));
      EXPECT_EQ(pixel(img, 1, 0), (Rgb{0, 0, 0}));
      for (std::size_t i = 0; i < colours.size(); ++i) {
        const Rgb expected = lcms_srgb(colours[i].l, colours[i].a, colours[i].b);
        const Rgb got = pixel(img, static_cast<int>(i), 0);
        // 8-bit samples hold L* in steps of 0.4: a level either way.
        const int tolerance = bits == 8 ? 2 : 1;
        EXPECT_NEAR(got.r, expected.r, tolerance) << "colour " << i;
        EXPECT_NEAR(got.g, expected.g, tolerance) << "colour " << i;
        EXPECT_NEAR(got.b, expected.b, tolerance) << "colour " << i;
      }
      // The red is red and the blue blue: a* and b* were read with their signs.
      EXPECT_GT(pixel(img, 2, 0).r, 200);
      EXPECT_LT(pixel(img, 2, 0).b, 60);
      EXPECT_GT(pixel(img, 3, 0).b, 120);
      EXPECT_LT(pixel(img, 3, 0).r, 60);
      EXPECT_GT(pixel(img, 4, 0).g, 120);
    }
}

// A little-endian TIFF of one row of 8-bit grey, its directory before its one strip, whose
// byte count is declared as given (so that the file can end inside the strip).
std::string one_row_grey_tiff(std::uint32_t width, std::uint16_t compression,
                              const std::string& strip, std::uint32_t declared_bytes) {
  std::string out("II*\0", 4);
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(8, 4);
  const std::uint32_t entries = 9;
  const std::uint32_t data_at = 8 + 2 + 12 * entries + 4;
  put(entries, 2);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    put(tag, 2);
    put(type, 2);
    put(1, 4);
    put(value, 4);
  };
  entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, width);
  entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, 1);
  entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 8);
  entry(TIFFTAG_COMPRESSION, TIFF_SHORT, compression);
  entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISBLACK);
  entry(TIFFTAG_STRIPOFFSETS, TIFF_LONG, data_at);
  entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1);
  entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1);
  entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, declared_bytes);
  put(0, 4);
  return out + strip;
}

// A row of more than 4 MiB read in pieces is refused, never handed back half made, when the file
// ends inside its strip or its deflated samples run out before the row is full.
TEST(TiffDecode, LargeRowCutShortRefused) {
  constexpr std::uint32_t width = 5'000'000;
  std::string samples(width, '\0');
  for (std::uint32_t x = 0; x < width; ++x)
    samples[x] = static_cast<char>((x * 2654435761u) >> 24);
  std::string deflated(compressBound(width), '\0');
  uLongf deflated_size = deflated.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(deflated.data()), &deflated_size,
                     reinterpret_cast<const Bytef*>(samples.data()), width),
            Z_OK);
  deflated.resize(deflated_size);
  const auto size = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };
  // Whole, both decode to the samples: what is refused below is refused for being cut.
  for (const auto& [compression, strip] :
       {std::pair{std::uint16_t{COMPRESSION_NONE}, samples},
        std::pair{std::uint16_t{COMPRESSION_ADOBE_DEFLATE}, deflated}}) {
    SCOPED_TRACE(compression);
    const QImage img =
        preview::decode_image(one_row_grey_tiff(width, compression, strip, size(strip)));
    ASSERT_EQ(img.size(), QSize(width, 1));
    for (std::uint32_t x : {0u, 1u, 65535u, 65536u, 2'500'001u, width - 1})
      ASSERT_EQ(pixel(img, static_cast<int>(x), 0).g, static_cast<std::uint8_t>(samples[x])) << x;
  }
  struct CutCase {
    const char* name;
    std::string file;
  };
  const std::string half_deflated = deflated.substr(0, deflated.size() / 2);
  for (const CutCase& c : std::vector<CutCase>{
           {"stored_strip_past_the_end",
            one_row_grey_tiff(width, COMPRESSION_NONE, samples.substr(0, width - 1), width)},
           {"deflated_strip_past_the_end",
            one_row_grey_tiff(width, COMPRESSION_ADOBE_DEFLATE, half_deflated, size(deflated))},
           {"deflated_samples_run_out", one_row_grey_tiff(width, COMPRESSION_ADOBE_DEFLATE,
                                                          half_deflated, size(half_deflated))},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] { preview::decode_image(c.file); },
        testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("TIFF image cannot be")));
  }
}

}  // namespace

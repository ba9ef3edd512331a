// TIFF layouts read sample by sample: associated alpha divided out, 16-bit samples rounded (the
// same rule as 16-bit PNG), Lab converted to sRGB by LittleCMS, strips and tiles alike.

#include "preview/image/decode_budget.h"
#include "preview/image/decode_resampled.h"
#include "support/image_writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// What a TIFF stores, for the writer below. Samples are given as numbers (1 to 16 bits each),
// interleaved, row by row, whether the file interleaves them or keeps them in planes.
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
  bool big_endian = false;                // else the machine's byte order
  bool separate = false;                  // one plane per sample
  std::uint32_t tile_width = 0;           // when not 0, tiles this wide (and `tile` long)
  std::vector<std::uint16_t> colormap{};  // red, green, blue levels of a palette
  // Tiles written only as far down as the picture goes: all that a reader of its rows needs.
  bool short_tiles = false;
};

// The samples of one plane (every sample when interleaved) of the rows [y0, y0 + rows) and
// columns [x0, x0 + columns), packed from each byte's high bits, each row as wide as `columns`
// (padding past the picture zero).
std::vector<std::uint8_t> pack_region(const TiffLayout& l, int plane, std::uint32_t x0,
                                      std::uint32_t y0, std::uint32_t columns, std::uint32_t rows) {
  const std::uint32_t per_pixel = l.separate ? 1 : l.samples;
  const std::size_t row_bytes = (std::size_t{columns} * per_pixel * l.bits + 7) / 8;
  std::vector<std::uint8_t> out(row_bytes * rows, 0);
  for (std::uint32_t r = 0; r < rows && y0 + r < l.height; ++r)
    for (std::uint32_t c = 0; c < columns && x0 + c < l.width; ++c)
      for (std::uint32_t s = 0; s < per_pixel; ++s) {
        const std::uint32_t v = l.values[(std::size_t{y0 + r} * l.width + x0 + c) * l.samples +
                                         (l.separate ? static_cast<std::uint32_t>(plane) : s)];
        std::uint8_t* row = &out[row_bytes * r];
        const std::size_t index = std::size_t{c} * per_pixel + s;
        if (l.bits == 8) {
          row[index] = static_cast<std::uint8_t>(v);
        } else if (l.bits == 16) {
          const auto v16 = static_cast<std::uint16_t>(v);
          std::memcpy(row + 2 * index, &v16, 2);
        } else {
          const std::size_t bit = index * l.bits;
          row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - l.bits - bit % 8));
        }
      }
  return out;
}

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
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
               layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.predictor != PREDICTOR_NONE)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
  if (layout.extra >= 0) {
    const std::uint16_t kind = static_cast<std::uint16_t>(layout.extra);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (!layout.colormap.empty()) {
    const std::size_t n = layout.colormap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, layout.colormap.data(), layout.colormap.data() + n,
                 layout.colormap.data() + 2 * n);
  }
  const int planes = layout.separate ? layout.samples : 1;
  if (layout.tile != 0) {
    const std::uint32_t tile_width = layout.tile_width != 0 ? layout.tile_width : layout.tile;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile_width);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
    const std::uint32_t rows =
        layout.short_tiles ? std::min(layout.tile, layout.height) : layout.tile;
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t ty = 0; ty < layout.height; ty += layout.tile)
        for (std::uint32_t tx = 0; tx < layout.width; tx += tile_width) {
          const std::vector<std::uint8_t> tile = pack_region(layout, p, tx, ty, tile_width, rows);
          TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(p)),
                               const_cast<std::uint8_t*>(tile.data()),
                               static_cast<tmsize_t>(tile.size()));
        }
  } else {
    const std::uint32_t rows = layout.rows_per_strip != 0 ? layout.rows_per_strip : layout.height;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < layout.height; y += rows) {
        const std::vector<std::uint8_t> strip =
            pack_region(layout, p, 0, y, layout.width, std::min(rows, layout.height - y));
        TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(p)),
                              const_cast<std::uint8_t*>(strip.data()),
                              static_cast<tmsize_t>(strip.size()));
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

// Every depth and arrangement the direct reader takes over from libtiff's general one: samples
// of 1, 2, 4 and 16 bits, planes, tiles, and codecs read by libtiff (LZW) beside the ones read
// in pieces; with an associated alpha divided out at the stored depth (under alpha 0, black),
// an unassociated one left alone, or none. Colours mostly under low alphas, where dividing
// samples already cut to 8 bits would be off by up to half the range, a few over-bright ones
// (clamped), and every seventh pixel under alpha 0 with a colour stored all the same.
std::vector<TiffCase> alpha_layout_cases() {
  struct Layout {
    const char* name;
    std::uint16_t photometric, bits, samples;
    int extra;
    bool separate;
    std::uint32_t rows_per_strip, tile;
    std::uint16_t compression;
    bool min_is_white = false;
  };
  const std::uint16_t lzw = COMPRESSION_LZW, none = COMPRESSION_NONE;
  const std::uint16_t deflate = COMPRESSION_ADOBE_DEFLATE;
  const int assoc = EXTRASAMPLE_ASSOCALPHA, unassoc = EXTRASAMPLE_UNASSALPHA;
  std::vector<TiffCase> cases;
  for (const Layout& l : std::vector<Layout>{
           {"rgba_16_bit_planes_in_strips", PHOTOMETRIC_RGB, 16, 4, assoc, true, 5, 0, none},
           {"rgba_16_bit_planes_in_tiles", PHOTOMETRIC_RGB, 16, 4, assoc, true, 0, 16, deflate},
           {"rgba_16_bit_interleaved_tiles_lzw", PHOTOMETRIC_RGB, 16, 4, assoc, false, 0, 16, lzw},
           {"rgba_16_bit_interleaved_strips", PHOTOMETRIC_RGB, 16, 4, assoc, false, 4, 0, deflate},
           {"grey_alpha_16_bit_planes_lzw", PHOTOMETRIC_MINISBLACK, 16, 2, assoc, true, 3, 0, lzw},
           {"rgba_8_bit_planes_in_tiles_lzw", PHOTOMETRIC_RGB, 8, 4, assoc, true, 0, 16, lzw},
           {"rgba_16_bit_planes_unassociated", PHOTOMETRIC_RGB, 16, 4, unassoc, true, 0, 0, none},
           {"grey_alpha_4_bit", PHOTOMETRIC_MINISBLACK, 4, 2, assoc, false, 0, 0, none},
           {"grey_alpha_2_bit_tiles_lzw", PHOTOMETRIC_MINISBLACK, 2, 2, assoc, false, 0, 16, lzw},
           {"grey_alpha_1_bit", PHOTOMETRIC_MINISBLACK, 1, 2, assoc, false, 7, 0, deflate},
           {"grey_alpha_4_bit_planes", PHOTOMETRIC_MINISBLACK, 4, 2, assoc, true, 0, 0, none},
           {"rgba_4_bit", PHOTOMETRIC_RGB, 4, 4, assoc, false, 0, 0, lzw},
           {"rgba_2_bit_planes_in_tiles", PHOTOMETRIC_RGB, 2, 4, assoc, true, 0, 16, none},
           {"grey_4_bit", PHOTOMETRIC_MINISBLACK, 4, 1, -1, false, 0, 0, none},
           {"grey_2_bit_tiles", PHOTOMETRIC_MINISBLACK, 2, 1, -1, false, 0, 16, deflate},
           {"bilevel_min_is_white", PHOTOMETRIC_MINISWHITE, 1, 1, -1, false, 0, 0, none, true},
       }) {
    constexpr std::uint32_t width = 37, height = 19;
    TiffCase c{l.name,
               {width,
                height,
                l.photometric,
                l.bits,
                l.samples,
                l.extra,
                l.rows_per_strip,
                l.tile,
                l.compression,
                {}},
               {}};
    c.layout.separate = l.separate;
    const std::uint32_t max = (1u << l.bits) - 1;
    const int colours = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool has_alpha = l.samples > colours;
    for (std::uint32_t i = 0; i < width * height; ++i) {
      const std::uint32_t hash = i * 2654435761u;
      // For 16 bits, mostly alphas under 0x400 (4 of 255 levels).
      std::uint32_t alpha = l.bits == 16 && i % 3 != 0 ? (hash >> 7) & 0x3FF : (hash >> 9) & max;
      if (i % 7 == 0)
        alpha = 0;
      int out[3];
      for (int k = 0; k < colours; ++k) {
        const std::uint32_t mixed = (hash >> (5 + 4 * k)) * (k + 3u);
        const std::uint32_t colour =
            i % 5 == 0 || l.extra != assoc ? mixed & max : mixed % (alpha + 1);
        c.layout.values.push_back(colour);
        if (l.extra == assoc)
          out[k] = alpha == 0
                       ? 0
                       : static_cast<int>(std::lround(std::min(255.0, colour * 255.0 / alpha)));
        else
          out[k] = l.bits == 16 ? rounded_16(colour) : static_cast<int>(colour * 255 / max);
        if (l.min_is_white)
          out[k] = 255 - out[k];
      }
      if (has_alpha)
        c.layout.values.push_back(alpha);
      c.expected.push_back(colours == 3 ? Rgb{out[0], out[1], out[2]}
                                        : Rgb{out[0], out[0], out[0]});
    }
    cases.push_back(std::move(c));
  }
  // A palette in tiles, which stays with libtiff's general reader: 16-bit levels of 257 steps.
  TiffCase palette{"palette_in_tiles", {21u, 9, PHOTOMETRIC_PALETTE, 8, 1, -1, 0, 16, lzw, {}}, {}};
  palette.layout.colormap.resize(3 * 256);
  for (std::uint32_t k = 0; k < 256; ++k) {
    palette.layout.colormap[k] = static_cast<std::uint16_t>(257 * k);
    palette.layout.colormap[256 + k] = static_cast<std::uint16_t>(257 * (255 - k));
    palette.layout.colormap[512 + k] = static_cast<std::uint16_t>(257 * ((k * 7) % 256));
  }
  for (std::uint32_t i = 0; i < 21u * 9; ++i) {
    const std::uint32_t k = (i * 37) % 256;
    palette.layout.values.push_back(k);
    palette.expected.push_back(
        {static_cast<int>(k), static_cast<int>(255 - k), static_cast<int>((k * 7) % 256)});
  }
  cases.push_back(std::move(palette));
  return cases;
}

std::vector<TiffCase> sample_cases() {
  std::vector<TiffCase> cases;
  // Colour 100/255 of the way under alpha 128: stored premultiplied as 50 (100 * 128 / 255,
  // rounded), it must come back as round(50 * 255 / 128) = 100; 64 under 64 is full 255; an
  // over-bright 200 under 100 is clamped. Under alpha 0 the colour is black, whatever is stored.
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
                   {{100, 50, 0}, {255, 255, 255}, {255, 26, 0}, {0, 0, 0}}});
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
  // Colour stored under alpha 0 is not a colour: black, as readers of associated alpha give.
  cases.push_back({"associated_alpha_16_bit_colour_under_zero_alpha_is_black",
                   {2,
                    1,
                    PHOTOMETRIC_RGB,
                    16,
                    4,
                    EXTRASAMPLE_ASSOCALPHA,
                    0,
                    0,
                    COMPRESSION_NONE,
                    {0x1234, 0xFFFF, 0x0001, 0x0000, 0x8000, 0x8000, 0x8000, 0xFFFF}},
                   {{0, 0, 0}, {128, 128, 128}}});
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
                   {{128, 128, 128}, {0, 0, 0}}});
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
  for (const TiffCase& c : alpha_layout_cases())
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

// Keeps the picture and the decode budget in use when it starts.
class BudgetSink final : public preview::RgbRowSink {
 public:
  void start(int width, int height) override {
    budget_in_use = preview::DecodeBudget::process().in_use();
    picture = QImage(width, height, QImage::Format_RGB888);
  }
  std::uint8_t* next_row() override { return picture.scanLine(row_); }
  void row_done() override { ++row_; }
  void take_whole(QImage image) override { picture = std::move(image); }
  long long budget_in_use = -1;
  QImage picture;

 private:
  int row_ = 0;
};

// A few pixels in tiles declared millions of pixels wide, or strips declared billions of rows
// long: what is read inside the picture costs the picture, whatever the declaration, when the
// samples can be read a piece at a time (stored, deflated) or a strip's rows asked for; a tile
// that libtiff must decode whole (LZW, or any layout of its general reader) is charged to the
// budget and counted against the pixel limit, so a small limit refuses it.
TEST(TiffDecode, DeclaredTileOrStripFarLargerThanThePicture) {
  struct Case {
    const char* name;
    std::uint16_t compression, predictor = PREDICTOR_NONE;
    std::uint32_t tile_width = 3'000'000;  // 48 million pixels a tile, 16 rows long
    std::uint32_t rows_per_strip = 0;      // strips instead, this long
    bool palette = false;
    long long charged_pixels = 0;  // at four bytes a pixel
  };
  for (const Case& c : std::vector<Case>{
           {"stored_tiles", COMPRESSION_NONE},
           {"deflated_tiles_differenced", COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL},
           {"lzw_strip_of_four_billion_rows", COMPRESSION_LZW, PREDICTOR_NONE, 0, 4'000'000'000u},
           // Two rows of 3,000,000 RGB pixels, all but three of them outside the picture.
           {"lzw_tiles", COMPRESSION_LZW, PREDICTOR_NONE, 3'000'000, 0, false, 4'499'990},
           // libtiff's reader decodes the whole tile: 1,200,000 x 16 indices.
           {"palette_lzw_tiles", COMPRESSION_LZW, PREDICTOR_NONE, 1'200'000, 0, true, 4'799'990},
       }) {
    SCOPED_TRACE(c.name);
    TiffLayout layout{
        3, 2, PHOTOMETRIC_RGB, 8, 3, -1, c.rows_per_strip, 16, c.compression, {}, c.predictor};
    if (c.rows_per_strip != 0)
      layout.tile = 0;
    layout.tile_width = c.tile_width;
    layout.short_tiles = !c.palette;
    std::vector<Rgb> expected;
    if (c.palette) {
      layout.photometric = PHOTOMETRIC_PALETTE;
      layout.samples = 1;
      layout.colormap.assign(3 * 256, 0);
      for (std::uint32_t k = 0; k < 6; ++k) {
        layout.colormap[k] = static_cast<std::uint16_t>(257 * (40 * k));
        layout.colormap[256 + k] = static_cast<std::uint16_t>(257 * (200 - k));
        layout.colormap[512 + k] = static_cast<std::uint16_t>(257 * (k + 1));
        layout.values.push_back(k);
        expected.push_back(
            {static_cast<int>(40 * k), static_cast<int>(200 - k), static_cast<int>(k + 1)});
      }
    } else {
      for (int i = 0; i < 6; ++i) {
        const Rgb colour{30 * i + 5, 250 - 17 * i, (i * 91) % 256};
        layout.values.insert(layout.values.end(), {std::uint32_t(colour.r), std::uint32_t(colour.g),
                                                   std::uint32_t(colour.b)});
        expected.push_back(colour);
      }
    }
    const std::string file = write_tiff(layout);
    auto check_pixels = [&](const QImage& img) {
      ASSERT_EQ(img.size(), QSize(3, 2));
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(pixel(img, i % 3, i / 3), expected[static_cast<std::size_t>(i)]) << i;
    };
    BudgetSink sink;
    preview::decode_image_rows(file, sink);
    check_pixels(sink.picture);
    if (c.charged_pixels == 0)
      EXPECT_EQ(sink.budget_in_use, 0);
    else
      EXPECT_GE(sink.budget_in_use, c.charged_pixels);
    EXPECT_EQ(preview::DecodeBudget::process().in_use(), 0);
    // A limit of 100,000 pixels: the picture's six fit, millions of declared ones do not.
    if (c.charged_pixels == 0) {
      check_pixels(preview::decode_image(file, {.max_pixels = 100'000}));
    } else {
      EXPECT_THAT(
          [&] { preview::decode_image(file, {.max_pixels = 100'000}); },
          testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("too much memory")));
    }
  }
}

// Tiles that lie inside the picture are the picture's own memory: a picture at the pixel limit
// decodes in LZW tiles, through the direct reader and libtiff's general one alike.
TEST(TiffDecode, TilesInsideThePictureChargeNothing) {
  for (const bool palette : {false, true}) {
    SCOPED_TRACE(palette ? "palette" : "rgb");
    TiffLayout layout{64, 48, PHOTOMETRIC_RGB, 8, 3, -1, 0, 16, COMPRESSION_LZW, {}};
    if (palette) {
      layout.photometric = PHOTOMETRIC_PALETTE;
      layout.samples = 1;
      for (std::uint32_t k = 0; k < 256; ++k)
        layout.colormap.push_back(static_cast<std::uint16_t>(257 * k));
      layout.colormap.resize(3 * 256, 0);
    }
    for (std::uint32_t i = 0; i < 64 * 48 * layout.samples; ++i)
      layout.values.push_back((i * 7) % 256);
    const QImage img = preview::decode_image(write_tiff(layout), {.max_pixels = 64 * 48});
    ASSERT_EQ(img.size(), QSize(64, 48));
    EXPECT_EQ(pixel(img, 63, 47).r, static_cast<int>(((64 * 48 - 1) * layout.samples * 7) % 256));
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

// BMP decoded from its headers: every header version and bit depth, bit fields of any width
// scaled exactly, run-length data with its escapes, short palettes, both row orders, alpha kept
// out, and refusals that say why, before any picture is started.

#include "preview/image/decode_resampled.h"
#include "preview/image/image_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

const Rgb BLACK{0, 0, 0};

using Palette = std::vector<Rgb>;
// Stored values (palette indices or whole pixels), top row first.
using Grid = std::vector<std::vector<std::uint32_t>>;

std::string le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string le32(std::uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// Everything a BMP file states, written as given, so that a test can make it lie.
struct BmpFile {
  std::uint32_t header = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  unsigned bpp = 24;
  std::uint32_t compression = 0;
  // After a 40-byte header; inside the 52, 56, 108 and 124-byte ones.
  std::vector<std::uint32_t> masks;
  Palette palette;
  std::uint32_t colours_used = 0;
  std::string pixels;
  long long offset = -1;  // the pixel data offset field; -1: where the pixels are written
};

std::string write_bmp(const BmpFile& f) {
  std::string info;
  const bool core = f.header == 12;
  if (core) {
    info = le32(12) + le16(static_cast<std::uint32_t>(f.width)) +
           le16(static_cast<std::uint32_t>(f.height)) + le16(1) + le16(f.bpp);
  } else {
    info = le32(f.header) + le32(static_cast<std::uint32_t>(f.width)) +
           le32(static_cast<std::uint32_t>(f.height)) + le16(1) + le16(f.bpp) +
           le32(f.compression) + le32(static_cast<std::uint32_t>(f.pixels.size())) + le32(2835) +
           le32(2835) + le32(f.colours_used) + le32(0);
    if (f.header == 52 || f.header == 56 || f.header == 108 || f.header == 124) {
      for (std::size_t i = 0; i < 4; ++i)
        info += le32(i < f.masks.size() ? f.masks[i] : 0);
      if (f.header >= 108)
        info += le32(0x73524742);  // 'sRGB'
    }
    // An OS/2 2.x header shorter than 40 bytes stops mid-way; one longer is padded with zeros.
    info.resize(f.header, '\0');
    if (f.header == 40)
      for (const std::uint32_t m : f.masks)
        info += le32(m);
  }
  std::string table;
  for (const Rgb& c : f.palette) {
    table += static_cast<char>(c.b);
    table += static_cast<char>(c.g);
    table += static_cast<char>(c.r);
    if (!core)
      table += '\0';
  }
  const std::size_t at = 14 + info.size() + table.size();
  const auto offset = static_cast<std::uint32_t>(f.offset >= 0 ? f.offset : at);
  std::string file = "BM" + le32(static_cast<std::uint32_t>(at + f.pixels.size())) + le32(0) +
                     le32(offset) + info + table;
  if (offset > at)
    file.append(offset - at, '\0');
  return file + f.pixels;
}

// Rows packed as stored: each value in `bpp` bits (the leftmost pixel in a byte's highest bits,
// wider values little-endian), rows padded to 4 bytes, the bottom row first unless top_down.
std::string pack(const Grid& top_first, unsigned bpp, bool top_down = false) {
  std::string out;
  for (std::size_t i = 0; i < top_first.size(); ++i) {
    const auto& row = top_first[top_down ? i : top_first.size() - 1 - i];
    std::string bytes;
    if (bpp < 8) {
      bytes.assign((row.size() * bpp + 7) / 8, '\0');
      for (std::size_t x = 0; x < row.size(); ++x) {
        const std::size_t bit = x * bpp;
        bytes[bit / 8] = static_cast<char>(static_cast<unsigned char>(bytes[bit / 8]) |
                                           row[x] << (8 - bpp - bit % 8));
      }
    } else {
      for (const std::uint32_t v : row)
        for (unsigned k = 0; k < bpp / 8; ++k)
          bytes += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    bytes.append((4 - bytes.size() % 4) % 4, '\0');
    out += bytes;
  }
  return out;
}

Grid grid(int width, int height, const std::function<std::uint32_t(int, int)>& value) {
  Grid g(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      g[static_cast<std::size_t>(y)].push_back(value(x, y));
  return g;
}

// Distinct colours, none black.
Palette colours(int count) {
  Palette p;
  for (int i = 0; i < count; ++i)
    p.push_back({(40 + 17 * i) % 256, 255 - (29 * i) % 200, (90 + 53 * i) % 256});
  return p;
}

// What indices show through a palette that holds `palette` (an index past it is black).
std::vector<Rgb> through(const Grid& indices, const Palette& palette) {
  std::vector<Rgb> out;
  for (const auto& row : indices)
    for (const std::uint32_t i : row)
      out.push_back(i < palette.size() ? palette[i] : BLACK);
  return out;
}

// One channel of a bit-field pixel: the field's value over its largest, to the nearest of 255.
int channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0)
    return 0;
  const std::uint32_t unit = mask & (~mask + 1);
  return static_cast<int>(std::lround(double((pixel & mask) / unit) * 255.0 / (mask / unit)));
}

std::vector<Rgb> through_masks(const Grid& pixels, std::array<std::uint32_t, 3> m) {
  std::vector<Rgb> out;
  for (const auto& row : pixels)
    for (const std::uint32_t p : row)
      out.push_back({channel(p, m[0]), channel(p, m[1]), channel(p, m[2])});
  return out;
}

struct BmpCase {
  std::string name;
  std::string bytes;
  int width, height;
  std::vector<Rgb> expected;  // top row first
};

std::ostream& operator<<(std::ostream& os, const BmpCase& c) {
  return os << c.name;
}

// An 8-bit palette picture written with the given header size.
BmpCase header_version(const std::string& name, std::uint32_t header) {
  const Palette palette = colours(256);
  const Grid g = grid(3, 2, [](int x, int y) { return std::uint32_t(x * 70 + y * 101 + 5); });
  BmpFile f;
  f.header = header;
  f.width = 3;
  f.height = 2;
  f.bpp = 8;
  f.palette = palette;
  f.pixels = pack(g, 8);
  return {name, write_bmp(f), 3, 2, through(g, palette)};
}

BmpCase palette_depth(unsigned bpp, int width) {
  const Palette palette = colours(1 << bpp);
  const unsigned top = (1u << bpp) - 1;
  const Grid g = grid(width, 3, [top](int x, int y) { return std::uint32_t(x * 3 + y * 5) & top; });
  BmpFile f;
  f.width = width;
  f.height = 3;
  f.bpp = bpp;
  f.palette = palette;
  f.pixels = pack(g, bpp);
  return {"depth_" + std::to_string(bpp), write_bmp(f), width, 3, through(g, palette)};
}

// A 32 or 16-bit picture of the given pixels under BI_BITFIELDS (3) or BI_ALPHABITFIELDS (6),
// the masks after a 40-byte header or inside a longer one.
BmpCase bit_fields(const std::string& name, std::uint32_t header, unsigned bpp,
                   std::uint32_t compression, const std::vector<std::uint32_t>& masks,
                   const Grid& pixels) {
  BmpFile f;
  f.header = header;
  f.width = static_cast<std::int32_t>(pixels[0].size());
  f.height = static_cast<std::int32_t>(pixels.size());
  f.bpp = bpp;
  f.compression = compression;
  f.masks = masks;
  f.pixels = pack(pixels, bpp);
  return {name, write_bmp(f), f.width, f.height,
          through_masks(pixels, {masks[0], masks[1], masks[2]})};
}

// A 5 x 3 picture whose pixels step through every field's range, white and black included.
Grid field_ramp(std::array<std::uint32_t, 3> masks, std::uint32_t extra_bits = 0) {
  return grid(5, 3, [=](int x, int y) {
    std::uint32_t p = extra_bits;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t unit = masks[c] & (~masks[c] + 1);
      const std::uint32_t max = masks[c] / unit;
      const std::uint32_t k = std::uint32_t(x + 5 * y + 4 * c) % 15;
      p |= (k == 0 ? 0 : k == 14 ? max : (max / 14) * k + (k & 1)) * unit;
    }
    return p;
  });
}

// Run-length streams and what they draw: 8 x 3, indices top row first; -1 is a pixel no run
// reaches. Palette entry 0 is not black, so an untouched pixel is told apart from index 0.
const std::vector<std::vector<int>> RLE8_PICTURE = {
    {-1, -1, 5, 5, -1, 0, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {1, 1, 1, 2, 3, 4, 6, 6},
};
// Bottom row stored first: a run, an odd absolute run (padded), a run past the right edge, end
// of line; a delta that skips the rest of the middle row into the top one; there a run, a delta
// within the row, one pixel of index 0, end of bitmap.
const std::string RLE8_STREAM(
    "\x03\x01"
    "\x00\x03\x02\x03\x04\x00"
    "\x05\x06"
    "\x00\x00"
    "\x00\x02\x02\x01"
    "\x02\x05"
    "\x00\x02\x01\x00"
    "\x01\x00"
    "\x00\x01",
    26);
const std::vector<std::vector<int>> RLE4_PICTURE = {
    {9, 10, 9, 10, 9, 10, 9, 10},
    {-1, -1, -1, 15, 0, -1, -1, -1},
    {1, 2, 1, 3, 4, 5, 6, 7},
};
// A run of alternating nibbles, an absolute run of five (three bytes, padded), end of line; a
// delta along the row, a run, end of line; a run cut at the right edge, end of bitmap.
const std::string RLE4_STREAM(
    "\x03\x12"
    "\x00\x05\x34\x56\x70\x00"
    "\x00\x00"
    "\x00\x02\x03\x00"
    "\x02\xF0"
    "\x00\x00"
    "\x0A\x9A"
    "\x00\x01",
    22);

// The same stream read top-down instead: rows land in stored order.
std::vector<std::vector<int>> flipped(std::vector<std::vector<int>> rows) {
  return {rows.rbegin(), rows.rend()};
}

BmpCase rle(const std::string& name, unsigned bpp, const std::string& stream,
            const std::vector<std::vector<int>>& picture, bool top_down) {
  Palette palette = colours(1 << bpp);
  BmpFile f;
  f.width = 8;
  f.height = top_down ? -3 : 3;
  f.bpp = bpp;
  f.compression = bpp == 8 ? 1 : 2;
  f.palette = palette;
  f.pixels = stream;
  std::vector<Rgb> expected;
  for (const auto& row : top_down ? flipped(picture) : picture)
    for (const int i : row)
      expected.push_back(i < 0 ? BLACK : palette[static_cast<std::size_t>(i)]);
  return {name, write_bmp(f), 8, 3, expected};
}

std::vector<BmpCase> decode_cases() {
  std::vector<BmpCase> cases;
  // Every header version, the same 8-bit picture. OS/2 1.x has 3-byte palette entries; OS/2 2.x
  // headers may end after any field from the bit depth on.
  cases.push_back(header_version("os2_core_header_12", 12));
  cases.push_back(header_version("os2_header_16", 16));
  cases.push_back(header_version("os2_header_24", 24));
  cases.push_back(header_version("os2_header_64", 64));
  cases.push_back(header_version("info_header_40", 40));
  cases.push_back(header_version("v2_header_52", 52));
  cases.push_back(header_version("v3_header_56", 56));
  cases.push_back(header_version("v4_header_108", 108));
  cases.push_back(header_version("v5_header_124", 124));
  // Every depth; palette rows that end inside a byte.
  cases.push_back(palette_depth(1, 11));
  cases.push_back(palette_depth(2, 7));
  cases.push_back(palette_depth(4, 5));
  cases.push_back(palette_depth(8, 3));
  {
    // 5-5-5 by default; the top bit is not part of any colour.
    const Grid g = {{0x7FFF, 0x7C00, 0x03E0, 0x001F}, {0xFFFF, 0x4210, 0x0000, 0x8000}};
    BmpFile f;
    f.width = 4;
    f.height = 2;
    f.bpp = 16;
    f.pixels = pack(g, 16);
    cases.push_back({"depth_16_default_555_white_is_255",
                     write_bmp(f),
                     4,
                     2,
                     {{255, 255, 255},
                      {255, 0, 0},
                      {0, 255, 0},
                      {0, 0, 255},
                      {255, 255, 255},
                      {132, 132, 132},
                      BLACK,
                      BLACK}});
  }
  {
    const Grid g = grid(3, 2, [](int x, int y) { return std::uint32_t(x * 0x3F2A17 + y * 0x11); });
    BmpFile f;
    f.width = 3;
    f.height = 2;
    f.pixels = pack(g, 24);
    cases.push_back({"depth_24", write_bmp(f), 3, 2, through_masks(g, {0xFF0000, 0xFF00, 0xFF})});
  }
  {
    // 8-8-8 by default; the fourth byte is neither colour nor applied.
    const Grid g = grid(3, 2, [](int x, int y) {
      return std::uint32_t((x * 0x51 + y) << 24 | (x * 0x3F2A17 + y * 0x1101));
    });
    BmpFile f;
    f.width = 3;
    f.height = 2;
    f.bpp = 32;
    f.pixels = pack(g, 32);
    cases.push_back(
        {"depth_32_default_888", write_bmp(f), 3, 2, through_masks(g, {0xFF0000, 0xFF00, 0xFF})});
  }
  cases.push_back(bit_fields("bitfields_565_white_is_255", 40, 16, 3, {0xF800, 0x07E0, 0x001F},
                             {{0xFFFF, 0x8410, 0xF800, 0x07E0, 0x001F}}));
  cases.push_back(bit_fields("bitfields_565_ramp", 40, 16, 3, {0xF800, 0x07E0, 0x001F},
                             field_ramp({0xF800, 0x07E0, 0x001F})));
  cases.push_back(bit_fields("bitfields_555_in_v3_header", 56, 16, 3, {0x7C00, 0x03E0, 0x001F},
                             field_ramp({0x7C00, 0x03E0, 0x001F})));
  cases.push_back(bit_fields("bitfields_444_in_v2_header", 52, 16, 3, {0x0F00, 0x00F0, 0x000F},
                             field_ramp({0x0F00, 0x00F0, 0x000F}, 0xF000)));
  cases.push_back(bit_fields("bitfields_11_11_10", 40, 32, 3, {0xFFE00000, 0x001FFC00, 0x000003FF},
                             field_ramp({0xFFE00000, 0x001FFC00, 0x000003FF})));
  cases.push_back(bit_fields("bitfields_2_10_10_10_alpha_after_40_byte_header", 40, 32, 6,
                             {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
                             field_ramp({0x3FF00000, 0x000FFC00, 0x000003FF}, 0x40000000)));
  cases.push_back(bit_fields("bitfields_10_10_10_in_v5_header", 124, 32, 3,
                             {0x000003FF, 0x000FFC00, 0x3FF00000, 0xC0000000},
                             field_ramp({0x000003FF, 0x000FFC00, 0x3FF00000}, 0x80000000)));
  cases.push_back(bit_fields("bitfields_blue_green_red_bytes", 108, 32, 3,
                             {0x000000FF, 0x0000FF00, 0x00FF0000},
                             field_ramp({0x000000FF, 0x0000FF00, 0x00FF0000})));
  cases.push_back(bit_fields("bitfields_one_bit_and_missing_channel", 40, 16, 3,
                             {0x8000, 0x0000, 0x0001}, {{0x8001, 0x8000, 0x0001, 0x7FFE}}));
  cases.push_back(bit_fields("bitfields_full_32_bit_red", 40, 32, 3, {0xFFFFFFFF, 0, 0},
                             {{0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x00000001}}));
  {
    // Alpha 0 over every colour: the stored colours come out, nothing is composited.
    const Grid g = {{0x00C86432, 0x00FFFFFF, 0x10000000, 0xFF0A141E}};
    BmpFile f;
    f.header = 108;
    f.width = 4;
    f.bpp = 32;
    f.compression = 3;
    f.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    f.pixels = pack(g, 32);
    cases.push_back({"alpha_zero_keeps_stored_colours",
                     write_bmp(f),
                     4,
                     1,
                     {{200, 100, 50}, {255, 255, 255}, BLACK, {10, 20, 30}}});
  }
  {
    // Masks in a long header count only when the compression says bit fields.
    const Grid g = {{0x00C86432, 0x000A141E}};
    BmpFile f;
    f.header = 124;
    f.width = 2;
    f.bpp = 32;
    f.masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
    f.pixels = pack(g, 32);
    cases.push_back({"v5_header_masks_ignored_without_bit_fields",
                     write_bmp(f),
                     2,
                     1,
                     {{200, 100, 50}, {10, 20, 30}}});
  }
  {
    // The same rows stored either way round.
    const Grid g =
        grid(4, 3, [](int x, int y) { return std::uint32_t(x * 0x2A0B07 + y * 0x70301); });
    const std::vector<Rgb> expected = through_masks(g, {0xFF0000, 0xFF00, 0xFF});
    BmpFile f;
    f.width = 4;
    f.height = 3;
    f.pixels = pack(g, 24);
    cases.push_back({"bottom_up_24", write_bmp(f), 4, 3, expected});
    f.height = -3;
    f.pixels = pack(g, 24, true);
    cases.push_back({"top_down_24", write_bmp(f), 4, 3, expected});
    const Palette palette = colours(4);
    const Grid indices = grid(9, 3, [](int x, int y) { return std::uint32_t(x + y) % 4; });
    BmpFile p;
    p.header = 124;
    p.width = 9;
    p.height = -3;
    p.bpp = 2;
    p.palette = palette;
    p.pixels = pack(indices, 2, true);
    cases.push_back({"top_down_2_bit_v5", write_bmp(p), 9, 3, through(indices, palette)});
  }
  cases.push_back(rle("rle8_bottom_up", 8, RLE8_STREAM, RLE8_PICTURE, false));
  cases.push_back(rle("rle8_top_down", 8, RLE8_STREAM, RLE8_PICTURE, true));
  cases.push_back(rle("rle4_bottom_up", 4, RLE4_STREAM, RLE4_PICTURE, false));
  cases.push_back(rle("rle4_top_down", 4, RLE4_STREAM, RLE4_PICTURE, true));
  {
    // The last row stored ends in end of line, with no end of bitmap after it.
    BmpFile f;
    f.width = 2;
    f.height = 2;
    f.bpp = 8;
    f.compression = 1;
    f.palette = colours(3);
    f.pixels = std::string("\x02\x01\x00\x00\x01\x02\x00\x00", 8);
    cases.push_back({"rle8_ending_with_last_end_of_line",
                     write_bmp(f),
                     2,
                     2,
                     {f.palette[2], BLACK, f.palette[1], f.palette[1]}});
  }
  {
    // Two colours in use of 256: the other indices are black.
    const Palette palette = colours(2);
    const Grid g = {{0, 1, 2, 255}};
    BmpFile f;
    f.width = 4;
    f.bpp = 8;
    f.palette = palette;
    f.colours_used = 2;
    f.pixels = pack(g, 8);
    cases.push_back({"colours_used_2_of_256", write_bmp(f), 4, 1, through(g, palette)});
    // The count ends the palette even where the file has room for more entries.
    BmpFile r = f;
    r.palette = colours(4);
    cases.push_back({"colours_used_2_with_room_for_4", write_bmp(r), 4, 1, through(g, palette)});
    // More colours counted (and written) than the depth allows: only 2 ^ depth are read.
    BmpFile big;
    big.width = 4;
    big.bpp = 8;
    big.palette = colours(300);
    big.colours_used = 300;
    big.pixels = pack({{0, 255, 7, 128}}, 8);
    cases.push_back({"colours_used_300_at_8_bits", write_bmp(big), 4, 1,
                     through({{0, 255, 7, 128}}, colours(256))});
    // More colours counted than the depth allows: only 2 ^ depth are read.
    BmpFile m;
    m.width = 4;
    m.bpp = 1;
    m.palette = colours(2);
    m.colours_used = 300;
    m.pixels = pack({{1, 0, 1, 1}}, 1);
    cases.push_back(
        {"colours_used_beyond_depth", write_bmp(m), 4, 1, through({{1, 0, 1, 1}}, colours(2))});
  }
  {
    // OS/2 1.x files hold as many 3-byte entries as fit before the pixel data.
    const Palette palette = colours(3);
    const Grid g = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}};
    BmpFile f;
    f.header = 12;
    f.width = 6;
    f.height = 2;
    f.bpp = 8;
    f.palette = palette;
    f.pixels = pack(g, 8);
    cases.push_back({"os2_core_short_palette", write_bmp(f), 6, 2, through(g, palette)});
    // Sixteen entries counted (0 means all), three before the pixel data begins.
    const Grid n = {{0, 1, 2, 3, 15}};
    BmpFile w;
    w.width = 5;
    w.bpp = 4;
    w.palette = palette;
    w.pixels = pack(n, 4);
    cases.push_back({"palette_cut_by_pixel_offset", write_bmp(w), 5, 1, through(n, palette)});
  }
  {
    // Pixel data placed after a gap, as the offset says.
    const Grid g = {{0xFF0000, 0x00FF00}};
    BmpFile f;
    f.width = 2;
    f.pixels = pack(g, 24);
    f.offset = 200;
    cases.push_back({"pixel_data_after_a_gap", write_bmp(f), 2, 1, {{255, 0, 0}, {0, 255, 0}}});
  }
  {
    // The last row needs only its own bytes, not its padding.
    const Grid g = {{0x102030}, {0x405060}};
    BmpFile f;
    f.height = 2;
    f.pixels = pack(g, 24);
    f.pixels.pop_back();
    cases.push_back({"last_row_without_padding", write_bmp(f), 1, 2, {{16, 32, 48}, {64, 80, 96}}});
  }
  {
    // OS/2 1.x sizes are unsigned: 40000 is a width, not a negative number.
    const Grid g = grid(40000, 1, [](int x, int) { return std::uint32_t(x % 3 == 0); });
    BmpFile f;
    f.header = 12;
    f.width = 40000;
    f.bpp = 1;
    f.palette = {{1, 2, 3}, {250, 251, 252}};
    f.pixels = pack(g, 1);
    cases.push_back({"os2_core_width_40000", write_bmp(f), 40000, 1, through(g, f.palette)});
  }
  return cases;
}

class BmpDecode : public testing::TestWithParam<BmpCase> {};

TEST_P(BmpDecode, GivesTheStoredColours) {
  const BmpCase& c = GetParam();
  EXPECT_EQ(preview::image_format_name(c.bytes), "bmp");
  const QImage img = preview::decode_image(c.bytes);
  ASSERT_EQ(img.format(), QImage::Format_RGB888);
  ASSERT_EQ(img.width(), c.width);
  ASSERT_EQ(img.height(), c.height);
  std::vector<Rgb> got;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const uchar* p = img.constScanLine(y) + 3 * x;
      got.push_back({p[0], p[1], p[2]});
    }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpDecode, testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<BmpCase>& info) {
                           return info.param.name;
                         });

struct RefusedCase {
  std::string name;
  std::string bytes;
  std::string message;
  long long max_pixels = preview::decode_limits::MAX_IMAGE_PIXELS;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
  return os << c.name;
}

// A valid 4 x 2 24-bit file with one field changed.
std::string small_24(const std::function<void(BmpFile&)>& change) {
  BmpFile f;
  f.width = 4;
  f.height = 2;
  f.pixels = std::string(24, '\x7F');
  change(f);
  return write_bmp(f);
}

std::string rle8_file(const std::string& stream, std::int32_t width = 8, std::int32_t height = 3) {
  BmpFile f;
  f.width = width;
  f.height = height;
  f.bpp = 8;
  f.compression = 1;
  f.palette = colours(256);
  f.pixels = stream;
  return write_bmp(f);
}

std::vector<RefusedCase> refused_cases() {
  const std::string whole = small_24([](BmpFile&) {});
  return {
      {"header_size_13", small_24([](BmpFile& f) { f.header = 13; }),
       "The BMP header size 13 is not valid."},
      {"header_size_100", small_24([](BmpFile& f) { f.header = 100; }),
       "The BMP header size 100 is not valid."},
      {"header_size_128", small_24([](BmpFile& f) { f.header = 128; }),
       "The BMP header size 128 is not valid."},
      {"cut_in_info_header", whole.substr(0, 40), "The BMP file is truncated."},
      {"cut_in_masks_after_40_byte_header", small_24([](BmpFile& f) {
                                              f.bpp = 16;
                                              f.compression = 3;
                                              f.masks = {0xF800, 0x07E0, 0x001F};
                                            }).substr(0, 60),
       "The BMP file is truncated."},
      {"negative_width", small_24([](BmpFile& f) { f.width = -4; }),
       "The BMP width -4 is not valid."},
      {"height_int_min", small_24([](BmpFile& f) { f.height = INT32_MIN; }),
       "The BMP height -2147483648 is not valid.", LLONG_MAX},
      {"no_width", small_24([](BmpFile& f) { f.width = 0; }), "declares no size"},
      {"no_height", small_24([](BmpFile& f) { f.height = 0; }), "declares no size"},
      {"jpeg_inside", small_24([](BmpFile& f) { f.compression = 4; }),
       "The BMP compression (JPEG inside BMP) is not supported."},
      {"png_inside", small_24([](BmpFile& f) { f.compression = 5; }),
       "The BMP compression (PNG inside BMP) is not supported."},
      {"cmyk", small_24([](BmpFile& f) { f.compression = 11; }),
       "The BMP compression (CMYK) is not supported."},
      {"cmyk_rle4", small_24([](BmpFile& f) { f.compression = 13; }),
       "The BMP compression (CMYK) is not supported."},
      {"unknown_compression", small_24([](BmpFile& f) { f.compression = 7; }),
       "The BMP compression number 7 is not known."},
      {"os2_huffman", small_24([](BmpFile& f) {
         f.header = 64;
         f.bpp = 1;
         f.compression = 3;
       }),
       "The BMP compression (OS/2 Huffman 1D) is not supported."},
      {"os2_rle24", small_24([](BmpFile& f) {
         f.header = 64;
         f.compression = 4;
       }),
       "The BMP compression (OS/2 RLE24) is not supported."},
      {"os2_alpha_bit_fields", small_24([](BmpFile& f) {
         f.header = 64;
         f.bpp = 32;
         f.compression = 6;
       }),
       "The BMP compression number 6 is not known in an OS/2 header."},
      {"depth_7", small_24([](BmpFile& f) { f.bpp = 7; }), "The BMP bit depth 7 is not valid."},
      {"depth_0", small_24([](BmpFile& f) { f.bpp = 0; }), "The BMP bit depth 0 is not valid."},
      {"core_depth_48", small_24([](BmpFile& f) {
         f.header = 12;
         f.bpp = 48;
       }),
       "The BMP bit depth 48 is not valid."},
      {"rle8_at_4_bits", small_24([](BmpFile& f) {
         f.bpp = 4;
         f.compression = 1;
       }),
       "The BMP run-length encoding RLE8 needs 8 bits per pixel, not 4."},
      {"rle4_at_8_bits", small_24([](BmpFile& f) {
         f.bpp = 8;
         f.compression = 2;
       }),
       "The BMP run-length encoding RLE4 needs 4 bits per pixel, not 8."},
      {"bit_fields_at_24_bits", small_24([](BmpFile& f) {
         f.compression = 3;
         f.masks = {0xFF0000, 0xFF00, 0xFF};
       }),
       "The BMP bit-field layout needs 16 or 32 bits per pixel, not 24."},
      {"mask_not_one_run", small_24([](BmpFile& f) {
         f.bpp = 16;
         f.compression = 3;
         f.masks = {0x0F0F, 0x00F0, 0x0000};
       }),
       "The BMP red mask 0x00000F0F is not one run of bits within a 16-bit pixel."},
      {"mask_beyond_16_bit_pixel", small_24([](BmpFile& f) {
         f.bpp = 16;
         f.compression = 3;
         f.masks = {0xF800, 0x0001F800, 0x001F};
       }),
       "The BMP green mask 0x0001F800 is not one run of bits within a 16-bit pixel."},
      {"blue_mask_with_hole", small_24([](BmpFile& f) {
         f.bpp = 32;
         f.compression = 3;
         f.header = 108;
         f.masks = {0xFF0000, 0xFF00, 0x80000001};
       }),
       "The BMP blue mask 0x80000001 is not one run of bits within a 32-bit pixel."},
      {"pixel_offset_inside_headers", small_24([](BmpFile& f) { f.offset = 50; }),
       "The BMP pixel data offset 50 lies inside the headers."},
      {"pixel_offset_inside_masks", small_24([](BmpFile& f) {
         f.bpp = 16;
         f.compression = 3;
         f.masks = {0xF800, 0x07E0, 0x001F};
         f.offset = 60;
       }),
       "The BMP pixel data offset 60 lies inside the headers."},
      {"pixel_offset_inside_alpha_mask", small_24([](BmpFile& f) {
         f.bpp = 32;
         f.compression = 6;
         f.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
         f.offset = 68;
       }),
       "The BMP pixel data offset 68 lies inside the headers."},
      {"pixel_offset_past_the_end", small_24([](BmpFile& f) { f.offset = 5000; }).substr(0, 200),
       "The BMP pixel data is truncated."},
      {"pixel_data_one_byte_short", whole.substr(0, whole.size() - 1),
       "The BMP pixel data is truncated."},
      {"pixel_data_missing_a_row", whole.substr(0, whole.size() - 12),
       "The BMP pixel data is truncated."},
      {"rle_without_end", rle8_file(RLE8_STREAM.substr(0, 24)),
       "The BMP run-length data is truncated."},
      {"rle_cut_in_absolute_run", rle8_file(RLE8_STREAM.substr(0, 5)),
       "The BMP run-length data is truncated."},
      {"rle_cut_in_delta", rle8_file(RLE8_STREAM.substr(0, 20)),
       "The BMP run-length data is truncated."},
      {"rle_end_of_lines_short_of_the_last_row", rle8_file(std::string(4, '\0'), 8, 3),
       "The BMP run-length data is truncated."},
      // Huge sizes in files of a few dozen bytes: the limit refuses them before anything else.
      {"declares_60000_x_60000", small_24([](BmpFile& f) { f.width = f.height = 60000; }),
       "too large"},
      {"top_down_declares_60000_x_60000", small_24([](BmpFile& f) {
         f.width = 60000;
         f.height = -60000;
       }),
       "too large"},
      {"rle_declares_60000_x_60000", rle8_file(std::string("\x00\x01", 2), 60000, 60000),
       "too large"},
      {"os2_core_declares_65535_x_65535", small_24([](BmpFile& f) {
         f.header = 12;
         f.width = f.height = 65535;
       }),
       "too large"},
  };
}

// Counts what reaches the sink; a refused file must not even start a picture.
class CountingSink final : public preview::RgbRowSink {
 public:
  void start(int width, int height) override {
    ++starts;
    row_.assign(std::size_t(3) * std::size_t(width), 0);
    (void)height;
  }
  std::uint8_t* next_row() override { return row_.data(); }
  void row_done() override { ++rows; }
  void take_whole(QImage) override { ++wholes; }
  int starts = 0, rows = 0, wholes = 0;

 private:
  std::vector<std::uint8_t> row_;
};

class BmpRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(BmpRefused, SaysWhyBeforeStarting) {
  const RefusedCase& c = GetParam();
  CountingSink sink;
  EXPECT_THAT([&] { preview::decode_image_rows(c.bytes, sink, {.max_pixels = c.max_pixels}); },
              ThrowsMessage<std::runtime_error>(HasSubstr(c.message)));
  EXPECT_EQ(sink.starts, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BmpRefused, testing::ValuesIn(refused_cases()),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                           return info.param.name;
                         });

// The limit counts the declared pixels, the limit itself allowed, whatever the encoding.
TEST(BmpDecodeLimits, PixelLimitIsInclusive) {
  BmpFile f;
  f.width = 100;
  f.height = -50;
  f.pixels = std::string(300 * 50, '\x10');
  const std::vector<std::pair<const char*, std::string>> files = {
      {"top_down_24", write_bmp(f)},
      {"rle8", rle8_file(std::string("\x00\x01", 2), 100, 50)},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.first);
    const std::string& bytes = file.second;  // a named reference: lambdas cannot take a binding
    EXPECT_THAT([&] { preview::decode_image(bytes, {.max_pixels = 4999}); },
                ThrowsMessage<std::runtime_error>(HasSubstr("too large")));
    EXPECT_EQ(preview::decode_image(bytes, {.max_pixels = 5000}).size(), QSize(100, 50));
  }
}

// Rows go to the sink one at a time, never as a whole picture, and a sink that wants only some
// rows gets those, the ones above skipped; the cancel flag stops the work.
class WantingSink final : public preview::RgbRowSink {
 public:
  WantingSink(int first, int end) : first_(first), end_(end) {}
  void start(int width, int) override { width_ = width; }
  std::uint8_t* next_row() override {
    rows.emplace_back(std::size_t(3) * std::size_t(width_), 0);
    return rows.back().data();
  }
  void row_done() override {}
  void take_whole(QImage) override { whole = true; }
  std::pair<int, int> rows_wanted() const override { return {first_, end_}; }
  void skip_rows(int count) override { skipped += count; }
  std::vector<std::vector<std::uint8_t>> rows;
  int skipped = 0;
  bool whole = false;

 private:
  int first_, end_, width_ = 0;
};

TEST(BmpDecodeRows, DeliversTheWantedRowsInOrder) {
  for (const BmpCase& c : decode_cases()) {
    if (c.height < 3)
      continue;
    SCOPED_TRACE(c.name);
    WantingSink sink(1, 2);
    preview::decode_image_rows(c.bytes, sink);
    EXPECT_FALSE(sink.whole);
    EXPECT_EQ(sink.skipped, 1);
    ASSERT_EQ(sink.rows.size(), 1u);
    for (int x = 0; x < c.width; ++x) {
      const Rgb want = c.expected[std::size_t(c.width + x)];
      const std::uint8_t* p = &sink.rows[0][std::size_t(3 * x)];
      EXPECT_EQ((Rgb{p[0], p[1], p[2]}), want) << "x " << x;
    }
  }
}

TEST(BmpDecodeRows, CancelFlagAbandonsTheWork) {
  const std::atomic<bool> cancel{true};
  for (const BmpCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(preview::decode_image(c.bytes, {.cancel = &cancel}), base::Cancelled);
  }
}

// Resampling rows as they are decoded gives exactly what resampling the whole picture gives.
TEST(BmpDecodeRows, ResampledWhileDecodingEqualsResamplingTheWholePicture) {
  for (const BmpCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const QImage expected =
        preview::resample_bicubic(preview::decode_image(c.bytes), 16, 9, {.threads = 1});
    for (const unsigned threads : {1u, 2u}) {
      const QImage got = preview::decode_resampled(c.bytes, 16, 9, {.threads = threads});
      ASSERT_EQ(got.size(), expected.size());
      for (int y = 0; y < got.height(); ++y)
        EXPECT_EQ(std::memcmp(got.constScanLine(y), expected.constScanLine(y), 3 * 16), 0)
            << "row " << y << " threads " << threads;
    }
  }
}

}  // namespace

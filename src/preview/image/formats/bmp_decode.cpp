// BMP as its headers describe it. The format has grown by header versions (OS/2 1.x and 2.x,
// Windows 3 to 5), each keeping the fields of the one before, so one reader covers them all by
// the header's size. Colours come out exactly: a bit field of any width is scaled to 8 bits with
// rounding, never widened by shifting. The file is in memory, so rows of a bottom-up picture are
// read from the end of the pixel data and handed over top first without holding the picture;
// run-length data is walked once to find where each row starts, then decoded row by row.

#include "preview/image/formats/bmp_decode.h"
#include "preview/image/byte_order.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace preview {

using image_decoding::fail;

namespace {

// Compression codes of the information header.
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_JPEG = 4;
constexpr std::uint32_t BI_PNG = 5;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;
constexpr std::uint32_t BI_CMYK = 11;
constexpr std::uint32_t BI_CMYKRLE4 = 13;

constexpr std::size_t FILE_HEADER_BYTES = 14;
constexpr std::uint32_t CORE_HEADER_BYTES = 12;
constexpr std::uint32_t INFO_HEADER_BYTES = 40;
// OS/2 2.x headers may stop after any field from the bit depth on; the full one is 64 bytes.
constexpr std::uint32_t OS2_MIN_HEADER_BYTES = 16;
constexpr std::uint32_t OS2_MAX_HEADER_BYTES = 64;

const char* const FILE_TRUNCATED = "The BMP file is truncated.";
const char* const PIXELS_TRUNCATED = "The BMP pixel data is truncated.";
const char* const RLE_TRUNCATED = "The BMP run-length data is truncated.";

using byte_order::le16;
using byte_order::le32;
using byte_order::u8;

bool is_windows_header(std::uint32_t size) {
  return size == INFO_HEADER_BYTES || size == 52 || size == 56 || size == 108 || size == 124;
}

void check_compression(std::uint32_t compression, bool os2) {
  // OS/2 2.x gave codes 3 and 4 meanings of its own before Windows took them.
  if (os2 && compression == BI_BITFIELDS)
    fail("The BMP compression (OS/2 Huffman 1D) is not supported.");
  if (os2 && compression == BI_JPEG)
    fail("The BMP compression (OS/2 RLE24) is not supported.");
  if (os2 && compression > BI_RLE4)
    fail("The BMP compression number " + std::to_string(compression) +
         " is not known in an OS/2 header.");
  if (compression == BI_JPEG)
    fail("The BMP compression (JPEG inside BMP) is not supported.");
  if (compression == BI_PNG)
    fail("The BMP compression (PNG inside BMP) is not supported.");
  if (compression >= BI_CMYK && compression <= BI_CMYKRLE4)
    fail("The BMP compression (CMYK) is not supported.");
  if (compression > BI_ALPHABITFIELDS)
    fail("The BMP compression number " + std::to_string(compression) + " is not known.");
}

// A colour mask must be one run of bits inside the pixel; zero leaves its channel black.
void check_mask(std::uint32_t mask, const char* colour, int bits_per_pixel) {
  if (mask == 0)
    return;
  const std::uint32_t run = mask >> std::countr_zero(mask);
  const bool one_run = (run & (run + 1)) == 0;
  const bool inside = bits_per_pixel == 32 || mask >> bits_per_pixel == 0;
  if (!one_run || !inside) {
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(mask));
    fail(std::string("The BMP ") + colour + " mask " + hex + " is not one run of bits within a " +
         std::to_string(bits_per_pixel) + "-bit pixel.");
  }
}

// One colour channel of a bit-field pixel, scaled from its own range to 0..255 with rounding,
// through a table when the field is narrow enough for one.
class Channel {
 public:
  explicit Channel(std::uint32_t mask)
      : mask_(mask),
        shift_(mask == 0 ? 0 : std::countr_zero(mask)),
        max_(mask == 0 ? 0 : mask >> shift_) {
    if (max_ != 0 && max_ <= 0xFFFF) {
      table_.resize(std::size_t{max_} + 1);
      for (std::uint32_t v = 0; v <= max_; ++v)
        table_[v] = scale(v);
    }
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask_) >> shift_;
    return table_.empty() ? (max_ == 0 ? 0 : scale(v)) : table_[v];
  }

 private:
  std::uint8_t scale(std::uint32_t v) const {
    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max_ / 2) / max_);
  }
  std::uint32_t mask_;
  int shift_;
  std::uint32_t max_;
  std::vector<std::uint8_t> table_;
};

// 256 RGB entries: the file's palette, then black for every index it does not reach.
std::vector<std::uint8_t> read_palette(std::string_view b, const BmpLayout& layout) {
  std::vector<std::uint8_t> rgb(256 * 3, 0);
  for (std::size_t i = 0; i < layout.palette_entries; ++i) {
    const std::size_t at = layout.palette_at + i * layout.palette_entry_bytes;
    rgb[3 * i] = static_cast<std::uint8_t>(u8(b, at + 2));
    rgb[3 * i + 1] = static_cast<std::uint8_t>(u8(b, at + 1));
    rgb[3 * i + 2] = static_cast<std::uint8_t>(u8(b, at));
  }
  return rgb;
}

// The rows the sink wants, [first, end) within the picture, after telling it about any skipped.
std::pair<long long, long long> start_rows(RgbRowSink& sink, const BmpLayout& layout) {
  sink.start(static_cast<int>(layout.width), static_cast<int>(layout.height));
  const std::pair<int, int> wanted = sink.rows_wanted();
  const long long first = std::clamp<long long>(wanted.first, 0, layout.height);
  const long long end = std::clamp<long long>(wanted.second, first, layout.height);
  if (first > 0)
    sink.skip_rows(static_cast<int>(first));
  return {first, end};
}

// ---- uncompressed pixels ----

void convert_row(const std::uint8_t* src, std::uint8_t* dst, const BmpLayout& layout,
                 const std::vector<std::uint8_t>& palette, const std::array<Channel, 3>* fields) {
  const auto width = static_cast<std::size_t>(layout.width);
  switch (layout.encoding) {
    case BmpEncoding::palette: {
      const int bits = layout.bits_per_pixel;
      const unsigned index_mask = (1u << bits) - 1;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t bit = x * static_cast<std::size_t>(bits);
        // The leftmost pixel sits in the byte's highest bits.
        const unsigned index =
            (src[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & index_mask;
        std::copy_n(&palette[3 * index], 3, dst + 3 * x);
      }
      return;
    }
    case BmpEncoding::bgr24:
      for (std::size_t x = 0; x < width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
      return;
    case BmpEncoding::bit_fields: {
      const std::array<Channel, 3>& c = *fields;
      const bool wide = layout.bits_per_pixel == 32;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = src + (wide ? 4 : 2) * x;
        std::uint32_t pixel = p[0] | std::uint32_t{p[1]} << 8;
        if (wide)
          pixel |= std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        dst[3 * x] = c[0](pixel);
        dst[3 * x + 1] = c[1](pixel);
        dst[3 * x + 2] = c[2](pixel);
      }
      return;
    }
    case BmpEncoding::rle8:
    case BmpEncoding::rle4:
      break;
  }
}

void decode_uncompressed(std::string_view b, const BmpLayout& layout, RgbRowSink& sink,
                         const std::atomic<bool>* cancel) {
  const std::uint64_t row_bits =
      static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.bits_per_pixel);
  // Rows are padded to whole 32-bit words; the last row needs only its own bytes.
  const std::uint64_t stride = (row_bits + 31) / 32 * 4;
  const std::uint64_t last_row = (row_bits + 7) / 8;
  if (layout.pixels_at > b.size() || b.size() - layout.pixels_at < last_row ||
      static_cast<std::uint64_t>(layout.height - 1) >
          (b.size() - layout.pixels_at - last_row) / stride)
    fail(PIXELS_TRUNCATED);
  const std::vector<std::uint8_t> palette = read_palette(b, layout);
  const std::array<Channel, 3> fields{Channel(layout.masks[0]), Channel(layout.masks[1]),
                                      Channel(layout.masks[2])};
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.data()) + layout.pixels_at;
  const auto [first, end] = start_rows(sink, layout);
  for (long long y = first; y < end; ++y) {
    base::throw_if_cancelled(cancel);
    const auto stored = static_cast<std::uint64_t>(layout.top_down ? y : layout.height - 1 - y);
    convert_row(data + stored * stride, sink.next_row(), layout, palette, &fields);
    sink.row_done();
  }
}

// ---- run-length encoded pixels ----
//
// The stream is a list of runs and escapes: end of line, end of bitmap, and a delta that moves
// the position right and on by some rows. Pixels no run reaches are left black: they are
// undefined in the format; browsers and Pillow make them transparent black, and since alpha is
// dropped here without ever being composited (image_decode.h), transparent black is black.
// Readers that fill them with the palette's first entry instead are the exception. A run
// reaching past the right edge loses the pixels beyond it; it does not wrap onto the next row.

// Where the stream enters a row it writes to, in the order rows are stored.
struct RleRowStart {
  std::size_t pos;
  std::uint32_t row;
  std::uint32_t x;
};

// Walks the whole stream without writing pixels: refuses data that ends before the end of the
// picture, and notes where each row begins. One entry per row entered, so memory follows the
// file's size, not the declared one.
std::vector<RleRowStart> index_rle_rows(std::string_view b, const BmpLayout& layout) {
  const bool four = layout.encoding == BmpEncoding::rle4;
  const auto width = static_cast<std::uint64_t>(layout.width);
  const auto height = static_cast<std::uint64_t>(layout.height);
  std::vector<RleRowStart> starts;
  if (layout.pixels_at > b.size())
    fail(RLE_TRUNCATED);
  std::size_t pos = layout.pixels_at;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  starts.push_back({pos, 0, 0});
  while (true) {
    if (b.size() - pos < 2)
      fail(RLE_TRUNCATED);
    const std::uint32_t count = u8(b, pos);
    const std::uint32_t code = u8(b, pos + 1);
    pos += 2;
    if (count != 0) {
      x = std::min(x + count, width);
      continue;
    }
    if (code == 1)
      return starts;
    if (code == 0 || code == 2) {
      std::uint64_t down = 1;
      if (code == 2) {
        if (b.size() - pos < 2)
          fail(RLE_TRUNCATED);
        x = std::min(x + u8(b, pos), width);
        down = u8(b, pos + 1);
        pos += 2;
        if (down == 0)
          continue;
      } else {
        x = 0;
      }
      y += down;
      if (y >= height)
        return starts;
      starts.push_back({pos, static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x)});
      continue;
    }
    // Absolute run: `code` pixels stored as they are, padded to a 16-bit boundary.
    const std::size_t bytes = four ? (code + 1) / 2 : code;
    const std::size_t padded = (bytes + 1) & ~std::size_t{1};
    if (b.size() - pos < padded)
      fail(RLE_TRUNCATED);
    pos += padded;
    x = std::min(x + code, width);
  }
}

// Decodes the row that begins at `start` into dst (already black), up to where the stream leaves
// it.
void decode_rle_row(std::string_view b, const BmpLayout& layout, const RleRowStart& start,
                    const std::vector<std::uint8_t>& palette, std::uint8_t* dst) {
  const bool four = layout.encoding == BmpEncoding::rle4;
  const auto width = static_cast<std::size_t>(layout.width);
  std::size_t pos = start.pos;
  std::size_t x = start.x;
  auto put = [&](unsigned index) {
    if (x < width)
      std::copy_n(&palette[3 * index], 3, dst + 3 * x);
    ++x;
  };
  while (b.size() - pos >= 2) {
    const std::uint32_t count = u8(b, pos);
    const std::uint32_t code = u8(b, pos + 1);
    pos += 2;
    if (count != 0) {
      // An encoded run repeats one index (RLE8) or alternates the byte's two (RLE4).
      const std::size_t n = std::min<std::size_t>(count, x < width ? width - x : 0);
      for (std::size_t i = 0; i < n; ++i)
        put(four ? (i % 2 == 0 ? code >> 4 : code & 0x0F) : code);
      x += count - n;
      continue;
    }
    if (code == 0 || code == 1)
      return;
    if (code == 2) {
      if (b.size() - pos < 2 || u8(b, pos + 1) != 0)
        return;
      x += u8(b, pos);
      pos += 2;
      continue;
    }
    const std::size_t bytes = four ? (code + 1) / 2 : code;
    if (b.size() - pos < bytes)
      return;
    const std::size_t n = std::min<std::size_t>(code, x < width ? width - x : 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t byte = u8(b, pos + (four ? i / 2 : i));
      put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
    }
    x += code - n;
    pos += (bytes + 1) & ~std::size_t{1};
  }
}

void decode_rle(std::string_view b, const BmpLayout& layout, RgbRowSink& sink,
                const std::atomic<bool>* cancel) {
  const std::vector<RleRowStart> starts = index_rle_rows(b, layout);
  const std::vector<std::uint8_t> palette = read_palette(b, layout);
  const auto row_bytes = static_cast<std::size_t>(3 * layout.width);
  const auto [first, end] = start_rows(sink, layout);
  // Row starts are in stored order; a bottom-up file's top row is the last one stored.
  for (long long y = first; y < end; ++y) {
    base::throw_if_cancelled(cancel);
    const auto stored = static_cast<std::uint32_t>(layout.top_down ? y : layout.height - 1 - y);
    std::uint8_t* dst = sink.next_row();
    std::fill_n(dst, row_bytes, 0);
    const auto found =
        std::lower_bound(starts.begin(), starts.end(), stored,
                         [](const RleRowStart& s, std::uint32_t row) { return s.row < row; });
    if (found != starts.end() && found->row == stored)
      decode_rle_row(b, layout, *found, palette, dst);
    sink.row_done();
  }
}

}  // namespace

BmpLayout read_bmp_layout(std::string_view b) {
  if (b.size() < FILE_HEADER_BYTES + 4)
    fail(FILE_TRUNCATED);
  const std::uint32_t header_size = le32(b, FILE_HEADER_BYTES);
  const bool core = header_size == CORE_HEADER_BYTES;
  const bool windows = is_windows_header(header_size);
  const bool os2 = !core && !windows && header_size >= OS2_MIN_HEADER_BYTES &&
                   header_size <= OS2_MAX_HEADER_BYTES;
  if (!core && !windows && !os2)
    fail("The BMP header size " + std::to_string(header_size) + " is not valid.");
  if (b.size() - FILE_HEADER_BYTES < header_size)
    fail(FILE_TRUNCATED);
  const std::size_t h = FILE_HEADER_BYTES;
  // A shortened OS/2 2.x header leaves the fields it stops before at zero.
  auto field32 = [&](std::uint32_t at) { return at + 4 <= header_size ? le32(b, h + at) : 0; };

  BmpLayout layout;
  std::uint32_t compression = BI_RGB;
  std::uint32_t colours_used = 0;
  if (core) {
    // The OS/2 1.x sizes are unsigned 16-bit: there is no top-down variant.
    layout.width = le16(b, h + 4);
    layout.height = le16(b, h + 6);
    layout.bits_per_pixel = static_cast<int>(le16(b, h + 10));
    layout.palette_entry_bytes = 3;
  } else {
    const auto width = static_cast<std::int32_t>(le32(b, h + 4));
    const auto height = static_cast<std::int32_t>(le32(b, h + 8));
    if (width < 0)
      fail("The BMP width " + std::to_string(width) + " is not valid.");
    if (height == INT32_MIN)
      fail("The BMP height " + std::to_string(height) + " is not valid.");
    layout.width = width;
    layout.height = height < 0 ? -static_cast<long long>(height) : height;
    layout.top_down = height < 0;
    layout.bits_per_pixel = static_cast<int>(le16(b, h + 14));
    compression = field32(16);
    colours_used = field32(32);
  }
  check_compression(compression, os2);
  const int bpp = layout.bits_per_pixel;
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    fail("The BMP bit depth " + std::to_string(bpp) + " is not valid.");

  std::size_t headers_end = h + header_size;
  if (compression == BI_RLE8 || compression == BI_RLE4) {
    const int needed = compression == BI_RLE8 ? 8 : 4;
    if (bpp != needed)
      fail("The BMP run-length encoding RLE" + std::to_string(needed) + " needs " +
           std::to_string(needed) + " bits per pixel, not " + std::to_string(bpp) + ".");
    layout.encoding = compression == BI_RLE8 ? BmpEncoding::rle8 : BmpEncoding::rle4;
  } else if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS) {
    if (bpp != 16 && bpp != 32)
      fail("The BMP bit-field layout needs 16 or 32 bits per pixel, not " + std::to_string(bpp) +
           ".");
    // The masks follow a 40-byte header and are part of every longer Windows header. An alpha
    // mask, when there is one, is skipped: alpha is dropped and the stored colours kept.
    std::size_t masks_at = h + INFO_HEADER_BYTES;
    if (header_size == INFO_HEADER_BYTES) {
      headers_end += compression == BI_ALPHABITFIELDS ? 16 : 12;
      if (b.size() < headers_end)
        fail(FILE_TRUNCATED);
    }
    layout.encoding = BmpEncoding::bit_fields;
    layout.masks = {le32(b, masks_at), le32(b, masks_at + 4), le32(b, masks_at + 8)};
    check_mask(layout.masks[0], "red", bpp);
    check_mask(layout.masks[1], "green", bpp);
    check_mask(layout.masks[2], "blue", bpp);
  } else if (bpp <= 8) {
    layout.encoding = BmpEncoding::palette;
  } else if (bpp == 24) {
    layout.encoding = BmpEncoding::bgr24;
  } else {
    layout.encoding = BmpEncoding::bit_fields;
    layout.masks = bpp == 16 ? std::array<std::uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                             : std::array<std::uint32_t, 3>{0xFF0000, 0x00FF00, 0x0000FF};
  }

  layout.pixels_at = le32(b, 10);
  if (layout.pixels_at < headers_end)
    fail("The BMP pixel data offset " + std::to_string(layout.pixels_at) +
         " lies inside the headers.");
  if (bpp <= 8) {
    // The palette holds the colours in use when the header counts them, else all 2 ^ depth; the
    // pixel data (or the file's end) cuts it short when it begins earlier.
    layout.palette_at = headers_end;
    const std::size_t full = std::size_t{1} << bpp;
    const std::size_t declared =
        colours_used != 0 ? std::min<std::size_t>(colours_used, full) : full;
    const std::size_t room = std::min(layout.pixels_at, b.size()) - layout.palette_at;
    layout.palette_entries = std::min(declared, room / layout.palette_entry_bytes);
  }
  return layout;
}

void decode_bmp_rows(std::string_view bytes, const BmpLayout& layout, RgbRowSink& sink,
                     const std::atomic<bool>* cancel) {
  if (layout.encoding == BmpEncoding::rle8 || layout.encoding == BmpEncoding::rle4)
    decode_rle(bytes, layout, sink, cancel);
  else
    decode_uncompressed(bytes, layout, sink, cancel);
}

bool is_bmp(std::string_view bytes) {
  return bytes.size() >= 18 && bytes.substr(0, 2) == "BM";
}

void decode_bmp(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink) {
  const BmpLayout layout = read_bmp_layout(bytes);
  admission.admit(layout.width, layout.height);
  decode_bmp_rows(bytes, layout, sink, admission.cancel());
}

}  // namespace preview

#pragma once
// BMP decoded from its own headers (every header version, bit depth, bit-field layout and
// run-length encoding) into the 8-bit RGB rows of an RgbRowSink.

#include "preview/image/decoder_support.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace preview {

// How the stored pixels become colours.
enum class BmpEncoding { palette, bgr24, bit_fields, rle8, rle4 };

// What the headers of a BMP file declare, checked against each other and the format.
struct BmpLayout {
  long long width = 0;
  long long height = 0;  // the number of rows, whichever way they are stored
  bool top_down = false;
  int bits_per_pixel = 0;
  BmpEncoding encoding = BmpEncoding::palette;
  std::array<std::uint32_t, 3> masks{};  // red, green, blue (bit_fields only)
  std::size_t palette_at = 0;
  std::size_t palette_entries = 0;  // as many as the file holds, at most 2 ^ bits_per_pixel
  std::size_t palette_entry_bytes = 4;
  std::size_t pixels_at = 0;
};

// Reads the file and information headers (and bit-field masks) only, so a declared size costs
// nothing yet. Throws std::runtime_error saying why the file cannot be decoded.
BmpLayout read_bmp_layout(std::string_view bytes);

// Hands the picture of a file whose layout read_bmp_layout gave, its size already checked
// against the pixel limit, to the sink top row first; rows of a bottom-up file are read from the
// end of the pixel data, so no whole picture is held. Pixel data that ends early is refused
// before start(). Throws Cancelled soon after *cancel becomes true.
void decode_bmp_rows(std::string_view bytes, const BmpLayout& layout, RgbRowSink& sink,
                     const std::atomic<bool>* cancel);

// Whether bytes begin with "BM" and are long enough for the file header's fields we read.
bool is_bmp(std::string_view bytes);

// read_bmp_layout, the size admitted, then decode_bmp_rows.
void decode_bmp(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

// PNG through libpng: every chunk must be whole up to IEND, ancillary chunks that cost without
// changing the pixels are never parsed, tRNS is expanded and dropped so stored colours stay.
#include "preview/image/formats/png_decode.h"

#include "preview/image/byte_order.h"

#include <png.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

using byte_order::be32;

// Every chunk must be whole, up to IEND.
void check_png_complete(std::string_view b) {
  std::size_t pos = 8;
  while (true) {
    if (pos + 12 > b.size())
      fail(TRUNCATED);
    const std::uint32_t length = be32(b, pos);
    if (length > 0x7FFFFFFFu)
      fail(TRUNCATED);
    const std::string_view type = b.substr(pos + 4, 4);
    if (b.size() - pos - 12 < length)
      fail(TRUNCATED);
    pos += 12 + static_cast<std::size_t>(length);
    if (type == "IEND")
      return;
  }
}

struct PngReader {
  std::string_view bytes;
  std::size_t pos = 8;  // the signature was checked by the sniffer
  std::string error;
  bool cancelled = false;
  // libpng asked for bytes past the end of the file: reported as a cut file, whatever libpng's
  // own message says.
  bool truncated = false;
};

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader reader;
  // An interlaced picture, whole: it lives here, not in run_png, because a jump out of libpng
  // skips the destructors of run_png's locals.
  QImage interlaced;
  // The one row every row is decoded into when only the verdict is wanted.
  std::vector<std::uint8_t> dropped_row;
  PngDecoder() {
    png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, &reader,
        [](png_structp p, png_const_charp message) {
          static_cast<PngReader*>(png_get_error_ptr(p))->error = message;
          png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    if (png != nullptr)
      info = png_create_info_struct(png);
  }
  ~PngDecoder() { png_destroy_read_struct(&png, &info, nullptr); }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;
};

// Ancillary chunks that libpng would otherwise parse and keep (texts, profiles: some of them
// compressed, so their cost is not bounded by their size). None of them changes the pixels we
// show; tRNS is the one ancillary chunk we need, and it stays.
const png_byte IGNORED_PNG_CHUNKS[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
    "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// Runs between libpng's jumps: as with run_jpeg, nothing with a destructor is created here.
bool run_png(PngDecoder& d, Admission& admission, const std::atomic<bool>* cancel,
             RgbRowSink& sink) {
  png_structp png = d.png;
  png_infop info = d.info;
  if (setjmp(png_jmpbuf(png)) != 0)
    return false;
  png_set_read_fn(png, &d.reader, [](png_structp p, png_bytep data, size_t length) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(p));
    if (r->bytes.size() - r->pos < length) {
      r->truncated = true;
      png_error(p, "the data ends early");
    }
    std::memcpy(data, r->bytes.data() + r->pos, length);
    r->pos += length;
  });
  png_set_sig_bytes(png, 8);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, IGNORED_PNG_CHUNKS,
                              static_cast<int>(sizeof IGNORED_PNG_CHUNKS / 5));
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (admission.probing())
    admission.admit_rows_only(width, height);
  else
    admission.admit(width, height);
  // Palette and grey below 8 bits become 8-bit RGB or grey; a tRNS chunk becomes an alpha
  // channel, which is then dropped without being applied, so the stored colours stay.
  png_set_expand(png);
  png_set_scale_16(png);  // rounded, not truncated
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{3} * width) {
    d.reader.error = "unexpected output layout";
    return false;
  }
  // As with libjpeg, the sink may throw between libpng's calls, never inside them.
  sink.start(static_cast<int>(width), static_cast<int>(height));
  if (admission.probing()) {
    // Every pass's rows into one row: the pixels are dropped, libpng's checks all run, in the
    // full decode's order (nothing past the last row is read there either).
    d.dropped_row.resize(std::size_t{3} * width);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        if (base::cancel_requested(cancel)) {
          d.reader.cancelled = true;
          return false;
        }
        png_read_row(png, d.dropped_row.data(), nullptr);
      }
    return true;
  }
  if (passes == 1) {
    for (png_uint_32 y = 0; y < height; ++y) {
      if (base::cancel_requested(cancel)) {
        d.reader.cancelled = true;
        return false;
      }
      png_read_row(png, sink.next_row(), nullptr);
      sink.row_done();
    }
    return true;
  }
  // An interlaced file fills every row once per pass, libpng merging each pass into the row,
  // so the picture is whole only after the last pass.
  d.interlaced = make_rgb_image(width, height);
  std::uint8_t* const bits = d.interlaced.bits();
  const auto stride = static_cast<std::size_t>(d.interlaced.bytesPerLine());
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      if (base::cancel_requested(cancel)) {
        d.reader.cancelled = true;
        return false;
      }
      png_read_row(png, bits + y * stride, nullptr);
    }
  sink.take_whole(std::move(d.interlaced));
  return true;
}

}  // namespace

void decode_png(std::string_view b, Admission& admission, RgbRowSink& sink) {
  const std::atomic<bool>* const cancel = admission.cancel();
  check_png_complete(b);
  PngDecoder decoder;
  if (decoder.png == nullptr || decoder.info == nullptr)
    fail("Not enough memory to decode the PNG image.");
  decoder.reader.bytes = b;
  if (!run_png(decoder, admission, cancel, sink)) {
    if (decoder.reader.cancelled)
      throw base::Cancelled{};
    if (decoder.reader.truncated)
      fail(TRUNCATED);
    fail("The PNG image cannot be decoded: " + decoder.reader.error + ".");
  }
}

bool is_png(std::string_view bytes) {
  return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8);
}

}  // namespace preview

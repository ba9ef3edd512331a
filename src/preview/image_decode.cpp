// Decoding of the card image with the format libraries themselves (libjpeg-turbo, libpng,
// libwebp, libavif, libtiff, giflib, LittleCMS for Lab colours, ours for BMP), straight into
// 8-bit RGB rows. This file decides which decoder may run (by content, from an allow-list), bounds
// the pixel count from the header before anything is allocated, refuses truncated files that a
// decoder would otherwise hand back half decoded, and drops alpha without ever compositing or
// premultiplying, so the colour stored under a transparent pixel survives. Every step costs time in
// proportion to the bytes or the declared pixels: nothing that a file repeats (markers, scans, text
// chunks) is collected or revisited.

#include "preview/bmp_decode.h"
#include "preview/byte_order.h"
#include "preview/decode_budget.h"
#include "preview/preview_image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <avif/avif.h>
#include <gif_lib.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class ImageKind { jpeg, png, gif, webp, bmp, tiff, avif };

// The format's name in reports ("jpeg").
std::string_view format_id(ImageKind kind) {
  switch (kind) {
    case ImageKind::jpeg:
      return "jpeg";
    case ImageKind::png:
      return "png";
    case ImageKind::gif:
      return "gif";
    case ImageKind::webp:
      return "webp";
    case ImageKind::bmp:
      return "bmp";
    case ImageKind::tiff:
      return "tiff";
    case ImageKind::avif:
      return "avif";
  }
  return {};
}

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

using byte_order::be16;
using byte_order::be32;
using byte_order::le16;
using byte_order::le32;
using byte_order::u8;

bool starts_with(std::string_view b, std::string_view prefix) {
  return b.substr(0, prefix.size()) == prefix;
}

// The format is recognised from magic numbers only; anything not listed here never reaches a
// decoder, whatever plugins are installed.
std::optional<ImageKind> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\xFF\xD8\xFF"sv))
    return ImageKind::jpeg;
  if (starts_with(b, "\x89PNG\r\n\x1A\n"sv))
    return ImageKind::png;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv))
    return ImageKind::gif;
  if (b.size() >= 12 && starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv)
    return ImageKind::webp;
  if (starts_with(b, "BM"sv) && b.size() >= 18)
    return ImageKind::bmp;
  if (starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv) || starts_with(b, "II+\0"sv) ||
      starts_with(b, "MM\0+"sv))
    return ImageKind::tiff;
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp"sv) {
    const avifROData data{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
    if (avifPeekCompatibleFileType(&data))
      return ImageKind::avif;
  }
  return std::nullopt;
}

void check_pixels(long long width, long long height, long long max_pixels) {
  if (width <= 0 || height <= 0)
    fail("The image declares no size.");
  if (width > max_pixels / height)
    fail("The image is too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than the limit of " + std::to_string(max_pixels) + " pixels.");
}

// The pixel limit and the process's decode budget, applied as soon as a decoder knows the size
// and before it allocates anything for the pixels.
class Admission {
 public:
  Admission(long long max_pixels, const std::atomic<bool>* cancel)
      : max_pixels_(max_pixels), cancel_(cancel) {}
  long long max_pixels() const { return max_pixels_; }
  // Refuses a size over the limit. The first one above the small-image size waits for its
  // share of the budget, held until the decode ends.
  void admit(long long width, long long height) {
    check_pixels(width, height, max_pixels_);
    if (!admitted_ && width * height > fetch_limits::SMALL_DECODE_PIXELS)
      lease_ = DecodeBudget::process().acquire(width * height, cancel_);
    admitted_ = true;
  }

 private:
  long long max_pixels_;
  const std::atomic<bool>* cancel_;
  bool admitted_ = false;
  DecodeBudget::Lease lease_;
};

const char* const TRUNCATED = "The image data is truncated or corrupt.";

// libjpeg pads a short stream with grey and reports success, so the stream is walked to its end
// of image marker: segments by their lengths, entropy-coded data up to the next real marker.
// The walk also counts the scans: each one makes the decoder pass over every block of the image,
// so a small file of many near-empty scans would cost far more than its size.
void check_jpeg_complete(std::string_view b) {
  std::size_t pos = 2;
  int scans = 0;
  const std::size_t n = b.size();
  while (true) {
    // Tolerate stray bytes before a marker, as libjpeg does.
    while (pos < n && u8(b, pos) != 0xFF)
      ++pos;
    while (pos < n && u8(b, pos) == 0xFF)
      ++pos;
    if (pos >= n)
      fail(TRUNCATED);
    const std::uint32_t marker = u8(b, pos++);
    if (marker == 0xD9)
      return;
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
      continue;
    if (pos + 2 > n)
      fail(TRUNCATED);
    const std::size_t length = be16(b, pos);
    if (length < 2 || pos + length > n)
      fail(TRUNCATED);
    pos += length;
    if (marker != 0xDA)
      continue;
    if (++scans > fetch_limits::MAX_JPEG_SCANS)
      fail("The JPEG image has too many scans (more than " +
           std::to_string(fetch_limits::MAX_JPEG_SCANS) + ").");
    // Entropy-coded data: 0xFF 0x00 is a stuffed byte and 0xFF 0xD0-0xD7 a restart marker.
    while (true) {
      const void* hit = std::memchr(b.data() + pos, 0xFF, n - pos);
      if (hit == nullptr)
        fail(TRUNCATED);
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
      if (pos + 1 >= n)
        fail(TRUNCATED);
      const std::uint32_t next = u8(b, pos + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
        continue;
      }
      if (next == 0xFF) {
        ++pos;
        continue;
      }
      break;
    }
  }
}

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

// The RIFF container states its own length.
void check_webp_complete(std::string_view b) {
  if (b.size() - 8 < le32(b, 4))
    fail(TRUNCATED);
}

// What the GIF reader needs checked first (the screen and first frame sizes, the first frame's data
// complete) and the screen's background colour.
struct GifFirstFrame {
  long long screen_width = 0;
  long long screen_height = 0;
  long long x = 0, y = 0, width = 0, height = 0;
  QRgb background = qRgb(0, 0, 0);
};

// Skips a colour table of the size given by the low bits of a flags byte.
std::size_t skip_palette(std::string_view b, std::size_t pos, std::uint32_t flags) {
  const std::size_t bytes = (std::size_t{2} << (flags & 7)) * 3;
  if (b.size() - pos < bytes)
    fail(TRUNCATED);
  return pos + bytes;
}

// Skips a chain of data sub-blocks; the chain must end with its zero-length block.
std::size_t skip_sub_blocks(std::string_view b, std::size_t pos) {
  while (true) {
    if (pos >= b.size())
      fail(TRUNCATED);
    const std::size_t length = u8(b, pos);
    ++pos;
    if (length == 0)
      return pos;
    if (b.size() - pos < length)
      fail(TRUNCATED);
    pos += length;
  }
}

GifFirstFrame parse_gif(std::string_view b) {
  GifFirstFrame gif;
  if (b.size() < 13)
    fail(TRUNCATED);
  gif.screen_width = le16(b, 6);
  gif.screen_height = le16(b, 8);
  const std::uint32_t screen_flags = u8(b, 10);
  std::size_t pos = 13;
  if (screen_flags & 0x80) {
    pos = skip_palette(b, pos, screen_flags);
    const std::size_t entries = std::size_t{2} << (screen_flags & 7);
    const std::size_t bg = u8(b, 11);
    if (bg < entries)
      gif.background =
          qRgb(static_cast<int>(u8(b, 13 + 3 * bg)), static_cast<int>(u8(b, 14 + 3 * bg)),
               static_cast<int>(u8(b, 15 + 3 * bg)));
  }
  while (true) {
    if (pos >= b.size())
      fail(TRUNCATED);
    const std::uint32_t introducer = u8(b, pos++);
    if (introducer == 0x21) {
      if (pos >= b.size())
        fail(TRUNCATED);
      ++pos;  // label
      pos = skip_sub_blocks(b, pos);
    } else if (introducer == 0x2C) {
      if (b.size() - pos < 10)
        fail(TRUNCATED);
      gif.x = le16(b, pos);
      gif.y = le16(b, pos + 2);
      gif.width = le16(b, pos + 4);
      gif.height = le16(b, pos + 6);
      const std::uint32_t image_flags = u8(b, pos + 8);
      pos += 9;
      if (image_flags & 0x80)
        pos = skip_palette(b, pos, image_flags);
      if (pos >= b.size())
        fail(TRUNCATED);
      ++pos;  // LZW minimum code size
      skip_sub_blocks(b, pos);
      return gif;
    } else {
      fail(introducer == 0x3B ? "The GIF image holds no picture." : TRUNCATED);
    }
  }
}

// Thrown between rows when the caller has asked the work to stop.
void check_cancel(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
    throw ImageWorkAbandoned();
}

// A fresh RGB image of the declared size, already checked against the pixel limit.
QImage make_rgb_image(long long width, long long height) {
  QImage out(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (out.isNull())
    fail("Not enough memory for the decoded image.");
  return out;
}

// Keeps the colour of each four-byte pixel and drops its fourth byte (alpha), never applying it.
void copy_rgb_of_rgba(const std::uint8_t* rgba, std::uint8_t* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
}

// A 16-bit sample as 8 bits, rounded to the nearest level rather than cut to its high byte: the
// rule for every 16-bit source (libpng's scaling, used for PNG, gives the same values).
std::uint8_t scale_16_to_8(std::uint32_t v) {
  return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

// The rows of a decoder that makes the whole picture at once.
void hand_over(QImage image, RgbRowSink& sink) {
  sink.start(image.width(), image.height());
  sink.take_whole(std::move(image));
}

// ---- JPEG (libjpeg-turbo) ----
//
// libjpeg reports fatal errors through a callback that must not return; it jumps back to the
// decoding function, which then throws. Only this file's plain structs live across the jump.
struct JpegErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool cancelled = false;
};

struct JpegProgress {
  jpeg_progress_mgr mgr{};
  const std::atomic<bool>* cancel = nullptr;
};

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegErrors errors;
  JpegProgress progress;
  std::vector<std::uint8_t> cmyk_row;
  JpegDecoder() {
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = [](j_common_ptr common) {
      auto* e = reinterpret_cast<JpegErrors*>(common->err);
      (*common->err->format_message)(common, e->message);
      std::longjmp(e->jump, 1);
    };
    // Warnings (corrupt entropy data and the like) are not printed; completeness is checked
    // separately before decoding starts.
    errors.mgr.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&info);
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&info); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// Adobe CMYK as Photoshop writes it stores every channel inverted; this is the plain conversion
// of such values to RGB, rounded.
std::uint8_t inverted_cmyk_channel(unsigned stored_colour, unsigned stored_k) {
  const unsigned t = (255 - stored_colour) * stored_k + 128;
  return static_cast<std::uint8_t>(stored_k - (((t >> 8) + t) >> 8));
}

// Runs between the jumps of libjpeg: on an error it returns false with d.errors.message set.
// Nothing with a destructor is created here (buffers live in d), so a jump out of libjpeg
// leaves nothing behind.
bool run_jpeg(JpegDecoder& d, std::string_view b, Admission& admission,
              const std::atomic<bool>* cancel, RgbRowSink& sink) {
  if (setjmp(d.errors.jump) != 0)
    return false;
  jpeg_decompress_struct& info = d.info;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(b.data()),
               static_cast<unsigned long>(b.size()));
  // No jpeg_save_markers: comments and application markers are skipped in constant time each,
  // and libjpeg reads the Adobe marker (for the CMYK inversion) by itself.
  jpeg_read_header(&info, TRUE);
  admission.admit(info.image_width, info.image_height);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults, stated because the pixels must not change with a library's choice: the
  // accurate integer transform and smooth chroma upsampling.
  info.dct_method = JDCT_ISLOW;
  info.do_fancy_upsampling = TRUE;
  d.progress.cancel = cancel;
  d.progress.mgr.progress_monitor = [](j_common_ptr common) {
    // Called while a progressive file's scans are read and between output rows.
    const auto* p = reinterpret_cast<JpegProgress*>(common->progress);
    if (p->cancel != nullptr && p->cancel->load(std::memory_order_relaxed)) {
      auto* e = reinterpret_cast<JpegErrors*>(common->err);
      e->cancelled = true;
      std::longjmp(e->jump, 1);
    }
  };
  info.progress = &d.progress.mgr;
  jpeg_start_decompress(&info);
  if (info.output_width != info.image_width || info.output_height != info.image_height ||
      info.output_components != (cmyk ? 4 : 3)) {
    std::snprintf(d.errors.message, sizeof d.errors.message, "unexpected output layout");
    return false;
  }
  // The sink may throw (out of memory, abandoned): that leaves through this frame only, never
  // through libjpeg's.
  sink.start(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  // Rows the sink does not need: those above are entropy-decoded only (the data is sequential),
  // those below not at all.
  const std::pair<int, int> wanted = sink.rows_wanted();
  const JDIMENSION first = std::clamp<JDIMENSION>(
      static_cast<JDIMENSION>(std::max(wanted.first, 0)), 0, info.output_height);
  const JDIMENSION end = std::clamp<JDIMENSION>(static_cast<JDIMENSION>(std::max(wanted.second, 0)),
                                                first, info.output_height);
  if (first > 0) {
    if (jpeg_skip_scanlines(&info, first) != first) {
      std::snprintf(d.errors.message, sizeof d.errors.message, "rows cannot be skipped");
      return false;
    }
    sink.skip_rows(static_cast<int>(first));
  }
  if (cmyk)
    d.cmyk_row.resize(std::size_t{4} * info.output_width);
  std::uint8_t* const cmyk_row = d.cmyk_row.data();
  while (info.output_scanline < end) {
    std::uint8_t* row = sink.next_row();
    JSAMPROW target = cmyk ? cmyk_row : row;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk)
      for (JDIMENSION x = 0; x < info.output_width; ++x) {
        const std::uint8_t* s = &cmyk_row[4 * x];
        row[3 * x] = inverted_cmyk_channel(s[0], s[3]);
        row[3 * x + 1] = inverted_cmyk_channel(s[1], s[3]);
        row[3 * x + 2] = inverted_cmyk_channel(s[2], s[3]);
      }
    sink.row_done();
  }
  return true;
}

bool read_jpeg_header(JpegDecoder& d, std::string_view b) {
  if (setjmp(d.errors.jump) != 0)
    return false;
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(b.data()),
               static_cast<unsigned long>(b.size()));
  return jpeg_read_header(&d.info, TRUE) == JPEG_HEADER_OK;
}

void decode_jpeg(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                 RgbRowSink& sink) {
  check_jpeg_complete(b);
  JpegDecoder decoder;
  if (!run_jpeg(decoder, b, admission, cancel, sink)) {
    if (decoder.errors.cancelled)
      throw ImageWorkAbandoned();
    fail(std::string("The JPEG image cannot be decoded: ") + decoder.errors.message + ".");
  }
}

// ---- PNG (libpng) ----

struct PngReader {
  std::string_view bytes;
  std::size_t pos = 8;  // the signature was checked by the sniffer
  std::string error;
  bool cancelled = false;
};

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader reader;
  // An interlaced picture, whole: it lives here, not in run_png, because a jump out of libpng
  // skips the destructors of run_png's locals.
  QImage interlaced;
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
    if (r->bytes.size() - r->pos < length)
      png_error(p, "truncated");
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
  if (passes == 1) {
    for (png_uint_32 y = 0; y < height; ++y) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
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
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        d.reader.cancelled = true;
        return false;
      }
      png_read_row(png, bits + y * stride, nullptr);
    }
  sink.take_whole(std::move(d.interlaced));
  return true;
}

void decode_png(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                RgbRowSink& sink) {
  check_png_complete(b);
  PngDecoder decoder;
  if (decoder.png == nullptr || decoder.info == nullptr)
    fail("Not enough memory to decode the PNG image.");
  decoder.reader.bytes = b;
  if (!run_png(decoder, admission, cancel, sink)) {
    if (decoder.reader.cancelled)
      throw ImageWorkAbandoned();
    if (decoder.reader.error == "truncated")
      fail(TRUNCATED);
    fail("The PNG image cannot be decoded: " + decoder.reader.error + ".");
  }
}

// ---- WebP (libwebp) ----

struct WebpIncremental {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
struct WebpDemuxer {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The canvas after the first frame. That frame is a key frame drawn on a transparent black
// canvas without blending, so the canvas is its pixels (stored colours under alpha kept) inside
// its rectangle and black around it: only the frame is decoded, and the canvas is made row by
// row, never held whole.
void decode_animated_webp(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                          RgbRowSink& sink) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
  std::unique_ptr<WebPDemuxer, WebpDemuxer> demux(WebPDemux(&data));
  if (!demux)
    fail("The WebP image cannot be decoded.");
  const long long canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const long long canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  admission.admit(canvas_width, canvas_height);
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
    fail("The WebP image holds no picture.");
  struct Release {
    WebPIterator* it;
    ~Release() { WebPDemuxReleaseIterator(it); }
  } release{&frame};
  // The demuxer has checked that the frame lies inside the canvas.
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      frame.x_offset + frame.width > canvas_width || frame.y_offset + frame.height > canvas_height)
    fail("The WebP image cannot be decoded.");
  check_cancel(cancel);
  const auto frame_stride = static_cast<std::size_t>(3) * static_cast<std::size_t>(frame.width);
  std::vector<std::uint8_t> pixels;
  try {
    pixels.resize(frame_stride * static_cast<std::size_t>(frame.height));
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    fail("The WebP decoder cannot start.");
  config.output.colorspace = MODE_RGB;  // alpha left out, never applied
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(frame_stride);
  config.output.u.RGBA.size = pixels.size();
  const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  if (status != VP8_STATUS_OK)
    fail("The WebP image cannot be decoded (error " + std::to_string(status) + ").");
  const auto width = static_cast<int>(canvas_width);
  const auto height = static_cast<int>(canvas_height);
  sink.start(width, height);
  for (int y = 0; y < height; ++y) {
    if ((y & 255) == 0)
      check_cancel(cancel);
    std::uint8_t* row = sink.next_row();
    std::memset(row, 0, static_cast<std::size_t>(3) * static_cast<std::size_t>(width));
    if (y >= frame.y_offset && y < frame.y_offset + frame.height)
      std::memcpy(row + static_cast<std::size_t>(3) * static_cast<std::size_t>(frame.x_offset),
                  &pixels[frame_stride * static_cast<std::size_t>(y - frame.y_offset)],
                  frame_stride);
    sink.row_done();
  }
}

void decode_webp(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                 RgbRowSink& sink) {
  check_webp_complete(b);
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK)
    fail("The WebP image cannot be read.");
  if (features.has_animation)
    return decode_animated_webp(b, admission, cancel, sink);
  admission.admit(features.width, features.height);
  QImage out = make_rgb_image(features.width, features.height);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    fail("The WebP decoder cannot start.");
  // Straight into the image's rows; plain RGB output leaves alpha out without applying it.
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.bits();
  config.output.u.RGBA.stride = static_cast<int>(out.bytesPerLine());
  config.output.u.RGBA.size = static_cast<std::size_t>(out.sizeInBytes());
  std::unique_ptr<WebPIDecoder, WebpIncremental> decoder(WebPIDecode(nullptr, 0, &config));
  if (!decoder)
    fail("The WebP decoder cannot start.");
  // Fed in slices so that a closed window is noticed between them.
  constexpr std::size_t SLICE = 256 * 1024;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (std::size_t pos = 0; pos < b.size() && status == VP8_STATUS_SUSPENDED; pos += SLICE) {
    check_cancel(cancel);
    status = WebPIAppend(decoder.get(), data + pos, std::min(SLICE, b.size() - pos));
  }
  if (status == VP8_STATUS_SUSPENDED)
    fail(TRUNCATED);
  if (status != VP8_STATUS_OK)
    fail("The WebP image cannot be decoded (error " + std::to_string(status) + ").");
  hand_over(std::move(out), sink);
}

// ---- AVIF (libavif) ----

struct AvifDecoderDeleter {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};

QImage decode_avif(std::string_view b, Admission& admission) {
  std::unique_ptr<avifDecoder, AvifDecoderDeleter> decoder(avifDecoderCreate());
  if (!decoder)
    fail("Not enough memory to decode the AVIF image.");
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  decoder->imageSizeLimit = static_cast<std::uint32_t>(
      std::clamp<long long>(admission.max_pixels(), 1, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
  auto check = [](avifResult result) {
    if (result != AVIF_RESULT_OK)
      fail(std::string("The AVIF image cannot be decoded: ") + avifResultToString(result) + ".");
  };
  check(avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const std::uint8_t*>(b.data()),
                               b.size()));
  check(avifDecoderParse(decoder.get()));
  admission.admit(decoder->image->width, decoder->image->height);
  check(avifDecoderNextImage(decoder.get()));
  const avifImage* image = decoder->image;
  admission.admit(image->width, image->height);
  QImage out = make_rgb_image(image->width, image->height);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.depth = 8;
  if (image->alphaPlane == nullptr) {
    rgb.format = AVIF_RGB_FORMAT_RGB;
    rgb.pixels = out.bits();
    rgb.rowBytes = static_cast<std::uint32_t>(out.bytesPerLine());
    check(avifImageYUVToRGB(image, &rgb));
    return out;
  }
  // Asked for RGB, libavif would multiply the colours by alpha first. Asked for RGBA in the
  // file's own alpha convention, it leaves them as stored; the alpha is then dropped.
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.alphaPremultiplied = image->alphaPremultiplied;
  std::vector<std::uint8_t> rgba;
  try {
    rgba.resize(std::size_t{4} * image->width * image->height);
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
  rgb.pixels = rgba.data();
  rgb.rowBytes = 4 * image->width;
  check(avifImageYUVToRGB(image, &rgb));
  for (int y = 0; y < out.height(); ++y)
    copy_rgb_of_rgba(&rgba[std::size_t{4} * image->width * static_cast<std::size_t>(y)],
                     out.scanLine(y), image->width);
  return out;
}

// ---- TIFF (libtiff) ----

struct TiffSource {
  std::string_view bytes;
  toff_t pos = 0;
  std::string error;
};

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

TIFF* open_tiff(TiffSource& source) {
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options)
    fail("Not enough memory to decode the TIFF image.");
  // Per-file handlers: nothing is printed, and the first error is kept for the description.
  TIFFOpenOptionsSetErrorHandlerExtR(
      options.get(),
      [](TIFF*, void* user, const char*, const char* format, va_list args) {
        auto* s = static_cast<TiffSource*>(user);
        if (s->error.empty()) {
          char text[512];
          std::vsnprintf(text, sizeof text, format, args);
          s->error = text;
        }
        return 1;
      },
      &source);
  TIFFOpenOptionsSetWarningHandlerExtR(
      options.get(), [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  // One allocation may not exceed what the largest allowed image needs as RGBA.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                      static_cast<tmsize_t>(fetch_limits::MAX_IMAGE_PIXELS) * 4);
  return TIFFClientOpenExt(
      "image", "rm", &source,
      [](thandle_t h, void* buf, tmsize_t size) -> tmsize_t {
        auto* s = static_cast<TiffSource*>(h);
        const toff_t left = s->pos < s->bytes.size() ? s->bytes.size() - s->pos : 0;
        const auto n = static_cast<std::size_t>(std::min<toff_t>(left, static_cast<toff_t>(size)));
        std::memcpy(buf, s->bytes.data() + s->pos, n);
        s->pos += n;
        return static_cast<tmsize_t>(n);
      },
      [](thandle_t, void*, tmsize_t) -> tmsize_t { return -1; },
      [](thandle_t h, toff_t offset, int whence) -> toff_t {
        auto* s = static_cast<TiffSource*>(h);
        const toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
        s->pos = base + offset;
        return s->pos;
      },
      [](thandle_t) { return 0; },
      [](thandle_t h) -> toff_t { return static_cast<TiffSource*>(h)->bytes.size(); },
      [](thandle_t, void**, toff_t*) { return 0; }, [](thandle_t, void*, toff_t) {}, options.get());
}

// A colour stored premultiplied by its alpha (both at the same depth, max = 2^bits - 1), as
// the 8-bit straight colour, rounded and clamped. Under alpha 0 nothing is left to divide: the
// stored value is kept, as it is for every other kind of alpha.
std::uint8_t unpremultiply(std::uint32_t colour, std::uint32_t alpha, std::uint32_t max) {
  if (alpha == 0)
    return max == 255 ? static_cast<std::uint8_t>(colour) : scale_16_to_8(colour);
  const std::uint64_t straight =
      (std::uint64_t{colour} * 255 * 2 + alpha) / (std::uint64_t{alpha} * 2);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(straight, 255));
}

struct LcmsProfileClose {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct LcmsTransformDelete {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};

// How the samples of a layout read straight from its strips or tiles become RGB.
enum class TiffColour { grey, rgb, cielab, icclab };

struct TiffLayout {
  TiffColour colour = TiffColour::rgb;
  bool min_is_white = false;
  int bits = 8;                // 8 or 16 per sample
  int samples = 3;             // per pixel, colour and extra
  bool premultiplied = false;  // the first extra sample is an associated alpha
};

// The layouts read here rather than through libtiff's RGBA reader: every whole-byte grey, RGB
// and Lab picture of interleaved samples. The RGBA reader cuts 16-bit grey to its high byte,
// leaves associated alpha applied and converts Lab with its own approximate formulas; it stays
// in use for the rest (palettes, bilevel, YCbCr, CMYK, separate planes).
std::optional<TiffLayout> direct_tiff_layout(TIFF* tif) {
  std::uint16_t photometric = 0, bits = 0, samples = 0, planar = 0, format = 0;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    return std::nullopt;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TiffLayout layout;
  int colour_samples = 3;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      layout.colour = TiffColour::grey;
      layout.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
      colour_samples = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.colour = TiffColour::rgb;
      break;
    case PHOTOMETRIC_CIELAB:
      layout.colour = TiffColour::cielab;
      break;
    case PHOTOMETRIC_ICCLAB:
      layout.colour = TiffColour::icclab;
      break;
    default:
      return std::nullopt;
  }
  // Signed CIELab a* and b* are stored under the unsigned sample format as the TIFF rules ask.
  if ((bits != 8 && bits != 16) || samples < colour_samples ||
      (planar != PLANARCONFIG_CONTIG && samples > 1) || format != SAMPLEFORMAT_UINT)
    return std::nullopt;
  layout.bits = bits;
  layout.samples = samples;
  std::uint16_t extra_count = 0;
  const std::uint16_t* extra = nullptr;
  if (samples > colour_samples && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) &&
      extra_count > 0)
    layout.premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA &&
                           layout.colour != TiffColour::cielab &&
                           layout.colour != TiffColour::icclab;
  return layout;
}

// Lab to sRGB with LittleCMS, the colour management the common imaging libraries use: a Lab
// profile of the D50 white the TIFF rules fix, perceptual intent (for a matrix-shaper sRGB,
// the same as relative colorimetric). Samples are first put in LittleCMS's own encoding: 8-bit
// L 0-255 and a*, b* offset by 128; 16-bit L 0-65535 and a*, b* of 257 steps per unit, offset
// by 128 units. LittleCMS's optimised form interpolates a coarse table and is off by a few
// levels (white comes out 254, 255, 254), so the exact pipeline runs instead, once per distinct
// colour seen lately: a small table of recent colours spares it on repeated ones.
class LabToSrgb {
 public:
  LabToSrgb(const TiffLayout& layout, std::uint32_t width) : layout_(layout) {
    const std::unique_ptr<void, LcmsProfileClose> lab(cmsCreateLab4Profile(nullptr));
    const std::unique_ptr<void, LcmsProfileClose> srgb(cmsCreate_sRGBProfile());
    if (!lab || !srgb)
      fail("Not enough memory to convert the TIFF image's colours.");
    transform_.reset(cmsCreateTransform(lab.get(), layout.bits == 8 ? TYPE_Lab_8 : TYPE_Lab_16,
                                        srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL,
                                        cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    if (!transform_)
      fail("The TIFF image's Lab colours cannot be converted.");
    lab_row_.resize(std::size_t{3} * width * (layout.bits / 8));
    recent_.assign(RECENT, Recent{~std::uint64_t{0}, {}});
  }
  void convert(const std::uint8_t* samples, std::uint8_t* rgb, std::uint32_t width) {
    const std::size_t step = layout_.samples;
    const bool signed_ab = layout_.colour == TiffColour::cielab;
    if (layout_.bits == 8) {
      std::uint8_t* lab = lab_row_.data();
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* s = samples + step * x;
        lab[3 * x] = s[0];
        lab[3 * x + 1] = signed_ab ? static_cast<std::uint8_t>(s[1] ^ 0x80) : s[1];
        lab[3 * x + 2] = signed_ab ? static_cast<std::uint8_t>(s[2] ^ 0x80) : s[2];
      }
    } else {
      auto* lab = reinterpret_cast<std::uint16_t*>(lab_row_.data());
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint16_t s[3];
        std::memcpy(s, samples + 2 * step * x, sizeof s);
        lab[3 * x] = s[0];
        for (int c = 1; c < 3; ++c) {
          // CIELab: a signed count of 1/256 units; ICCLab: unsigned, 0x8000 being zero. Both
          // become (units + 128) * 257, rounded.
          const std::int32_t units256 = signed_ab ? static_cast<std::int16_t>(s[c])
                                                  : static_cast<std::int32_t>(s[c]) - 0x8000;
          const std::int64_t v = ((std::int64_t{units256} + 128 * 256) * 257 + 128) / 256;
          lab[3 * x + c] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
        }
      }
    }
    const std::size_t sample_bytes = layout_.bits / 8;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* lab = &lab_row_[3 * sample_bytes * x];
      std::uint64_t key = 0;
      std::memcpy(&key, lab, 3 * sample_bytes);
      Recent& slot = recent_[(key * 0x9E3779B97F4A7C15u) >> (64 - RECENT_BITS)];
      if (slot.key != key) {
        cmsDoTransform(transform_.get(), lab, slot.rgb, 1);
        slot.key = key;
      }
      std::memcpy(rgb + 3 * std::size_t{x}, slot.rgb, 3);
    }
  }

 private:
  static constexpr int RECENT_BITS = 16;
  static constexpr std::size_t RECENT = std::size_t{1} << RECENT_BITS;
  struct Recent {
    std::uint64_t key;  // the Lab sample bytes; all ones (no Lab encoding of 6 bytes) when empty
    std::uint8_t rgb[3];
  };
  std::vector<Recent> recent_;
  TiffLayout layout_;
  std::unique_ptr<void, LcmsTransformDelete> transform_;
  std::vector<std::uint8_t> lab_row_;
};

// One row of grey or RGB samples (at the layout's depth, in the machine's byte order) as RGB.
void tiff_row_to_rgb(const TiffLayout& layout, const std::uint8_t* samples, std::uint8_t* rgb,
                     std::uint32_t width) {
  const std::size_t step = layout.samples;
  const int colours = layout.colour == TiffColour::grey ? 1 : 3;
  if (layout.bits == 8 && !layout.premultiplied && !layout.min_is_white) {
    // The common 8-bit layouts, without the general loop's choices at every sample.
    if (colours == 3) {
      for (std::uint32_t x = 0; x < width; ++x, samples += step, rgb += 3) {
        rgb[0] = samples[0];
        rgb[1] = samples[1];
        rgb[2] = samples[2];
      }
    } else {
      for (std::uint32_t x = 0; x < width; ++x, samples += step, rgb += 3)
        rgb[0] = rgb[1] = rgb[2] = samples[0];
    }
    return;
  }
  const std::uint32_t max = layout.bits == 8 ? 255 : 65535;
  auto sample = [&](std::size_t i) -> std::uint32_t {
    if (layout.bits == 8)
      return samples[i];
    std::uint16_t v;
    std::memcpy(&v, samples + 2 * i, 2);
    return v;
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::size_t at = step * x;
    std::uint8_t out[3];
    for (int c = 0; c < colours; ++c) {
      const std::uint32_t v = sample(at + static_cast<std::size_t>(c));
      if (layout.premultiplied)
        out[c] = unpremultiply(v, sample(at + static_cast<std::size_t>(colours)), max);
      else
        out[c] = layout.bits == 8 ? static_cast<std::uint8_t>(v) : scale_16_to_8(v);
      if (layout.min_is_white)
        out[c] = static_cast<std::uint8_t>(255 - out[c]);
    }
    if (colours == 1)
      out[1] = out[2] = out[0];
    std::memcpy(rgb + 3 * std::size_t{x}, out, 3);
  }
}

// Strips larger than this are read a row at a time rather than whole.
constexpr std::size_t LARGE_TIFF_STRIP_BYTES = 4u << 20;

// The decoded samples of one strip, produced a piece at a time from the file's bytes: stored as
// they are, or deflated (the zlib stream libtiff writes for both deflate codes).
class TiffStripPieces {
 public:
  TiffStripPieces(std::string_view stored, bool deflated) : stored_(stored), deflated_(deflated) {
    if (deflated_) {
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
      stream_.avail_in = 0;
      if (inflateInit(&stream_) != Z_OK)
        fail("Not enough memory to decode the TIFF image.");
    }
  }
  ~TiffStripPieces() {
    if (deflated_)
      inflateEnd(&stream_);
  }
  TiffStripPieces(const TiffStripPieces&) = delete;
  TiffStripPieces& operator=(const TiffStripPieces&) = delete;

  // Fills out with the next size bytes; false when the strip holds fewer.
  bool read(std::uint8_t* out, std::size_t size) {
    if (!deflated_) {
      if (stored_.size() - used_ < size)
        return false;
      std::memcpy(out, stored_.data() + used_, size);
      used_ += size;
      return true;
    }
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        // zlib counts its input in 32 bits: a strip is handed over a gigabyte at most at a time.
        const std::size_t give = std::min<std::size_t>(stored_.size() - used_, 1u << 30);
        stream_.avail_in = static_cast<uInt>(give);
        used_ += give;
      }
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END)
        return stream_.avail_out == 0;
      if (status != Z_OK &&
          !(status == Z_BUF_ERROR && stream_.avail_in == 0 && used_ < stored_.size()))
        return false;
    }
    return true;
  }

 private:
  std::string_view stored_;
  bool deflated_;
  std::size_t used_ = 0;
  z_stream stream_{};
};

// Whether the strips can be read by TiffStripPieces: stored or deflated, with no predictor or
// the horizontal one, bits in the usual order.
bool tiff_strips_in_pieces(TIFF* tif) {
  std::uint16_t compression = 0, predictor = 0, fill_order = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_DEFLATE &&
      compression != COMPRESSION_ADOBE_DEFLATE)
    return false;
  if (compression != COMPRESSION_NONE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  return fill_order == FILLORDER_MSB2LSB &&
         (compression == COMPRESSION_NONE || predictor == PREDICTOR_NONE ||
          predictor == PREDICTOR_HORIZONTAL);
}

// Samples in pieces of about this many bytes between the strip and the sink's row.
constexpr std::size_t TIFF_PIECE_BYTES = 64u << 10;

using TiffConvert = std::function<void(const std::uint8_t*, std::uint8_t*, std::uint32_t)>;

// Every strip through TiffStripPieces, each row converted into the sink's row a piece at a time.
void read_tiff_strips_in_pieces(TIFF* tif, const TiffLayout& layout, std::string_view file,
                                std::uint32_t width, std::uint32_t height,
                                const std::atomic<bool>* cancel, RgbRowSink& sink,
                                const TiffConvert& convert,
                                const std::function<void(const char*)>& cannot) {
  std::uint16_t compression = 0, predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
  const std::size_t samples = static_cast<std::size_t>(layout.samples);
  const std::size_t pixel_bytes = samples * static_cast<std::size_t>(layout.bits / 8);
  const std::uint32_t piece_pixels =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, TIFF_PIECE_BYTES / pixel_bytes));
  const bool swap16 = layout.bits == 16 && TIFFIsByteSwapped(tif);
  const bool differenced = predictor == PREDICTOR_HORIZONTAL;
  std::vector<std::uint8_t> piece(pixel_bytes * piece_pixels);
  std::vector<std::uint8_t> last(pixel_bytes);  // the row's previous pixel, for the predictor
  sink.start(static_cast<int>(width), static_cast<int>(height));
  for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
    check_cancel(cancel);
    const std::uint32_t strip = TIFFComputeStrip(tif, y, 0);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, strip);
    const std::uint64_t count = TIFFGetStrileByteCount(tif, strip);
    // A strip that runs past the end of the file is a cut file, refused like libtiff does.
    if (count == 0 || offset > file.size() || count > file.size() - offset)
      cannot("decoded");
    TiffStripPieces pieces(file.substr(offset, count), compression != COMPRESSION_NONE);
    const std::uint32_t rows = std::min(rows_per_strip, height - y);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* const row = sink.next_row();
      for (std::uint32_t x = 0; x < width; x += piece_pixels) {
        check_cancel(cancel);
        const std::uint32_t n = std::min(piece_pixels, width - x);
        std::uint8_t* const p = piece.data();
        if (!pieces.read(p, pixel_bytes * n))
          cannot("decoded");
        if (swap16)
          TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(p), samples * n);
        if (differenced) {
          // Each sample was stored as its difference from the same sample of the pixel before,
          // within the row; the first pixel of a row as it is.
          const std::size_t total = samples * n;
          if (layout.bits == 8) {
            const std::uint8_t* before = x == 0 ? nullptr : last.data();
            for (std::size_t i = 0; i < total; ++i) {
              if (i >= samples)
                p[i] = static_cast<std::uint8_t>(p[i] + p[i - samples]);
              else if (before != nullptr)
                p[i] = static_cast<std::uint8_t>(p[i] + before[i]);
            }
          } else {
            auto at = [](const std::uint8_t* q) {
              std::uint16_t v;
              std::memcpy(&v, q, 2);
              return v;
            };
            for (std::size_t i = x == 0 ? samples : 0; i < total; ++i) {
              const std::uint16_t before =
                  i >= samples ? at(p + 2 * (i - samples)) : at(last.data() + 2 * i);
              const auto v = static_cast<std::uint16_t>(at(p + 2 * i) + before);
              std::memcpy(p + 2 * i, &v, 2);
            }
          }
          std::memcpy(last.data(), p + pixel_bytes * (n - 1), pixel_bytes);
        }
        convert(p, row + 3 * std::size_t{x}, n);
      }
      sink.row_done();
    }
  }
}

// Reads a layout of interleaved whole-byte samples band by band (a strip, or a row of tiles),
// each row converted into the sink.
void read_tiff_direct(TIFF* tif, const TiffLayout& layout, std::string_view file,
                      std::uint32_t width, std::uint32_t height, const std::atomic<bool>* cancel,
                      RgbRowSink& sink, const std::function<void(const char*)>& cannot) {
  const auto pixel_bytes = static_cast<std::size_t>(layout.samples * (layout.bits / 8));
  const std::size_t row_bytes = pixel_bytes * width;
  std::optional<LabToSrgb> lab;
  if (layout.colour == TiffColour::cielab || layout.colour == TiffColour::icclab)
    lab.emplace(layout, width);
  const TiffConvert convert_pixels = [&](const std::uint8_t* samples, std::uint8_t* rgb,
                                         std::uint32_t count) {
    if (lab)
      lab->convert(samples, rgb, count);
    else
      tiff_row_to_rgb(layout, samples, rgb, count);
  };
  auto convert = [&](const std::uint8_t* samples, std::uint8_t* rgb) {
    convert_pixels(samples, rgb, width);
  };
  std::vector<std::uint8_t> band;
  auto allocate = [&](std::size_t bytes) {
    try {
      band.resize(bytes);
    } catch (const std::bad_alloc&) {
      fail("Not enough memory for the decoded image.");
    }
  };
  if (!TIFFIsTiled(tif)) {
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    const bool large = row_bytes * rows_per_strip > LARGE_TIFF_STRIP_BYTES;
    const bool plain_rgb = layout.colour == TiffColour::rgb && layout.bits == 8 &&
                           layout.samples == 3 && !layout.min_is_white;
    if (large && !plain_rgb && tiff_strips_in_pieces(tif)) {
      // libtiff hands over no less than a row of samples, up to 8 bytes a pixel beside the
      // sink's 3: 550 MB at its peak for a 50,000,000 x 1 row of 16-bit RGBA. Read from the
      // file's bytes and inflated a piece at a time, the samples cost only the sink's row (160
      // MB), and the time no more than libtiff's (zlib in pieces against libdeflate in one go,
      // but a fraction of the memory to touch). Converting in libtiff's buffer or handing the
      // sink a row in column pieces would have meant a wider sink for every decoder.
      return read_tiff_strips_in_pieces(tif, layout, file, width, height, cancel, sink,
                                        convert_pixels, cannot);
    }
    if (large) {
      // Asked for scanlines, libtiff decodes a strip a row at a time: a strip as large as the
      // picture then costs one row, and samples that are already 8-bit RGB go straight into
      // the sink's row (a one-row strip with libdeflate in one go, faster than in pieces).
      if (!plain_rgb)
        allocate(row_bytes);
      sink.start(static_cast<int>(width), static_cast<int>(height));
      for (std::uint32_t y = 0; y < height; ++y) {
        if ((y & 63) == 0)
          check_cancel(cancel);
        std::uint8_t* const target = plain_rgb ? sink.next_row() : band.data();
        if (TIFFReadScanline(tif, target, y, 0) < 0)
          cannot("decoded");
        if (!plain_rgb)
          convert(band.data(), sink.next_row());
        sink.row_done();
      }
      return;
    }
    allocate(row_bytes * rows_per_strip);
    sink.start(static_cast<int>(width), static_cast<int>(height));
    for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
      check_cancel(cancel);
      const std::uint32_t rows = std::min(rows_per_strip, height - y);
      const auto bytes = static_cast<tmsize_t>(row_bytes * rows);
      if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), band.data(), bytes) != bytes)
        cannot("decoded");
      for (std::uint32_t r = 0; r < rows; ++r) {
        convert(&band[row_bytes * r], sink.next_row());
        sink.row_done();
      }
    }
    return;
  }
  std::uint32_t tile_width = 0, tile_length = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
  if (tile_width == 0 || tile_length == 0)
    cannot("read");
  // A tile is decoded whole into one buffer: its area is bounded like a picture's.
  if (tile_width > fetch_limits::MAX_IMAGE_PIXELS / tile_length)
    cannot("read");
  std::uint32_t declared_length = tile_length;
  tile_length = std::min(tile_length, height);
  const std::size_t tile_row_bytes = pixel_bytes * tile_width;
  const std::size_t rgb_row_bytes = std::size_t{3} * width;
  // Tiles are converted as they come into the band's first row, the sink's own, and into RGB
  // rows for the rest: a band of tiles as tall as the picture costs its RGB picture, never its
  // samples as well (a 50,000,000 x 1 row of 16-bit RGBA would have needed 400 MB of them).
  std::vector<std::uint8_t> tile;
  allocate(rgb_row_bytes * (tile_length - 1));
  try {
    tile.resize(tile_row_bytes * tile_length);
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
  sink.start(static_cast<int>(width), static_cast<int>(height));
  for (std::uint32_t y = 0; y < height; y += declared_length) {
    const std::uint32_t rows = std::min(tile_length, height - y);
    std::uint8_t* const first_row = sink.next_row();
    for (std::uint32_t x = 0; x < width; x += tile_width) {
      check_cancel(cancel);
      // Only the rows and columns inside the picture are asked for and converted.
      const tmsize_t bytes = static_cast<tmsize_t>(tile_row_bytes * rows);
      if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.data(), bytes) != bytes)
        cannot("decoded");
      const std::uint32_t columns = std::min(tile_width, width - x);
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* const rgb = r == 0 ? first_row : &band[rgb_row_bytes * (r - 1)];
        convert_pixels(&tile[tile_row_bytes * r], rgb + std::size_t{3} * x, columns);
      }
    }
    sink.row_done();
    for (std::uint32_t r = 1; r < rows; ++r) {
      std::memcpy(sink.next_row(), &band[rgb_row_bytes * (r - 1)], rgb_row_bytes);
      sink.row_done();
    }
  }
}

void decode_tiff(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                 RgbRowSink& sink) {
  TiffSource source{b, 0, {}};
  std::unique_ptr<TIFF, TiffCloser> tiff(open_tiff(source));
  auto cannot = [&source](const char* what) {
    fail(std::string("The TIFF image cannot be ") + what +
         (source.error.empty() ? "." : ": " + source.error + "."));
  };
  if (!tiff)
    cannot("read");
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  admission.admit(width, height);
  if (const std::optional<TiffLayout> layout = direct_tiff_layout(tiff.get()))
    return read_tiff_direct(tiff.get(), *layout, b, width, height, cancel, sink, cannot);
  // libtiff's RGBA reader multiplies colours by an unassociated alpha; declared associated, the
  // same samples pass through untouched, and the alpha is dropped below. Colours that were
  // stored associated are divided by their alpha there.
  bool premultiplied = false;
  std::uint16_t extra_count = 0;
  const std::uint16_t* extra = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0) {
    premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    std::vector<std::uint16_t> kinds(extra, extra + extra_count);
    for (std::uint16_t& kind : kinds)
      if (kind == EXTRASAMPLE_UNASSALPHA)
        kind = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, extra_count, kinds.data());
  }
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tiff.get(), message))
    fail(std::string("The TIFF image cannot be decoded: ") + message + ".");
  TIFFRGBAImage reader{};
  if (!TIFFRGBAImageBegin(&reader, tiff.get(), 1, message))
    fail(std::string("The TIFF image cannot be decoded: ") + message + ".");
  struct End {
    TIFFRGBAImage* r;
    ~End() { TIFFRGBAImageEnd(r); }
  } end{&reader};
  // Rows as stored: the orientation tag is not applied.
  reader.orientation = ORIENTATION_TOPLEFT;
  reader.req_orientation = ORIENTATION_TOPLEFT;
  // Read in bands of whole strips (or tile rows), so nothing is decoded twice and a closed
  // window is noticed between bands.
  std::uint32_t band = 0;
  if (TIFFIsTiled(tiff.get()))
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &band);
  else
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &band);
  band = std::clamp<std::uint32_t>(band, 1, height);
  std::vector<std::uint32_t> raster;
  try {
    raster.resize(std::size_t{width} * band);
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
  sink.start(static_cast<int>(width), static_cast<int>(height));
  for (std::uint32_t y = 0; y < height; y += band) {
    check_cancel(cancel);
    const std::uint32_t rows = std::min(band, height - y);
    reader.row_offset = static_cast<int>(y);
    reader.col_offset = 0;
    if (!TIFFRGBAImageGet(&reader, raster.data(), width, rows))
      cannot("decoded");
    // Each pixel is R, G, B, A from the lowest byte up.
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* dst = sink.next_row();
      const std::uint32_t* src = &raster[std::size_t{width} * r];
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t a = TIFFGetA(src[x]);
        const std::uint32_t rgb[3] = {TIFFGetR(src[x]), TIFFGetG(src[x]), TIFFGetB(src[x])};
        for (int c = 0; c < 3; ++c)
          dst[3 * x + c] =
              premultiplied ? unpremultiply(rgb[c], a, 255) : static_cast<std::uint8_t>(rgb[c]);
      }
      sink.row_done();
    }
  }
}

// ---- GIF (giflib) ----

struct GifCloser {
  void operator()(GifFileType* g) const {
    int error = 0;
    DGifCloseFile(g, &error);
  }
};

struct GifInput {
  std::string_view bytes;
  std::size_t pos = 0;
};

// The screen after the first frame: the frame's palette colours inside it (the transparent
// index showing its own colour, an index past the palette black), the background colour of the
// global palette around it. Rows are made one at a time; only an interlaced frame, whose rows
// come out of order, is held whole, as one byte per pixel.
void decode_gif(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                RgbRowSink& sink) {
  const GifFirstFrame first = parse_gif(b);
  admission.admit(std::max<long long>(first.screen_width, 1),
                  std::max<long long>(first.screen_height, 1));
  check_pixels(std::max<long long>(first.width, 1), std::max<long long>(first.height, 1),
               admission.max_pixels());
  GifInput input{b, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(
      &input,
      [](GifFileType* g, GifByteType* out, int length) -> int {
        auto* in = static_cast<GifInput*>(g->UserData);
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                             in->bytes.size() - in->pos);
        std::memcpy(out, in->bytes.data() + in->pos, n);
        in->pos += n;
        return static_cast<int>(n);
      },
      &error));
  auto cannot = [&gif](int code) {
    const char* text = GifErrorString(code != 0 ? code : (gif ? gif->Error : 0));
    fail(std::string("The GIF image cannot be decoded: ") + (text != nullptr ? text : "error") +
         ".");
  };
  if (!gif)
    cannot(error);
  // Up to the first image descriptor; extensions before it are skipped.
  while (true) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
      cannot(0);
    if (type == IMAGE_DESC_RECORD_TYPE)
      break;
    if (type == TERMINATE_RECORD_TYPE)
      fail("The GIF image holds no picture.");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
        cannot(0);
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
          cannot(0);
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
    cannot(0);
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  const int palette_size = palette != nullptr ? palette->ColorCount : 0;
  const auto width = static_cast<int>(std::max<long long>(first.screen_width, 1));
  const auto height = static_cast<int>(std::max<long long>(first.screen_height, 1));
  const std::uint8_t background[3] = {static_cast<std::uint8_t>(qRed(first.background)),
                                      static_cast<std::uint8_t>(qGreen(first.background)),
                                      static_cast<std::uint8_t>(qBlue(first.background))};
  // The part of the frame on the screen.
  const int left = std::min(frame.Left, width);
  const int top = std::min(frame.Top, height);
  const int right = std::min(frame.Left + frame.Width, width);
  const int bottom = std::min(frame.Top + frame.Height, height);
  std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(frame.Width, 1)));
  std::vector<GifPixelType> interlaced;
  if (frame.Interlace && frame.Width > 0 && frame.Height > 0) {
    try {
      interlaced.resize(static_cast<std::size_t>(frame.Width) *
                        static_cast<std::size_t>(frame.Height));
    } catch (const std::bad_alloc&) {
      fail("Not enough memory for the decoded image.");
    }
    static constexpr int START[] = {0, 4, 2, 1};
    static constexpr int STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = START[pass]; y < frame.Height; y += STEP[pass]) {
        check_cancel(cancel);
        if (DGifGetLine(gif.get(), &interlaced[static_cast<std::size_t>(y) * frame.Width],
                        frame.Width) == GIF_ERROR)
          cannot(0);
      }
  }
  sink.start(width, height);
  for (int y = 0; y < height; ++y) {
    if ((y & 63) == 0)
      check_cancel(cancel);
    std::uint8_t* row = sink.next_row();
    const GifPixelType* indices = nullptr;
    if (y >= top && y < bottom) {
      if (!interlaced.empty()) {
        indices = &interlaced[static_cast<std::size_t>(y - frame.Top) * frame.Width];
      } else {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
          cannot(0);
        indices = line.data();
      }
    }
    for (int x = 0; x < width; ++x) {
      std::uint8_t* d = row + 3 * static_cast<std::size_t>(x);
      if (indices == nullptr || x < left || x >= right) {
        std::memcpy(d, background, 3);
        continue;
      }
      const GifPixelType index = indices[x - frame.Left];
      if (index < palette_size) {
        const GifColorType& c = palette->Colors[index];
        d[0] = c.Red;
        d[1] = c.Green;
        d[2] = c.Blue;
      } else {
        d[0] = d[1] = d[2] = 0;
      }
    }
    sink.row_done();
  }
}

// Keeps the whole picture: the rows land in one image, and a whole picture is simply adopted.
class WholePicture final : public RgbRowSink {
 public:
  void start(int width, int height) override {
    image_ = make_rgb_image(width, height);
    next_ = 0;
  }
  std::uint8_t* next_row() override { return image_.scanLine(next_); }
  void row_done() override { ++next_; }
  void take_whole(QImage image) override { image_ = std::move(image); }
  QImage take() { return std::move(image_); }

 private:
  QImage image_;
  int next_ = 0;
};

}  // namespace

void RgbRowSink::skip_rows(int) {
  throw std::runtime_error("The decoder skipped rows that are needed.");
}

ImageWorkAbandoned::ImageWorkAbandoned() : std::runtime_error("The image work was abandoned.") {}

void decode_image_rows(std::string_view bytes, RgbRowSink& sink, long long max_pixels,
                       const std::atomic<bool>* cancel) {
  if (bytes.empty())
    fail("The image is empty.");
  const std::optional<ImageKind> kind = sniff(bytes);
  if (!kind)
    fail(
        "The data is not an image in a supported format (JPEG, PNG, GIF, WebP, AVIF, BMP or "
        "TIFF).");
  // Held until the decode ends: the budget share taken once the size is known.
  Admission admission(max_pixels, cancel);
  switch (*kind) {
    case ImageKind::jpeg:
      return decode_jpeg(bytes, admission, cancel, sink);
    case ImageKind::png:
      return decode_png(bytes, admission, cancel, sink);
    case ImageKind::webp:
      return decode_webp(bytes, admission, cancel, sink);
    case ImageKind::avif:
      // libavif decodes a frame in one call: it is not abandoned mid-way, the resample after it is.
      return hand_over(decode_avif(bytes, admission), sink);
    case ImageKind::tiff:
      return decode_tiff(bytes, admission, cancel, sink);
    case ImageKind::gif:
      return decode_gif(bytes, admission, cancel, sink);
    case ImageKind::bmp: {
      const BmpLayout layout = read_bmp_layout(bytes);
      admission.admit(layout.width, layout.height);
      return decode_bmp_rows(bytes, layout, sink, cancel);
    }
  }
}

QImage decode_image(std::string_view bytes, long long max_pixels, const std::atomic<bool>* cancel) {
  WholePicture picture;
  decode_image_rows(bytes, picture, max_pixels, cancel);
  return picture.take();
}

std::optional<QSize> sequential_jpeg_size(std::string_view bytes) {
  if (sniff(bytes) != ImageKind::jpeg)
    return std::nullopt;
  JpegDecoder decoder;
  if (!read_jpeg_header(decoder, bytes) || decoder.info.progressive_mode ||
      decoder.info.image_width > INT_MAX || decoder.info.image_height > INT_MAX)
    return std::nullopt;
  return QSize(static_cast<int>(decoder.info.image_width),
               static_cast<int>(decoder.info.image_height));
}

std::string_view image_format_name(std::string_view bytes) {
  const std::optional<ImageKind> kind = sniff(bytes);
  return kind ? format_id(*kind) : std::string_view();
}

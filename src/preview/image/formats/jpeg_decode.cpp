// JPEG through libjpeg-turbo: the stream walked to its end first (libjpeg pads a short one with
// grey), scans counted, CMYK and YCCK converted from the inverted values Adobe's marker announces
// (plain ink values without it).
#include "preview/image/formats/jpeg_decode.h"

#include "preview/image/byte_order.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

using byte_order::be16;
using byte_order::u8;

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
    if (++scans > decode_limits::MAX_JPEG_SCANS)
      fail("The JPEG image has too many scans (more than " +
           std::to_string(decode_limits::MAX_JPEG_SCANS) + ").");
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
  const bool probing = admission.probing();
  if (probing) {
    // An eighth of the size in each direction: the IDCT keeps only each block's average, but
    // every scan's entropy-coded data is still decoded whole, so the verdict is the full
    // decode's. A file of several scans holds all its coefficients at any scale; a sequential
    // one a row of blocks.
    info.scale_num = 1;
    info.scale_denom = 8;
    if (jpeg_has_multiple_scans(&info))
      admission.admit(info.image_width, info.image_height);
    else
      admission.admit_rows_only(info.image_width, info.image_height);
  } else {
    admission.admit(info.image_width, info.image_height);
  }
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
    if (base::cancel_requested(p->cancel)) {
      auto* e = reinterpret_cast<JpegErrors*>(common->err);
      e->cancelled = true;
      std::longjmp(e->jump, 1);
    }
  };
  info.progress = &d.progress.mgr;
  jpeg_start_decompress(&info);
  if ((!probing &&
       (info.output_width != info.image_width || info.output_height != info.image_height)) ||
      info.output_components != (cmyk ? 4 : 3)) {
    std::snprintf(d.errors.message, sizeof d.errors.message, "unexpected output layout");
    return false;
  }
  if (probing) {
    sink.start(static_cast<int>(info.image_width), static_cast<int>(info.image_height));
    d.cmyk_row.resize(static_cast<std::size_t>(info.output_components) * info.output_width);
    JSAMPROW target = d.cmyk_row.data();
    while (info.output_scanline < info.output_height)
      jpeg_read_scanlines(&info, &target, 1);
    return true;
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
  // Adobe's marker announces inverted samples (YCCK exists only under it); without the marker,
  // CMYK samples are plain amounts of ink, the complements of the inverted ones.
  const std::uint8_t plain_ink = cmyk && !info.saw_Adobe_marker ? 0xFF : 0x00;
  std::uint8_t* const cmyk_row = d.cmyk_row.data();
  while (info.output_scanline < end) {
    std::uint8_t* row = sink.next_row();
    JSAMPROW target = cmyk ? cmyk_row : row;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk)
      for (JDIMENSION x = 0; x < info.output_width; ++x) {
        const std::uint8_t* s = &cmyk_row[4 * x];
        const unsigned k = s[3] ^ plain_ink;
        row[3 * x] = inverted_cmyk_channel(s[0] ^ plain_ink, k);
        row[3 * x + 1] = inverted_cmyk_channel(s[1] ^ plain_ink, k);
        row[3 * x + 2] = inverted_cmyk_channel(s[2] ^ plain_ink, k);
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

}  // namespace

void decode_jpeg(std::string_view b, Admission& admission, RgbRowSink& sink) {
  const std::atomic<bool>* const cancel = admission.cancel();
  check_jpeg_complete(b);
  JpegDecoder decoder;
  if (!run_jpeg(decoder, b, admission, cancel, sink)) {
    if (decoder.errors.cancelled)
      throw base::Cancelled{};
    fail(std::string("The JPEG image cannot be decoded: ") + decoder.errors.message + ".");
  }
}

bool is_jpeg(std::string_view bytes) {
  return bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
}

std::optional<QSize> sequential_jpeg_size(std::string_view bytes) {
  if (!is_jpeg(bytes))
    return std::nullopt;
  JpegDecoder decoder;
  if (!read_jpeg_header(decoder, bytes) || decoder.info.progressive_mode ||
      decoder.info.image_width > INT_MAX || decoder.info.image_height > INT_MAX)
    return std::nullopt;
  return QSize(static_cast<int>(decoder.info.image_width),
               static_cast<int>(decoder.info.image_height));
}

}  // namespace preview

// GIF through giflib: the screen after the first frame. A frame whose data ends early shows the
// rows decoded before it ends, as browsers show a GIF still loading.
#include "preview/image/formats/gif_decode.h"

#include "preview/image/byte_order.h"

#include <gif_lib.h>

#include <QColor>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

using byte_order::le16;
using byte_order::u8;

// What the GIF reader needs checked first (the screen and first frame sizes, where the first
// frame's data ends) and the screen's background colour.
struct GifFirstFrame {
  long long screen_width = 0;
  long long screen_height = 0;
  long long x = 0, y = 0, width = 0, height = 0;
  QRgb background = qRgb(0, 0, 0);
  // The frame's chain of data sub-blocks, when the file ends inside it: the length byte of the
  // sub-block it cuts (npos when it ends between two) and the bytes the file still holds of it.
  bool cut = false;
  std::size_t cut_block_at = std::string_view::npos;
  std::uint8_t cut_block_length = 0;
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
      while (true) {
        if (pos >= b.size()) {
          gif.cut = true;
          return gif;
        }
        const std::size_t length = u8(b, pos);
        if (length == 0)
          return gif;
        if (b.size() - pos - 1 < length) {
          gif.cut = true;
          gif.cut_block_at = pos;
          gif.cut_block_length = static_cast<std::uint8_t>(b.size() - pos - 1);
          return gif;
        }
        pos += 1 + length;
      }
    } else {
      fail(introducer == 0x3B ? "The GIF image holds no picture." : TRUNCATED);
    }
  }
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int error = 0;
    DGifCloseFile(g, &error);
  }
};

// The file as giflib reads it. A first frame cut short is closed where the file ends (the cut
// sub-block shortened to the bytes there are, the chain's empty block added), so that giflib
// decodes every whole row the file holds and then fails for want of data, never half-way
// through reading a block.
struct GifInput {
  std::string_view bytes;
  std::size_t pos = 0;
  std::size_t patch_at = std::string_view::npos;
  std::uint8_t patch = 0;
  bool close_chain = false;
};

int read_gif_input(GifFileType* g, GifByteType* out, int length) {
  auto* in = static_cast<GifInput*>(g->UserData);
  const auto wanted = static_cast<std::size_t>(std::max(length, 0));
  std::size_t n = std::min(wanted, in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, n);
  if (in->patch_at >= in->pos && in->patch_at - in->pos < n)
    out[in->patch_at - in->pos] = in->patch;
  in->pos += n;
  if (n < wanted && in->close_chain) {
    out[n++] = 0;
    in->close_chain = false;
  }
  return static_cast<int>(n);
}

// The screen after the first frame: the frame's palette colours inside it (the transparent
// index showing its own colour, an index past the palette black), the background colour of the
// global palette around it and over the frame's rows its data did not reach (what a browser
// shows there is the page through a transparent canvas; the background colour is this
// decoder's rule for every pixel no frame gives). A frame whose data ends before its first row
// is refused: nothing of the picture arrived. Rows are made one at a time; only an interlaced
// frame, whose rows come out of order, is held, as one byte per pixel of its part on the
// screen, so a frame larger than the screen costs no more than the screen.
}  // namespace

void decode_gif(std::string_view b, Admission& admission, RgbRowSink& sink) {
  const std::atomic<bool>* const cancel = admission.cancel();
  const GifFirstFrame first = parse_gif(b);
  admission.admit(std::max<long long>(first.screen_width, 1),
                  std::max<long long>(first.screen_height, 1));
  check_pixels(std::max<long long>(first.width, 1), std::max<long long>(first.height, 1),
               admission.max_pixels());
  GifInput input{b, 0, first.cut_block_at, first.cut_block_length, first.cut};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, read_gif_input, &error));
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
  // Rows are taken from giflib until its first failure; after it, none.
  int rows_decoded = 0;
  bool failed = false;
  auto next_line = [&]() {
    if (failed || DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      failed = true;
      return false;
    }
    ++rows_decoded;
    return true;
  };
  auto refuse_if_nothing_arrived = [&]() {
    if (failed && rows_decoded == 0) {
      if (first.cut)
        fail(TRUNCATED);
      cannot(0);
    }
  };
  const int visible_rows = std::max(bottom - top, 0);
  const int visible_columns = std::max(right - left, 0);
  const bool interlaced = frame.Interlace && frame.Width > 0 && frame.Height > 0;
  std::vector<GifPixelType> visible;
  std::vector<std::uint8_t> have_row;
  if (interlaced) {
    try {
      visible.resize(static_cast<std::size_t>(visible_rows) *
                     static_cast<std::size_t>(visible_columns));
      have_row.assign(static_cast<std::size_t>(visible_rows), 0);
    } catch (const std::bad_alloc&) {
      fail("Not enough memory for the decoded image.");
    }
    static constexpr int START[] = {0, 4, 2, 1};
    static constexpr int STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4 && !failed; ++pass)
      for (int y = START[pass]; y < frame.Height && next_line(); y += STEP[pass]) {
        base::throw_if_cancelled(cancel);
        const int at = frame.Top + y - top;
        if (at >= visible_rows)
          continue;
        // A frame with a column on the screen starts on it: left is frame.Left.
        if (visible_columns > 0)
          std::memcpy(visible.data() + static_cast<std::size_t>(at) * visible_columns, line.data(),
                      static_cast<std::size_t>(visible_columns));
        have_row[static_cast<std::size_t>(at)] = 1;
      }
    refuse_if_nothing_arrived();
  }
  sink.start(width, height);
  for (int y = 0; y < height; ++y) {
    if ((y & 63) == 0)
      base::throw_if_cancelled(cancel);
    std::uint8_t* row = sink.next_row();
    // The frame's indices from the screen's column `left` on, when this row has them.
    const GifPixelType* indices = nullptr;
    if (y >= top && y < bottom) {
      if (interlaced) {
        if (have_row[static_cast<std::size_t>(y - top)])
          indices = visible.data() + static_cast<std::size_t>(y - top) * visible_columns;
      } else if (next_line()) {
        indices = line.data();
      } else {
        refuse_if_nothing_arrived();
      }
    }
    for (int x = 0; x < width; ++x) {
      std::uint8_t* d = row + 3 * static_cast<std::size_t>(x);
      if (indices == nullptr || x < left || x >= right) {
        std::memcpy(d, background, 3);
        continue;
      }
      const GifPixelType index = indices[x - left];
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

bool is_gif(std::string_view bytes) {
  return bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a";
}

}  // namespace preview

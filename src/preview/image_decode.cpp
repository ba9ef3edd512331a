// Decoding of the card image. Qt's readers do the pixel work for every format but AVIF (libavif);
// this file decides which reader may run (by content, from an allow-list), bounds the pixel count
// from the header before anything is allocated, refuses truncated files that a reader would
// otherwise hand back half decoded, and turns whatever the reader produced into plain RGB without
// ever compositing or premultiplying, so the colour stored under a transparent pixel survives.

#include "preview/preview_image.h"

#include <avif/avif.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImageReader>
#include <QRgba64>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

enum class ImageKind { jpeg, png, gif, webp, bmp, tiff, avif };

const char* kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::jpeg:
      return "JPEG";
    case ImageKind::png:
      return "PNG";
    case ImageKind::gif:
      return "GIF";
    case ImageKind::webp:
      return "WebP";
    case ImageKind::bmp:
      return "BMP";
    case ImageKind::tiff:
      return "TIFF";
    case ImageKind::avif:
      return "AVIF";
  }
  return "image";
}

// Qt's plugin key for each kind read through QImageReader.
QByteArray qt_format(ImageKind kind) {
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
      break;
  }
  return {};
}

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

std::uint32_t u8(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return u8(b, at) | u8(b, at + 1) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return u8(b, at) << 8 | u8(b, at + 1);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return be16(b, at) << 16 | be16(b, at + 2);
}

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

const char* const TRUNCATED = "The image data is truncated or corrupt.";

// libjpeg pads a short stream with grey and reports success, so the stream is walked to its end
// of image marker: segments by their lengths, entropy-coded data up to the next real marker.
void check_jpeg_complete(std::string_view b) {
  std::size_t pos = 2;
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

// Qt's BMP reader returns a partial picture for short pixel data: the data must cover every row
// (uncompressed) or reach the end-of-bitmap code or the last row (run-length encoded).
void check_bmp_complete(std::string_view b) {
  if (b.size() < 26)
    fail(TRUNCATED);
  const std::uint64_t offset = le32(b, 10);
  const std::uint32_t header_size = le32(b, 14);
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t bpp = 0;
  std::uint32_t compression = 0;
  if (header_size == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    bpp = le16(b, 24);
  } else {
    if (b.size() < 34)
      fail(TRUNCATED);
    width = le32(b, 18);
    const auto signed_height = static_cast<std::int32_t>(le32(b, 22));
    height = signed_height < 0 ? 0ull - static_cast<std::int64_t>(signed_height)
                               : static_cast<std::uint64_t>(signed_height);
    bpp = le16(b, 28);
    compression = le32(b, 30);
  }
  if (offset > b.size())
    fail(TRUNCATED);
  if (compression == 0 || compression == 3 || compression == 6) {
    const std::uint64_t row_bytes = (width * bpp + 31) / 32 * 4;
    if (height != 0 && row_bytes > (b.size() - offset) / height)
      fail(TRUNCATED);
    return;
  }
  if (compression == 1 || compression == 2) {
    std::size_t pos = offset;
    std::uint64_t rows = 0;
    while (pos + 2 <= b.size()) {
      const std::uint32_t count = u8(b, pos);
      const std::uint32_t code = u8(b, pos + 1);
      pos += 2;
      if (count != 0)
        continue;
      if (code == 0) {
        if (++rows >= height)
          return;
      } else if (code == 1) {
        return;
      } else if (code == 2) {
        pos += 2;
      } else {
        const std::size_t bytes = compression == 1 ? code : (code + 1) / 2;
        pos += (bytes + 1) & ~std::size_t{1};
      }
    }
    fail(TRUNCATED);
  }
  // Other compressions are left to the reader, which refuses what it cannot decode.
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

// Copies the colour channels of every pixel as stored, whatever the reader's pixel format;
// alpha is ignored, never applied.
QImage to_rgb888(const QImage& img) {
  const int w = img.width();
  const int h = img.height();
  QImage out(w, h, QImage::Format_RGB888);
  if (out.isNull())
    fail("Not enough memory for the decoded image.");
  // One detach up front: QImage::scanLine() on a non-const image checks for sharing every call.
  uchar* const bits = out.bits();
  const qsizetype stride = out.bytesPerLine();
  auto put = [bits, stride](int x, int y, int r, int g, int b) {
    uchar* p = bits + y * stride + 3 * x;
    p[0] = static_cast<uchar>(r);
    p[1] = static_cast<uchar>(g);
    p[2] = static_cast<uchar>(b);
  };
  switch (img.format()) {
    case QImage::Format_RGB888:
      return img.copy();
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8: {
      // Mono to Indexed8 only unpacks the bits; the colour table is kept as it is.
      const QImage indexed = img.format() == QImage::Format_Indexed8
                                 ? img
                                 : img.convertToFormat(QImage::Format_Indexed8);
      const QList<QRgb> table = indexed.colorTable();
      for (int y = 0; y < h; ++y) {
        const uchar* s = indexed.constScanLine(y);
        for (int x = 0; x < w; ++x) {
          const QRgb c = s[x] < table.size() ? table[s[x]] : qRgb(0, 0, 0);
          put(x, y, qRed(c), qGreen(c), qBlue(c));
        }
      }
      return out;
    }
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
      for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
          put(x, y, qRed(s[x]), qGreen(s[x]), qBlue(s[x]));
      }
      return out;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
      for (int y = 0; y < h; ++y) {
        const uchar* s = img.constScanLine(y);
        for (int x = 0; x < w; ++x)
          put(x, y, s[4 * x], s[4 * x + 1], s[4 * x + 2]);
      }
      return out;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
      for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const QRgba64*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
          put(x, y, s[x].red8(), s[x].green8(), s[x].blue8());
      }
      return out;
    case QImage::Format_Grayscale8:
      for (int y = 0; y < h; ++y) {
        const uchar* s = img.constScanLine(y);
        for (int x = 0; x < w; ++x)
          put(x, y, s[x], s[x], s[x]);
      }
      return out;
    case QImage::Format_Grayscale16:
      for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const quint16*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
          const int v = (s[x] * 255 + 32767) / 65535;
          put(x, y, v, v, v);
        }
      }
      return out;
    default:
      break;
  }
  if (!img.hasAlphaChannel())
    return img.convertToFormat(QImage::Format_RGB888);
  // Rare layouts (float TIFF and the like): read each pixel's colour without its alpha.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const QColor c = img.pixelColor(x, y);
      put(x, y, c.red(), c.green(), c.blue());
    }
  return out;
}

// Qt's GIF reader keeps the colour of the transparent palette entry (with alpha 0) inside the first
// frame, but paints the screen outside that frame with it too; the file's background colour
// belongs there.
void fill_gif_background(QImage& argb, const GifFirstFrame& gif) {
  for (int y = 0; y < argb.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(argb.scanLine(y));
    const bool row_inside = y >= gif.y && y < gif.y + gif.height;
    for (int x = 0; x < argb.width(); ++x) {
      const bool inside = row_inside && x >= gif.x && x < gif.x + gif.width;
      if (!inside && qAlpha(line[x]) == 0)
        line[x] = gif.background;
    }
  }
}

struct AvifDecoderDeleter {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};

QImage decode_avif(std::string_view b, long long max_pixels) {
  std::unique_ptr<avifDecoder, AvifDecoderDeleter> decoder(avifDecoderCreate());
  if (!decoder)
    fail("Not enough memory to decode the AVIF image.");
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  decoder->imageSizeLimit = static_cast<std::uint32_t>(
      std::clamp<long long>(max_pixels, 1, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
  auto check = [](avifResult result) {
    if (result != AVIF_RESULT_OK)
      fail(std::string("The AVIF image cannot be decoded: ") + avifResultToString(result) + ".");
  };
  check(avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const std::uint8_t*>(b.data()),
                               b.size()));
  check(avifDecoderParse(decoder.get()));
  check_pixels(decoder->image->width, decoder->image->height, max_pixels);
  check(avifDecoderNextImage(decoder.get()));
  const avifImage* image = decoder->image;
  check_pixels(image->width, image->height, max_pixels);
  QImage out(static_cast<int>(image->width), static_cast<int>(image->height),
             QImage::Format_RGB888);
  if (out.isNull())
    fail("Not enough memory for the decoded image.");
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.pixels = out.bits();
  rgb.rowBytes = static_cast<std::uint32_t>(out.bytesPerLine());
  check(avifImageYUVToRGB(image, &rgb));
  return out;
}

QImage decode_with_qt(std::string_view b, ImageKind kind, long long max_pixels) {
  std::optional<GifFirstFrame> gif;
  switch (kind) {
    case ImageKind::jpeg:
      check_jpeg_complete(b);
      break;
    case ImageKind::png:
      check_png_complete(b);
      break;
    case ImageKind::gif:
      gif = parse_gif(b);
      // Qt draws the first frame on a canvas of the screen's size.
      check_pixels(std::max<long long>(gif->screen_width, 1),
                   std::max<long long>(gif->screen_height, 1), max_pixels);
      check_pixels(std::max<long long>(gif->width, 1), std::max<long long>(gif->height, 1),
                   max_pixels);
      break;
    case ImageKind::webp:
      check_webp_complete(b);
      break;
    case ImageKind::bmp:
      check_bmp_complete(b);
      break;
    case ImageKind::tiff:
    case ImageKind::avif:
      break;
  }
  QByteArray data = QByteArray::fromRawData(b.data(), static_cast<qsizetype>(b.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  // The format is forced and content detection off, so no other plugin (SVG, PDF, ICO...) can
  // claim the bytes.
  QImageReader reader(&buffer, qt_format(kind));
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  // Room for the widest layout a reader may pick (16 bits per channel); the pixel count itself is
  // bounded below.
  const long long pixels = std::clamp<long long>(max_pixels, 0, 1LL << 40);
  reader.setAllocationLimit(
      static_cast<int>(std::min<long long>(pixels * 8 / (1024 * 1024) + 1, INT_MAX)));
  const QSize size = reader.size();
  if (!size.isValid())
    fail(std::string("The ") + kind_name(kind) +
         " image cannot be read: " + reader.errorString().toStdString() + ".");
  check_pixels(size.width(), size.height(), max_pixels);
  QImage image = reader.read();
  if (image.isNull())
    fail(std::string("The ") + kind_name(kind) +
         " image cannot be decoded: " + reader.errorString().toStdString() + ".");
  check_pixels(image.width(), image.height(), max_pixels);
  if (gif && image.format() == QImage::Format_ARGB32)
    fill_gif_background(image, *gif);
  return to_rgb888(image);
}

}  // namespace

QImage decode_image(std::string_view bytes) {
  return decode_image(bytes, fetch_limits::MAX_IMAGE_PIXELS);
}

QImage decode_image(std::string_view bytes, long long max_pixels) {
  if (bytes.empty())
    fail("The image is empty.");
  const std::optional<ImageKind> kind = sniff(bytes);
  if (!kind)
    fail(
        "The data is not an image in a supported format (JPEG, PNG, GIF, WebP, AVIF, BMP or "
        "TIFF).");
  if (*kind == ImageKind::avif)
    return decode_avif(bytes, max_pixels);
  return decode_with_qt(bytes, *kind, max_pixels);
}

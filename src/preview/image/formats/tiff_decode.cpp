// TIFF through libtiff: whole-byte grey, RGB and Lab (LittleCMS) read straight from strips or
// tiles, large strips in pieces; every other layout through libtiff's RGBA reader, associated
// alpha divided out.
#include "preview/image/formats/tiff_decode.h"

#include "preview/image/decode_limits.h"

#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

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
                                      static_cast<tmsize_t>(decode_limits::MAX_IMAGE_PIXELS) * 4);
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
    base::throw_if_cancelled(cancel);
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
        base::throw_if_cancelled(cancel);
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
          base::throw_if_cancelled(cancel);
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
      base::throw_if_cancelled(cancel);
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
  if (tile_width > decode_limits::MAX_IMAGE_PIXELS / tile_length)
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
      base::throw_if_cancelled(cancel);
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

}  // namespace

void decode_tiff(std::string_view b, Admission& admission, RgbRowSink& sink) {
  const std::atomic<bool>* const cancel = admission.cancel();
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
    base::throw_if_cancelled(cancel);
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

bool is_tiff(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 4);
  for (const std::string_view magic : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                       std::string_view("II+\0", 4), std::string_view("MM\0+", 4)})
    if (head == magic)
      return true;
  return false;
}

}  // namespace preview

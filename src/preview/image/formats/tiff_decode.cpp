// TIFF through libtiff: grey and RGB of 1 to 16 bits, interleaved or in separate planes, and
// whole-byte Lab (LittleCMS) read straight from strips or tiles, large strips and stored or
// deflated tiles in pieces; every other layout through libtiff's RGBA reader. Associated alpha
// is divided out at the depth it was stored at. Working memory follows the picture: a buffer
// sized by a declared tile rather than by the picture is charged to the decode's admission.
#include "preview/image/formats/tiff_decode.h"

#include "preview/image/decode_limits.h"

#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// A colour stored premultiplied by its alpha (both at the same depth, whatever it is), as the
// 8-bit straight colour: divided at the stored depth, then rounded once, and clamped. Under
// alpha 0 the straight colour is lost; it is black at every depth, which is what the stored
// value of valid associated data (zero) means and what readers of associated alpha give
// (Pillow's unpackers, ImageMagick), rather than a stored value that is not a colour at all.
std::uint8_t unpremultiply(std::uint32_t colour, std::uint32_t alpha) {
  if (alpha == 0)
    return 0;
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
  int bits = 8;                // per sample: 1, 2, 4, 8 or 16 (Lab: 8 or 16)
  int samples = 3;             // per pixel, colour and extra
  bool separate = false;       // one plane per sample rather than interleaved
  bool premultiplied = false;  // the first extra sample is an associated alpha
  // The samples converted: the colours and the associated alpha when there is one.
  int used() const { return (colour == TiffColour::grey ? 1 : 3) + (premultiplied ? 1 : 0); }
};

// The layouts read here rather than through libtiff's RGBA reader: grey and RGB of any depth
// up to 16 bits, interleaved or in planes, and whole-byte Lab interleaved. The RGBA reader
// cuts 16-bit samples to 8 bits before it could divide out an associated alpha, refuses grey
// below 8 bits with alpha, and converts Lab with its own approximate formulas; it stays in use
// for the rest (palettes, YCbCr, CMYK, Lab in planes).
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
  const bool lab = layout.colour == TiffColour::cielab || layout.colour == TiffColour::icclab;
  const bool whole_bytes = bits == 8 || bits == 16;
  const bool packed = bits == 1 || bits == 2 || bits == 4;
  layout.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
  if (!(whole_bytes || (packed && !lab)) || samples < colour_samples ||
      (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) ||
      (layout.separate && lab) || format != SAMPLEFORMAT_UINT)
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

// Sample `index` of a row of samples `bits` wide (1, 2, 4, 8 or 16), packed from each byte's
// high bits; 16-bit ones in the machine's byte order, as libtiff hands them over.
std::uint32_t stored_sample(const std::uint8_t* row, std::size_t index, int bits) {
  if (bits == 8)
    return row[index];
  if (bits == 16) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);
    return v;
  }
  const std::size_t bit = index * static_cast<std::size_t>(bits);
  return (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
}

// Where the samples of a run of pixels are, from its first pixel: one row of interleaved
// samples (planes[0]), or the row of each plane converted (colours, then the alpha).
struct TiffSamples {
  std::array<const std::uint8_t*, 4> planes{};
};

// A run of grey or RGB pixels (at the layout's depth, 16 bits in the machine's byte order) as
// RGB.
void tiff_row_to_rgb(const TiffLayout& layout, const TiffSamples& from, std::uint8_t* rgb,
                     std::uint32_t width) {
  const std::size_t step = layout.samples;
  const int colours = layout.colour == TiffColour::grey ? 1 : 3;
  if (layout.bits == 8 && !layout.separate && !layout.premultiplied && !layout.min_is_white) {
    // The common 8-bit layouts, without the general loop's choices at every sample.
    const std::uint8_t* samples = from.planes[0];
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
  const int bits = layout.bits;
  const std::uint32_t max = (1u << bits) - 1;
  auto sample = [&](std::uint32_t x, int c) -> std::uint32_t {
    return layout.separate
               ? stored_sample(from.planes[c], x, bits)
               : stored_sample(from.planes[0], step * x + static_cast<std::size_t>(c), bits);
  };
  // Below 8 bits the levels are spread evenly over 0-255 (exact for 1, 2 and 4 bits).
  auto level = [&](std::uint32_t v) -> std::uint8_t {
    return bits == 8    ? static_cast<std::uint8_t>(v)
           : bits == 16 ? scale_16_to_8(v)
                        : static_cast<std::uint8_t>(v * 255 / max);
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t out[3];
    const std::uint32_t alpha = layout.premultiplied ? sample(x, colours) : 0;
    for (int c = 0; c < colours; ++c) {
      const std::uint32_t v = sample(x, c);
      out[c] = layout.premultiplied ? unpremultiply(v, alpha) : level(v);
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

// The rows of a strip or tile of whole-byte interleaved samples, a piece of pixels at a time out
// of TiffStripPieces: 16-bit samples put in the machine's order, the horizontal predictor's
// differences summed across the pieces of a row.
class TiffPieceReader {
 public:
  TiffPieceReader(TIFF* tif, const TiffLayout& layout)
      : samples_(static_cast<std::size_t>(layout.samples)),
        bits_(layout.bits),
        pixel_bytes_(samples_ * static_cast<std::size_t>(layout.bits / 8)),
        piece_pixels_(
            static_cast<std::uint32_t>(std::max<std::size_t>(1, TIFF_PIECE_BYTES / pixel_bytes_))),
        swap16_(layout.bits == 16 && TIFFIsByteSwapped(tif)),
        piece_(pixel_bytes_ * piece_pixels_),
        last_(pixel_bytes_) {
    std::uint16_t compression = 0, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE)
      TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    differenced_ = predictor == PREDICTOR_HORIZONTAL;
  }
  std::uint32_t piece_pixels() const { return piece_pixels_; }

  // The next n (at most piece_pixels()) pixels of a row, `at` pixels into it; null when the
  // data runs out.
  const std::uint8_t* read(TiffStripPieces& pieces, std::uint32_t at, std::uint32_t n) {
    std::uint8_t* const p = piece_.data();
    if (!pieces.read(p, pixel_bytes_ * n))
      return nullptr;
    if (swap16_)
      TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(p), samples_ * n);
    if (differenced_)
      sum_differences(p, n, at == 0);
    return p;
  }

  // Passes over the next n pixels of a row; false when the data runs out.
  bool skip(TiffStripPieces& pieces, std::uint64_t n) {
    while (n > 0) {
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, piece_pixels_));
      if (!pieces.read(piece_.data(), pixel_bytes_ * count))
        return false;
      n -= count;
    }
    return true;
  }

 private:
  // Each sample was stored as its difference from the same sample of the pixel before, within
  // the row; the first pixel of a row as it is.
  void sum_differences(std::uint8_t* p, std::uint32_t n, bool row_start) {
    const std::size_t total = samples_ * n;
    if (bits_ == 8) {
      const std::uint8_t* before = row_start ? nullptr : last_.data();
      for (std::size_t i = 0; i < total; ++i) {
        if (i >= samples_)
          p[i] = static_cast<std::uint8_t>(p[i] + p[i - samples_]);
        else if (before != nullptr)
          p[i] = static_cast<std::uint8_t>(p[i] + before[i]);
      }
    } else {
      auto at = [](const std::uint8_t* q) {
        std::uint16_t v;
        std::memcpy(&v, q, 2);
        return v;
      };
      for (std::size_t i = row_start ? samples_ : 0; i < total; ++i) {
        const std::uint16_t before =
            i >= samples_ ? at(p + 2 * (i - samples_)) : at(last_.data() + 2 * i);
        const auto v = static_cast<std::uint16_t>(at(p + 2 * i) + before);
        std::memcpy(p + 2 * i, &v, 2);
      }
    }
    std::memcpy(last_.data(), p + pixel_bytes_ * (n - 1), pixel_bytes_);
  }

  std::size_t samples_;
  int bits_;
  std::size_t pixel_bytes_;
  std::uint32_t piece_pixels_;
  bool swap16_;
  bool differenced_ = false;
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> last_;  // the row's previous pixel, for the predictor
};

using TiffConvert = std::function<void(const TiffSamples&, std::uint8_t*, std::uint32_t)>;
using TiffCannot = std::function<void(const char*)>;

// What every way of reading the direct layouts shares.
struct TiffRead {
  TIFF* tif;
  const TiffLayout& layout;
  std::string_view file;
  std::uint32_t width, height;
  const std::atomic<bool>* cancel;
  RgbRowSink& sink;
  const TiffConvert& convert;
  const TiffCannot& cannot;
};

// The stored bytes of a strip or tile, refused like libtiff refuses them when they lie past the
// end of the file (a cut file).
std::string_view tiff_strile_bytes(const TiffRead& r, std::uint32_t strile) {
  const std::uint64_t offset = TIFFGetStrileOffset(r.tif, strile);
  const std::uint64_t count = TIFFGetStrileByteCount(r.tif, strile);
  if (count == 0 || offset > r.file.size() || count > r.file.size() - offset)
    r.cannot("decoded");
  return r.file.substr(offset, count);
}

bool tiff_deflated(TIFF* tif) {
  std::uint16_t compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return compression != COMPRESSION_NONE;
}

std::vector<std::uint8_t> allocate_bytes(std::size_t bytes) {
  try {
    return std::vector<std::uint8_t>(bytes);
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
}

// Every strip through TiffStripPieces, each row converted into the sink's row a piece at a time.
void read_tiff_strips_in_pieces(const TiffRead& r) {
  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(r.tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, r.height);
  TiffPieceReader reader(r.tif, r.layout);
  const bool deflated = tiff_deflated(r.tif);
  r.sink.start(static_cast<int>(r.width), static_cast<int>(r.height));
  for (std::uint32_t y = 0; y < r.height; y += rows_per_strip) {
    base::throw_if_cancelled(r.cancel);
    TiffStripPieces pieces(tiff_strile_bytes(r, TIFFComputeStrip(r.tif, y, 0)), deflated);
    const std::uint32_t rows = std::min(rows_per_strip, r.height - y);
    for (std::uint32_t row = 0; row < rows; ++row) {
      std::uint8_t* const rgb = r.sink.next_row();
      for (std::uint32_t x = 0; x < r.width; x += reader.piece_pixels()) {
        base::throw_if_cancelled(r.cancel);
        const std::uint32_t n = std::min(reader.piece_pixels(), r.width - x);
        const std::uint8_t* const p = reader.read(pieces, x, n);
        if (p == nullptr)
          r.cannot("decoded");
        r.convert(TiffSamples{{p}}, rgb + 3 * std::size_t{x}, n);
      }
      r.sink.row_done();
    }
  }
}

// Tiles converted as they come into a band of RGB rows as tall as a tile (or the picture): its
// first row the sink's own, the rest held here. `fill` converts the rows [0, rows) and columns
// [0, columns) of the tile at (x, y) into the band's rows.
void read_tiff_tile_bands(
    const TiffRead& r, std::uint32_t tile_width, std::uint32_t tile_length,
    const std::function<void(std::uint32_t x, std::uint32_t y, std::uint32_t rows,
                             std::uint32_t columns, const std::function<std::uint8_t*(int)>& row)>&
        fill) {
  const std::uint32_t band_rows = std::min(tile_length, r.height);
  const std::size_t rgb_row_bytes = std::size_t{3} * r.width;
  std::vector<std::uint8_t> band = allocate_bytes(rgb_row_bytes * (band_rows - 1));
  r.sink.start(static_cast<int>(r.width), static_cast<int>(r.height));
  for (std::uint32_t y = 0; y < r.height; y += tile_length) {
    const std::uint32_t rows = std::min(band_rows, r.height - y);
    std::uint8_t* const first_row = r.sink.next_row();
    const std::function<std::uint8_t*(int)> row = [&](int k) {
      return k == 0 ? first_row : &band[rgb_row_bytes * static_cast<std::size_t>(k - 1)];
    };
    for (std::uint32_t x = 0; x < r.width; x += tile_width) {
      base::throw_if_cancelled(r.cancel);
      fill(x, y, rows, std::min(tile_width, r.width - x), row);
    }
    r.sink.row_done();
    for (std::uint32_t k = 1; k < rows; ++k) {
      std::memcpy(r.sink.next_row(), &band[rgb_row_bytes * (k - 1)], rgb_row_bytes);
      r.sink.row_done();
    }
  }
}

// Reads the direct layouts band by band (a strip, or a row of tiles), each row converted into
// the sink.
void read_tiff_direct(TIFF* tif, const TiffLayout& layout, std::string_view file,
                      std::uint32_t width, std::uint32_t height, Admission& admission,
                      RgbRowSink& sink, const TiffCannot& cannot) {
  const std::atomic<bool>* const cancel = admission.cancel();
  const auto bits = static_cast<std::uint64_t>(layout.bits);
  // The bytes of one row of pixels: of interleaved samples, or of one plane.
  auto row_bytes_of = [&](std::uint64_t pixels) {
    return static_cast<std::size_t>(
        (pixels * bits * (layout.separate ? 1 : static_cast<std::uint64_t>(layout.samples)) + 7) /
        8);
  };
  const std::size_t row_bytes = row_bytes_of(width);
  const int planes = layout.separate ? layout.used() : 1;
  std::optional<LabToSrgb> lab;
  if (layout.colour == TiffColour::cielab || layout.colour == TiffColour::icclab)
    lab.emplace(layout, width);
  const TiffConvert convert = [&](const TiffSamples& samples, std::uint8_t* rgb,
                                  std::uint32_t count) {
    if (lab)
      lab->convert(samples.planes[0], rgb, count);
    else
      tiff_row_to_rgb(layout, samples, rgb, count);
  };
  const TiffRead read{tif, layout, file, width, height, cancel, sink, convert, cannot};
  // Stored or deflated whole-byte samples can be read from the file a piece at a time.
  const bool in_pieces = tiff_strips_in_pieces(tif) && layout.bits >= 8 && !layout.separate;
  if (!TIFFIsTiled(tif)) {
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
    const bool large = row_bytes * rows_per_strip > LARGE_TIFF_STRIP_BYTES;
    const bool plain_rgb = layout.colour == TiffColour::rgb && layout.bits == 8 &&
                           layout.samples == 3 && !layout.min_is_white;
    if (large && !plain_rgb && in_pieces) {
      // libtiff hands over no less than a row of samples, up to 8 bytes a pixel beside the
      // sink's 3: 550 MB at its peak for a 50,000,000 x 1 row of 16-bit RGBA. Read from the
      // file's bytes and inflated a piece at a time, the samples cost only the sink's row (160
      // MB), and the time no more than libtiff's (zlib in pieces against libdeflate in one go,
      // but a fraction of the memory to touch). Converting in libtiff's buffer or handing the
      // sink a row in column pieces would have meant a wider sink for every decoder.
      return read_tiff_strips_in_pieces(read);
    }
    if (large && !layout.separate) {
      // Asked for scanlines, libtiff decodes a strip a row at a time: a strip as large as the
      // picture then costs one row, and samples that are already 8-bit RGB go straight into
      // the sink's row (a one-row strip with libdeflate in one go, faster than in pieces).
      std::vector<std::uint8_t> band;
      if (!plain_rgb)
        band = allocate_bytes(row_bytes);
      sink.start(static_cast<int>(width), static_cast<int>(height));
      for (std::uint32_t y = 0; y < height; ++y) {
        if ((y & 63) == 0)
          base::throw_if_cancelled(cancel);
        std::uint8_t* const target = plain_rgb ? sink.next_row() : band.data();
        if (TIFFReadScanline(tif, target, y, 0) < 0)
          cannot("decoded");
        if (!plain_rgb)
          convert(TiffSamples{{band.data()}}, sink.next_row(), width);
        sink.row_done();
      }
      return;
    }
    // A strip (of each plane read) at a time: its rows are at most the picture's. Planes are
    // not read by scanlines, which would decode a strip again for every plane of every row.
    std::vector<std::vector<std::uint8_t>> bands;
    for (int p = 0; p < planes; ++p)
      bands.push_back(allocate_bytes(row_bytes * rows_per_strip));
    sink.start(static_cast<int>(width), static_cast<int>(height));
    for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
      base::throw_if_cancelled(cancel);
      const std::uint32_t rows = std::min(rows_per_strip, height - y);
      const auto bytes = static_cast<tmsize_t>(row_bytes * rows);
      for (int p = 0; p < planes; ++p)
        if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(p)),
                                 bands[static_cast<std::size_t>(p)].data(), bytes) != bytes)
          cannot("decoded");
      for (std::uint32_t r = 0; r < rows; ++r) {
        TiffSamples samples;
        for (int p = 0; p < planes; ++p)
          samples.planes[static_cast<std::size_t>(p)] =
              &bands[static_cast<std::size_t>(p)][row_bytes * r];
        convert(samples, sink.next_row(), width);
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
  // A tile is bounded like a picture.
  if (tile_width > decode_limits::MAX_IMAGE_PIXELS / tile_length)
    cannot("read");
  const std::uint32_t rows_used = std::min(tile_length, height);
  if (in_pieces) {
    // Each row of a tile is converted where it lies inside the picture and the rest of it
    // passed over, so however wide a tile is declared, it costs a piece of samples: a tile of
    // 50 million pixels over a picture of a few would otherwise need 400 MB of them.
    TiffPieceReader reader(tif, layout);
    const bool deflated = tiff_deflated(tif);
    return read_tiff_tile_bands(
        read, tile_width, tile_length,
        [&](std::uint32_t x, std::uint32_t y, std::uint32_t rows, std::uint32_t columns,
            const std::function<std::uint8_t*(int)>& row) {
          TiffStripPieces pieces(tiff_strile_bytes(read, TIFFComputeTile(tif, x, y, 0, 0)),
                                 deflated);
          for (std::uint32_t k = 0; k < rows; ++k) {
            std::uint8_t* const rgb = row(static_cast<int>(k)) + std::size_t{3} * x;
            for (std::uint32_t c = 0; c < columns; c += reader.piece_pixels()) {
              const std::uint32_t n = std::min(reader.piece_pixels(), columns - c);
              const std::uint8_t* const p = reader.read(pieces, c, n);
              if (p == nullptr)
                cannot("decoded");
              convert(TiffSamples{{p}}, rgb + std::size_t{3} * c, n);
            }
            if (k + 1 < rows && !reader.skip(pieces, tile_width - columns))
              cannot("decoded");
          }
        });
  }
  // Any other codec decodes a tile's rows whole, each as wide as the tile is declared: what
  // that holds beyond a tile no wider than the picture follows the declaration, not the
  // picture, and is charged for.
  const std::size_t tile_row_bytes = row_bytes_of(tile_width);
  const std::size_t tile_bytes = tile_row_bytes * rows_used;
  admission.charge(
      static_cast<std::uint64_t>(tile_row_bytes - row_bytes_of(std::min(tile_width, width))) *
      rows_used * static_cast<std::uint64_t>(planes));
  std::vector<std::vector<std::uint8_t>> tiles;
  for (int p = 0; p < planes; ++p)
    tiles.push_back(allocate_bytes(tile_bytes));
  read_tiff_tile_bands(
      read, tile_width, tile_length,
      [&](std::uint32_t x, std::uint32_t y, std::uint32_t rows, std::uint32_t columns,
          const std::function<std::uint8_t*(int)>& row) {
        // Only the rows inside the picture are asked for.
        const auto bytes = static_cast<tmsize_t>(tile_row_bytes * rows);
        for (int p = 0; p < planes; ++p)
          if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p)),
                                  tiles[static_cast<std::size_t>(p)].data(), bytes) != bytes)
            cannot("decoded");
        for (std::uint32_t k = 0; k < rows; ++k) {
          TiffSamples samples;
          for (int p = 0; p < planes; ++p)
            samples.planes[static_cast<std::size_t>(p)] =
                &tiles[static_cast<std::size_t>(p)][tile_row_bytes * k];
          convert(samples, row(static_cast<int>(k)) + std::size_t{3} * x, columns);
        }
      });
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
    return read_tiff_direct(tiff.get(), *layout, b, width, height, admission, sink, cannot);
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
  if (TIFFIsTiled(tiff.get())) {
    // The reader decodes each tile whole into a buffer of its own, one per plane (at most four)
    // when they are separate. The share of it that lies outside the picture follows the
    // declared tile, not the picture, and is charged for.
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint32_t tile_width = 0, tile_length = 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tile_length);
    const double bytes =
        static_cast<double>(TIFFTileSize64(tiff.get())) * (planar == PLANARCONFIG_SEPARATE ? 4 : 1);
    const double area = std::max(1.0, static_cast<double>(tile_width) * tile_length);
    const double inside =
        static_cast<double>(std::min(tile_width, width)) * std::min(tile_length, height);
    admission.charge(static_cast<std::uint64_t>(bytes * (1 - std::min(inside / area, 1.0))));
  }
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
              premultiplied ? unpremultiply(rgb[c], a) : static_cast<std::uint8_t>(rgb[c]);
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

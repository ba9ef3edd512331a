#pragma once
// Writers for tests that need exact control over what the file stores: the colour under a
// transparent pixel, a palette's transparent entry, a header that lies about the size, thousands
// of frames, interlacing, an alpha flagged unassociated, a chosen list of JPEG scans. PNG, GIF,
// TIFF and the animated WebP container are written by hand; JPEG, WebP and AVIF pixel data come
// from the libraries' own encoders.

#include <QByteArray>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <avif/avif.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace image_writers {

inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string le16(unsigned v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// Adam7: the seven passes' sub-images of whole-byte pixels (bit depth 8 or 16), each row with its
// filter byte, concatenated as an interlaced PNG stores them.
inline std::string adam7_scanlines(std::uint32_t width, const std::vector<std::string>& rows) {
  const std::size_t pixel = width == 0 || rows.empty() ? 1 : rows[0].size() / width;
  static constexpr int X0[] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr int Y0[] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr int DX[] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr int DY[] = {8, 8, 8, 4, 4, 2, 2};
  std::string raw;
  for (int pass = 0; pass < 7; ++pass) {
    if (X0[pass] >= static_cast<int>(width))
      continue;
    for (std::size_t y = Y0[pass]; y < rows.size(); y += DY[pass]) {
      raw += '\0';
      for (std::size_t x = X0[pass]; x < width; x += DX[pass])
        raw += rows[y].substr(x * pixel, pixel);
    }
  }
  return raw;
}

// A PNG from unfiltered scanlines (`rows` holds each row's bytes, without filter bytes);
// interlaced (Adam7) when asked, for whole-byte pixels.
inline std::string make_png(std::uint32_t width, std::uint32_t height, int bit_depth,
                            int colour_type, const std::vector<std::string>& rows,
                            const std::string& plte = {}, const std::string& trns = {},
                            bool interlaced = false) {
  std::string raw;
  if (interlaced)
    raw = adam7_scanlines(width, rows);
  else
    for (const std::string& row : rows)
      raw += '\0' + row;
  const QByteArray compressed = qCompress(QByteArray(raw.data(), qsizetype(raw.size())), 9);
  // qCompress prefixes the zlib stream with its 4-byte length.
  const std::string idat(compressed.constData() + 4, std::size_t(compressed.size() - 4));
  std::string ihdr = be32(width) + be32(height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(2, '\0');
  ihdr += static_cast<char>(interlaced ? 1 : 0);
  std::string png = "\x89PNG\r\n\x1A\n";
  png += png_chunk("IHDR", ihdr);
  if (!plte.empty())
    png += png_chunk("PLTE", plte);
  if (!trns.empty())
    png += png_chunk("tRNS", trns);
  png += png_chunk("IDAT", idat) + png_chunk("IEND", "");
  return png;
}

struct GifFrame {
  unsigned x = 0, y = 0, width = 1, height = 1;
  std::vector<std::uint8_t> indices;  // width * height palette indices
  int transparent = -1;
  bool interlaced = false;  // rows stored in the four passes' order
  // The frame's own colour table (a power of two, 2 to 256 colours), or the global one.
  std::vector<std::array<std::uint8_t, 3>> local_palette = {};
};

// LZW data that never lets the code table grow past 9-bit codes: a clear code every 250 literals.
inline std::string gif_lzw(const std::vector<std::uint8_t>& indices) {
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  auto put_code = [&](std::uint32_t code) {
    bits |= code << bit_count;
    bit_count += 9;
    while (bit_count >= 8) {
      out += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      bit_count -= 8;
    }
  };
  put_code(256);
  int run = 0;
  for (const std::uint8_t index : indices) {
    put_code(index);
    if (++run == 250) {
      put_code(256);
      run = 0;
    }
  }
  put_code(257);
  if (bit_count > 0)
    out += static_cast<char>(bits & 0xFF);
  std::string blocks;
  for (std::size_t at = 0; at < out.size(); at += 255) {
    const std::string part = out.substr(at, 255);
    blocks += static_cast<char>(part.size());
    blocks += part;
  }
  return std::string(1, '\x08') + blocks + '\0';
}

// A GIF89a with a global palette of `palette.size()` colours (a power of two, 2 to 256).
inline int gif_palette_size_bits(const std::vector<std::array<std::uint8_t, 3>>& palette) {
  int size_bits = 0;
  while ((2u << size_bits) < palette.size())
    ++size_bits;
  return size_bits;
}

inline std::string make_gif(unsigned screen_width, unsigned screen_height,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            unsigned background, const std::vector<GifFrame>& frames) {
  const int size_bits = gif_palette_size_bits(palette);
  std::string gif = "GIF89a" + le16(screen_width) + le16(screen_height);
  gif += static_cast<char>(0x80 | size_bits);
  gif += static_cast<char>(background);
  gif += '\0';
  for (const auto& c : palette)
    gif.append(reinterpret_cast<const char*>(c.data()), 3);
  for (const GifFrame& frame : frames) {
    gif += std::string("\x21\xF9\x04", 3);
    gif += static_cast<char>(frame.transparent >= 0 ? 0x05 : 0x04);
    gif += le16(10);
    gif += static_cast<char>(frame.transparent >= 0 ? frame.transparent : 0);
    gif += '\0';
    gif += '\x2C' + le16(frame.x) + le16(frame.y) + le16(frame.width) + le16(frame.height);
    const bool local = !frame.local_palette.empty();
    gif += static_cast<char>((frame.interlaced ? 0x40 : 0) |
                             (local ? 0x80 | gif_palette_size_bits(frame.local_palette) : 0));
    for (const auto& c : frame.local_palette)
      gif.append(reinterpret_cast<const char*>(c.data()), 3);
    if (frame.interlaced) {
      std::vector<std::uint8_t> stored;
      for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
        for (unsigned y = start; y < frame.height; y += step)
          stored.insert(stored.end(), frame.indices.begin() + y * frame.width,
                        frame.indices.begin() + (y + 1) * frame.width);
      gif += gif_lzw(stored);
    } else {
      gif += gif_lzw(frame.indices);
    }
  }
  return gif + '\x3B';
}

inline std::string le32(std::uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// An uncompressed little-endian TIFF of 8-bit RGBA pixels (4 bytes each, row by row) in one
// strip, its alpha flagged unassociated (ExtraSamples 2) and the given Orientation tag.
inline std::string make_rgba_tiff(std::uint32_t width, std::uint32_t height,
                                  const std::string& pixels, unsigned orientation = 1) {
  struct Entry {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  const std::uint32_t bits_at = 8;  // four SHORTs of 8
  const std::uint32_t data_at = bits_at + 8;
  const std::vector<Entry> entries = {
      {256, 4, 1, width},       {257, 4, 1, height},
      {258, 3, 4, bits_at},     {259, 3, 1, 1},
      {262, 3, 1, 2},           {273, 4, 1, data_at},
      {274, 3, 1, orientation}, {277, 3, 1, 4},
      {278, 4, 1, height},      {279, 4, 1, static_cast<std::uint32_t>(pixels.size())},
      {284, 3, 1, 1},           {338, 3, 1, 2},
  };
  const auto ifd_at = static_cast<std::uint32_t>(data_at + pixels.size());
  std::string t = "II*" + std::string(1, '\0') + le32(ifd_at);
  t += le16(8) + le16(8) + le16(8) + le16(8);
  t += pixels;
  t += le16(static_cast<unsigned>(entries.size()));
  for (const Entry& e : entries) {
    t += le16(e.tag) + le16(e.type) + le32(e.count);
    t += e.type == 3 && e.count == 1 ? le16(e.value) + le16(0) : le32(e.value);
  }
  return t + le32(0);
}

// Colour of pixel (x, y) for the encoders below.
using PixelFn = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

// One JPEG scan: components (indices), spectral range and successive approximation bits.
struct JpegScan {
  std::vector<int> components;
  int ss, se, ah, al;
};

// A JPEG from libjpeg's encoder: 1 (grey, from the red channel) or 3 components, 4:4:4, baseline,
// libjpeg's standard progression, or the given scans.
inline std::string make_jpeg(int width, int height, int components, const PixelFn& colour,
                             int quality = 95, bool progressive = false,
                             const std::vector<JpegScan>& scans = {}) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  std::vector<jpeg_scan_info> script;
  if (!scans.empty()) {
    for (const JpegScan& s : scans) {
      jpeg_scan_info one{};
      one.comps_in_scan = static_cast<int>(s.components.size());
      for (std::size_t i = 0; i < s.components.size(); ++i)
        one.component_index[i] = s.components[i];
      one.Ss = s.ss;
      one.Se = s.se;
      one.Ah = s.ah;
      one.Al = s.al;
      script.push_back(one);
    }
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  } else if (progressive) {
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      for (int k = 0; k < components; ++k)
        row[static_cast<std::size_t>(x * components + k)] = c[static_cast<std::size_t>(k)];
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Interleaved 8-bit RGBA of width x height pixels for the encoders below.
using RgbaFn = std::function<std::array<std::uint8_t, 4>(int x, int y)>;

inline std::string rgba_pixels(int width, int height, const RgbaFn& colour) {
  std::string out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      out.append(reinterpret_cast<const char*>(c.data()), 4);
    }
  return out;
}

// The 'VP8L' chunk of a lossless WebP that keeps the colour under alpha 0 ("exact").
inline std::string webp_lossless_chunk(int width, int height, const RgbaFn& colour) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.use_argb = 1;
  picture.width = width;
  picture.height = height;
  const std::string rgba = rgba_pixels(width, height, colour);
  WebPPictureImportRGBA(&picture, reinterpret_cast<const std::uint8_t*>(rgba.data()), 4 * width);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  std::string file(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok)
    throw std::runtime_error("WebP encoding failed");
  return file.substr(12);  // after "RIFF", the length and "WEBP"
}

inline std::string riff_chunk(const std::string& type, const std::string& data) {
  std::string c = type + le32(static_cast<std::uint32_t>(data.size())) + data;
  if (data.size() % 2 != 0)
    c += '\0';
  return c;
}

inline std::string le24(std::uint32_t v) {
  return le16(v & 0xFFFF) + static_cast<char>((v >> 16) & 0xFF);
}

// An animated WebP: each frame covers the whole canvas and is drawn without blending.
inline std::string make_animated_webp(int width, int height, const std::vector<RgbaFn>& frames) {
  std::string body = "WEBP";
  body += riff_chunk("VP8X", std::string(1, '\x12') + std::string(3, '\0') +
                                 le24(static_cast<std::uint32_t>(width - 1)) +
                                 le24(static_cast<std::uint32_t>(height - 1)));
  body += riff_chunk("ANIM", le32(0xFFFFFFFFu) + le16(0));
  for (const RgbaFn& frame : frames)
    body +=
        riff_chunk("ANMF", le24(0) + le24(0) + le24(static_cast<std::uint32_t>(width - 1)) +
                               le24(static_cast<std::uint32_t>(height - 1)) + le24(100) +
                               std::string(1, '\x02') + webp_lossless_chunk(width, height, frame));
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// An animated WebP of one frame of width x height at (x, y) (even) on a larger canvas, drawn
// with or without blending.
inline std::string make_webp_frame_on_canvas(int canvas_width, int canvas_height, int x, int y,
                                             int width, int height, const RgbaFn& colour,
                                             bool blend) {
  std::string body = "WEBP";
  body += riff_chunk("VP8X", std::string(1, '\x12') + std::string(3, '\0') +
                                 le24(static_cast<std::uint32_t>(canvas_width - 1)) +
                                 le24(static_cast<std::uint32_t>(canvas_height - 1)));
  body += riff_chunk("ANIM", le32(0xFFFFFFFFu) + le16(0));
  body += riff_chunk("ANMF", le24(static_cast<std::uint32_t>(x / 2)) +
                                 le24(static_cast<std::uint32_t>(y / 2)) +
                                 le24(static_cast<std::uint32_t>(width - 1)) +
                                 le24(static_cast<std::uint32_t>(height - 1)) + le24(100) +
                                 std::string(1, blend ? '\0' : '\x02') +
                                 webp_lossless_chunk(width, height, colour));
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// A lossless-as-possible AVIF (4:4:4, lowest quantiser) with an alpha plane, from RGBA.
inline std::string make_avif_with_alpha(int width, int height, const RgbaFn& colour) {
  avifImage* image =
      avifImageCreate(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 8,
                      AVIF_PIXEL_FORMAT_YUV444);
  const std::string rgba = rgba_pixels(width, height, colour);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = reinterpret_cast<std::uint8_t*>(const_cast<char*>(rgba.data()));
  rgb.rowBytes = static_cast<std::uint32_t>(4 * width);
  avifImageRGBToYUV(image, &rgb);
  avifEncoder* encoder = avifEncoderCreate();
  encoder->minQuantizer = AVIF_QUANTIZER_LOSSLESS;
  encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
  encoder->minQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  encoder->speed = AVIF_SPEED_FASTEST;
  avifRWData output = AVIF_DATA_EMPTY;
  const avifResult result = avifEncoderWrite(encoder, image, &output);
  std::string file(reinterpret_cast<const char*>(output.data), output.size);
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  if (result != AVIF_RESULT_OK)
    throw std::runtime_error("AVIF encoding failed");
  return file;
}

}  // namespace image_writers

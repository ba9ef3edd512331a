#pragma once
// Minimal PNG and GIF writers for tests that need exact control over what the file stores: the
// colour under a transparent pixel, a palette's transparent entry, a header that lies about the
// size, thousands of frames.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <string>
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

// A PNG from unfiltered scanlines (`rows` holds each row's bytes, without filter bytes).
inline std::string make_png(std::uint32_t width, std::uint32_t height, int bit_depth,
                            int colour_type, const std::vector<std::string>& rows,
                            const std::string& plte = {}, const std::string& trns = {}) {
  std::string raw;
  for (const std::string& row : rows)
    raw += '\0' + row;
  const QByteArray compressed = qCompress(QByteArray(raw.data(), qsizetype(raw.size())), 9);
  // qCompress prefixes the zlib stream with its 4-byte length.
  const std::string idat(compressed.constData() + 4, std::size_t(compressed.size() - 4));
  std::string ihdr = be32(width) + be32(height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(3, '\0');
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
inline std::string make_gif(unsigned screen_width, unsigned screen_height,
                            const std::vector<std::array<std::uint8_t, 3>>& palette,
                            unsigned background, const std::vector<GifFrame>& frames) {
  int size_bits = 0;
  while ((2u << size_bits) < palette.size())
    ++size_bits;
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
    gif += '\0';
    gif += gif_lzw(frame.indices);
  }
  return gif + '\x3B';
}

}  // namespace image_writers

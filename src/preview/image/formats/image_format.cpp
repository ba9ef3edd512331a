/*
 * Ties each image kind to its names, signature test and decoder in one constant table, which all
 * the functions below read. Lookups go by leading bytes or by name and return a pointer into that
 * table, valid for the whole run, or null on a miss. Only the JPEG row fills the last column, so
 * test it for null before calling.
 */
#include "preview/image/image_format.h"

#include "preview/image/formats/avif_decode.h"
#include "preview/image/formats/bmp_decode.h"
#include "preview/image/formats/gif_decode.h"
#include "preview/image/formats/jpeg_decode.h"
#include "preview/image/formats/png_decode.h"
#include "preview/image/formats/tiff_decode.h"
#include "preview/image/formats/webp_decode.h"

#include <array>

namespace preview {

namespace {

// The magic numbers are disjoint, so the order is only the one descriptions use.
constexpr std::array<ImageFormat, 7> FORMATS = {{
    {ImageKind::jpeg, "jpeg", "JPEG", true, is_jpeg, decode_jpeg, sequential_jpeg_size},
    {ImageKind::png, "png", "PNG", true, is_png, decode_png, nullptr},
    {ImageKind::gif, "gif", "GIF", true, is_gif, decode_gif, nullptr},
    {ImageKind::webp, "webp", "WebP", true, is_webp, decode_webp, nullptr},
    {ImageKind::avif, "avif", "AVIF", false, is_avif, decode_avif, nullptr},
    {ImageKind::bmp, "bmp", "BMP", false, is_bmp, decode_bmp, nullptr},
    {ImageKind::tiff, "tiff", "TIFF", false, is_tiff, decode_tiff, nullptr},
}};

}  // namespace

std::span<const ImageFormat> image_formats() {
  return FORMATS;
}

const ImageFormat* find_image_format(std::string_view bytes) {
  for (const ImageFormat& format : FORMATS)
    if (format.matches(bytes))
      return &format;
  return nullptr;
}

// The match is exact and case-sensitive against the lower-case name: "jpeg" is found, "JPEG" is
// not.
const ImageFormat* image_format_named(std::string_view name) {
  for (const ImageFormat& format : FORMATS)
    if (format.name == name)
      return &format;
  return nullptr;
}

std::string_view image_format_name(std::string_view bytes) {
  const ImageFormat* format = find_image_format(bytes);
  // Unrecognised bytes give an empty view rather than an error.
  return format != nullptr ? format->name : std::string_view();
}

std::string supported_formats_text() {
  std::string text;
  for (std::size_t i = 0; i < FORMATS.size(); ++i) {
    // The separator goes before each entry but the first; at i = 6 of 7 it is " or ", giving
    // "JPEG, PNG, GIF, WebP, AVIF, BMP or TIFF".
    if (i > 0)
      text += i + 1 == FORMATS.size() ? " or " : ", ";
    text += FORMATS[i].message_name;
  }
  return text;
}

}  // namespace preview

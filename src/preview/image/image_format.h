#pragma once
// The image formats we decode, recognised by content only: anything not in this table never
// reaches a decoder, whatever plugins are installed.

#include <QSize>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace preview {

class RgbRowSink;
namespace image_decoding {
class Admission;
}

enum class ImageKind { jpeg, png, gif, webp, avif, bmp, tiff };

struct ImageFormat {
  ImageKind kind;
  std::string_view name;          // in reports and JSON ("jpeg")
  std::string_view message_name;  // in descriptions for people ("JPEG")
  // Whether the social network shows it in link previews; the window draws every format here.
  bool shown_by_network;
  // Whether bytes begin as a file of this format does (its magic number).
  bool (*matches)(std::string_view bytes);
  // Decodes the first frame into the sink, calling admission.admit() with the declared size
  // before allocating any pixels (the format's header, see the decoder's own header). When
  // admission.probing(), it may reach the same size and verdict without making the picture.
  void (*decode)(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);
  // For a format whose files two decoders can share, each decoding a band of rows (a sequential
  // JPEG): the picture's size when bytes are such a file, nullopt otherwise. Null for the rest.
  std::optional<QSize> (*band_size)(std::string_view bytes) = nullptr;
};

// Every allow-listed format, in the order descriptions name them.
std::span<const ImageFormat> image_formats();

// The format bytes begin with; null for anything refused by content.
const ImageFormat* find_image_format(std::string_view bytes);

// The format whose name is name ("jpeg"); null for any other.
const ImageFormat* image_format_named(std::string_view name);

// find_image_format's name ("jpeg", "png", ...); empty for anything refused by content.
std::string_view image_format_name(std::string_view bytes);

// The message names of every format, as a list for people: "JPEG, PNG, ... or TIFF".
std::string supported_formats_text();

}  // namespace preview

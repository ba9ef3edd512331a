// AVIF through libavif: the first frame in one call, alpha dropped in the file's own alpha
// convention so that colours are never multiplied by it.
#include "preview/image/formats/avif_decode.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

struct AvifDecoderDeleter {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};

QImage avif_picture(std::string_view b, Admission& admission) {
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

}  // namespace

bool is_avif(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp")
    return false;
  const avifROData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  return avifPeekCompatibleFileType(&data);
}

void decode_avif(std::string_view b, Admission& admission, RgbRowSink& sink) {
  // libavif decodes a frame in one call: it is not abandoned mid-way, the resample after it is.
  hand_over(avif_picture(b, admission), sink);
}

}  // namespace preview

#pragma once
// PNG (libpng) into RGB rows: every bit depth and colour type, interlaced or not, 16 bits rounded
// to 8.

#include "preview/image/decoder_support.h"

#include <string_view>

namespace preview {

// Whether bytes begin with the PNG signature.
bool is_png(std::string_view bytes);

// A file whose chunks do not all arrive whole up to IEND is refused as truncated before decoding.
void decode_png(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

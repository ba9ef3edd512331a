#pragma once
// WebP (libwebp) into RGB rows: lossy, lossless, with alpha, and an animation's first frame.

#include "preview/image/decoder_support.h"

#include <string_view>

namespace preview {

// Whether bytes begin with a RIFF container of WebP.
bool is_webp(std::string_view bytes);

// A file shorter than its RIFF container states is refused as truncated.
void decode_webp(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

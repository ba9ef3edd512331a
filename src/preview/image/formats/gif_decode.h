#pragma once
// GIF (giflib) into RGB rows: the first frame on its logical screen.

#include "preview/image/decoder_support.h"

#include <string_view>

namespace preview {

// Whether bytes begin with a GIF87a or GIF89a signature.
bool is_gif(std::string_view bytes);

// The screen and the first frame are both held to the pixel limit; a first frame whose data is
// cut is refused as truncated before decoding.
void decode_gif(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

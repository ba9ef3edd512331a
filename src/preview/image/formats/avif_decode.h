#pragma once
// AVIF (libavif) into RGB rows: the first frame, whole, at 8 bits.

#include "preview/image/decoder_support.h"

#include <string_view>

namespace preview {

// Whether bytes begin with a file-type box that libavif reads.
bool is_avif(std::string_view bytes);

// The picture is decoded in one call and handed over whole; libavif's own size limit follows
// the pixel limit.
void decode_avif(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

#pragma once
// TIFF (libtiff) into RGB rows: classic and BigTIFF, every layout libtiff reads, 16 bits rounded
// to 8, Lab converted to sRGB, no orientation applied.

#include "preview/image/decoder_support.h"

#include <string_view>

namespace preview {

// Whether bytes begin with a TIFF or BigTIFF header in either byte order.
bool is_tiff(std::string_view bytes);

// Memory grows with the rows of a strip or tile, never with a declared strip size alone.
void decode_tiff(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

}  // namespace preview

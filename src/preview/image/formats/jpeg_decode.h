#pragma once
// JPEG (libjpeg-turbo) into RGB rows: baseline and progressive, grey, RGB, YCbCr, CMYK and YCCK.

#include "preview/image/decoder_support.h"

#include <QSize>

#include <optional>
#include <string_view>

namespace preview {

// Whether bytes begin with a JPEG's start-of-image and a marker.
bool is_jpeg(std::string_view bytes);

// A stream that ends before its end-of-image marker, or has more than
// decode_limits::MAX_JPEG_SCANS scans, is refused before decoding. Rows the sink does not want
// are skipped (above) or never decoded (below).
void decode_jpeg(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink);

// The size of a sequential (not progressive) JPEG, whose decoder can skip rows cheaply without a
// picture-wide buffer; nothing for any other image.
std::optional<QSize> sequential_jpeg_size(std::string_view bytes);

}  // namespace preview

#pragma once
// The picture at a given size, resampled while it is decoded.

#include "preview/image/image_decode.h"
#include "preview/image/resample.h"

#include <QImage>
#include <QSize>

#include <string_view>

namespace preview {

// Decodes bytes as decode_image does and resamples the picture to width x height on the way,
// without ever holding it whole (where the format allows). Equal to resample_bicubic of
// decode_image. source_size, when given, receives the decoded picture's size. With
// options.threads != 1 (0: every core) the filter runs beside the decoder, and a large
// sequential JPEG is decoded as two bands at once, the lower decoder passing over the upper
// band's rows.
QImage decode_resampled(std::string_view bytes, int width, int height,
                        const DecodeOptions& options = {}, QSize* source_size = nullptr);

}  // namespace preview

#pragma once
// The card image pipeline: fetch with the image body limit, decode by content and resample to
// the card's size on the way, never holding the full-size picture where the format allows.

#include "preview/card/preview_size.h"
#include "preview/image/image_decode.h"
#include "preview/image/image_format.h"
#include "preview/image/resample.h"
#include "preview/net/fetch_limits.h"
#include "preview/net/http_client.h"

#include <QImage>
#include <QSize>

#include <string>
#include <string_view>

namespace preview {

// Fetches an image: fetch (http_get by default) with options, but the image body limit
// (fetch_limits::MAX_IMAGE_BYTES) in place of options' own.
HttpResponse fetch_image(const std::string& url, const FetchOptions& options,
                         const HttpFetch& fetch = http_get);

// Decodes bytes as decode_image does and resamples the picture to width x height on the way,
// without ever holding it whole (where the format allows). Equal to resample_bicubic of
// decode_image. source_size, when given, receives the decoded picture's size. With
// options.threads != 1 (0: every core) the filter runs beside the decoder, and a large
// sequential JPEG is decoded as two bands at once, the lower decoder passing over the upper
// band's rows.
QImage decode_resampled(std::string_view bytes, int width, int height,
                        const DecodeOptions& options = {}, QSize* source_size = nullptr);

// Fetches, decodes and resamples the image at url (used as written) to width x height; neither
// the address's extension nor the Content-Type matters. Throws on any failure; options.cancel
// stops the fetch, the decode and the resample alike (Cancelled).
QImage fetch_preview_image(const std::string& url, const FetchOptions& options,
                           int width = PREVIEW_WIDTH, int height = PREVIEW_HEIGHT);

}  // namespace preview

#pragma once
// The card image from its address: fetch with the image body limit, then decode by content and
// resample to the card's size on the way (decode_resampled).

#include "preview/card/preview_size.h"
#include "preview/image/decode_resampled.h"
#include "preview/image/image_format.h"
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

// Fetches, decodes and resamples the image at url (used as written) to width x height; neither
// the address's extension nor the Content-Type matters. Throws on any failure; options.cancel
// stops the fetch, the decode and the resample alike (Cancelled).
QImage fetch_preview_image(const std::string& url, const FetchOptions& options,
                           int width = PREVIEW_WIDTH, int height = PREVIEW_HEIGHT);

}  // namespace preview

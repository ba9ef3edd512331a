// The card image from its address: fetch with the image body limit, then decode by content and
// resample on the way.

#include "preview/preview_image.h"

namespace preview {

HttpResponse fetch_image(const std::string& url, const FetchOptions& options,
                         const HttpFetch& fetch) {
  FetchOptions image_options = options;
  image_options.max_body_bytes = fetch_limits::MAX_IMAGE_BYTES;
  return fetch(url, image_options);
}

QImage fetch_preview_image(const std::string& url, const FetchOptions& options, int width,
                           int height) {
  const HttpResponse response = fetch_image(url, options);
  return decode_resampled(response.body, width, height, {.cancel = options.cancel});
}

}  // namespace preview

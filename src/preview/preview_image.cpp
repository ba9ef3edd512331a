// The card image from its address: fetch, then decode by content and resample on the way.

#include "preview/preview_image.h"

#include "preview/http_client.h"

QImage fetch_preview_image(const std::string& url, const FetchOptions& options, int width,
                           int height) {
  FetchOptions image_options = options;
  image_options.max_body_bytes = fetch_limits::MAX_IMAGE_BYTES;
  const HttpResponse response = http_get(url, image_options);
  return decode_resampled(response.body, width, height, fetch_limits::MAX_IMAGE_PIXELS,
                          options.cancel);
}

#pragma once
// The card image: decode by content (allow-listed formats only), drop alpha, resample.

#include "preview/fetch_limits.h"

#include <QImage>

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

inline constexpr int PREVIEW_WIDTH = 640;
inline constexpr int PREVIEW_HEIGHT = 334;

// Largest side we resample to; far beyond any screen, small enough that width * height * 3 fits.
inline constexpr int MAX_RESAMPLE_SIDE = 16384;

// Thrown by the decoder and the resampler when their cancel flag became true mid-way.
struct ImageWorkAbandoned : std::runtime_error {
  ImageWorkAbandoned();
};

// Decodes the first frame of a JPEG, PNG, GIF, WebP, AVIF, BMP or TIFF image recognised from the
// bytes, as QImage::Format_RGB888 with alpha dropped (stored colours kept), grey spread to RGB,
// no orientation or colour profile applied. An image whose header declares more than max_pixels
// pixels fails before any pixel memory is allocated. Throws std::runtime_error on anything else;
// ImageWorkAbandoned soon after *cancel becomes true.
QImage decode_image(std::string_view bytes, long long max_pixels = fetch_limits::MAX_IMAGE_PIXELS,
                    const std::atomic<bool>* cancel = nullptr);

// The allow-listed format the bytes begin with ("jpeg", "png", "gif", "webp", "bmp", "tiff",
// "avif"), as decode_image recognises it; empty for anything it refuses by content.
std::string_view image_format_name(std::string_view bytes);

// Separable cubic convolution (a = -0.5), support widened by the reduction factor when shrinking.
// src must be Format_RGB888; result is Format_RGB888 of exactly width x height (each side 1 to
// MAX_RESAMPLE_SIDE). threads = 0 uses every core; the result does not depend on it.
// Throws ImageWorkAbandoned soon after *cancel becomes true.
QImage resample_bicubic(const QImage& src, int width, int height, unsigned threads = 0,
                        const std::atomic<bool>* cancel = nullptr);

// Fetches, decodes and resamples the image at url (used as written) to width x height; neither
// the address's extension nor the Content-Type matters. Throws on any failure; options.cancel
// stops the fetch, the decode and the resample alike.
QImage fetch_preview_image(const std::string& url, const FetchOptions& options,
                           int width = PREVIEW_WIDTH, int height = PREVIEW_HEIGHT);

#pragma once
// The card image: decode by content (allow-listed formats only), drop alpha, resample.

#include "preview/fetch_limits.h"

#include <QImage>

#include <string>
#include <string_view>

inline constexpr int PREVIEW_WIDTH = 640;
inline constexpr int PREVIEW_HEIGHT = 334;

// Decodes the first frame of a JPEG, PNG, GIF, WebP, AVIF, BMP or TIFF image recognised from the
// bytes, as QImage::Format_RGB888 with alpha dropped (stored colours kept), grey spread to RGB,
// no orientation or colour profile applied. Throws std::runtime_error on anything else.
QImage decode_image(std::string_view bytes);

// Separable cubic convolution (a = -0.5), support widened by the reduction factor when shrinking.
// src must be Format_RGB888; result is Format_RGB888 of exactly width x height.
QImage resample_bicubic(const QImage& src, int width, int height);

// Fetches, decodes and resamples the image at url to 640 x 334. Throws on any failure.
QImage fetch_preview_image(const std::string& url, const FetchOptions& options);

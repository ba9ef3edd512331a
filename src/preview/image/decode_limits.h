#pragma once
// Every limit on decoding an image, in one place: what a picture may cost in memory and time,
// whatever its bytes declare.

namespace preview::decode_limits {

// Decoded image size: 50 megapixels are 150 MB as RGB, well beyond any preview image.
inline constexpr long long MAX_IMAGE_PIXELS = 50'000'000;
// Pixels being decoded at once in the whole process. A decode holds up to about four bytes per
// declared pixel at its peak (a canvas of RGBA, or a band of rows and the picture), so with the
// checker's workers all on large images this keeps them together well under a gigabyte; an
// image over this budget still runs, alone.
inline constexpr long long DECODE_BUDGET_PIXELS = 100'000'000;
// Images up to this size decode without asking the budget: they never wait, and however many
// workers hold one, they add up to little.
inline constexpr long long SMALL_DECODE_PIXELS = 4'000'000;
// Scans of one progressive JPEG. Encoders write about ten; each scan costs a pass over the whole
// image whatever its size in bytes, so without a bound a few kilobytes could keep us busy for
// minutes.
inline constexpr int MAX_JPEG_SCANS = 100;

}  // namespace preview::decode_limits

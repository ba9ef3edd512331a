// Arbitrary bytes through the card image path: decode (with a small pixel limit, so the fuzzer
// explores headers instead of allocating huge pictures) and resample to a small size, both from
// the whole picture and row by row while decoding, inline and with the filter on its own thread;
// and probe without making the picture. Refusals are expected, and every way must agree on them
// (the probe on the size too, the others on every pixel); crashes, leaks, sanitizer reports and
// hangs are not.

#include "preview/image/decode_resampled.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

bool same_pixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.format() != b.format())
    return false;
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(3 * a.width())) != 0)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr long long MAX_FUZZ_PIXELS = 1 << 20;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  QImage small;
  bool decoded_whole = false;
  QSize decoded_size;
  try {
    const QImage decoded = preview::decode_image(bytes, {.max_pixels = MAX_FUZZ_PIXELS});
    if (decoded.format() != QImage::Format_RGB888 || decoded.isNull())
      __builtin_trap();
    decoded_whole = true;
    decoded_size = decoded.size();
    small = preview::resample_bicubic(decoded, 64, 33);
    if (small.width() != 64 || small.height() != 33)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const preview::ImageFacts facts = preview::probe_image(bytes, {.max_pixels = MAX_FUZZ_PIXELS});
    if (!decoded_whole || QSize(facts.width, facts.height) != decoded_size)
      __builtin_trap();
  } catch (const std::exception&) {
    if (decoded_whole)
      __builtin_trap();
  }
  for (const unsigned threads : {1u, 2u}) {
    try {
      const QImage streamed = preview::decode_resampled(
          bytes, 64, 33, {.max_pixels = MAX_FUZZ_PIXELS, .threads = threads});
      if (!decoded_whole || !same_pixels(streamed, small))
        __builtin_trap();
    } catch (const std::exception&) {
      if (decoded_whole)
        __builtin_trap();
    }
  }
  return 0;
}

// Arbitrary bytes through the card image path: decode (with a small pixel limit, so the fuzzer
// explores headers instead of allocating huge pictures) and resample to a small size. Refusals
// are expected; crashes, leaks and sanitizer reports are not.

#include "preview/preview_image.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr long long MAX_FUZZ_PIXELS = 1 << 20;
  try {
    const QImage decoded =
        decode_image(std::string_view(reinterpret_cast<const char*>(data), size), MAX_FUZZ_PIXELS);
    if (decoded.format() != QImage::Format_RGB888 || decoded.isNull())
      __builtin_trap();
    const QImage small = resample_bicubic(decoded, 64, 33);
    if (small.width() != 64 || small.height() != 33)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}

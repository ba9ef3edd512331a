// The image step measured alone, for side-by-side runs with Pillow (see run_image.sh).
//   bench_image_decode time FILE REPEATS   best wall time of decode_image, in ms
//   bench_image_decode card FILE REPEATS   the same of decode_resampled to the card's size
//   bench_image_decode dump FILE OUT       the decoded RGB rows, packed, for a pixel comparison
//   bench_image_decode memory FILE [whole] peak resident memory of reading, decoding and
//                                          resampling FILE to the card, above the idle process,
//                                          in bytes: as the program does it (rows resampled
//                                          while decoding), or with "whole" from the whole
//                                          decoded picture
#include "preview/preview_image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + key.size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_image_decode time|card|dump|memory FILE [REPEATS|OUT|whole]\n");
    return 64;
  }
  const std::string mode = argv[1];
  if (mode == "memory") {
    // The peak counter starts again from the current size; everything above it is the work.
    const long idle = status_kb("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long peak = 0;
    {
      const std::string bytes = read_all(argv[2]);
      if (argc > 3 && std::string(argv[3]) == "whole") {
        const QImage decoded = preview::decode_image(bytes);
        const QImage small =
            preview::resample_bicubic(decoded, preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT);
        peak = status_kb("VmHWM");
      } else {
        const QImage small =
            preview::decode_resampled(bytes, preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT);
        peak = status_kb("VmHWM");
      }
    }
    std::printf("%ld\n", (peak - idle) * 1024);
    return 0;
  }
  const std::string bytes = read_all(argv[2]);
  if (mode == "dump") {
    const QImage img = preview::decode_image(bytes);
    std::ofstream out(argc > 3 ? argv[3] : "out.rgb", std::ios::binary);
    for (int y = 0; y < img.height(); ++y)
      out.write(reinterpret_cast<const char*>(img.constScanLine(y)), 3 * img.width());
    return 0;
  }
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const QImage img = mode == "card" ? preview::decode_resampled(bytes, preview::PREVIEW_WIDTH,
                                                                  preview::PREVIEW_HEIGHT)
                                      : preview::decode_image(bytes);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
  }
  std::printf("%.2f\n", best);
  return 0;
}

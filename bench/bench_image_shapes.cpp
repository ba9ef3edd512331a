// Decodes one image file and resamples it to the card, as the checker does (the filter on the
// decoder's thread), and prints the CPU seconds that took and the process's peak resident
// memory in MB: "cpu_s peak_mb width height".

#include "preview/preview_image.h"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_image_shapes FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double before = cpu_seconds();
  QSize size;
  try {
    const QImage card = preview::decode_resampled(bytes, preview::PREVIEW_WIDTH,
                                                  preview::PREVIEW_HEIGHT, {.threads = 1}, &size);
    if (card.size() != QSize(preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT))
      return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%.3f %.1f %d %d\n", cpu_seconds() - before, peak_mb(), size.width(), size.height());
  return 0;
}

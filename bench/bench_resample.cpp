// Resampler and image pipeline measurements.
//   bench_resample raw IN.rgb W H OUT_W OUT_H OUT.rgb [REPEATS]
//       times resample_bicubic on raw RGB pixels (all cores and one core, best of REPEATS) and
//       writes the result as raw RGB for comparison with another resampler.
//   bench_resample peak IMAGE_FILE
//       decodes and resamples one file to 640 x 334 and prints the process's peak memory.
//   bench_resample [Google Benchmark flags]
//       the same work on synthetic images under Google Benchmark.

#include "preview/preview_image.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Ends the whole program with code 2 if the file cannot be opened, so callers need no check of
// their own.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The highest value since the process started, in KiB on Linux. It never falls, so it also covers
// whatever ran before the call.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads the present size from /proc, where the figure follows the six characters of the key. atol
// skips the blanks before the number and stops at the unit. Without such a line the result is 0.
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return 0;
}

// A threads value of 0 stands for all cores. repeats must be at least 1, or the starting value
// 1e30 comes back.
double best_ms(const QImage& src, int width, int height, unsigned threads, int repeats) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const QImage out = preview::resample_bicubic(src, width, height, {.threads = threads});
    // Makes the pixels count as used, so the compiler cannot drop the call being timed.
    benchmark::DoNotOptimize(out.constBits());
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  return best;
}

int run_raw(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: bench_resample raw IN.rgb W H OUT_W OUT_H OUT.rgb [REPEATS]\n";
    return 2;
  }
  const std::string pixels = read_all(argv[2]);
  const int w = std::atoi(argv[3]);
  const int h = std::atoi(argv[4]);
  const int ow = std::atoi(argv[5]);
  const int oh = std::atoi(argv[6]);
  const int repeats = argc > 8 ? std::atoi(argv[8]) : 10;
  // The copy below relies on this check, since it reads w * 3 bytes for each of h rows. Widening w
  // first keeps the product out of int, which 40000 x 20000 x 3 would overflow. A 640 x 334
  // picture needs exactly 641,280 bytes.
  if (pixels.size() != std::size_t(w) * h * 3) {
    std::cerr << "raw file does not hold " << w << " x " << h << " RGB pixels\n";
    return 2;
  }
  QImage src(w, h, QImage::Format_RGB888);
  // The file is packed, but QImage pads each row to a multiple of four bytes: at a width of 601 a
  // row has 1803 bytes of pixels and takes 1804. One copy of the whole block would shift the rows.
  for (int y = 0; y < h; ++y)
    std::memcpy(src.scanLine(y), pixels.data() + std::size_t(y) * w * 3, std::size_t(w) * 3);
  const double all = best_ms(src, ow, oh, 0, repeats);
  const double one = best_ms(src, ow, oh, 1, repeats);
  // The picture that is written comes from an extra run outside the timing.
  const QImage out = preview::resample_bicubic(src, ow, oh);
  std::ofstream file(argv[7], std::ios::binary);
  // Writes only the pixel bytes of each row, leaving out the padding, so the result is packed like
  // the input.
  for (int y = 0; y < oh; ++y)
    file.write(reinterpret_cast<const char*>(out.constScanLine(y)), std::streamsize(ow) * 3);
  std::printf("%.3f %.3f\n", all, one);
  return 0;
}

int run_peak(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_resample peak IMAGE_FILE\n";
    return 2;
  }
  const std::string bytes = read_all(argv[2]);
  // Taken after the file was read, so its bytes belong to the starting figure and the rise to the
  // peak comes from decoding and resampling.
  const long before = current_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const QImage decoded = preview::decode_image(bytes);
  const auto decoded_at = std::chrono::steady_clock::now();
  // The decoded picture is still alive here, so the peak includes it together with the resampler's
  // own memory and the result.
  const QImage out =
      preview::resample_bicubic(decoded, preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT);
  const auto end = std::chrono::steady_clock::now();
  std::printf(
      "%d x %d, %zu bytes: decode %.1f ms, resample %.1f ms; RSS before %.1f MiB, peak %.1f MiB "
      "(the decoded RGB image alone is %.1f MiB)\n",
      decoded.width(), decoded.height(), bytes.size(),
      std::chrono::duration<double, std::milli>(decoded_at - start).count(),
      std::chrono::duration<double, std::milli>(end - decoded_at).count(), before / 1024.0,
      peak_rss_kib() / 1024.0, decoded.sizeInBytes() / 1048576.0);
  return 0;
}

// Builds a slanted gradient with a little noise, the same on every run. x counts bytes, three to a
// pixel. The top three bits of state add 0 to 7, and the cast wraps at 256, so the ramp starts
// again when x + y reaches 2048.
QImage synthetic(int width, int height) {
  QImage img(width, height, QImage::Format_RGB888);
  unsigned state = 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < 3 * width; ++x) {
      state = state * 1664525u + 1013904223u;
      img.scanLine(y)[x] = static_cast<uchar>((x + y) / 8 + (state >> 29));
    }
  return img;
}

void bm_resample(benchmark::State& state) {
  // The three arguments are width, height and thread count, in the order of the Args lists below.
  // The source is built before the loop and is not timed.
  const QImage src = synthetic(int(state.range(0)), int(state.range(1)));
  for (auto _ : state)
    benchmark::DoNotOptimize(preview::resample_bicubic(src, preview::PREVIEW_WIDTH,
                                                       preview::PREVIEW_HEIGHT,
                                                       {.threads = unsigned(state.range(2))})
                                 .constBits());
}
// The large size is shrunk, 4000 to 640 being a factor of 6.25, while 600 x 315 is slightly
// enlarged to 640 x 334. Both run on all cores and on one.
BENCHMARK(bm_resample)
    ->Args({4000, 3000, 0})
    ->Args({4000, 3000, 1})
    ->Args({600, 315, 0})
    ->Args({600, 315, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The two word modes are handled before Google Benchmark sees the arguments; anything else is
  // left for it to parse as its own flags.
  if (argc > 1 && std::strcmp(argv[1], "raw") == 0)
    return run_raw(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "peak") == 0)
    return run_peak(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

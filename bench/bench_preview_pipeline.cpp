// A whole preview over loopback (a 1 MB page, then a 4000 x 3000 JPEG) against the sum of its
// parts done one by one: fetching the page, reading its metadata, fetching the image, decoding
// it whole, resampling it. The pipeline resamples rows while they are decoded, on a second core,
// and never holds the whole picture, so it comes in under the sum; the ratio shows by how much.
// Usage: bench_preview_pipeline IMAGE.jpg [repeats]
#include "bench_pages.h"
#include "preview/html/charset.h"
#include "preview/html/og_extract.h"
#include "preview/net/http_client.h"
#include "preview/preview_image.h"
#include "preview/scrape.h"
#include "support/local_server.h"

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double best_ms(int repeats, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_preview_pipeline IMAGE.jpg [repeats]\n");
    return 64;
  }
  QGuiApplication app(argc, argv);  // image plugins
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string jpeg = buffer.str();
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;

  // Raw answers, byte for byte, with no compression on the way.
  std::string page;
  test_support::RawServer server([&](test_support::RawServer::Connection& c) {
    const bool image = c.target().rfind("/image", 0) == 0;
    const std::string& body = image ? jpeg : page;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: " +
           std::string(image ? "image/jpeg" : "text/html; charset=utf-8") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    c.send(body);
  });
  const std::string image_url = server.base_url() + "/image.jpg";
  page = big_page(image_url);
  const std::string page_url = server.base_url() + "/page";
  preview::FetchOptions options;

  // The parts, each alone.
  std::string body;
  preview::HttpResponse page_response;
  const double fetch_page =
      best_ms(repeats, [&] { page_response = preview::http_get(page_url, options); });
  std::string text;
  const double read_meta = best_ms(repeats, [&] {
    text = preview::decode_body(page_response.body, page_response.content_type);
    (void)preview::extract_og(text, page_url);
  });
  preview::FetchOptions image_options = options;
  image_options.max_body_bytes = preview::fetch_limits::MAX_IMAGE_BYTES;
  preview::HttpResponse image_response;
  const double fetch_image =
      best_ms(repeats, [&] { image_response = preview::http_get(image_url, image_options); });
  QImage decoded;
  const double decode =
      best_ms(repeats, [&] { decoded = preview::decode_image(image_response.body); });
  const double resample = best_ms(repeats, [&] {
    (void)preview::resample_bicubic(decoded, preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT);
  });
  const double parts = fetch_page + read_meta + fetch_image + decode + resample;

  // The whole, as the window does it.
  const double whole = best_ms(repeats, [&] {
    const preview::PageMeta meta = preview::scrape_og(page_url, options);
    (void)preview::fetch_preview_image(meta.image, options);
  });

  std::printf("page %.2f MB, image %.2f MB (%dx%d)\n", page.size() / 1e6, jpeg.size() / 1e6,
              decoded.width(), decoded.height());
  std::printf("  fetch page   %8.1f ms\n  read meta    %8.1f ms\n  fetch image  %8.1f ms\n",
              fetch_page, read_meta, fetch_image);
  std::printf("  decode       %8.1f ms\n  resample     %8.1f ms\n", decode, resample);
  std::printf("sum of parts   %8.1f ms\nwhole preview  %8.1f ms\noverhead ratio %8.2f\n", parts,
              whole, whole / parts);
  return 0;
}
